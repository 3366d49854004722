/*
 * Writes a Python script over the URL-list script path that logs each run, can be held or made to
 * fail by flag files, and otherwise copies a prepared file over the URL list. The caller's paths
 * are embedded as Python string literals. CountLines reads such a run log back.
 */
#include "support/domainsscript.hpp"

#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace testsupport {
namespace {

// A Python string literal of `text`; test paths hold no quote or backslash,
// but they are escaped all the same.
std::string literal(const std::string& text) {
  // Escapes backslash and single quote, so a'b becomes 'a\'b'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

void InstallDomainsScript(const std::string& source, const std::string& runLog, const std::string& failFlag,
                          const std::string& holdFlag) {
  // The system's interpreter when there is one: a version manager's shim on
  // the search path can take seconds to start on a busy machine.
  const std::string interpreter =
      std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "/usr/bin/env python3";
  // The steps run in a fixed order. The script logs the run first. If holdFlag exists, it
  // overwrites that file with its process ID and waits until the test deletes it. Only then does
  // it check failFlag, so a held run can still fail. Last, it writes target.tmp and renames it
  // over the list, so a reader never sees a half-written list.
  const std::string script = "#!" + interpreter +
                             "\n"
                             "import os, sys, time\n"
                             "with open(" +
                             literal(runLog) +
                             ", 'a') as log:\n"
                             "    log.write('run\\n')\n"
                             "if os.path.exists(" +
                             literal(holdFlag) +
                             "):\n"
                             "    with open(" +
                             literal(holdFlag) +
                             ", 'w') as hold:\n"
                             "        hold.write(str(os.getpid()))\n"
                             "while os.path.exists(" +
                             literal(holdFlag) +
                             "):\n"
                             "    time.sleep(0.02)\n"
                             "if os.path.exists(" +
                             literal(failFlag) +
                             "):\n"
                             "    with open(" +
                             literal(failFlag) +
                             ") as why:\n"
                             "        sys.stderr.write(why.read())\n"
                             "    sys.exit(1)\n"
                             "target = " +
                             literal(vars::DomainsPath) +
                             "\n"
                             "with open(" +
                             literal(source) +
                             ", 'rb') as src, open(target + '.tmp', 'wb') as out:\n"
                             "    out.write(src.read())\n"
                             "os.replace(target + '.tmp', target)\n";
  // The shebang line names the interpreter, so the file only has to be executable.
  WriteFile(vars::GetDomainsScriptPath, script);
  std::error_code ec;
  // Errors are ignored; a script left without execute permission would then fail to start.
  std::filesystem::permissions(vars::GetDomainsScriptPath, std::filesystem::perms(0755), ec);
}

// Counts line breaks, so a final line with no break is not counted.
int CountLines(const std::string& path) {
  const std::string text = ReadFile(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace testsupport
