/*
 * Records until when the service forbids sending error events, using the headers of each answer.
 * Update reads X-Sentry-Rate-Limits when it is present. Otherwise, for a 429, it reads Retry-After
 * as seconds or an HTTP date, falling back to 60 seconds. Every limit found goes through extendTo,
 * which only moves until_ later. parseSeconds caps durations at one day, and after turns them into
 * steady-clock time points.
 */
#include "rvxsentry/ratelimit.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>

namespace rvxsentry {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr double kDefaultLimitSeconds = 60;
// Bounds a hostile or garbled value so the time arithmetic cannot overflow.
constexpr double kLongestLimitSeconds = 24 * 60 * 60;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<double> parseSeconds(std::string_view text) {
  text = trim(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects partial numbers such as "5s", NaN, infinity and negative values; " 30 " parses to 30
  // once trimmed.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return std::min(value, kLongestLimitSeconds);
}

RateLimits::Clock::time_point after(RateLimits::Clock::time_point now, double seconds) {
  // ceil rounds up to the clock's tick, so a fractional limit is never cut short.
  return now + std::chrono::ceil<RateLimits::Clock::duration>(Seconds(seconds));
}

// True when the semicolon-separated category list covers error events: the
// empty list means every category.
bool coversErrors(std::string_view categories) {
  categories = trim(categories);
  if (categories.empty()) return true;
  while (!categories.empty()) {
    const auto semi = categories.find(';');
    // For example, "default;error" matches on its second entry, while "transaction" alone does
    // not.
    if (trim(categories.substr(0, semi)) == "error") return true;
    if (semi == std::string_view::npos) break;
    categories.remove_prefix(semi + 1);
  }
  return false;
}

}  // namespace

void RateLimits::extendTo(Clock::time_point until) {
  if (until > until_) until_ = until;
}

void RateLimits::Update(long status, std::string_view retryAfter, std::string_view sentryLimits,
                        Clock::time_point now) {
  if (!trim(sentryLimits).empty()) {
    // <limit>, <limit>, ... with <limit> = retry_after:categories:scope[:reason...]
    while (!sentryLimits.empty()) {
      const auto comma = sentryLimits.find(',');
      std::string_view limit = trim(sentryLimits.substr(0, comma));
      const auto colon = limit.find(':');
      if (colon != std::string_view::npos) {
        std::string_view categories = limit.substr(colon + 1);
        // For "60:error;default:organization", the categories become "error;default" and the limit
        // is 60 s.
        categories = categories.substr(0, categories.find(':'));
        const auto seconds = parseSeconds(limit.substr(0, colon));
        // An entry with no colon or an unparsable time is skipped, and the loop goes on to the
        // next one.
        if (seconds && coversErrors(categories)) extendTo(after(now, *seconds));
      }
      if (comma == std::string_view::npos) break;
      sentryLimits.remove_prefix(comma + 1);
    }
    return;
  }
  if (status != 429) return;

  double seconds = kDefaultLimitSeconds;
  if (const auto parsed = parseSeconds(retryAfter)) {
    seconds = *parsed;
  } else if (!trim(retryAfter).empty()) {
    // curl_getdate needs a NUL-terminated string, hence the copy.
    const std::string date(trim(retryAfter));
    const time_t when = curl_getdate(date.c_str(), nullptr);
    if (when != -1) {
      // The date is compared with wall-clock time, and the difference is then applied to the
      // steady clock. A date in the past clamps to 0, which sets until_ to now, so Limited(now) is
      // false.
      const double delta = std::difftime(when, std::time(nullptr));
      seconds = std::clamp(delta, 0.0, kLongestLimitSeconds);
    }
  }
  extendTo(after(now, seconds));
}

}  // namespace rvxsentry
