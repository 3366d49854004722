#include "scanner/alerting.hpp"

#include "alerts/destination.hpp"
#include "common/helpers.hpp"
#include "rvxsentry/sentry.hpp"
#include "vars/vars.hpp"

#include <unistd.h>

#include <ctime>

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
  host.name = ::gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
  if (auto id = common::GetServerID()) host.serverId = *id;
  return host;
}

int clampRule(std::int64_t value) { return value > 1000000 ? 1000000 : static_cast<int>(value); }

}  // namespace

Alerting::Alerting(const std::function<void(std::string_view)>& print) {
  said_ = [print](const util::Error& err) {
    rvxsentry::Capture(err);
    print("ERROR: " + err.Message());
  };
  const auto& said = said_;
  auto settings = alerts::ReadSettings(vars::AlertsPath);
  const bool read = settings.has_value();
  if (read) {
    settings_ = *settings;
  } else {
    problem_ = util::Error::Wrap(std::move(settings).error(), "alerts are off");
  }
  hooks_.tracking.rules = {clampRule(settings_.DownAfter), clampRule(settings_.UpAfter)};
  if (!read || !settings_.HasDestination()) return;

  auto alerter = alerts::Alerter::Start(settings_, vars::AlertQueuePath, identity(),
                                        alerts::MakeDestinations(settings_), alerts::Policy{}, said);
  if (!alerter) {
    said(util::Error::Wrap(std::move(alerter).error(), "alerts are off"));
    return;
  }
  alerter_ = std::move(*alerter);
  hooks_.tracking.sink = this;
  alerts::Alerter* a = alerter_.get();
  hooks_.hostFault = [a](const util::Error& err) { a->HostFault(err.Message(), std::time(nullptr)); };
  hooks_.certificate = [a](const std::string& url, std::int64_t notAfter) {
    a->Certificate(url, notAfter, std::time(nullptr));
  };
  hooks_.ended = [a](bool hostFaultMet) { a->RunEnded(hostFaultMet, std::time(nullptr)); };
}

void Alerting::SayProblem() const {
  if (problem_) said_(*problem_);
}

void Alerting::Publish(const dbservice::Transition& t) {
  alerts::SiteChange change;
  change.url = t.url;
  change.from = stateOf(t.from);
  change.to = stateOf(t.to);
  change.since = t.since;
  change.cause = t.cause == common::Cause::None ? "" : std::string(common::CauseText(t.cause));
  change.code = t.code;
  alerter_->Changed(change);
}

}  // namespace scanner
