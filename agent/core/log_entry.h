// The text of the agent's log entries, as the system log shows them.
#pragma once

#include <string>
#include <vector>

#include "agent/core/platform.h"

namespace parlune::agent {

// The entry's message: its format with the arguments put in, a flag shown
// as "true" or "false".
std::string message(const LogEntry &entry);

// Whether the entry is of the error type (else it is info).
bool isError(const LogEntry &entry);

// The entries the agent writes.
LogEntry watchingEntry(const std::string &path);
LogEntry newRequestsEntry(std::size_t count, const std::string &reason, bool running);
LogEntry launchedEntry(const std::vector<std::string> &names);
LogEntry launchFailedEntry(const std::string &description);
LogEntry anotherAgentEntry(const std::string &lockPath);

}  // namespace parlune::agent
