#include "util/httphead.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

TEST(StatusTextTest, ReasonComesFromTheLineAsSentOrTheStandardPhrase) {
  struct Case {
    long version;
    const char* line;
    long code;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {CURL_HTTP_VERSION_1_1, "HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
           // Trailing blanks belong to the phrase: the store keeps the text as the site sent it.
           {CURL_HTTP_VERSION_1_0, "HTTP/1.0 200 Fine, thanks \r\n", 200, "200 Fine, thanks "},
           {CURL_HTTP_VERSION_1_1, "HTTP/1.1 201 Created \r\n", 201, "201 Created "},
           {CURL_HTTP_VERSION_1_1, "HTTP/1.1 404\r\n", 404, "404"},
           {CURL_HTTP_VERSION_1_1, "HTTP/1.1\r\n", 404, "404"},
           {CURL_HTTP_VERSION_1_1, "HTTP/1.1  500 Oops\r\n", 500, "500 Oops"},
           {CURL_HTTP_VERSION_2_0, "HTTP/2 404 \r\n", 404, "404 Not Found"},
           {CURL_HTTP_VERSION_3, "HTTP/3 503 \r\n", 503, "503 Service Unavailable"},
           {CURL_HTTP_VERSION_2_0, "HTTP/2 599 \r\n", 599, "599"},
       }) {
    EXPECT_EQ(StatusText(c.version, c.line, c.code), c.want) << c.line;
  }
}

// The head after a 100 Continue and a proxy's chatter is the final answer's,
// and only a final answer's blank line completes it.
TEST(ResponseHeadTest, EachStatusLineStartsAHeadAndOnlyAFinalOneCompletes) {
  ResponseHead head;
  EXPECT_EQ(head.Take("HTTP/1.1 100 Continue\r\n").kind, HeadLine::Kind::Status);
  EXPECT_TRUE(head.Informational());
  EXPECT_EQ(head.Take("\r\n").kind, HeadLine::Kind::End);
  EXPECT_FALSE(head.Complete());

  EXPECT_EQ(head.Take("HTTP/1.1 429 Too Many Requests \r\n").kind, HeadLine::Kind::Status);
  EXPECT_EQ(head.StatusLine(), "HTTP/1.1 429 Too Many Requests ");
  EXPECT_EQ(head.Code(), 429);
  const HeadLine field = head.Take("retry-after: \t 60 \r\n");
  EXPECT_EQ(field.kind, HeadLine::Kind::Field);
  EXPECT_EQ(field.name, "retry-after");
  EXPECT_EQ(field.value, "60");
  const HeadLine empty = head.Take("Location:\r\n");
  EXPECT_EQ(empty.kind, HeadLine::Kind::Field);
  EXPECT_EQ(empty.value, "");
  EXPECT_EQ(head.Take("no colon here\r\n").kind, HeadLine::Kind::Other);
  EXPECT_FALSE(head.Complete());
  EXPECT_EQ(head.Take("\r\n").kind, HeadLine::Kind::End);
  EXPECT_TRUE(head.Complete());

  // A redirect followed: the next answer starts over.
  head.Take("HTTP/2 200 \r\n");
  EXPECT_FALSE(head.Complete());
  EXPECT_EQ(head.Code(), 200);
}

TEST(ResponseHeadTest, BlankLineBeforeAnyStatusCompletesNothing) {
  ResponseHead head;
  head.Take("\r\n");
  EXPECT_FALSE(head.Complete());
  EXPECT_EQ(head.Code(), 0);
}

}  // namespace
}  // namespace util
