/*
 * Reads --config and --help wherever they appear and keeps every other argument, in order, for the
 * command. It then loads the settings and runs the service when nothing is left, or hands the
 * words after "report" to Report. Because --config is taken out here, Report never sees it, even
 * though the report usage line lists it. Report's status 2 is turned into the usage text here, so
 * both commands share one message.
 */
#include "rvx_collector/entry.hpp"

#include "collector/settings.hpp"
#include "rvx_collector/report.hpp"
#include "rvx_collector/serve.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace collectorcli {
namespace {

constexpr std::string_view kUsage =
    "usage: rvx_collector [--config FILE]\n"
    "       rvx_collector report --day YYYY-MM-DD [--json | --html] [--server ID] [--top N] [--config FILE]\n";

int usage() {
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string configPath = collector::DefaultSettingsPath();
  std::vector<std::string_view> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      // "--config" as the last argument has no file to take, which is a usage error.
      if (i + 1 == args.size()) return usage();
      configPath = std::string(args[++i]);
    } else if (args[i] == "--help" || args[i] == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else {
      rest.push_back(args[i]);
    }
  }
  auto settings = collector::LoadSettings(configPath);
  if (!settings) {
    fmt::print(stderr, "rvx_collector: {}\n", settings.error().Message());
    return 1;
  }
  if (rest.empty()) return Serve(*settings);
  if (rest[0] == "report") {
    const int status = Report(*settings, {rest.begin() + 1, rest.end()});
    // Report gives 2 without printing anything; usage() prints the text and gives 2 as well.
    return status == 2 ? usage() : status;
  }
  return usage();
}

}  // namespace collectorcli
