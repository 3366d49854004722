// The collector in front of a ClickHouse of three shards: a Distributed
// table sharded by server over a replacing table on each shard, made
// beforehand as the README sets it up.

#include "collector/schema.hpp"
#include "collector_e2e/clickhouse_server.hpp"
#include "collector_e2e/collector_process.hpp"
#include "collector_e2e/uploader.hpp"
#include "support/eventually.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

namespace collectortest {
namespace {

TEST(Shards, EveryUploadLandsOnceOnItsServersShardAndTheReportSeesTheWholeFleet) {
  std::array<std::unique_ptr<ClickHouseServer>, 3> shards;
  for (auto& s : shards) s = std::make_unique<ClickHouseServer>();
  // A cluster named fleet has one shard for each server, each shard with a single replica at that
  // server's TCP port.
  std::string cluster = "<yandex><remote_servers><fleet>";
  for (const auto& s : shards) {
    cluster += "<shard><replica><host>127.0.0.1</host><port>" + std::to_string(s->TcpPort()) + "</port><user>" +
               ClickHouseServer::kUser + "</user><password>" + ClickHouseServer::kPassword +
               "</password></replica></shard>";
  }
  cluster += "</fleet></remote_servers></yandex>\n";
  for (auto& s : shards) {
    // Every server gets the same cluster file, so a Distributed table on any of them can reach all
    // three.
    s->AddConfig("fleet.xml", cluster);
    ASSERT_TRUE(s->Start());
  }
  const std::string columns(collector::UploadsColumns());
  for (auto& s : shards) {
    ASSERT_EQ(s->Query("CREATE DATABASE fleet"), "");
    ASSERT_EQ(
        s->Query("CREATE TABLE fleet.uploads_local (" + columns +
                 ") ENGINE = ReplacingMergeTree(received_us) PARTITION BY toYYYYMM(day) ORDER BY (server_id, day)"),
        "");
    // Sharding by cityHash64(server_id) sends every row of a server to the same shard, so both
    // sends of a day meet in one ReplacingMergeTree.
    ASSERT_EQ(s->Query("CREATE TABLE fleet.uploads (" + columns +
                       ") ENGINE = Distributed(fleet, fleet, uploads_local, cityHash64(server_id))"),
              "");
  }

  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.File("collector.json"),
                         // An insert is answered once every shard has its rows.
                         R"({"listen":"127.0.0.1:0","clickhouse":{"url":")" + shards[0]->Url() +
                             R"(?insert_distributed_sync=1","user":")" + ClickHouseServer::kUser + R"(","password":")" +
                             ClickHouseServer::kPassword + R"("},"database":"fleet","spool":")" + tmp.File("spool") +
                             R"(","batch_milliseconds":100})");
  CollectorProcess collector;
  ASSERT_TRUE(collector.Start(tmp.File("collector.json"), tmp.File("collector.log")))
      << testsupport::ReadFile(tmp.File("collector.log"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 300; ++i) bodies.push_back(UploadBody("shard-" + std::to_string(i)));
  // Every server sends its day twice; the second replaces the first on its shard.
  const std::vector<std::string> once = bodies;
  // 600 bodies in all, with each of the 300 servers appearing twice.
  bodies.insert(bodies.end(), once.begin(), once.end());
  const auto statuses = PostAll("http://127.0.0.1:" + std::to_string(collector.Port()) + "/api/mirn-tavq", bodies,
                                PostOptions{100, {}, {}, {}, {}});
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200L), 600);

  const auto number = [](const ClickHouseServer& s, const std::string& sql) {
    return std::atoll(s.Query(sql).c_str());
  };
  ASSERT_TRUE(testsupport::Eventually([&] {
    // FINAL is applied on each shard, which is enough because a server's duplicates never span
    // shards.
    return number(*shards[0], "SELECT count() FROM fleet.uploads FINAL") == 300;
  })) << testsupport::ReadFile(tmp.File("collector.log"));
  long long onShards = 0;
  for (const auto& s : shards) {
    const long long here = number(*s, "SELECT count() FROM fleet.uploads_local FINAL");
    EXPECT_GT(here, 0) << "every shard holds some servers";
    onShards += here;
  }
  EXPECT_EQ(onShards, 300) << "each server on one shard only";

  // The answer ends with a newline, which substr(0, 10) removes from the date.
  const std::string day = shards[0]->Query("SELECT toString(any(day)) FROM fleet.uploads FORMAT TabSeparated");
  const auto report = testsupport::RunProgram(
      RVX_COLLECTOR_BINARY,
      {"rvx_collector", "--config", tmp.File("collector.json"), "report", "--day", day.substr(0, 10), "--json"});
  ASSERT_EQ(report.exitStatus, 0) << report.err;
  const auto json = nlohmann::json::parse(report.out, nullptr, false);
  // 1800 is 300 times 6, so the report counts each server's day once and not once per send.
  EXPECT_EQ(json["totals"]["servers"], 300);
  EXPECT_EQ(json["totals"]["count_failed"], 300 * 6);
  EXPECT_EQ(json["failing_sites"][0]["failures"], 300 * 6);
  EXPECT_EQ(collector.Terminate(), 0);
}

}  // namespace
}  // namespace collectortest
