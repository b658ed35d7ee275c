// The main queue of the Linux platform: one thread serving an epoll loop.
// Blocks run one after another, in order: blocks handed to async(), delayed
// blocks when their deadline has passed (one timerfd for all of them) and
// the handlers of watched descriptors when those become readable. Nothing
// polls: between events the thread sleeps in epoll_wait.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

namespace parlune::agent::sys {

using Block = std::function<void()>;

// Nanoseconds of the monotonic clock.
std::int64_t monotonicNow();

class MainQueue {
 public:
  using WatchId = std::uint64_t;

  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue &) = delete;
  MainQueue &operator=(const MainQueue &) = delete;

  void async(Block block);
  void after(double seconds, Block block);

  // Runs `onReadable` whenever `descriptor` is readable, until unwatch().
  WatchId watch(int descriptor, Block onReadable);
  void unwatch(WatchId id);

  // Waits up to `timeoutMs` milliseconds (-1: without limit) for work and
  // runs everything that is due; returns whether anything ran.
  bool runOnce(int timeoutMs);
  [[noreturn]] void run();

 private:
  struct Delayed {
    std::int64_t deadline;
    std::uint64_t order;
    Block block;
    bool operator>(const Delayed &other) const {
      return deadline != other.deadline ? deadline > other.deadline : order > other.order;
    }
  };
  struct Watcher {
    int descriptor;
    std::shared_ptr<Block> onReadable;
  };

  void runReady();
  void runDueDelayed();
  void armDelayTimer();

  int epoll_ = -1;
  int delayTimer_ = -1;
  std::deque<Block> ready_;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
  std::uint64_t delayedOrder_ = 0;
  std::unordered_map<WatchId, Watcher> watchers_;
  WatchId nextWatch_ = 1;  // 0 stands for the delay timer
};

}  // namespace parlune::agent::sys
