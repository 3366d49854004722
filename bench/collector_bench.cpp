// The fleet collector under its two loads: the midnight burst (accepted
// uploads a second and p99 at 1,000 concurrent clients, beside a listener
// that answers 200 without checking or syncing anything), and a month of a
// fleet in ClickHouse (10,000 servers x 30 days inserted the collector's way
// beside clickhouse-client's own bulk insert of the same rows, and the
// fleet report's query time).
//   rvx_collector_bench [clients] [uploads] [servers] [days]

#include "child.hpp"
#include "clickhouse/client.hpp"
#include "collector/fleetquery.hpp"
#include "collector/rows.hpp"
#include "collector/schema.hpp"
#include "collector/upload.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Handed to posix_spawn in startReading so the child inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Gets an unused loopback port by binding port 0 and reading back the one the kernel assigned,
// then closes the socket so a server can bind it.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Builds the i-th upload body; server_id differs for each i, while the URLs repeat every 100 and
// 37 uploads, e.g. i = 150 gives bench-150, shop50 and down2.
std::string uploadBody(int i) {
  return fmt::format(
      R"({{"server_id":"bench-{}","count_all":96,"count_successful":90,"count_failed":6,"count_undone":0,)"
      R"("average_time":2100,"duration_report":[{{"url":"https://shop{}.test/","average_time":2100}}],)"
      R"("error_report":[{{"url":"https://down{}.test/","count_errors":6,"code":"500,404"}}]}})",
      i, i % 100, i % 37);
}

// One burst's result: its total seconds, the uploads answered 200, and the median and
// 99th-percentile latency of all requests, answered 200 or not.
struct Burst {
  double seconds = 0;
  int ok = 0;
  double p50ms = 0;
  double p99ms = 0;
};

// Write callback that takes every response byte and drops it; returning less than s*n would make
// curl fail the transfer.
std::size_t discard(char*, std::size_t s, std::size_t n, void*) { return s * n; }

// `uploads` POSTs to `url` with `clients` connections open at once.
Burst burst(const std::string& url, int clients, int uploads) {
  // The bodies are built before the clock starts and live through the whole burst, as
  // CURLOPT_POSTFIELDS does not copy its data.
  std::vector<std::string> bodies;
  for (int i = 0; i < uploads; ++i) bodies.push_back(uploadBody(i));
  // started[i] is when upload i was handed to curl, so each latency includes connection setup.
  std::vector<Clock::time_point> started(uploads);
  std::vector<double> ms;
  ms.reserve(uploads);
  CURLM* multi = curl_multi_init();
  // This only sizes curl's connection cache; concurrency is bounded by keeping at most `clients`
  // handles added at once.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(clients));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  int next = 0;
  int inFlight = 0;
  Burst b;
  // One easy handle per upload, tagged through CURLOPT_PRIVATE with its index so the completion
  // loop can find its start time.
  const auto add = [&](int i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);  // each server's cron sends on a connection of its own
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<std::intptr_t>(i)));
    started[i] = Clock::now();
    curl_multi_add_handle(multi, h);
    ++inFlight;
  };
  // Timing begins before the first `clients` handles are added, e.g. 1000 clients and 20000
  // uploads add 1000 now and one more as each completes.
  const auto t0 = Clock::now();
  while (next < uploads && next < clients) add(next++);
  // Runs until every added handle has completed; refilling happens inside, so `clients` transfers
  // stay open until the uploads run out.
  while (inFlight > 0) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    // Drains every completion message from this round of transfers.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      const auto i = static_cast<int>(reinterpret_cast<std::intptr_t>(priv));
      long status = 0;
      // A transport failure leaves status 0, so it is not counted as ok, but its latency is still
      // recorded.
      if (m->data.result == CURLE_OK) curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (status == 200) ++b.ok;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started[i]).count());
      curl_multi_remove_handle(multi, m->easy_handle);
      curl_easy_cleanup(m->easy_handle);
      --inFlight;
      if (next < uploads) add(next++);
    }
    // Waits up to 50 ms for socket activity while transfers run; otherwise it loops straight back
    // to collect completions.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  b.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(ms.begin(), ms.end());
  // Indexes into the sorted latencies: 20000 samples give p50 at index 10000 and p99 at 19800; min
  // keeps the index in range for small counts. At least one upload is needed.
  b.p50ms = ms[ms.size() / 2];
  b.p99ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return b;
}

// The reference listener: the same library and backlog, 200 for everything, nothing kept.
MHD_Result answerOk(void*, MHD_Connection* conn, const char*, const char*, const char*, const char*, size_t* size,
                    void** state) {
  // The first call for a connection comes with *state unset; marking it and returning without a
  // response lets the body arrive in later calls.
  if (*state == nullptr) {
    *state = conn;
    return MHD_YES;
  }
  // Body chunks come with *size > 0; setting it to 0 consumes each one unread.
  if (*size > 0) {
    *size = 0;
    return MHD_YES;
  }
  // A static buffer with MHD_RESPMEM_PERSISTENT, so the response points at it and never copies or
  // frees it.
  static char ok[] = "ok\n";
  MHD_Response* r = MHD_create_response_from_buffer(3, ok, MHD_RESPMEM_PERSISTENT);
  const MHD_Result rc = MHD_queue_response(conn, 200, r);
  // The queued response holds its own reference, so this one can be dropped right away.
  MHD_destroy_response(r);
  return rc;
}

// Starts `argv` (an absolute path first) with standard input read from `input`.
pid_t startReading(const std::vector<std::string>& argv, const std::string& input) {
  // Unlike bench::Start, this uses posix_spawn with no PATH search and redirects only stdin;
  // stdout and stderr are inherited.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) bench::Fail("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The rate counts only uploads answered 200, over the whole burst's duration.
void printBurst(const char* name, const Burst& b, int uploads) {
  fmt::print("  {:<36} {:>8.0f} uploads/s  p50 {:>6.1f} ms  p99 {:>6.1f} ms  ({} of {} answered 200)\n", name,
             b.ok / b.seconds, b.p50ms, b.p99ms, b.ok, uploads);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments in order: clients, uploads, servers, days; a missing one takes its default, and atoi
  // gives 0 for text that is not a number.
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int uploads = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int servers = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int days = argc > 4 ? std::atoi(argv[4]) : 30;
  // Must run before any curl handle is made, since libcurl's global setup is not thread-safe.
  curl_global_init(CURL_GLOBAL_ALL);
  // The pid in the name keeps concurrent runs apart; anything left under the same name is removed
  // first.
  const std::string dir = fmt::format("/tmp/rvx-collector-bench-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/ch/log");

  // ClickHouse of the benchmark's own.
  const int chPort = freePort();
  // Two ports: HTTP for the collector and this program's client, native TCP for clickhouse-client.
  const int chTcp = freePort();
  {
    std::ofstream(dir + "/ch/config.xml")
        << "<yandex><logger><level>warning</level><log>" << dir << "/ch/log/server.log</log><errorlog>" << dir
        << "/ch/log/error.log</errorlog><console>0</console></logger><http_port>" << chPort << "</http_port><tcp_port>"
        << chTcp << "</tcp_port><listen_host>127.0.0.1</listen_host><path>" << dir << "/ch/data/</path><tmp_path>"
        << dir << "/ch/tmp/</tmp_path><user_files_path>" << dir
        << "/ch/user_files/</user_files_path><format_schema_path>" << dir
        << "/ch/format_schemas/</format_schema_path><users_config>users.xml</users_config>"
           "<default_profile>default</default_profile><default_database>default</default_database>"
           "<mark_cache_size>268435456</mark_cache_size></yandex>\n";
    std::ofstream(dir + "/ch/users.xml")
        << "<yandex><profiles><default></default></profiles><users><default><password></password><networks>"
           "<ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default></users>"
           "<quotas><default></default></quotas></yandex>\n";
  }
  // Server output goes to a log file; the guard makes any later Fail kill the server and its
  // children before exiting.
  const pid_t ch = bench::Start({"/usr/sbin/clickhouse-server", "--config-file=" + dir + "/ch/config.xml"},
                                dir + "/ch/log/stdout.log");
  const bench::KillOnFail guardCh(ch);
  // Queries over HTTP with a 600-second timeout, long enough for the bulk inserts below.
  clickhouse::Client client({fmt::format("http://127.0.0.1:{}/", chPort), "default", "", std::chrono::seconds(600)});
  // Polls until the server answers SELECT 1, up to about 600 tries 50 ms apart, roughly 30 s.
  for (int i = 0; !client.Query("SELECT 1"); ++i) {
    if (i > 600) bench::Fail("clickhouse-server did not start");
    ::usleep(50000);
  }

  fmt::print("The midnight burst: {} uploads, {} clients at once, a new connection each\n", uploads, clients);
  // Reference first: the bare listener.
  MHD_Daemon* bare = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &answerOk,
                                      nullptr, MHD_OPTION_LISTEN_BACKLOG_SIZE, 4096U, MHD_OPTION_THREAD_POOL_SIZE, 4U,
                                      MHD_OPTION_CONNECTION_LIMIT, 60000U, MHD_OPTION_END);
  // The reference listener binds port 0, so its port is read back from the daemon just below.
  if (bare == nullptr) bench::Fail("the reference listener did not start");
  const int barePort = MHD_get_daemon_info(bare, MHD_DAEMON_INFO_BIND_PORT)->port;
  // Uses the collector's upload path so both bursts send identical requests.
  const Burst ref = burst(fmt::format("http://127.0.0.1:{}/api/mirn-tavq", barePort), clients, uploads);
  MHD_stop_daemon(bare);

  // The collector listens on port 0 to pick its own port, writes to the benchmark's server into
  // the database bench, and spools under the run directory.
  std::ofstream(dir + "/collector.json") << fmt::format(
      R"({{"listen":"127.0.0.1:0","clickhouse":{{"url":"http://127.0.0.1:{}/","user":"default","password":""}},)"
      R"("database":"bench","spool":"{}/spool"}})",
      chPort, dir);
  std::string line;
  const pid_t col = bench::StartReadingFirstLine({RVX_COLLECTOR_PATH, "--config", dir + "/collector.json"}, line);
  const bench::KillOnFail guardCol(col);
  const auto colon = line.rfind(':');
  if (colon == std::string::npos) bench::Fail("rvx_collector did not start: " + line);
  const Burst got = burst("http://127.0.0.1:" + line.substr(colon + 1) + "/api/mirn-tavq", clients, uploads);
  // Times how long after the last HTTP answer every upload becomes visible in the table.
  const auto shipped = Clock::now();
  // The HTTP answer ends in a newline, hence the appended "\n"; a failed query counts as not yet
  // done through value_or.
  while (client.Query("SELECT count() FROM bench.uploads FINAL").value_or("") != std::to_string(uploads) + "\n") {
    if (seconds(shipped) > 120) bench::Fail("the uploads did not reach ClickHouse");
    ::usleep(20000);
  }
  const double shipSeconds = seconds(shipped);
  ::kill(col, SIGTERM);
  (void)bench::Reap(col);
  // The bare listener's line is printed first as the yardstick for the collector's.
  printBurst("listener alone (200, nothing kept)", ref, uploads);
  printBurst("rvx_collector (checked, synced)", got, uploads);
  // Rates are compared on uploads answered 200, e.g. 8000/s against the bare 10000/s prints 0.80.
  fmt::print(
      "  ratio: {:.2f} of the bare listener's rate, p99 x{:.2f}; all in ClickHouse {:.2f} s after the last "
      "answer\n\n",
      (got.ok / got.seconds) / (ref.ok / ref.seconds), got.p99ms / ref.p99ms, shipSeconds);

  // A month of the fleet: the same rows the collector's way and clickhouse-client's.
  fmt::print("A fleet's month: {} servers x {} days = {} rows\n", servers, days, servers * days);
  // All rows are built in memory the way the collector stores them, then written to a file so both
  // insert paths load identical data.
  std::string rows;
  // One Upload is reused; per row only the server id, the failure count, the successes and the
  // error list change, and successes plus failures stay 96.
  collector::Upload up;
  up.countAll = 96;
  up.countSuccessful = 90;
  up.countFailed = 6;
  up.averageTime = 2100;
  up.durations = {{"https://shop.test/", 2100}};
  for (int d = 0; d < days; ++d) {
    const std::string day = fmt::format("2024-01-{:02}", d + 1);
    for (int s = 0; s < servers; ++s) {
      up.serverId = fmt::format("srv-{:05}", s);
      // The failure count runs from 0 to 12 across servers and days, e.g. s = 3, d = 1 gives 22 %
      // 13 = 9.
      up.countFailed = (s * 7 + d) % 13;
      up.countSuccessful = 96 - up.countFailed;
      up.errors = {{fmt::format("https://site{}.test/", s % 500), up.countFailed, {500, 404}}};
      // With no failures the upload carries no error report.
      if (up.countFailed == 0) up.errors.clear();
      // The first field grows by 86400000000 per day and by 1 per server, so each (day, server)
      // pair gets its own value.
      rows += collector::UploadRow(up, {1704067200000000LL + d * 86400000000LL + s, day, "10.0.0.1"});
    }
  }
  std::ofstream(dir + "/rows.json") << rows;
  // Each insert starts on a freshly dropped and recreated database; only the insert itself is
  // timed, not the schema setup.
  const auto timeInsert = [&](const char* database, auto insert) {
    (void)client.Query(fmt::format("DROP DATABASE IF EXISTS {}", database));
    if (!collector::CreateSchema(client, database)) bench::Fail("cannot create the tables");
    const auto t = Clock::now();
    insert();
    return seconds(t);
  };
  const double ours = timeInsert("month_collector", [&] {
    // The shipper's way: one insert per closed segment of 10,000 rows.
    std::size_t pos = 0;
    int inBatch = 0;
    std::size_t start = 0;
    while (pos < rows.size()) {
      // pos moves just past the next newline, to the start of the following row.
      pos = rows.find('\n', pos) + 1;
      // A batch goes out every 10000 rows and once more for the remainder, e.g. 300000 rows make
      // 30 full batches.
      if (++inBatch == 10000 || pos >= rows.size()) {
        if (!client.InsertJsonRows("month_collector.uploads", std::string_view(rows).substr(start, pos - start))) {
          bench::Fail("the collector's insert failed");
        }
        // The next batch starts where this one ended.
        start = pos;
        inBatch = 0;
      }
    }
  });
  // clickhouse-client reads the same file on stdin over the native port; its process start-up
  // falls inside the timed span.
  const double theirs = timeInsert("month_client", [&] {
    const pid_t p = startReading({"/usr/bin/clickhouse-client", "--port", std::to_string(chTcp), "--query",
                                  "INSERT INTO month_client.uploads FORMAT JSONEachRow"},
                                 dir + "/rows.json");
    if (bench::Reap(p).status != 0) bench::Fail("clickhouse-client's insert failed");
  });
  fmt::print("  insert, the collector's batches of 10,000 over HTTP  {:>7.2f} s  {:>9.0f} rows/s\n", ours,
             servers * days / ours);
  fmt::print("  insert, clickhouse-client's own bulk insert          {:>7.2f} s  {:>9.0f} rows/s\n", theirs,
             servers * days / theirs);
  // Below 1 means the collector's batches were slower, e.g. 10 s against clickhouse-client's 8 s
  // prints 0.80.
  fmt::print("  ratio: {:.2f} of clickhouse-client's rate\n", theirs / ours);
  // The report runs three times, each timed on its own.
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    auto fleet =
        collector::QueryFleetDay(client, "month_collector", fmt::format("2024-01-{:02}", days), "srv-00042", 20);
    if (!fleet) bench::Fail("the report failed: " + fleet.error().Message());
    fmt::print("  the fleet report of the last day (5 questions + one server's month), run {}: {:.0f} ms\n", i + 1,
               seconds(t) * 1000);
  }
  ::kill(ch, SIGTERM);
  (void)bench::Reap(ch);
  // The run directory holds ClickHouse's data and the rows file, so it is removed after the server
  // has been reaped.
  std::filesystem::remove_all(dir);
  return 0;
}
