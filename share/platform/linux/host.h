// The Linux stand-in for the extension host: runs the share controller on
// one share request, with the item loads completing on threads of their own
// and a real main queue served by the calling thread. Each outcome is one
// JSON line on `out`:
//   {"open": "parluneac://..."}   the workspace is asked to open the URL
//   {"complete": null}            the request is completed
//   {"cancel": {"domain": "NSCocoaErrorDomain", "code": 3072}}
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "share/platform/linux/request.h"
#include "share/core/platform.h"

namespace parlune::share::host {

// Work queued for the thread that runs the queue, from any thread.
class MainQueue {
 public:
  void post(std::function<void()> work);
  // Background work that may still post is announced before it starts and
  // reported when it can post no more.
  void beginWork();
  void endWork();
  // Background work that failed (out of memory, say) hands its exception to
  // the thread that runs the queue, where run() throws it.
  void fail(std::exception_ptr error);
  // Runs queued work in order on the calling thread until `done()` holds, or
  // until nothing is queued and no background work is outstanding.
  void run(const std::function<bool()> &done);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  long outstanding_ = 0;
  std::exception_ptr failure_;
};

// Opens a URL in the desktop session; its result is not looked at.
using Opener = std::function<void(const std::string &url)>;
// Starts `xdg-open <url>` (found on PATH, no shell, standard streams on
// /dev/null) and does not wait for it.
void openWithXdgOpen(const std::string &url);

class HostPlatform final : public Platform {
 public:
  HostPlatform(std::ostream &out, Opener opener) : out_(out), opener_(std::move(opener)) {}
  ~HostPlatform() override { joinLoads(); }

  std::string urlTypeIdentifier() const override;
  UrlRef urlWithDataRepresentation(std::string_view bytes) const override;
  UrlRef urlFromComponents(const UrlComponents &components) const override;
  void dispatchAsyncMain(std::function<void()> work) override { queue_.post(std::move(work)); }
  void openURL(const Url &url) override;

  // Runs `load` on a new thread; what it throws is thrown by the main
  // queue's run().
  void startLoad(std::function<void()> load);
  void joinLoads();
  MainQueue &mainQueue() { return queue_; }
  // Writes one outcome line: `head`, then `text` as a JSON string when
  // given, then `tail` and the line break.
  void writeOutcome(std::string_view head, const std::string *text = nullptr, std::string_view tail = {});

 private:
  std::ostream &out_;
  Opener opener_;
  MainQueue queue_;
  std::mutex loadsMutex_;
  std::vector<std::thread> loads_;
};

// Runs the controller on `request` until the request is completed or
// cancelled, or nothing is left to run. What fails on the way (out of
// memory, no thread for the load) is thrown once the load has ended.
void runRequest(const Request &request, std::ostream &out, const Opener &opener);

}  // namespace parlune::share::host
