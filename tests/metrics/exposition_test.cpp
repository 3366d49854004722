/*
 * Checks the exposition helpers. Label values must have backslash, quote and newline escaped, an
 * invalid byte replaced and a valid multibyte sequence kept. Numbers must print in the special
 * forms for infinities and NaN, and whole numbers without a decimal part.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TEST(ExpositionTest, LabelValuesAreEscapedAndValidUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"https://shop.example/", "https://shop.example/"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  // Streams the input so a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(metrics::EscapeLabelValue(c.in), c.out) << c.in;
}

TEST(ExpositionTest, ValuesInTheFormsTheFormatReads) {
  EXPECT_EQ(metrics::FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(metrics::FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(metrics::FormatValue(std::nan("")), "NaN");
  EXPECT_EQ(metrics::FormatValue(3), "3");
  // A ten-digit whole value must print in full, not in exponent form.
  EXPECT_EQ(metrics::FormatValue(1893456000), "1893456000");
  EXPECT_EQ(metrics::FormatValue(0.0214), "0.0214");
}

}  // namespace
