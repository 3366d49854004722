/*
 * Sizes one process-wide limit on probes in flight from RLIMIT_NOFILE and hands out slots under
 * mu_. Refresh resets capacity_ and wakes waiters, Acquire blocks until inFlight_ is below
 * capacity_, and each Slot's destructor returns its place.
 */
#include "probe/budget.hpp"

#include <algorithm>
#include <cerrno>

namespace probe {

namespace {

// However large the limit, the budget stays a number every caller can use.
constexpr std::int64_t kMostProbes = 1 << 20;

}  // namespace

std::int64_t ProbesForLimit(rlim_t limit) {
  if (limit == RLIM_INFINITY) return kMostProbes;
  // The cap keeps the cast and the arithmetic in range. For example, a limit of 1024 gives (1024 -
  // 128) / 5 = 179 probes, and any limit under 133 clamps to 1.
  const auto usable =
      static_cast<std::int64_t>(std::min<rlim_t>(limit, kMostProbes * kDescriptorsPerProbe)) - kReservedDescriptors;
  return std::clamp<std::int64_t>(usable / kDescriptorsPerProbe, 1, kMostProbes);
}

util::Expected<rlim_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return util::Unexpected(util::Error::FromErrno(errno, "getrlimit"));
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return util::Unexpected(util::Error::FromErrno(errno, "setrlimit"));
  return limit.rlim_cur;
}

ProbeBudget::Size ProbeBudget::Refresh() {
  rlimit limit{};
  // If getrlimit fails, a limit of 1024 is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = 1024;
  const std::int64_t probes = ProbesForLimit(limit.rlim_cur);
  {
    std::lock_guard lock(mu_);
    capacity_ = probes;
  }
  // notify_all is used because a larger capacity may let several waiters start at once. Lowering
  // capacity takes back no slot already held.
  freed_.notify_all();
  return {probes, limit.rlim_cur};
}

ProbeBudget::Slot ProbeBudget::Acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [this] { return inFlight_ < capacity_; });
  ++inFlight_;
  return Slot(*this);
}

ProbeBudget::Slot::~Slot() {
  // A moved-from slot holds null and gives nothing back.
  if (budget_ == nullptr) return;
  {
    std::lock_guard lock(budget_->mu_);
    --budget_->inFlight_;
  }
  budget_->freed_.notify_one();
}

}  // namespace probe
