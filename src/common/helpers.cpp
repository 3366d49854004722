/*
 * Builds the per-day file paths under the data folder from the local date, tests whether paths
 * exist or are locked, and reads the server identifier from an XML file. Dates come from the local
 * calendar and step back by whole calendar days, so the paths stay right across daylight saving
 * changes. GetServerID checks that the file exists, reads it, and hands the text to
 * ServerIDFromXML, which takes the first system_id value, joins its text and strips the ID-
 * prefix.
 */
#include "common/helpers.hpp"

#include "util/file.hpp"
#include "util/filelock.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <pugixml.hpp>

namespace common {

namespace {

// Selects the string under the value of a member whose name child is system_id; only the first
// match is used.
constexpr const char kSystemIdXPath[] = "//member[name='system_id']/value/string";

util::Expected<bool> statExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Any other stat failure, such as missing permission, is returned as an error instead of being
  // taken as a missing file.
  if (errno == ENOENT) return false;
  return util::Unexpected(util::Error::FromErrno(errno, "stat " + path));
}

// All text inside `node`, in document order, nothing trimmed. A walk with
// no recursion: the file may nest elements as deep as it likes.
std::string wholeText(const pugi::xml_node& node) {
  std::string text;
  pugi::xml_node at = node.first_child();
  // Depth-first order: go down into an element's children, otherwise climb until an ancestor has a
  // next sibling; coming back to node ends the walk.
  while (at && at != node) {
    if (at.type() == pugi::node_pcdata || at.type() == pugi::node_cdata) text += at.value();
    if (at.type() == pugi::node_element && at.first_child()) {
      at = at.first_child();
      continue;
    }
    while (at != node && !at.next_sibling()) at = at.parent();
    if (at != node) at = at.next_sibling();
  }
  return text;
}

// "^ID-.+$" without the multi-line flag: a dot never matches a line break,
// and $ only matches at the very end.
bool isSystemId(const std::string& text) {
  // Example: "ID-abc" passes, "ID-" fails on length, and "ID-a" followed by a line break and more
  // text fails.
  return text.size() > 3 && text.starts_with("ID-") && text.find('\n') == std::string::npos;
}

}  // namespace

std::string GetDate(bool yesterday, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // Calendar arithmetic on the date alone: a day around a DST change is not
  // 24 hours long, so subtracting a day's worth of time could skip or repeat a date.
  std::chrono::year_month_day date{std::chrono::year{local.tm_year + 1900},
                                   std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                   std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  // Going through sys_days handles month and year boundaries, so the first of a month steps back
  // to the last day of the month before.
  if (yesterday) date = std::chrono::year_month_day{std::chrono::sys_days{date} - std::chrono::days{1}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string GetDate(bool yesterday) { return GetDate(yesterday, std::chrono::system_clock::now()); }

std::string GetDBPath(bool yesterday, std::chrono::system_clock::time_point now) {
  return vars::DataDir + fmt::format("rvx-db-{}.sqlite", GetDate(yesterday, now));
}

std::optional<std::string> GetDBPathBefore(std::string_view dbPath) {
  constexpr std::string_view kPrefix = "rvx-db-";
  constexpr std::string_view kSuffix = ".sqlite";
  constexpr std::size_t kDate = 10;  // YYYY-MM-DD
  // The path must be long enough for prefix, ten-character date and suffix, which also keeps
  // dateAt minus the prefix length from wrapping below zero.
  if (dbPath.size() < kPrefix.size() + kDate + kSuffix.size() || !dbPath.ends_with(kSuffix)) return std::nullopt;
  const std::size_t dateAt = dbPath.size() - kSuffix.size() - kDate;
  // Whatever comes before the prefix, the folder, is kept unchanged in the result.
  if (dbPath.substr(dateAt - kPrefix.size(), kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view text = dbPath.substr(dateAt, kDate);
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  const auto number = [&text](std::size_t at, std::size_t length, auto& value) {
    const char* end = text.data() + at + length;
    const auto [ptr, ec] = std::from_chars(text.data() + at, end, value);
    // A number must end exactly where its field ends; a field holding a non-digit stops early and
    // fails.
    return ec == std::errc() && ptr == end;
  };
  if (text[4] != '-' || text[7] != '-' || !number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // A day that does not exist, such as the 31st of a 30-day month, gives no path.
  if (!date.ok()) return std::nullopt;
  const std::chrono::year_month_day before{std::chrono::sys_days{date} - std::chrono::days{1}};
  return fmt::format("{}{:04}-{:02}-{:02}{}", dbPath.substr(0, dateAt), static_cast<int>(before.year()),
                     static_cast<unsigned>(before.month()), static_cast<unsigned>(before.day()), kSuffix);
}

std::string GetDBPath(bool yesterday) { return GetDBPath(yesterday, std::chrono::system_clock::now()); }

std::string GetReportPath(std::chrono::system_clock::time_point now) {
  return vars::DataDir + fmt::format("rvx_report-{}.json", GetDate(true, now));
}

std::string GetReportPath() { return GetReportPath(std::chrono::system_clock::now()); }

util::Expected<bool> IsFileExists(const std::string& path) { return statExists(path); }

util::Expected<bool> IsDatabaseExists(const std::string& path) { return statExists(path); }

util::Expected<bool> HasLock(const std::string& path) {
  RVX_TRY_ASSIGN(util::FileLock lock, util::FileLock::TryAcquire(path));
  // Busy means another holder has it; a lock this probe got is released at once, so the caller
  // never keeps it.
  if (lock.Busy()) return true;
  RVX_TRY(lock.Release());
  return false;
}

util::Expected<std::string> GetServerID() {
  const std::string& path = vars::SystemIdPath;
  auto exists = IsFileExists(path);
  // A failed existence check and a missing file give separate errors, so the two cases can be told
  // apart.
  if (!exists) return util::Unexpected(util::Error::Wrap(std::move(exists).error(), "File existence checking error"));
  if (!*exists) return util::Unexpected(util::Error::Plain(fmt::format("can't find file {}", path)));

  auto content = util::ReadWholeFile(path);
  if (!content) return util::Unexpected(util::Error::Wrap(std::move(content).error(), "can't open file"));
  return ServerIDFromXML(*content, path);
}

util::Expected<std::string> ServerIDFromXML(std::string_view content, const std::string& path) {
  pugi::xml_document doc;
  // Whitespace-only text is kept: the identifier is taken exactly as written.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(content.data(), content.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return util::Unexpected(
        util::Error::Wrap(util::Error::Plain(parsed.description()), fmt::format("Can't parse file {}", path)));
  }

  const std::string notFound = fmt::format("Can't find {} node in file '{}'", kSystemIdXPath, path);
  pugi::xpath_node match;
  try {
    // select_node throws for an XPath it cannot evaluate; that becomes the not-found error, with
    // the reason wrapped inside.
    match = doc.select_node(kSystemIdXPath);
  } catch (const std::exception& e) {
    return util::Unexpected(util::Error::Wrap(util::Error::Plain(e.what()), notFound));
  }
  if (!match.node()) return util::Unexpected(util::Error::Plain(notFound));

  std::string text = wholeText(match.node());
  if (!isSystemId(text)) {
    return util::Unexpected(util::Error::New(fmt::format("system_id='{}' must match regex `^ID-.+$`", text)));
  }
  // The prefix is cut off here, and GetSystemIDOrEmpty adds it back.
  return text.substr(3);
}

std::string GetSystemIDOrEmpty() {
  auto id = GetServerID();
  // Every failure, whether a missing file, bad XML or a bad identifier, becomes the empty text.
  if (!id) return "";
  return "ID-" + *id;
}

}  // namespace common
