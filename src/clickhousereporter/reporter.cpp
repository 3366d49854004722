/*
 * Uploads one report record by HTTP POST. SendReport reads the upload target from the settings
 * file and delegates. The url overload builds a target without TLS files. The target overload
 * checks the record's lists, marshals the record, posts it and accepts only status 200.
 */
#include "clickhousereporter/reporter.hpp"

#include "util/httppost.hpp"
#include "vars/buildconfig.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>

#include <string>

namespace clickhousereporter {

util::Expected<void> SendReport(const ClickHouseReport& report) {
  // A wrong upload.json fails here, before the report is marshalled or anything is sent.
  RVX_TRY_ASSIGN(const UploadTarget target, ReadUploadTarget(vars::UploadSettingsPath));
  return SendReportTo(report, target, vars::kStatsTimeoutSeconds);
}

util::Expected<void> SendReportTo(const ClickHouseReport& report, const std::string& url, long timeoutSeconds) {
  return SendReportTo(report, UploadTarget{url, {}, {}, {}}, timeoutSeconds);
}

util::Expected<void> SendReportTo(const ClickHouseReport& report, const UploadTarget& target, long timeoutSeconds) {
  if (report.Report == nullptr) return util::Unexpected(util::Error::New("FullReport field must not be nil"));
  // MarshalJSON checks only the report and its summary, so absent lists are refused here.
  if (!report.Report->Errors) return util::Unexpected(util::Error::New("ErrorReport field must not be nil"));
  if (!report.Report->Durations) return util::Unexpected(util::Error::New("DurationReport field must not be nil"));
  RVX_TRY_ASSIGN(const std::string body, MarshalJSON(report));

  util::PostRequest request;
  request.url = target.url;
  request.caFile = target.caFile;
  request.clientCertificate = target.clientCertificate;
  request.clientKey = target.clientKey;
  request.contentType = "application/json";
  request.body = body;
  request.timeout = std::chrono::seconds(timeoutSeconds);
  // The head alone decides; a body that never comes is not waited for.
  request.headOnly = true;
  auto answer = util::Post(request);
  if (!answer) {
    return util::Unexpected(
        util::Error::Wrap(std::move(answer.error()), fmt::format("Post request to {} failed", target.url)));
  }
  // Any other code, including other 2xx codes, counts as failure; the error carries the answer's
  // status.
  if (answer->code != 200) {
    return util::Unexpected(util::Error::New(fmt::format("Report didn't send succesfully: {}", answer->status)));
  }
  return {};
}

}  // namespace clickhousereporter
