/*
 * Runs a private standalone ZooKeeper for the end-to-end tests. The constructor picks a free port
 * and writes zoo.cfg into the temporary directory; Start then launches the JVM with that file,
 * logging to zookeeper.log, and polls the "srvr" command until the answer reports standalone mode.
 * The destructor kills and reaps the process only when Start got a pid.
 */
#include "collector_e2e/zookeeper_server.hpp"

#include "collector_e2e/clickhouse_server.hpp"
#include "collector_e2e/spawnlogged.hpp"
#include "support/eventually.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace collectortest {
namespace {

constexpr const char* kJava = "/usr/bin/java";
constexpr const char* kClassPath = "/usr/share/java/zookeeper.jar";

// Whether it serves requests: its port can take a connection before it does,
// and then closes it. "srvr" tells which.
bool serving(int port) {
  // A refused or silent connection leaves the answer empty, so it counts as not serving and the
  // caller polls again.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  // A server still starting may hold the connection without a word.
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The server closes the connection after answering, so reading until end of file collects the
  // whole reply, bounded by the 2-second receive timeout.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::write(fd, "srvr", 4) == 4) {
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.find("Mode: standalone") != std::string::npos;
}

}  // namespace

ZooKeeperServer::ZooKeeperServer() {
  port_ = FreePort();
  // "srvr" must be on the four-letter-word whitelist, or the server refuses the command and
  // serving() never sees the mode line.
  testsupport::WriteFile(dir_.File("zoo.cfg"),
                         "tickTime=500\n"
                         "dataDir=" +
                             dir_.File("data") +
                             "\n"
                             "clientPort=" +
                             std::to_string(port_) +
                             "\n"
                             "clientPortAddress=127.0.0.1\n"
                             "admin.enableServer=false\n"
                             "4lw.commands.whitelist=srvr\n");
}

ZooKeeperServer::~ZooKeeperServer() {
  // pid_ is -1 before Start and after a failed spawn; kill with -1 would signal every process this
  // user may signal, hence the guard.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Retries on EINTR so the killed child is reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

bool ZooKeeperServer::Start() {
  const std::string log = dir_.File("zookeeper.log");
  pid_ = SpawnLogged(
      {kJava, "-cp", kClassPath, "org.apache.zookeeper.server.quorum.QuorumPeerMain", dir_.File("zoo.cfg")}, log);
  if (pid_ < 0) return false;
  // The JVM can take seconds to open its port and longer to serve, so serving is polled for up to
  // 60 seconds.
  return testsupport::Eventually([&] { return serving(port_); }, std::chrono::seconds(60));
}

}  // namespace collectortest
