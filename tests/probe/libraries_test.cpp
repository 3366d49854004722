/*
 * Checks that the loaded libraries meet the probes' needs, and that MissingFeatures names every
 * unmet libcurl and c-ares requirement, in a fixed order, from hand-built version data.
 */
#include "probe/libraries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LibrariesTest, LoadedLibrariesHaveWhatTheProbesNeed) {
  auto checked = probe::CheckLibraries();
  EXPECT_TRUE(checked) << checked.error().Message();
}

TEST(LibrariesTest, EverythingMissingIsNamed) {
  const char* const webOnly[] = {"http", "https", nullptr};
  const char* const noTls[] = {"file", "http", nullptr};
  // Value-initialised, so the fields not set below are zero or null.
  curl_version_info_data good{};
  good.version = "7.88.1";
  good.version_num = 0x075801;
  good.features = CURL_VERSION_SSL;
  good.protocols = webOnly;
  EXPECT_TRUE(probe::MissingFeatures(good, 0x011201).empty());

  curl_version_info_data old = good;
  old.version = "7.74.0";
  old.version_num = 0x074a00;
  old.features = 0;
  old.protocols = noTls;
  // The old data fails all four checks; the c-ares number passed here is reported as 1.15.0.
  EXPECT_EQ(probe::MissingFeatures(old, 0x010f00), (std::vector<std::string>{
                                                       "libcurl 7.88.0 or later (loaded: 7.74.0)",
                                                       "libcurl with TLS support",
                                                       "libcurl with the https protocol",
                                                       "c-ares 1.16.0 or later (loaded: 1.15.0)",
                                                   }));
}

}  // namespace
