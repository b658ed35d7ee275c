/*
 * Connects the Platform interface to the Linux pieces, most of it by forwarding to free functions.
 * Timers, folder sources, delayed blocks and launches share the one queue_, so their callbacks run
 * on the thread that calls dispatchMain. The object also keeps the agent's lock descriptor for as
 * long as it lives.
 */
#include "agent/platform/linux/linux_platform.h"

#include <signal.h>
#include <unistd.h>

#include "agent/core/agent.h"
#include "agent/platform/linux/bundles.h"
#include "agent/platform/posix/files.h"
#include "agent/platform/linux/folder_source.h"
#include "agent/platform/linux/launch.h"
#include "agent/platform/linux/stderr_log.h"
#include "agent/platform/linux/timer_source.h"
#include "agent/platform/system_platform.h"

namespace parlune::agent {

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<sys::LinuxPlatform>(); }

namespace sys {

LinuxPlatform::LinuxPlatform() {
  // A closed reader of standard error must not end the agent (the log line
  // is lost instead); launched programs get the default back.
  signal(SIGPIPE, SIG_IGN);
}

// Closing the descriptor gives up the lock; this body runs before queue_ and the blocks it still
// holds are destroyed.
LinuxPlatform::~LinuxPlatform() {
  if (lock_ >= 0) close(lock_);
}

std::shared_ptr<const Logger> LinuxPlatform::makeLogger(const std::string &subsystem,
                                                        const std::string &category) {
  return std::make_shared<StderrLogger>(subsystem, category);
}

std::shared_ptr<TimerSource> LinuxPlatform::makeTimerSource() {
  return std::make_shared<TimerfdSource>(queue_);
}

void LinuxPlatform::dispatchAfter(double seconds, Block block) { queue_.after(seconds, std::move(block)); }

int LinuxPlatform::openEventOnly(const std::string &path) { return openFolderEvents(path); }

void LinuxPlatform::closeDescriptor(int descriptor) { close(descriptor); }

// The source watches the descriptor but does not close it; that is left to closeDescriptor.
std::shared_ptr<FolderSource> LinuxPlatform::makeFolderSource(int descriptor) {
  return std::make_shared<InotifySource>(queue_, descriptor);
}

void LinuxPlatform::dispatchMain() { queue_.run(); }

AgentLock LinuxPlatform::lockAgentFile(const std::string &path, bool wait) {
  // Once held, the lock is kept: a later call returns held at once, whatever path it names.
  if (lock_ >= 0) return AgentLock::held;
  bool busy = false;
  lock_ = lockFile(path, wait, busy);
  if (lock_ >= 0) return AgentLock::held;
  return busy ? AgentLock::heldElsewhere : AgentLock::unavailable;
}

std::string LinuxPlatform::homeDirectory() { return homeFolder(); }

std::unique_ptr<Folder> LinuxPlatform::openFolder(const std::string &path) {
  return std::make_unique<DescriptorFolder>(path);
}

// The sys:: prefix reaches the free function, which this member's name would otherwise hide. This
// process is excluded by its own id.
bool LinuxPlatform::isApplicationRunning(const std::string &bundleIdentifier) {
  return sys::isApplicationRunning(bundleIdentifier, getpid(), homeFolder());
}

// The link names the program image actually running, which argv[0] need not do.
std::string LinuxPlatform::mainBundlePath() { return mainBundleOf(readLink("/proc/self/exe")); }

std::optional<std::string> LinuxPlatform::applicationPath(const std::string &bundleIdentifier) {
  // The folders are searched in this order, so a copy in the user's own Applications wins over one
  // in /Applications.
  return findApplication({appendPath(homeFolder(), "Applications"), "/Applications"}, bundleIdentifier);
}

// Linux knows no hidden or background start and no recent items: the
// application starts detached, in a session of its own, with the arguments.
void LinuxPlatform::openApplication(const std::string &bundlePath, const OpenConfiguration &configuration,
                                    LaunchCompletion completion) {
  openApplicationBundle(queue_, bundlePath, configuration.arguments, std::move(completion));
}

}  // namespace sys
}  // namespace parlune::agent
