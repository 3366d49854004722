#pragma once

// The one place where the logger hands an error to error reporting.

#include "util/error.hpp"

namespace logger {

// Sends `err` to error reporting and waits for its delivery (bounded by the
// reporting client's flush time-out).
void reportError(const util::Error& err);

}  // namespace logger
