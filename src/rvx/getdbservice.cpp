#include "rvx/getdbservice.hpp"

#include "common/helpers.hpp"
#include "dbservice/sitestate.hpp"
#include "rvx/domainscollector.hpp"
#include "rvx/pinger.hpp"
#include "vars/vars.hpp"

#include <utility>

namespace rvx {

namespace {

// Closes `db` and gives `err`: the error that made us give up is the one
// reported, not a failure of the close after it.
util::Expected<std::unique_ptr<dbservice::DBService>> closeWith(dbservice::DBService& db, util::Error err) {
  (void)db.Close();
  return util::Unexpected(std::move(err));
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

}  // namespace rvx
