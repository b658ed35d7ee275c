// The log of the Linux platform: one line per entry on standard error,
//   2025-01-31T09:15:02.123456Z Info [com.qmx.parlune:agent] Watching /home/...
// with the time in UTC, the type (Info or Error), the subsystem and category
// and the message. Control characters in the message are written as \xNN,
// so that an entry is always one line.
#pragma once

#include <string>

#include "platform.h"

namespace parlune::agent::sys {

// The line of one entry, its newline included.
std::string logLine(const std::string &time, const std::string &subsystem, const std::string &category,
                    const LogEntry &entry);

class StderrLogger final : public Logger {
 public:
  StderrLogger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  void write(const LogEntry &entry) const override;

 private:
  std::string subsystem_, category_;
};

}  // namespace parlune::agent::sys
