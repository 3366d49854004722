#pragma once

// Package-internal: the parts of the mail sender around one libcurl exchange
// (the webhook posts through util::Post).

#include "util/curl.hpp"
#include "util/error.hpp"

#include <chrono>
#include <stop_token>
#include <string>

namespace alerts {

// An easy handle set up for one bounded exchange: the whole-exchange
// time-out, the options every handle sets, a progress callback that ends it
// when `stop` is requested (`stop` must outlive the exchange), only
// `protocols`, no redirects. An error naming the option libcurl refused.
util::Expected<util::CurlEasy> newExchange(const std::string& url, const char* protocols,
                                           std::chrono::milliseconds timeout, const std::stop_token& stop,
                                           char* errorBuffer);

// The text of a failed exchange: libcurl's own message, "stopped" when a
// stop ended it.
util::Error exchangeError(CURLcode rc, const char* errorBuffer, const std::stop_token& stop);

}  // namespace alerts
