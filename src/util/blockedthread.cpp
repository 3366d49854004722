/*
 * Starts a thread with every signal blocked: the calling thread blocks them all, the new thread
 * inherits that mask, and the caller's own mask is then restored.
 */
#include "util/blockedthread.hpp"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <system_error>
#include <utility>

namespace util {

Expected<std::thread> StartSignalBlocked(std::function<void()> body) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread started;
  std::string failure;
  try {
    started = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  // Restored on failure as well, so the caller never keeps the full block.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started.joinable()) return Unexpected(Error::New("thread not started: " + failure));
  return started;
}

}  // namespace util
