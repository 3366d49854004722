#pragma once

// A descriptor budget for probes. Each probe in flight may hold a few
// descriptors (its connection, a second one while IPv6 and IPv4 race, and
// the idle ones the pool keeps afterwards: libcurl keeps up to four
// connections per transfer in flight), so the number in flight across all
// overlapping runs is bounded by what RLIMIT_NOFILE allows: running out of
// descriptors would make probes fail for a fault of this host.

#include "util/error.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace probe {

// Descriptors kept for everything but the probes: standard streams, the
// stores of overlapping runs, the lock, error reporting, child processes, the
// resolver's sockets.
inline constexpr std::int64_t kReservedDescriptors = 128;
// Descriptors one probe in flight may need: its connection, the one racing it
// on the other address family, and three more the pool may keep idle.
inline constexpr std::int64_t kDescriptorsPerProbe = 5;

// Whether errno `err` says this host ran out of descriptors or memory: a
// fault of the host wherever it comes from, never of a site.
inline bool IsResourceShortage(long err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

// The probes in flight that a descriptor limit of `limit` allows (at least 1).
std::int64_t ProbesForLimit(rlim_t limit);

// Raises the soft RLIMIT_NOFILE to the hard limit; gives the soft limit now
// in force. The error is that of getrlimit or setrlimit.
util::Expected<rlim_t> RaiseDescriptorLimit();

// One probe in flight until Refresh sizes it; the process has one, shared by
// every run.
class ProbeBudget {
 public:
  // Reads RLIMIT_NOFILE again and sizes the budget from it. Gives the probes allowed in flight and the limit they come
  // from.
  struct Size {
    std::int64_t probes;
    rlim_t limit;
  };
  Size Refresh();

  // One probe's share, held while the probe runs.
  class Slot {
   public:
    explicit Slot(ProbeBudget& budget) : budget_(&budget) {}
    Slot(Slot&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    ProbeBudget* budget_;
  };
  // Waits until a probe may start and gives its slot.
  Slot Acquire();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::int64_t capacity_ = 1;
  std::int64_t inFlight_ = 0;
};

}  // namespace probe
