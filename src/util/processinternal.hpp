#pragma once

// Package-internal parts of child processes, shared by the files that start,
// bound and drain them. Nothing outside util includes this header; the
// contract is process.hpp.

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <sys/types.h>

#include <array>
#include <cstddef>

namespace util {

// A pipe whose ends are both close-on-exec and never 0, 1 or 2: a daemon
// started with a closed standard stream would otherwise get a pipe end there,
// and the dup2 onto the child's standard streams could overwrite it.
Expected<std::array<UniqueFd, 2>> makePipe();

// Starts `argv` with standard input on /dev/null and output and error on
// `outFd` and `errFd` (/dev/null when negative); with `ownGroup` as the
// leader of a new process group; with standard input and environment from
// `input` when given.
Expected<pid_t> spawn(const Argv& argv, int outFd, int errFd, bool ownGroup = false, const ChildInput* input = nullptr);

// One read of a child's pipe, retried on EINTR; 0 is the end of its stream.
Expected<ssize_t> readSome(int fd, char* buf, std::size_t size);

}  // namespace util
