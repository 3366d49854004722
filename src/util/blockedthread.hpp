#pragma once

// Threads that never take a process signal. The daemon reads SIGINT and
// SIGTERM synchronously on one thread; any other thread with them unblocked
// would take the default action instead.

#include "util/error.hpp"

#include <functional>
#include <thread>

namespace util {

// Starts `body` on a new thread with every signal blocked (a thread inherits
// its creator's mask, which is blocked only around the start). An error when
// the system cannot start a thread now.
Expected<std::thread> StartSignalBlocked(std::function<void()> body);

}  // namespace util
