/*
 * Keeps records durable in a directory of numbered segment files. Submit queues a record and
 * counts its bytes against maxBytes. The single writer thread takes queued records in batches,
 * frames each one with its length and CRC-32, writes the batch in one write loop with one
 * fdatasync, then calls each Done with the outcome. A segment is named "<16 digits>.open" while it
 * is written and is renamed ".seg" once it is full, old enough or the spool stops. Consumers list
 * closed segments with ClosedSegments, read them with ReadSegment and drop them with Remove.
 */
#include "spool/spool.hpp"

#include "util/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace spool {
namespace {

// Each frame starts with the payload length and then its CRC-32, four little-endian bytes each; a
// length over kMaxRecord (64 MiB) is taken as damage, not as a record.
constexpr std::size_t kFrameHead = 8;
constexpr std::uint32_t kMaxRecord = 64U << 20;

// Low byte first: 513 is written as bytes 01 02 00 00.
void putLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t getLe32(const char* p) {
  std::uint32_t v = 0;
  // Reads from the last byte down, so bytes 01 02 00 00 give 0x0201 = 513, the inverse of putLe32.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint32_t crcOf(std::string_view payload) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
}

// The records of `content` up to the first one that is cut or damaged, and
// the length of the whole ones.
std::vector<std::string> wholeRecords(std::string_view content, std::size_t& wholeLength) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // A frame counts only when its whole header, its whole payload and a matching CRC are all
  // present; the first frame that fails ends the scan. Example: 30 bytes holding one 10-byte
  // record (an 18-byte frame) followed by 12 bytes of a frame whose header says 20 leave 4 bytes
  // for a 20-byte payload, so the scan stops with wholeLength 18.
  while (content.size() - pos >= kFrameHead) {
    const std::uint32_t len = getLe32(content.data() + pos);
    const std::uint32_t crc = getLe32(content.data() + pos + 4);
    if (len > kMaxRecord || content.size() - pos - kFrameHead < len) break;
    const auto payload = content.substr(pos + kFrameHead, len);
    if (crcOf(payload) != crc) break;
    out.emplace_back(payload);
    pos += kFrameHead + len;
  }
  wholeLength = pos;
  return out;
}

// The sequence number of a segment file name "<digits>.<suffix>", or 0.
std::uint64_t seqOf(const std::string& name, std::string_view suffix) {
  // 0 also means "not a segment", so names such as "0.seg" or "x.seg" are ignored;
  // "0000000000000042.open" with ".open" gives 42. from_chars must consume everything up to the
  // suffix.
  if (!name.ends_with(suffix)) return 0;
  std::uint64_t seq = 0;
  const char* end = name.data() + name.size() - suffix.size();
  const auto [p, ec] = std::from_chars(name.data(), end, seq);
  return ec == std::errc() && p == end ? seq : 0;
}

util::Expected<void> syncFd(int fd, const std::string& what) {
  if (::fdatasync(fd) != 0) return util::Unexpected(util::Error::FromErrno(errno, "sync " + what));
  return {};
}

}  // namespace

Spool::Spool(Options options) : options_(std::move(options)) {}

util::Expected<std::unique_ptr<Spool>> Spool::Open(Options options) {
  std::unique_ptr<Spool> s(new Spool(std::move(options)));
  // The writer starts only after recover, which sets dirFd_, bytes_ and nextSeq_ without taking
  // mu_.
  RVX_TRY(s->recover());
  // The thread holds a raw pointer; the destructor's Stop joins it before any member is destroyed.
  s->writer_ = std::thread([p = s.get()] { p->writerLoop(); });
  return s;
}

Spool::~Spool() {
  Stop();
  if (dirFd_ >= 0) ::close(dirFd_);
}

util::Expected<void> Spool::recover() {
  const std::string& dir = options_.dir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return util::Unexpected(util::Error::FromErrno(errno, "create spool " + dir));
  }
  dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return util::Unexpected(util::Error::FromErrno(errno, "open spool " + dir));
  std::error_code ec;
  std::uint64_t maxSeq = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string path = entry.path().string();
    if (const auto seq = seqOf(name, ".open"); seq != 0) {
      // Left open by a crash: keep the whole records, close it.
      RVX_TRY_ASSIGN(const std::string content, util::ReadWholeFile(path));
      std::size_t whole = 0;
      (void)wholeRecords(content, whole);
      // With no usable record the file is deleted rather than renamed.
      if (whole == 0) {
        std::filesystem::remove(path, ec);
        continue;
      }
      if (::truncate(path.c_str(), static_cast<off_t>(whole)) != 0) {
        return util::Unexpected(util::Error::FromErrno(errno, "truncate " + path));
      }
      // Strips ".open" (5 characters) and adds ".seg", so the sequence number is kept.
      const std::string closed = path.substr(0, path.size() - 5) + ".seg";
      if (::rename(path.c_str(), closed.c_str()) != 0) {
        return util::Unexpected(util::Error::FromErrno(errno, "rename " + path));
      }
      bytes_ += whole;
      maxSeq = std::max(maxSeq, seq);
    } else if (const auto closedSeq = seqOf(name, ".seg"); closedSeq != 0) {
      bytes_ += static_cast<std::size_t>(entry.file_size(ec));
      maxSeq = std::max(maxSeq, closedSeq);
    }
  }
  if (ec) return util::Unexpected(util::Error::New("read spool " + dir + ": " + ec.message()));
  // One past the highest number found, so a new segment never takes a kept segment's name;
  // openSegment's O_EXCL would fail if it did.
  nextSeq_ = maxSeq + 1;
  closedCount_ = 1;
  return {};
}

bool Spool::Submit(std::string record, Done done) {
  const std::lock_guard lock(mu_);
  // The frame header counts too: with maxBytes 100 and bytes_ 90, a 5-byte record needs 103 and is
  // refused.
  if (stopping_ || bytes_ + record.size() + kFrameHead > options_.maxBytes) return false;
  // Counted now, so a burst cannot queue past the bound before it is written.
  bytes_ += record.size() + kFrameHead;
  queue_.push_back({std::move(record), std::move(done)});
  wake_.notify_one();
  return true;
}

util::Expected<void> Spool::openSegment() {
  std::uint64_t seq = 0;
  {
    const std::lock_guard lock(mu_);
    seq = nextSeq_++;
  }
  // Zero-padded to 16 digits, so the names ClosedSegments sorts come out in sequence order.
  openPath_ = fmt::format("{}/{:016}.open", options_.dir, seq);
  fd_ = ::open(openPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) return util::Unexpected(util::Error::FromErrno(errno, "create " + openPath_));
  // The new name must survive a power loss as much as the records in it.
  RVX_TRY(syncFd(dirFd_, options_.dir));
  openRecords_ = 0;
  openBytes_ = 0;
  openedAt_ = std::chrono::steady_clock::now();
  return {};
}

void Spool::closeSegment() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // A segment that never got a record is removed instead of being handed on.
  if (openBytes_ == 0) {
    ::unlink(openPath_.c_str());
    return;
  }
  const std::string closed = openPath_.substr(0, openPath_.size() - 5) + ".seg";
  // Not synced: a rename lost to a crash is made again when the spool opens.
  (void)::rename(openPath_.c_str(), closed.c_str());
  const std::lock_guard lock(mu_);
  // Counted under mu_ and announced, which ends a WaitForClosed that began before this close.
  ++closedCount_;
  closed_.notify_all();
}

bool Spool::commit(std::deque<Pending>& batch) {
  if (fd_ < 0 && !openSegment()) return false;
  std::string buffer;
  // The whole batch goes into one buffer, so it costs one write loop and one fdatasync however
  // many records it holds.
  for (const auto& p : batch) {
    putLe32(buffer, static_cast<std::uint32_t>(p.record.size()));
    putLe32(buffer, crcOf(p.record));
    buffer += p.record;
  }
  std::size_t written = 0;
  while (written < buffer.size()) {
    const ssize_t n = ::write(fd_, buffer.data() + written, buffer.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Only now are the records counted in the segment; openBytes_ stays the length of synced data,
  // which the failure path below cuts the file back to.
  if (written == buffer.size() && syncFd(fd_, openPath_)) {
    openRecords_ += batch.size();
    openBytes_ += buffer.size();
    return true;
  }
  // Nothing of this batch counts: cut it off again and start a new segment.
  // When even the cut fails, the file keeps its ".open" name: the next
  // start cuts it after its last whole record.
  if (::ftruncate(fd_, static_cast<off_t>(openBytes_)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // With openBytes_ 0 this removes the file, otherwise it becomes a ".seg" holding only earlier
  // synced batches; the next commit opens a fresh segment.
  closeSegment();
  return false;
}

void Spool::writerLoop() {
  while (true) {
    std::deque<Pending> batch;
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      // An open segment with data waits at most until it reaches segmentAge, so it is closed on
      // time even when nothing more arrives.
      if (fd_ >= 0 && openBytes_ > 0) {
        wake_.wait_until(lock, openedAt_ + options_.segmentAge, [&] { return stopping_ || !queue_.empty(); });
      } else {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      }
      // A segment holds at most segmentRecords: what is left waits for the next one.
      const std::size_t room = options_.segmentRecords > openRecords_ ? options_.segmentRecords - openRecords_ : 1;
      const std::size_t take = std::min(room, queue_.size());
      std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take), std::back_inserter(batch));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
      // The loop ends only once the queue is drained: records submitted before Stop still get
      // their commit.
      stopping = stopping_ && queue_.empty();
    }
    if (!batch.empty()) {
      const bool kept = commit(batch);
      if (!kept) {
        std::size_t refused = 0;
        // Submit already counted these bytes in bytes_; a refused batch gives them back so records
        // never kept do not use up the bound.
        for (const auto& p : batch) refused += p.record.size() + kFrameHead;
        const std::lock_guard lock(mu_);
        bytes_ -= refused;
      }
      // Done runs after mu_ is released, so a callback may call Submit without blocking on the
      // writer's own lock.
      for (auto& p : batch) p.done(kept);
    }
    // The segment is closed when full, past its age, or on the last pass before stopping.
    const bool full = openRecords_ >= options_.segmentRecords;
    const bool old = std::chrono::steady_clock::now() >= openedAt_ + options_.segmentAge;
    if (fd_ >= 0 && (full || old || stopping)) closeSegment();
    if (stopping) break;
  }
}

std::vector<std::string> Spool::ClosedSegments() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options_.dir, ec)) {
    if (seqOf(entry.path().filename().string(), ".seg") != 0) out.push_back(entry.path().string());
  }
  // Names made by openSegment share the directory prefix and a 16-digit number, so text order is
  // sequence order, oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

void Spool::WaitForClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Only a close after this call ends the wait early; Stop ends it too.
  const auto seen = closedCount_;
  closed_.wait_for(lock, limit, [&] { return closedCount_ != seen || stopping_; });
}

util::Expected<std::vector<std::string>> Spool::ReadSegment(const std::string& path) {
  RVX_TRY_ASSIGN(const std::string content, util::ReadWholeFile(path));
  std::size_t whole = 0;
  // A damaged tail is dropped: the records before the first bad frame are returned without an
  // error.
  return wholeRecords(content, whole);
}

util::Expected<void> Spool::Remove(const std::string& path) {
  std::error_code ec;
  // Read before the unlink; when the size cannot be read bytes_ is left unchanged, and the
  // subtraction is clamped at bytes_ so it cannot wrap below zero.
  const auto size = std::filesystem::file_size(path, ec);
  if (::unlink(path.c_str()) != 0) return util::Unexpected(util::Error::FromErrno(errno, "remove " + path));
  const std::lock_guard lock(mu_);
  if (!ec) bytes_ -= std::min<std::size_t>(bytes_, size);
  return {};
}

std::size_t Spool::Bytes() const {
  const std::lock_guard lock(mu_);
  return bytes_;
}

void Spool::Stop() {
  {
    const std::lock_guard lock(mu_);
    // A second Stop after the writer has been joined returns at once.
    if (stopping_ && !writer_.joinable()) return;
    stopping_ = true;
    wake_.notify_all();
    closed_.notify_all();
  }
  // Joined outside mu_, since the writer needs mu_ for its last pass.
  if (writer_.joinable()) writer_.join();
}

}  // namespace spool
