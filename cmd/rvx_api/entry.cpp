/*
 * Drives one rvx_api run in a fixed order. A bare --version is answered first. Error reporting is
 * set up next, then ParseArgs runs. Finally, only the first option in OptionTable order whose
 * value is set is run.
 */
#include "rvx_api/entry.hpp"

#include "logger/logger.hpp"
#include "rvx_api/options.hpp"
#include "rvxsentry/sentry.hpp"
#include "vars/vars.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace apicli {

namespace {

constexpr int kUsageExitStatus = 1;

}  // namespace

int Run(int argc, char** argv) {
  // Only exactly "--version", and outside the option table, so that the
  // usage listing and every other answer stay as they are.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("rvx_api %s\n", vars::kVersion);
    return 0;
  }
  rvxsentry::InitSentry();

  // argv[0] may be null when argc is 0; the program name in messages is then empty.
  const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto parsed = ParseArgs(programName, args);
  if (!parsed) {
    std::fputs(parsed.error().text.c_str(), stderr);
    // The rejection text already holds the usage listing, so nothing else is printed.
    return kRejectedExitStatus;
  }
  // Table order, not command-line order, picks the handler: "-status -start" runs start. Returning
  // 0 relies on failing handlers having exited already.
  for (const OptionSpec& entry : OptionTable()) {
    if (RunIfSet(parsed->options, entry)) return 0;
  }
  // Arguments left over with no option set end quietly with status 0 and no usage text.
  if (!parsed->positional.empty()) return 0;

  // A failed write of the usage line ends the run through error reporting with the errno of that
  // write.
  if (std::fprintf(stderr, "Usage: %s[RVX interface]\n", programName.c_str()) < 0) {
    logger::LogUnknownErrorAndExit(util::Error::FromErrno(errno, "write usage"));
  }
  std::fputs(UsageListing().c_str(), stderr);
  return kUsageExitStatus;
}

}  // namespace apicli
