/*
 * Reads the alerts JSON file into Settings and checks each member as it goes. ReadSettings
 * requires one object and hands each member, in file order, to readMember, which picks a reader by
 * key. The first bad member ends the read with an error from bad that names the file and the key,
 * and no partial Settings is returned.
 */
#include "alerts/settings.hpp"

#include "common/helpers.hpp"
#include "util/file.hpp"
#include "util/jsonparse.hpp"

#include <fmt/format.h>

#include <string_view>

namespace alerts {

namespace {

// The message reads path: "key" why, e.g. alerts.json: "up_after" wants a whole number of at least
// 1.
util::Error bad(const std::string& path, std::string_view key, std::string_view why) {
  return util::Error::New(fmt::format("{}: \"{}\" {}", path, key, why));
}

util::Expected<void> readCount(const std::string& path, const util::json::Member& m, std::int64_t low,
                               std::int64_t& out) {
  // A non-number, or a number for which Int() gives nothing, fails just like a value below low.
  // down_after 0 with low 1 fails, while remind_minutes 0 with low 0 passes.
  const auto value = m.value.type == util::json::Type::Number ? m.value.Int() : std::nullopt;
  if (!value || *value < low) {
    return util::Unexpected(bad(path, m.key, fmt::format("wants a whole number of at least {}", low)));
  }
  out = *value;
  return {};
}

util::Expected<std::vector<std::string>> readStrings(const std::string& path, const util::json::Member& m) {
  if (m.value.type != util::json::Type::Array) return util::Unexpected(bad(path, m.key, "wants a list of strings"));
  std::vector<std::string> out;
  // One non-string item fails the whole list, and an empty array gives an empty list.
  for (const util::json::Value& item : m.value.items) {
    if (item.type != util::json::Type::String) return util::Unexpected(bad(path, m.key, "wants a list of strings"));
    out.push_back(item.text);
  }
  return out;
}

bool hasControl(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up pass, so UTF-8 text is not refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// An address goes into the SMTP envelope and a mail header as it stands.
bool plausibleAddress(std::string_view address) {
  const auto at = address.find('@');
  // There must be text on both sides of the first "@": "a@b" passes, while "@b" and "a@" fail.
  return at != std::string_view::npos && at > 0 && at + 1 < address.size() && !hasControl(address) &&
         address.find_first_of("<>, ") == std::string_view::npos;
}

bool hasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (const std::string_view scheme : schemes) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return !hasControl(url);
  }
  return false;
}

util::Expected<void> readMember(const std::string& path, const util::json::Member& m, Settings& s) {
  using util::json::Type;
  // Keys must match exactly, and a key repeated in the file is read again, so its later value
  // wins.
  if (m.key == "down_after") return readCount(path, m, 1, s.DownAfter);
  if (m.key == "up_after") return readCount(path, m, 1, s.UpAfter);
  if (m.key == "remind_minutes") return readCount(path, m, 0, s.RemindMinutes);
  if (m.key == "certificate_days") return readCount(path, m, 0, s.CertificateDays);
  if (m.key == "mail_to") {
    // MailTo is filled before the check, but a refused address discards the whole Settings.
    RVX_TRY_ASSIGN(s.MailTo, readStrings(path, m));
    for (const std::string& address : s.MailTo) {
      if (!plausibleAddress(address)) {
        return util::Unexpected(bad(path, m.key, fmt::format("holds \"{}\", which is not a mail address", address)));
      }
    }
    return {};
  }
  if (m.key == "smtp") {
    if (m.value.type != Type::String || !hasScheme(m.value.text, {"smtp://", "smtps://"})) {
      return util::Unexpected(bad(path, m.key, "wants an smtp:// or smtps:// URL"));
    }
    s.Smtp = m.value.text;
    return {};
  }
  if (m.key == "webhook") {
    if (m.value.type != Type::String || !hasScheme(m.value.text, {"http://", "https://"})) {
      return util::Unexpected(bad(path, m.key, "wants an http:// or https:// URL"));
    }
    s.Webhook = m.value.text;
    return {};
  }
  if (m.key == "command") {
    RVX_TRY_ASSIGN(s.Command, readStrings(path, m));
    // No shell and no PATH look-up: the daemon runs as root.
    if (s.Command.empty() || !s.Command.front().starts_with('/')) {
      return util::Unexpected(bad(path, m.key, "wants an argument vector whose program is an absolute path"));
    }
    return {};
  }
  return util::Unexpected(bad(path, m.key, "is not a key of this file"));
}

}  // namespace

util::Expected<Settings> ReadSettings(const std::string& path) {
  RVX_TRY_ASSIGN(const bool exists, common::IsFileExists(path));
  if (!exists) return Settings{};
  RVX_TRY_ASSIGN(const std::string text, util::ReadWholeFile(path));
  auto value = util::json::Parse(text);
  if (!value) return util::Unexpected(util::Error::Wrap(std::move(value).error(), path));
  if (value->type != util::json::Type::Object) {
    return util::Unexpected(util::Error::New(path + ": wants one JSON object"));
  }
  Settings settings;
  for (const util::json::Member& member : value->members) RVX_TRY(readMember(path, member, settings));
  return settings;
}

}  // namespace alerts
