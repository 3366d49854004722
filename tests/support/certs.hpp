#pragma once

// A test certificate authority and certificates it signed for loopback HTTPS
// sites (certs.py): a valid one, an expired one and one for another name.
// The probes of a test build trust the authority once it is written to
// vars::TestCaPath under the root prefix.

#include "support/tempdir.hpp"

#include <string>

namespace testsupport {

class TestAuthority {
 public:
  enum class Kind { Valid, Expired, WrongName, Client };

  TestAuthority();

  // False when the certificates could not be made (no python3-cryptography).
  bool Made() const { return made_; }
  // The certificate and key files of a site of `kind`, or of a client
  // (Kind::Client: subject client-1, for the name client-1.fleet.test).
  std::string CertFile(Kind kind) const;
  std::string KeyFile(Kind kind) const;
  // The authority's own certificate, for clients that trust it.
  std::string CaFile() const;
  // Makes the probes of this build trust the authority (writes vars::TestCaPath).
  void TrustForProbes() const;

 private:
  TempDir dir_;
  bool made_ = false;
};

}  // namespace testsupport
