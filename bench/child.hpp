#pragma once

// Child processes of the benchmark and what the kernel says about them:
// started from an argument vector, reaped with their own resource use, or
// looked at while they run.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Starts `argv` (argv[0] looked up in PATH when it has no "/") with standard
// input on /dev/null and standard output and error into `outputFile`. Ends
// the benchmark when it cannot start.
pid_t Start(const std::vector<std::string>& argv, const std::string& outputFile = "/dev/null");

// Starts `argv` with its standard output on a pipe and gives the first line
// it writes there (without the line end); the child goes on running.
pid_t StartReadingFirstLine(const std::vector<std::string>& argv, std::string& line);

struct Ended {
  int status = 0;
  double cpuSeconds = 0;  // user + system of the child itself
  long peakRssKiB = 0;
};

// Waits for `pid` and gives its end and its own resource use.
Ended Reap(pid_t pid);

// User + system CPU seconds of a running process, all its threads, the ended
// ones included.
double CpuSeconds(pid_t pid);
// A size field of a running process's /proc status ("VmHWM", "RssAnon"), in
// KiB; -1 when it has none (it has ended: a zombie has no sizes).
long StatusKiB(pid_t pid, std::string_view field);
// The peak resident set of a running process (VmHWM), in KiB.
long PeakRssKiB(pid_t pid);
// The bytes a process (running, or ended and not yet reaped) passed to write
// calls (`wchar` of /proc/<pid>/io); -1 when unknown.
long long WrittenBytes(pid_t pid);
// Waits for `pid` to end without reaping it, so /proc still tells of it.
void WaitEndedUnreaped(pid_t pid);
// The child process of `pid` that runs the program at `path`, or -1 while
// there is none.
pid_t ChildRunning(pid_t pid, const std::string& path);

// Whether `program` is found in PATH.
bool OnPath(const std::string& program);

// Prints `what` on standard error and ends the benchmark with status 1,
// killing the children that KillOnFail guards.
[[noreturn]] void Fail(const std::string& what);

// While it lives, a Fail kills `pid` and its children first (a daemon left
// behind would hold the lock of the next run).
class KillOnFail {
 public:
  explicit KillOnFail(pid_t pid);
  ~KillOnFail();
  KillOnFail(const KillOnFail&) = delete;
  KillOnFail& operator=(const KillOnFail&) = delete;
};

}  // namespace bench
