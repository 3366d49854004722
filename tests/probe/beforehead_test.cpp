/*
 * Checks how a transfer that ended before any response head is classified. CauseBeforeHead turns
 * curl's result code, the errno values and the progress flags into a Cause, or into an error when
 * the fault lies with this host. CodeBeforeHead then derives the status code from the Cause alone.
 * Each table entry builds its end with ended and, where needed, adjusts fields with with.
 */
#include "probe/hopinfo.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace {

using common::Cause;
using probe::EndBeforeHead;

// One table row: expectations for a single end state.
struct Case {
  std::string what;
  EndBeforeHead end;
  // Nothing for a fault of this host, with these words in its message.
  std::optional<Cause> cause;
  long code = 0;
  std::string faultWords = "";
};

// All other fields of the end keep their defaults, so a row sets only what it needs.
EndBeforeHead ended(CURLcode rc, long osErrno = 0) {
  EndBeforeHead end;
  end.rc = rc;
  end.osErrno = osErrno;
  return end;
}

// Takes the end by value and applies the change to that copy, which lets a table row set flags
// inside a braced initializer. Being a plain function pointer, the change must be a lambda without
// captures.
EndBeforeHead with(EndBeforeHead end, void (*change)(EndBeforeHead&)) {
  change(end);
  return end;
}

// Time-outs split on requestSent, and connect failures split on errno. Running out of memory
// counts against the site only once bytesCame is set; before any byte it is a host fault.
TEST(CauseBeforeHeadTest, EachEndGivesItsCauseAndTheCodeFollowsFromIt) {
  for (const Case& c : std::vector<Case>{
           {"time-out while connecting", ended(CURLE_OPERATION_TIMEDOUT), Cause::ConnectTimeout, 408},
           {"time-out after the request",
            with(ended(CURLE_OPERATION_TIMEDOUT), [](EndBeforeHead& e) { e.requestSent = true; }),
            Cause::ResponseTimeout, 408},
           {"time-out beside a shortage", ended(CURLE_OPERATION_TIMEDOUT, EMFILE), Cause::ConnectTimeout, 408},
           {"kernel's connect time-out", ended(CURLE_COULDNT_CONNECT, ETIMEDOUT), Cause::ConnectTimeout, 408},
           {"refused", ended(CURLE_COULDNT_CONNECT, ECONNREFUSED), Cause::Refused, 523},
           {"no route", ended(CURLE_COULDNT_CONNECT, EHOSTUNREACH), Cause::NoRoute, 523},
           {"connect, no errno", ended(CURLE_COULDNT_CONNECT), Cause::Other, 523},
           {"reset while reading", ended(CURLE_RECV_ERROR, ECONNRESET), Cause::Reset, 523},
           {"receive error, no errno", ended(CURLE_RECV_ERROR), Cause::Reset, 523},
           {"broken pipe", ended(CURLE_SEND_ERROR, EPIPE), Cause::Reset, 523},
           {"closed without a word", ended(CURLE_GOT_NOTHING), Cause::Reset, 523},
           {"no such name", ended(CURLE_COULDNT_RESOLVE_HOST), Cause::NoSuchHost, 523},
           {"handshake", ended(CURLE_SSL_CONNECT_ERROR), Cause::TlsHandshake, 523},
           {"certificate not trusted", ended(CURLE_PEER_FAILED_VERIFICATION), Cause::CertUntrusted, 523},
           {"bad URL", ended(CURLE_URL_MALFORMAT), Cause::InvalidUrl, 523},
           {"other scheme", ended(CURLE_UNSUPPORTED_PROTOCOL), Cause::SchemeRefused, 523},
           {"redirect loop", ended(CURLE_TOO_MANY_REDIRECTS), Cause::TooManyRedirects, 523},
           {"weird reply", ended(CURLE_WEIRD_SERVER_REPLY), Cause::Other, 523},
           {"line too long after the first bytes",
            with(ended(CURLE_OUT_OF_MEMORY), [](EndBeforeHead& e) { e.bytesCame = true; }), Cause::AnswerTooLarge, 523},
           {"head too large after the first bytes",
            with(ended(CURLE_RECV_ERROR),
                 [](EndBeforeHead& e) {
                   // bytesCame together with curl's text about oversized headers turns a receive
                   // error into AnswerTooLarge rather than Reset.
                   e.bytesCame = true;
                   e.errorText = "Too large response headers: 307200 > 307200";
                 }),
            Cause::AnswerTooLarge, 523},
           {"out of memory before any byte", ended(CURLE_OUT_OF_MEMORY), std::nullopt, 0, "Out of memory"},
           {"client not set up", ended(CURLE_FAILED_INIT), std::nullopt, 0, "HTTP client failed"},
           {"proxy's name", ended(CURLE_COULDNT_RESOLVE_PROXY), std::nullopt, 0, "HTTP client failed"},
           {"no descriptor for the socket",
            with(ended(CURLE_COULDNT_CONNECT), [](EndBeforeHead& e) { e.socketErrno = EMFILE; }), std::nullopt, 0,
            "Too many open files"},
           {"no descriptor left in the system", ended(CURLE_COULDNT_CONNECT, ENFILE), std::nullopt, 0,
            "HTTP client failed"},
           {"no buffer space", ended(CURLE_RECV_ERROR, ENOBUFS), std::nullopt, 0, "HTTP client failed"},
       }) {
    SCOPED_TRACE(c.what);
    // The result is either a Cause or an error carrying a message.
    const auto cause = probe::CauseBeforeHead(c.end);
    if (!c.cause) {
      ASSERT_FALSE(cause) << common::CauseKey(*cause);
      // The expected words must appear somewhere in the message.
      EXPECT_NE(cause.error().Message().find(c.faultWords), std::string::npos) << cause.error().Message();
      continue;
    }
    ASSERT_TRUE(cause) << cause.error().Message();
    EXPECT_EQ(common::CauseKey(*cause), common::CauseKey(*c.cause));
    // In this table, both time-out causes give 408 and every other cause gives 523.
    EXPECT_EQ(probe::CodeBeforeHead(*cause), c.code);
  }
}

}  // namespace
