#include "rvxsentry/sentry.hpp"

#include "common/helpers.hpp"
#include "rvxsentry/setup.hpp"
#include "util/clock.hpp"
#include "util/curl.hpp"
#include "vars/vars.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace rvxsentry {

namespace {

struct Hub {
  // libcurl's (and with it the TLS library's) exit handlers must be registered
  // before this object's destructor, so that at exit the client's sender is
  // stopped before they run.
  Hub() { util::CurlGlobalInit(); }

  std::mutex mu;
  std::shared_ptr<Client> client;
};

Hub& hub() {
  static Hub instance;
  return instance;
}

// The error-tracking service drops a release or tag value that ends in a
// line end or a blank, and keeps at most kMaxTagChars characters of a tag.
constexpr std::size_t kMaxTagChars = 200;

std::string_view trimTrailingSpace(std::string_view text) {
  const std::size_t end = text.find_last_not_of(" \t\r\n\v\f");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// `text` as the service keeps it: trailing white space dropped, at most
// kMaxTagChars characters (UTF-8 sequences are never split).
std::string serviceText(std::string_view text) {
  text = trimTrailingSpace(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && ++chars > kMaxTagChars) {
      text = trimTrailingSpace(text.substr(0, i));
      break;
    }
  }
  return std::string(text);
}

// The service drops an empty tag: a command that printed only blanks (no
// address at all, for `hostname -I`) reads as one that failed.
std::string tagText(std::string_view text) {
  std::string value = serviceText(text);
  return value.empty() ? "unknown" : value;
}

[[noreturn]] void fatal(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  const std::string line = util::LogStamp(std::chrono::system_clock::now()) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

std::shared_ptr<Client> CurrentClient() {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  return h.client;
}

void SetCurrentClient(std::shared_ptr<Client> client) {
  Hub& h = hub();
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(h.mu);
    old = std::exchange(h.client, std::move(client));
  }
  // old stops here, outside the lock, unless a capture still holds it.
}

util::Expected<std::string> getVersion(const Setup& setup) {
  return util::RunCapture(setup.versionCommand, {setup.versionLimit, kMaxCommandOutput});
}

util::Expected<std::string> getArch(const Setup& setup) {
  return util::RunCapture(setup.archCommand, {setup.hostCommandLimit, kMaxCommandOutput});
}

std::string getHostname(const Setup& setup) {
  auto out = util::RunCapture(setup.hostnameCommand, {setup.hostCommandLimit, kMaxCommandOutput});
  return out ? *out : "unknown";
}

std::string HostProgram(const std::string& name) {
  for (const std::string* dir : {&vars::UsrBinDir, &vars::BinDir}) {
    std::string path = *dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return vars::UsrBinDir + name;
}

Setup DefaultSetup() {
  Setup setup;
  setup.client.dsn = vars::kSentryDsn;
  setup.versionCommand = {vars::VersionScriptPath};
  setup.archCommand = {HostProgram("arch")};
  setup.hostnameCommand = {HostProgram("hostname"), "-I"};
  return setup;
}

util::Expected<void> Init(const Setup& setup) {
  // One run gives both the release and the "Version" tag: each run starts an
  // interpreter, which is most of the start-up of the daemon and of every
  // rvx_api call.
  RVX_TRY_ASSIGN(std::string version, getVersion(setup));

  ClientOptions options = setup.client;
  options.release = serviceText(version);
  auto client = std::make_shared<Client>(std::move(options));
  SetCurrentClient(client);

  const std::string user = setup.systemId ? setup.systemId() : common::GetSystemIDOrEmpty();

  RVX_TRY_ASSIGN(std::string arch, getArch(setup));
  client->SetTag("Architecture", tagText(arch));
  client->SetTag("Project", "rvxkit");
  client->SetTag("Version", tagText(version));
  client->SetTag("Hostname", tagText(getHostname(setup)));
  client->SetUser(user);
  return {};
}

void InitSentry() {
  if (auto done = Init(DefaultSetup()); !done) fatal(done.error().Message());
}

void Capture(const util::Error& err) {
  if (auto client = CurrentClient()) client->Capture(err);
}

void Capture(const std::optional<util::Error>& err) {
  if (auto client = CurrentClient()) client->Capture(err);
}

bool Flush(std::chrono::milliseconds timeout) {
  auto client = CurrentClient();
  return client ? client->Flush(timeout) : true;
}

void SendError(const util::Error& err) {
  Capture(err);
  (void)Flush(kFlushTimeout);
}

void SendError(const std::optional<util::Error>& err) {
  Capture(err);
  (void)Flush(kFlushTimeout);
}

}  // namespace rvxsentry
