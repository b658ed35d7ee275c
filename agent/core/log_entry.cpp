/*
 * Builds the agent's log entries and words them: each builder picks a kind and fills just the
 * fields that kind uses, and message() reads the same fields back, so the two must agree on what
 * `text` holds for each kind.
 */
#include "agent/core/log_entry.h"

namespace parlune::agent {

std::string message(const LogEntry &entry) {
  switch (entry.kind) {
    case LogEntry::Kind::watching:
      return "Watching " + entry.text;
    case LogEntry::Kind::newRequests:
      return std::to_string(entry.count) + " new request(s) (" + entry.text +
             "); app running: " + (entry.running ? "true" : "false");
    case LogEntry::Kind::launched:
      return "Started Parlune in the background for " + entry.text;
    case LogEntry::Kind::launchFailed:
      return "Starting Parlune failed: " + entry.text;
    case LogEntry::Kind::anotherAgent:
      return "Another agent runs for this user (it holds " + entry.text + "); waiting until it ends";
  }
  // Reached only with a kind that has no case above; such an entry shows its bare text.
  return entry.text;
}

bool isError(const LogEntry &entry) { return entry.kind == LogEntry::Kind::launchFailed; }

LogEntry watchingEntry(const std::string &path) { return {LogEntry::Kind::watching, path}; }

LogEntry newRequestsEntry(std::size_t count, const std::string &reason, bool running) {
  return {LogEntry::Kind::newRequests, reason, static_cast<std::int64_t>(count), running};
}

// Joins the names with a comma and no space, so "A" and "B" give "A,B"; an empty list gives an
// empty text.
LogEntry launchedEntry(const std::vector<std::string> &names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ',';
    joined += names[i];
  }
  return {LogEntry::Kind::launched, joined};
}

LogEntry launchFailedEntry(const std::string &description) {
  return {LogEntry::Kind::launchFailed, description};
}

LogEntry anotherAgentEntry(const std::string &lockPath) { return {LogEntry::Kind::anotherAgent, lockPath}; }

}  // namespace parlune::agent
