#include "collector/day.hpp"

#include <fmt/format.h>
#include <unicode/ucal.h>

#include <ctime>
#include <memory>
#include <mutex>

namespace collector {
namespace {

struct CalendarCloser {
  void operator()(UCalendar* c) const { ucal_close(c); }
};
using Calendar = std::unique_ptr<UCalendar, CalendarCloser>;

// Zone names are ASCII, so each byte is one UTF-16 unit.
std::u16string utf16(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace

bool IsKnownTimeZone(std::string_view zone) {
  const auto id = utf16(zone);
  UChar canonical[128];
  UBool isSystem = 0;
  UErrorCode status = U_ZERO_ERROR;
  ucal_getCanonicalTimeZoneID(id.data(), static_cast<int32_t>(id.size()), canonical, 128, &isSystem, &status);
  return U_SUCCESS(status) && isSystem != 0;
}

std::string YesterdayAt(std::int64_t unixMicros, std::string_view zone) {
  const std::int64_t seconds = unixMicros / 1000000;
  if (zone.empty()) {
    // The host's zone through the C library, as the product's own dates are
    // made; one thread at a time, since mktime re-reads the zone each call.
    static std::mutex cLibraryZone;
    const std::lock_guard lock(cLibraryZone);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_mday -= 1;
    local.tm_isdst = -1;
    std::mktime(&local);
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  }
  const auto id = utf16(zone);
  UErrorCode status = U_ZERO_ERROR;
  Calendar cal(ucal_open(id.data(), static_cast<int32_t>(id.size()), "en_US_POSIX", UCAL_GREGORIAN, &status));
  const std::int64_t millis = unixMicros / 1000;
  ucal_setMillis(cal.get(), static_cast<UDate>(millis), &status);
  ucal_add(cal.get(), UCAL_DATE, -1, &status);
  const int year = ucal_get(cal.get(), UCAL_YEAR, &status);
  const int month = ucal_get(cal.get(), UCAL_MONTH, &status) + 1;
  const int day = ucal_get(cal.get(), UCAL_DATE, &status);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace collector
