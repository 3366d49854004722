#pragma once

// What the `rvx` command's views share about how things look: the
// thresholds they flag by, the phases' names for people and their keys for
// scripts, the terminal's colours and the page's. Every view takes them from
// here, so a table, a JSON text and a page never disagree.

#include "dbservice/insight.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace insightcli {

// A certificate with fewer days left than this is due soon: flagged in the
// table and the page, WARNING for the plugin by default.
inline constexpr std::int64_t kCertificateWarningDays = 30;
// With fewer than this it is urgent: red on the page, CRITICAL by default.
inline constexpr std::int64_t kCertificateCriticalDays = 7;

// A phase for people ("first byte") and its key in JSON and performance
// data ("first_byte").
std::string_view PhaseName(dbservice::Phase phase);
std::string_view PhaseKey(dbservice::Phase phase);

// What a probe's total has beyond its phases: the body's transfer and the
// time between redirect hops.
inline constexpr std::string_view kTransferName = "transfer";

// How a line or a word is marked on a terminal or a page.
enum class Tone { Plain, Good, Warning, Bad, Heading };

// `text` in the terminal's colour of `tone` (ANSI SGR), reset after it;
// `text` as it is for Tone::Plain.
std::string Coloured(std::string_view text, Tone tone);

// The page's colours: of the parts of PhaseBreakdown in its order (the
// phases before the total, then the transfer), of failures and of latency.
inline constexpr std::array<std::string_view, 5> kPhaseColours = {"#8e6bbf", "#e0a030", "#3a9e8f", "#4a7fd0",
                                                                  "#9aa5b1"};
inline constexpr std::string_view kFailColour = "#d0453a";
inline constexpr std::string_view kLatencyColour = "#4a7fd0";

// The class the page's style sheet colours `tone` with ("bad", "warn",
// "good"; "" for Plain and Heading).
std::string_view ToneClass(Tone tone);

}  // namespace insightcli
