/*
 * Reads the TLS session behind a libmicrohttpd connection and turns it into a ClientIdentity.
 * GnuTLS verifies the peer chain it received, and only a verified chain has names read from its
 * leaf certificate. Every early return leaves verified false with a one-line problem, so callers
 * check that flag before using names.
 */
#include "collector/clientcert.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>

#include <array>
#include <memory>

namespace collector {
namespace {

// Deleter that lets a unique_ptr release the parsed certificate on every return path below.
struct CrtFree {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};

// Falls back to a fixed message when GnuTLS cannot describe the status bits; otherwise the printed
// text is copied and its GnuTLS buffer freed.
std::string verificationProblem(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != GNUTLS_E_SUCCESS) {
    return "client certificate is not trusted";
  }
  std::string text = "client certificate is not accepted: " + std::string(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

}  // namespace

ClientIdentity IdentifyClient(MHD_Connection* conn) {
  ClientIdentity id;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (info == nullptr || info->tls_session == nullptr) {
    id.problem = "no TLS session";
    return id;
  }
  auto* session = static_cast<gnutls_session_t>(info->tls_session);
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) {
    id.problem = "no client certificate";
    return id;
  }
  unsigned status = 0;
  if (gnutls_certificate_verify_peers2(session, &status) != GNUTLS_E_SUCCESS) {
    id.problem = "client certificate cannot be verified";
    return id;
  }
  if (status != 0) {
    id.problem = verificationProblem(status);
    return id;
  }
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != GNUTLS_E_SUCCESS) {
    id.problem = "out of memory";
    return id;
  }
  const std::unique_ptr<gnutls_x509_crt_int, CrtFree> crt(raw);
  // Only the first entry of the peer list, the client's own certificate, is parsed.
  if (gnutls_x509_crt_import(crt.get(), &peers[0], GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS) {
    id.problem = "client certificate cannot be read";
    return id;
  }
  std::array<char, 1024> buf{};
  std::size_t size = buf.size();
  if (gnutls_x509_crt_get_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf.data(), &size) ==
      GNUTLS_E_SUCCESS) {
    id.names.emplace_back(buf.data(), size);
  }
  // A SAN entry that is not a DNS name, or that does not fit the buffer, is skipped; the loop ends
  // only when GnuTLS reports no entry at index i.
  for (unsigned i = 0;; ++i) {
    size = buf.size();
    const int type = gnutls_x509_crt_get_subject_alt_name(crt.get(), i, buf.data(), &size, nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_SAN_DNSNAME) id.names.emplace_back(buf.data(), size);
  }
  id.verified = true;
  return id;
}

}  // namespace collector
