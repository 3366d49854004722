/*
 * WatchTlsContext stores the TlsPeek as the SSL_CTX's app data and installs an info callback and a
 * verify callback; both find the peek again through the SSL's context. onInfo records the first
 * handshake start, and onVerify records the first certificate seen with a readable expiry. The
 * verify callback returns OpenSSL's own verdict and keeps the context's verify mode, so
 * verification itself is unchanged. Names are printed as RFC 2253 text and subject alternative
 * names as DNS names or address text.
 */
#include "probe/tlspeek.hpp"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace probe {

namespace {

TlsPeek* peekOf(const SSL* ssl) { return static_cast<TlsPeek*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))); }

std::optional<std::int64_t> secondsOf(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // timegm reads the broken-down time as UTC, giving seconds since the epoch.
  return static_cast<std::int64_t>(::timegm(&tm));
}

// A distinguished name as one line, "CN=shop.example,O=Shop" (RFC 2253).
std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || name == nullptr) return {};
  // ESC_MSB is cleared so bytes above 0x7f are printed as they are rather than escaped.
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // An empty string when nothing was printed.
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The subject alternative names: DNS names as written, IP addresses in
// their usual text form.
std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(general, i);
    if (entry->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = entry->d.dNSName;
      // Copied by the string's length, not up to a NUL.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
      const int length = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN] = {};
      // Only 4-byte (IPv4) and 16-byte (IPv6) entries are converted; others are skipped.
      if ((length == 4 || length == 16) &&
          ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) {
        names.emplace_back(text);
      }
    }
  }
  // The decoded stack belongs to this function and is freed here.
  GENERAL_NAMES_free(general);
  return names;
}

int onVerify(int ok, X509_STORE_CTX* store) {
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsPeek* peek = ssl != nullptr ? peekOf(ssl) : nullptr;
  // The server's own certificate, whichever certificate of its chain is
  // being checked now; the verdict is OpenSSL's, unchanged.
  if (X509* cert = X509_STORE_CTX_get0_cert(store); peek != nullptr && !peek->certificate && cert != nullptr) {
    // A certificate whose expiry cannot be read is not kept, so a later call may still record one.
    const auto notAfter = secondsOf(X509_get0_notAfter(cert));
    if (notAfter) {
      common::Certificate found;
      found.notAfter = *notAfter;
      // An unreadable start of validity is stored as 0.
      found.notBefore = secondsOf(X509_get0_notBefore(cert)).value_or(0);
      found.issuer = nameText(X509_get_issuer_name(cert));
      found.subject = nameText(X509_get_subject_name(cert));
      found.names = altNames(cert);
      peek->certificate = std::move(found);
    }
  }
  return ok;
}

void onInfo(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  if (TlsPeek* peek = peekOf(ssl); peek != nullptr && !peek->handshakeStart) {
    peek->handshakeStart = std::chrono::steady_clock::now();
  }
}

CURLcode onSslContext(CURL* /*easy*/, void* context, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  // libcurl makes one context per connection, so the context can carry the hop's peek.
  SSL_CTX_set_app_data(ctx, user);
  SSL_CTX_set_info_callback(ctx, onInfo);
  // The current verify mode is kept; only the callback is added.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), onVerify);
  return CURLE_OK;
}

}  // namespace

// The easy handle is unused by onSslContext, so none is passed.
void WatchTlsContext(void* sslContext, TlsPeek& peek) { onSslContext(nullptr, sslContext, &peek); }

}  // namespace probe
