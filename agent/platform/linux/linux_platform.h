// The Linux platform of the agent (see the files beside this one).
#pragma once

#include "agent/platform/linux/main_queue.h"
#include "agent/core/platform.h"

namespace parlune::agent::sys {

// Implements Platform for Linux around a single event queue and a single lock descriptor. Sources
// made here keep a reference to that queue, so they must not be used or destroyed after the
// platform is gone. Callers set up their sources and blocks first and call dispatchMain last,
// since it does not return.
class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform();
  ~LinuxPlatform() override;

  // Lets Linux code schedule on the same loop; the reference is valid only as long as the
  // platform.
  MainQueue &queue() { return queue_; }

  std::shared_ptr<const Logger> makeLogger(const std::string &subsystem,
                                           const std::string &category) override;

  std::shared_ptr<TimerSource> makeTimerSource() override;
  void dispatchAfter(double seconds, Block block) override;
  int openEventOnly(const std::string &path) override;
  void closeDescriptor(int descriptor) override;
  std::shared_ptr<FolderSource> makeFolderSource(int descriptor) override;
  [[noreturn]] void dispatchMain() override;
  AgentLock lockAgentFile(const std::string &path, bool wait) override;

  std::string homeDirectory() override;
  std::unique_ptr<Folder> openFolder(const std::string &path) override;

  bool isApplicationRunning(const std::string &bundleIdentifier) override;
  std::string mainBundlePath() override;
  std::optional<std::string> applicationPath(const std::string &bundleIdentifier) override;
  void openApplication(const std::string &bundlePath, const OpenConfiguration &configuration,
                       LaunchCompletion completion) override;

 private:
  MainQueue queue_;
  int lock_ = -1;  // the descriptor that holds the agent's lock
};

}  // namespace parlune::agent::sys
