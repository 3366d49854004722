#include "probe/transport.hpp"

#include "util/curl.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One result handed from the loop's thread to the caller waiting for it on
// its own stack. Set and signalled under its lock, so the caller cannot
// return (and free it) before the loop's thread has let go of it. Cheaper
// than std::promise, which allocates a shared state and makes a system call
// to release its once-flag on every result.
template <typename T>
class Completion {
 public:
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_.emplace(std::move(value));
    ready_.notify_one();
  }

  T Wait() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

struct Transfer {
  CURL* easy;
  Completion<util::Expected<CURLcode>> done;
};

struct LookupJob {
  std::string name;
  Clock::time_point start;
  Clock::time_point deadline;
  Completion<util::Expected<Lookup>> done;
};

// libcurl asks for one lock per kind of shared data.
using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  static_cast<ShareLocks*>(locks)->at(data).lock();
}
void unlockShare(CURL*, curl_lock_data data, void* locks) { static_cast<ShareLocks*>(locks)->at(data).unlock(); }

// The loop wakes at least this often, whatever its timers say.
constexpr milliseconds kLongestWait{1000};

}  // namespace

struct Transport::Impl {
  Impl(std::string resolvConf, util::Clock& clock) : resolver(std::move(resolvConf), clock) {}

  std::mutex mu;
  std::vector<Transfer*> transfers;
  std::vector<LookupJob*> lookups;
  bool looping = false;
  bool stopping = false;
  std::thread thread;
  util::CurlMulti multi;
  ShareLocks shareLocks;
  util::CurlShare share;

  // Only the loop's thread touches these. The resolver goes first: the
  // look-ups it ends as it goes are looked for among the waiting ones.
  std::uint64_t nextLookup = 0;
  std::map<std::uint64_t, LookupJob*> waiting;
  std::multimap<Clock::time_point, std::uint64_t> deadlines;
  Resolver resolver;

  // Starts the loop's thread unless it runs; retried on every call, so a
  // passing shortage of threads or memory does not stop probing for good.
  util::Expected<void> ensureLoop() {
    std::lock_guard lock(mu);
    if (looping) return {};
    if (!multi) multi.reset(curl_multi_init());
    if (!multi) return util::Unexpected(util::Error::New("HTTP transport not set up: curl_multi_init failed"));
    // The loop must never take a process signal: the daemon reads SIGINT and
    // SIGTERM synchronously. Started with every signal blocked, it inherits that.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::string failure;
    try {
      thread = std::thread([this] { loop(); });
      looping = true;
    } catch (const std::system_error& e) {
      failure = e.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!looping) return util::Unexpected(util::Error::New("HTTP transport thread not started: " + failure));
    return {};
  }

  void finishLookup(std::uint64_t id, util::Expected<Lookup> result) {
    const auto found = waiting.find(id);
    // Already given up on by its deadline: the late answer is dropped.
    if (found == waiting.end()) return;
    LookupJob* job = found->second;
    waiting.erase(found);
    for (auto it = deadlines.lower_bound(job->deadline); it != deadlines.end() && it->first == job->deadline; ++it) {
      if (it->second == id) {
        deadlines.erase(it);
        break;
      }
    }
    if (result) result->took = Clock::now() - job->start;
    job->done.Set(std::move(result));
  }

  void startLookup(LookupJob* job) {
    const std::uint64_t id = nextLookup++;
    waiting.emplace(id, job);
    deadlines.emplace(job->deadline, id);
    resolver.Start(job->name, [this, id](util::Expected<Lookup> result) { finishLookup(id, std::move(result)); });
  }

  void expireLookups() {
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      Lookup timedOut;
      timedOut.detail = "no answer within the probe's time-out";
      finishLookup(deadlines.begin()->second, std::move(timedOut));
    }
  }

  milliseconds nextWait() const {
    milliseconds wait = resolver.Timeout(kLongestWait);
    if (!deadlines.empty()) {
      const auto left = std::chrono::ceil<milliseconds>(deadlines.begin()->first - Clock::now());
      wait = std::min(wait, std::max(left, milliseconds::zero()));
    }
    return wait;
  }

  void loop() {
    std::vector<Transfer*> newTransfers;
    std::vector<LookupJob*> newLookups;
    std::vector<curl_waitfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        newTransfers.swap(transfers);
        newLookups.swap(lookups);
      }
      for (LookupJob* job : newLookups) startLookup(job);
      newLookups.clear();
      for (Transfer* t : newTransfers) {
        curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
        if (const CURLMcode rc = curl_multi_add_handle(multi.get(), t->easy); rc != CURLM_OK) {
          t->done.Set(util::Unexpected(
              util::Error::New(fmt::format("HTTP transport refused a transfer: {}", curl_multi_strerror(rc)))));
        }
      }
      newTransfers.clear();

      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
        curl_multi_remove_handle(multi.get(), easy);
        // After this the caller may free the easy handle: touch neither again.
        if (t != nullptr) t->done.Set(result);
      }
      expireLookups();

      fds.clear();
      resolver.Watch(fds);
      // Woken by curl_multi_wakeup when a new transfer or look-up is handed in.
      curl_multi_poll(multi.get(), fds.data(), static_cast<unsigned>(fds.size()), static_cast<int>(nextWait().count()),
                      nullptr);
      resolver.Process(fds);
    }
  }
};

Transport::Transport(std::string resolvConf, util::Clock& clock) : impl_(new Impl(std::move(resolvConf), clock)) {
  util::CurlGlobalInit();
  impl_->share.reset(curl_share_init());
  if (impl_->share) {
    curl_share_setopt(impl_->share.get(), CURLSHOPT_USERDATA, &impl_->shareLocks);
    curl_share_setopt(impl_->share.get(), CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(impl_->share.get(), CURLSHOPT_UNLOCKFUNC, unlockShare);
    // No DNS sharing: every probe brings its own fresh answer (CURLOPT_RESOLVE).
    curl_share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Transport::~Transport() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // Woken from its poll, the loop sees the stop at its next turn.
  if (impl_->multi) curl_multi_wakeup(impl_->multi.get());
  if (impl_->thread.joinable()) impl_->thread.join();
  delete impl_;
}

CURLSH* Transport::Share() const { return impl_->share.get(); }

util::Expected<CURLcode> Transport::Perform(CURL* easy) {
  RVX_TRY(impl_->ensureLoop());
  Transfer t{easy, {}};
  {
    std::lock_guard lock(impl_->mu);
    impl_->transfers.push_back(&t);
  }
  curl_multi_wakeup(impl_->multi.get());
  return t.done.Wait();
}

util::Expected<Lookup> Transport::Resolve(const std::string& name, std::chrono::nanoseconds timeout) {
  RVX_TRY(impl_->ensureLoop());
  const auto start = Clock::now();
  // Measured as time left, so no time-out can overflow the clock.
  const auto bound = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24));
  LookupJob job{name, start, start + std::chrono::duration_cast<Clock::duration>(bound), {}};
  {
    std::lock_guard lock(impl_->mu);
    impl_->lookups.push_back(&job);
  }
  curl_multi_wakeup(impl_->multi.get());
  return job.done.Wait();
}

}  // namespace probe
