/*
 * Parses the command line of `rvx` and runs one command. Run settles --help, --version and alerts
 * first; then parse checks every argument against the command it belongs to, and each command
 * function either reads a day's store or probes, writing to standard output. A day comes from
 * --day as noon local time or from now, and dayOf and daysUpTo turn it into store paths. Failures
 * go to standard error through fail with status 1, and rejected arguments through usage with
 * status 2, or, for check --plugin, as the plugin's UNKNOWN on standard output.
 */
#include "entry.hpp"

#include "alertscmd.hpp"
#include "api/config.hpp"
#include "check.hpp"
#include "common/helpers.hpp"
#include "history.hpp"
#include "htmlreport.hpp"
#include "metrics/storemetrics.hpp"
#include "plugin.hpp"
#include "present.hpp"
#include "probe/libraries.hpp"
#include "sitesdays.hpp"
#include "sitestable.hpp"
#include "terminal.hpp"
#include "usage.hpp"
#include "util/clock.hpp"
#include "util/file.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace insightcli {

namespace {

// The whole usage: on standard error after a rejected argument, and on standard output for --help.
// CommandUsage cuts one command's part out of it for COMMAND --help.
constexpr std::string_view kUsage =
    "usage: rvx sites [--day YYYY-MM-DD] [--days N] [--down] [--json]\n"
    "       rvx check [--timeout SECONDS] [--json] URL...\n"
    "       rvx check --plugin [--warning SECONDS[,DAYS]] [--critical SECONDS[,DAYS]]\n"
    "                 [--timeout SECONDS] URL...\n"
    "       rvx report [--day YYYY-MM-DD] --html FILE\n"
    "       rvx metrics [--day YYYY-MM-DD]\n"
    "       rvx history URL [--days N] [--day YYYY-MM-DD] [--json]\n"
    "       rvx alerts [test]\n"
    "       rvx COMMAND --help | rvx --version\n"
    "\n"
    "  sites   one line per site of the day's store, the sites down now first,\n"
    "          then worst first: the state now and since when, outcomes,\n"
    "          p50/p95/p99, the slowest phase, the last failure, days left on\n"
    "          the certificate (--down: only the sites down now; --json: one\n"
    "          JSON array for scripts); --days N: the 20 worst of the day's sites\n"
    "          over the N days up to it\n"
    "  check   probes each URL now as the daemon does and prints what it found;\n"
    "          exit status 0 when every URL succeeded, 1 when a site failed,\n"
    "          2 for rejected arguments, 3 when no site failed but a probe could\n"
    "          not run for a fault of this host (resolver, descriptors, memory);\n"
    "          every URL is probed either way\n"
    "          --plugin: a monitoring plugin's output and exit status (0 OK,\n"
    "          1 WARNING, 2 CRITICAL: a site failed, 3 UNKNOWN: a fault of this\n"
    "          host or rejected arguments); WARNING/CRITICAL also for a probe\n"
    "          slower than SECONDS or a certificate with fewer than DAYS days\n"
    "          left (default --warning ,30 --critical ,7)\n"
    "  report  writes the day as one self-contained HTML page\n"
    "  metrics the day's store in the Prometheus text format (rvx_... per url)\n"
    "  history one site over the N days up to the day (default 7), a line a day:\n"
    "          probes, failures, p50/p95, top causes, days left on the certificate\n"
    "  alerts  the alerts' destinations, the sites alerted as down now and the\n"
    "          alert queue; alerts test sends one test alert to every destination\n"
    "          and says what each answered (exit status 1 when one did not)\n"
    "\n"
    "The day is today unless --day names another; stores are only read.\n";

// The longest history asked for: a year of daily stores.
constexpr int kMostDays = 366;

// What parse accepted; each field keeps its default unless the option that sets it was given to a
// command that takes it.
struct Args {
  std::string command;
  std::optional<std::string> day;
  bool json = false;
  bool down = false;
  std::optional<std::string> html;
  std::optional<long long> timeoutSeconds;
  std::vector<std::string> urls;
  std::optional<int> days;
  bool plugin = false;
  // Set by --warning or --critical, so that parse can refuse them without --plugin.
  bool thresholdsGiven = false;
  PluginOptions pluginOptions;
};

// Returns 2; an empty problem prints the usage alone, as Run does after a plugin's UNKNOWN line.
int usage(std::string_view problem) {
  if (!problem.empty()) std::fprintf(stderr, "rvx: %.*s\n", static_cast<int>(problem.size()), problem.data());
  std::fputs(kUsage.data(), stderr);
  return 2;
}

// A failure's text may quote a store's contents or a site's words.
int fail(const std::string& message) {
  std::fprintf(stderr, "rvx: %s\n", TerminalSafe(message).c_str());
  return 1;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Colour only for a terminal, and never when NO_COLOR is set (no-color.org).
bool colourFor(std::FILE* stream) {
  const char* noColor = std::getenv("NO_COLOR");
  // isatty gives 1 only for a terminal, so a pipe or file gets no colour; an empty NO_COLOR counts
  // as unset.
  return ::isatty(::fileno(stream)) == 1 && (noColor == nullptr || noColor[0] == '\0');
}

// Noon of `day` ("YYYY-MM-DD", a real date) in local time; nothing otherwise.
std::optional<std::chrono::system_clock::time_point> noonOf(std::string_view day) {
  // The shape first: exactly ten characters with dashes at 4 and 7, so a month or day of one digit
  // fails here.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::string_view fields[3] = {day.substr(0, 4), day.substr(5, 2), day.substr(8, 2)};
  for (int i = 0; i < 3; ++i) {
    const auto* end = fields[i].data() + fields[i].size();
    const auto [ptr, ec] = std::from_chars(fields[i].data(), end, parts[i]);
    // from_chars takes a leading minus, so the digit test is what turns away a field like "-1";
    // ptr != end turns away trailing text.
    if (ec != std::errc() || ptr != end || fields[i].find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  const std::chrono::year_month_day date{std::chrono::year{parts[0]},
                                         std::chrono::month{static_cast<unsigned>(parts[1])},
                                         std::chrono::day{static_cast<unsigned>(parts[2])}};
  // ok() turns away month 0 or 13 and a day past its month's end, such as day 31 of month 4 or day
  // 29 of month 2 outside a leap year.
  if (!date.ok()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = parts[0] - 1900;
  tm.tm_mon = parts[1] - 1;
  tm.tm_mday = parts[2];
  // Noon, not midnight: a daylight-saving shift of an hour cannot move the point into a
  // neighbouring day.
  tm.tm_hour = 12;
  // -1 lets mktime decide whether daylight time is in force that day.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Walks argv from index 2; each option is accepted only for the commands that take it, and
// anything else stops the walk with problem set and nullopt returned.
std::optional<Args> parse(int argc, char** argv, std::string& problem) {
  Args args;
  if (argc < 2) {
    problem = "no command given";
    return std::nullopt;
  }
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves i past it so the loop does not see it again; at the end of
    // argv it sets problem instead.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        problem = fmt::format("{} needs a value", arg);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    // For any other command --json falls through to the unknown-argument branch.
    if (arg == "--json" && (args.command == "sites" || args.command == "check" || args.command == "history")) {
      args.json = true;
    } else if (arg == "--down" && args.command == "sites") {
      args.down = true;
    } else if (arg == "--day" && args.command != "check") {
      args.day = value();
      if (!args.day) return std::nullopt;
      if (!noonOf(*args.day)) {
        problem = fmt::format("--day wants a date as YYYY-MM-DD, not \"{}\"", *args.day);
        return std::nullopt;
      }
    } else if (arg == "--html" && args.command == "report") {
      args.html = value();
      if (!args.html) return std::nullopt;
    } else if (arg == "--timeout" && args.command == "check") {
      const auto text = value();
      if (!text) return std::nullopt;
      long long seconds = 0;
      const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
      // Turns away 0, negatives, text such as "5s", and a number too large for long long, which
      // from_chars reports as out of range.
      if (ec != std::errc() || ptr != text->data() + text->size() || seconds < 1) {
        problem = fmt::format("--timeout wants a whole number of seconds above 0, not \"{}\"", *text);
        return std::nullopt;
      }
      args.timeoutSeconds = seconds;
    } else if (arg == "--days" && (args.command == "sites" || args.command == "history")) {
      const auto text = value();
      if (!text) return std::nullopt;
      int days = 0;
      const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), days);
      // The bound keeps LastDays to at most kMostDays entries.
      if (ec != std::errc() || ptr != text->data() + text->size() || days < 1 || days > kMostDays) {
        problem = fmt::format("--days wants a whole number from 1 to {}, not \"{}\"", kMostDays, *text);
        return std::nullopt;
      }
      args.days = days;
    } else if (arg == "--plugin" && args.command == "check") {
      args.plugin = true;
    } else if ((arg == "--warning" || arg == "--critical") && args.command == "check") {
      const auto text = value();
      if (!text) return std::nullopt;
      auto thresholds = ParsePluginThresholds(*text);
      if (!thresholds) {
        problem = fmt::format("{}: {}", arg, thresholds.error().Message());
        return std::nullopt;
      }
      (arg == "--warning" ? args.pluginOptions.warning : args.pluginOptions.critical) = *thresholds;
      args.thresholdsGiven = true;
    } else if ((args.command == "check" || args.command == "history") && !arg.starts_with("--")) {
      args.urls.emplace_back(arg);
    } else {
      problem = fmt::format("unknown argument \"{}\" for {}", arg, args.command);
      return std::nullopt;
    }
  }
  // Each check below overwrites problem, so the last one that applies is reported: check --plugin
  // --json with no URL reports the --plugin/--json clash, not the missing URL.
  if (args.command == "check" && args.urls.empty()) problem = "check needs at least one URL";
  if (!args.plugin && args.thresholdsGiven) problem = "--warning and --critical are for --plugin";
  if (args.plugin && args.json) problem = "--plugin and --json exclude each other";
  if (args.command == "report" && !args.html) problem = "report needs --html FILE";
  if (args.command == "history" && args.urls.size() != 1) problem = "history needs one URL";
  // An unknown command whose arguments all passed the loop, such as one given only --day, is
  // caught here; this check comes last, so its message wins.
  if (args.command != "sites" && args.command != "check" && args.command != "report" && args.command != "metrics" &&
      args.command != "history") {
    problem = fmt::format("unknown command \"{}\"", args.command);
  }
  if (!problem.empty()) return std::nullopt;
  return args;
}

// The day's name and the path of its store, both from a checked date (or today).
struct Day {
  std::string name;
  std::string path;
};

Day dayOf(const Args& args) {
  const auto at = args.day ? *noonOf(*args.day) : std::chrono::system_clock::now();
  return Day{common::GetDate(false, at), common::GetDBPath(false, at)};
}

// Keeps a missing store apart from one that fails to open, and names the path in both messages.
util::Expected<dbservice::InsightReader> openDay(const Day& day) {
  RVX_TRY_ASSIGN(bool exists, common::IsDatabaseExists(day.path));
  if (!exists) return util::Unexpected(util::Error::New(fmt::format("no store for {} ({})", day.name, day.path)));
  auto reader = dbservice::InsightReader::Open(day.path);
  if (!reader) return util::Unexpected(util::Error::Wrap(std::move(reader).error(), fmt::format("read {}", day.path)));
  return reader;
}

// Said once when the day has no site: where the daemon's sites come from.
void sayWhereSitesComeFrom(const Day& day) {
  // A list that cannot be opened counts 0 URLs and is reported as not there; only non-empty lines
  // count.
  std::ifstream list(vars::DomainsPath);
  std::int64_t urls = 0;
  for (std::string line; std::getline(list, line);) urls += line.empty() ? 0 : 1;
  const std::string held = list.is_open() ? fmt::format("{} URLs now", urls) : "not there now";
  std::fprintf(stderr,
               "rvx: no site in the store of %s (%s). The daemon probes the URLs of %s (%s), which %s "
               "writes at its start and at midnight from the nginx and Apache virtual hosts it finds; see "
               "\"Site discovery\" in the README or rvx_scanner(8).\n",
               day.name.c_str(), day.path.c_str(), vars::DomainsPath.c_str(), held.c_str(),
               vars::GetDomainsScriptPath.c_str());
}

std::int64_t secondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The days up to the one asked for (today unless --day), newest first.
std::vector<StoreDay> daysUpTo(const Args& args, int days) {
  return LastDays(secondsOf(args.day ? *noonOf(*args.day) : std::chrono::system_clock::now()), days);
}

int history(const Args& args) {
  // Seven days unless --days; front() is the single URL parse insisted on.
  auto days = ReadHistory(args.urls.front(), daysUpTo(args, args.days.value_or(7)));
  if (!days) return fail(days.error().Message());
  const std::string text = args.json ? HistoryJson(args.urls.front(), *days) : HistoryTable(args.urls.front(), *days);
  std::fputs(text.c_str(), stdout);
  return 0;
}

int worstOverDays(const Args& args) {
  // LastDays puts the day asked for first, so only that day's store is required here.
  const std::vector<StoreDay> days = daysUpTo(args, *args.days);
  auto exists = common::IsDatabaseExists(days.front().path);
  if (!exists) return fail(exists.error().Message());
  if (!*exists) return fail(fmt::format("no store for {} ({})", days.front().day, days.front().path));
  auto written = WriteWorstOverDays(days, args.json, nowSeconds(), stdout);
  std::fflush(stdout);
  if (!written) return fail(written.error().Message());
  return 0;
}

int sites(const Args& args) {
  if (args.days) return worstOverDays(args);
  const Day day = dayOf(args);
  auto reader = openDay(day);
  if (!reader) return fail(reader.error().Message());
  bool any = false;
  // A first read only to learn whether the store holds any site; when that read fails, no hint is
  // given.
  if (auto looked = reader->Read(
          dbservice::SiteList::ById,
          [&any](const dbservice::SiteInsight&) -> util::Expected<void> {
            any = true;
            return {};
          },
          1);
      looked && !any) {
    sayWhereSitesComeFrom(day);
  }
  // Lines go out as they are made: a large buffer spares a write per line.
  static char buffer[1 << 16];
  // setvbuf has to come before any other use of stdout, which holds here since the hint goes to
  // standard error; static keeps the buffer alive for stdout after sites returns.
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const Sites list = args.down ? Sites::DownOnly : Sites::All;
  auto written = args.json
                     ? WriteSitesJson(*reader, nowSeconds(), stdout, list)
                     : WriteSitesTable(day.name, *reader, TableStyle{colourFor(stdout), nowSeconds()}, stdout, list);
  if (!written) {
    // Flushed first so the lines already buffered come out before the message on standard error.
    std::fflush(stdout);
    return fail(util::Error::Wrap(std::move(written).error(), fmt::format("read {}", day.path)).Message());
  }
  return 0;
}

std::string hostName() {
  char name[256] = {};
  // The zeroed buffer and the size less one keep a terminating NUL even when the name is cut
  // short.
  if (::gethostname(name, sizeof name - 1) != 0) return "this server";
  return name;
}

int report(const Args& args) {
  const Day day = dayOf(args);
  auto reader = openDay(day);
  if (!reader) return fail(reader.error().Message());
  // The day before, for what changed since.
  const StoreDay before = daysUpTo(args, 2).back();
  std::optional<dbservice::InsightReader> yesterday;
  // A day before with no store, or whose existence cannot be checked, just leaves yesterday empty;
  // only a store that exists but fails to open stops the report.
  if (auto exists = common::IsDatabaseExists(before.path); exists && *exists) {
    auto opened = dbservice::InsightReader::Open(before.path);
    if (!opened)
      return fail(util::Error::Wrap(std::move(opened).error(), fmt::format("read {}", before.path)).Message());
    yesterday.emplace(std::move(*opened));
  }
  auto page = HtmlReport(ReportContext{day.name, hostName(), nowSeconds()}, *reader, yesterday ? &*yesterday : nullptr);
  if (!page) return fail(util::Error::Wrap(std::move(page).error(), fmt::format("read {}", day.path)).Message());
  // Mode 0644; on success only the page's path goes to standard output.
  if (auto written = util::WriteFileAtomically(*args.html, *page, 0644); !written) {
    return fail(written.error().Message());
  }
  std::printf("%s\n", args.html->c_str());
  return 0;
}

int metricsOfDay(const Args& args) {
  const Day day = dayOf(args);
  auto exists = common::IsDatabaseExists(day.path);
  if (!exists) return fail(exists.error().Message());
  if (!*exists) return fail(fmt::format("no store for {} ({})", day.name, day.path));
  // As in sites: set before any output, and static to outlive this call.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  auto written = metrics::WriteStoreMetrics(day.path, stdout);
  std::fflush(stdout);
  if (!written) return fail(util::Error::Wrap(std::move(written).error(), fmt::format("read {}", day.path)).Message());
  return 0;
}

// The daemon's time-out for one probe: the configured one, or the run's
// window when that is 0 or less.
std::chrono::nanoseconds configuredTimeout() {
  // An unreadable configuration falls back to the defaults. PingTimeout counts seconds and
  // PingInterval minutes: PingTimeout 0 with PingInterval 5 gives 5 minutes, and 1 second is the
  // last resort when both are 0 or less.
  auto config = api::ReadConfig(vars::ConfigPath);
  const api::RVXConfig c = config ? *config : api::DefaultConfig();
  if (c.PingTimeout > 0) return util::SaturatedNanoseconds(std::chrono::seconds(c.PingTimeout));
  if (c.PingInterval > 0) return util::SaturatedNanoseconds(std::chrono::minutes(c.PingInterval));
  return std::chrono::seconds(1);
}

int check(const Args& args) {
  const auto timeout = args.timeoutSeconds ? util::SaturatedNanoseconds(std::chrono::seconds(*args.timeoutSeconds))
                                           : configuredTimeout();
  // Tested once before any URL: when it fails no probe could run, so the command stops with 3,
  // UNKNOWN for --plugin, instead of probing each URL; fail's status 1 is set aside.
  if (auto libraries = probe::CheckLibraries(); !libraries) {
    if (!args.plugin) {
      fail(fmt::format("no probe can run for a fault of this host: {}", libraries.error().Message()));
      return kCheckHostFault;
    }
    std::fputs(PluginUnknown(libraries.error().Message()).c_str(), stdout);
    return static_cast<int>(PluginState::Unknown);
  }
  if (args.plugin) {
    // The thresholds as given, with the time-out settled above.
    PluginOptions options = args.pluginOptions;
    options.timeout = timeout;
    return CheckPlugin(args.urls, options, stdout);
  }
  CheckOptions options;
  options.timeout = timeout;
  options.json = args.json;
  options.colour = colourFor(stdout);
  return Check(args.urls, options, stdout);
}

// A monitoring system reads a plugin's rejected arguments as UNKNOWN (3)
// from its standard output.
bool pluginWanted(int argc, char** argv) {
  // Reads raw argv because parse failed; any "--plugin" after check counts, even one taken as
  // another option's value.
  if (argc < 2 || std::string_view(argv[1]) != "check") return false;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--plugin") return true;
  }
  return false;
}

// `rvx COMMAND ... --help`: that command's usage, whatever else is given.
bool helpAsked(int argc, char** argv) {
  // Starts at 2, past the command; --help alone is settled by Run before this, and "--help" as
  // another option's value counts too.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

// The order matters: the whole usage and the version only when alone; a command's help before
// parse, so a bad argument beside --help still gets help; alerts before parse, which does not know
// it.
int Run(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("rvx %s\n", vars::kVersion);
    return 0;
  }
  if (argc > 2 && helpAsked(argc, argv)) {
    const std::string help = CommandUsage(kUsage, argv[1]);
    // An empty part is taken as an unknown command.
    if (help.empty()) return usage(fmt::format("unknown command \"{}\"", argv[1]));
    std::fputs(help.c_str(), stdout);
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "alerts") {
    if (argc == 2) return ListAlerts(vars::AlertsPath, vars::AlertQueuePath, stdout);
    if (argc == 3 && std::string_view(argv[2]) == "test") return TestAlerts(vars::AlertsPath, stdout);
    // argc is at least 3 here, so argv[2] exists.
    return usage(fmt::format("unknown argument \"{}\" for alerts", argv[2]));
  }
  std::string problem;
  const auto args = parse(argc, argv, problem);
  // The UNKNOWN line goes to standard output for the monitoring system while the usage still goes
  // to standard error; the status is 3, not 2.
  if (!args && pluginWanted(argc, argv)) {
    std::fputs(PluginUnknown(problem).c_str(), stdout);
    usage("");
    return static_cast<int>(PluginState::Unknown);
  }
  if (!args) return usage(problem);
  if (args->command == "sites") return sites(*args);
  if (args->command == "check") return check(*args);
  if (args->command == "metrics") return metricsOfDay(*args);
  if (args->command == "history") return history(*args);
  // Only report is left: parse turns away every other command.
  return report(*args);
}

}  // namespace insightcli
