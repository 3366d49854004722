#include "api/domains.hpp"

#include "util/process.hpp"
#include "vars/vars.hpp"

#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

namespace api {
namespace {

// A line longer than this is kept by its end: the cause is at the end of a
// traceback's last line as well.
constexpr std::size_t kLastLineMax = 512;

// Keeps the last line of a stream that is not blank, however much the stream
// holds, in bounded memory.
class LastLine {
 public:
  void Add(std::string_view chunk) {
    for (const char c : chunk) {
      if (c == '\n') {
        if (!blank(current_)) last_ = std::move(current_);
        current_.clear();
        continue;
      }
      current_ += c;
      // Cut in halves rather than a character at a time: a line without end
      // costs linear time.
      if (current_.size() == 2 * kLastLineMax) current_.erase(0, kLastLineMax);
    }
  }
  // The last line, with no line break or trailing blanks.
  std::string Get() const {
    std::string line = blank(current_) ? last_ : current_;
    if (line.size() > kLastLineMax) line.erase(0, line.size() - kLastLineMax);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
  }

 private:
  static bool blank(std::string_view text) { return text.find_first_not_of(" \t\r") == std::string_view::npos; }

  std::string current_;
  std::string last_;
};

}  // namespace

util::Expected<std::string> RunGetDomains(std::stop_token stop) {
  return RunGetDomains(vars::GetDomainsScriptPath, kGetDomainsLimit, std::move(stop));
}

util::Expected<std::string> RunGetDomains(const std::string& scriptPath, std::chrono::milliseconds limit,
                                          std::stop_token stop) {
  const auto failed = [&scriptPath](const util::Error& cause, const std::string& lastLine) {
    const std::string step = "the URL-list script " + scriptPath + " failed";
    if (lastLine.empty()) return util::Unexpected(util::Error::Wrap(cause, step));
    return util::Unexpected(util::Error::Wrap(util::Error::Wrap(util::Error::Plain(lastLine), cause.Message()), step));
  };
  // Only the last line of its standard error is kept, so no amount of output
  // needs a bound; it says why a failing script failed.
  auto child = util::BoundedChild::Start({scriptPath}, util::Piped::Err,
                                         {limit, std::numeric_limits<std::size_t>::max(), std::move(stop)});
  if (!child) return failed(child.error(), "");
  LastLine lastLine;
  auto status = child->Finish([&lastLine](util::Stream, std::string_view chunk) { lastLine.Add(chunk); });
  if (!status) return failed(status.error(), lastLine.Get());
  if (auto ended = util::CheckWaitStatus(*status); !ended) return failed(ended.error(), lastLine.Get());
  return lastLine.Get();
}

}  // namespace api
