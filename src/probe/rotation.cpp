/*
 * ListRotation keeps, under one lock, the newest run's number and the position after the last URL
 * that run handed out; Begin hands that position to a new run and HandedOut moves it. ReadRotated
 * reads the list through DomainCollector twice: from start to the end, then from the top until a
 * private error kind stops it at start.
 */
#include "probe/rotation.hpp"

#include "probe/domainscollector.hpp"

namespace probe {

namespace {

// Ends the second pass at the record where the first one started.
constexpr util::Kind kWentRound{"WentRound"};

}  // namespace

ListRotation& ListRotation::Shared() {
  static ListRotation rotation;
  return rotation;
}

ListRotation::Turn ListRotation::Begin() {
  std::lock_guard lock(mu_);
  moved_ = false;
  return Turn{++newest_, next_};
}

void ListRotation::HandedOut(std::uint64_t run, std::size_t position) {
  std::lock_guard lock(mu_);
  if (run != newest_) return;
  // Workers take URLs in list order but report them in any order.
  if (moved_ && position + 1 <= next_) return;
  next_ = position + 1;
  moved_ = true;
}

util::Expected<void> ReadRotated(const std::string& path, std::size_t start,
                                 const std::function<void(const std::string& url, std::size_t position)>& each) {
  if (start > 0) {
    std::size_t length = 0;
    const DomainCollector counter(path, [&length](const std::string&) -> util::Expected<void> {
      ++length;
      return {};
    });
    // Example: 12 records and start 30 gives 6; a failed count or an empty list gives 0.
    start = counter.Start() && length > 0 ? start % length : 0;
  }
  std::size_t index = 0;
  const DomainCollector first(path, [&](const std::string& url) -> util::Expected<void> {
    if (index >= start) each(url, index);
    ++index;
    return {};
  });
  auto read = first.Start();
  if (!read || start == 0) return read;

  const std::size_t length = index;
  index = 0;
  const DomainCollector second(path, [&](const std::string& url) -> util::Expected<void> {
    if (index >= start) return util::Unexpected(util::Error::Plain("went round", kWentRound));
    // Positions go on past the length: with 12 records and start 6, the second pass gives 12 to
    // 17.
    each(url, length + index);
    ++index;
    return {};
  });
  // The stop error only ends the second pass, so it counts as success.
  if (auto rest = second.Start(); !rest && !util::Is(rest.error(), kWentRound)) return rest;
  return {};
}

}  // namespace probe
