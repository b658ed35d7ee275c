// The repeating timer of the Linux platform: a timerfd on the main queue.
// Expirations missed while the queue was busy make one event.
#pragma once

#include "agent/platform/linux/main_queue.h"
#include "agent/core/platform.h"

namespace parlune::agent::sys {

class TimerfdSource final : public TimerSource {
 public:
  explicit TimerfdSource(MainQueue &queue);
  ~TimerfdSource() override;
  // The timer has no leeway: it fires at its deadlines.
  void schedule(double start, double interval, double leeway) override;
  void setEventHandler(Block handler) override { handler_ = std::move(handler); }
  void resume() override;

 private:
  MainQueue &queue_;
  int timer_;
  MainQueue::WatchId watch_ = 0;
  Block handler_;
};

}  // namespace parlune::agent::sys
