/*
 * Runs a private clickhouse-server for the end-to-end tests and talks to it over HTTP. The
 * constructor picks two loopback ports and writes config.xml and users.xml into the object's
 * temporary directory. Start spawns the binary against that config and polls with Query until it
 * answers; Stop signals and reaps the process. Query makes one blocking libcurl POST per call and
 * returns either the response body or a string starting with "ERROR: ".
 */
#include "collector_e2e/clickhouse_server.hpp"

#include "collector_e2e/spawnlogged.hpp"
#include "support/eventually.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace collectortest {
namespace {

constexpr const char* kServerBinary = "/usr/sbin/clickhouse-server";

// The libcurl write callback appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the full byte count, because any other return value makes libcurl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

ClickHouseServer::ClickHouseServer() {
  // Both ports are chosen here, before the config that names them is written.
  httpPort_ = FreePort();
  tcpPort_ = FreePort();
  const std::string d = dir_.Path().string();
  testsupport::WriteFile(d + "/config.xml",
                         "<yandex>\n"
                         "  <logger><level>warning</level><log>" +
                             d + "/log/server.log</log><errorlog>" + d +
                             "/log/error.log</errorlog><console>0</console></logger>\n"
                             "  <http_port>" +
                             std::to_string(httpPort_) + "</http_port>\n  <tcp_port>" + std::to_string(tcpPort_) +
                             "</tcp_port>\n"
                             "  <listen_host>127.0.0.1</listen_host>\n"
                             "  <path>" +
                             d + "/data/</path>\n  <tmp_path>" + d + "/tmp/</tmp_path>\n  <user_files_path>" + d +
                             "/user_files/</user_files_path>\n  <format_schema_path>" + d +
                             "/format_schemas/</format_schema_path>\n"
                             "  <users_config>users.xml</users_config>\n"
                             "  <default_profile>default</default_profile>\n"
                             "  <default_database>default</default_database>\n"
                             "  <mark_cache_size>268435456</mark_cache_size>\n"
                             "  <max_concurrent_queries>100</max_concurrent_queries>\n"
                             "</yandex>\n");
  testsupport::WriteFile(d + "/users.xml", std::string("<yandex>\n"
                                                       "  <profiles><default></default></profiles>\n"
                                                       "  <users><") +
                                               kUser + "><password>" + kPassword +
                                               "</password><networks><ip>127.0.0.1</ip></networks>"
                                               "<profile>default</profile><quota>default</quota></" +
                                               kUser +
                                               "></users>\n"
                                               "  <quotas><default></default></quotas>\n"
                                               "</yandex>\n");
  testsupport::WriteFile(d + "/log/.keep", "");
}

ClickHouseServer::~ClickHouseServer() { Stop(true); }

void ClickHouseServer::AddConfig(const std::string& name, const std::string& xml) {
  testsupport::WriteFile(dir_.File("config.d/" + name), xml);
}

std::string ClickHouseServer::Url() const { return "http://127.0.0.1:" + std::to_string(httpPort_) + "/"; }

bool ClickHouseServer::Start() {
  // Calling Start on a running server does nothing more.
  if (pid_ > 0) return true;
  const std::string log = dir_.File("log/stdout.log");
  pid_ = SpawnLogged({kServerBinary, "--config-file=" + dir_.File("config.xml")}, log);
  if (pid_ < 0) return false;
  // The server is ready when SELECT 1 returns exactly "1\n" within 60 seconds; an error string
  // from Query never equals that.
  return testsupport::Eventually([&] { return Query("SELECT 1") == "1\n"; }, std::chrono::seconds(60));
}

void ClickHouseServer::Stop(bool hard) {
  if (pid_ <= 0) return;
  ::kill(pid_, hard ? SIGKILL : SIGTERM);
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the child is reaped before pid_ is cleared.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
}

std::string ClickHouseServer::Query(const std::string& sql) const {
  CURL* h = curl_easy_init();
  std::string body;
  // This ClickHouse setting makes JSON output write 64-bit integers as numbers rather than quoted
  // strings.
  const std::string url = Url() + "?output_format_json_quote_64bit_integers=0";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The SQL goes as the POST body; libcurl reads it from the caller's string, which lives until
  // curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, sql.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, kUser);
  curl_easy_setopt(h, CURLOPT_PASSWORD, kPassword);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::string("ERROR: ") + curl_easy_strerror(rc);
  // A non-200 answer keeps ClickHouse's error text behind the prefix. A success with no result, as
  // for DDL or INSERT, returns an empty string.
  if (status != 200) return "ERROR: " + body;
  return body;
}

}  // namespace collectortest
