/*
 * Builds a throwaway certificate authority by running certs.py into a temporary directory and
 * hands out paths to the files it writes there. Whether the files exist is judged only by the
 * script's first output line. TrustForProbes copies the authority's certificate to the place the
 * probes read it from.
 */
#include "support/certs.hpp"

#include "support/child.hpp"
#include "vars/vars.hpp"

#include <unistd.h>

#include <filesystem>

namespace testsupport {

namespace {

// Maps each kind to the file stem certs.py writes, such as "expired" giving expired.pem and
// expired.key.
std::string base(TestAuthority::Kind kind) {
  switch (kind) {
    case TestAuthority::Kind::Valid: return "valid";
    case TestAuthority::Kind::Expired: return "expired";
    case TestAuthority::Kind::WrongName: return "wrongname";
    case TestAuthority::Kind::Client: return "client";
  }
  // Reached only for a value outside the enumerators; such a value falls back to the valid site's
  // files.
  return "valid";
}

}  // namespace

TestAuthority::TestAuthority() {
  // Debian's interpreter, whose python3-cryptography the dependencies install.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // Child waits for the script's first line, and its destructor, run at the end of this
  // constructor, waits for the script to exit.
  const Child maker({python, std::string(RVX_SOURCE_DIR) + "/tests/support/certs.py", dir_.Path().string()});
  made_ = maker.FirstLine() == "ready";
}

std::string TestAuthority::CertFile(Kind kind) const { return dir_.File(base(kind) + ".pem"); }
std::string TestAuthority::CaFile() const { return dir_.File("ca.pem"); }

std::string TestAuthority::KeyFile(Kind kind) const { return dir_.File(base(kind) + ".key"); }

void TestAuthority::TrustForProbes() const {
  std::error_code ec;
  // Errors are collected in ec and ignored. If creating the directory or copying fails, the probes
  // simply do not trust the authority, and no error is reported.
  std::filesystem::create_directories(std::filesystem::path(vars::TestCaPath).parent_path(), ec);
  std::filesystem::copy_file(dir_.File("ca.pem"), vars::TestCaPath, std::filesystem::copy_options::overwrite_existing,
                             ec);
}

}  // namespace testsupport
