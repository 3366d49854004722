#pragma once

// The daemon's alerts: the alerts file, read at start and again at each
// probe run's start when it has changed, the alerter over the queue in the
// data directory, and what a probe run hands it (the sites' state changes,
// faults of this host, certificates seen, the run's end).

#include "alerts/alerter.hpp"
#include "alerts/settings.hpp"
#include "dbservice/sitestate.hpp"
#include "probe/pingsites.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  ~Alerting() override;
  Alerting(const Alerting&) = delete;
  Alerting& operator=(const Alerting&) = delete;

  // Says once on `print` (and to error tracking) why the alerts are off,
  // when the file could not be read; called once the daemon has started,
  // so a failed start says only why it failed.
  void SayProblem() const;

  // What a probe run is handed: the state rules of the file, this as the
  // sink of the transitions, and the alerter's hooks. The file is read again
  // first when it has changed since it was last read (another file, size or
  // modification time, or gone): settings that differ take effect for this
  // run (the alerter restarted on the same queue, which repeats nothing); a
  // file that cannot be read is said once, and the last good settings stay.
  probe::RunHooks HooksForRun();

  void Publish(const dbservice::Transition& transition) override;

 private:
  // What tells a changed file: its identity, size and modification time.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf();
  // Starts the alerter for `settings` in place of the one running; the
  // error of a start that failed is said and the alerts are then off.
  void start(const alerts::Settings& settings);
  // True when `settings` are those in effect, their alerter running.
  bool running(const alerts::Settings& settings);

  std::function<void(const util::Error&)> said_;
  std::optional<util::Error> problem_;
  std::mutex refresh_;  // one reading of the file at a time
  Stamp stamp_;
  // Held across each call into the alerter and across its replacement, so
  // no run's call meets an alerter half stopped.
  std::mutex mu_;
  alerts::Settings settings_;
  std::unique_ptr<alerts::Alerter> alerter_;
};

}  // namespace scanner
