#pragma once

// `rvx_collector report`: the fleet's day as text, JSON or one
// self-contained HTML page.

#include "collector/fleetquery.hpp"
#include "collector/settings.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace collectorcli {

enum class ReportForm { Text, Json, Html };

// The report in each form.
std::string ReportText(const collector::FleetDay& fleet);
std::string ReportJson(const collector::FleetDay& fleet);
std::string ReportHtml(const collector::FleetDay& fleet);

// Runs `report` with its arguments (after the word "report"); prints the
// report on standard output. Exit status 0, 1 when ClickHouse cannot
// answer, 2 for a usage error.
int Report(const collector::Settings& settings, const std::vector<std::string_view>& args);

}  // namespace collectorcli
