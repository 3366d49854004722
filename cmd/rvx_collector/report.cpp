/*
 * Renders a collector::FleetDay as terminal text, JSON or one HTML page, and runs the report
 * command. Report parses its own options, checks the day and --top, and only then queries
 * ClickHouse through QueryFleetDay. It then prints the chosen form. The three renderers only read
 * the FleetDay and share the helpers below. Outside text is escaped for the terminal in the text
 * form, escaped for HTML in the page, and left to the JSON writer in the JSON form.
 */
#include "rvx_collector/report.hpp"

#include "util/html.hpp"
#include "util/jsonwrite.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace collectorcli {
namespace {

using collector::DayTotals;
using collector::FleetDay;
using collector::ServerDay;

// Joins the codes with commas and no spaces: {404, 500} gives "404,500", and an empty list gives
// "".
std::string codesText(const std::vector<std::int64_t>& codes) {
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(codes[i]);
  return out;
}

// Outside text (URLs, server names) made safe for a terminal: control
// characters shown as \xNN.
std::string plain(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Only bytes below 0x20 and DEL are escaped, so a newline becomes "\x0a". Bytes from 0x80 up
    // pass through, so UTF-8 names stay readable.
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

double percent(std::int64_t part, std::int64_t whole) {
  // A day with no probes shows 0 % instead of dividing by zero; 3 failed of 400 gives 0.75.
  return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// Used both for the day's totals and for each trend day, so both carry the same keys.
void writeTotals(util::json::Writer& w, const DayTotals& t) {
  w.BeginObject()
      .Key("day")
      .String(t.day)
      .Key("servers")
      .Int(t.servers)
      .Key("count_all")
      .Int(t.countAll)
      .Key("count_failed")
      .Int(t.countFailed)
      .Key("count_undone")
      .Int(t.countUndone)
      .EndObject();
}

// Used both for the failing servers and for the requested server's history.
void writeServerDay(util::json::Writer& w, const ServerDay& s) {
  w.BeginObject()
      .Key("server_id")
      .String(s.serverId)
      .Key("day")
      .String(s.day)
      .Key("count_all")
      .Int(s.countAll)
      .Key("count_successful")
      .Int(s.countSuccessful)
      .Key("count_failed")
      .Int(s.countFailed)
      .Key("count_undone")
      .Int(s.countUndone)
      .Key("average_time")
      .Int(s.averageTime)
      .EndObject();
}

}  // namespace

// Sections come in a fixed order, and each list except the trend says "none" when empty. The
// server section appears only when --server named one.
std::string ReportText(const FleetDay& f) {
  std::string out = fmt::format("Fleet on {}: {} servers sent, {} probes, {} failed ({:.2f} %), {} undone\n",
                                f.totals.day, f.totals.servers, f.totals.countAll, f.totals.countFailed,
                                percent(f.totals.countFailed, f.totals.countAll), f.totals.countUndone);
  out += "\nMost failing sites:\n";
  if (f.failingSites.empty()) out += "  none\n";
  for (const auto& s : f.failingSites) {
    // Counts are right-aligned in fixed columns and the codes are padded to 16, so the URLs line
    // up as long as the values fit those widths.
    out += fmt::format("  {:>8}  on {:>4} servers  codes {:<16} {}\n", s.failures, s.servers, codesText(s.codes),
                       plain(s.url));
  }
  out += "\nServers with most failures:\n";
  if (f.failingServers.empty()) out += "  none\n";
  for (const auto& s : f.failingServers) {
    out += fmt::format("  {:>8} of {:>8}  {}\n", s.countFailed, s.countAll, plain(s.serverId));
  }
  out += "\nSilent servers (sent before, nothing on the day):\n";
  if (f.silentServers.empty()) out += "  none\n";
  for (const auto& s : f.silentServers) out += fmt::format("  last {}  {}\n", s.lastDay, plain(s.serverId));
  out += "\nThe 30 days:\n";
  for (const auto& t : f.trend) {
    out += fmt::format("  {}  {:>6} servers  {:>10} probes  {:>6.2f} % failed\n", t.day, t.servers, t.countAll,
                       percent(t.countFailed, t.countAll));
  }
  if (!f.serverId.empty()) {
    out += fmt::format("\nServer {}:\n", plain(f.serverId));
    if (f.history.empty()) out += "  nothing sent in the 30 days\n";
    for (const auto& s : f.history) {
      out += fmt::format("  {}  {:>8} probes  {:>6} failed  {:>6} undone  average {} us\n", s.day, s.countAll,
                         s.countFailed, s.countUndone, s.averageTime);
    }
  }
  return out;
}

// "server" is added only when a server was asked for. The trailing newline ends the printed output
// like the other forms.
std::string ReportJson(const FleetDay& f) {
  util::json::Writer w;
  w.BeginObject().Key("totals");
  writeTotals(w, f.totals);
  w.Key("failing_sites").BeginArray();
  for (const auto& s : f.failingSites) {
    w.BeginObject().Key("url").String(s.url).Key("failures").Int(s.failures).Key("servers").Int(s.servers);
    w.Key("codes").BeginArray();
    for (const auto c : s.codes) w.Int(c);
    w.EndArray().EndObject();
  }
  w.EndArray().Key("failing_servers").BeginArray();
  for (const auto& s : f.failingServers) writeServerDay(w, s);
  w.EndArray().Key("silent_servers").BeginArray();
  for (const auto& s : f.silentServers) {
    w.BeginObject().Key("server_id").String(s.serverId).Key("last_day").String(s.lastDay).EndObject();
  }
  w.EndArray().Key("trend").BeginArray();
  for (const auto& t : f.trend) writeTotals(w, t);
  w.EndArray();
  if (!f.serverId.empty()) {
    w.Key("server").BeginObject().Key("server_id").String(f.serverId).Key("history").BeginArray();
    for (const auto& s : f.history) writeServerDay(w, s);
    w.EndArray().EndObject();
  }
  w.EndObject();
  return w.Take() + "\n";
}

// The CSS braces are doubled because fmt::format reads single braces as fields. Every outside
// string goes through EscapeHtml, while numbers go in as they are.
std::string ReportHtml(const FleetDay& f) {
  std::string out = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>Fleet on {}</title>\n"
      "<style>body{{font-family:sans-serif;margin:2em;color:#222}}table{{border-collapse:collapse;margin:.5em 0 "
      "1.5em}}td,th{{border:1px solid #ccc;padding:.2em .6em;text-align:left}}td.n{{text-align:right}}"
      "h2{{margin-top:1.5em}}.bar{{fill:#c33}}.base{{fill:#ddd}}</style></head><body>\n"
      "<h1>Fleet on {}</h1>\n<p id=\"totals\">{} servers sent, {} probes, {} failed ({:.2f} %), {} undone.</p>\n",
      util::EscapeHtml(f.totals.day), util::EscapeHtml(f.totals.day), f.totals.servers, f.totals.countAll,
      f.totals.countFailed, percent(f.totals.countFailed, f.totals.countAll), f.totals.countUndone);
  out +=
      "<h2>Most failing sites</h2>\n<table id=\"sites\"><tr><th>Failures</th><th>Servers</th><th>Codes</th>"
      "<th>Site</th></tr>\n";
  for (const auto& s : f.failingSites) {
    out += fmt::format("<tr><td class=\"n\">{}</td><td class=\"n\">{}</td><td>{}</td><td>{}</td></tr>\n", s.failures,
                       s.servers, codesText(s.codes), util::EscapeHtml(s.url));
  }
  out +=
      "</table>\n<h2>Servers with most failures</h2>\n<table id=\"servers\"><tr><th>Failed</th><th>Probes</th>"
      "<th>Server</th></tr>\n";
  for (const auto& s : f.failingServers) {
    out += fmt::format("<tr><td class=\"n\">{}</td><td class=\"n\">{}</td><td>{}</td></tr>\n", s.countFailed,
                       s.countAll, util::EscapeHtml(s.serverId));
  }
  out += "</table>\n<h2>Silent servers</h2>\n<table id=\"silent\"><tr><th>Last day sent</th><th>Server</th></tr>\n";
  for (const auto& s : f.silentServers) {
    out += fmt::format("<tr><td>{}</td><td>{}</td></tr>\n", util::EscapeHtml(s.lastDay), util::EscapeHtml(s.serverId));
  }
  // The trend as bars of the failed share, drawn inline so the page needs nothing else.
  out += "</table>\n<h2>The 30 days</h2>\n";
  // Each day takes a 24-unit column: a 20-wide bar and a 4-unit gap. The width is at least one
  // column, so an empty trend still gives a positive size.
  const int width = 24;
  out += fmt::format("<svg id=\"trend\" width=\"{}\" height=\"130\" role=\"img\" aria-label=\"failed share by day\">\n",
                     std::max<std::size_t>(f.trend.size(), 1) * width);
  double most = 0;
  // Bars are scaled to the worst day, which fills the full 100-unit height.
  for (const auto& t : f.trend) most = std::max(most, percent(t.countFailed, t.countAll));
  for (std::size_t i = 0; i < f.trend.size(); ++i) {
    const auto& t = f.trend[i];
    const double share = percent(t.countFailed, t.countAll);
    // Example: if the worst day is 4 % and this day is 1 %, h is 25. The red bar then starts at y
    // = 75 and reaches the bottom of the grey base at 100.
    const double h = most > 0 ? 100.0 * share / most : 0.0;
    // The label under a bar is the day from its ninth character on, which for a YYYY-MM-DD day is
    // the day of the month.
    out += fmt::format(
        "<g><title>{}: {} servers, {:.2f} % failed</title><rect class=\"base\" x=\"{}\" y=\"0\" width=\"{}\" "
        "height=\"100\"/><rect class=\"bar\" x=\"{}\" y=\"{:.1f}\" width=\"{}\" height=\"{:.1f}\"/>"
        "<text x=\"{}\" y=\"120\" font-size=\"9\">{}</text></g>\n",
        util::EscapeHtml(t.day), t.servers, share, i * width, width - 4, i * width, 100.0 - h, width - 4, h, i * width,
        util::EscapeHtml(t.day.substr(8)));
  }
  // The chart is followed by a table giving the same days as numbers.
  out += "</svg>\n<table id=\"days\"><tr><th>Day</th><th>Servers</th><th>Probes</th><th>Failed %</th></tr>\n";
  for (const auto& t : f.trend) {
    out +=
        fmt::format("<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{:.2f}</td></tr>\n",
                    util::EscapeHtml(t.day), t.servers, t.countAll, percent(t.countFailed, t.countAll));
  }
  out += "</table>\n";
  if (!f.serverId.empty()) {
    out += fmt::format(
        "<h2>Server {}</h2>\n<table id=\"history\"><tr><th>Day</th><th>Probes</th><th>Failed</th>"
        "<th>Undone</th><th>Average (us)</th></tr>\n",
        util::EscapeHtml(f.serverId));
    for (const auto& s : f.history) {
      out += fmt::format(
          "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
          "<td class=\"n\">{}</td></tr>\n",
          util::EscapeHtml(s.day), s.countAll, s.countFailed, s.countUndone, s.averageTime);
    }
    out += "</table>\n";
  }
  out += "</body></html>\n";
  return out;
}

// Options may come in any order, and a later repeat overrides an earlier one, so the last of
// --json and --html wins. value() takes the next argument and advances i, or gives empty text when
// none is left. So a trailing "--day" leaves day empty, which then fails IsDay.
int Report(const collector::Settings& settings, const std::vector<std::string_view>& args) {
  std::string day;
  std::string server;
  ReportForm form = ReportForm::Text;
  int top = 20;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto value = [&]() -> std::string_view { return i + 1 < args.size() ? args[++i] : std::string_view{}; };
    if (args[i] == "--day") {
      day = std::string(value());
    } else if (args[i] == "--server") {
      server = std::string(value());
    } else if (args[i] == "--json") {
      form = ReportForm::Json;
    } else if (args[i] == "--html") {
      form = ReportForm::Html;
    } else if (args[i] == "--top") {
      // atoi gives 0 for text that is not a number, which the range check rejects; "15x" gives 15.
      top = std::atoi(std::string(value()).c_str());
    } else {
      return 2;
    }
  }
  if (!collector::IsDay(day) || top < 1 || top > 10000) return 2;
  // The client is made only after the arguments pass, so a usage error never contacts ClickHouse.
  clickhouse::Client client(settings.clickhouse);
  auto fleet = collector::QueryFleetDay(client, settings.database, day, server, top);
  if (!fleet) {
    fmt::print(stderr, "rvx_collector: {}\n", fleet.error().Message());
    return 1;
  }
  const std::string text = form == ReportForm::Json   ? ReportJson(*fleet)
                           : form == ReportForm::Html ? ReportHtml(*fleet)
                                                      : ReportText(*fleet);
  fmt::print("{}", text);
  return 0;
}

}  // namespace collectorcli
