/*
 * Reads the optional upload settings file into an UploadTarget. It starts from the built-in
 * endpoint and overwrites only the members the file names. Each member's type and form is checked
 * as it is read. The URL scheme and the certificate-key pairing are checked once all members are
 * in.
 */
#include "clickhousereporter/uploadtarget.hpp"

#include "util/file.hpp"
#include "util/jsonparse.hpp"
#include "vars/buildconfig.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace clickhousereporter {

util::Expected<UploadTarget> ReadUploadTarget(const std::string& path) {
  UploadTarget target{vars::kStatsUrl, {}, {}, {}};
  struct stat st {};
  // Only a missing file means defaults; any other stat failure goes on to the read, which then
  // reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return target;
  RVX_TRY_ASSIGN(const std::string text, util::ReadWholeFile(path));
  const auto wrong = [&path](std::string what) {
    return util::Unexpected(util::Error::New(fmt::format("{}: {}", path, what)));
  };
  auto parsed = util::json::Parse(text);
  if (!parsed) return wrong(parsed.error().Message());
  if (parsed->type != util::json::Type::Object) return wrong("not an object");
  const std::array<std::pair<std::string_view, std::string*>, 4> keys = {{
      {"url", &target.url},
      {"ca_file", &target.caFile},
      {"client_certificate", &target.clientCertificate},
      {"client_key", &target.clientKey},
  }};
  for (const auto& member : parsed->members) {
    std::string* field = nullptr;
    for (const auto& [name, out] : keys) {
      if (member.key == name) field = out;
    }
    // Unknown members are refused rather than ignored, so a misspelt key cannot leave a default in
    // place unnoticed.
    if (field == nullptr) return wrong(fmt::format("unknown member \"{}\"", member.key));
    if (member.value.type != util::json::Type::String) return wrong(fmt::format("{} is not a string", member.key));
    *field = member.value.text;
    // A repeated member overwrites the earlier one; every member except url must start with "/".
    if (field != &target.url && !field->starts_with('/')) return wrong(member.key + " is not an absolute path");
  }
  if (!target.url.starts_with("https://") && !target.url.starts_with("http://")) {
    return wrong("url is not an http or https URL");
  }
  if (target.clientCertificate.empty() != target.clientKey.empty()) {
    return wrong("client_certificate and client_key go together");
  }
  return target;
}

}  // namespace clickhousereporter
