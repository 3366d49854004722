#pragma once

// The statistics store of one day: one SQLite file holding a row of counters
// per URL, the kinds of error answers met and which URL returned which kind.

#include "common/durationreport.hpp"
#include "common/errorreport.hpp"
#include "common/outcome.hpp"
#include "common/summaryreport.hpp"
#include "dbservice/sitestate.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dbservice {

// The kinds of the store's own errors, for callers that must tell them apart
// (util::Is): a store without its file or its schema ("database is not
// initialized"), and a report query asked for fewer than one entry ("n must
// be > 0").
inline constexpr util::Kind kNotInitialized{"NotInitializedError"};
inline constexpr util::Kind kBadTopNumber{"BadTopNumberError"};

// A list of URLs read on demand: it calls `add` with each URL in order and
// stops at the first error, its own or add's, which it gives.
using UrlSink = std::function<util::Expected<void>(const std::string& url)>;
using UrlSource = std::function<util::Expected<void>(const UrlSink& add)>;

// The store's interface. One handle may be shared by many threads: its single
// connection lets one statement or transaction through at a time.
class DBService {
 public:
  virtual ~DBService() = default;

  // Closes the handle; later operations fail.
  virtual util::Expected<void> Close() = 0;
  // The day's totals; "database is not initialized" on a store without schema.
  virtual util::Expected<common::SummaryReport> GetSummaryReport() = 0;
  // At most `n` URLs with a success, slowest first; "n must be > 0" when n < 1.
  virtual util::Expected<std::vector<common::DurationReport>> GetTopDurationReports(std::int64_t n) = 0;
  // The most failing `n` URLs with their error kinds; "n must be > 0" when n < 1.
  virtual util::Expected<std::vector<common::ErrorReport>> GetTopErrorReports(std::int64_t n) = 0;
  // Every URL row in id order.
  virtual util::Expected<std::vector<std::string>> GetUrls() = 0;
  // Creates the schema and one row per distinct URL, unless already initialised.
  virtual util::Expected<void> Init(const std::vector<std::string>& urls) = 0;
  // Init with the URLs that `source` hands to its argument one by one, so the
  // list is never held whole. The schema and the rows are written in one
  // transaction: a source or insert that fails part-way leaves the store as
  // it was, and its error is given. The source is not called on a store that
  // is initialised already.
  virtual util::Expected<void> InitFrom(const UrlSource& source) = 0;
  // True when the file exists and holds the schema.
  virtual util::Expected<bool> IsInitialized() = 0;
  // Adds a group of outcomes in one transaction, in order, each inside a
  // savepoint of its own, and with each moves its site's state on
  // (dbservice/sitestate.hpp); the transitions made are published once the
  // transaction has committed. The answer has one entry per outcome. An outcome
  // that fails to record is rolled back alone (nothing of it is kept) and its
  // entry is its error; every other outcome is kept whole. On a full disk
  // the store empties its log into the file and tries again; a group that
  // still cannot be committed as one is recorded outcome by outcome, so only
  // the outcomes that fail on their own are lost. A store that cannot be
  // written at all (no file, no schema, locked) gives every entry its error.
  // An outcome's detail goes into the insight tables (dbservice/insight.hpp
  // reads them).
  virtual std::vector<util::Expected<void>> UpdateStatistics(std::span<const common::Outcome> outcomes) = 0;
  // One outcome as a group of its own.
  util::Expected<void> UpdateStatistic(const common::Outcome& outcome);
};

// Opens (creating when missing) the store at `path`; no table is created.
// Its sites' states change by the default rules and no one is told.
util::Expected<std::unique_ptr<DBService>> New(const std::string& path);
// The same with the state rules and the sink of the transitions `tracking`.
util::Expected<std::unique_ptr<DBService>> New(const std::string& path, const StateTracking& tracking);

}  // namespace dbservice
