#pragma once

// Reading the URL list: the file the companion script writes, one site URL in
// the first field of each CSV record.

#include "util/error.hpp"

#include <functional>
#include <string>

namespace probe {

class DomainCollector {
 public:
  // Called once per record with its first field, unchanged; an error from it
  // stops the reading and is what Start gives.
  using Callback = std::function<util::Expected<void>(const std::string& url)>;

  // A collector of the URL list at vars::DomainsPath.
  explicit DomainCollector(Callback callback);
  // A collector of the URL list at `path`.
  DomainCollector(std::string path, Callback callback);

  // Reads the whole list in file order, calling the callback per record. Gives
  // the open or read error of the file (a file that is not a regular file is
  // refused, so a FIFO or a device cannot block or flood the reader), the
  // first format error, or the callback's error. The file is closed on every
  // path.
  util::Expected<void> Start() const;

 private:
  std::string path_;
  Callback callback_;
};

}  // namespace probe
