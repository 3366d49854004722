/*
 * Defines rvx_api's options as one table that drives parsing, the usage listing and dispatch. Each
 * entry holds a member pointer to a field of Options and the handler run when that field is set: a
 * bool for switches, a string for text options. ParseArgs accepts one or two dashes, name=value,
 * and a separate value for text options. It stops at the first non-option or "--". Its rejections
 * carry the usage listing, and QuoteText escapes values shown in them.
 */
#include "rvx_api/options.hpp"

#include "rvx_api/commands.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace apicli {

namespace {

// This order is the order Run tries options in; UsageListing sorts a copy by name for display
// instead.
const std::array<OptionSpec, 9> kOptions{{
    {"start", "Start monitoring system", SwitchOption{&Options::startMonitoring, cliStartMonitoring}},
    {"stop", "Stop monitoring system", SwitchOption{&Options::stopMonitoring, cliStopMonitoring}},
    {"status", "Check status of monitoring system", SwitchOption{&Options::checkStatus, cliCheckStatus}},
    {"report-generate", "Generate new report JSON file", SwitchOption{&Options::generateReport, cliGenerateReport}},
    {"report-get", "Get JSON report from file", SwitchOption{&Options::getReport, cliGetReport}},
    {"config-get", "Get RVX config as JSON", SwitchOption{&Options::getConfig, cliGetConfig}},
    {"email-get", "Get RVX email from config file", SwitchOption{&Options::getEmail, cliGetEmail}},
    {"send-clickhouse", "Send summary report to ClickHouse",
     SwitchOption{&Options::sendCHReport, cliSendClickHouseReport}},
    {"config-change", "Change RVX config file", TextOption{&Options::changeConfig, cliChangeConfig}},
}};

// Exactly these twelve spellings are accepted; "yes" or "TrUe" give nullopt.
std::optional<bool> parseBool(std::string_view word) {
  if (word == "1" || word == "t" || word == "T" || word == "TRUE" || word == "true" || word == "True") {
    return true;
  }
  if (word == "0" || word == "f" || word == "F" || word == "FALSE" || word == "false" || word == "False") {
    return false;
  }
  return std::nullopt;
}

const OptionSpec* findOption(std::string_view name) {
  auto it = std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionSpec& entry) { return entry.name == name; });
  return it == kOptions.end() ? nullptr : &*it;
}

// An empty diagnostic, as for -help, leaves just the "Usage of" header and the listing.
ArgsRejected reject(std::string_view programName, std::string_view diagnostic) {
  std::string text;
  if (!diagnostic.empty()) {
    text.append(diagnostic);
    text.push_back('\n');
  }
  text += fmt::format("Usage of {}:\n", programName);
  text += UsageListing();
  return ArgsRejected{std::move(text)};
}

// Code points shown escaped: controls, spaces other than the ASCII blank,
// line and paragraph separators, format characters, private use and
// noncharacters. Unassigned code points are shown as they are.
bool isPrintable(char32_t cp) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Any code point whose low 16 bits are FFFE or FFFF counts as hidden in every plane, since the
  // mask ignores bit 0 and everything above bit 15.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return std::none_of(std::begin(kHidden), std::end(kHidden),
                      [cp](const Range& r) { return cp >= r.lo && cp <= r.hi; });
}

}  // namespace

std::span<const OptionSpec> OptionTable() { return kOptions; }

std::string OptionValue(const Options& options, const OptionSpec& entry) {
  // The variant in entry.kind decides which field type the member pointer names; switches read as
  // "true" or "false", text options as their value.
  if (const auto* flag = std::get_if<SwitchOption>(&entry.kind)) return options.*(flag->field) ? "true" : "false";
  return options.*(std::get<TextOption>(entry.kind).field);
}

// A switch runs when true; a text option runs only when non-empty, so -config-change "" counts as
// not given.
bool RunIfSet(const Options& options, const OptionSpec& entry) {
  if (const auto* flag = std::get_if<SwitchOption>(&entry.kind)) {
    if (!(options.*(flag->field))) return false;
    flag->run();
    return true;
  }
  const TextOption& text = std::get<TextOption>(entry.kind);
  if ((options.*(text.field)).empty()) return false;
  text.run(options.*(text.field));
  return true;
}

std::string UsageListing() {
  std::vector<const OptionSpec*> sorted;
  sorted.reserve(kOptions.size());
  for (const OptionSpec& entry : kOptions) sorted.push_back(&entry);
  // Sorting by name lists -config-change before -config-get, because 'c' sorts before 'g'.
  std::sort(sorted.begin(), sorted.end(), [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });
  std::string out;
  for (const OptionSpec* entry : sorted) {
    const bool isString = std::holds_alternative<TextOption>(entry->kind);
    // Each entry is two lines: the flag, with " string" after text options, then its help after a
    // tab.
    out += fmt::format("  -{}{}\n    \t{}\n", entry->name, isString ? " string" : "", entry->help);
  }
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto decoded = util::DecodeUtf8(text);
    if (!decoded) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const auto [cp, len] = *decoded;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(text.substr(0, len));
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::expected<ParsedArgs, ArgsRejected> ParseArgs(std::string_view programName, std::span<const std::string> args) {
  ParsedArgs parsed;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // A lone "-" or any word not starting with '-' ends option parsing and stays positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // A bare "--" is consumed and ends parsing; everything after it is positional.
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // Three dashes or a name starting with '=' are rejected, e.g. "---x" or "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(reject(programName, fmt::format("bad flag syntax: {}", arg)));
    }
    ++i;

    std::optional<std::string_view> value;
    // A name never starts with "=", so the search begins after its first byte.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionSpec* entry = findOption(name);
    if (entry == nullptr) {
      // help and h are not in the table, so they get the listing alone with the rejected status.
      if (name == "help" || name == "h") return std::unexpected(reject(programName, ""));
      return std::unexpected(reject(programName, fmt::format("flag provided but not defined: -{}", name)));
    }

    if (const auto* flag = std::get_if<SwitchOption>(&entry->kind)) {
      bool on = true;
      // A switch takes a value only as name=value: "-start false" leaves start on and stops
      // parsing at "false", which becomes positional.
      if (value) {
        const auto word = parseBool(*value);
        if (!word) {
          return std::unexpected(reject(
              programName, fmt::format("invalid boolean value {} for -{}: parse error", QuoteText(*value), name)));
        }
        on = *word;
      }
      parsed.options.*(flag->field) = on;
    } else {
      if (!value) {
        if (i == args.size()) {
          return std::unexpected(reject(programName, fmt::format("flag needs an argument: -{}", name)));
        }
        // Without '=' the next argument is taken whatever it looks like, so "-config-change
        // -start" sets the text to "-start".
        value = args[i++];
      }
      parsed.options.*(std::get<TextOption>(entry->kind).field) = std::string(*value);
    }
    // given lists each option once under its table name, in first-seen order; a repeated option's
    // later value overwrites the field.
    if (std::find(parsed.given.begin(), parsed.given.end(), entry->name) == parsed.given.end()) {
      parsed.given.emplace_back(entry->name);
    }
  }
  // i already points past a consumed "--", so it never appears among the positional arguments.
  parsed.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

}  // namespace apicli
