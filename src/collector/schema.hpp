#pragma once

// The collector's tables, created by the collector itself, in SQL that the
// oldest ClickHouse we run on (18.16) and current releases both take: no
// TTL, codecs, CTEs, window or JSON functions, or query parameters.

#include "clickhouse/client.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace collector {

// The columns of table uploads, as CREATE TABLE lists them: for the tables
// of a sharded or replicated set-up made by hand.
std::string_view UploadsColumns();

// Creates `database` and the tables uploads and refusals when they are
// missing; existing tables (a sharded or replicated set-up made by hand) are
// left as they are.
util::Expected<void> CreateSchema(clickhouse::Client& client, std::string_view database);

// Drops the whole months of both tables that ended over `retentionDays`
// before `nowUs`; the months dropped, as YYYYMM joined by ",".
util::Expected<std::string> DropExpiredMonths(clickhouse::Client& client, std::string_view database, int retentionDays,
                                              std::int64_t nowUs);

}  // namespace collector
