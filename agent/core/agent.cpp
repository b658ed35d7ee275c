#include "agent/core/agent.h"

#include <cstdlib>

#include "agent/core/log_entry.h"
#include "agent/core/requests.h"

namespace parlune::agent {

std::string appendPath(const std::string &home, const std::string &relative) {
  if (home.empty()) return relative;
  if (home.back() == '/') return home + relative;
  return home + '/' + relative;
}

std::string pathExtension(const std::string &path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  const std::size_t first = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.', end - 1);
  if (dot == std::string::npos || dot <= first || dot >= end) return {};
  return path.substr(dot + 1, end - dot - 1);
}

Agent::Agent(Platform &platform)
    : platform_(platform),
      logger_(platform.makeLogger(logSubsystem, logCategory)),
      appBundleIdentifier_(parluneBundleIdentifier),
      requestsURL_(appendPath(platform.homeDirectory(), requestsRelativePath)),
      lockPath_(appendPath(platform.homeDirectory(), agentLockRelativePath)) {}

void Agent::becomeOnlyAgent() {
  if (platform_.lockAgentFile(lockPath_, false) != AgentLock::heldElsewhere) return;
  logger_->write(anotherAgentEntry(lockPath_));
  platform_.lockAgentFile(lockPath_, true);
}

void Agent::start() {
  pollTimer_ = platform_.makeTimerSource();
  pollTimer_->schedule(0.0, pollInterval, 0.0);
  pollTimer_->setEventHandler([this] { tick(); });
  pollTimer_->resume();
}

void Agent::agentMain() {
  becomeOnlyAgent();
  start();
  platform_.dispatchMain();
  std::abort();  // not reached: the main loop never returns
}

void Agent::tick() {
  startWatching();
  checkRequests(isFirstCheck_ ? "agent start" : "poll");
}

void Agent::startWatching() {
  if (folderSource_) return;
  const int descriptor = platform_.openEventOnly(requestsURL_);
  if (descriptor < 0) return;  // tried again at the next tick
  auto source = platform_.makeFolderSource(descriptor);
  std::weak_ptr<FolderSource> weak = source;
  source->setEventHandler([this, weak] {
    if (auto held = weak.lock()) handleFolderEvent(*held);
  });
  source->setCancelHandler([this, descriptor] { folderSourceCancelled(descriptor); });
  source->resume();
  folderSource_ = std::move(source);
  logger_->write(watchingEntry(requestsURL_));
}

void Agent::handleFolderEvent(FolderSource &source) {
  const unsigned long events = source.data();
  if (events & (vnodeDelete | vnodeRename)) {
    // The folder went away or was renamed: the next tick opens the path
    // afresh and checks.
    source.cancel();
    return;
  }
  platform_.dispatchAfter(folderCheckDelay, [this] { checkRequests("folder changed"); });
}

void Agent::folderSourceCancelled(int descriptor) {
  platform_.closeDescriptor(descriptor);
  folderSource_.reset();
}

namespace {

// Whether the entry `name` of the requests folder is a pending request.
// `path` and `bytes` are room the caller reuses from name to name.
bool isPendingIn(Folder &requests, const std::string &name, std::string &path, std::string &bytes) {
  if (!isUuid(name)) return false;
  path.assign(name).append("/request.json");
  return !requests.readFile(path, maxRequestFileBytes, bytes) || statusIsPending(bytes);
}

}  // namespace

// The folder is opened once for the listing and every "request.json", so
// that all of them come from the same folder.
std::vector<std::string> Agent::pendingRequestNames() {
  std::vector<std::string> pending;
  const auto requests = platform_.openFolder(requestsURL_);
  auto names = requests->contents();
  if (!names) return pending;
  std::string path, bytes;
  for (auto &name : *names) {
    if (isPendingIn(*requests, name, path, bytes)) pending.push_back(std::move(name));
  }
  return pending;
}

bool Agent::isPendingRequest(const std::string &name) {
  std::string path, bytes;
  return isPendingIn(*platform_.openFolder(requestsURL_), name, path, bytes);
}

void Agent::checkRequests(const std::string &reason) {
  // A listing may give a name twice (an entry renamed away and back while
  // it is read); such a name counts once.
  const std::uint64_t check = ++checks_;
  std::vector<std::string> fresh;
  for (auto &name : pendingRequestNames()) {
    const auto [at, inserted] = seenRequests_.try_emplace(std::move(name), check);
    if (inserted)
      fresh.push_back(at->first);
    else
      at->second = check;
  }
  if (!fresh.empty()) {
    const bool running = platform_.isApplicationRunning(appBundleIdentifier_);
    logger_->write(newRequestsEntry(fresh.size(), reason, running));
    if (!running) {
      if (auto url = hostAppURL()) {
        OpenConfiguration configuration;
        configuration.activates = false;
        configuration.hides = true;
        configuration.addsToRecentItems = false;
        configuration.arguments = {launchArgument};
        platform_.openApplication(*url, configuration,
                                  [this, fresh](std::optional<std::string> error) {
                                    launchCompleted(error, fresh);
                                  });
      }
    }
  }
  // The seen names become exactly the current pending names.
  std::erase_if(seenRequests_, [check](const auto &seen) { return seen.second != check; });
  isFirstCheck_ = false;
}

std::unordered_set<std::string> Agent::seenRequests() const {
  std::unordered_set<std::string> names;
  for (const auto &[name, check] : seenRequests_) names.insert(name);
  return names;
}

std::optional<std::string> Agent::hostAppURL() {
  std::string bundle = platform_.mainBundlePath();
  if (pathExtension(bundle) == "app") return bundle;
  return platform_.applicationPath(appBundleIdentifier_);
}

void Agent::launchCompleted(const std::optional<std::string> &error,
                            const std::vector<std::string> &names) const {
  logger_->write(error ? launchFailedEntry(*error) : launchedEntry(names));
}

}  // namespace parlune::agent
