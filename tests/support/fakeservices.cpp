#include "support/fakeservices.hpp"

#include "support/clitext.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace testsupport {

void WriteFakeCommand(const std::string& path, const std::string& name, const std::string& callsFile,
                      const std::string& extra) {
  // The name and the calls-file path are pasted straight into the script, the path between single
  // quotes. `extra` runs after the three echo lines.
  WriteFile(path,
            "#!/bin/sh\n"
            "echo \"" +
                name + " $*\" >> '" + callsFile +
                "'\n"
                "echo \"out: " +
                name +
                " $*\"\n"
                "echo \"err: " +
                name + " $*\" >&2\n" + extra);
  namespace fs = std::filesystem;
  // Gives full rights to the owner and read and execute to the group; others get nothing.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> CommandLogLines() {
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(ReadFile(vars::CommandLogPath))) {
    EXPECT_TRUE(HasLogPrefix(line)) << line;
    // A line without the date-and-time prefix fails the check above and is kept whole rather than
    // cut.
    lines.push_back(HasLogPrefix(line) ? line.substr(kLogPrefixSize) : line);
  }
  return lines;
}

}  // namespace testsupport
