#pragma once

// The JSON the `rvx` command prints for scripts: compact, the members of
// each object in ascending order of their keys, strings escaped only as
// JSON needs (a URL's "&" stays as it is), invalid UTF-8 as U+FFFD.

#include "util/jsonwrite.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace insightcli {

inline util::json::Writer JsonWriter() { return util::json::Writer(util::json::Escaping::Minimal); }

inline void IntOrNull(util::json::Writer& w, const std::optional<std::int64_t>& value) {
  if (value) {
    w.Int(*value);
  } else {
    w.Null();
  }
}

inline void DoubleOrNull(util::json::Writer& w, const std::optional<double>& value) {
  if (value) {
    w.Double(*value);
  } else {
    w.Null();
  }
}

inline void StringOrNull(util::json::Writer& w, const std::optional<std::string_view>& value) {
  if (value) {
    w.String(*value);
  } else {
    w.Null();
  }
}

}  // namespace insightcli
