/*
 * Queues error captures in memory and posts them, one at a time, from a single background thread
 * to the error-tracking service. Capture and enqueue run on any thread: under mu_ they attach the
 * current scope pointer to the event, push it within queueCapacity, and wake the sender. run pops
 * an event, marks busy_ while deliver checks the rate limits, builds the envelope and posts it,
 * then notifies idle_ so that Flush can see the queue drain. The destructor sets stop_ and cancels
 * any post in progress through stopping_ before it joins the sender.
 */
#include "rvxsentry/client.hpp"

#include "util/blockedthread.hpp"
#include "util/curl.hpp"
#include "util/httppost.hpp"

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <utility>

namespace rvxsentry {

Client::Client(ClientOptions options) : options_(std::move(options)), dsn_(ParseDsn(options_.dsn)) {
  if (!dsn_) return;
  util::CurlGlobalInit();
  // Without a sender nothing is queued: the client then drops every capture.
  if (auto sender = util::StartSignalBlocked([this] { run(); })) sender_ = std::move(*sender);
}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Requesting stop cuts a Post in progress short, so the join below does not wait out the request
  // time-out.
  stopping_.request_stop();
  wake_.notify_all();
  // Releases any Flush that is waiting; its predicate returns true once stop_ is set.
  idle_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void Client::SetTag(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  // Copy-on-write: events already queued keep the old Scope through their shared_ptr, so only
  // later captures see the new tag.
  auto scope = std::make_shared<Scope>(*scope_);
  scope->tags[std::move(key)] = std::move(value);
  scope_ = std::move(scope);
}

void Client::SetUser(std::string id) {
  std::lock_guard lock(mu_);
  auto scope = std::make_shared<Scope>(*scope_);
  scope->userId = std::move(id);
  scope_ = std::move(scope);
}

void Client::Capture(const util::Error& err) {
  if (!Enabled()) return;
  enqueue(PendingEvent{NewEventId(), options_.clock->Now(), err, nullptr, nullptr});
}

void Client::Capture(const std::optional<util::Error>& err) {
  if (err) return Capture(*err);
  if (!Enabled()) return;
  // Skip this frame so the trace starts at the caller.
  auto trace = std::make_shared<const util::StackTrace>(1, static_cast<std::size_t>(-1));
  enqueue(PendingEvent{NewEventId(), options_.clock->Now(), std::nullopt, std::move(trace), nullptr});
}

void Client::enqueue(PendingEvent event) {
  {
    std::lock_guard lock(mu_);
    // After stop, or when the sender thread never started, the event is dropped without being
    // counted.
    if (stop_ || !sender_.joinable()) return;
    // For example, with queueCapacity 100 and 100 events waiting, the 101st capture is refused and
    // counted in droppedQueueFull.
    if (queue_.size() >= options_.queueCapacity) {
      ++stats_.droppedQueueFull;
      return;
    }
    event.scope = scope_;
    queue_.push_back(std::move(event));
    ++stats_.queued;
  }
  wake_.notify_one();
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  if (!Enabled()) return true;
  std::unique_lock lock(mu_);
  // Returns false if the timeout elapses first. busy_ keeps Flush waiting while the last event
  // taken off the queue is still being posted, even though the queue is already empty.
  return idle_.wait_for(lock, timeout, [this] { return stop_ || (queue_.empty() && !busy_); });
}

Stats Client::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void Client::run() {
  for (;;) {
    PendingEvent event;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // stop_ is checked before the queue, so events still queued at destruction are dropped.
      if (stop_) return;
      event = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    deliver(event);
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    idle_.notify_all();
  }
}

void Client::deliver(const PendingEvent& event) {
  // While a limit is in force, the event is dropped before any JSON is built or any request is
  // made.
  if (limits_.Limited(options_.clock->Monotonic())) {
    std::lock_guard lock(mu_);
    ++stats_.droppedRateLimited;
    return;
  }
  // Symbolising the stack traces happens here, off the capturing thread.
  const std::string body = Envelope(event, EventPayload(event, options_.release), *dsn_, options_.clock->Now());
  util::PostRequest request;
  request.url = dsn_->EnvelopeUrl();
  request.contentType = "application/x-sentry-envelope";
  request.body = body;
  request.headers = {"X-Sentry-Auth: " + dsn_->AuthHeader(ClientId())};
  request.userAgent = ClientId();
  request.protocols = "http,https";
  request.timeout = options_.requestTimeout;
  // For example, a 10000 ms request time-out gives a 5000 ms connect time-out, and a 2000 ms one
  // stays 2000 ms.
  request.connectTimeout = std::min(options_.requestTimeout, std::chrono::milliseconds(5000));
  const auto answer = util::Post(request, stopping_.get_token());
  // Only an answer that actually arrived can change the limits; a failed post leaves them as they
  // were.
  if (answer) {
    limits_.Update(answer->code, answer->Field("Retry-After").value_or(""),
                   answer->Field("X-Sentry-Rate-Limits").value_or(""), options_.clock->Monotonic());
  }
  std::lock_guard lock(mu_);
  if (answer && answer->code >= 200 && answer->code < 300) {
    ++stats_.sent;
  } else if (answer && answer->code == 429) {
    ++stats_.droppedRateLimited;
  } else {
    ++stats_.failed;
  }
}

}  // namespace rvxsentry
