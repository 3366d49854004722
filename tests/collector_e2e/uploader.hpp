#pragma once

// Many uploads at once over libcurl's multi interface, as a fleet's cron
// jobs send them shortly after midnight.

#include <functional>
#include <string>
#include <vector>

namespace collectortest {

struct PostOptions {
  int concurrency = 1;
  std::string sourceAddress;      // the local address to send from; empty: any
  std::string caFile;             // trusted for https URLs
  std::string clientCertificate;  // with clientKey: presented over https
  std::string clientKey;
};

// POSTs each body to `url`; the status of each answer in the bodies' order,
// 0 where none came. `onAnswer(index, status)` is called as each one ends.
std::vector<long> PostAll(const std::string& url, const std::vector<std::string>& bodies, const PostOptions& options,
                          const std::function<void(std::size_t, long)>& onAnswer = {});

// An upload of server `id` as the product writes it, with one failing and
// one answering site.
std::string UploadBody(const std::string& id);

}  // namespace collectortest
