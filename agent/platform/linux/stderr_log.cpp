/*
 * Formats each entry on the caller's thread and leaves the system calls to a writer thread, with a
 * queue guarded by mutex_ between them. write() queues the line and starts a writer when none
 * runs; writeLines() empties the queue from the front and ends. writing_ changes only under the
 * mutex, so a line queued while it is true is seen by the running writer before it stops.
 */
#include "agent/platform/linux/stderr_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "agent/core/log_entry.h"

namespace parlune::agent::sys {

namespace {

std::string utcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[64];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // Appends microseconds where strftime stopped: 123456789 ns gives ".123456Z".
  std::snprintf(text + size, sizeof text - size, ".%06ldZ", now.tv_nsec / 1000);
  return text;
}

std::string prefix(const std::string &time, bool error, const std::string &subsystem, const std::string &category) {
  return time + (error ? " Error [" : " Info [") + subsystem + ':' + category + "] ";
}

// Writes the whole line to standard error in one write where it can, so
// that the lines of other writers do not cut into it; a failing standard
// error loses the line.
void writeOut(const std::string &line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

std::string logLine(const std::string &time, const std::string &subsystem, const std::string &category,
                    const LogEntry &entry) {
  std::string line = prefix(time, isError(entry), subsystem, category);
  for (const char c : message(entry)) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test below
    // 0x20; the cast keeps them unescaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

std::string droppedLine(const std::string &time, const std::string &subsystem, const std::string &category,
                        std::size_t count) {
  return prefix(time, true, subsystem, category) + std::to_string(count) +
         " log entries dropped while standard error was blocked\n";
}

StderrLogger::StderrLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

StderrLogger::~StderrLogger() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return !writing_; });
  lock.unlock();
  if (writer_.joinable()) writer_.join();
}

void StderrLogger::write(const LogEntry &entry) const {
  // The time is the entry's own, however long the line waits.
  std::string line = logLine(utcNow(), subsystem_, category_, entry);
  const std::lock_guard<std::mutex> lock(mutex_);
  // The first condition lets a line longer than maxWaitingBytes through when no other waits;
  // otherwise it could never be written.
  const bool full = waitingLines_ > 0 && (waitingLines_ >= maxWaitingLines ||
                                          waitingBytes_ + line.size() > maxWaitingBytes);
  if (full) {
    // Drops in a row share one marker at the back, so five lost entries make one report, placed
    // where they were lost.
    if (waiting_.back().dropped == 0) waiting_.push_back({});
    ++waiting_.back().dropped;
    return;
  }
  ++waitingLines_;
  waitingBytes_ += line.size();
  waiting_.push_back({std::move(line)});
  // When writing_ is false, the last writer has let go of the mutex for good, so joining it with
  // the mutex held cannot deadlock. Without the join, assigning to a joinable std::thread would
  // terminate the process.
  if (writing_) return;
  // The last writer has left its loop and is ending.
  if (writer_.joinable()) writer_.join();
  try {
    writer_ = std::thread([this] { writeLines(); });
    // The new thread blocks on the mutex held here, so it cannot clear the flag before this sets
    // it.
    writing_ = true;
  } catch (const std::system_error &) {
    // No thread now: the line waits for the next entry's writer.
  }
}

void StderrLogger::writeLines() const {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!waiting_.empty()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    // Markers were never added to the totals, so only lines are subtracted.
    if (next.dropped == 0) {
      --waitingLines_;
      waitingBytes_ -= next.line.size();
    }
    // Callers of write() can queue while this write blocks.
    lock.unlock();
    writeOut(next.dropped ? droppedLine(utcNow(), subsystem_, category_, next.dropped) : next.line);
    lock.lock();
  }
  writing_ = false;
  done_.notify_all();
}

}  // namespace parlune::agent::sys
