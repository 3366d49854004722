#include "api/config.hpp"

#include "api/configinternal.hpp"
#include "common/helpers.hpp"
#include "util/file.hpp"
#include "util/filelock.hpp"
#include "util/jsonbind.hpp"
#include "util/jsonfields.hpp"
#include "vars/vars.hpp"

#include <chrono>
#include <optional>

namespace api {

namespace {

constexpr char kLockSuffix[] = ".lock";
// A change holds the lock for a few milliseconds; a holder that keeps it this
// long is stuck.
constexpr std::chrono::milliseconds kChangeLockWait{10000};

constexpr auto kFields =
    util::json::MakeFields<RVXConfig>("RVXConfig", {{"ping_interval", &RVXConfig::PingInterval},
                                                    {"ping_connections", &RVXConfig::PingConnections},
                                                    {"ping_timeout", &RVXConfig::PingTimeout},
                                                    {"report_top", &RVXConfig::ReportTop},
                                                    {"report_email", &RVXConfig::ReportEmail}});

}  // namespace

const RVXConfig& DefaultConfig() {
  static const RVXConfig defaults{30, 10, 10, 4, ""};
  return defaults;
}

void WriteJSON(util::json::Writer& writer, const RVXConfig& config) { kFields.Write(writer, config); }

std::string MarshalJSON(const RVXConfig& config) {
  util::json::Writer writer;
  WriteJSON(writer, config);
  return writer.Take();
}

util::Expected<void> parseConfig(std::string_view text, RVXConfig& config) {
  RVX_TRY_ASSIGN(const util::json::Value value, util::json::Parse(text));
  util::json::Reader reader;
  kFields.Read(reader, value, config);
  return reader.Finish();
}

util::Expected<RVXConfig> ReadConfig(const std::string& path) {
  const auto exists = common::IsFileExists(path);
  if (!exists) return util::Unexpected(util::Error::New("Error check config"));
  if (!*exists) return DefaultConfig();
  RVX_TRY_ASSIGN(const std::string content, util::ReadWholeFile(path));
  // A damaged file reads like an absent one: a half-edited file must not stop
  // the daemon from probing.
  RVXConfig config;
  if (!parseConfig(content, config)) return DefaultConfig();
  return config;
}

util::Expected<void> WriteConfig(const std::string& path, std::string_view text) {
  // Each change reads, merges and writes the whole file: without the lock,
  // changes made at the same moment would overwrite each other. A lock file
  // that cannot be made means a directory the write fails in as well, with
  // its own error below.
  std::optional<util::FileLock> lock;
  if (auto taken = util::FileLock::Acquire(path + kLockSuffix, kChangeLockWait)) {
    if (taken->Busy()) {
      return util::Unexpected(util::Error::New("configuration is being changed by another process: " + path +
                                               kLockSuffix + " held over " +
                                               std::to_string(kChangeLockWait.count() / 1000) + " s"));
    }
    lock.emplace(std::move(*taken));
  }
  RVX_TRY_ASSIGN(RVXConfig config, util::Traced(ReadConfig(path)));
  RVX_TRY(util::Traced(parseConfig(text, config)));
  // Written beside the file and renamed over it, so the daemon reading it at
  // midnight never meets a truncated or half-written configuration.
  return util::Traced(util::WriteFileAtomically(path, MarshalJSON(config), 0600));
}

util::Expected<std::string> GetConfig() {
  const auto exists = common::IsFileExists(vars::ConfigPath);
  if (!exists) return util::Unexpected(util::Error::New("Error check config"));
  RVXConfig config = DefaultConfig();
  if (*exists) {
    auto read = ReadConfig(vars::ConfigPath);
    if (!read) return util::Unexpected(util::Error::New("RVXConfig is absent or corrupted"));
    config = std::move(*read);
  }
  return MarshalJSON(config);
}

util::Expected<std::int64_t> getTopNumber() {
  RVX_TRY_ASSIGN(const RVXConfig config, util::Traced(ReadConfig(vars::ConfigPath)));
  return config.ReportTop;
}

util::Expected<std::string> GetReceiverEmail() {
  RVX_TRY_ASSIGN(RVXConfig config, util::Traced(ReadConfig(vars::ConfigPath)));
  return std::move(config.ReportEmail);
}

}  // namespace api
