#include "probe/getdbservice.hpp"

#include "common/helpers.hpp"
#include "dbservice/sitestate.hpp"
#include "probe/damagedstore.hpp"
#include "probe/domainscollector.hpp"
#include "probe/pinger.hpp"
#include "probe/recoveringstore.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace probe {

namespace {

// Closes `db` and gives `err`: the error that made us give up is the one
// reported, not a failure of the close after it.
util::Expected<std::unique_ptr<dbservice::DBService>> closeWith(dbservice::DBService& db, util::Error err) {
  (void)db.Close();
  return util::Unexpected(std::move(err));
}

util::Expected<std::unique_ptr<dbservice::DBService>> openStore(const std::string& dbPath,
                                                                const std::string& domainsPath,
                                                                const dbservice::StateTracking& tracking);

bool storeExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) || ec;
}

// The stores this process has opened. A store that opened well has its
// schema looked at every run (a few reads), every page only the first time,
// since reading them all costs as much as the store is large.
class SeenStores {
 public:
  bool Seen(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
  }
  // A store whose loss was said already: not said again when the next run
  // finds it gone.
  void Forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  Damage CheckOpened(const std::string& path) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = paths_.insert(path).second;
    }
    return DiagnoseStore(path, /*thorough=*/first);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

SeenStores& seenStores() {
  static SeenStores seen;
  return seen;
}

}  // namespace

util::Expected<std::unique_ptr<dbservice::DBService>> getDBService(const std::string& dbPath) {
  return getDBService(dbPath, vars::DomainsPath);
}

util::Expected<std::unique_ptr<dbservice::DBService>> getDBService(const std::string& dbPath,
                                                                   const std::string& domainsPath) {
  return getDBService(dbPath, domainsPath, dbservice::StateTracking{});
}

util::Expected<std::unique_ptr<dbservice::DBService>> getDBService(const std::string& dbPath,
                                                                   const std::string& domainsPath,
                                                                   const dbservice::StateTracking& tracking) {
  // Said once: the store made now is seen from the next run on.
  if (seenStores().Seen(dbPath) && !storeExists(dbPath)) {
    ReportRunError(util::Error::New("the day's store " + dbPath + " vanished since it was opened; a new one is begun"));
  }
  auto opened = openStore(dbPath, domainsPath, tracking);
  const Damage damage = opened ? seenStores().CheckOpened(dbPath) : DiagnoseStore(dbPath, /*thorough=*/true);
  if (damage != Damage::None) {
    if (opened) {
      (void)(*opened)->Close();
      opened->reset();
    }
    RVX_TRY_ASSIGN(const std::string aside, MoveStoreAside(dbPath, damage));
    ReportRunError(
        util::Error::New(fmt::format("the day's store {} is {}: moved aside to {}; the day goes on in a new store",
                                     dbPath, DamageDescription(damage), aside)));
    opened = openStore(dbPath, domainsPath, tracking);
  }
  if (!opened) return opened;
  return std::make_unique<RecoveringStore>(
      std::move(*opened), dbPath, [=] { return openStore(dbPath, domainsPath, tracking); },
      [dbPath] { seenStores().Forget(dbPath); });
}

namespace {

util::Expected<std::unique_ptr<dbservice::DBService>> openStore(const std::string& dbPath,
                                                                const std::string& domainsPath,
                                                                const dbservice::StateTracking& tracking) {
  RVX_TRY_ASSIGN(std::unique_ptr<dbservice::DBService> db, dbservice::New(dbPath, tracking));
  auto initialized = db->IsInitialized();
  if (!initialized) return closeWith(*db, std::move(initialized).error());
  if (*initialized) return db;

  // Every URL in file order, duplicates and empty texts included, read
  // straight into the store, which keeps one row per distinct URL.
  auto init = db->InitFrom([&domainsPath](const dbservice::UrlSink& add) {
    const DomainCollector collector(domainsPath, add);
    return collector.Start();
  });
  if (!init) return closeWith(*db, std::move(init).error());
  // Probing goes on without yesterday's states: its sites start unknown.
  if (const auto before = common::GetDBPathBefore(dbPath)) {
    if (auto carried = dbservice::CarryState(*before, dbPath); !carried) {
      ReportRunError(
          util::Error::Wrap(std::move(carried).error(), "cannot carry the sites' states over from " + *before));
    }
  }
  return db;
}

}  // namespace

}  // namespace probe
