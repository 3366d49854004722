#pragma once

// One command's part of rvx's usage text, for `rvx COMMAND --help`.

#include <string>
#include <string_view>

namespace insightcli {

// The lines of `usage` that belong to `command`: its synopsis lines (with
// their continuation lines), its description (the "  command  ..." entry
// and the lines indented under it) and the closing notes, the first synopsis
// line led by "usage: ". `usage` has three blocks split by empty lines:
// synopses ("usage: rvx ..." then "       rvx ..."), descriptions, notes.
// Empty when no synopsis names the command.
std::string CommandUsage(std::string_view usage, std::string_view command);

}  // namespace insightcli
