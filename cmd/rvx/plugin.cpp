/*
 * Turns probes of one or more URLs into a monitoring plugin's output and exit status. CheckPlugin
 * probes each URL with CheckOne. PluginOutput judges each probe against the critical and warning
 * thresholds and takes the heaviest state as the overall one. It then writes a status line with
 * performance data after "|", followed by one line per site. ParsePluginThresholds reads the
 * SECONDS[,DAYS] option text, and site text passes plainText before it is printed.
 */
#include "plugin.hpp"

#include "present.hpp"
#include "presentation.hpp"
#include "terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace insightcli {

namespace {

std::string_view stateName(PluginState state) {
  switch (state) {
    case PluginState::Ok: return "OK";
    case PluginState::Warning: return "WARNING";
    case PluginState::Critical: return "CRITICAL";
    case PluginState::Unknown: break;
  }
  return "UNKNOWN";
}

// The order in which states outweigh each other.
int weight(PluginState state) {
  switch (state) {
    case PluginState::Ok: return 0;
    case PluginState::Unknown: return 1;
    case PluginState::Warning: return 2;
    case PluginState::Critical: return 3;
  }
  // Values outside the enum weigh as much as Unknown. Unknown ranks above Ok but below Warning, so
  // an unprobed site does not hide another site's warning or failure.
  return 1;
}

// A "|" ends a plugin's text and starts its performance data; a line end
// ends its line; control characters from a site reach whatever shows it as
// visible escapes.
std::string plainText(std::string_view text) {
  std::string out;
  for (const char c : TerminalSafe(text)) {
    if (c == '|') {
      // The pipe is percent-encoded rather than dropped, so "a|b" reads "a%7Cb".
      out += "%7C";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A performance label: quoted, without the two characters labels may not hold.
std::string label(const std::string& url, std::string_view name, bool single) {
  if (single) return std::string(name);
  std::string text = fmt::format("{} {}", url, name);
  std::replace(text.begin(), text.end(), '\'', '_');
  std::replace(text.begin(), text.end(), '=', '_');
  return fmt::format("'{}'", plainText(text));
}

std::string seconds(std::chrono::microseconds t) { return fmt::format("{:.6f}", static_cast<double>(t.count()) / 1e6); }

std::string bound(const std::optional<double>& s) { return s ? fmt::format("{}", *s) : std::string(); }
// Days thresholds are written as the range "N:", which alerts below N because trouble comes as the
// days left fall; an unset bound leaves its field empty.
std::string bound(const std::optional<std::int64_t>& days) { return days ? fmt::format("{}:", *days) : std::string(); }

struct Verdict {
  PluginState state = PluginState::Ok;
  std::string why;  // "" for OK
};

Verdict judge(const Checked& c, const PluginOptions& options, std::int64_t now) {
  if (!c.probe) return {PluginState::Unknown, "not probed, a fault of this host: " + c.probe.error().Message()};
  const common::Result& r = c.probe->result;
  const common::ProbeDetail& d = c.probe->detail;
  if (r.HasError) {
    if (d.cause == common::Cause::HttpStatus) return {PluginState::Critical, fmt::format("HTTP {}", r.StatusCode)};
    return {PluginState::Critical, std::string(common::CauseText(d.cause))};
  }
  const double took = static_cast<double>(d.phases.total.count()) / 1e6;
  const std::optional<std::int64_t> days =
      d.certificate ? std::optional(DaysLeft(d.certificate->notAfter, now)) : std::nullopt;
  // Critical is tried before Warning, and within each the time before the days, so the first limit
  // crossed in that order decides. A probe of 3 s with critical limits of 5 s and 14 days, on a
  // certificate with 10 days left, is Critical for the certificate.
  for (const auto& [state, limits] :
       {std::pair{PluginState::Critical, options.critical}, std::pair{PluginState::Warning, options.warning}}) {
    // The comparisons are strict: a time equal to its limit, or days equal to theirs, passes.
    if (limits.seconds && took > *limits.seconds) {
      return {state, fmt::format("took {:.3f}s, over {}s", took, *limits.seconds)};
    }
    if (limits.days && days && *days < *limits.days) {
      return {state, fmt::format("certificate ends in {} days, under {}", *days, *limits.days)};
    }
  }
  return {};
}

std::string perfData(const Checked& c, const PluginOptions& options, std::int64_t now, bool single) {
  if (!c.probe) return "";
  const common::ProbeDetail& d = c.probe->detail;
  const common::PhaseTimes& t = d.phases;
  // Each value reads label=value;warn;crit;min. The total time carries both thresholds and a
  // minimum of 0, the four phases only the minimum, and the certificate days only the thresholds.
  std::string out = fmt::format(" {}={}s;{};{};0", label(c.url, "time", single), seconds(t.total),
                                bound(options.warning.seconds), bound(options.critical.seconds));
  using dbservice::Phase;
  for (const Phase phase : {Phase::Dns, Phase::Connect, Phase::Tls, Phase::FirstByte}) {
    out += fmt::format(" {}={}s;;;0", label(c.url, PhaseKey(phase), single), seconds(PhaseTime(t, phase)));
  }
  if (d.certificate) {
    out += fmt::format(" {}={};{};{}", label(c.url, "certificate_days", single), DaysLeft(d.certificate->notAfter, now),
                       bound(options.warning.days), bound(options.critical.days));
  }
  return out;
}

std::string_view summaryWord(PluginState state) {
  switch (state) {
    case PluginState::Critical: return "failed";
    case PluginState::Warning: return "over a warning threshold";
    case PluginState::Unknown: return "not probed";
    case PluginState::Ok: break;
  }
  return "succeeded";
}

}  // namespace

// The text splits at the first comma: "2.5" sets seconds, ",14" only days and "2.5,30" both, while
// "" or "," is an error. Each part must be read to its end and be non-negative, so "2.5s" or
// "2,3,4" is rejected; the seconds must also be finite.
util::Expected<PluginThresholds> ParsePluginThresholds(std::string_view text) {
  const auto comma = text.find(',');
  const std::string_view time = text.substr(0, comma);
  const std::string_view days = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  const auto bad = [&] {
    return util::Unexpected(util::Error::New(
        fmt::format("a threshold is SECONDS[,DAYS] (\"2.5\", \"2.5,30\", \",14\"), not \"{}\"", text)));
  };
  if (time.empty() && days.empty()) return bad();
  PluginThresholds thresholds;
  if (!time.empty()) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(time.data(), time.data() + time.size(), value);
    if (ec != std::errc() || ptr != time.data() + time.size() || !std::isfinite(value) || value < 0) return bad();
    thresholds.seconds = value;
  }
  if (!days.empty()) {
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(days.data(), days.data() + days.size(), value);
    if (ec != std::errc() || ptr != days.data() + days.size() || value < 0) return bad();
    thresholds.days = value;
  }
  return thresholds;
}

PluginReport PluginOutput(const std::vector<Checked>& checked, const PluginOptions& options, std::int64_t now) {
  PluginReport report;
  report.state = PluginState::Ok;
  std::vector<Verdict> verdicts;
  verdicts.reserve(checked.size());
  for (const Checked& c : checked) {
    verdicts.push_back(judge(c, options, now));
    if (weight(verdicts.back().state) > weight(report.state)) report.state = verdicts.back().state;
  }
  // Only sites in the overall state are counted and, unless it is OK, listed with their reasons:
  // three sites, one of them with HTTP 500, give "RVX CRITICAL - 1 of 3 failed: URL HTTP 500".
  std::size_t inState = 0;
  std::string reasons;
  for (std::size_t i = 0; i < checked.size(); ++i) {
    if (verdicts[i].state != report.state) continue;
    ++inState;
    if (report.state == PluginState::Ok) continue;
    reasons += fmt::format("{}{} {}", reasons.empty() ? ": " : ", ", checked[i].url, verdicts[i].why);
  }
  std::string line = fmt::format("RVX {} - {} of {} {}{}", stateName(report.state), inState, checked.size(),
                                 summaryWord(report.state), reasons);
  // The pipe is appended after plainText, so only this one separates the text from the performance
  // data.
  line = plainText(line) + " |";
  const bool single = checked.size() == 1;
  for (const Checked& c : checked) line += perfData(c, options, now, single);
  report.text = line + "\n";
  for (std::size_t i = 0; i < checked.size(); ++i) {
    // An OK verdict implies the probe exists, because judge returns Unknown without one, so the
    // probe is dereferenced only when it is present.
    const std::string why =
        verdicts[i].state == PluginState::Ok
            ? fmt::format("{} in {}", checked[i].probe->result.Status,
                          FormatMicros(static_cast<double>(checked[i].probe->detail.phases.total.count())))
            : verdicts[i].why;
    report.text += plainText(fmt::format("{} {}: {}", stateName(verdicts[i].state), checked[i].url, why)) + "\n";
  }
  return report;
}

std::string PluginUnknown(std::string_view problem) { return fmt::format("RVX UNKNOWN - {}\n", plainText(problem)); }

int CheckPlugin(const std::vector<std::string>& urls, const PluginOptions& options, std::FILE* out) {
  std::vector<Checked> checked;
  checked.reserve(urls.size());
  for (const std::string& url : urls) checked.push_back(CheckOne(url, options.timeout));
  // The clock is read after every probe has finished, and this one time serves all the days-left
  // figures.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const PluginReport report = PluginOutput(checked, options, now);
  std::fputs(report.text.c_str(), out);
  std::fflush(out);
  return static_cast<int>(report.state);
}

}  // namespace insightcli
