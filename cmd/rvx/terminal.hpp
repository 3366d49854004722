#pragma once

// Text from outside (a site's reason phrase, its URL, a certificate's
// fields, a stored error) as `rvx` writes it to a terminal: a tenant must not
// be able to move the cursor, set the title, write the clipboard or reorder
// a line through it.

#include <string>
#include <string_view>

namespace insightcli {

// `text` with every control character shown as a visible escape: C0 and DEL
// as "\xNN", C1 and the bidirectional controls as "\u{NNNN}", each byte of
// invalid UTF-8 as "\xNN", and a backslash as "\\", so the escapes cannot be
// forged. Printable text, UTF-8 included, is unchanged.
std::string TerminalSafe(std::string_view text);

}  // namespace insightcli
