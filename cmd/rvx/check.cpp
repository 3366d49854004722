/*
 * Probes URLs and renders each result as terminal text or as JSON, and it renders a host fault the
 * same two ways. Check passes each URL through CheckOne, which uses a single Prober built on first
 * use, and gives the result and the current time to CheckWriter, whose Finish gives the exit
 * status. CheckText and CheckJson read the same Result and ProbeDetail. JSON keys are written in
 * alphabetical order, and HostFaultJson writes the same keys with nulls, so both shapes match.
 */
#include "check.hpp"

#include "checkwriter.hpp"
#include "jsonout.hpp"
#include "present.hpp"
#include "presentation.hpp"
#include "terminal.hpp"
#include "util/errorreporter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>

namespace insightcli {

namespace {

double micros(std::chrono::microseconds t) { return static_cast<double>(t.count()); }

// Where a probe run's errors would go. A probe by itself reports none: its
// fault of this host is its outcome.
class StderrReporter final : public util::ErrorReporter {
 public:
  // Errors given to Capture are dropped; only Say lines reach standard error.
  void Capture(const util::Error&) override {}
  void Say(std::string_view line) override {
    std::string text(line);
    text += '\n';
    // The line and its newline go out in a single fputs.
    std::fputs(text.c_str(), stderr);
  }
};

// The process's transport, hosts file, clock and descriptor budget, as the daemon probes with.
const probe::Prober& prober() {
  // Function-local statics are built once, on the first call. The reporter is constructed before
  // the Prober, so it is destroyed after it.
  static StderrReporter reporter;
  static const probe::Prober checking(probe::ProcessParts(reporter));
  return checking;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string CheckText(const probe::Probe& probe, std::int64_t now, bool colour) {
  const common::Result& r = probe.result;
  const common::ProbeDetail& d = probe.detail;
  const bool ok = !r.HasError;
  // The cause first: the code a failure is recorded with may be one no
  // server sent (523, 408).
  std::string outcome = fmt::format("{} ({})", TerminalSafe(OutcomeText(r, d)), ok ? "success" : "failed");
  // Colour is added after TerminalSafe, so its escape sequences are not stripped.
  if (colour) outcome = Coloured(outcome, ok ? Tone::Good : Tone::Bad);
  std::string out = fmt::format("{}\n  outcome      {}\n", TerminalSafe(r.URL), outcome);
  out += "  phases       ";
  for (std::size_t i = 0; i < dbservice::kPhaseCount; ++i) {
    const auto phase = static_cast<dbservice::Phase>(i);
    // A phase the probe did not reach shows "-" rather than a zero time.
    const bool reached = PhaseReached(phase, r, d);
    out += fmt::format("{}{} {}", i > 0 ? " · " : "", PhaseName(phase),
                       reached ? FormatMicros(micros(PhaseTime(d.phases, phase))) : "-");
  }
  out += '\n';
  if (d.redirects > 0) {
    out += fmt::format("  redirects    {} to {}\n", d.redirects, TerminalSafe(d.finalUrl));
  } else {
    out += "  redirects    -\n";
  }
  if (d.certificate) {
    // A negative count means notAfter has passed; the line then says expired and keeps the
    // negative number.
    const std::int64_t days = DaysLeft(d.certificate->notAfter, now);
    out += fmt::format("  certificate  {} {} ({} days), issuer {}\n", days < 0 ? "expired" : "expires",
                       FormatUtcDate(d.certificate->notAfter), days, TerminalSafe(d.certificate->issuer));
    // What the certificate is for, also when it failed: the names to hold
    // against the URL's host, and from when it is valid.
    const common::Certificate& c = *d.certificate;
    if (!c.subject.empty()) out += fmt::format("               subject {}\n", TerminalSafe(c.subject));
    if (!c.names.empty())
      out += fmt::format("               names {}\n", TerminalSafe(fmt::format("{}", fmt::join(c.names, ", "))));
    // A notBefore of 0 is not printed.
    if (c.notBefore != 0) out += fmt::format("               valid from {}\n", FormatUtcDate(c.notBefore));
  } else {
    out += "  certificate  -\n";
  }
  return out;
}

std::string CheckJson(const probe::Probe& probe, std::int64_t now) {
  const common::Result& r = probe.result;
  const common::ProbeDetail& d = probe.detail;
  util::json::Writer w = JsonWriter();
  w.BeginObject();
  w.Key("cause");
  // cause is null on success. On failure it is the cause key, which can differ from the recorded
  // status.
  StringOrNull(w, r.HasError ? std::optional(common::CauseKey(d.cause)) : std::nullopt);
  w.Key("certificate");
  if (const auto& c = d.certificate) {
    w.BeginObject();
    w.Key("days_left").Int(DaysLeft(c->notAfter, now));
    w.Key("issuer").String(c->issuer);
    w.Key("names").BeginArray();
    for (const std::string& name : c->names) w.String(name);
    w.EndArray();
    w.Key("not_after").Int(c->notAfter);
    w.Key("not_before").Int(c->notBefore);
    w.Key("subject").String(c->subject);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("final_url").String(d.finalUrl);
  // Always null here, because a probe that ran has no host fault.
  w.Key("host_fault").Null();
  w.Key("phases_us").BeginObject();
  std::map<std::string_view, std::int64_t> phases;
  for (std::size_t i = 0; i < dbservice::kPhaseCount; ++i) {
    const auto phase = static_cast<dbservice::Phase>(i);
    // Every phase is written, including unreached ones. The std::map sorts them by key, so the
    // object's keys stay alphabetical.
    phases.emplace(PhaseKey(phase), PhaseTime(d.phases, phase).count());
  }
  for (const auto& [key, micros] : phases) w.Key(key).Int(micros);
  w.EndObject();
  w.Key("redirects").Int(d.redirects);
  w.Key("status").String(r.Status);
  w.Key("status_code").Int(r.StatusCode);
  w.Key("success").Bool(!r.HasError);
  w.Key("url").String(r.URL);
  w.EndObject();
  return w.Take();
}

Checked CheckOne(const std::string& url, std::chrono::nanoseconds timeout) {
  return Checked{url, prober().Check(url, timeout)};
}

std::string HostFaultText(const std::string& url, const util::Error& fault) {
  return fmt::format("{}\n  outcome      not probed: a fault of this host, not of the site\n  fault        {}\n",
                     TerminalSafe(url), TerminalSafe(fault.Message()));
}

std::string HostFaultJson(const std::string& url, const util::Error& fault) {
  util::json::Writer w = JsonWriter();
  w.BeginObject();
  // Every field a probe would fill is null, so readers see the same keys, in the same order, as
  // CheckJson gives.
  for (const std::string_view key : {"cause", "certificate", "final_url"}) w.Key(key).Null();
  w.Key("host_fault").String(fault.Message());
  for (const std::string_view key : {"phases_us", "redirects", "status", "status_code"}) w.Key(key).Null();
  w.Key("success").Bool(false);
  w.Key("url").String(url);
  w.EndObject();
  return w.Take();
}

int Check(const std::vector<std::string>& urls, const CheckOptions& options, std::FILE* out) {
  CheckWriter writer(options, out);
  // The time is read again for each URL, so days_left is counted against the moment each result is
  // written.
  for (const std::string& url : urls) writer.Write(CheckOne(url, options.timeout), nowSeconds());
  return writer.Finish();
}

}  // namespace insightcli
