/*
 * Converts one URL's error report to and from JSON, where the status codes travel as one
 * comma-joined decimal text. Writing builds that text and emits the three keys. Reading checks the
 * parsed value's type, then count_errors, url and code in that order, so the first missing or
 * mistyped key decides the error. The code text is split at every comma, and each piece must be a
 * plain signed decimal integer.
 */
#include "common/errorreport.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

namespace common {

namespace {

// Out of range, the conversion gives the minimum, as the usual hardware
// conversion does; no valid report holds it.
std::int64_t truncateToInt64(double value) {
  // The negated comparison also sends NaN here; the upper bound itself does not fit in 64 bits, so
  // only values strictly below it are cast.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
util::Expected<std::int64_t> parseCode(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = piece.starts_with('+') ? digits : piece;
  // The digit test runs on the part after the sign, so "", "+", "-", " 5" and "1 2" all fail as
  // invalid syntax.
  const bool allDigits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits.empty() || !allDigits) {
    return util::Unexpected(
        util::Error::Plain("parsing " + util::json::Quote(piece) + ": invalid syntax", util::Kind::Parse));
  }
  std::int64_t code = 0;
  const auto res = std::from_chars(number.data(), number.data() + number.size(), code);
  // Only overflow needs its own message, because the digit test above already makes from_chars
  // consume every character; for example "9223372036854775808" lands here.
  if (res.ec == std::errc::result_out_of_range) {
    return util::Unexpected(
        util::Error::Plain("parsing " + util::json::Quote(piece) + ": value out of range", util::Kind::Parse));
  }
  return code;
}

}  // namespace

bool IsValid(const ErrorReport& report) { return report.CountErrors > 0; }

void WriteJSON(util::json::Writer& writer, const ErrorReport& report) {
  std::string codes;
  for (std::size_t i = 0; i < report.HTTPErrors.size(); ++i) {
    if (i > 0) codes += ',';
    codes += std::to_string(report.HTTPErrors[i].Code);
  }
  writer.BeginObject();
  writer.Key("url").String(report.URL);
  writer.Key("count_errors").Int(report.CountErrors);
  writer.Key("code").String(codes);
  writer.EndObject();
}

std::string MarshalJSON(const ErrorReport& report) {
  util::json::Writer writer;
  WriteJSON(writer, report);
  return writer.Take();
}

util::Expected<void> UnmarshalJSON(std::string_view text, ErrorReport& report) {
  RVX_TRY_ASSIGN(const util::json::Value value, util::json::Parse(text));
  return UnmarshalJSON(value, report);
}

util::Expected<void> UnmarshalJSON(const util::json::Value& value, ErrorReport& report) {
  using util::json::Type;
  // The text is read as a map first: anything but an object (or null, an
  // empty map) is a parse error.
  if (value.type != Type::Object && value.type != Type::Null) {
    return util::Unexpected(util::Error::Plain(
        "json: cannot read " + std::string(util::json::TypeName(value.type)) + " into a map", util::Kind::Parse));
  }
  const util::json::Value* count = value.Find("count_errors");
  // A number that Float cannot hold is reported as a parse error before the plain type test below.
  if (count != nullptr && count->type == Type::Number && !count->Float()) {
    return util::Unexpected(util::Error::Plain(
        "json: cannot read number " + count->text + " into float64: out of range", util::Kind::Parse));
  }
  if (count == nullptr || count->type != Type::Number) {
    return util::Unexpected(util::Error::New("count_errors is not float64"));
  }
  report.CountErrors = truncateToInt64(*count->Float());

  const util::json::Value* url = value.Find("url");
  if (url == nullptr || url->type != Type::String) return util::Unexpected(util::Error::New("url is not string"));
  report.URL = url->text;

  const util::json::Value* code = value.Find("code");
  if (code == nullptr || code->type != Type::String) return util::Unexpected(util::Error::New("code is not string"));

  std::vector<HTTPError> errors;
  std::string_view rest = code->text;
  // The split always yields at least one piece, so an empty code text gives one empty piece and
  // fails; "500,404" gives 500 then 404, and a trailing comma fails on the empty last piece.
  while (true) {
    const std::size_t comma = rest.find(',');
    RVX_TRY_ASSIGN(const std::int64_t parsed, parseCode(rest.substr(0, comma)));
    errors.push_back(HTTPError{parsed, {}});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The list is stored only after every piece has parsed, so a bad code leaves the old list while
  // URL and count are already overwritten.
  report.HTTPErrors = std::move(errors);
  return {};
}

}  // namespace common
