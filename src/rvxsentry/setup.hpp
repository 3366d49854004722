#pragma once

// The parts of InitSentry that tests drive with their own DSN, commands and
// identifier, and the process-wide client behind Capture and Flush.

#include "rvxsentry/client.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace rvxsentry {

// How long the version script may run (an interpreter starting on a loaded
// host), and `arch` and `hostname`; past it the command is killed and counts
// as failed. Their output is kept up to kMaxCommandOutput bytes; more fails
// the command the same way.
inline constexpr std::chrono::milliseconds kVersionScriptLimit{10000};
inline constexpr std::chrono::milliseconds kHostCommandLimit{5000};
inline constexpr std::size_t kMaxCommandOutput = 64 * 1024;

struct Setup {
  // dsn and the queue and time-out settings; the release is filled in by Init.
  ClientOptions client;
  util::Argv versionCommand;
  util::Argv archCommand;
  util::Argv hostnameCommand;
  // The bounds above; tests shorten them.
  std::chrono::milliseconds versionLimit = kVersionScriptLimit;
  std::chrono::milliseconds hostCommandLimit = kHostCommandLimit;
  // The user identifier; common::GetSystemIDOrEmpty when empty.
  std::function<std::string()> systemId;
};

// The built-in values: vars::kSentryDsn, vars::VersionScriptPath, and `arch`
// and `hostname -I` by absolute path (HostProgram).
Setup DefaultSetup();

// The absolute path of the host's program `name`: in vars::UsrBinDir when
// an executable is there, else in vars::BinDir when one is there, else in
// vars::UsrBinDir (whose run then fails naming it). PATH is never searched:
// whoever started the caller chose it, and the caller may be root.
std::string HostProgram(const std::string& name);

// Runs the set-up steps in order (version script, client, identifier, arch,
// tags, hostname, user) and installs the client as the process-wide one. The
// version script's one output is both the release and the "Version" tag.
// Release and tags are the outputs without trailing white space, cut to 200
// characters. The error of a failing arch or version command is returned
// unchanged; InitSentry turns it into the fatal exit.
util::Expected<void> Init(const Setup& setup);

// The process-wide client, or nullptr before set-up.
std::shared_ptr<Client> CurrentClient();
// Replaces the process-wide client (nullptr removes it); the old one stops
// once nobody holds it.
void SetCurrentClient(std::shared_ptr<Client> client);

// Each runs its command within its bound and gives its whole standard output
// unchanged; a command killed at its bound is an error naming it.
util::Expected<std::string> getVersion(const Setup& setup);
util::Expected<std::string> getArch(const Setup& setup);
// "unknown" when the command cannot be run or fails.
std::string getHostname(const Setup& setup);

}  // namespace rvxsentry
