/*
 * Runs blocks on the thread that calls run or runOnce, fed by a ready list, a heap of delayed
 * blocks and epoll watches. One timerfd, registered under id 0, is set to the earliest deadline in
 * the heap. A round runs ready blocks, waits for events, serves them, then runs what they queued.
 * There is no locking, so other threads must not call in.
 */
#include "agent/platform/linux/main_queue.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace parlune::agent::sys {

namespace {

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// Splits into seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
itimerspec at(std::int64_t nanoseconds) {
  itimerspec setting{};
  setting.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  setting.it_value.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return setting;
}

}  // namespace

std::int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

MainQueue::MainQueue() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) fail("epoll_create1");
  delayTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (delayTimer_ < 0) fail("timerfd_create");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, delayTimer_, &event) < 0) fail("epoll_ctl");
}

MainQueue::~MainQueue() {
  // Queued blocks and handlers may own objects that unwatch themselves when
  // they are destroyed: they go while the queue is still whole.
  {
    auto ready = std::move(ready_);
    auto delayed = std::move(delayed_);
  }
  {
    auto watchers = std::move(watchers_);
    // Leaves the map surely empty, so an unwatch made while the handlers are destroyed finds
    // nothing.
    watchers_.clear();
  }
  close(delayTimer_);
  close(epoll_);
}

void MainQueue::async(Block block) { ready_.push_back(std::move(block)); }

void MainQueue::after(double seconds, Block block) {
  const auto delay = static_cast<std::int64_t>(seconds * 1e9);
  // A negative delay counts as zero. The order number keeps blocks with equal deadlines in the
  // order they were added.
  delayed_.push({monotonicNow() + (delay > 0 ? delay : 0), delayedOrder_++, std::move(block)});
  armDelayTimer();
}

MainQueue::WatchId MainQueue::watch(int descriptor, Block onReadable) {
  const WatchId id = nextWatch_++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) < 0) fail("epoll_ctl");
  watchers_.emplace(id, Watcher{descriptor, std::make_shared<Block>(std::move(onReadable))});
  return id;
}

void MainQueue::unwatch(WatchId id) {
  auto found = watchers_.find(id);
  if (found == watchers_.end()) return;
  // Unwatch before closing the descriptor: its number could be reused, and this would then remove
  // another watch.
  epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.descriptor, nullptr);
  watchers_.erase(found);
}

void MainQueue::armDelayTimer() {
  // The earliest deadline, as an absolute time; a zero value disarms.
  itimerspec setting{};
  if (!delayed_.empty()) setting = at(delayed_.top().deadline > 0 ? delayed_.top().deadline : 1);
  timerfd_settime(delayTimer_, TFD_TIMER_ABSTIME, &setting, nullptr);
}

void MainQueue::runReady() {
  // Blocks queued by these blocks run in the next round.
  std::deque<Block> batch;
  batch.swap(ready_);
  for (auto &block : batch) block();
}

void MainQueue::runDueDelayed() {
  std::uint64_t expirations;
  // Drained until the non-blocking read fails; otherwise epoll would keep reporting the timer as
  // readable.
  while (read(delayTimer_, &expirations, sizeof expirations) > 0) {
  }
  const std::int64_t now = monotonicNow();
  while (!delayed_.empty() && delayed_.top().deadline <= now) {
    // top() is const, but moving the block out leaves deadline and order, and so the heap, intact.
    // It is popped before it runs because the block may call after() and change the heap.
    Block block = std::move(const_cast<Delayed &>(delayed_.top()).block);
    delayed_.pop();
    block();
  }
  armDelayTimer();
}

bool MainQueue::runOnce(int timeoutMs) {
  bool ran = !ready_.empty();
  runReady();
  epoll_event events[32];
  // With blocks already waiting, epoll is only polled, so they are not held up by the timeout.
  const int count = epoll_wait(epoll_, events, 32, ready_.empty() ? timeoutMs : 0);
  if (count < 0 && errno != EINTR) fail("epoll_wait");
  for (int i = 0; i < count; ++i) {
    ran = true;
    const WatchId id = events[i].data.u64;
    if (id == 0) {
      runDueDelayed();
      continue;
    }
    auto found = watchers_.find(id);
    if (found == watchers_.end()) continue;  // unwatched by an earlier handler
    // The shared copy keeps the handler alive if it unwatches itself while running.
    const std::shared_ptr<Block> handler = found->second.onReadable;
    (*handler)();
  }
  runReady();
  return ran;
}

void MainQueue::run() {
  for (;;) runOnce(-1);
}

}  // namespace parlune::agent::sys
