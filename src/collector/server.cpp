/*
 * Runs the upload listener on libmicrohttpd. Start builds the daemon around a Context holding the
 * settings, admission, spool and counters, and onRequest is called several times per request,
 * carrying one heap Exchange in its state slot. The first call checks the source, the client
 * certificate, the path, the method and the declared length; later calls gather the body; the call
 * with no data hands it to finish, which parses, admits, suspends the connection and submits a "U"
 * row to the spool. The spool's callback stores the outcome and resumes the connection, and the
 * next call answers 200 or 503. Every refusal submits an "R" row through refuse, and onCompleted
 * frees the Exchange.
 */
#include "collector/server.hpp"

#include "collector/clientcert.hpp"
#include "collector/day.hpp"
#include "collector/network.hpp"
#include "collector/rows.hpp"
#include "collector/upload.hpp"
#include "util/file.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <random>

namespace collector {

// Heap-allocated by Start, so the pointer given to the daemon as the handler's closure stays at
// one address. counts points into the owning Server's counts_.
struct Server::Context {
  const Settings* settings = nullptr;
  Admission* admission = nullptr;
  spool::Spool* spool = nullptr;
  ServerCounts* counts = nullptr;
};

namespace {

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t randomId() {
  // Each polling thread has its own generator, seeded once from random_device, so no lock is
  // needed between threads.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// One request, from its first call to its completion.
struct Exchange {
  Address source;
  std::string body;
  // Counts every byte the client sent, including those dropped after the bound was passed. On an
  // early refusal it holds the declared Content-Length instead.
  std::uint64_t bodyBytes = 0;
  // Once set, the rest of the body is counted but not stored, and finish answers 413 without
  // parsing.
  bool tooLarge = false;
  bool waiting = false;                       // suspended until the spool has the upload
  std::vector<std::string> certificateNames;  // of its verified client certificate, when one is required
  // Written by the spool's commit callback, possibly on another thread, and read by the handler
  // after resume. 0 means no outcome yet. 200 or 503 means the commit ended. A negative 503 means
  // Submit refused the record outright.
  std::atomic<int> status{0};
};

MHD_Result answer(MHD_Connection* conn, int status, std::string_view text) {
  // MUST_COPY lets callers pass temporaries such as reason + "\n", since the text is copied before
  // this returns.
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  const MHD_Result rc = MHD_queue_response(conn, static_cast<unsigned>(status), response);
  // The queued connection keeps its own reference to the response, so releasing this one here does
  // not cancel the answer.
  MHD_destroy_response(response);
  return rc;
}

// Answers `status` and records why.
MHD_Result refuse(Server::Context& ctx, MHD_Connection* conn, const Exchange& ex, int status, const std::string& reason,
                  std::string serverId = {}) {
  // The count rises even when the refusal row itself cannot be spooled; refusalsLost tracks that
  // subset.
  ctx.counts->refused.fetch_add(1, std::memory_order_relaxed);
  Refusal r{randomId(), nowMicros(), ex.source.Text(), status, reason, std::move(serverId), ex.bodyBytes};
  // The row goes in with a no-op callback, since no one waits for its commit. A false return from
  // Submit only bumps refusalsLost, and the client is still answered.
  if (!ctx.spool->Submit("R" + RefusalRow(r), [](bool) {})) ctx.counts->refusalsLost.fetch_add(1);
  return answer(conn, status, reason + "\n");
}

MHD_Result finish(Server::Context& ctx, MHD_Connection* conn, Exchange& ex) {
  // Checked before parsing, because the stored body was cleared once the bound was passed.
  if (ex.tooLarge) return refuse(ctx, conn, ex, MHD_HTTP_CONTENT_TOO_LARGE, "body is over the size bound");
  auto upload = ParseUpload(ex.body, ctx.settings->limits);
  if (!upload) {
    // ParseUpload tags its errors, so a size limit inside the document, such as too many entries,
    // also answers 413 and not 400.
    const bool large = util::Is(upload.error(), kUploadTooLarge);
    return refuse(ctx, conn, ex, large ? MHD_HTTP_CONTENT_TOO_LARGE : MHD_HTTP_BAD_REQUEST, upload.error().Message());
  }
  // With a client CA configured, the server id is matched against the certificate's names.
  // Otherwise it is matched against the source address.
  const auto admitted = ctx.settings->clientCa.empty()
                            ? ctx.admission->Admit(upload->serverId, ex.source)
                            : ctx.admission->AdmitCertified(upload->serverId, ex.certificateNames);
  if (!admitted.accepted) {
    const int status = admitted.unavailable ? MHD_HTTP_SERVICE_UNAVAILABLE : MHD_HTTP_FORBIDDEN;
    return refuse(ctx, conn, ex, status, admitted.reason, upload->serverId);
  }
  const std::int64_t receivedUs = nowMicros();
  // The receipt carries the receive time, the day before it in the admitted server's time zone,
  // and the source text.
  const Receipt receipt{receivedUs, YesterdayAt(receivedUs, admitted.timeZone), ex.source.Text()};
  std::string record = "U" + UploadRow(*upload, receipt);
  // Suspended before it is queued: the commit may end before Submit returns.
  ex.waiting = true;
  MHD_suspend_connection(conn);
  // The callback captures the Exchange by reference. This is sound only because onCompleted cannot
  // run while the connection is suspended, and the connection is resumed only after status is
  // stored.
  const bool queued = ctx.spool->Submit(std::move(record), [conn, &ex](bool kept) {
    ex.status.store(kept ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE);
    MHD_resume_connection(conn);
  });
  // With the record not queued, no callback will come, so the connection is resumed here. The
  // negative status lets the next call tell a full spool apart from a failed commit.
  if (!queued) {
    ex.status.store(-MHD_HTTP_SERVICE_UNAVAILABLE);
    MHD_resume_connection(conn);
  }
  // MHD_YES with no response queued. The answer is sent by the call that follows the resume.
  return MHD_YES;
}

MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char* /*version*/,
                     const char* data, size_t* dataSize, void** state) {
  auto& ctx = *static_cast<Server::Context*>(cls);
  auto* ex = static_cast<Exchange*>(*state);
  // The first call for a request comes with the headers only and no body data. The Exchange made
  // here lives until onCompleted.
  if (ex == nullptr) {
    ex = new Exchange;
    *state = ex;
    const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const auto source = info != nullptr ? FromSockaddr(info->client_addr) : std::nullopt;
    if (source) ex->source = *source;
    // A source whose sockaddr cannot be read is refused even before the allow list is consulted.
    // Its text is then that of a default Address.
    if (!source || !ctx.admission->SourceAllowed(ex->source)) {
      return refuse(ctx, conn, *ex, MHD_HTTP_FORBIDDEN, "source " + ex->source.Text() + " is not allowed");
    }
    if (!ctx.settings->clientCa.empty()) {
      auto identity = IdentifyClient(conn);
      if (!identity.verified) return refuse(ctx, conn, *ex, MHD_HTTP_FORBIDDEN, identity.problem);
      ex->certificateNames = std::move(identity.names);
    }
    // The checks run in this order, so a disallowed source or a bad certificate is reported as 403
    // even on a wrong path or method.
    if (std::string_view(url) != kUploadPath) return refuse(ctx, conn, *ex, MHD_HTTP_NOT_FOUND, "no such path");
    if (std::string_view(method) != MHD_HTTP_METHOD_POST) {
      return refuse(ctx, conn, *ex, MHD_HTTP_METHOD_NOT_ALLOWED, "only POST is taken");
    }
    const char* length = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Only a declared length is checked here. A body sent chunked or without the header is bounded
    // while it is read, below.
    if (length != nullptr && std::strtoull(length, nullptr, 10) > ctx.settings->limits.maxBytes) {
      ex->bodyBytes = std::strtoull(length, nullptr, 10);
      return refuse(ctx, conn, *ex, MHD_HTTP_CONTENT_TOO_LARGE, "body is over the size bound");
    }
    return MHD_YES;
  }
  // Reached on the call after MHD_resume_connection, from either the commit callback or the failed
  // Submit in finish.
  if (ex->waiting) {
    const int status = ex->status.load();
    if (status == MHD_HTTP_OK) {
      ctx.counts->accepted.fetch_add(1, std::memory_order_relaxed);
      return answer(conn, status, "ok\n");
    }
    // Cleared before refusing, so the exchange no longer counts as waiting for a commit.
    ex->waiting = false;
    return refuse(ctx, conn, *ex, MHD_HTTP_SERVICE_UNAVAILABLE,
                  status < 0 ? "spool is full" : "spool cannot keep the upload");
  }
  if (*dataSize > 0) {
    ex->bodyBytes += *dataSize;
    // Example with maxBytes 1000: chunks of 600 and 600 reach 1200, so the first 600 stored bytes
    // are freed and tooLarge is set. The connection keeps reading, so the 413 can be sent once the
    // body ends.
    if (ex->bodyBytes > ctx.settings->limits.maxBytes) {
      ex->tooLarge = true;
      ex->body.clear();
      ex->body.shrink_to_fit();
    } else {
      ex->body.append(data, *dataSize);
    }
    *dataSize = 0;
    return MHD_YES;
  }
  // A call with no data after the first one marks the end of the body.
  return finish(ctx, conn, *ex);
}

void onCompleted(void* /*cls*/, MHD_Connection* /*conn*/, void** state, MHD_RequestTerminationCode /*code*/) {
  // Called for every finished request, answered or aborted, so the Exchange is freed exactly here.
  delete static_cast<Exchange*>(*state);
  *state = nullptr;
}

}  // namespace

util::Expected<std::unique_ptr<Server>> Server::Start(const Settings& settings, Admission& admission,
                                                      spool::Spool& spool) {
  std::unique_ptr<Server> s(new Server);
  // The Context is created before the daemon starts, because the daemon may call onRequest as soon
  // as it listens.
  s->context_ = std::make_unique<Context>(Context{&settings, &admission, &spool, &s->counts_});
  // MHD_ALLOW_SUSPEND_RESUME is required for finish to suspend connections while they wait on the
  // spool.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  const bool tls = !settings.tlsCertificate.empty();
  if (tls) {
    // The certificate and key are read into members of the Server and passed to the daemon by data
    // pointer. A read failure returns the error before anything listens.
    RVX_TRY_ASSIGN(s->tlsCert_, util::ReadWholeFile(settings.tlsCertificate));
    RVX_TRY_ASSIGN(s->tlsKey_, util::ReadWholeFile(settings.tlsKey));
    flags |= MHD_USE_TLS;
  }
  std::vector<MHD_OptionItem> tlsOptions;
  if (tls) {
    tlsOptions.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, s->tlsCert_.data()});
    tlsOptions.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, s->tlsKey_.data()});
    // A client CA is loaded only when TLS is on. ParseSettings already rejects client_ca without
    // both TLS files.
    if (!settings.clientCa.empty()) {
      // libmicrohttpd then asks every client for its certificate; each
      // request checks it (IdentifyClient), so a refusal is answered and kept.
      RVX_TRY_ASSIGN(s->clientCa_, util::ReadWholeFile(settings.clientCa));
      tlsOptions.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, s->clientCa_.data()});
    }
  }
  // The list always ends with MHD_OPTION_END, so MHD_OPTION_ARRAY stays well formed when it holds
  // no TLS options at all.
  tlsOptions.push_back({MHD_OPTION_END, 0, nullptr});
  const auto address = ParseAddress(settings.listenAddress);
  if (!address) return util::Unexpected(util::Error::New("listen address " + settings.listenAddress + " is not one"));
  sockaddr_in6 sa6{};
  sockaddr_in sa4{};
  const sockaddr* sa = nullptr;
  const bool v4 = std::strchr(settings.listenAddress.c_str(), ':') == nullptr;
  if (v4) {
    sa4.sin_family = AF_INET;
    sa4.sin_port = htons(static_cast<std::uint16_t>(settings.listenPort));
    inet_pton(AF_INET, settings.listenAddress.c_str(), &sa4.sin_addr);
    sa = reinterpret_cast<const sockaddr*>(&sa4);
  } else {
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(static_cast<std::uint16_t>(settings.listenPort));
    // The IPv6 bytes come from ParseAddress, which also validated the text above. The IPv4 branch
    // reparses the text with inet_pton instead.
    std::memcpy(&sa6.sin6_addr, address->bytes.data(), 16);
    sa = reinterpret_cast<const sockaddr*>(&sa6);
    flags |= MHD_USE_IPv6;
  }
  // The whole fleet sends within minutes of midnight: a deep listen queue
  // keeps a burst's connections waiting instead of refused.
  const unsigned backlog = 4096;
  // The limits shown allow up to 60000 connections, with 0 meaning no per-IP cap. Each connection
  // gets 60 seconds of idle time and 64 KiB of buffer memory, and a pool of settings.threads
  // polling threads serves them all.
  s->daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &onRequest, s->context_.get(), MHD_OPTION_SOCK_ADDR, sa,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, backlog, MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(settings.threads),
      MHD_OPTION_CONNECTION_LIMIT, 60000U, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 0U, MHD_OPTION_CONNECTION_TIMEOUT, 60U,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 * 1024), MHD_OPTION_NOTIFY_COMPLETED, &onCompleted,
      nullptr, MHD_OPTION_ARRAY, tlsOptions.data(), MHD_OPTION_END);
  if (s->daemon_ == nullptr) {
    return util::Unexpected(
        util::Error::New("cannot listen on " + settings.listenAddress + ":" + std::to_string(settings.listenPort)));
  }
  const auto* info = MHD_get_daemon_info(s->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  // With port 0 in the settings, the daemon's reported bind port gives the actual free port
  // chosen. If no info is available, the configured number is kept.
  s->port_ = info != nullptr ? info->port : settings.listenPort;
  return s;
}

void Server::Quiesce() {
  // Only closes the listening socket. The daemon and its open connections keep running until Stop.
  if (daemon_ != nullptr) (void)MHD_quiesce_daemon(daemon_);
}

void Server::Stop() {
  // MHD_stop_daemon joins the polling threads. Nulling daemon_ afterwards makes a second Stop,
  // such as the one in the destructor, a no-op.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

Server::~Server() { Stop(); }

}  // namespace collector
