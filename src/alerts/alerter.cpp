/*
 * Turns what the daemon reports into alerts in the queue. Start opens the queue, releases what a
 * stopped daemon still held, and builds a Deliverer only when there are destinations. Changed,
 * HostFault and Certificate each take mu_, check what the queue already records as said, record
 * the new state and add an alert due kHold from now. RunEnded clears an ended host fault, queues
 * due reminders, releases the held alerts, prunes old ones and wakes the delivery threads.
 */
#include "alerts/alerter.hpp"

#include <fmt/format.h>

namespace alerts {

namespace {

// Used for the certificate window, the whole days in a certificate's cause, and the week that
// delivered alerts are kept.
constexpr std::int64_t kDaySeconds = 86400;

}  // namespace

util::Expected<std::unique_ptr<Alerter>> Alerter::Start(const Settings& settings, const std::string& queuePath,
                                                        HostIdentity host,
                                                        std::vector<std::unique_ptr<Destination>> destinations,
                                                        Policy policy, FailureReport report) {
  // Failing to open the queue is the only error Start returns; a failed release is only reported.
  RVX_TRY_ASSIGN(Queue queue, Queue::Open(queuePath));
  // Alerts a stopped daemon held for its run's end leave now.
  if (auto released = queue.Release(NowMillis()); !released) report(released.error());
  // With no destinations the deliverer stays null and names_ stays empty; every event method then
  // returns at its first line, so nothing is queued and deliverer_ is never dereferenced.
  std::unique_ptr<Deliverer> deliverer;
  if (!destinations.empty()) {
    deliverer = std::make_unique<Deliverer>(queuePath, std::move(destinations), policy, report);
  }
  return std::unique_ptr<Alerter>(
      new Alerter(settings, std::move(queue), std::move(host), std::move(deliverer), std::move(report)));
}

Alerter::Alerter(const Settings& settings, Queue queue, HostIdentity host, std::unique_ptr<Deliverer> deliverer,
                 FailureReport report)
    : settings_(settings),
      host_(std::move(host)),
      report_(std::move(report)),
      names_(deliverer ? deliverer->Names() : std::vector<std::string>{}),
      queue_(std::move(queue)),
      deliverer_(std::move(deliverer)) {}

std::vector<std::string> Alerter::Destinations() const { return names_; }

Alert Alerter::alertFor(Event event) const {
  Alert a;
  a.event = event;
  a.host = host_.name;
  a.serverId = host_.serverId;
  return a;
}

// A queue failure goes to report_, wrapped with the event and the site (or the host's name for a
// host alert); the caller never sees it.
void Alerter::add(Alert alert, Millis due) {
  if (auto added = queue_.Add(alert, names_, due); !added) {
    report_(util::Error::Wrap(std::move(added).error(), fmt::format("queue the {} alert of {}", EventName(alert.event),
                                                                    alert.url.empty() ? host_.name : alert.url)));
  }
}

void Alerter::Changed(const SiteChange& change) {
  if (names_.empty()) return;
  // Down only on entering Down, from Up or Unknown; up only on leaving Down for Up. Unknown→Up and
  // Down→Down give no alert, Up→Down gives "down".
  const bool down = change.to == SiteState::Down && change.from != SiteState::Down;
  const bool up = change.to == SiteState::Up && change.from == SiteState::Down;
  if (!down && !up) return;
  Alert a = alertFor(down ? Event::Down : Event::Up);
  a.url = change.url;
  a.since = change.since;
  a.cause = change.cause;
  a.code = change.code;
  const Millis now = NowMillis();
  // One lock around the add and the state note, so the queue's record of down sites changes
  // together with the alerts it holds.
  std::lock_guard lock(mu_);
  // Due 60000 ms from now, so it waits for the run's end or one minute, whichever comes first.
  add(a, now + std::chrono::milliseconds(kHold).count());
  auto noted =
      down ? queue_.SetDown({change.url, change.since, change.cause, change.code, now}) : queue_.ClearDown(change.url);
  if (!noted) report_(util::Error::Wrap(std::move(noted).error(), "note the state of " + change.url));
}

void Alerter::HostFault(std::string_view cause, std::int64_t now) {
  if (names_.empty()) return;
  std::lock_guard lock(mu_);
  // A fault already recorded and not yet cleared by RunEnded means this one was already said.
  auto said = queue_.HostFault();
  if (!said) return report_(said.error());
  if (said->has_value()) return;
  // Recorded before the alert is added, so the next fault in the same episode finds it.
  if (auto set = queue_.SetHostFault(now); !set) return report_(set.error());
  Alert a = alertFor(Event::Host);
  a.since = now;
  a.cause = std::string(cause);
  add(a, NowMillis() + std::chrono::milliseconds(kHold).count());
}

void Alerter::Certificate(std::string_view url, std::int64_t expiry, std::int64_t now) {
  if (names_.empty()) return;
  // With CertificateDays 14 the window is 1,209,600 s: an expiry 10 days ahead warns, one 20 days
  // ahead returns here.
  const bool expired = expiry <= now;
  if (!expired && expiry - now > settings_.CertificateDays * kDaySeconds) return;
  const std::string stage = expired ? "expired" : "soon";
  std::lock_guard lock(mu_);
  // The in-memory set spares the query; the key goes in after any successful query, whether that
  // warning was already given or not.
  auto key = std::make_tuple(std::string(url), stage, expiry);
  if (warned_.contains(key)) return;
  auto was = queue_.WasWarned(url, stage, expiry);
  if (!was) return report_(was.error());
  warned_.insert(key);
  if (*was) return;
  if (auto noted = queue_.Warned(url, stage, expiry); !noted) return report_(noted.error());
  Alert a = alertFor(Event::Certificate);
  a.url = std::string(url);
  a.since = expiry;
  // Whole days, rounded down: an expiry 3.9 days away reads "certificate ends in 3 days".
  a.cause = expired ? "certificate expired" : fmt::format("certificate ends in {} days", (expiry - now) / kDaySeconds);
  add(a, NowMillis() + std::chrono::milliseconds(kHold).count());
}

void Alerter::RunEnded(bool hostFaultMet, std::int64_t now) {
  if (names_.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!hostFaultMet) {
      // A run that met no host fault ends the recorded one, so the next fault alerts again.
      if (auto cleared = queue_.SetHostFault(std::nullopt); !cleared) report_(cleared.error());
    }
    if (settings_.RemindMinutes > 0) {
      // With RemindMinutes 30, every is 1,800,000 ms: a site last noticed at 10:00 gets its
      // reminder at the first run ending at 10:30 or later.
      const Millis nowMs = now * 1000;
      const Millis every = settings_.RemindMinutes * 60000;
      auto down = queue_.DownSites();
      if (!down) {
        report_(down.error());
      } else {
        for (const DownSite& site : *down) {
          if (site.lastNotice + every > nowMs) continue;
          Alert a = alertFor(Event::Down);
          a.url = site.url;
          a.since = site.since;
          a.cause = site.cause;
          a.code = site.code;
          a.reminder = true;
          // Due at once rather than held, and Noticed moves the last notice to now so the next
          // reminder is another interval away.
          add(a, nowMs);
          if (auto noticed = queue_.Noticed(site.url, nowMs); !noticed) report_(noticed.error());
        }
      }
    }
    // Released after the reminders are added, so this run's alerts leave together.
    if (auto released = queue_.Release(NowMillis()); !released) report_(released.error());
    // Delivered alerts are kept a week for `rvx alerts`, then dropped.
    if (auto pruned = queue_.Prune(NowMillis() - 7 * kDaySeconds * 1000); !pruned) report_(pruned.error());
  }
  // Outside the lock; names_ was non-empty, so deliverer_ is set.
  deliverer_->Wake();
}

}  // namespace alerts
