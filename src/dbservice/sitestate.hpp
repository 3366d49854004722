#pragma once

// Each site's state now, beside the day's sums: up or down, since when, its
// run of equal outcomes, its last success and its last outcome. The day's
// store keeps it in the table site_state, updated in each outcome's own
// transaction, and the writer tells whoever it was handed (a TransitionSink)
// each time a site's state changes.

#include "common/probedetail.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dbservice {

// Unknown until a site has had enough equal outcomes to be judged.
enum class SiteState : int { Unknown = 0, Up, Down };

// "unknown", "up" or "down": the key stored and printed in JSON.
std::string_view StateKey(SiteState state);
// The state for `key`; nothing for an unknown key.
std::optional<SiteState> StateFromKey(std::string_view key);

// When a site changes state: down after `downAfter` failed probes in a row,
// up again after `upAfter` successes in a row. A value below 1 counts as 1.
// Undone probes (a run's window ended, or a fault of this host) are no
// outcome of the site and change nothing.
struct StateRules {
  int downAfter = 2;
  int upAfter = 1;
};

// One change of a site's state.
struct Transition {
  std::string url;
  SiteState from = SiteState::Unknown;
  SiteState to = SiteState::Unknown;
  // When the new state began: the first outcome of the run of failures (or
  // successes) that made the change, seconds since the epoch.
  std::int64_t since = 0;
  // The outcome that made the change: its cause (Cause::None for a success)
  // and its code (the answer's, or 408 and 523 for the failures without one).
  common::Cause cause = common::Cause::None;
  std::int64_t code = 0;
};

// Where the store's writer publishes the transitions. Publish is called once
// per transition, on the writer's thread, after the outcome's transaction has
// committed (never for an outcome that was rolled back), in the order the
// outcomes were recorded. It must return quickly (queue, do not deliver) and
// must not call into the store. A change from Unknown is published too; a
// first "up" is news to no one, and alerting may leave it out.
class TransitionSink {
 public:
  virtual ~TransitionSink() = default;
  virtual void Publish(const Transition& transition) = 0;
};

// The sink that drops every transition, the writer's default.
TransitionSink& NoTransitions();

// A site's state as the store keeps it (table site_state).
struct SiteNow {
  SiteState state = SiteState::Unknown;
  // When the state began, seconds since the epoch; nothing while unknown.
  std::optional<std::int64_t> since;
  // The outcomes equal to the last one in a row (one of them is 0).
  std::int64_t consecutiveFailed = 0;
  std::int64_t consecutiveSuccessful = 0;
  std::optional<std::int64_t> lastSuccessAt;
  // The last outcome: when it ended, its cause (None for a success) and code.
  std::int64_t lastOutcomeAt = 0;
  common::Cause lastCause = common::Cause::None;
  std::int64_t lastCode = 0;
};

// What New hands to the store's writer: the rules and the sink, which must
// outlive the store.
struct StateTracking {
  StateRules rules;
  TransitionSink* sink = &NoTransitions();
};

// Copies the state of every site of the store at `previousPath` into the
// store at `path` for the sites that are in both, keeping any state `path`
// has already. For the first store of a new day, so that a site down at
// midnight is still down since the evening before. A previous store that
// does not exist, or has no state, copies nothing and is no error. The copy
// is one transaction on a connection of its own; `path` must be initialised.
util::Expected<void> CarryState(const std::string& previousPath, const std::string& path);

}  // namespace dbservice
