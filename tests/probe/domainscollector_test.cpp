/*
 * Tests how lists of URLs are read. CsvReader pulls bytes from a source callback and yields the
 * first field of each record. DomainCollector opens a file and hands each URL to a callback, and
 * ReadRotated reads the list round from a start position. Shared cases come from a JSON file of
 * hex-coded inputs, expected URLs and exact error text, and each case runs both through a real
 * file and through sources that split the input into small reads.
 */
#include "probe/domainscollector.hpp"

#include "probe/csvreader.hpp"
#include "probe/rotation.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// The URLs delivered before reading stopped, together with the error message when it stopped
// early.
struct Outcome {
  std::vector<std::string> urls;
  std::string error;  // empty when the whole list was read
};

struct Case {
  std::string name;
  std::string input;
  Outcome want;
};

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored because the loop
// needs two characters left, and a non-hex pair makes std::stoi throw.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Parsing without exceptions means an absent or malformed data file gives an empty list, which the
// first test's count check reports. A case missing any key still throws from at(), and a null
// error means the whole list is expected to be read.
std::vector<Case> loadCases() {
  std::ifstream in(std::string(RVX_SHARED_TESTDATA_DIR) + "/urllist_cases.json");
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  std::vector<Case> cases;
  if (doc.is_discarded()) return cases;
  for (const auto& c : doc.at("cases")) {
    Case tc{c.at("name").get<std::string>(), fromHex(c.at("input_hex").get<std::string>()), {}};
    for (const auto& u : c.at("urls_hex")) tc.want.urls.push_back(fromHex(u.get<std::string>()));
    if (!c.at("error").is_null()) tc.want.error = c.at("error").get<std::string>();
    cases.push_back(std::move(tc));
  }
  return cases;
}

// Reads `input` with a source that hands out at most `chunk` bytes a call.
Outcome readAll(const std::string& input, std::size_t chunk) {
  std::size_t pos = 0;
  // Copies the smallest of the buffer size, the chunk and what is left, so once pos reaches the
  // end the source returns 0 bytes.
  probe::CsvReader reader([&](char* buf, std::size_t size) -> util::Expected<std::size_t> {
    const std::size_t n = std::min({size, chunk, input.size() - pos});
    std::memcpy(buf, input.data() + pos, n);
    pos += n;
    return n;
  });
  Outcome got;
  // Next gives an error, an empty value once the input is done, or the next URL; the first error
  // ends the loop and keeps the URLs read before it.
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      got.error = next.error().Message();
      return got;
    }
    if (!*next) return got;
    got.urls.push_back(**next);
  }
}

Outcome collect(const std::string& path) {
  Outcome got;
  probe::DomainCollector collector(path, [&](const std::string& url) -> util::Expected<void> {
    got.urls.push_back(url);
    return {};
  });
  auto result = collector.Start();
  if (!result) got.error = result.error().Message();
  return got;
}

TEST(DomainCollectorTest, EveryListedFileDeliversItsUrlsAndExactError) {
  const auto cases = loadCases();
  // Fewer than 30 cases means the shared data was not found or parsed, not that the reader passed.
  ASSERT_GE(cases.size(), 30u) << "test data missing: " << RVX_SHARED_TESTDATA_DIR;
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name + ".csv");
    testsupport::WriteFile(path, c.input);
    const Outcome got = collect(path);
    EXPECT_EQ(got.urls, c.want.urls) << c.name;
    EXPECT_EQ(got.error, c.want.error) << c.name;
  }
}

TEST(DomainCollectorTest, ResultDoesNotDependOnHowTheInputIsSplitIntoReads) {
  for (const Case& c : loadCases()) {
    // Reads of 1, 2, 3 and 7 bytes make quotes, CR LF pairs and commas fall across reads at varied
    // offsets, and every split must give the same URLs and error as one read.
    for (std::size_t chunk : {1u, 2u, 3u, 7u}) {
      const Outcome got = readAll(c.input, chunk);
      EXPECT_EQ(got.urls, c.want.urls) << c.name << " chunk " << chunk;
      EXPECT_EQ(got.error, c.want.error) << c.name << " chunk " << chunk;
    }
  }
}

TEST(DomainCollectorTest, OddBytesAreReadByTheRules) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    const char* name;
    std::string input;
    Outcome want;
  } cases[] = {
      // A byte-order mark is no marker here: it stays part of the first URL.
      {"bom", bom + "https://a.example\nhttps://b.example\n", {{bom + "https://a.example", "https://b.example"}, ""}},
      {"lone cr inside a line", "https://a.example\rx\n", {{"https://a.example\rx"}, ""}},
      {"lone cr line",
       "https://a.example\n\r\n\rhttps://b.example",
       {{"https://a.example", "\rhttps://b.example"}, ""}},
      {"cr alone at the end", "https://a.example\n\r", {{"https://a.example"}, ""}},
      {"nul byte", std::string("https://a.example/\0\n", 20), {{std::string("https://a.example/\0", 19)}, ""}},
      {"only nul", std::string("\0", 1), {{std::string("\0", 1)}, ""}},
      {"empty file", "", {{}, ""}},
      {"trailing comma keeps count", "a,\nb,\n", {{"a", "b"}, ""}},
      {"quoted field over lines", "\"a\nb\",1\nc,2\n", {{"a\nb", "c"}, ""}},
      {"crlf inside quotes becomes lf", "\"a\r\nb\"\r\n", {{"a\nb"}, ""}},
      {"quoted then comma at end", "\"a\",", {{"a"}, ""}},
      {"quote in a later field", "a,b\"\n", {{}, "parse error on line 1, column 4: bare \" in non-quoted-field"}},
      {"bare quote after a spanning record",
       "\"a\nb\",c\"\n",
       {{}, "record on line 1; parse error on line 2, column 5: bare \" in non-quoted-field"}},
      {"unterminated at cr end",
       "\"a\n\r",
       {{}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"}},
  };
  // In "lone cr line" the CR LF after the first URL ends an empty line, which is skipped, while a
  // CR with no LF after it stays in the next URL. In "bare quote after a spanning record" the
  // record begins on the first line but the quote is byte 5 of the second, so the message names
  // both lines.
  for (const auto& c : cases) {
    const Outcome got = readAll(c.input, 1 << 16);
    EXPECT_EQ(got.urls, c.want.urls) << c.name;
    EXPECT_EQ(got.error, c.want.error) << c.name;
  }
}

TEST(DomainCollectorTest, RecordsUpToTheBoundAreReadWholeAndLongerOnesRefusedWithTheirLine) {
  testsupport::TempDir dir;
  const std::string path = dir.File("big.csv");
  // The largest record accepted; the refusal messages below give it as 65536 bytes.
  const std::size_t max = probe::kMaxRecordBytes;
  // A quote, a half, a newline, another half, a quote and ",2" make max - 3 bytes spanning two
  // lines, while three halves come to 1.5 * max - 8 and pass the bound.
  const std::string half(max / 2 - 4, 'x');
  // The 18-byte prefix and max - 20 letters make max - 2 bytes, so this record is accepted exactly
  // at the bound and its CR LF is not counted.
  const std::string full = "https://a.example/" + std::string(max - 20, 'y');  // with ",1": max bytes
  testsupport::WriteFile(path, full + ",1\r\n\"" + half + "\n" + half + "\",2\nhttps://b.example,3");
  const Outcome got = collect(path);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.urls.size(), 3u);
  EXPECT_EQ(got.urls[0], full);
  EXPECT_EQ(got.urls[1], half + "\n" + half);
  EXPECT_EQ(got.urls[2], "https://b.example");

  // A bare quote at the very end of the longest line is still found, with its column.
  testsupport::WriteFile(path, std::string(max - 1, 'x') + "\"\n");
  // With max - 1 letters before it, the quote is byte max, so the reported column, counted from 1,
  // is max itself.
  EXPECT_EQ(collect(path).error,
            "parse error on line 1, column " + std::to_string(max) + ": bare \" in non-quoted-field");

  // Each text starts with a good URL that must be delivered before the refusal, and the quoted
  // record is named by the line where its opening quote stands, after an empty line.
  const struct {
    const char* what;
    std::string text;
    std::string error;
  } refused[] = {
      {"a byte too long", "https://a.example/\n" + std::string(max + 1, 'x') + "\n",
       "record on line 2: longer than 65536 bytes"},
      {"quoted over lines", "https://a.example/\n\n\"" + half + "\n" + half + "\n" + half + "\"\n",
       "record on line 3: longer than 65536 bytes"},
  };
  for (const auto& c : refused) {
    testsupport::WriteFile(path, c.text);
    const Outcome bounded = collect(path);
    EXPECT_EQ(bounded.error, c.error) << c.what;
    EXPECT_EQ(bounded.urls, std::vector<std::string>{"https://a.example/"}) << c.what;
  }
}

// A gibibyte without a line end is refused once the bound is read, long
// before the reader would have held it.
TEST(DomainCollectorTest, GibibyteRecordIsRefusedAfterReadingItsFirstBytes) {
  testsupport::TempDir dir;
  const std::string path = dir.File("huge.csv");
  testsupport::WriteFile(path, "https://a.example/");
  // truncate pads the 18-byte file with zero bytes up to 1 GiB, so its one record has no line end
  // anywhere.
  ASSERT_EQ(::truncate(path.c_str(), 1LL << 30), 0);
  EXPECT_EQ(collect(path).error, "record on line 1: longer than 65536 bytes");
}

TEST(DomainCollectorTest, CallbackErrorStopsTheReadingAndIsReturned) {
  testsupport::TempDir dir;
  const std::string path = dir.File("domains.csv");
  testsupport::WriteFile(path, "https://a.example\nhttps://b.example\nhttps://c.example\n");
  std::vector<std::string> seen;
  // Fails on the second URL; Start must return that error unchanged and never deliver the third
  // URL.
  probe::DomainCollector collector(path, [&](const std::string& url) -> util::Expected<void> {
    seen.push_back(url);
    if (seen.size() == 2) return util::Unexpected(util::Error::New("enough"));
    return {};
  });
  auto result = collector.Start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "enough");
  EXPECT_EQ(seen, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST(DomainCollectorTest, RotatedReadGoesRoundFromItsStartAndFallsBackToTheTopOnABadLine) {
  struct RotatedCase {
    std::string name;
    std::string list;
    std::size_t start;
    std::vector<std::pair<std::string, std::size_t>> want;  // URL and position
    std::string error;
  };
  const std::string five = "a\nb\nc\nd\ne\n";
  // Positions count on from the start: a record reached after wrapping gets its index plus the
  // list length, so from start 2 of five records "a" is 5 and "b" is 6. A start of 8 acts as 8 mod
  // 5 = 3, and a start equal to the length acts as 0.
  const std::vector<RotatedCase> cases = {
      {"from the top", five, 0, {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}}, ""},
      {"from the middle, round to the record before it",
       five,
       2,
       {{"c", 2}, {"d", 3}, {"e", 4}, {"a", 5}, {"b", 6}},
       ""},
      {"a start past the end of a list that shrank", five, 8, {{"d", 3}, {"e", 4}, {"a", 5}, {"b", 6}, {"c", 7}}, ""},
      {"a start at the length is the top", five, 5, {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}}, ""},
      {"duplicates keep their places", "a\na\nb\n", 1, {{"a", 1}, {"b", 2}, {"a", 3}}, ""},
      {"an empty list", "", 3, {}, ""},
      {"a bad line: from the top up to it",
       "a\nb\nc\"\nd\n",
       3,
       {{"a", 0}, {"b", 1}},
       "parse error on line 3, column 2: bare \" in non-quoted-field"},
  };
  testsupport::TempDir dir;
  const std::string path = dir.File("domains.csv");
  for (const RotatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(path, c.list);
    std::vector<std::pair<std::string, std::size_t>> seen;
    // When a record is bad the read starts again from the top and delivers only the records before
    // it, here a and b at 0 and 1, then returns the error.
    auto read = probe::ReadRotated(
        path, c.start, [&](const std::string& url, std::size_t position) { seen.emplace_back(url, position); });
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(read ? "" : read.error().Message(), c.error);
  }
}

TEST(DomainCollectorTest, FilesThatCannotBeReadGiveTheFileSystemError) {
  testsupport::TempDir dir;
  const std::string missing = dir.File("missing.csv");
  EXPECT_EQ(collect(missing).error, "open " + missing + ": No such file or directory");

  const std::string directory = dir.File("adir");
  std::filesystem::create_directory(directory);
  // A directory opens but fails at its first read, so the message names read, not open.
  EXPECT_EQ(collect(directory).error, "read " + directory + ": Is a directory");

  // A FIFO without a writer would block an ordinary open for ever.
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(collect(fifo).error, "open " + fifo + ": not a regular file");

  EXPECT_EQ(collect("/dev/zero").error, "open /dev/zero: not a regular file");
}

TEST(DomainCollectorTest, ReadErrorOfTheSourceEndsTheReading) {
  int calls = 0;
  probe::CsvReader reader([&](char* buf, std::size_t) -> util::Expected<std::size_t> {
    if (++calls == 1) {
      std::memcpy(buf, "a\nb", 3);
      return 3;
    }
    return util::Unexpected(util::Error::New("read failed"));
  });
  auto first = reader.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "a");
  // "b" has no line end yet, so the reader asks the source again and returns its error instead of
  // "b".
  auto second = reader.Next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "read failed");
}

}  // namespace
