/*
 * Answers --version, or --help and -h, only when it is the sole argument. Anything else, including
 * more than one argument, runs scanner::Main and exits with its status.
 */
#include "scanner/scanner.hpp"
#include "vars/vars.hpp"

#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kHelp =
    "usage: rvx_scanner [--version | --help]\n"
    "\n"
    "The rvxkit daemon: probes every web site of this server every ping_interval\n"
    "minutes and records the outcomes in the day's store. It is run by the service\n"
    "zq_rvx_scanner, which rvx_api --start and --stop control; it takes no options.\n"
    "See rvx_scanner(8) and rvx(1).\n";

}  // namespace

int main(int argc, char** argv) {
  // The service manager starts the daemon without arguments; these two are
  // for people.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("rvx_scanner %s\n", vars::kVersion);
    return 0;
  }
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kHelp.data(), stdout);
    return 0;
  }
  return scanner::Main();
}
