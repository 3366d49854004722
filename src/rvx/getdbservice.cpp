#include "rvx/getdbservice.hpp"

#include "rvx/domainscollector.hpp"
#include "vars/vars.hpp"

#include <utility>
#include <vector>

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

  // Every URL in file order, duplicates and empty texts included: Init keeps
  // one row per distinct URL.
  std::vector<std::string> urls;
  const DomainCollector collector(domainsPath, [&urls](const std::string& url) -> util::Expected<void> {
    urls.push_back(url);
    return {};
  });
  if (auto read = collector.Start(); !read) return closeWith(*db, std::move(read).error());
  if (auto init = db->Init(urls); !init) return closeWith(*db, std::move(init).error());
  return db;
}

}  // namespace rvx
