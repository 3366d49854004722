/*
 * Builds the fleet report for one day from a fixed series of ClickHouse queries on the uploads
 * table read with FINAL, each answered in JSONEachRow. The rows helper splits an answer into
 * parsed JSON rows, and num and str read fields into FleetDay, defaulting missing ones. Queries
 * run in order (totals, failing sites, failing servers, silent servers, trend, then history), and
 * the first failing query ends the call with its error.
 */
#include "collector/fleetquery.hpp"

#include "clickhouse/escape.hpp"
#include "collector/rows.hpp"
#include "util/jsonparse.hpp"

#include <fmt/format.h>

namespace collector {
namespace {

using util::json::Value;

// The rows of a JSONEachRow answer.
util::Expected<std::vector<Value>> rows(clickhouse::Client& client, const std::string& sql) {
  RVX_TRY_ASSIGN(const std::string answer, client.Query(sql + " FORMAT JSONEachRow"));
  std::vector<Value> out;
  std::string_view rest = answer;
  // Splits on newlines; a blank line, such as the empty remainder after a final newline, is
  // skipped, but any line that does not parse fails the whole answer.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto row = util::json::Parse(line);
    if (!row) return util::Unexpected(util::Error::Wrap(std::move(row).error(), "ClickHouse's answer"));
    out.push_back(std::move(*row));
  }
  return out;
}

std::int64_t num(const Value& row, std::string_view key) {
  const Value* v = row.Find(key);
  if (v == nullptr) return 0;
  // A number that arrives as a JSON string is read with strtoll; a missing or unreadable field
  // counts as 0.
  if (v->type == util::json::Type::String) return std::strtoll(v->text.c_str(), nullptr, 10);
  return v->Int().value_or(0);
}

std::string str(const Value& row, std::string_view key) {
  const Value* v = row.Find(key);
  return v != nullptr ? v->text : std::string();
}

DayTotals totalsOf(const Value& row) {
  return {str(row, "on_day"), num(row, "servers"), num(row, "count_all"), num(row, "count_failed"),
          num(row, "count_undone")};
}

ServerDay serverDayOf(const Value& row) {
  return {str(row, "server_id"),    str(row, "on_day"),       num(row, "count_all"),   num(row, "count_successful"),
          num(row, "count_failed"), num(row, "count_undone"), num(row, "average_time")};
}

}  // namespace

bool IsDay(std::string_view day) {
  // Checks only the shape, digits with dashes at positions 4 and 7; the values are not
  // range-checked here.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') return false;
  }
  return true;
}

util::Expected<FleetDay> QueryFleetDay(clickhouse::Client& client, std::string_view database, std::string_view day,
                                       std::string_view serverId, int top) {
  if (!IsDay(day)) return util::Unexpected(util::Error::New(fmt::format("\"{}\" is not a day (YYYY-MM-DD)", day)));
  const std::string table = fmt::format("{}.{} FINAL", database, kUploadsTable);
  const std::string d = fmt::format("toDate({})", clickhouse::SqlString(day));
  // The 30 days ending on the day itself: day > d - 30 excludes the 30th day back, so d - 29
  // through d.
  const std::string month = fmt::format("day > {} - 30 AND day <= {}", d, d);
  const std::string sums =
      "count() AS servers, sum(count_all) AS count_all, sum(count_failed) AS count_failed, "
      "sum(count_undone) AS count_undone";
  FleetDay fleet;
  // Set first so that an empty answer still leaves totals naming the asked day with zero counts.
  fleet.totals.day = std::string(day);
  RVX_TRY_ASSIGN(auto totals, rows(client, fmt::format("SELECT toString({}) AS on_day, {} FROM {} WHERE day = {}", d,
                                                       sums, table, d)));
  if (!totals.empty()) fleet.totals = totalsOf(totals[0]);

  // ARRAY JOIN unrolls each row's parallel error arrays into one row per failing URL, so sums and
  // distinct servers are per URL across the fleet; codes are the sorted union of the entries'
  // codes, and ties on failures are ordered by url.
  RVX_TRY_ASSIGN(auto sites,
                 rows(client, fmt::format("SELECT url, sum(n) AS failures, uniqExact(server_id) AS servers, "
                                          "arraySort(groupUniqArrayArray(entry_codes)) AS codes FROM {} "
                                          "ARRAY JOIN error_urls AS url, error_counts AS n, error_codes AS entry_codes "
                                          "WHERE day = {} GROUP BY url ORDER BY failures DESC, url LIMIT {}",
                                          table, d, top)));
  for (const auto& row : sites) {
    FailingSite site{str(row, "url"), num(row, "failures"), num(row, "servers"), {}};
    if (const Value* codes = row.Find("codes"); codes != nullptr) {
      for (const auto& c : codes->items) site.codes.push_back(c.Int().value_or(0));
    }
    fleet.failingSites.push_back(std::move(site));
  }

  RVX_TRY_ASSIGN(auto servers, rows(client, fmt::format("SELECT server_id, toString(day) AS on_day, count_all, "
                                                        "count_successful, count_failed, count_undone, average_time "
                                                        "FROM {} WHERE day = {} AND count_failed > 0 "
                                                        "ORDER BY count_failed DESC, server_id LIMIT {}",
                                                        table, d, top)));
  for (const auto& row : servers) fleet.failingServers.push_back(serverDayOf(row));

  // Servers whose latest day inside the window is before the day: seen in the window but not on
  // the day itself, oldest last day first.
  RVX_TRY_ASSIGN(auto silent,
                 rows(client, fmt::format("SELECT server_id, toString(max(day)) AS last FROM {} WHERE {} "
                                          "GROUP BY server_id HAVING max(day) < {} ORDER BY last, server_id LIMIT {}",
                                          table, month, d, top)));
  for (const auto& row : silent) fleet.silentServers.push_back({str(row, "server_id"), str(row, "last")});

  // Days with no uploads give no row, so the trend can have fewer than 30 entries.
  RVX_TRY_ASSIGN(auto trend, rows(client, fmt::format("SELECT toString(day) AS on_day, {} FROM {} WHERE {} "
                                                      "GROUP BY on_day ORDER BY on_day",
                                                      sums, table, month)));
  for (const auto& row : trend) fleet.trend.push_back(totalsOf(row));

  fleet.serverId = std::string(serverId);
  // The history query runs only for a named server, and its id is quoted with SqlString.
  if (!serverId.empty()) {
    RVX_TRY_ASSIGN(auto history, rows(client, fmt::format("SELECT server_id, toString(day) AS on_day, count_all, "
                                                          "count_successful, count_failed, count_undone, "
                                                          "average_time FROM {} WHERE server_id = {} AND {} "
                                                          "ORDER BY day",
                                                          table, clickhouse::SqlString(serverId), month)));
    for (const auto& row : history) fleet.history.push_back(serverDayOf(row));
  }
  return fleet;
}

}  // namespace collector
