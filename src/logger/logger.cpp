/*
 * Prints response envelopes as single JSON lines on standard output and ends failed runs: each
 * failing path sends the error to rvxsentry before printing, then exits with kFailureExitStatus.
 */
#include "logger/logger.hpp"

#include "rvxsentry/sentry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace logger {

namespace {

void printLine(std::string_view json) {
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed after every line so each envelope reaches a reader of the pipe as soon as it is
  // printed.
  std::fflush(stdout);
}

[[noreturn]] void printFailureAndExit(const util::Error& err, const cliresponse::CliResponse& envelope) {
  rvxsentry::SendError(err);
  printLine(envelope.MarshalJSON());
  std::exit(kFailureExitStatus);
}

}  // namespace

void LogResponse(const cliresponse::CliResponse& response) { printLine(response.MarshalJSON()); }

void LogErrorAndExit(const util::Error& err, const cliresponse::Context& context) {
  printFailureAndExit(err, cliresponse::NewFailureResponse(context));
}

void LogUnknownErrorAndExit(const util::Error& err) {
  printFailureAndExit(err, cliresponse::NewUnknownErrorResponse(cliresponse::ResponseKind::StatusResponse));
}

void LogCommandErrorAndExit(const util::Error& err) {
  rvxsentry::SendError(err);
  // The failure context is fixed here rather than given by the caller.
  LogResponse(cliresponse::NewFailureResponse({{"error", "Error while executing command"}}));
  std::exit(kFailureExitStatus);
}

}  // namespace logger
