#pragma once

// The command line of rvx_api: nine options, each with the command it runs
// and each written with one or two dashes. Switches take no separate argument
// but accept a boolean word after "="; the string option takes "=value" or
// the next argument. Parsing stops at the first argument that is not an
// option (a lone "-" too) or after "--".

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace apicli {

// The parsed options; all start false or empty.
struct Options {
  bool startMonitoring = false;
  bool stopMonitoring = false;
  bool checkStatus = false;
  bool generateReport = false;
  bool getReport = false;
  bool getConfig = false;
  bool getEmail = false;
  bool sendCHReport = false;
  std::string changeConfig;
};

// A switch: its bool field, and the command it runs when set.
struct SwitchOption {
  bool Options::*field;
  void (*run)();
};

// The string option: its field, and the command it hands a non-empty value to.
struct TextOption {
  std::string Options::*field;
  void (*run)(const std::string& value);
};

// One row of the option table.
struct OptionSpec {
  std::string_view name;
  std::string_view help;
  std::variant<SwitchOption, TextOption> kind;
};

// The nine options in registration order, which is also the order in which
// the entry tries them.
std::span<const OptionSpec> OptionTable();

// Runs the command of `entry` when `options` set it (a switch on, the string
// option not empty); false when they did not.
bool RunIfSet(const Options& options, const OptionSpec& entry);

// The option's current value as text: "true"/"false" for a switch, the text
// itself for the string option.
std::string OptionValue(const Options& options, const OptionSpec& entry);

// Accepted arguments. `given` names each option that appeared (once, in the
// order first seen); `positional` holds the arguments after the options.
struct ParsedArgs {
  Options options;
  std::vector<std::string> given;
  std::vector<std::string> positional;
};

// Rejected arguments or a request for help: `text` goes to standard error as
// it stands (diagnostic line, "Usage of NAME:" line, listing) and the program
// exits with kRejectedExitStatus.
struct ArgsRejected {
  std::string text;
};

inline constexpr int kRejectedExitStatus = 2;

// Parses `args` (the arguments after the program name); `programName` is
// argv[0] as invoked, used in the "Usage of" line.
std::expected<ParsedArgs, ArgsRejected> ParseArgs(std::string_view programName, std::span<const std::string> args);

// The option listing: alphabetical, two lines per option.
std::string UsageListing();

// `text` quoted with double quotes and backslash escapes, as the diagnostics
// show a rejected value: printable characters as they are, control
// characters and non-printable ones escaped, each invalid UTF-8 byte as \xNN.
std::string QuoteText(std::string_view text);

}  // namespace apicli
