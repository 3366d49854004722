/*
 * Runs DNS look-ups through c-ares channels whose sockets the caller's poll loop drives: Watch
 * lists the descriptors each channel asked for, Process feeds the ready ones back and runs the
 * timers, and Timeout bounds the wait. Each Start goes to the channel for the current settings
 * file, which is made anew when the file's stat signature changes. Older channels keep running
 * until their pending count reaches zero, when retire drops them. Socket callbacks stamp failures
 * and replies with a per-channel event counter, so onAnswer can compare them with the counter at
 * the query's start.
 */
#include "probe/resolver.hpp"

#include "probe/budget.hpp"

#include <ares.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace probe {

namespace {

// A tally over every channel, only ever added to and read, so relaxed ordering is enough.
std::atomic<std::uint64_t> gNameServerReplies{0};

// What changes when the settings file is replaced or edited.
std::string fileSignature(const std::string& path) {
  struct stat st {};
  // A file that cannot be stat'ed gets one fixed signature, so it compares equal on each look
  // until the file appears.
  if (::stat(path.c_str(), &st) != 0) return "absent";
  // A file replaced by rename gets a new inode, and one edited in place changes its size or
  // modification time.
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

// One c-ares channel with the descriptors it watches and what its sockets
// went through, which tells a name server that cannot be reached (a fault of
// this host) from one that answers with a failure.
struct Resolver::Channel {
  ares_channel ares = nullptr;
  // Each socket c-ares watches, mapped to the poll events it wants; kept by onSocketState and read
  // by Watch.
  std::map<ares_socket_t, short> sockets;
  // Look-ups started on this channel and not yet answered; retire drops an older channel only at
  // zero.
  int pending = 0;
  // Each failure or reply takes the next value, so its order against a query's start can be
  // compared.
  std::uint64_t events = 0;
  std::uint64_t lastReply = 0;
  std::uint64_t lastNetFailure = 0;
  int netErrno = 0;
  std::uint64_t lastSocketFailure = 0;
  int socketErrno = 0;

  ~Channel() {
    if (ares != nullptr) ares_destroy(ares);
  }

  void netFailure(int err) {
    lastNetFailure = ++events;
    netErrno = err;
  }

  // c-ares reports each socket it starts or stops watching; neither flag set means the socket is
  // forgotten.
  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Channel*>(data);
    if (!readable && !writable) {
      self->sockets.erase(fd);
      return;
    }
    self->sockets[fd] = static_cast<short>((readable ? CURL_WAIT_POLLIN : 0) | (writable ? CURL_WAIT_POLLOUT : 0));
  }

  static ares_socket_t openSocket(int domain, int type, int protocol, void* data) {
    // Non-blocking because the loop polls; a failure is stamped so onAnswer can report a shortage
    // of sockets.
    const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
      auto* self = static_cast<Channel*>(data);
      self->lastSocketFailure = ++self->events;
      self->socketErrno = errno;
    }
    return fd;
  }
  static int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }
  static int connectSocket(ares_socket_t fd, const struct sockaddr* addr, ares_socklen_t len, void* data) {
    const int rc = ::connect(fd, addr, len);
    // EINPROGRESS is the normal start of a non-blocking connect, not a failure.
    if (rc != 0 && errno != EINPROGRESS) static_cast<Channel*>(data)->netFailure(errno);
    return rc;
  }
  static ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, struct sockaddr* from,
                              ares_socklen_t* fromLen, void* data) {
    const ares_ssize_t n = ::recvfrom(fd, buf, len, flags, from, fromLen);
    auto* self = static_cast<Channel*>(data);
    if (n > 0) {
      self->lastReply = ++self->events;
      gNameServerReplies.fetch_add(1, std::memory_order_relaxed);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      self->netFailure(errno);
    }
    return n;
  }
  static ares_ssize_t send(ares_socket_t fd, const struct iovec* iov, int count, void* data) {
    const ares_ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      static_cast<Channel*>(data)->netFailure(errno);
    return n;
  }

  static const ares_socket_functions* socketFunctions() {
    // A static table, so the pointer stays valid for every channel.
    static const ares_socket_functions functions = {openSocket, closeSocket, connectSocket, receive, send};
    return &functions;
  }
};

struct Resolver::Query {
  Done done;
  Channel* channel;
  // The channel's event counter at Start; onAnswer only heeds events numbered above it.
  std::uint64_t started;
};

std::uint64_t NameServerReplies() { return gNameServerReplies.load(std::memory_order_relaxed); }

Resolver::Resolver(std::string resolvConf, util::Clock& clock) : resolvConf_(std::move(resolvConf)), clock_(clock) {}

Resolver::~Resolver() = default;

util::Expected<Resolver::Channel*> Resolver::current() {
  const auto now = clock_.Now();
  // The settings are looked at once a second at most: a stat per look-up
  // would cost more than it is worth. A wall clock set back looks at once.
  if (!channels_.empty() && now >= checked_ && now - checked_ < std::chrono::seconds(1)) {
    return channels_.back().get();
  }
  checked_ = now;
  std::string signature = fileSignature(resolvConf_);
  if (!channels_.empty() && signature == signature_) return channels_.back().get();

  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  auto channel = std::make_unique<Channel>();
  ares_options options{};
  options.sock_state_cb = Channel::onSocketState;
  // The channel's heap address stays the same when the unique_ptr moves into channels_.
  options.sock_state_cb_data = channel.get();
  options.resolvconf_path = resolvConf_.data();
  // DNS only: the hosts file and "localhost" are answered before a look-up
  // gets here, and the host's nsswitch.conf is not ours to read.
  char lookups[] = "b";
  options.lookups = lookups;
  const int rc =
      ares_init_options(&channel->ares, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF | ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) {
    // Cleared so the destructor does not destroy a channel that was never set up.
    channel->ares = nullptr;
    return util::Unexpected(
        util::Error::New(fmt::format("name resolver not set up from {}: {}", resolvConf_, ares_strerror(rc))));
  }
  // Every socket c-ares opens on this channel now goes through the callbacks above.
  ares_set_socket_functions(channel->ares, Channel::socketFunctions(), channel.get());
  signature_ = std::move(signature);
  channels_.push_back(std::move(channel));
  // Called after the push, so the new channel is back() and is never dropped itself.
  retire();
  return channels_.back().get();
}

void Resolver::retire() {
  // Channels of older settings stay until their last look-up has ended.
  std::erase_if(channels_, [this](const std::unique_ptr<Channel>& c) {
    return c.get() != channels_.back().get() && c->pending == 0;
  });
}

void Resolver::Start(const std::string& name, Done done) {
  auto channel = current();
  if (!channel) {
    done(util::Unexpected(std::move(channel).error()));
    return;
  }
  // The Query stays raw until onAnswer takes ownership; its channel pointer stays valid because
  // the pending count keeps the channel from retire.
  auto* query = new Query{std::move(done), *channel, (*channel)->events};
  ++(*channel)->pending;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo((*channel)->ares, name.c_str(), nullptr, &hints, onAnswer, query);
}

void Resolver::onAnswer(void* arg, int status, int, ares_addrinfo* result) {
  std::unique_ptr<Query> query(static_cast<Query*>(arg));
  Channel& ch = *query->channel;
  // Decremented first, so every path below has already ended the query's claim on the channel.
  --ch.pending;
  Lookup lookup;
  lookup.detail = ares_strerror(status);
  switch (status) {
    case ARES_SUCCESS:
      // Starts as NoSuchHost and becomes Found only if an address survives the loop.
      lookup.status = LookupStatus::NoSuchHost;
      for (auto* node = result != nullptr ? result->nodes : nullptr; node != nullptr; node = node->ai_next) {
        const auto address = FromSockaddr(node->ai_addr);
        if (!address) continue;
        // A linear search keeps each address once, in the order c-ares listed it.
        if (std::find(lookup.addresses.begin(), lookup.addresses.end(), *address) == lookup.addresses.end()) {
          lookup.addresses.push_back(*address);
        }
      }
      if (!lookup.addresses.empty()) lookup.status = LookupStatus::Found;
      if (lookup.addresses.empty()) lookup.detail = "no address";
      break;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME: lookup.status = LookupStatus::NoSuchHost; break;
    case ARES_ETIMEOUT: lookup.status = LookupStatus::TimedOut; break;
    // Faults of this process or of the library, reported as errors rather than as a status of the
    // name.
    case ARES_ENOMEM:
    case ARES_EDESTRUCTION:
    case ARES_ECANCELLED:
    case ARES_ENOTINITIALIZED:
    case ARES_ELOADIPHLPAPI:
      if (result != nullptr) ares_freeaddrinfo(result);
      query->done(util::Unexpected(util::Error::New(fmt::format("name look-up failed: {}", ares_strerror(status)))));
      return;
    case ARES_ECONNREFUSED:
      // c-ares gives this both for a name server that answered SERVFAIL or
      // REFUSED and for one that could not be reached; only the sockets tell.
      if (ch.lastSocketFailure > query->started && IsResourceShortage(ch.socketErrno)) {
        query->done(util::Unexpected(util::Error::FromErrno(ch.socketErrno, "no socket for a name server")));
        return;
      }
      // Example: started at 5, a connect failure at 6 and the last reply at 3 means no server was
      // reached; a reply at 7 makes it ServerFailure.
      if (ch.lastNetFailure > query->started && ch.lastReply <= query->started) {
        query->done(util::Unexpected(util::Error::FromErrno(ch.netErrno, "no name server could be reached")));
        return;
      }
      lookup.status = LookupStatus::ServerFailure;
      break;
    default: lookup.status = LookupStatus::ServerFailure; break;
  }
  if (result != nullptr) ares_freeaddrinfo(result);
  query->done(std::move(lookup));
}

// Retiring channels are listed too, so their unfinished look-ups still progress.
void Resolver::Watch(std::vector<curl_waitfd>& fds) const {
  for (const auto& channel : channels_) {
    for (const auto& [fd, events] : channel->sockets) fds.push_back(curl_waitfd{fd, events, 0});
  }
}

void Resolver::Process(const std::vector<curl_waitfd>& fds) {
  for (const curl_waitfd& w : fds) {
    if (w.revents == 0) continue;
    for (const auto& channel : channels_) {
      if (!channel->sockets.contains(w.fd)) continue;
      // An error or hang-up is handed over as readable: c-ares then reads the error.
      const bool readable = (w.revents & ~CURL_WAIT_POLLOUT) != 0;
      const bool writable = (w.revents & CURL_WAIT_POLLOUT) != 0;
      ares_process_fd(channel->ares, readable ? w.fd : ARES_SOCKET_BAD, writable ? w.fd : ARES_SOCKET_BAD);
      break;
    }
  }
  // With no socket given, c-ares only runs its timers, retrying or timing out queries even when
  // nothing was ready.
  for (const auto& channel : channels_) ares_process_fd(channel->ares, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  // Answers just processed may have brought an older channel's pending count to zero.
  if (channels_.size() > 1) retire();
}

std::chrono::milliseconds Resolver::Timeout(std::chrono::milliseconds cap) const {
  std::chrono::milliseconds next = cap;
  for (const auto& channel : channels_) {
    if (channel->pending == 0) continue;
    // Example: a cap of 1500 ms becomes 1 s and 500000 µs.
    timeval max{static_cast<time_t>(cap.count() / 1000), static_cast<suseconds_t>((cap.count() % 1000) * 1000)};
    timeval tv{};
    const timeval* t = ares_timeout(channel->ares, &max, &tv);
    // Rounded up, so the loop does not wake just before the timer is due.
    const auto ms = std::chrono::milliseconds(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    next = std::min(next, ms);
  }
  return next;
}

}  // namespace probe
