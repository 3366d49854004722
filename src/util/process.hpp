#pragma once

// Child processes: started with posix_spawn from an argument vector (never a
// shell), waited for with waitpid retried on EINTR. A failure's text names
// the cause: the start failure, "exit status N", or "signal: killed".
// A child gets only its three standard streams (every other descriptor is
// closed), an empty signal mask and default signal dispositions; it inherits
// the environment and the working directory.

#include "util/error.hpp"
#include "util/fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// `argv[0]` without a "/" is looked up in PATH; with one it is used as given.
using Argv = std::vector<std::string>;

// Which pipe of a child a chunk of output came from.
enum class Stream : std::uint8_t { Out, Err };

// Takes each chunk of a child's output as it arrives; an empty chunk says
// that the stream has ended.
using OutputSink = std::function<void(Stream, std::string_view)>;

// What a bounded child may do: run for `timeout` from its start until it
// exits, write `maxOutput` bytes on its piped streams together, and run until
// `stop` is requested. Reaching any of them kills its process group.
struct Bounds {
  std::chrono::milliseconds timeout;
  std::size_t maxOutput;
  std::stop_token stop = {};
};

// Which standard streams of a bounded child are pipes; the others are /dev/null.
enum class Piped : std::uint8_t { None, Out, Err, OutAndErr };

// What a bounded child may get besides its arguments: `stdinFd` as its
// standard input (the caller's descriptor, read from its current offset;
// /dev/null when negative) and `environment` ("NAME=value") on top of the
// inherited environment, replacing variables of the same name.
struct ChildInput {
  int stdinFd = -1;
  std::vector<std::string> environment;
};

// Once a bounded child has exited, pipes that a process it left behind still
// holds are read until they stay silent this long, and no longer than
// kAfterExitLimit in all; that process is not killed.
inline constexpr std::chrono::milliseconds kQuietAfterExit{1000};
inline constexpr std::chrono::milliseconds kAfterExitLimit{5000};

// A child run within Bounds, in a process group of its own so that a bound
// reached ends whatever it started as well. Standard input is /dev/null.
class BoundedChild {
 public:
  // Starts the program. A start failure (missing program, no permission, not
  // an executable) is an error and no child is left behind; a stop already
  // requested starts nothing and is an error as below.
  static Expected<BoundedChild> Start(const Argv& argv, Piped piped, Bounds bounds);
  // The same with the child's standard input and environment from `input`.
  static Expected<BoundedChild> Start(const Argv& argv, Piped piped, Bounds bounds, const ChildInput& input);

  BoundedChild(BoundedChild&& other) noexcept;
  BoundedChild& operator=(BoundedChild&&) = delete;
  BoundedChild(const BoundedChild&) = delete;
  BoundedChild& operator=(const BoundedChild&) = delete;
  // A child that Finish did not end is killed with its group and reaped.
  ~BoundedChild();

  // Reads both pipes at once (so neither can stall the child), handing every
  // chunk to `sink`, and reaps the child; gives its wait status. A bound
  // reached, or a read error, kills the child's process group, reaps it and
  // gives an error naming the program: "<argv0> killed: still running after
  // 5 s" (Kind::Timeout), "... killed: output over 65536 bytes", "... killed:
  // stop requested". Call once.
  Expected<int> Finish(const OutputSink& sink);

 private:
  BoundedChild(std::string program, pid_t pid, UniqueFd out, UniqueFd err, Bounds bounds);
  static Expected<BoundedChild> startWith(const Argv& argv, Piped piped, Bounds bounds, const ChildInput* input);
  Error killGroup(std::string why, Kind kind);

  std::string program_;
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  Bounds bounds_;
  std::chrono::steady_clock::time_point deadline_;
};

// No error for the wait status of exit status 0; otherwise the error that
// DescribeWaitStatus names.
Expected<void> CheckWaitStatus(int status);

// Runs the program within `bounds` with all its standard streams on
// /dev/null. No error only for exit status 0.
Expected<void> RunQuiet(const Argv& argv, const Bounds& bounds);

// Runs the program within `bounds` with standard error on /dev/null and gives
// its whole standard output. No error only for exit status 0.
Expected<std::string> RunCapture(const Argv& argv, const Bounds& bounds);

// A started child whose standard output and error are pipes; standard input
// is /dev/null. The caller drains both pipes and then reaps the child.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

// Starts the program with its output and error on pipes, without bounds (for
// test harnesses; the programs run their children as BoundedChild). A start failure
// (missing program, no permission, not an executable) is an error and no
// child is left behind.
Expected<PipedChild> SpawnPiped(const Argv& argv);

// Waits for `pid` and folds its end into an error as above.
Expected<void> Wait(pid_t pid);

// Waits at most `timeout` for `pid`. As Wait when the child ends in time;
// otherwise a Kind::Timeout error, and the child is left running and unreaped
// (kill it and Wait, or Wait again later).
Expected<void> WaitFor(pid_t pid, std::chrono::milliseconds timeout);

// Reads both pipes of `child` at the same time, so a child that fills one of
// them never stalls, and hands every chunk to `sink` as it arrives. Each pipe
// is closed in `child` when it ends (and `sink` gets its empty chunk). Gives true when both have ended, false
// when `deadline` passed first (the pipes not yet ended stay open); a read
// error ends the draining with that error.
Expected<bool> DrainPiped(
    PipedChild& child, const OutputSink& sink,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The text of a child's end as a wait status describes it: "" for exit
// status 0, "exit status N", "signal: killed", "signal: terminated"...
std::string DescribeWaitStatus(int status);

}  // namespace util
