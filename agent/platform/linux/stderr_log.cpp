#include "linux/stderr_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "log_entry.h"

namespace parlune::agent::sys {

namespace {

std::string utcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[64];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + size, sizeof text - size, ".%06ldZ", now.tv_nsec / 1000);
  return text;
}

}  // namespace

std::string logLine(const std::string &time, const std::string &subsystem, const std::string &category,
                    const LogEntry &entry) {
  std::string line = time + (isError(entry) ? " Error [" : " Info [") + subsystem + ':' + category + "] ";
  for (const char c : message(entry)) {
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

void StderrLogger::write(const LogEntry &entry) const {
  const std::string line = logLine(utcNow(), subsystem_, category_, entry);
  // One write for the whole line, so that lines of concurrent writers do
  // not interleave; a failing standard error loses the line.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace parlune::agent::sys
