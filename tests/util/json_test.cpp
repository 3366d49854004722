#include "util/jsonbind.hpp"
#include "util/jsonparse.hpp"
#include "util/jsonwrite.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace util::json {
namespace {

TEST(JsonWriter, EscapesStringsAsEveryConsumerExpects) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text / 123", R"("plain text / 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},  // lead byte at the end
      {"\xE2\x82"
       "x",
       R"("\ufffd\ufffdx")"},                                 // truncated sequence: one per byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xBF", R"("\ufffd\ufffd")"},                      // stray continuation bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

// Minimal escaping: what JSON needs and nothing more, each maximal invalid
// UTF-8 sequence one U+FFFD, as scripts' JSON libraries write and read.
TEST(JsonWriter, MinimalEscapingLeavesMarkupAndReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Minimal mode writes the replacement character as raw UTF-8 bytes, not as an escape.
  const std::string fffd = "\xEF\xBF\xBD";
  // Unlike the default mode, \b and \f get short escapes and a cut-off prefix gives one
  // replacement; overlong C0 and surrogate ED A0 still give one per byte because no valid sequence
  // starts there.
  const std::vector<Case> cases = {
      {"a\"b\\c\n\r\t", R"("a\"b\\c\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\b\\f\\u001f\x7f\""},
      {"https://x/?a=<b>&c", R"("https://x/?a=<b>&c")"},
      {"\xE2\x80\xA8 caf\xC3\xA9 \xF0\x9F\x98\x80", "\"\xE2\x80\xA8 caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a" + fffd + "b\""},
      {"\xE2\x82"
       "x",
       "\"" + fffd + "x\""},                               // the start of a sequence: one
      {"\xE2\x82", "\"" + fffd + "\""},                    // cut off at the end
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},             // overlong: no valid start
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // surrogate: ED takes no A0
      {"\xF0\x9F\x98"
       "!",
       "\"" + fffd + "!\""},
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Writer w(Escaping::Minimal);
    w.String(c.in);
    EXPECT_EQ(w.Take(), c.out);
  }
  Writer w(Escaping::Minimal);
  // Keys go through the same escaping, so markup in a key stays literal too.
  w.BeginObject().Key("<&>").Int(1).EndObject();
  EXPECT_EQ(w.Take(), R"({"<&>":1})");
}

// The shortest digits that read back as the same double, always with a
// point or an exponent so that a reader takes them as a floating-point
// number, laid out as %g with 15 digits lays them out.
TEST(JsonWriter, DoublesAreShortestAndAlwaysReadAsFloatingPoint) {
  struct Case {
    double in;
    std::string out;
  };
  // Layout follows %g with precision 15: 1e14 and 123456789012345.0 (exponent 14) stay fixed with
  // ".0" added, 1e15 switches to an exponent, as does 0.00001 (exponent -5 is below -4); the
  // exponent has at least two digits. 1273292.2753059499 keeps 17 digits because fewer would not
  // read back as the same double. NaN and infinity become null, as JSON has no literal for them.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1540.0, "1540.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {1273292.2753059499, "1273292.2753059499"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e14, "100000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1e+15"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Writer w;
    w.Double(c.in);
    EXPECT_EQ(w.Take(), c.out);
  }
}

TEST(JsonWriter, WritesCompactTextWithCommasOnlyBetweenItems) {
  Writer w;
  w.BeginObject();
  // Written as -9223372036854775807 - 1 because the literal 9223372036854775808 does not fit a
  // signed 64-bit type, so negating it would not give INT64_MIN.
  w.Key("a").BeginArray().Int(1).Int(-9223372036854775807 - 1).Bool(true).Bool(false).Null().String("x");
  w.BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("b").BeginObject().Key("c").BeginArray().EndArray().EndObject();
  // Raw inserts its text as it is, after Key's colon.
  w.Key("r").Raw(R"({"raw":1})");
  w.Key("<k>").Int(0);
  w.EndObject();
  EXPECT_EQ(w.Take(),
            R"({"a":[1,-9223372036854775808,true,false,null,"x",{},[]],"b":{"c":[]},"r":{"raw":1},"\u003ck\u003e":0})");
  // Take hands over the text and leaves the writer empty.
  EXPECT_TRUE(w.Text().empty());
  w.BeginArray().Int(1).EndArray();
  EXPECT_EQ(w.Take(), "[1]");  // a taken writer starts afresh
}

TEST(JsonWriter, WritesMapsInAscendingByteOrderOfKeys) {
  Writer w;
  // Output is sorted by key bytes whatever order the pairs are given in.
  w.StringMap({{"timestamp", "1"},
               {"result", "success"},
               {"context", ""},
               {"config", "c"},
               {"status", ""},
               {"date", "d"},
               {"warning", "w"},
               {"email", "e"},
               {"report", "r"}});
  EXPECT_EQ(w.Take(), R"({"config":"c","context":"","date":"d","email":"e","report":"r",)"
                      R"("result":"success","status":"","timestamp":"1","warning":"w"})");

  // Byte order puts the empty key first, "B" (0x42) before the lowercase keys, "a" before "ab",
  // and the key with the 0xC3 lead byte last.
  w.Map(std::map<std::string, int>{{"b", 1}, {"\xC3\xA9", 2}, {"B", 3}, {"", 4}, {"ab", 5}, {"a", 6}},
        [](Writer& out, int v) { out.Int(v); });
  EXPECT_EQ(w.Take(), "{\"\":4,\"B\":3,\"a\":6,\"ab\":5,\"b\":1,\"\xC3\xA9\":2}");
}

TEST(JsonParse, AcceptsOneValueWithWhiteSpaceAroundOnly) {
  // Space, tab, CR and LF are accepted before and after the single value.
  const std::vector<std::string> good = {
      "0",
      "-0",
      "-12.5e+3",
      "1E-2",
      "true",
      "false",
      "null",
      R"("")",
      "[]",
      "{}",
      " \t\r\n{\"a\":[1,{\"b\":null}]}\n ",
      R"([1 , 2 ,"x" ])",
  };
  for (const std::string& text : good) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Parse(text).has_value());
  }
  // Rejected: no value, a second value, trailing text or commas, unquoted keys or strings, leading
  // zeros, incomplete numbers and literals, a byte order mark, vertical tab, comments, a raw
  // control byte in a string, a bad escape and unclosed input.
  const std::vector<std::string> bad = {
      "",        "  ",          "{} {}",     "{}x",   "1 2",      "\xEF\xBB\xBF{}",
      "[1,]",    "{\"a\":1,}",  "{\"a\" 1}", "{a:1}", "01",       "1.",
      ".5",      "-",           "+1",        "1e",    "1e+",      "tru",
      "nul",     "True",        "'a'",       "NaN",   "Infinity", "\"a\x01\"",
      "\"\\x\"", "\"\\u12g4\"", "\"abc",     "[",     "{",        "{\"a\"",
      "[1 2]",   "\v{}",        "/*c*/{}",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    const auto parsed = Parse(text);
    ASSERT_FALSE(parsed.has_value());
    // Every rejection has Kind::Parse.
    EXPECT_EQ(parsed.error().GetKind(), Kind::Parse);
  }
}

TEST(JsonParse, DecodesStringsLikeTheWriterEncodesThem) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9\u003c\u0000")", std::string("\xC3\xA9\xC3\xA9<\0", 6)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},  // unpaired high surrogate
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // high surrogate followed by no low one
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"a\xFF\xC3\"", "a\xEF\xBF\xBD\xEF\xBF\xBD"},  // bytes that are not UTF-8
      {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto parsed = Parse(c.in);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->text, c.out);
  }
  // Written and read back: the escaped characters come back unchanged.
  const std::string original = "<a>&\xE2\x80\xA8\n\"\\";
  // Quote's escapes decode back to the exact original bytes.
  EXPECT_EQ(Parse(Quote(original))->text, original);
}

TEST(JsonParse, RefusesNestingBeyondTheLimitWithoutCrashing) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(1000)).has_value());
  // The limit is 1000 levels: 1000 nested arrays parse and 1001 do not.
  EXPECT_FALSE(Parse(nested(1001)).has_value());
  // A million unclosed openers must fail, not crash, in both Parse and ParseFirst.
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')).has_value());
  EXPECT_FALSE(ParseFirst(std::string(1'000'000, '{')).has_value());
}

TEST(JsonParse, KeepsMembersInDocumentOrderWithRepeatedKeys) {
  // Repeated keys stay as separate members in document order; Find returns the later "b" (text
  // "3") and matches case exactly, so "A" is not found.
  const auto parsed = Parse(R"({"b":1,"a":2,"b":3,"B":4})");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->members.size(), 4u);
  EXPECT_EQ(parsed->members[0].key, "b");
  EXPECT_EQ(parsed->members[3].key, "B");
  ASSERT_NE(parsed->Find("b"), nullptr);
  EXPECT_EQ(parsed->Find("b")->text, "3");
  EXPECT_EQ(parsed->Find("A"), nullptr);
}

TEST(JsonParse, FirstValueModeIgnoresWhatFollowsAndReportsNoValueForBlankText) {
  // Blank text is a success holding no value, unlike a parse error.
  for (const std::string& blank : {std::string(), std::string(" \t\r\n ")}) {
    const auto parsed = ParseFirst(blank);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->has_value());
  }
  const auto object = ParseFirst(" {\"a\":1} trailing {garbage");
  ASSERT_TRUE(object.has_value());
  ASSERT_TRUE(object->has_value());
  EXPECT_EQ((*object)->Find("a")->text, "1");
  // The number ends at the first non-digit; the rest is not looked at.
  EXPECT_EQ((*ParseFirst("12abc"))->text, "12");
  // An incomplete or invalid first value, or a byte order mark in front, is still an error.
  for (const std::string_view bad : {"x", "{", "{\"a\":}", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseFirst(bad).has_value());
  }
}

TEST(JsonValue, IntegersAreWholeNumbersWithinSigned64Bits) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // Int accepts only integer-form text within signed 64 bits: "-0" gives 0, fractions and
  // exponents are refused even when whole, and one past either bound is refused.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"2.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E2", std::nullopt},
      {"-1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(c.text)->Int(), c.value);
  }
  // A string holding digits is not converted; Int gives nothing.
  EXPECT_EQ(Parse("\"5\"")->Int(), std::nullopt);
  EXPECT_EQ(Parse("2.9")->Float(), 2.9);
  // Underflow to 0.0 is accepted, while overflow to infinity gives no value.
  EXPECT_EQ(Parse("-1e-400")->Float(), 0.0);
  EXPECT_EQ(Parse("1e400")->Float(), std::nullopt);
}

// A record for the binding rules; two fields differ only in letter case.
struct Sample {
  // Every field starts at -1 or "unset", so a test can tell a field the Reader never wrote from
  // one it did.
  std::int64_t count = -1;
  std::string name = "unset";
  std::int64_t lower = -1;
  std::int64_t upper = -1;
  std::int64_t kind = -1;
};

// A parse failure returns before any field is bound; otherwise the Reader binds each key and
// Finish reports the first mismatch.
Expected<void> readSample(std::string_view text, Sample& s) {
  RVX_TRY_ASSIGN(const Value value, Parse(text));
  Reader r;
  // Both "x" and "X" are registered, so an exact-case key is taken before the folded one.
  r.Object(value, "Sample",
           {r.IntField("count", s.count), r.StringField("name", s.name), r.IntField("x", s.lower),
            r.IntField("X", s.upper), r.IntField("kind", s.kind)});
  return r.Finish();
}

TEST(JsonReader, BindsKeysByTheRecordReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t count;
    std::string name;
    std::int64_t lower = -1;
    std::int64_t upper = -1;
    std::int64_t kind = -1;
  };
  // Among keys equal after folding the later one in the document wins; null leaves a field as it
  // was (3 stays), a top-level null binds nothing, nested keys never bind, and after a mismatch
  // later fields are still bound ("after") while Finish fails.
  const std::vector<Case> cases = {
      {R"({"count":5,"name":"n"})", true, 5, "n"},
      {R"({"COUNT":5,"Name":"n"})", true, 5, "n"},
      {R"({"Count":1,"count":2})", true, 2, "unset"},  // the later key wins, folded or not
      {R"({"count":2,"Count":1})", true, 1, "unset"},
      {R"({"x":1})", true, -1, "unset", 1, -1},  // exact match preferred over the folded one
      {R"({"X":1})", true, -1, "unset", -1, 1},
      {"{\"\xE2\x84\xAAind\":7}", true, -1, "unset", -1, -1, 7},  // Kelvin sign folds to k
      {R"({"kind ":7,"kin":7,"count_":1})", true, -1, "unset"},
      {R"({"other":{"count":9},"list":[{"count":8}]})", true, -1, "unset"},
      {R"({"count":3,"count":null,"name":null})", true, 3, "unset"},
      {"null", true, -1, "unset"},
      {"{}", true, -1, "unset"},
      {R"({"count":2.0,"name":"after"})", false, -1, "after"},  // reading goes on after a mismatch
      {R"({"count":1e2})", false, -1, "unset"},
      {R"({"count":9223372036854775808})", false, -1, "unset"},
      {R"({"count":-9223372036854775808})", true, INT64_MIN, "unset"},
      {R"({"count":"5"})", false, -1, "unset"},
      {R"({"count":true})", false, -1, "unset"},
      {R"({"count":[1]})", false, -1, "unset"},
      {R"({"count":{}})", false, -1, "unset"},
      {R"({"name":5})", false, -1, "unset"},
      {R"({"name":["a"]})", false, -1, "unset"},
      {"[1]", false, -1, "unset"},
      {"\"text\"", false, -1, "unset"},
      {"7", false, -1, "unset"},
      {R"({"count":1} x)", false, -1, "unset"},  // nothing is bound from text that does not parse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sample s;
    const auto res = readSample(c.text, s);
    EXPECT_EQ(res.has_value(), c.ok);
    if (!res) {
      // Type mismatches and unparsable text alike fail with Kind::Parse.
      EXPECT_EQ(res.error().GetKind(), Kind::Parse);
    }
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.lower, c.lower);
    EXPECT_EQ(s.upper, c.upper);
    EXPECT_EQ(s.kind, c.kind);
  }
}

TEST(JsonReader, FirstMismatchIsReportedAndAbortStopsTheReading) {
  Sample s;
  // Both fields mismatch; the message names "Sample.count", the record name from Object joined
  // with the first failing key.
  const auto res = readSample(R"({"count":"a","name":1})", s);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Message().find("Sample.count"), std::string::npos) << res.error().Message();

  const Value value = *Parse(R"({"count":1,"name":"x","count":2})");
  Reader r;
  std::vector<std::string> seen;
  // Object also takes custom handlers per key; Abort from the name handler stops the reading, so
  // the second "count" never reaches its handler.
  r.Object(value, "Sample",
           {{"count", [&](const Value& v) { seen.push_back(v.text); }},
            {"name", [&](const Value&) { r.Abort(Error::Plain("stop here")); }}});
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
  ASSERT_FALSE(r.Finish().has_value());
  // Finish gives the aborted error again on a second call.
  EXPECT_EQ(r.Finish().error().Message(), "stop here");
}

}  // namespace
}  // namespace util::json
