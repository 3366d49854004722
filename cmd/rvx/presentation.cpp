/*
 * Keeps the phases' names for people and their keys for scripts in the order of the Phase enum. It
 * turns a Tone into an ANSI escape sequence for the terminal or a class name for the page.
 */
#include "presentation.hpp"

namespace insightcli {

namespace {

// Indexed by the Phase value; at() throws std::out_of_range for a value past the end.
constexpr std::array<std::string_view, dbservice::kPhaseCount> kPhaseNames = {"dns", "connect", "tls", "first byte",
                                                                              "total"};
constexpr std::array<std::string_view, dbservice::kPhaseCount> kPhaseKeys = {"dns", "connect", "tls", "first_byte",
                                                                             "total"};

constexpr std::string_view kAnsiReset = "\033[0m";

std::string_view ansiOf(Tone tone) {
  switch (tone) {
    case Tone::Good: return "\033[32m";
    case Tone::Warning: return "\033[33m";
    case Tone::Bad: return "\033[31m";
    case Tone::Heading: return "\033[1m";
    case Tone::Plain: break;
  }
  return "";
}

}  // namespace

std::string_view PhaseName(dbservice::Phase phase) { return kPhaseNames.at(static_cast<std::size_t>(phase)); }

std::string_view PhaseKey(dbservice::Phase phase) { return kPhaseKeys.at(static_cast<std::size_t>(phase)); }

std::string Coloured(std::string_view text, Tone tone) {
  const std::string_view start = ansiOf(tone);
  // Plain has no start sequence, so nothing is wrapped and no reset is added.
  if (start.empty()) return std::string(text);
  std::string out;
  out.reserve(start.size() + text.size() + kAnsiReset.size());
  out += start;
  out += text;
  out += kAnsiReset;
  return out;
}

std::string_view ToneClass(Tone tone) {
  switch (tone) {
    case Tone::Good: return "good";
    case Tone::Warning: return "warn";
    case Tone::Bad: return "bad";
    case Tone::Plain:
    case Tone::Heading: break;
  }
  return "";
}

}  // namespace insightcli
