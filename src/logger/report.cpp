#include "logger/report.hpp"

namespace logger {

// Error reporting is not part of the build yet; errors go nowhere until then.
void reportError(const util::Error&) {}

}  // namespace logger
