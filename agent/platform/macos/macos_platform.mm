// The macOS platform of the agent: the main dispatch queue with a timer
// source, a vnode source on an O_EVTONLY descriptor and dispatch_after;
// NSFileManager for the home folder and listings; NSRunningApplication,
// NSBundle and NSWorkspace for the application; os_log for the log.
// "request.json" is read with the same non-blocking, regular-files-only
// reader as on Linux (posix/files.h): reading a fifo must not stall the
// main queue. The one-agent lock is the same flock as on Linux.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <dispatch/dispatch.h>
#include <fcntl.h>
#include <os/log.h>
#include <unistd.h>

#include "agent/core/agent.h"
#include "agent/platform/posix/files.h"
#include "agent/platform/system_platform.h"

namespace parlune::agent {
namespace {

static_assert(vnodeDelete == DISPATCH_VNODE_DELETE && vnodeWrite == DISPATCH_VNODE_WRITE &&
              vnodeRename == DISPATCH_VNODE_RENAME);

NSString *nsString(const std::string &text) {
  NSString *string = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  return string ? string : @"";
}

std::string utf8(NSString *string) {
  const char *text = string.UTF8String;
  return text ? text : "";
}

dispatch_time_t fromNow(double seconds) {
  return seconds <= 0 ? DISPATCH_TIME_NOW : dispatch_time(DISPATCH_TIME_NOW, (int64_t)(seconds * NSEC_PER_SEC));
}

class OsLogger final : public Logger {
 public:
  OsLogger(const std::string &subsystem, const std::string &category)
      : log_(os_log_create(subsystem.c_str(), category.c_str())) {}

  // The formats are literal, as os_log needs; strings at default privacy.
  void write(const LogEntry &entry) const override {
    const char *text = entry.text.c_str();
    switch (entry.kind) {
      case LogEntry::Kind::watching:
        os_log_info(log_, "Watching %s", text);
        break;
      case LogEntry::Kind::newRequests:
        os_log_info(log_, "%ld new request(s) (%s); app running: %{bool}d", (long)entry.count, text,
                    entry.running ? 1 : 0);
        break;
      case LogEntry::Kind::launched:
        os_log_info(log_, "Started Parlune in the background for %s", text);
        break;
      case LogEntry::Kind::launchFailed:
        os_log_error(log_, "Starting Parlune failed: %s", text);
        break;
      case LogEntry::Kind::anotherAgent:
        os_log_info(log_, "Another agent runs for this user (it holds %s); waiting until it ends", text);
        break;
    }
  }

 private:
  os_log_t log_;
};

class DispatchTimer final : public TimerSource {
 public:
  DispatchTimer() : source_(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue())) {}
  void schedule(double start, double interval, double leeway) override {
    dispatch_source_set_timer(source_, fromNow(start), (uint64_t)(interval * NSEC_PER_SEC),
                              (uint64_t)(leeway * NSEC_PER_SEC));
  }
  void setEventHandler(Block handler) override {
    dispatch_source_set_event_handler(source_, ^{ handler(); });
  }
  void resume() override { dispatch_resume(source_); }

 private:
  dispatch_source_t source_;
};

class VnodeSource final : public FolderSource {
 public:
  explicit VnodeSource(int descriptor)
      : source_(dispatch_source_create(DISPATCH_SOURCE_TYPE_VNODE, (uintptr_t)descriptor,
                                       DISPATCH_VNODE_WRITE | DISPATCH_VNODE_RENAME | DISPATCH_VNODE_DELETE,
                                       dispatch_get_main_queue())) {}
  unsigned long data() const override { return dispatch_source_get_data(source_); }
  void setEventHandler(Block handler) override {
    dispatch_source_set_event_handler(source_, ^{ handler(); });
  }
  void setCancelHandler(Block handler) override {
    dispatch_source_set_cancel_handler(source_, ^{ handler(); });
  }
  void resume() override { dispatch_resume(source_); }
  void cancel() override { dispatch_source_cancel(source_); }

 private:
  dispatch_source_t source_;
};

class ManagedFolder final : public Folder {
 public:
  explicit ManagedFolder(std::string path) : path_(std::move(path)) {}
  std::optional<std::vector<std::string>> contents() override {
    @autoreleasepool {
      NSArray<NSString *> *names = [NSFileManager.defaultManager contentsOfDirectoryAtPath:nsString(path_)
                                                                                     error:nil];
      if (!names) return std::nullopt;
      std::vector<std::string> list;
      for (NSString *name in names) list.push_back(utf8(name));
      return list;
    }
  }
  bool readFile(const std::string &relativePath, std::size_t maxBytes, std::string &bytes) override {
    return sys::readRegularFile(AT_FDCWD, appendPath(path_, relativePath).c_str(), maxBytes, bytes);
  }

 private:
  std::string path_;
};

class MacPlatform final : public Platform {
 public:
  ~MacPlatform() override {
    if (lock_ >= 0) close(lock_);
  }

  std::shared_ptr<const Logger> makeLogger(const std::string &subsystem, const std::string &category) override {
    return std::make_shared<OsLogger>(subsystem, category);
  }

  std::shared_ptr<TimerSource> makeTimerSource() override { return std::make_shared<DispatchTimer>(); }
  void dispatchAfter(double seconds, Block block) override {
    dispatch_after(fromNow(seconds), dispatch_get_main_queue(), ^{ block(); });
  }
  int openEventOnly(const std::string &path) override { return open(path.c_str(), O_EVTONLY); }
  void closeDescriptor(int descriptor) override { close(descriptor); }
  std::shared_ptr<FolderSource> makeFolderSource(int descriptor) override {
    return std::make_shared<VnodeSource>(descriptor);
  }
  [[noreturn]] void dispatchMain() override { dispatch_main(); }
  AgentLock lockAgentFile(const std::string &path, bool wait) override {
    if (lock_ >= 0) return AgentLock::held;
    bool busy = false;
    lock_ = sys::lockFile(path, wait, busy);
    if (lock_ >= 0) return AgentLock::held;
    return busy ? AgentLock::heldElsewhere : AgentLock::unavailable;
  }

  std::string homeDirectory() override {
    @autoreleasepool {
      return NSFileManager.defaultManager.homeDirectoryForCurrentUser.path.fileSystemRepresentation;
    }
  }
  std::unique_ptr<Folder> openFolder(const std::string &path) override {
    return std::make_unique<ManagedFolder>(path);
  }

  bool isApplicationRunning(const std::string &bundleIdentifier) override {
    @autoreleasepool {
      return [NSRunningApplication runningApplicationsWithBundleIdentifier:nsString(bundleIdentifier)].count > 0;
    }
  }
  std::string mainBundlePath() override {
    @autoreleasepool {
      return NSBundle.mainBundle.bundleURL.path.fileSystemRepresentation;
    }
  }
  std::optional<std::string> applicationPath(const std::string &bundleIdentifier) override {
    @autoreleasepool {
      NSURL *url = [NSWorkspace.sharedWorkspace URLForApplicationWithBundleIdentifier:nsString(bundleIdentifier)];
      if (!url) return std::nullopt;
      return std::string(url.path.fileSystemRepresentation);
    }
  }
  void openApplication(const std::string &bundlePath, const OpenConfiguration &configuration,
                       LaunchCompletion completion) override {
    @autoreleasepool {
      NSWorkspaceOpenConfiguration *options = [NSWorkspaceOpenConfiguration configuration];
      options.activates = configuration.activates;
      options.hides = configuration.hides;
      options.addsToRecentItems = configuration.addsToRecentItems;
      NSMutableArray<NSString *> *arguments = [NSMutableArray array];
      for (const auto &argument : configuration.arguments) [arguments addObject:nsString(argument)];
      options.arguments = arguments;
      NSURL *url = [NSURL fileURLWithPath:nsString(bundlePath) isDirectory:YES];
      [NSWorkspace.sharedWorkspace openApplicationAtURL:url
                                          configuration:options
                                      completionHandler:^(NSRunningApplication *app, NSError *error) {
                                        (void)app;  // the launched application is not used
                                        if (error)
                                          completion(utf8(error.localizedDescription));
                                        else
                                          completion(std::nullopt);
                                      }];
    }
  }

 private:
  int lock_ = -1;  // the descriptor that holds the agent's lock
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<MacPlatform>(); }

}  // namespace parlune::agent
