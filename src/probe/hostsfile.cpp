/*
 * Parses hosts-file text into a table from canonical name to addresses. It keeps one such table
 * per path and reparses it only when the file's device, inode, size or modification time differs
 * from the last read. Find stats the file before taking the lock, then reparses or clears the
 * table under it.
 */
#include "probe/hostsfile.hpp"

#include "util/file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace probe {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(" \t\r", pos);
    if (pos == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\r", pos), line.size());
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace

std::string CanonicalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

HostTable ParseHosts(std::string_view text) {
  HostTable table;
  std::size_t start = 0;
  // Using <= also visits the empty tail after a final newline, and gives empty text one empty
  // line, so neither case is special.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line = line.substr(0, line.find('#'));
    const auto f = fields(line);
    if (f.size() < 2) continue;
    const auto address = ParseAddress(f[0]);
    // An address written in brackets is skipped even when it parses.
    if (!address || f[0].starts_with('[')) continue;
    for (std::size_t i = 1; i < f.size(); ++i) {
      auto& list = table[CanonicalName(f[i])];
      // A repeated pair keeps its first place: "::1 a A." followed by "::1 a" leaves a with a
      // single ::1.
      if (std::find(list.begin(), list.end(), *address) == list.end()) list.push_back(*address);
    }
  }
  return table;
}

std::vector<Address> HostsFile::Find(std::string_view name) {
  struct stat st {};
  const bool present = ::stat(path_.c_str(), &st) == 0;
  std::lock_guard lock(mu_);
  if (!present) {
    table_.clear();
    // No real size equals -1, so a file that reappears is read again, even an empty one.
    size_ = -1;
  } else if (st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
             st.st_mtim.tv_nsec != mtime_.tv_nsec) {
    // An unreadable file reads as an empty one, like a missing one.
    table_ = ParseHosts(util::ReadWholeFile(path_).value_or(""));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ = st.st_mtim;
  }
  const auto found = table_.find(CanonicalName(name));
  return found == table_.end() ? std::vector<Address>{} : found->second;
}

}  // namespace probe
