#pragma once

// Whole files: read at once, and replaced so that readers see either the old
// or the whole new content.

#include "util/error.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace util {

// The whole content of the file at `path`. The error names the path and the
// step that failed ("open <path>: ...", "read <path>: ...").
Expected<std::string> ReadWholeFile(const std::string& path);

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. A new file gets exactly `newFileMode`; a replaced
// regular file keeps its owner and its permission bits, never its set-id
// bits. A symbolic link at `path` is not followed: it is replaced like an
// absent file. On any failure `path` is left as it was and the temporary file
// is removed; the error names `path` ("write <path>: ...").
// Temporaries are named "<name of path>.tmp-<pid>-XXXXXX"; each write first
// removes those of `path` whose writer has died or that are over 10 minutes
// old. The directory of `path` is not created.
Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t newFileMode);

}  // namespace util
