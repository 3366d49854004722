#include "logger/cmdlog.hpp"

#include "util/clock.hpp"
#include "util/process.hpp"
#include "vars/vars.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace logger {

namespace {

// Standard error waits in memory while standard output is still open; past
// this size the rest of it is dropped and the copy ends with an error record.
constexpr std::size_t kMaxHeldStderr = 16 * 1024 * 1024;

constexpr std::string_view kLineTooLong = "line too long: over 65536 bytes";

// Splits a byte sequence into lines and appends each as a dated record.
class RecordWriter {
 public:
  explicit RecordWriter(int fd) : fd_(fd) {}

  // Takes the next bytes of the sequence; false once the copy has stopped.
  bool Feed(std::string_view bytes) {
    if (stopped_) return false;
    std::string records;
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl;
      // With its "\n" the line would pass the limit, and a partial line that
      // has reached it can no longer end in time.
      if (pending_.size() + take >= kMaxLineBytes) {
        pending_.clear();
        appendError(records, kLineTooLong);
        stopped_ = true;
        break;
      }
      if (nl == std::string_view::npos) {
        pending_.append(bytes);
        break;
      }
      pending_.append(bytes.substr(0, nl));
      appendRecord(records, pending_);
      pending_.clear();
      bytes.remove_prefix(nl + 1);
    }
    write(records);
    return !stopped_;
  }

  // Ends the sequence: a last line without "\n" still makes a record.
  void Finish() {
    if (stopped_) return;
    stopped_ = true;
    if (pending_.empty()) return;
    std::string records;
    appendRecord(records, pending_);
    write(records);
  }

  // Ends the copy with an "ERROR: " record, after a last line without "\n".
  void Fail(std::string_view text) {
    if (stopped_) return;
    stopped_ = true;
    std::string records;
    if (!pending_.empty()) appendRecord(records, pending_);
    appendError(records, text);
    write(records);
  }

 private:
  static void appendPrefix(std::string& out) {
    out.append(util::LogStamp(std::chrono::system_clock::now()));
    out.push_back(' ');
  }

  static void appendRecord(std::string& out, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    appendPrefix(out);
    out.append(line);
    out.push_back('\n');
  }

  static void appendError(std::string& out, std::string_view text) {
    appendPrefix(out);
    out.append("ERROR: ");
    out.append(text);
    out.push_back('\n');
  }

  // Write errors on the log are ignored: the command's own outcome stands.
  void write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace

util::Expected<util::UniqueFd> OpenCommandLog() {
  const std::string& path = vars::CommandLogPath;
  // Where a group may write in the log's directory, a link planted at the
  // log's name must not make root append to another file. O_NONBLOCK keeps a
  // FIFO planted there from holding the open.
  util::UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!log.Valid() && errno == ELOOP) {
    return util::Unexpected(util::Error::New("open " + path + ": is a symbolic link, refused", util::Kind::System));
  }
  // ENXIO: a FIFO without a reader, or a socket.
  if (!log.Valid() && errno == ENXIO) {
    return util::Unexpected(util::Error::New("open " + path + ": not a regular file, refused", util::Kind::System));
  }
  if (!log.Valid()) return util::Unexpected(util::Error::FromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(log.Get(), &st) != 0) return util::Unexpected(util::Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) {
    return util::Unexpected(util::Error::New("open " + path + ": not a regular file, refused", util::Kind::System));
  }
  if (st.st_nlink > 1) {
    return util::Unexpected(util::Error::New("open " + path + ": has other hard links, refused", util::Kind::System));
  }
  const int flags = ::fcntl(log.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(log.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return log;
}

// The copy's state: the log, the held standard error and the line writer.
class CommandLogCopy::Copy {
 public:
  explicit Copy(util::UniqueFd log) : log_(std::move(log)), writer_(log_.Get()) {}

  void Feed(util::Stream stream, std::string_view chunk) {
    if (stream == util::Stream::Out) {
      if (chunk.empty()) {
        outEnded_ = true;
        releaseHeld();
      }
      writer_.Feed(chunk);
    } else if (outEnded_) {
      writer_.Feed(chunk);
    } else if (heldStderr_.size() + chunk.size() <= kMaxHeldStderr) {
      heldStderr_.append(chunk);
    } else {
      stderrOverflow_ = true;
    }
  }

  void Finish(std::optional<std::string_view> failure) {
    releaseHeld();
    if (failure) writer_.Fail(*failure);
    writer_.Finish();
  }

 private:
  void releaseHeld() {
    writer_.Feed(heldStderr_);
    heldStderr_.clear();
    heldStderr_.shrink_to_fit();
    if (stderrOverflow_) {
      writer_.Fail("standard error over 16777216 bytes while standard output was open");
      stderrOverflow_ = false;
    }
  }

  util::UniqueFd log_;
  RecordWriter writer_;
  std::string heldStderr_;
  bool stderrOverflow_ = false;
  bool outEnded_ = false;
};

util::Expected<CommandLogCopy> CommandLogCopy::Open() {
  RVX_TRY_ASSIGN(util::UniqueFd log, OpenCommandLog());
  return CommandLogCopy(std::make_unique<Copy>(std::move(log)));
}

CommandLogCopy::CommandLogCopy(std::unique_ptr<Copy> copy) : copy_(std::move(copy)) {}
CommandLogCopy::CommandLogCopy(CommandLogCopy&&) noexcept = default;
CommandLogCopy& CommandLogCopy::operator=(CommandLogCopy&&) noexcept = default;
CommandLogCopy::~CommandLogCopy() = default;

void CommandLogCopy::Feed(util::Stream stream, std::string_view chunk) { copy_->Feed(stream, chunk); }

void CommandLogCopy::Finish(std::optional<std::string_view> failure) { copy_->Finish(failure); }

}  // namespace logger
