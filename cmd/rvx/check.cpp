#include "check.hpp"

#include "present.hpp"
#include "terminal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

namespace insightcli {

namespace {

double micros(std::chrono::microseconds t) { return static_cast<double>(t.count()); }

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
  if (colour) outcome = fmt::format("{}{}\033[0m", ok ? "\033[32m" : "\033[31m", outcome);
  std::string out = fmt::format("{}\n  outcome      {}\n", TerminalSafe(r.URL), outcome);
  const common::PhaseTimes& t = d.phases;
  const auto phase = [&](ProbePhase which, std::chrono::microseconds took) {
    return PhaseReached(which, r, d) ? FormatMicros(micros(took)) : std::string("-");
  };
  out +=
      fmt::format("  phases       dns {} · connect {} · tls {} · first byte {} · total {}\n",
                  phase(ProbePhase::Dns, t.dns), phase(ProbePhase::Connect, t.connect), phase(ProbePhase::Tls, t.tls),
                  phase(ProbePhase::FirstByte, t.firstByte), FormatMicros(micros(t.total)));
  if (d.redirects > 0) {
    out += fmt::format("  redirects    {} to {}\n", d.redirects, TerminalSafe(d.finalUrl));
  } else {
    out += "  redirects    -\n";
  }
  if (d.certificate) {
    const std::int64_t days = DaysLeft(d.certificate->notAfter, now);
    out += fmt::format("  certificate  {} {} ({} days), issuer {}\n", days < 0 ? "expired" : "expires",
                       FormatUtcDate(d.certificate->notAfter), days, TerminalSafe(d.certificate->issuer));
    // What the certificate is for, also when it failed: the names to hold
    // against the URL's host, and from when it is valid.
    const common::Certificate& c = *d.certificate;
    if (!c.subject.empty()) out += fmt::format("               subject {}\n", TerminalSafe(c.subject));
    if (!c.names.empty())
      out += fmt::format("               names {}\n", TerminalSafe(fmt::format("{}", fmt::join(c.names, ", "))));
    if (c.notBefore != 0) out += fmt::format("               valid from {}\n", FormatUtcDate(c.notBefore));
  } else {
    out += "  certificate  -\n";
  }
  return out;
}

std::string CheckJson(const probe::Probe& probe, std::int64_t now) {
  const common::Result& r = probe.result;
  const common::ProbeDetail& d = probe.detail;
  nlohmann::json j = {
      {"url", r.URL},
      {"status", r.Status},
      {"status_code", r.StatusCode},
      {"success", !r.HasError},
      {"cause", r.HasError ? nlohmann::json(common::CauseKey(d.cause)) : nlohmann::json(nullptr)},
      {"phases_us",
       {{"dns", d.phases.dns.count()},
        {"connect", d.phases.connect.count()},
        {"tls", d.phases.tls.count()},
        {"first_byte", d.phases.firstByte.count()},
        {"total", d.phases.total.count()}}},
      {"host_fault", nullptr},
      {"redirects", d.redirects},
      {"final_url", d.finalUrl},
      {"certificate", d.certificate ? nlohmann::json{{"not_after", d.certificate->notAfter},
                                                     {"issuer", d.certificate->issuer},
                                                     {"subject", d.certificate->subject},
                                                     {"names", d.certificate->names},
                                                     {"not_before", d.certificate->notBefore},
                                                     {"days_left", DaysLeft(d.certificate->notAfter, now)}}
                                    : nlohmann::json(nullptr)},
  };
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Checked CheckOne(const std::string& url, std::chrono::nanoseconds timeout) {
  return Checked{url, probe::makeRequest(url, timeout)};
}

std::string HostFaultText(const std::string& url, const util::Error& fault) {
  return fmt::format("{}\n  outcome      not probed: a fault of this host, not of the site\n  fault        {}\n",
                     TerminalSafe(url), TerminalSafe(fault.Message()));
}

std::string HostFaultJson(const std::string& url, const util::Error& fault) {
  const nlohmann::json j = {
      {"url", url},           {"status", nullptr},      {"status_code", nullptr},        {"success", false},
      {"cause", nullptr},     {"phases_us", nullptr},   {"host_fault", fault.Message()}, {"redirects", nullptr},
      {"final_url", nullptr}, {"certificate", nullptr},
  };
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int Check(const std::vector<std::string>& urls, const CheckOptions& options, std::FILE* out) {
  bool siteFailed = false;
  bool hostFault = false;
  if (options.json) std::fputs("[", out);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const Checked checked = CheckOne(urls[i], options.timeout);
    std::string text;
    if (!checked.probe) {
      hostFault = true;
      text = options.json ? HostFaultJson(checked.url, checked.probe.error())
                          : HostFaultText(checked.url, checked.probe.error());
    } else {
      siteFailed = siteFailed || checked.probe->result.HasError;
      text = options.json ? CheckJson(*checked.probe, nowSeconds())
                          : CheckText(*checked.probe, nowSeconds(), options.colour);
    }
    if (options.json && i > 0) std::fputs(",", out);
    std::fputs(text.c_str(), out);
    std::fflush(out);
  }
  if (options.json) std::fputs("]\n", out);
  if (siteFailed) return kCheckSiteFailed;
  return hostFault ? kCheckHostFault : kCheckSucceeded;
}

}  // namespace insightcli
