/*
 * Tests ReadSettings on an alerts.json file. The tests cover the defaults when the file is absent,
 * and reading of every known key. They also check that each kind of mistake is refused with an
 * error whose message quotes the offending key, or describes the whole document when no single key
 * is to blame.
 */
#include "alerts/settings.hpp"

#include "support/tempdir.hpp"

#include <gtest/gtest.h>

namespace {

using alerts::ReadSettings;
using alerts::Settings;

TEST(AlertSettings, AbsentFileGivesDefaultsWithoutDestination) {
  testsupport::TempDir dir;
  const auto settings = ReadSettings(dir.File("alerts.json"));
  ASSERT_TRUE(settings) << settings.error().Message();
  // With no file, nothing names a mail address, webhook or command, so the defaults come with no
  // destination.
  EXPECT_EQ(settings->DownAfter, 2);
  EXPECT_EQ(settings->UpAfter, 1);
  EXPECT_EQ(settings->RemindMinutes, 0);
  EXPECT_EQ(settings->CertificateDays, 14);
  EXPECT_EQ(settings->Smtp, "smtp://localhost:25");
  EXPECT_FALSE(settings->HasDestination());
}

TEST(AlertSettings, EveryKeyIsRead) {
  testsupport::TempDir dir;
  // Sets every key at once to values that differ from the defaults, so a key that was not read
  // would show up as a default.
  testsupport::WriteFile(dir.File("alerts.json"),
                         R"({"down_after":3,"up_after":2,"remind_minutes":60,"certificate_days":7,)"
                         R"("mail_to":["a@example.org","b@example.org"],"smtp":"smtps://mail.example.org:465",)"
                         R"("webhook":"https://hooks.example.org/x","command":["/usr/local/bin/page","--now"]})");
  const auto s = ReadSettings(dir.File("alerts.json"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->DownAfter, 3);
  EXPECT_EQ(s->UpAfter, 2);
  EXPECT_EQ(s->RemindMinutes, 60);
  EXPECT_EQ(s->CertificateDays, 7);
  EXPECT_EQ(s->MailTo, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  EXPECT_EQ(s->Smtp, "smtps://mail.example.org:465");
  EXPECT_EQ(s->Webhook, "https://hooks.example.org/x");
  EXPECT_EQ(s->Command, (std::vector<std::string>{"/usr/local/bin/page", "--now"}));
  // Any one of mail_to, webhook or command is enough for a destination; here all three are set.
  EXPECT_TRUE(s->HasDestination());
}

// A file the administrator got wrong is refused with the key named, never
// read as "no alerts" without a word.
TEST(AlertSettings, MistakesAreRefusedNamingTheKey) {
  // The text written to the file, and a piece that the error message must contain.
  struct Case {
    const char* text;
    const char* key;
  };
  // Cases in order: a misspelt key is refused rather than ignored; zero, a fraction and a negative
  // number fall outside their keys' ranges; a string is not a list; an address with a line break
  // or without a domain is refused; a wrong scheme for smtp or webhook is refused; a command must
  // start with an absolute path and must not be empty; an array gets the whole-document message;
  // and broken JSON names the file.
  const Case cases[] = {
      {R"({"mailto":["a@example.org"]})", "\"mailto\""},
      {R"({"down_after":0})", "\"down_after\""},
      {R"({"up_after":1.5})", "\"up_after\""},
      {R"({"remind_minutes":-1})", "\"remind_minutes\""},
      {R"({"mail_to":"a@example.org"})", "\"mail_to\""},
      {R"({"mail_to":["a@example.org\r\nBcc: x@evil"]})", "\"mail_to\""},
      {R"({"mail_to":["nobody"]})", "\"mail_to\""},
      {R"({"smtp":"http://localhost"})", "\"smtp\""},
      {R"({"webhook":"file:///etc/passwd"})", "\"webhook\""},
      {R"({"command":["page","--now"]})", "\"command\""},
      {R"({"command":[]})", "\"command\""},
      {R"([1])", "one JSON object"},
      {R"({"down_after":)", "alerts.json"},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    // Each case overwrites the same file, so no case sees the previous one's text.
    testsupport::WriteFile(dir.File("alerts.json"), c.text);
    const auto s = ReadSettings(dir.File("alerts.json"));
    ASSERT_FALSE(s) << c.text;
    // The expected keys include their quotes, so "mail_to" cannot be matched by some other text in
    // the message.
    EXPECT_NE(s.error().Message().find(c.key), std::string::npos) << c.text << " -> " << s.error().Message();
  }
}

}  // namespace
