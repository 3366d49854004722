#pragma once

// Replacing a file so that readers see either the old or the whole new content.

#include "util/error.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace util {

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. A new file gets exactly `newFileMode`; a replaced
// one keeps its permission bits and its owner. On any failure `path` is left as it was and
// the temporary file is removed; the error names `path` ("write <path>: ...").
// The directory of `path` is not created.
Expected<void> WriteFileAtomically(const std::string& path, std::string_view content, mode_t newFileMode);

}  // namespace util
