#include "rvx/getdbservice.hpp"

#include "rvx/domainscollector.hpp"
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
  RVX_TRY_ASSIGN(std::unique_ptr<dbservice::DBService> db, dbservice::New(dbPath));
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
  return db;
}

}  // namespace rvx
