/*
 * Holds a site's tallies in sorted lists (per-bucket histogram counts for each series, counts per
 * hour, counts per cause) and turns them into a compact byte string and back. The Add methods find
 * or insert an entry through entry, which keeps every list sorted by key without duplicates.
 * EncodeTallies writes a version byte, then each list as its length followed by its entries, all
 * numbers as varints. DecodeTallies reads the same layout and gives an error for input that is cut
 * short, out of range, out of order or followed by extra bytes; an empty string gives empty
 * tallies.
 */
#include "dbservice/tallies.hpp"

#include "dbservice/histogram.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace dbservice {

namespace {

// The first byte of every encoding; DecodeTallies turns down any other value.
constexpr char kVersion = 1;
constexpr int kHours = 24;

// Seven bits to a byte, lowest first, with the top bit set on every byte but the last: 300 becomes
// 0xAC then 0x02.
void putVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A negative count is written as 0.
void putCount(std::string& out, std::int64_t value) {
  putVarint(out, static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)));
}

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  // A varint no greater than `max`; nothing when cut short, overlong or too big.
  std::optional<std::int64_t> Next(std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
    std::uint64_t value = 0;
    // Reads at most ten bytes (shifts 0 to 63); a longer varint ends the loop and gives nothing.
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= bytes_.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        // The limit is checked once the whole varint is read, so a value above `max` is turned
        // down even when well formed.
        if (value > static_cast<std::uint64_t>(max)) return std::nullopt;
        return static_cast<std::int64_t>(value);
      }
    }
    return std::nullopt;
  }
  std::optional<std::string_view> Take(std::size_t size) {
    // at_ never passes the end of bytes_, so the subtraction is the number of bytes left.
    if (bytes_.size() - at_ < size) return std::nullopt;
    const auto taken = bytes_.substr(at_, size);
    at_ += size;
    return taken;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The entry of `list` whose key is `key`, inserted in key order when missing.
template <typename T, typename Key, typename KeyOf>
T& entry(std::vector<T>& list, const Key& key, KeyOf keyOf, T fresh) {
  // lower_bound needs the list sorted by key; inserting at the place it finds keeps it sorted and
  // a key never appears twice.
  auto it = std::lower_bound(list.begin(), list.end(), key, [&](const T& e, const Key& k) { return keyOf(e) < k; });
  if (it == list.end() || keyOf(*it) != key) it = list.insert(it, std::move(fresh));
  return *it;
}

std::unexpected<util::Error> damaged() { return util::Unexpected(util::Error::New("insight tallies are damaged")); }

}  // namespace

void SiteTallies::AddSample(Series which, int bucket) {
  // The series lists are indexed by the Series enumeration value.
  auto& list = series[static_cast<std::size_t>(which)];
  ++entry(
        list, bucket, [](const auto& e) { return e.first; }, std::pair<int, std::int64_t>{bucket, 0})
        .second;
}

void SiteTallies::AddOutcome(int hour, bool successful, std::int64_t micros) {
  HourCounts& h = entry(
      hours, hour, [](const HourCounts& e) { return e.hour; }, HourCounts{.hour = hour});
  if (successful) {
    ++h.successful;
    h.successfulTime += micros;
  } else {
    ++h.failed;
  }
}

void SiteTallies::AddCause(std::string_view key) {
  ++entry(
        causes, key, [](const CauseCount& e) { return std::string_view(e.key); }, CauseCount{std::string(key), 0})
        .count;
}

std::string EncodeTallies(const SiteTallies& tallies) {
  std::string out(1, kVersion);
  for (const auto& list : tallies.series) {
    putVarint(out, list.size());
    for (const auto& [bucket, count] : list) {
      putCount(out, bucket);
      putCount(out, count);
    }
  }
  putVarint(out, tallies.hours.size());
  for (const HourCounts& h : tallies.hours) {
    putCount(out, h.hour);
    putCount(out, h.successful);
    putCount(out, h.failed);
    putCount(out, h.successfulTime);
  }
  putVarint(out, tallies.causes.size());
  for (const CauseCount& c : tallies.causes) {
    // A cause key is its length followed by its raw bytes, with no terminator.
    putVarint(out, c.key.size());
    out += c.key;
    putCount(out, c.count);
  }
  return out;
}

util::Expected<SiteTallies> DecodeTallies(std::string_view bytes) {
  SiteTallies tallies;
  // An empty value gives empty tallies, not an error.
  if (bytes.empty()) return tallies;
  if (bytes[0] != kVersion) return damaged();
  Cursor in(bytes.substr(1));
  for (auto& list : tallies.series) {
    // At most kHistogramBuckets entries per series, each bucket within 0 to kHistogramBuckets - 1.
    const auto size = in.Next(kHistogramBuckets);
    if (!size) return damaged();
    for (std::int64_t i = 0; i < *size; ++i) {
      const auto bucket = in.Next(kHistogramBuckets - 1);
      const auto count = in.Next();
      // Keys must strictly increase, as the sorted lists without duplicates that entry builds do.
      if (!bucket || !count || (!list.empty() && list.back().first >= *bucket)) return damaged();
      list.emplace_back(static_cast<int>(*bucket), *count);
    }
  }
  // At most 24 hour entries, each hour within 0 to 23.
  const auto hours = in.Next(kHours);
  if (!hours) return damaged();
  for (std::int64_t i = 0; i < *hours; ++i) {
    const auto hour = in.Next(kHours - 1);
    const auto successful = in.Next();
    const auto failed = in.Next();
    const auto time = in.Next();
    if (!hour || !successful || !failed || !time) return damaged();
    if (!tallies.hours.empty() && tallies.hours.back().hour >= *hour) return damaged();
    tallies.hours.push_back(HourCounts{static_cast<int>(*hour), *successful, *failed, *time});
  }
  // A count of causes, or a key length, larger than the whole input cannot be genuine and is
  // turned down before the loop.
  const auto causes = in.Next(static_cast<std::int64_t>(bytes.size()));
  if (!causes) return damaged();
  for (std::int64_t i = 0; i < *causes; ++i) {
    const auto size = in.Next(static_cast<std::int64_t>(bytes.size()));
    const auto key = size ? in.Take(static_cast<std::size_t>(*size)) : std::nullopt;
    const auto count = in.Next();
    // Keys are compared byte by byte, the same order as the string_view comparison AddCause sorts
    // by.
    if (!key || !count || (!tallies.causes.empty() && tallies.causes.back().key >= *key)) return damaged();
    tallies.causes.push_back(CauseCount{std::string(*key), *count});
  }
  // Bytes left after the last cause make the whole value damaged.
  if (!in.AtEnd()) return damaged();
  return tallies;
}

}  // namespace dbservice
