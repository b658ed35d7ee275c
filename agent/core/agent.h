// The request-folder agent: a repeating poll and a watch on the requests
// folder, each leading to a check that starts the Parlune application hidden
// when new pending requests appear and the application is not running.
//
// All state lives on the main queue and is touched only there; the one
// callback that may arrive elsewhere, the end of a launch, only logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/core/platform.h"

namespace parlune::agent {

inline constexpr const char *logSubsystem = "com.qmx.parlune";
inline constexpr const char *logCategory = "agent";
inline constexpr const char *parluneBundleIdentifier = "com.qmx.parlune";
inline constexpr const char *requestsRelativePath =
    "Library/Mobile Documents/iCloud~com~qmx~parlune/Documents/Leafvane/requests";
inline constexpr const char *launchArgument = "-launchedInBackground";
// Under the home folder: the file whose lock the one agent of a user holds.
inline constexpr const char *agentLockRelativePath =
    "Library/Application Support/com.qmx.parlune.agent/agent.lock";

inline constexpr double pollInterval = 120.0;     // seconds between ticks
inline constexpr double folderCheckDelay = 2.0;   // from a folder write to its check

// A "request.json" larger than this counts as unreadable (so its request is
// pending): requests are small, and a file of any size must not stall the
// main queue or exhaust memory.
inline constexpr std::size_t maxRequestFileBytes = std::size_t{16} << 20;

// `home` with `relative` appended as path components.
std::string appendPath(const std::string &home, const std::string &relative);

// The extension of the last component of `path` (after its last dot, which
// is not its first character), or empty.
std::string pathExtension(const std::string &path);

class Agent {
 public:
  // Creates the state (logger, identifier, requests folder, seen names,
  // first-check flag, no folder source).
  explicit Agent(Platform &platform);

  // Creates, schedules and resumes the poll timer; the first tick runs as
  // soon as the main loop does.
  void start();
  // One agent per user: takes the agent's lock under the home folder. When
  // another agent holds it, logs that once and waits, checking nothing,
  // until that agent ends. An agent that cannot make or lock the file runs
  // without it.
  void becomeOnlyAgent();
  // becomeOnlyAgent(), start(), then the main loop, which never returns.
  [[noreturn]] void agentMain();

  void tick();
  void startWatching();
  void handleFolderEvent(FolderSource &source);
  void folderSourceCancelled(int descriptor);

  std::vector<std::string> pendingRequestNames();
  bool isPendingRequest(const std::string &name);
  void checkRequests(const std::string &reason);
  std::optional<std::string> hostAppURL();
  void launchCompleted(const std::optional<std::string> &error,
                       const std::vector<std::string> &names) const;

  // Read access for tests.
  const std::string &requestsPath() const { return requestsURL_; }
  const std::string &lockPath() const { return lockPath_; }
  std::unordered_set<std::string> seenRequests() const;
  std::size_t seenCount() const { return seenRequests_.size(); }
  bool isFirstCheck() const { return isFirstCheck_; }
  bool isWatching() const { return folderSource_ != nullptr; }

 private:
  Platform &platform_;
  std::shared_ptr<const Logger> logger_;
  std::string appBundleIdentifier_;
  std::string requestsURL_;
  std::string lockPath_;
  // The seen names, each with the number of the last check that found it
  // pending: a check marks the names it finds and then drops the others,
  // so that names still pending cost no copy.
  std::unordered_map<std::string, std::uint64_t> seenRequests_;
  std::uint64_t checks_ = 0;
  bool isFirstCheck_ = true;
  std::shared_ptr<FolderSource> folderSource_;
  std::shared_ptr<TimerSource> pollTimer_;
};

}  // namespace parlune::agent
