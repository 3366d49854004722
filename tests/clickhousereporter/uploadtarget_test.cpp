/*
 * Tests ReadUploadTarget, which reads an optional JSON file naming the upload URL and its TLS
 * files. A missing file yields the built-in endpoint with empty CA and certificate paths. A
 * present file must be an object with known string members, an http or https url, absolute paths,
 * and a certificate only together with its key. Each error is prefixed with the file path.
 */
#include "clickhousereporter/uploadtarget.hpp"

#include "support/tempdir.hpp"
#include "vars/buildconfig.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clickhousereporter {
namespace {

TEST(UploadTargetTest, WithoutTheFileTheBuiltInEndpointAndTheSystemsAuthorities) {
  const testsupport::TempDir tmp;
  const auto target = ReadUploadTarget(tmp.File("upload.json"));
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->url, vars::kStatsUrl);
  EXPECT_EQ(target->caFile, "");
  EXPECT_EQ(target->clientCertificate, "");
}

TEST(UploadTargetTest, TheFileNamesTheEndpointAndItsTlsFilesOrSaysWhatIsWrong) {
  const testsupport::TempDir tmp;
  const std::string path = tmp.File("upload.json");
  testsupport::WriteFile(path, R"({"url":"https://fleet.example/api/mirn-tavq","ca_file":"/etc/rvx/fleet-ca.pem",
    "client_certificate":"/etc/rvx/host.pem","client_key":"/etc/rvx/host.key"})");
  const auto target = ReadUploadTarget(path);
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->url, "https://fleet.example/api/mirn-tavq");
  EXPECT_EQ(target->caFile, "/etc/rvx/fleet-ca.pem");
  EXPECT_EQ(target->clientCertificate, "/etc/rvx/host.pem");
  EXPECT_EQ(target->clientKey, "/etc/rvx/host.key");

  struct Case {
    const char* text;
    const char* error;  // after "<path>: "
  };
  const std::vector<Case> cases = {
      {R"({"ca_file":"/ca.pem","url":"ftp://x/"})", "url is not an http or https URL"},
      {R"({"ca_file":"ca.pem"})", "ca_file is not an absolute path"},
      {R"({"client_certificate":"/c.pem"})", "client_certificate and client_key go together"},
      {R"({"ca_file":1})", "ca_file is not a string"},
      {R"({"cafile":"/ca.pem"})", "unknown member \"cafile\""},
      {R"(["https://x/"])", "not an object"},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(path, c.text);
    const auto wrong = ReadUploadTarget(path);
    ASSERT_FALSE(wrong) << c.text;
    EXPECT_EQ(wrong.error().Message(), path + ": " + c.error) << c.text;
  }
  testsupport::WriteFile(path, "{");
  const auto broken = ReadUploadTarget(path);
  ASSERT_FALSE(broken);
  // For text that is not JSON only the path prefix is checked, since the rest of the message comes
  // from the parser.
  EXPECT_TRUE(broken.error().Message().starts_with(path + ": ")) << broken.error().Message();
}

}  // namespace
}  // namespace clickhousereporter
