#pragma once

// The Prometheus text exposition format: metric families, each written as
// one group (its HELP and TYPE lines, then its samples), label values
// escaped, numbers in the forms the format reads.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// `value` as a label value between its quotes: backslash, double quote and
// line feed escaped, invalid UTF-8 replaced by U+FFFD.
std::string EscapeLabelValue(std::string_view value);

// A sample value: shortest round-trip form, "+Inf", "-Inf" or "NaN".
std::string FormatValue(double value);

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// `{name="value",...}` of `labels`, "" when there are none.
std::string FormatLabels(const Labels& labels);

// One metric family whose samples are written to a temporary file as they
// come, so that families can be filled side by side in one pass over the
// sites and still go out as whole groups, in memory that does not grow with
// the sites.
class Family {
 public:
  // `type`: "counter", "gauge" or "histogram".
  Family(std::string name, std::string_view type, std::string_view help);
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  ~Family();

  const std::string& Name() const { return name_; }
  // False when its temporary file could not be made.
  bool Ready() const { return samples_ != nullptr; }
  // Adds the sample `<name><suffix>{labels} value`.
  void Add(std::string_view suffix, const Labels& labels, double value);
  void Add(const Labels& labels, double value) { Add("", labels, value); }
  // Writes the family (header and samples) to `out`; false on a write error.
  bool WriteTo(std::FILE* out);

 private:
  std::string name_;
  std::string header_;
  std::FILE* samples_ = nullptr;
};

}  // namespace metrics
