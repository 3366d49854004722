#include "rvxsentry/client.hpp"

#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <string_view>
#include <utility>

namespace rvxsentry {

namespace {

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct HeaderSink {
  std::string retryAfter;
  std::string rateLimits;
};

size_t collectHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<HeaderSink*>(userdata);
  const std::string_view line(data, size * count);
  // A new status line starts a new header block (after a 100 Continue, say).
  if (line.starts_with("HTTP/")) {
    *sink = HeaderSink{};
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  const std::string name(line.substr(0, colon));
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (strcasecmp(name.c_str(), "Retry-After") == 0) {
    sink->retryAfter = std::string(value);
  } else if (strcasecmp(name.c_str(), "X-Sentry-Rate-Limits") == 0) {
    sink->rateLimits = std::string(value);
  }
  return size * count;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), dsn_(ParseDsn(options_.dsn)) {
  if (!dsn_) return;
  util::CurlGlobalInit();
  multi_.reset(curl_multi_init());
  if (!multi_) return;
  // The sender must never take a process signal: the daemon reads SIGINT and
  // SIGTERM synchronously, and a thread with them unblocked would take the
  // default action instead. Started with every signal blocked, it inherits that.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  sender_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopping_ = true;
  wake_.notify_all();
  idle_.notify_all();
  if (multi_) curl_multi_wakeup(multi_.get());
  if (sender_.joinable()) sender_.join();
}

void Client::SetTag(std::string key, std::string value) {
  std::lock_guard lock(mu_);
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
  enqueue(PendingEvent{NewEventId(), std::chrono::system_clock::now(), err, nullptr, nullptr});
}

void Client::Capture(const std::optional<util::Error>& err) {
  if (err) return Capture(*err);
  if (!Enabled()) return;
  // Skip this frame so the trace starts at the caller.
  auto trace = std::make_shared<const util::StackTrace>(1, static_cast<std::size_t>(-1));
  enqueue(PendingEvent{NewEventId(), std::chrono::system_clock::now(), std::nullopt, std::move(trace), nullptr});
}

void Client::enqueue(PendingEvent event) {
  {
    std::lock_guard lock(mu_);
    if (stop_ || !sender_.joinable()) return;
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
  if (limits_.Limited(RateLimits::Clock::now())) {
    std::lock_guard lock(mu_);
    ++stats_.droppedRateLimited;
    return;
  }
  // Symbolising the stack traces happens here, off the capturing thread.
  const std::string body =
      Envelope(event, EventPayload(event, options_.release), *dsn_, std::chrono::system_clock::now());
  const Answer answer = post(body);
  if (answer.transferred) {
    limits_.Update(answer.status, answer.retryAfter, answer.rateLimits, RateLimits::Clock::now());
  }
  std::lock_guard lock(mu_);
  if (answer.transferred && answer.status >= 200 && answer.status < 300) {
    ++stats_.sent;
  } else if (answer.transferred && answer.status == 429) {
    ++stats_.droppedRateLimited;
  } else {
    ++stats_.failed;
  }
}

Client::Answer Client::post(const std::string& body) {
  Answer answer;
  util::CurlEasy easy(curl_easy_init());
  if (!easy) return answer;
  const std::string auth = "X-Sentry-Auth: " + dsn_->AuthHeader(ClientId());
  util::CurlSlist headers;
  for (const char* h : {"Content-Type: application/x-sentry-envelope", auth.c_str(),
                        // No 100-continue round trip for bodies over 1 KiB.
                        "Expect:"}) {
    curl_slist* next = curl_slist_append(headers.get(), h);
    if (next == nullptr) return answer;
    (void)headers.release();
    headers.reset(next);
  }
  const std::string url = dsn_->EnvelopeUrl();
  const std::string agent = ClientId();
  HeaderSink sink;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  // Without a write function libcurl would print the answer on standard output.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.requestTimeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<std::chrono::milliseconds::rep>(options_.requestTimeout.count(), 5000)));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The flush bound holds at exit too: the clean-up never waits for a name
  // look-up still running in libcurl's resolver thread.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);

  if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) return answer;
  // The multi interface lets the destructor cut a stalled transfer short
  // through curl_multi_wakeup instead of waiting for the time-out.
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!stopping_) {
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi_.get(), h);
  if (done && result == CURLE_OK) {
    answer.transferred = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.retryAfter = std::move(sink.retryAfter);
    answer.rateLimits = std::move(sink.rateLimits);
  }
  return answer;
}

}  // namespace rvxsentry
