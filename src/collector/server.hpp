#pragma once

// The collector's HTTP(S) listener (libmicrohttpd): POST /api/mirn-tavq is
// answered 200 only once the upload is checked, admitted and synced in the
// spool; 400 for a body that breaks the format, 413 for one too large, 403
// for a source or server not taken, 503 when it cannot be kept, 404 and 405
// for other paths and methods. Every refusal is spooled as a row of its own.
// A connection waiting for its group commit is suspended, so a few threads
// serve thousands of clients.

#include "collector/admission.hpp"
#include "collector/settings.hpp"
#include "spool/spool.hpp"
#include "util/error.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct MHD_Daemon;

namespace collector {

inline constexpr std::string_view kUploadPath = "/api/mirn-tavq";

// Counts since start, for the log and the tests.
struct ServerCounts {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> refusalsLost{0};  // not recorded: the spool was full
};

class Server {
 public:
  // Listens as `settings` says (port 0: any free port) with TLS when both TLS
  // files are set. `admission` and `spool` must outlive the server.
  static util::Expected<std::unique_ptr<Server>> Start(const Settings& settings, Admission& admission,
                                                       spool::Spool& spool);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on.
  int Port() const { return port_; }
  const ServerCounts& Counts() const { return counts_; }

  // Stops taking connections; those in progress go on until Stop.
  void Quiesce();
  // Ends every connection and the listener's threads. Call after the spool
  // has stopped, so no connection is still waiting for a commit.
  void Stop();

  struct Context;

 private:
  Server() = default;

  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  std::string tlsCert_;
  std::string tlsKey_;
  std::string clientCa_;
  ServerCounts counts_;
  std::unique_ptr<Context> context_;
};

}  // namespace collector
