/*
 * Produces the Prometheus text exposition. Helper functions escape label values and format
 * numbers. Each Family formats its HELP/TYPE header once and appends sample lines to a temporary
 * file as Add is called. WriteTo then copies the header and the buffered samples to the output as
 * one group.
 */
#include "metrics/exposition.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cmath>

namespace metrics {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const auto c = util::DecodeUtf8(value);
    if (!c) {
      // A byte that starts no valid sequence becomes one U+FFFD and only that byte is skipped:
      // "a\xffb" gives a, U+FFFD, b.
      out += util::kReplacementUtf8;
      value.remove_prefix(1);
      continue;
    }
    if (c->codePoint == '\\') {
      out += "\\\\";
    } else if (c->codePoint == '"') {
      out += "\\\"";
    } else if (c->codePoint == '\n') {
      out += "\\n";
    } else {
      out += value.substr(0, c->length);
    }
    value.remove_prefix(c->length);
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

std::string FormatLabels(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    out += fmt::format("{}{}=\"{}\"", i > 0 ? "," : "", labels[i].first, EscapeLabelValue(labels[i].second));
  }
  return out + "}";
}

Family::Family(std::string name, std::string_view type, std::string_view help)
    : name_(std::move(name)),
      header_(fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n", name_, help, type)),
      samples_(std::tmpfile()) {}

Family::~Family() {
  if (samples_ != nullptr) std::fclose(samples_);
}

void Family::Add(std::string_view suffix, const Labels& labels, double value) {
  // Without a temporary file, samples are dropped silently; callers check Ready first.
  if (samples_ == nullptr) return;
  fmt::print(samples_, "{}{}{} {}\n", name_, suffix, FormatLabels(labels), FormatValue(value));
}

bool Family::WriteTo(std::FILE* out) {
  if (samples_ == nullptr || std::fflush(samples_) != 0 || std::ferror(samples_) != 0) return false;
  if (std::fputs(header_.c_str(), out) < 0) return false;
  // Needed before reading back what was written on the same stream, and it starts the copy at the
  // first sample.
  std::rewind(samples_);
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, samples_)) > 0) {
    if (std::fwrite(buffer, 1, n, out) != n) return false;
  }
  return std::ferror(samples_) == 0;
}

}  // namespace metrics
