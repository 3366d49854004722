/*
 * Checks StandardStatusText: known codes get "code phrase", while unknown codes and 0 come back as
 * the bare number.
 */
#include "util/httpstatus.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(StandardStatusTextTest, CodeWithItsStandardPhraseOrAlone) {
  struct Case {
    long code;
    const char* want;
  };
  for (const Case& c :
       {Case{200, "200 OK"}, Case{201, "201 Created"}, Case{404, "404 Not Found"}, Case{418, "418 I'm a teapot"},
        Case{511, "511 Network Authentication Required"}, Case{299, "299"}, Case{599, "599"}, Case{0, "0"}}) {
    EXPECT_EQ(StandardStatusText(c.code), c.want) << c.code;
  }
}

}  // namespace
}  // namespace util
