// The log of the Linux platform: one line per entry on standard error,
//   2025-01-31T09:15:02.123456Z Info [com.qmx.parlune:agent] Watching /home/...
// with the time in UTC, the type (Info or Error), the subsystem and category
// and the message. Control characters in the message are written as \xNN,
// so that an entry is always one line.
//
// Writing never holds up the caller: a thread of the logger's own writes
// the lines, and while standard error takes nothing (a pipe nobody reads)
// up to maxWaitingLines lines wait for it. Entries beyond that are dropped
// and counted, and once lines are written again the count follows as an
// error entry "<n> log entries dropped while standard error was blocked".
// The thread runs only while lines wait: a process of one thread makes its
// system calls on descriptors more cheaply, and the checks make many.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "agent/core/platform.h"

namespace parlune::agent::sys {

inline constexpr std::size_t maxWaitingLines = 100;
inline constexpr std::size_t maxWaitingBytes = std::size_t{1} << 20;

// The line of one entry, its newline included.
std::string logLine(const std::string &time, const std::string &subsystem, const std::string &category,
                    const LogEntry &entry);

// The line that reports `count` dropped entries.
std::string droppedLine(const std::string &time, const std::string &subsystem, const std::string &category,
                        std::size_t count);

class StderrLogger final : public Logger {
 public:
  StderrLogger(std::string subsystem, std::string category);
  // Waits until the lines taken so far are written.
  ~StderrLogger() override;
  StderrLogger(const StderrLogger &) = delete;
  StderrLogger &operator=(const StderrLogger &) = delete;

  void write(const LogEntry &entry) const override;

 private:
  // A line to write, or (dropped > 0) the place where entries were lost.
  struct Waiting {
    std::string line;
    std::size_t dropped = 0;
  };

  // The writer's work: writes until no line waits.
  void writeLines() const;

  std::string subsystem_, category_;
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;  // the writer has nothing left
  mutable std::deque<Waiting> waiting_;
  mutable std::size_t waitingLines_ = 0, waitingBytes_ = 0;
  mutable bool writing_ = false;  // a writer runs
  mutable std::thread writer_;    // the running writer, or the last one
};

}  // namespace parlune::agent::sys
