// Reading both pipes of an unbounded child to their ends.

#include "util/processinternal.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace util {

// Polls both pipes until each reaches its end, passing every chunk to sink and an empty view when
// a stream ends. It returns false once deadline passes first and true when both are drained.
Expected<bool> DrainPiped(PipedChild& child, const OutputSink& sink, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  char buf[4096];
  while (child.out.Valid() || child.err.Valid()) {
    std::array<pollfd, 2> fds{};
    std::array<Stream, 2> streams{};
    nfds_t count = 0;
    if (child.out.Valid()) {
      fds[count] = pollfd{child.out.Get(), POLLIN, 0};
      streams[count++] = Stream::Out;
    }
    if (child.err.Valid()) {
      fds[count] = pollfd{child.err.Get(), POLLIN, 0};
      streams[count++] = Stream::Err;
    }
    // Rounded up, so 0.3 ms left waits 1 ms instead of polling at zero. It is capped at 60000 ms
    // to fit an int, and the loop then waits again.
    int waitMs = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      waitMs = static_cast<int>(std::min<long long>(left, 1000 * 60));
    }
    int ready = poll(fds.data(), count, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno, "poll child output"));
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up sets revents too, so a closed pipe is read here and its end seen.
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = streams[i] == Stream::Out ? child.out : child.err;
      RVX_TRY_ASSIGN(ssize_t n, readSome(fd.Get(), buf, sizeof buf));
      if (n == 0) {
        fd.Reset();
        sink(streams[i], {});
        continue;
      }
      sink(streams[i], std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  return true;
}

}  // namespace util
