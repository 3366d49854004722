// A loopback HTTP/1.1 server for the benchmark that keeps up with any probe
// run: one epoll thread, keep-alive. It prints "ready <port>" once it listens
// and ends on SIGTERM, or when the process that started it ends. Not a
// general server: request bodies are not expected. Routes, by path prefix:
//   /status/<code>...   that code with a 3-byte body
//   /redirect/<rest>    302 to /site/<rest>
//   /slow/<ms>/...      200 after <ms> milliseconds
//   /hang...            nothing, ever (the client's time-out ends it)
//   /big/<bytes>...     200 with a body of that many bytes
//   anything else       200 with a 3-byte body

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  std::uint64_t id = 0;
  std::string in;
  std::string out;         // head (and small body) not yet written
  std::uint64_t fill = 0;  // bytes of a large body still to write after `out`
  bool waiting = false;    // a delayed answer or none at all is pending
  bool polling = false;    // waiting for room to write
};

// A delayed answer, for the connection `fd` while its id is still `id`.
struct Due {
  Clock::time_point at;
  int fd;
  std::uint64_t id;
  bool operator>(const Due& o) const { return at > o.at; }
};

std::string answer(int code, std::string_view reason, std::string_view body, std::string_view extra = "") {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  head += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  head += std::string(extra) + "Connection: keep-alive\r\n\r\n";
  return head + std::string(body);
}

std::string_view reasonOf(int code) {
  switch (code) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Other";
  }
}

// The number after `prefix` at the start of `path`.
std::uint64_t numberAfter(std::string_view path, std::string_view prefix) {
  return std::strtoull(std::string(path.substr(prefix.size())).c_str(), nullptr, 10);
}

class Server {
 public:
  Server(int ep, int listener) : ep_(ep), listener_(listener) { zeros_.assign(64 * 1024, 'x'); }

  [[noreturn]] void Run() {
    epoll_event events[64];
    for (;;) {
      const int n = epoll_wait(ep_, events, 64, timeoutMs());
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          accept();
        } else if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          read(fd);
        } else if ((events[i].events & EPOLLOUT) && flush(fd) == Flushed::Done) {
          serve(fd);
        }
      }
      fireDue();
    }
  }

 private:
  int timeoutMs() const {
    if (due_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.top().at - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }

  void accept() {
    for (;;) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      const int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      watch(c, EPOLLIN, EPOLL_CTL_ADD);
      conns_[c] = Conn{.id = ++lastId_, .in = {}, .out = {}, .fill = 0, .waiting = false, .polling = false};
    }
  }

  void watch(int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(ep_, op, fd, &ev);
  }

  void close(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
  }

  void read(int fd) {
    char buf[16384];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) {
      if (got < 0 && errno == EAGAIN) return;
      close(fd);
      return;
    }
    Conn& conn = conns_[fd];
    conn.in.append(buf, static_cast<std::size_t>(got));
    serve(fd);
  }

  // Answers the complete request heads waiting on `fd`, one at a time.
  void serve(int fd) {
    Conn& conn = conns_[fd];
    std::size_t end;
    while (!conn.waiting && conn.out.empty() && conn.fill == 0 &&
           (end = conn.in.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = conn.in.substr(0, end);
      conn.in.erase(0, end + 4);
      const std::size_t start = head.find(' ') + 1;
      const std::string_view path(head.data() + start, head.find(' ', start) - start);
      if (path.starts_with("/hang")) {
        conn.waiting = true;
      } else if (path.starts_with("/slow/")) {
        conn.waiting = true;
        due_.push({Clock::now() + std::chrono::milliseconds(numberAfter(path, "/slow/")), fd, conn.id});
      } else if (path.starts_with("/status/")) {
        const int code = static_cast<int>(numberAfter(path, "/status/"));
        conn.out = answer(code, reasonOf(code), "no\n");
      } else if (path.starts_with("/redirect/")) {
        conn.out = answer(302, "Found", "", "Location: /site/" + std::string(path.substr(10)) + "\r\n");
      } else if (path.starts_with("/big/")) {
        const std::uint64_t size = numberAfter(path, "/big/");
        conn.out =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
            "\r\nConnection: keep-alive\r\n\r\n";
        conn.fill = size;
      } else {
        conn.out = answer(200, "OK", "ok\n");
      }
      if (flush(fd) != Flushed::Done) return;
    }
  }

  enum class Flushed { Done, Pending, Closed };

  // Writes what is pending on `fd` as far as the socket takes it.
  Flushed flush(int fd) {
    Conn& conn = conns_[fd];
    while (!conn.out.empty() || conn.fill > 0) {
      ssize_t n;
      if (!conn.out.empty()) {
        n = ::write(fd, conn.out.data(), conn.out.size());
        if (n > 0) conn.out.erase(0, static_cast<std::size_t>(n));
      } else {
        n = ::write(fd, zeros_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(conn.fill, zeros_.size())));
        if (n > 0) conn.fill -= static_cast<std::uint64_t>(n);
      }
      if (n < 0 && errno == EAGAIN) {
        if (!conn.polling) watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
        conn.polling = true;
        return Flushed::Pending;
      }
      if (n <= 0) {
        close(fd);
        return Flushed::Closed;
      }
    }
    if (conn.polling) watch(fd, EPOLLIN, EPOLL_CTL_MOD);
    conn.polling = false;
    return Flushed::Done;
  }

  void fireDue() {
    const auto now = Clock::now();
    while (!due_.empty() && due_.top().at <= now) {
      const Due d = due_.top();
      due_.pop();
      auto it = conns_.find(d.fd);
      if (it == conns_.end() || it->second.id != d.id) continue;
      it->second.waiting = false;
      it->second.out = answer(200, "OK", "ok\n");
      if (flush(d.fd) == Flushed::Done) serve(d.fd);
    }
  }

  int ep_;
  int listener_;
  std::uint64_t lastId_ = 0;
  std::unordered_map<int, Conn> conns_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::string zeros_;
};

}  // namespace

int main() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0 ||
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
  Server(ep, listener).Run();
}
