/*
 * Routes daemon reports: errors to process-wide error tracking, lines to standard output.
 */
#include "scanner/reporter.hpp"

#include "rvxsentry/sentry.hpp"
#include "scanner/jobs.hpp"

namespace scanner {

void DaemonReporter::Capture(const util::Error& err) { rvxsentry::Capture(err); }

void DaemonReporter::Say(std::string_view line) { PrintStdout(line); }

}  // namespace scanner
