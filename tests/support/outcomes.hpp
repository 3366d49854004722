#pragma once

// Outcomes as a probe hands them to the store's writer, for the tests that
// write a day's store the way the daemon does.

#include "common/probedetail.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

// A done probe of `url`: 200 after `micros`, any other code a failure
// recorded as "523 Origin Is Unreachable" with no time.
inline common::Result Outcome(const std::string& url, std::int64_t code, std::int64_t micros) {
  common::Result r;
  r.URL = url;
  r.Done = true;
  r.StatusCode = code;
  r.Status = code == 200 ? "200 OK" : "523 Origin Is Unreachable";
  r.HasError = code != 200;
  r.Duration = code == 200 ? micros * 1000 : 0;
  return r;
}

// Its detail: ended now after `total` (dns 2 ms, connect 1 ms, TLS 3 ms, the
// rest to the first byte), answered unless `cause` stopped it, with
// `certificate` when one was shown.
inline common::ProbeDetail Detail(std::chrono::microseconds total, common::Cause cause,
                                  std::optional<common::Certificate> certificate = std::nullopt) {
  using namespace std::chrono_literals;
  common::ProbeDetail d;
  d.cause = cause;
  d.responded = cause == common::Cause::None;
  d.phases = {.dns = 2ms, .connect = 1ms, .tls = 3ms, .firstByte = total - 8ms, .total = total};
  d.finishedAt = std::chrono::system_clock::now();
  d.certificate = std::move(certificate);
  return d;
}

}  // namespace testsupport
