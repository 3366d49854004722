/*
 * Backs the rvx alerts commands. ListAlerts reads the alert settings and prints the destinations
 * made from them. It then opens the queue file read-only and prints the sites held as down and the
 * recent entries. TestAlerts builds one Test alert and sends it straight to each destination. Both
 * stop with status 1 on the first read error, which fail prints to standard error. URLs, causes,
 * answers and errors pass through printable before they are printed.
 */
#include "alertscmd.hpp"

#include "alerts/alert.hpp"
#include "alerts/destination.hpp"
#include "alerts/queue.hpp"
#include "alerts/settings.hpp"
#include "common/helpers.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace insightcli {

namespace {

// Passed as the timeout to each destination's Send.
constexpr std::chrono::seconds kTestTimeout{20};
// One day in milliseconds: 24 * 3600 * 1000 = 86,400,000. NowMillis minus this is the cutoff
// handed to Queue::List.
constexpr alerts::Millis kSentShownFor = 24 * 3600 * 1000;

int fail(const std::string& message) {
  std::fprintf(stderr, "rvx: %s\n", message.c_str());
  return 1;
}

// Outside text (a site's URL, a server's answer) never moves the terminal's cursor.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Bytes below 0x20 and DEL become '?', newline and ESC included. Bytes from 0x80 up pass
    // unchanged, so UTF-8 text keeps its letters.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  return out;
}

std::string host() {
  char name[256] = {};
  // One byte is held back so the name stays terminated even when it is cut short. On failure, the
  // alert names localhost.
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

void printDestinations(const alerts::Settings& settings, const std::string& path, std::FILE* out) {
  const auto destinations = alerts::MakeDestinations(settings);
  if (destinations.empty()) {
    fmt::print(out, "No destination in {}: no alert is sent.\n", path);
    return;
  }
  fmt::print(out, "Alerts go to:\n");
  for (const auto& d : destinations) fmt::print(out, "  {}\n", printable(d->Describe()));
  fmt::print(out, "A site is down after {} failed probes in a row, up after {} successes.\n", settings.DownAfter,
             settings.UpAfter);
}

}  // namespace

int ListAlerts(const std::string& settingsPath, const std::string& queuePath, std::FILE* out) {
  auto settings = alerts::ReadSettings(settingsPath);
  if (!settings) return fail(settings.error().Message());
  printDestinations(*settings, settingsPath, out);

  auto exists = common::IsFileExists(queuePath);
  if (!exists) return fail(exists.error().Message());
  // A missing queue file is no error: nothing has been queued yet, so the file is not opened.
  if (!*exists) {
    fmt::print(out, "\nNo site is alerted as down; no alert was queued yet.\n");
    return 0;
  }
  auto queue = alerts::Queue::OpenReadOnly(queuePath);
  if (!queue) return fail(fmt::format("read {}: {}", queuePath, queue.error().Message()));
  auto down = queue->DownSites();
  if (!down) return fail(fmt::format("read {}: {}", queuePath, down.error().Message()));
  if (down->empty()) {
    fmt::print(out, "\nNo site is alerted as down.\n");
  } else {
    fmt::print(out, "\nDown now ({}):\n", down->size());
    for (const alerts::DownSite& s : *down) {
      fmt::print(out, "  {}  since {}  {} ({})\n", printable(s.url), alerts::Rfc3339(s.since), printable(s.cause),
                 s.code);
    }
  }
  auto entries = queue->List(alerts::NowMillis() - kSentShownFor);
  if (!entries) return fail(fmt::format("read {}: {}", queuePath, entries.error().Message()));
  if (entries->empty()) {
    fmt::print(out, "\nThe queue is empty.\n");
    return 0;
  }
  fmt::print(out, "\nQueue (pending, failed, and sent in the last day; newest first):\n");
  fmt::print(out, "  {:<8} {:<8} {:<12} {:>5}  {:<25}  {}\n", "STATE", "TO", "EVENT", "TRIES", "WHEN", "SITE / ERROR");
  for (const alerts::QueueEntry& e : *entries) {
    // Pending entries show when they are next due, and the others when they were done. Both are
    // milliseconds, so they are divided by 1000 before formatting.
    const alerts::Millis at = e.state == "pending" ? e.due : e.doneAt;
    std::string event(alerts::EventName(e.alert.event));
    if (e.alert.reminder) event += " again";
    // An entry with no URL shows its cause instead.
    const std::string site = e.alert.url.empty() ? printable(e.alert.cause) : printable(e.alert.url);
    fmt::print(out, "  {:<8} {:<8} {:<12} {:>5}  {:<25}  {}\n", e.state, e.destination, event, e.attempts,
               (e.state == "pending" ? "next " : "") + alerts::Rfc3339(at / 1000), site);
    // The last error goes on an extra line, padded toward the last column.
    if (!e.lastError.empty()) fmt::print(out, "  {:>62}  last error: {}\n", "", printable(e.lastError));
  }
  return 0;
}

// Every destination is tried, even after one has failed; the status stays 1 once any has failed.
int TestAlerts(const std::string& settingsPath, std::FILE* out) {
  auto settings = alerts::ReadSettings(settingsPath);
  if (!settings) return fail(settings.error().Message());
  const auto destinations = alerts::MakeDestinations(*settings);
  if (destinations.empty()) return fail(fmt::format("no destination in {}: nothing to test", settingsPath));
  alerts::Alert alert;
  alert.event = alerts::Event::Test;
  alert.since = std::time(nullptr);
  alert.cause = "a test alert sent by rvx alerts test";
  alert.host = host();
  // serverId keeps its default when no server ID is available.
  if (auto id = common::GetServerID()) alert.serverId = *id;
  int status = 0;
  for (const auto& d : destinations) {
    auto answer = d->Send({alert}, kTestTimeout, {});
    if (answer) {
      fmt::print(out, "{}: sent, answered {}\n", printable(d->Describe()), printable(*answer));
    } else {
      fmt::print(out, "{}: FAILED, {}\n", printable(d->Describe()), printable(answer.error().Message()));
      status = 1;
    }
  }
  return status;
}

}  // namespace insightcli
