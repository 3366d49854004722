#pragma once

// What the TLS layer shows of a hop's new connection, whatever the
// handshake's verdict: the server certificate as it was presented (also an
// expired one, or one for another name, which libcurl's certificate info
// never shows) and the moment the TCP connection was made (the handshake's
// start, which libcurl's connect time leaves at 0 when the handshake fails).
// Read through OpenSSL callbacks that libcurl lets a transfer install.

#include "common/probedetail.hpp"

#include <curl/curl.h>

#include <chrono>
#include <optional>

namespace probe {

struct TlsPeek {
  std::optional<common::Certificate> certificate;
  std::optional<std::chrono::steady_clock::time_point> handshakeStart;
};

// Installs the callbacks on a connection's TLS context (an OpenSSL SSL_CTX,
// as libcurl's CURLOPT_SSL_CTX_FUNCTION hands it over); `peek` must outlive
// the connection's handshake.
void WatchTlsContext(void* sslContext, TlsPeek& peek);

}  // namespace probe
