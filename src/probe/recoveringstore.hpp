#pragma once

// The day's store as a probe run writes it: when a group of outcomes finds
// the store's file damaged (SQLite calls it corrupt or not a database, or
// its tables are no longer the store's) or gone, the file is moved aside
// (never deleted) or its loss said, a new store is begun at the same path
// at once, and the outcomes that failed are recorded in it. Without this,
// every outcome of the rest of the run, and of each later run, failed on
// its own line.

#include "dbservice/service.hpp"
#include "util/error.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace probe {

// Opens the store anew at the same path, filled as a new day's store is.
using StoreOpener = std::function<util::Expected<std::unique_ptr<dbservice::DBService>>()>;

class RecoveringStore final : public dbservice::DBService {
 public:
  // `db` is the open store at `path`; `reopen` begins a new one there, and
  // `vanished` is called when the file was found gone and no new store
  // could be begun: the writer then says the loss, and no one after it.
  RecoveringStore(std::unique_ptr<dbservice::DBService> db, std::string path, StoreOpener reopen,
                  std::function<void()> vanished);

  util::Expected<void> Close() override;
  util::Expected<common::SummaryReport> GetSummaryReport() override;
  util::Expected<std::vector<common::DurationReport>> GetTopDurationReports(std::int64_t n) override;
  util::Expected<std::vector<common::ErrorReport>> GetTopErrorReports(std::int64_t n) override;
  util::Expected<std::vector<std::string>> GetUrls() override;
  util::Expected<void> Init(const std::vector<std::string>& urls) override;
  util::Expected<void> InitFrom(const dbservice::UrlSource& source) override;
  util::Expected<bool> IsInitialized() override;
  // As DBService's; when the group finds the file damaged or gone, the
  // store is replaced (said once, with both paths for a damaged file) and
  // the outcomes that failed are recorded in the new store, their answers
  // being those of the new store. A file that cannot be moved aside, or a
  // new store that cannot be begun, is said once and the answers stay the
  // old store's.
  std::vector<util::Expected<void>> UpdateStatistics(std::span<const common::Outcome> outcomes) override;

 private:
  // Replaces the store after a write failed with `failure`; false when the
  // file is neither damaged nor gone, or no new store could be had.
  bool replace(const util::Error& failure);

  std::mutex mu_;  // the store may be replaced while another thread uses it
  std::unique_ptr<dbservice::DBService> db_;
  std::string path_;
  StoreOpener reopen_;
  std::function<void()> vanished_;
  bool gaveUp_ = false;
};

}  // namespace probe
