/*
 * Turns the expirations of a timerfd into handler_ calls made by the main queue. schedule() arms
 * the descriptor, and resume() starts watching it.
 */
#include "agent/platform/linux/timer_source.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace parlune::agent::sys {

namespace {

timespec duration(double seconds) {
  // For example, 1.5 becomes 1 s and 500000000 ns.
  const auto nanoseconds = static_cast<std::int64_t>(seconds * 1e9);
  return {static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
}

}  // namespace

TimerfdSource::TimerfdSource(MainQueue &queue) : queue_(queue) {
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

TimerfdSource::~TimerfdSource() {
  // The watch goes first, so the queue never watches a closed descriptor.
  queue_.unwatch(watch_);
  close(timer_);
}

void TimerfdSource::schedule(double start, double interval, double /*leeway*/) {
  itimerspec setting{};
  setting.it_value = duration(start);
  // A zero first deadline would disarm the timer: now is one nanosecond.
  if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec <= 0) setting.it_value.tv_nsec = 1;
  // A zero interval makes the timer fire once.
  setting.it_interval = duration(interval);
  timerfd_settime(timer_, 0, &setting, nullptr);
}

void TimerfdSource::resume() {
  if (watch_ != 0) return;
  watch_ = queue_.watch(timer_, [this] {
    std::uint64_t expirations = 0;
    // Reading resets the count, so three missed expirations make one call; if schedule() rearmed
    // the timer meanwhile, the read fails and no call is made.
    if (read(timer_, &expirations, sizeof expirations) > 0 && handler_) handler_();
  });
}

}  // namespace parlune::agent::sys
