/*
 * Compares the loaded libcurl and c-ares with the least versions and features the probes need. It
 * collects every shortfall as its own text, so CheckLibraries can name them all in a single error.
 */
#include "probe/libraries.hpp"

#include <ares.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

namespace probe {

namespace {

std::string versionText(unsigned number) {
  // A version number packs major, minor and patch into one byte each, so 0x075800 reads as 7.88.0.
  return fmt::format("{}.{}.{}", (number >> 16) & 0xff, (number >> 8) & 0xff, number & 0xff);
}

bool hasProtocol(const curl_version_info_data& curl, std::string_view name) {
  // The protocol list ends with a null entry, and names must match exactly.
  for (const char* const* p = curl.protocols; p != nullptr && *p != nullptr; ++p) {
    if (name == *p) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> MissingFeatures(const curl_version_info_data& curl, int ares) {
  std::vector<std::string> missing;
  if (curl.version_num < kLeastCurlVersion) {
    missing.push_back(fmt::format("libcurl {} or later (loaded: {})", versionText(kLeastCurlVersion),
                                  curl.version != nullptr ? curl.version : versionText(curl.version_num)));
  }
  if ((curl.features & CURL_VERSION_SSL) == 0) missing.push_back("libcurl with TLS support");
  for (const char* protocol : {"http", "https"}) {
    if (!hasProtocol(curl, protocol)) missing.push_back(fmt::format("libcurl with the {} protocol", protocol));
  }
  if (ares < kLeastAresVersion) {
    missing.push_back(fmt::format("c-ares {} or later (loaded: {})", versionText(kLeastAresVersion),
                                  versionText(static_cast<unsigned>(ares))));
  }
  return missing;
}

util::Expected<void> CheckLibraries() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  int ares = 0;
  ares_version(&ares);
  // A libcurl without version information cannot be checked at all, so that is the whole error.
  if (curl == nullptr) return util::Unexpected(util::Error::New("the loaded libcurl gives no version information"));
  const auto missing = MissingFeatures(*curl, ares);
  if (missing.empty()) return {};
  return util::Unexpected(util::Error::New(fmt::format("the probes need {}", fmt::join(missing, ", "))));
}

}  // namespace probe
