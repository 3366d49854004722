/*
 * Shares one ClickHouseServer across every suite in the test binary and gives each test its own
 * database and collector. The first SetUpTestSuite creates and starts the server and registers a
 * global environment that deletes it after the last test. SetUp restarts the server if a test
 * stopped it, then picks the next database name. The helpers write the collector's JSON settings
 * into the test's temporary directory and run queries or the collector binary against them.
 */
#include "collector_e2e/fleet_fixture.hpp"

#include "support/program.hpp"

#include <cstdlib>

namespace collectortest {

ClickHouseServer* Fleet::clickHouse = nullptr;

namespace {

// Stops the server once, after the binary's last test.
class StopClickHouse : public ::testing::Environment {
 public:
  // Holds the address of Fleet::clickHouse so that TearDown can both delete the server and null
  // the pointer.
  explicit StopClickHouse(ClickHouseServer** server) : server_(server) {}
  void TearDown() override {
    delete *server_;
    *server_ = nullptr;
  }

 private:
  ClickHouseServer** server_;
};

}  // namespace

void Fleet::SetUpTestSuite() {
  // Every suite calls this; only the first call creates the server.
  if (clickHouse != nullptr) return;
  clickHouse = new ClickHouseServer;
  ::testing::AddGlobalTestEnvironment(new StopClickHouse(&clickHouse));
  ASSERT_TRUE(clickHouse->Start()) << "clickhouse-server did not start";
}

void Fleet::SetUp() {
  ASSERT_NE(clickHouse, nullptr);
  if (!clickHouse->Running()) {
    ASSERT_TRUE(clickHouse->Start());
  }
  // A database of each test's own: tables are dropped, never truncated.
  static int tests = 0;
  database_ = "fleet_test_" + std::to_string(++tests);
  // Query returns an empty body on success, so any error text fails the assertion.
  ASSERT_EQ(clickHouse->Query("DROP DATABASE IF EXISTS " + database_), "");
}

void Fleet::startCollector(const std::string& extra, const std::string& listen) {
  // Values are spliced into the JSON text unescaped. Port 0 in the default listen address lets the
  // collector choose, and Start reads the chosen port from its log.
  const std::string settings = R"({"listen":")" + listen + R"(","clickhouse":{"url":")" + clickHouse->Url() +
                               R"(","user":")" + ClickHouseServer::kUser + R"(","password":")" +
                               ClickHouseServer::kPassword + R"("},"database":")" + database_ + R"(","spool":")" +
                               tmp_.File("spool") + R"(","batch_milliseconds":100)" +
                               (extra.empty() ? "" : "," + extra) + "}";
  testsupport::WriteFile(tmp_.File("collector.json"), settings);
  ASSERT_TRUE(collector_.Start(tmp_.File("collector.json"), tmp_.File("collector.log")))
      << testsupport::ReadFile(tmp_.File("collector.log"));
}

std::string Fleet::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(collector_.Port()) + "/api/mirn-tavq";
}

std::string Fleet::query(const std::string& sql) const { return clickHouse->Query(sql); }

long long Fleet::number(const std::string& sql) const {
  const std::string answer = query(sql);
  char* end = nullptr;
  const long long n = std::strtoll(answer.c_str(), &end, 10);
  // strtoll skips leading spaces and stops at the newline. An answer with no leading number, such
  // as "ERROR: ...", gives -1.
  return end != answer.c_str() ? n : -1;
}

Fleet::Run Fleet::runCollector(const std::vector<std::string>& args) const {
  // argv[0] is the program name, so the caller's arguments follow --config and its path.
  std::vector<std::string> argv{"rvx_collector", "--config", tmp_.File("collector.json")};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = testsupport::RunProgram(RVX_COLLECTOR_BINARY, argv);
  return {run.exitStatus, run.out, run.err};
}

}  // namespace collectortest
