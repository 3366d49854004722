/*
 * Runs every caller's HTTP transfer through one libcurl multi handle that a single detached thread
 * drives. Perform puts a Job onto the incoming list under mu and wakes the multi handle, then
 * blocks on the Job's future. The loop thread swaps that list out, adds each easy handle with its
 * Job stored as CURLOPT_PRIVATE, advances the transfers, and sets each promise when libcurl
 * reports the transfer done. A share handle with one mutex per kind of lock lets the easy handles
 * share DNS answers and TLS sessions. If the multi handle or the thread cannot be created, Perform
 * runs each transfer on the caller's thread instead.
 */
#include "rvx/transport.hpp"

#include "util/curl.hpp"

#include <array>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace rvx {

namespace {

// Lives on the stack of the Perform call that made it. The loop thread holds only its address,
// which stays valid because Perform does not return until `done` is set.
struct Job {
  CURL* easy;
  std::promise<CURLcode> done;
};

// libcurl asks for one lock per kind of shared data.
using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

// `data` indexes the array, so each kind of shared data has its own mutex. The access kind is
// ignored, so every access is exclusive.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  static_cast<ShareLocks*>(locks)->at(data).lock();
}
void unlockShare(CURL*, curl_lock_data data, void* locks) { static_cast<ShareLocks*>(locks)->at(data).unlock(); }

}  // namespace

struct Transport::Impl {
  util::CurlMulti multi;
  ShareLocks shareLocks;
  util::CurlShare share;
  std::mutex mu;
  std::vector<Job*> incoming;
  bool looping = false;

  void loop() {
    std::vector<Job*> batch;
    for (;;) {
      {
        std::lock_guard lock(mu);
        // The swap takes every pending job at once and leaves incoming empty, because batch was
        // cleared on the previous pass. Callers therefore hold the lock only for a push_back.
        batch.swap(incoming);
      }
      for (Job* job : batch) {
        curl_easy_setopt(job->easy, CURLOPT_PRIVATE, job);
        if (const CURLMcode rc = curl_multi_add_handle(multi.get(), job->easy); rc != CURLM_OK) {
          // A handle the multi handle refused never reaches the completion loop, so its caller is
          // released here with an error.
          job->done.set_value(CURLE_FAILED_INIT);
        }
      }
      batch.clear();

      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        Job* job = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
        curl_multi_remove_handle(multi.get(), easy);
        // After this the caller may free the easy handle: touch neither again.
        if (job != nullptr) job->done.set_value(result);
      }
      // Woken by curl_multi_wakeup when a new transfer is handed in.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
};

Transport& Transport::Shared() {
  // Never destroyed: its thread runs until the process ends.
  static Transport* const transport = new Transport;
  return *transport;
}

Transport::Transport() : impl_(new Impl) {
  util::CurlGlobalInit();
  impl_->share.reset(curl_share_init());
  // If curl_share_init fails, share stays null and Share() returns null; the transfers themselves
  // still run.
  if (impl_->share) {
    curl_share_setopt(impl_->share.get(), CURLSHOPT_USERDATA, &impl_->shareLocks);
    curl_share_setopt(impl_->share.get(), CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(impl_->share.get(), CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  impl_->multi.reset(curl_multi_init());
  if (!impl_->multi) return;
  try {
    std::thread([impl = impl_] { impl->loop(); }).detach();
    impl_->looping = true;
  } catch (const std::system_error& e) {
    // Probes still work, each on its caller's thread with a pool of its own.
    std::fprintf(stderr, "HTTP transport thread not started (%s): probes run on their own threads\n", e.what());
  }
}

CURLSH* Transport::Share() const { return impl_->share.get(); }

CURLcode Transport::Perform(CURL* easy) {
  // Without the loop thread, the transfer runs synchronously here.
  if (!impl_->looping) return curl_easy_perform(easy);
  Job job{easy, {}};
  std::future<CURLcode> result = job.done.get_future();
  {
    std::lock_guard lock(impl_->mu);
    impl_->incoming.push_back(&job);
  }
  // This interrupts the loop's curl_multi_poll, so the job is picked up at once instead of after
  // up to its 1000 ms time-out.
  curl_multi_wakeup(impl_->multi.get());
  return result.get();
}

}  // namespace rvx
