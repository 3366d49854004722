// The collector in front of two ClickHouse replicas kept by Debian's
// ZooKeeper: uploads is the ReplicatedReplacingMergeTree the README sets up,
// and two collectors, each writing to its own replica, share nothing else.

#include "collector/schema.hpp"
#include "collector_e2e/clickhouse_server.hpp"
#include "collector_e2e/collector_process.hpp"
#include "collector_e2e/uploader.hpp"
#include "collector_e2e/zookeeper_server.hpp"
#include "support/eventually.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace collectortest {
namespace {

TEST(Replicas, BothReplicasHoldEachUploadOnceAndADaySentAgainReplacesItOnBoth) {
  ZooKeeperServer zookeeper;
  // The replicated table cannot work without ZooKeeper, so ZooKeeper starts first.
  ASSERT_TRUE(zookeeper.Start()) << "ZooKeeper did not start";
  // Both replicas share shard 01 but have distinct replica macros, r1 and r2, which fill {shard}
  // and {replica} in the table definition below.
  std::array<std::unique_ptr<ClickHouseServer>, 2> replicas;
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    replicas[i] = std::make_unique<ClickHouseServer>();
    // Replicas fetch each other's parts over their interserver port.
    replicas[i]->AddConfig("replica.xml", "<yandex><zookeeper><node><host>127.0.0.1</host><port>" +
                                              std::to_string(zookeeper.Port()) +
                                              "</port></node></zookeeper>"
                                              "<macros><shard>01</shard><replica>r" +
                                              std::to_string(i + 1) +
                                              "</replica></macros>"
                                              "<interserver_http_host>127.0.0.1</interserver_http_host>"
                                              "<interserver_http_port>" +
                                              std::to_string(FreePort()) + "</interserver_http_port></yandex>\n");
    ASSERT_TRUE(replicas[i]->Start());
  }
  const std::string columns(collector::UploadsColumns());
  for (auto& r : replicas) {
    // An empty answer from Query means the statement succeeded.
    ASSERT_EQ(r->Query("CREATE DATABASE rvx"), "");
    // Its session with ZooKeeper may still be on its way.
    std::string created;
    // The CREATE is retried until it returns empty, that is, until it succeeds.
    EXPECT_TRUE(testsupport::Eventually([&] {
      // Both replicas register under the same ZooKeeper path with different replica names, and
      // received_us decides which row is kept.
      created = r->Query("CREATE TABLE IF NOT EXISTS rvx.uploads (" + columns +
                         ") ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/rvx/uploads', "
                         "'{replica}', received_us) PARTITION BY toYYYYMM(day) ORDER BY (server_id, day)");
      return created.empty();
    })) << created;
  }

  // One collector per replica, as behind one address.
  std::array<testsupport::TempDir, 2> dirs;
  // Each collector has its own directory, spool and ClickHouse URL, so the two collectors share no
  // state.
  std::array<CollectorProcess, 2> collectors;
  for (std::size_t i = 0; i < collectors.size(); ++i) {
    // Listening on port 0 lets the system pick the port, which Port() reports after Start.
    testsupport::WriteFile(dirs[i].File("collector.json"),
                           R"({"listen":"127.0.0.1:0","clickhouse":{"url":")" + replicas[i]->Url() + R"(","user":")" +
                               ClickHouseServer::kUser + R"(","password":")" + ClickHouseServer::kPassword +
                               R"("},"spool":")" + dirs[i].File("spool") + R"(","batch_milliseconds":100})");
    ASSERT_TRUE(collectors[i].Start(dirs[i].File("collector.json"), dirs[i].File("collector.log")))
        << testsupport::ReadFile(dirs[i].File("collector.log"));
  }
  // Returns how many of the bodies were answered 200.
  const auto send = [&](std::size_t collector, const std::vector<std::string>& bodies) {
    const auto statuses = PostAll("http://127.0.0.1:" + std::to_string(collectors[collector].Port()) + "/api/mirn-tavq",
                                  bodies, PostOptions{50, {}, {}, {}, {}});
    return std::count(statuses.begin(), statuses.end(), 200L);
  };
  // The query's text answer is read with atoll, so an empty or non-numeric answer counts as 0.
  const auto number = [](const ClickHouseServer& s, const std::string& sql) {
    return std::atoll(s.Query(sql).c_str());
  };

  constexpr int kServers = 200;
  std::vector<std::string> bodies;
  // The first half will send its day again.
  for (int i = 0; i < kServers; ++i) {
    // Servers 0 to 99 are named again-, and 100 to 199 are named once-.
    bodies.push_back(UploadBody((i < kServers / 2 ? "again-" : "once-") + std::to_string(i)));
  }
  EXPECT_EQ(send(0, bodies), kServers);
  for (const auto& r : replicas) {
    // Every upload went through the first collector, so reaching 200 rows on the second replica
    // shows that replication copied them.
    ASSERT_TRUE(testsupport::Eventually([&] { return number(*r, "SELECT count() FROM rvx.uploads") == kServers; }))
        << r->Query("SELECT count() FROM rvx.uploads");
  }
  // Through the other collector, to the other replica.
  const std::vector<std::string> again(bodies.begin(), bodies.begin() + kServers / 2);
  // The 100 again- days are sent through the second collector, which writes them to the second
  // replica.
  EXPECT_EQ(send(1, again), kServers / 2);
  for (const auto& r : replicas) {
    // Each replica holds 300 raw rows, and FINAL reduces them to 200 rows, with one row for each
    // server and for each server and day.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return number(*r, "SELECT count() FROM rvx.uploads") == kServers + kServers / 2; }));
    EXPECT_EQ(r->Query("SELECT count(), uniqExact(server_id), uniqExact(server_id, day) FROM rvx.uploads FINAL "
                       "FORMAT TabSeparated"),
              std::to_string(kServers) + "\t" + std::to_string(kServers) + "\t" + std::to_string(kServers) + "\n");
    // The later receipt is the one kept.
    EXPECT_EQ(number(*r,
                     "SELECT count() FROM rvx.uploads FINAL WHERE startsWith(server_id, 'again-') AND "
                     "received_us > (SELECT max(received_us) FROM rvx.uploads WHERE startsWith(server_id, 'once-'))"),
              kServers / 2);
  }
  for (auto& c : collectors) EXPECT_EQ(c.Terminate(), 0);
}

}  // namespace
}  // namespace collectortest
