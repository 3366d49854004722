/*
 * Connects the alerts file to the alerter and to probe runs. The constructor reads the file and
 * starts an alerter. HooksForRun reads the file again when its stamp has changed, then hands each
 * run the state rules, this object as transition sink, and hooks that reach the alerter under mu_.
 * Publish turns database transitions into site changes, and said_ both captures and prints every
 * failure.
 */
#include "scanner/alerting.hpp"

#include "alerts/destination.hpp"
#include "common/helpers.hpp"
#include "rvxsentry/sentry.hpp"
#include "vars/vars.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <utility>

namespace scanner {

namespace {

alerts::SiteState stateOf(dbservice::SiteState state) {
  switch (state) {
    case dbservice::SiteState::Up: return alerts::SiteState::Up;
    case dbservice::SiteState::Down: return alerts::SiteState::Down;
    case dbservice::SiteState::Unknown: break;
  }
  return alerts::SiteState::Unknown;
}

alerts::HostIdentity identity() {
  alerts::HostIdentity host;
  char name[256] = {};
  // The buffer is zero-filled and one byte is held back, so the name stays terminated even when
  // cut short; if the call fails, "localhost" is used.
  host.name = ::gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
  if (auto id = common::GetServerID()) host.serverId = *id;
  return host;
}

// Holds larger rule values at 1000000 before narrowing to int, e.g. 2000000 becomes 1000000 while
// 5 stays 5.
int clampRule(std::int64_t value) { return value > 1000000 ? 1000000 : static_cast<int>(value); }

}  // namespace

Alerting::Alerting(const std::function<void(std::string_view)>& print) {
  said_ = [print](const util::Error& err) {
    rvxsentry::Capture(err);
    print("ERROR: " + err.Message());
  };
  // The stamp is taken before reading, so a change made during the read still differs at the next
  // run.
  stamp_ = stampOf();
  auto settings = alerts::ReadSettings(vars::AlertsPath);
  if (!settings) {
    problem_ = util::Error::Wrap(std::move(settings).error(), "alerts are off");
    return;
  }
  start(*settings);
}

Alerting::~Alerting() {
  // The alerter is destroyed under mu_, so no hook is in the middle of calling it.
  std::lock_guard lock(mu_);
  alerter_.reset();
}

Alerting::Stamp Alerting::stampOf() {
  struct stat st {};
  if (::stat(vars::AlertsPath.c_str(), &st) != 0) return {};
  // A missing file gives the default stamp, so deleting the file counts as a change; the time is
  // folded into nanoseconds, e.g. 12 s plus 5 ns gives 12000000005.
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

void Alerting::start(const alerts::Settings& settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
  // The old one stops first: two alerters must never deliver from one queue.
  alerter_.reset();
  if (!settings.HasDestination()) return;
  auto alerter = alerts::Alerter::Start(settings, vars::AlertQueuePath, identity(), alerts::MakeDestinations(settings),
                                        alerts::Policy{}, said_);
  if (!alerter) {
    said_(util::Error::Wrap(std::move(alerter).error(), "alerts are off"));
    return;
  }
  alerter_ = std::move(*alerter);
}

bool Alerting::running(const alerts::Settings& settings) {
  std::lock_guard lock(mu_);
  // Equal settings whose alerter failed to start do not count as running, so start is tried again.
  return settings == settings_ && (alerter_ != nullptr) == settings.HasDestination();
}

void Alerting::SayProblem() const {
  if (problem_) said_(*problem_);
}

probe::RunHooks Alerting::HooksForRun() {
  {
    std::lock_guard refreshing(refresh_);
    // Only refresh_ is held here, because start and running take mu_ themselves.
    if (const Stamp now = stampOf(); now != stamp_) {
      stamp_ = now;
      auto settings = alerts::ReadSettings(vars::AlertsPath);
      if (!settings) {
        said_(util::Error::Wrap(std::move(settings).error(),
                                "the changed alerts file cannot be used; the settings read before stay"));
      } else if (!running(*settings)) {
        start(*settings);
      }
    }
  }
  std::lock_guard lock(mu_);
  probe::RunHooks hooks;
  hooks.tracking.rules = {clampRule(settings_.DownAfter), clampRule(settings_.UpAfter)};
  // Without an alerter no sink is set, and transitions go nowhere.
  if (!alerter_) return hooks;
  hooks.tracking.sink = this;
  hooks.hostFault = [this](const util::Error& err) {
    std::lock_guard held(mu_);
    if (alerter_) alerter_->HostFault(err.Message(), std::time(nullptr));
  };
  hooks.certificate = [this](const std::string& url, std::int64_t notAfter) {
    std::lock_guard held(mu_);
    if (alerter_) alerter_->Certificate(url, notAfter, std::time(nullptr));
  };
  hooks.ended = [this](bool hostFaultMet) {
    std::lock_guard held(mu_);
    if (alerter_) alerter_->RunEnded(hostFaultMet, std::time(nullptr));
  };
  return hooks;
}

void Alerting::Publish(const dbservice::Transition& t) {
  alerts::SiteChange change;
  change.url = t.url;
  change.from = stateOf(t.from);
  change.to = stateOf(t.to);
  change.since = t.since;
  // Cause None is sent as empty text.
  change.cause = t.cause == common::Cause::None ? "" : std::string(common::CauseText(t.cause));
  change.code = t.code;
  std::lock_guard lock(mu_);
  if (alerter_) alerter_->Changed(change);
}

}  // namespace scanner
