#include "probe/recoveringstore.hpp"

#include "probe/damagedstore.hpp"
#include "probe/pinger.hpp"
#include "util/sqlite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace probe {

namespace {

// The damage `failure` names, or that a look at the file finds. A busy or
// full store is not looked at: its file is whole, and the look would wait
// out the same lock.
Damage damageOf(const util::Error& failure, const std::string& path) {
  if (util::Is(failure, util::sqlite::kCorrupt)) return Damage::Corrupt;
  if (util::Is(failure, util::sqlite::kNotADatabase)) return Damage::NotADatabase;
  if (util::Is(failure, util::sqlite::kBusy) || util::Is(failure, util::sqlite::kFull)) return Damage::None;
  return DiagnoseStore(path, /*thorough=*/false);
}

}  // namespace

RecoveringStore::RecoveringStore(std::unique_ptr<dbservice::DBService> db, std::string path, StoreOpener reopen,
                                 std::function<void()> vanished)
    : db_(std::move(db)), path_(std::move(path)), reopen_(std::move(reopen)), vanished_(std::move(vanished)) {}

util::Expected<void> RecoveringStore::Close() {
  std::lock_guard lock(mu_);
  return db_->Close();
}

util::Expected<common::SummaryReport> RecoveringStore::GetSummaryReport() {
  std::lock_guard lock(mu_);
  return db_->GetSummaryReport();
}

util::Expected<std::vector<common::DurationReport>> RecoveringStore::GetTopDurationReports(std::int64_t n) {
  std::lock_guard lock(mu_);
  return db_->GetTopDurationReports(n);
}

util::Expected<std::vector<common::ErrorReport>> RecoveringStore::GetTopErrorReports(std::int64_t n) {
  std::lock_guard lock(mu_);
  return db_->GetTopErrorReports(n);
}

util::Expected<std::vector<std::string>> RecoveringStore::GetUrls() {
  std::lock_guard lock(mu_);
  return db_->GetUrls();
}

util::Expected<void> RecoveringStore::Init(const std::vector<std::string>& urls) {
  std::lock_guard lock(mu_);
  return db_->Init(urls);
}

util::Expected<void> RecoveringStore::InitFrom(const dbservice::UrlSource& source) {
  std::lock_guard lock(mu_);
  return db_->InitFrom(source);
}

util::Expected<bool> RecoveringStore::IsInitialized() {
  std::lock_guard lock(mu_);
  return db_->IsInitialized();
}

std::vector<util::Expected<void>> RecoveringStore::UpdateStatistics(std::span<const common::Outcome> outcomes) {
  std::lock_guard lock(mu_);
  auto answers = db_->UpdateStatistics(outcomes);
  const auto failed = std::find_if(answers.begin(), answers.end(), [](const auto& a) { return !a.has_value(); });
  if (failed == answers.end() || !replace(failed->error())) return answers;
  std::vector<common::Outcome> again;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i]) continue;
    again.push_back(outcomes[i]);
    at.push_back(i);
  }
  auto retried = db_->UpdateStatistics(again);
  for (std::size_t k = 0; k < at.size() && k < retried.size(); ++k) answers[at[k]] = std::move(retried[k]);
  return answers;
}

bool RecoveringStore::replace(const util::Error& failure) {
  if (gaveUp_) return false;
  std::error_code ec;
  const bool gone = !std::filesystem::exists(path_, ec) && !ec;
  const Damage damage = gone ? Damage::None : damageOf(failure, path_);
  if (!gone && damage == Damage::None) return false;
  // Once a replacement failed, the run's outcomes go to the old store (and
  // fail) instead of each trying again.
  gaveUp_ = true;
  // Closed first: the connection's last close removes the log and index
  // beside the file by their names, which the new store would otherwise
  // take up. A store that cannot be replaced stays closed: a vanished one
  // then answers each outcome as not initialized, which the writer says
  // once as the store's loss.
  (void)db_->Close();
  std::string said;
  if (gone) {
    said = fmt::format("the day's store {} vanished during the run", path_);
  } else {
    auto aside = MoveStoreAside(path_, damage);
    if (!aside) {
      ReportRunError(util::Error::Wrap(
          std::move(aside).error(),
          fmt::format("the day's store {} is {} and cannot be moved aside", path_, DamageDescription(damage))));
      return false;
    }
    said = fmt::format("the day's store {} is {}: moved aside to {}", path_, DamageDescription(damage), *aside);
  }
  auto reopened = reopen_();
  if (!reopened) {
    if (gone) vanished_();
    if (!gone) ReportRunError(util::Error::Wrap(std::move(reopened).error(), said + "; a new store cannot be begun"));
    return false;
  }
  db_ = std::move(*reopened);
  gaveUp_ = false;
  ReportRunError(
      util::Error::New(said + (gone ? "; the run goes on in a new store" : "; the day goes on in a new store")));
  return true;
}

}  // namespace probe
