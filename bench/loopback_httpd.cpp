// A loopback HTTP/1.1 server for the benchmark that keeps up with any probe
// run: one epoll thread, keep-alive, every GET answered 200 with a short body.
// It prints "ready <port>" once it listens and ends on SIGTERM, or when the
// process that started it ends. Not a general server: request bodies are not expected.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

constexpr char kAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nok\n";

struct Conn {
  std::string in;
};

void closeConn(int ep, int fd, std::unordered_map<int, Conn>& conns) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  conns.erase(fd);
}

}  // namespace

int main() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::printf("ready %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::unordered_map<int, Conn> conns;
  epoll_event events[64];
  char buf[16384];
  for (;;) {
    const int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c];
        }
        continue;
      }
      Conn& conn = conns[fd];
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) {
        closeConn(ep, fd, conns);
        continue;
      }
      conn.in.append(buf, static_cast<std::size_t>(got));
      // One answer per complete request head; answers are tiny, so a write
      // to a loopback socket does not come up short.
      std::size_t end;
      bool failed = false;
      while ((end = conn.in.find("\r\n\r\n")) != std::string::npos) {
        conn.in.erase(0, end + 4);
        if (::write(fd, kAnswer, sizeof kAnswer - 1) != static_cast<ssize_t>(sizeof kAnswer - 1)) {
          failed = true;
          break;
        }
      }
      if (failed) closeConn(ep, fd, conns);
    }
  }
}
