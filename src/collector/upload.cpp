#include "collector/upload.hpp"

#include "util/jsonparse.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <span>

namespace collector {
namespace {

using util::json::Type;
using util::json::Value;

std::unexpected<util::Error> invalid(std::string reason) {
  return util::Unexpected(util::Error::Plain(std::move(reason), kInvalidUpload));
}
// Used for every limit from UploadLimits, while a format violation uses invalid.
std::unexpected<util::Error> tooLarge(std::string reason) {
  return util::Unexpected(util::Error::Plain(std::move(reason), kUploadTooLarge));
}

// Whether the members of `object` are exactly `keys`, in that order, each once.
bool hasKeysInOrder(const Value& object, std::span<const std::string_view> keys) {
  if (object.type != Type::Object || object.members.size() != keys.size()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (object.members[i].key != keys[i]) return false;
  }
  return true;
}

std::optional<std::int64_t> wholeNumber(const Value& v) {
  if (v.type != Type::Number) return std::nullopt;
  return v.Int();
}

// least is 0 for counts and times and 1 for count_errors, so a zero error count is refused.
util::Expected<std::int64_t> count(const Value& v, std::string_view name, std::int64_t least) {
  const auto n = wholeNumber(v);
  if (!n) return invalid(fmt::format("{} is not a whole number", name));
  if (*n < least) return invalid(fmt::format("{} is below {}", name, least));
  return *n;
}

util::Expected<std::string> url(const Value& v, std::string_view where, const UploadLimits& limits) {
  if (v.type != Type::String) return invalid(fmt::format("{} url is not a string", where));
  // The bound applies to the decoded string's bytes, not to its escaped length in the body.
  if (v.text.size() > limits.maxUrlBytes)
    return tooLarge(fmt::format("{} url is over {} bytes", where, limits.maxUrlBytes));
  return v.text;
}

// The codes of one entry, as the product's reader splits them: at every
// ",", each piece a decimal number with an optional sign and nothing else.
util::Expected<std::vector<std::int64_t>> codes(const Value& v, const UploadLimits& limits) {
  if (v.type != Type::String) return invalid("error_report code is not a string");
  std::vector<std::int64_t> out;
  std::string_view rest = v.text;
  while (true) {
    // Each piece runs up to the next comma, or to the end. Example: "12,-3,+7" yields 12, -3 and
    // 7, while "", "1,,2" and "1," all fail on an empty piece.
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    std::string_view digits = piece;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (negative || digits.front() == '+')) digits.remove_prefix(1);
    std::int64_t code = 0;
    // The digit check rejects spaces, a lone sign and forms such as "1e3" before from_chars runs.
    bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (ok) {
      // from_chars takes a minus sign but no plus sign.
      const char* first = negative ? piece.data() : digits.data();
      const auto [end, ec] = std::from_chars(first, piece.data() + piece.size(), code);
      // A value outside int64 gives result_out_of_range and is reported as not a number.
      ok = ec == std::errc() && end == piece.data() + piece.size();
    }
    if (!ok) return invalid(fmt::format("error_report code piece \"{}\" is not a number", piece));
    // The bound is checked after the piece parses. With maxCodes 3, a well-formed fourth piece
    // gives 413, while a malformed fourth piece still gives 400.
    if (out.size() == limits.maxCodes)
      return tooLarge(fmt::format("error_report entry has over {} codes", limits.maxCodes));
    out.push_back(code);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

constexpr std::array<std::string_view, 8> kTopKeys{"server_id",    "count_all",    "count_successful", "count_failed",
                                                   "count_undone", "average_time", "duration_report",  "error_report"};
constexpr std::array<std::string_view, 2> kDurationKeys{"url", "average_time"};
constexpr std::array<std::string_view, 3> kErrorKeys{"url", "count_errors", "code"};

util::Expected<std::vector<DurationEntry>> durations(const Value& list, const UploadLimits& limits) {
  if (list.type != Type::Array) return invalid("duration_report is not an array");
  // The entry count is checked before any entry is read, so an oversized list fails without
  // per-item work.
  if (list.items.size() > limits.maxEntries)
    return tooLarge(fmt::format("duration_report has over {} entries", limits.maxEntries));
  std::vector<DurationEntry> out;
  out.reserve(list.items.size());
  for (const auto& item : list.items) {
    if (!hasKeysInOrder(item, kDurationKeys)) return invalid("duration_report entry is not {\"url\",\"average_time\"}");
    RVX_TRY_ASSIGN(auto u, url(item.members[0].value, "duration_report", limits));
    // members[0] and members[1] are safe to index because hasKeysInOrder has fixed both the count
    // and the order of the keys.
    RVX_TRY_ASSIGN(const auto time, count(item.members[1].value, "duration_report average_time", 0));
    out.push_back({std::move(u), time});
  }
  return out;
}

util::Expected<std::vector<ErrorEntry>> errors(const Value& list, const UploadLimits& limits) {
  if (list.type != Type::Array) return invalid("error_report is not an array");
  if (list.items.size() > limits.maxEntries)
    return tooLarge(fmt::format("error_report has over {} entries", limits.maxEntries));
  std::vector<ErrorEntry> out;
  out.reserve(list.items.size());
  for (const auto& item : list.items) {
    if (!hasKeysInOrder(item, kErrorKeys))
      return invalid("error_report entry is not {\"url\",\"count_errors\",\"code\"}");
    RVX_TRY_ASSIGN(auto u, url(item.members[0].value, "error_report", limits));
    RVX_TRY_ASSIGN(const auto n, count(item.members[1].value, "error_report count_errors", 1));
    RVX_TRY_ASSIGN(auto c, codes(item.members[2].value, limits));
    out.push_back({std::move(u), n, std::move(c)});
  }
  return out;
}

util::Expected<std::string> serverId(const Value& v, const UploadLimits& limits) {
  if (v.type != Type::String) return invalid("server_id is not a string");
  if (v.text.empty()) return invalid("server_id is empty");
  if (v.text.size() > limits.maxServerIdBytes)
    return tooLarge(fmt::format("server_id is over {} bytes", limits.maxServerIdBytes));
  for (const unsigned char c : v.text) {
    // Only bytes below 0x20 and 0x7f are refused. Bytes at 0x80 and above pass, since the body was
    // already checked as UTF-8.
    if (c < 0x20 || c == 0x7f) return invalid("server_id holds a control character");
  }
  return v.text;
}

// Whether `text` from `pos` starts with a \u escape; its value then.
std::optional<unsigned> escapeAt(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data() + pos + 2, text.data() + pos + 6, value, 16);
  if (ec != std::errc() || end != text.data() + pos + 6) return std::nullopt;
  return value;
}

}  // namespace

// Scans raw bytes without tracking JSON strings. Whatever this accepts still goes through the JSON
// parser afterwards.
bool IsStrictUtf8Json(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto decoded = util::DecodeUtf8(text.substr(i));
      if (!decoded) return false;
      i += decoded->length;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    // A backslash escapes the next character; only \u needs a look.
    const auto value = escapeAt(text, i);
    if (!value) {
      i += 2;
      continue;
    }
    if (*value >= 0xDC00 && *value <= 0xDFFF) return false;
    if (*value >= 0xD800 && *value <= 0xDBFF) {
      const auto low = escapeAt(text, i + 6);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      i += 12;
      continue;
    }
    i += 6;
  }
  return true;
}

util::Expected<Upload> ParseUpload(std::string_view body, const UploadLimits& limits) {
  // The size is checked first, so an oversized body is refused before any scan or parse.
  if (body.size() > limits.maxBytes) return tooLarge(fmt::format("body is over {} bytes", limits.maxBytes));
  if (!IsStrictUtf8Json(body)) return invalid("body is not valid UTF-8");
  auto parsed = util::json::Parse(body);
  if (!parsed) return invalid("body is not JSON: " + parsed.error().Message());
  const Value& top = *parsed;
  if (!hasKeysInOrder(top, kTopKeys)) {
    return invalid(
        "body is not one object with the keys server_id, count_all, count_successful, count_failed, count_undone, "
        "average_time, duration_report, error_report in this order");
  }
  const auto& m = top.members;
  Upload up;
  RVX_TRY_ASSIGN(up.serverId, serverId(m[0].value, limits));
  RVX_TRY_ASSIGN(up.countAll, count(m[1].value, "count_all", 0));
  RVX_TRY_ASSIGN(up.countSuccessful, count(m[2].value, "count_successful", 0));
  RVX_TRY_ASSIGN(up.countFailed, count(m[3].value, "count_failed", 0));
  RVX_TRY_ASSIGN(up.countUndone, count(m[4].value, "count_undone", 0));
  RVX_TRY_ASSIGN(up.averageTime, count(m[5].value, "average_time", 0));
  RVX_TRY_ASSIGN(up.durations, durations(m[6].value, limits));
  RVX_TRY_ASSIGN(up.errors, errors(m[7].value, limits));
  // A day with no probes cannot carry entries. Likewise, errors require failures and durations
  // require successes; how the counts add up is not checked.
  if (up.countAll == 0 && (!up.durations.empty() || !up.errors.empty()))
    return invalid("entries on a day without probes");
  if (up.countFailed == 0 && !up.errors.empty()) return invalid("error_report entries without failures");
  if (up.countSuccessful == 0 && !up.durations.empty()) return invalid("duration_report entries without successes");
  return up;
}

}  // namespace collector
