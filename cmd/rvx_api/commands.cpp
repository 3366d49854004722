/*
 * Implements the rvx_api command handlers on top of the config, report and daemon-control helpers.
 * Each handler builds a Context and does its work. It then either prints a success envelope
 * through logger::LogResponse, or sets context["error"] and passes the error to one of logger's
 * exiting functions. Whether the daemon runs is read from the lock at vars::LockPath each time it
 * is asked. Report handlers take the report path, database path and date from one clock reading.
 */
#include "rvx_api/commands.hpp"

#include "api/config.hpp"
#include "api/report.hpp"
#include "cliresponse/response.hpp"
#include "common/fullreport.hpp"
#include "common/helpers.hpp"
#include "logger/logger.hpp"
#include "rvx_api/servicecontrol.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace apicli {

namespace {

using cliresponse::Context;
using cliresponse::ResponseKind;

constexpr const char* kConfigReadFailed = "Error while getting config: config is absent or corrupted";
constexpr const char* kReportWriteFailed = "Error while generating report";

// Whether another process (the daemon) holds the lock; a failed probe ends the run.
bool daemonRuns() {
  auto held = common::HasLock(vars::LockPath);
  if (!held) logger::LogUnknownErrorAndExit(held.error());
  return *held;
}

// Wraps value in a success envelope of the given kind and prints it. Handlers call it after their
// failing steps, except cliStopMonitoring, which calls it before stopping.
void printSuccess(ResponseKind kind, cliresponse::Value value, Context context) {
  logger::LogResponse(cliresponse::NewSuccessResponse(kind, std::move(value), std::move(context)));
}

}  // namespace

void cliCheckStatus() {
  Context context;
  printSuccess(ResponseKind::StatusResponse, std::string(daemonRuns() ? "started" : "stopped"), std::move(context));
}

void cliStartMonitoring() {
  Context context;
  // When the daemon is not running, the configuration is checked before anything is started, so a
  // bad config leaves the service untouched.
  if (!daemonRuns()) {
    // A missing or broken configuration is the administrator's to fix, not a
    // fault of the program, so it is answered without error reporting.
    if (!api::GetConfig()) {
      context["error"] = "Config is absent or corrupted";
      logger::LogResponse(cliresponse::NewFailureResponse(std::move(context)));
      // Ending here with std::exit means Run never reaches its own return of 0.
      std::exit(logger::kFailureExitStatus);
    }
    startMonitoring();
    printSuccess(ResponseKind::StatusResponse, std::string("starting"), std::move(context));
    return;
  }
  // When the daemon already runs, the config is read only to warn about an empty report e-mail,
  // yet a read failure still ends the run as an error.
  auto config = api::ReadConfig(vars::ConfigPath);
  if (!config) {
    context["error"] = kConfigReadFailed;
    logger::LogErrorAndExit(config.error(), context);
  }
  auto envelope = cliresponse::NewSuccessResponse(ResponseKind::StatusResponse, std::string("started"), context);
  // The warning sits beside the status in the same envelope; insert_or_assign replaces any earlier
  // "warning" key.
  if (config->ReportEmail.empty()) envelope.response.insert_or_assign("warning", std::string("Email is empty"));
  logger::LogResponse(envelope);
}

void cliStopMonitoring() {
  Context context;
  if (!daemonRuns()) {
    printSuccess(ResponseKind::StatusResponse, std::string("stopped"), std::move(context));
    return;
  }
  // The envelope is printed before stopMonitoring is called, so its output comes first whatever
  // stopping then does.
  printSuccess(ResponseKind::StatusResponse, std::string("stopping"), std::move(context));
  stopMonitoring();
}

void cliGenerateReport() {
  Context context;
  // One instant for both names, so a run across midnight keeps them on the same day.
  const auto now = std::chrono::system_clock::now();
  const std::string reportPath = common::GetReportPath(now);
  // The database path is built from the same instant as reportPath. A failure carries the
  // underlying error to error reporting under the generic report message.
  if (auto written = api::WriteReport(common::GetDBPath(true, now), reportPath); !written) {
    context["error"] = kReportWriteFailed;
    logger::LogErrorAndExit(written.error(), context);
  }
  printSuccess(ResponseKind::ReportResponse, fmt::format("Report generated at {}", reportPath), std::move(context));
}

void cliGetReport() {
  Context context;
  const auto now = std::chrono::system_clock::now();
  const std::string reportPath = common::GetReportPath(now);
  // A failed existence check ends the run as an unknown error rather than being taken as "absent".
  auto exists = common::IsFileExists(reportPath);
  if (!exists) logger::LogUnknownErrorAndExit(exists.error());
  // Only a missing file is generated; an existing report is read as it is and never rewritten
  // here.
  if (!*exists) {
    if (auto written = api::WriteReport(common::GetDBPath(true, now), reportPath); !written) {
      context["error"] = kReportWriteFailed;
      logger::LogErrorAndExit(written.error(), context);
    }
  }
  auto report = api::GetReportAsStruct(reportPath);
  if (!report) {
    context["error"] = fmt::format("Error while getting report content: check {} file", reportPath);
    logger::LogErrorAndExit(report.error(), context);
  }
  // Validity is checked only after a successful parse, so a readable but malformed report never
  // goes out as a success.
  if (!common::IsValid(*report)) {
    context["error"] = fmt::format("Report has not valid structure: check {} file", reportPath);
    // The read succeeded, so there is no error to pass on; the report itself
    // is what error reporting needs to hear about.
    logger::LogErrorAndExit(util::Error::New(context["error"] + ": " + common::MarshalJSON(*report)), context);
  }
  auto envelope =
      cliresponse::NewSuccessResponse(ResponseKind::ReportResponse, cliresponse::RecordOf(*report), context);
  // "date" comes from the same instant as reportPath, so it names the day of the file that was
  // read.
  envelope.response.insert_or_assign("date", common::GetDate(true, now));
  logger::LogResponse(envelope);
}

void cliGetConfig() {
  Context context;
  auto config = api::ReadConfig(vars::ConfigPath);
  if (!config) {
    context["error"] = kConfigReadFailed;
    logger::LogErrorAndExit(config.error(), context);
  }
  printSuccess(ResponseKind::ConfigResponse, cliresponse::RecordOf(*config), std::move(context));
}

void cliGetEmail() {
  Context context;
  auto email = api::GetReceiverEmail();
  if (!email) {
    context["error"] = "Error while getting email: check config file";
    logger::LogErrorAndExit(email.error(), context);
  }
  printSuccess(ResponseKind::EmailResponse, std::move(*email), std::move(context));
}

void cliSendClickHouseReport() {
  Context context;
  if (auto sent = api::SendCHReport(); !sent) {
    // Unlike the other handlers, the context carries the error's own message rather than a fixed
    // text.
    context["error"] = sent.error().Message();
    logger::LogErrorAndExit(sent.error(), context);
  }
}

void cliChangeConfig(const std::string& text) {
  Context context;
  // The text is handed to WriteConfig unparsed here; any rejection, whether of format or of a
  // missing file, gets the same message.
  if (auto written = api::WriteConfig(vars::ConfigPath, text); !written) {
    context["error"] = "Error while changing config: wrong config format passed or config file does not exist";
    logger::LogErrorAndExit(written.error(), context);
  }
  printSuccess(ResponseKind::ConfigResponse, std::string("Config changed"), std::move(context));
}

}  // namespace apicli
