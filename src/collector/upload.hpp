#pragma once

// One server's daily upload as the collector accepts it: the flat object the
// hosting servers post, checked key by key before anything is kept.

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// An upload that breaks the format; its text is the reason recorded with the refusal.
inline constexpr util::Kind kInvalidUpload{"InvalidUpload"};
// An upload over the size bounds.
inline constexpr util::Kind kUploadTooLarge{"UploadTooLarge"};

struct DurationEntry {
  std::string url;
  std::int64_t averageTime = 0;
};

struct ErrorEntry {
  std::string url;
  std::int64_t countErrors = 0;
  std::vector<std::int64_t> codes;
};

struct Upload {
  std::string serverId;
  std::int64_t countAll = 0;
  std::int64_t countSuccessful = 0;
  std::int64_t countFailed = 0;
  std::int64_t countUndone = 0;
  std::int64_t averageTime = 0;
  std::vector<DurationEntry> durations;
  std::vector<ErrorEntry> errors;
};

// Bounds on what one upload may hold, so no sender can make the collector
// keep or ship more than an operator planned for.
struct UploadLimits {
  std::size_t maxBytes = 1024 * 1024;
  std::size_t maxEntries = 1000;  // in each list
  std::size_t maxUrlBytes = 4096;
  std::size_t maxServerIdBytes = 128;
  std::size_t maxCodes = 64;  // in one error entry
};

// The upload in `body`, or a kInvalidUpload error whose text says the first
// fault found (kUploadTooLarge for a body or part over `limits`). Accepted
// are exactly the keys server_id, count_all, count_successful, count_failed,
// count_undone, average_time, duration_report, error_report in that order;
// the entries' keys in their order (url, average_time / url, count_errors,
// code); whole numbers, counts at least 0 and each error's count above 0;
// codes as decimal numbers joined by ","; the day report's rules (no entries
// on a day without probes, no error entries without failures, no duration
// entries without successes); strictly valid UTF-8, escapes included; and a
// server identifier without control characters.
util::Expected<Upload> ParseUpload(std::string_view body, const UploadLimits& limits);

// Whether `text` is valid UTF-8 and every \u escape in it names a whole
// character (no surrogate half on its own). Escapes are looked for outside
// strings too, which only refuses texts the JSON reader would refuse anyway.
bool IsStrictUtf8Json(std::string_view text);

}  // namespace collector
