#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(Utf8Test, ValidSequencesDecodeToTheirCodePointAndInvalidOnesToNothing) {
  struct Case {
    std::string in;
    char32_t codePoint;  // 0 with length 0: invalid
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc3\xa9!", U'\u00e9', 2},
      {"\xe2\x80\xa8", U'\u2028', 3},
      {"\xef\xbf\xbd", U'\ufffd', 3},
      {"\xf0\x9f\x98\x80", U'\U0001f600', 4},
      {"\xf4\x8f\xbf\xbf", U'\U0010ffff', 4},
      {"", 0, 0},
      {"\x80", 0, 0},              // a continuation byte first
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\xe2\x82", 0, 0},          // cut short
      {"\xc3"
       "a",
       0, 0},  // not followed by a continuation byte
  };
  for (const Case& c : cases) {
    const auto decoded = DecodeUtf8(c.in);
    if (c.length == 0) {
      EXPECT_FALSE(decoded.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << c.in;
    EXPECT_EQ(decoded->codePoint, c.codePoint) << c.in;
    EXPECT_EQ(decoded->length, c.length) << c.in;
    std::string encoded;
    AppendUtf8(encoded, c.codePoint);
    EXPECT_EQ(encoded, c.in.substr(0, c.length));
  }
}

}  // namespace
}  // namespace util
