#pragma once

// Getting a day's statistics store ready for a probe run.

#include "dbservice/service.hpp"
#include "util/error.hpp"

#include <memory>
#include <string>

namespace probe {

// Opens the store at `dbPath` and, when it is not initialised yet, fills it
// with the URL list (vars::DomainsPath) and carries the sites' states over
// from the day before's store (a failure to carry them is reported, and the
// sites start unknown). On success the caller owns the open
// store and must close it; on failure nothing is left open and the error of
// opening, of the initialisation test, of reading the list or of Init is given.
// A list that cannot be read whole leaves the store uninitialised.
// A store that SQLite calls damaged (not a database, corrupt) or whose
// tables are not the store's is moved aside (probe::MoveStoreAside), said once
// with both paths (ReportRunError) and replaced by a new store, filled as
// above; a store this process opened before and that has vanished since is
// said once as such, and a new one begun. The store given does the same for
// damage or a loss that the run's outcomes meet (probe::RecoveringStore).
util::Expected<std::unique_ptr<dbservice::DBService>> getDBService(const std::string& dbPath);

// The same with the URL list at `domainsPath`.
util::Expected<std::unique_ptr<dbservice::DBService>> getDBService(const std::string& dbPath,
                                                                   const std::string& domainsPath);

// The same with the sites' state rules and the sink of their transitions.
util::Expected<std::unique_ptr<dbservice::DBService>> getDBService(const std::string& dbPath,
                                                                   const std::string& domainsPath,
                                                                   const dbservice::StateTracking& tracking);

}  // namespace probe
