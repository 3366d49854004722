#pragma once

// The host's static name table, "/etc/hosts" under the root prefix. Read by
// our own small parser: c-ares 1.18 reads only the real /etc/hosts, and its
// path can be changed only through a process environment variable.

#include "probe/addresses.hpp"

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace probe {

using HostTable = std::unordered_map<std::string, std::vector<Address>>;

// The names of hosts-file `text` (lower case) with their addresses in file
// order; "#" starts a comment, a line is an address and its names.
HostTable ParseHosts(std::string_view text);

class HostsFile {
 public:
  explicit HostsFile(std::string path) : path_(std::move(path)) {}

  // The addresses the file gives `name` (any case, a trailing dot ignored), in
  // file order; empty when it names none or cannot be read. The file is read
  // again when it changes. Safe from any thread.
  std::vector<Address> Find(std::string_view name);

 private:
  std::string path_;
  std::mutex mu_;
  HostTable table_;
  // What the file looked like when read: a change of any of them rereads it.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = -1;
  timespec mtime_{};
};

// Lower case without a trailing dot: how names are compared.
std::string CanonicalName(std::string_view name);

}  // namespace probe
