#include "rvxsentry/dsn.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct GoodDsn {
  std::string text;
  std::string envelopeUrl;
};

TEST(DsnTest, WellFormedDsnsGiveTheirEnvelopeEndpoint) {
  const std::string key = kKey;
  const GoodDsn cases[] = {
      {"https://" + key + "@errors.example.com/42", "https://errors.example.com/api/42/envelope/"},
      {"http://" + key + "@127.0.0.1:38111/42", "http://127.0.0.1:38111/api/42/envelope/"},
      {"https://" + key + "@o1.ingest.example.com:8443/sentry/7",
       "https://o1.ingest.example.com:8443/sentry/api/7/envelope/"},
      {"http://" + key + "@[::1]:9000/1", "http://[::1]:9000/api/1/envelope/"},
      {"HTTPS://" + key + "@host/5", "https://host/api/5/envelope/"},
      {"https://" + key + ":0011223344556677@host/5", "https://host/api/5/envelope/"},
      {"https://0123456789ABCDEF0123456789ABCDEF@host/a/b/5", "https://host/a/b/api/5/envelope/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto dsn = rvxsentry::ParseDsn(c.text);
    ASSERT_TRUE(dsn.has_value());
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelopeUrl);
    EXPECT_EQ(dsn->text, c.text);
  }
}

TEST(DsnTest, AuthHeaderNamesVersionClientAndKey) {
  const auto dsn = rvxsentry::ParseDsn(std::string("https://") + kKey + "@host/42");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->publicKey, kKey);
  EXPECT_EQ(dsn->projectId, "42");
  EXPECT_EQ(dsn->AuthHeader("c/1"), std::string("Sentry sentry_version=7, sentry_client=c/1, sentry_key=") + kKey);

  const auto withSecret = rvxsentry::ParseDsn(std::string("https://") + kKey + ":abcd@host/42");
  ASSERT_TRUE(withSecret.has_value());
  EXPECT_EQ(withSecret->AuthHeader("c/1"),
            std::string("Sentry sentry_version=7, sentry_client=c/1, sentry_key=") + kKey + ", sentry_secret=abcd");
}

TEST(DsnTest, MalformedDsnsDoNotParse) {
  const std::string key = kKey;
  const std::string cases[] = {
      "", "not a dsn",
      "ftp://" + key + "@host/42",                         // scheme
      "https//" + key + "@host/42",                        // no ://
      "https://host/42",                                   // no key
      "https://@host/42",                                  // empty key
      "https://0123456789abcdef@host/42",                  // key too short
      "https://" + key + "0@host/42",                      // key too long
      "https://0123456789abcdef0123456789abcdeg@host/42",  // not hex
      "https://" + key + ":secret!@host/42",               // secret not hex
      "https://" + key + "@/42",                           // no host
      "https://" + key + "@host",                          // no project
      "https://" + key + "@host/",                         // empty project
      "https://" + key + "@host/42/",                      // trailing slash
      "https://" + key + "@host/project",                  // project not a number
      "https://" + key + "@host:0/42",                     // port out of range
      "https://" + key + "@host:65536/42",                 // port out of range
      "https://" + key + "@host:/42",                      // empty port
      "https://" + key + "@host:12ab/42",                  // port not a number
      "https://" + key + "@[::1/42",                       // unclosed bracket
      "https://" + key + "@host/42?x=1",                   // query
      "https://" + key + "@host/42#f",                     // fragment
      "https://" + key + "@ho st/42",                      // blank in host
      " https://" + key + "@host/42",                      // leading blank
      "https://" + key + "@host/42\n",                     // line end
      "https://" + key + "@host//42",                      // empty path segment
      "https://" + key + "@a@host/42",                     // two @
      // Forms libcurl would rewrite before use.
      "https://" + key + "@host:0443/42",  // port with a leading zero
      "https://" + key + "@1.2.3/42",      // short IPv4 form
      "https://" + key + "@8443/42",       // IPv4 address as a number
      "https://" + key + "@[::0]/42",      // IPv6 not in its shortest form
      "https://" + key + "@[1:2]/42",      // not an IPv6 address
      "https:/" + key + "@host/42",        // one slash
      "https://" + key + "@host/42?",      // empty query
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(rvxsentry::ParseDsn(c).has_value()) << "'" << c << "'";
  }
}

}  // namespace
