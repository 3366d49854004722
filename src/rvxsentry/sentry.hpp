#pragma once

// Error reporting for both programs: one process-wide error-tracking client,
// set up once at start with the host's tags, to which any thread can hand
// errors. Nothing here ever writes to standard output.

#include "util/error.hpp"

#include <chrono>
#include <optional>

namespace rvxsentry {

// How long SendError and the daemon's ends wait for delivery.
inline constexpr std::chrono::seconds kFlushTimeout{5};

// Sets up the client with the built-in DSN and the version script's output as
// release, and tags every later event with "Architecture" (`arch`), "Project"
// ("rvxkit"), "Version" (the version script again) and "Hostname"
// (`hostname -I`, or "unknown"), and the server identifier as user. Release
// and tags lose their trailing white space (the line end) and keep at most
// 200 characters, as the service accepts them; a tag left empty reads
// "unknown". A DSN that
// does not parse leaves reporting off. When `arch` or the version script fails
// the process ends: one line "YYYY/MM/DD HH:MM:SS <failure>" on standard error
// and exit status 1.
void InitSentry();

// Queues one event for `err` (its cause chain and stack traces) and returns at
// once; safe from any thread. Does nothing before InitSentry or when reporting
// is off. Without an error the event says capture was called without one.
void Capture(const util::Error& err);
void Capture(const std::optional<util::Error>& err);

// Waits until the queued events are delivered or dropped, at most `timeout`,
// whatever the network does. True when nothing is left to send.
bool Flush(std::chrono::milliseconds timeout = kFlushTimeout);

// Capture, then Flush with kFlushTimeout; the outcome of the wait is ignored.
void SendError(const util::Error& err);
void SendError(const std::optional<util::Error>& err);

}  // namespace rvxsentry
