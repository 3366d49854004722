#pragma once

// The configuration file: tunable values of both programs, read anew at every
// use, with built-in defaults standing in for an absent or damaged file. No
// value is range-checked; the consumer of a value decides what it means.

#include "util/error.hpp"
#include "util/jsonwrite.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace api {

struct RVXConfig {
  std::int64_t PingInterval = 0;     // "ping_interval": minutes between probe runs, and a run's window
  std::int64_t PingConnections = 0;  // "ping_connections": parallel probe workers of a run
  std::int64_t PingTimeout = 0;      // "ping_timeout": seconds allowed for one probe request
  std::int64_t ReportTop = 0;        // "report_top": length of each top list of the daily report
  std::string ReportEmail;           // "report_email": the report's recipient, only handed out

  bool operator==(const RVXConfig&) const = default;
};

// The built-in defaults: 30, 10, 10, 4 and the empty e-mail.
const RVXConfig& DefaultConfig();

// Writes `config` as an object of all five keys in field order.
void WriteJSON(util::json::Writer& writer, const RVXConfig& config);
// The compact JSON text of `config`, e.g. for the defaults
// {"ping_interval":30,"ping_connections":10,"ping_timeout":10,"report_top":4,"report_email":""}.
std::string MarshalJSON(const RVXConfig& config);

// Reads the configuration file at `path`. An absent file, or one whose content
// is not a valid configuration, gives the defaults without error; a key the
// file lacks reads as zero (or empty), not as its default. Errors: "Error
// check config" when the existence test itself fails (e.g. a component of
// the path is not a directory), or the read error when the file cannot be
// read (e.g. it is a directory).
util::Expected<RVXConfig> ReadConfig(const std::string& path);

// Merges the JSON object in `text` over the configuration at `path` (the
// defaults when it is absent or damaged) and writes all five keys back.
// Readers never meet a half-written file: the new file is written beside it
// and renamed over it; a new file gets mode 0600, a replaced one keeps its
// mode and owner. Changes are serialised by a lock on "<path>.lock", so
// concurrent changes all land; one that finds the lock held over 10 s fails.
// Errors: ReadConfig's, the parse error of `text` (nothing is written), the
// lock wait, or the write error (e.g. the directory is missing).
util::Expected<void> WriteConfig(const std::string& path, std::string_view text);

// The configuration of vars::ConfigPath as compact JSON text (the defaults
// when the file is absent or damaged). Errors: "Error check config" when the
// existence test fails; "RVXConfig is absent or corrupted" when it cannot be read.
util::Expected<std::string> GetConfig();

// ReportEmail of vars::ConfigPath, possibly empty; ReadConfig's error otherwise.
util::Expected<std::string> GetReceiverEmail();

}  // namespace api
