// What the agent needs from the operating system, as one small interface:
// the main queue (a repeating timer, delayed blocks, a folder watch, the main
// loop), files and folders, applications, and the log. The agent's logic
// (agent.h) calls nothing else; each operating system implements this once
// under platform/, and the tests drive the logic through a fake.
//
// Everything but Logger::write and the launch completion is used on the main
// queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlune::agent {

using Block = std::function<void()>;

// Events of a folder watch, merged into one mask per delivery. The values
// are those of the vnode events of Grand Central Dispatch.
inline constexpr unsigned long vnodeDelete = 0x1;
inline constexpr unsigned long vnodeWrite = 0x2;
inline constexpr unsigned long vnodeRename = 0x20;

// A repeating timer on the main queue.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // First deadline `start` seconds from now, then every `interval` seconds.
  virtual void schedule(double start, double interval, double leeway) = 0;
  virtual void setEventHandler(Block handler) = 0;
  virtual void resume() = 0;
};

// A watch on a descriptor opened by Platform::openEventOnly. The event
// handler runs on the main queue once per delivery, while data() holds the
// events of that delivery. After cancel() no event handler runs any more and
// the cancel handler runs once, later, on the main queue; the source never
// closes the descriptor itself. The platform keeps the source alive while
// one of its handlers runs.
class FolderSource {
 public:
  virtual ~FolderSource() = default;
  virtual unsigned long data() const = 0;
  virtual void setEventHandler(Block handler) = 0;
  virtual void setCancelHandler(Block handler) = 0;
  virtual void resume() = 0;
  virtual void cancel() = 0;
};

// A folder opened for one pass over its entries: its names, and the files
// inside it by paths relative to it. Released when destroyed.
class Folder {
 public:
  virtual ~Folder() = default;
  // The names in the folder, one level deep, hidden ones included, in the
  // order the file system gives; none when it cannot be listed.
  virtual std::optional<std::vector<std::string>> contents() = 0;
  // Puts the whole contents of the regular file at `relativePath` into
  // `bytes` (whose room is reused) when it has at most `maxBytes` bytes;
  // false when it cannot be read, is no regular file (a fifo, a device, a
  // folder) or is larger. Never waits for a writer.
  virtual bool readFile(const std::string &relativePath, std::size_t maxBytes, std::string &bytes) = 0;
};

// One entry of the agent's log, with its arguments kept apart so that a
// platform log can store them as it stores arguments (message() in
// log_entry.h gives the text as the log shows it).
struct LogEntry {
  enum class Kind { watching, newRequests, launched, launchFailed, anotherAgent };
  Kind kind;
  std::string text;        // the path, the reason, the names, the error text or the lock file
  std::int64_t count = 0;  // newRequests: number of new requests
  bool running = false;    // newRequests: whether the application runs
};

class Logger {
 public:
  virtual ~Logger() = default;
  // May be called from any thread.
  virtual void write(const LogEntry &entry) const = 0;
};

// How the application is opened: hidden, in the background, with arguments.
struct OpenConfiguration {
  bool activates = true;
  bool hides = false;
  bool addsToRecentItems = true;
  std::vector<std::string> arguments;
};

// The launch's outcome: no value on success, else the error's localized
// description. Called once, on a queue of the platform's choosing.
using LaunchCompletion = std::function<void(std::optional<std::string> error)>;

// The outcome of taking the agent's lock.
enum class AgentLock {
  held,           // this process holds it until it ends
  heldElsewhere,  // another process holds it
  unavailable,    // the lock file cannot be made or locked
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Log.
  virtual std::shared_ptr<const Logger> makeLogger(const std::string &subsystem,
                                                   const std::string &category) = 0;

  // Main queue.
  virtual std::shared_ptr<TimerSource> makeTimerSource() = 0;
  virtual void dispatchAfter(double seconds, Block block) = 0;
  // A descriptor for event notification only on the folder at `path`, or a
  // negative number when it cannot be opened.
  virtual int openEventOnly(const std::string &path) = 0;
  virtual void closeDescriptor(int descriptor) = 0;
  virtual std::shared_ptr<FolderSource> makeFolderSource(int descriptor) = 0;
  [[noreturn]] virtual void dispatchMain() = 0;

  // An exclusive advisory lock on the file at `path` (made, with its missing
  // folders, for the owner alone), held until the process ends. Without
  // `wait` it gives heldElsewhere at once while another process holds the
  // lock; with `wait` it returns once that process has let go.
  virtual AgentLock lockAgentFile(const std::string &path, bool wait) = 0;

  // Files.
  virtual std::string homeDirectory() = 0;
  // The folder at `path`, opened for one pass over its entries (an
  // unopenable folder gives a Folder that can neither list nor read).
  virtual std::unique_ptr<Folder> openFolder(const std::string &path) = 0;

  // Applications.
  virtual bool isApplicationRunning(const std::string &bundleIdentifier) = 0;
  virtual std::string mainBundlePath() = 0;
  virtual std::optional<std::string> applicationPath(const std::string &bundleIdentifier) = 0;
  virtual void openApplication(const std::string &bundlePath, const OpenConfiguration &configuration,
                               LaunchCompletion completion) = 0;
};

}  // namespace parlune::agent
