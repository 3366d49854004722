#pragma once

// Package-internal configuration helpers, for the daily report and for tests.

#include "api/config.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string_view>

namespace api {

// ReportTop of vars::ConfigPath, unbounded (0 and negatives are handed on);
// ReadConfig's error otherwise.
util::Expected<std::int64_t> getTopNumber();

// Reads `text`, exactly one JSON value, over `config` by the configuration's
// reading rules. On error `config` may hold some of the text's values: values
// of the right type are taken even when another key's value is refused.
util::Expected<void> parseConfig(std::string_view text, RVXConfig& config);

}  // namespace api
