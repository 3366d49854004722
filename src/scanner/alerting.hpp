#pragma once

// The daemon's alerts: the alerts file read at start, the alerter over the
// queue in the data directory, and what a probe run hands it (the sites'
// state changes, faults of this host, certificates seen, the run's end).

#include "alerts/alerter.hpp"
#include "alerts/settings.hpp"
#include "dbservice/sitestate.hpp"
#include "probe/pingsites.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace scanner {

class Alerting final : public dbservice::TransitionSink {
 public:
  // Reads vars::AlertsPath and starts the alerts. A file that cannot be read
  // leaves the alerts off (SayProblem tells why): the sites' states then
  // follow the default rules and no alert is sent; so they do when the file
  // has no destination. Later failures of the alerts go to `print` (and to
  // error tracking) at once.
  explicit Alerting(const std::function<void(std::string_view)>& print);

  // Says once on `print` (and to error tracking) why the alerts are off,
  // when the file could not be read; called once the daemon has started,
  // so a failed start says only why it failed.
  void SayProblem() const;

  // What every probe run is handed: the state rules of the file, this as the
  // sink of the transitions, and the alerter's hooks.
  const probe::RunHooks& Hooks() const { return hooks_; }

  void Publish(const dbservice::Transition& transition) override;

 private:
  std::function<void(const util::Error&)> said_;
  std::optional<util::Error> problem_;
  alerts::Settings settings_;
  std::unique_ptr<alerts::Alerter> alerter_;
  probe::RunHooks hooks_;
};

}  // namespace scanner
