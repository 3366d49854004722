#pragma once

// The site_state table read back (sitestate.hpp writes it), for the
// metrics: each site's state now with its URL, one site at a time.

#include "dbservice/sitestate.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace dbservice {

struct SiteStateNow {
  std::string url;
  SiteState state = SiteState::Unknown;
  std::optional<std::int64_t> since;  // seconds since the epoch; nothing while unknown
};

// Hands each site of the store at `path` that has a state to `each`, in the
// list's order, without writing to the store; a store without the table
// hands out none. An error of `each` ends the reading and is given back.
util::Expected<void> ReadStates(const std::string& path,
                                const std::function<util::Expected<void>(const SiteStateNow&)>& each);

}  // namespace dbservice
