// The folder watch of the Linux platform, on inotify. The descriptor of
// openEventOnly() is an inotify instance watching the folder itself:
// entries added, removed or renamed inside it are a write, the folder's own
// deletion (or unmounting) is a delete and its own move is a rename; a
// queue overflow, which may have lost entries, counts as a write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/core/platform.h"
#include "agent/platform/linux/main_queue.h"

namespace parlune::agent::sys {

// How long a write waits for further events before it is delivered, so that
// a burst of new entries makes one delivery rather than one per entry. A
// delete or rename is delivered at once, with any write still waiting.
inline constexpr double writeSettleSeconds = 0.1;

// The vnode events (platform.h) of an inotify event mask.
unsigned long vnodeEvents(std::uint32_t inotifyMask);

// An inotify descriptor watching the folder at `path`, or -1.
int openFolderEvents(const std::string &path);

class InotifySource final : public FolderSource, public std::enable_shared_from_this<InotifySource> {
 public:
  InotifySource(MainQueue &queue, int descriptor) : queue_(queue), descriptor_(descriptor) {}
  ~InotifySource() override;

  unsigned long data() const override { return data_; }
  void setEventHandler(Block handler) override { eventHandler_ = std::move(handler); }
  void setCancelHandler(Block handler) override { cancelHandler_ = std::move(handler); }
  void resume() override;
  void cancel() override;

 private:
  void readEvents();
  void deliver();

  MainQueue &queue_;
  int descriptor_;
  MainQueue::WatchId watch_ = 0;
  Block eventHandler_, cancelHandler_;
  unsigned long pending_ = 0;  // events read, not yet delivered
  unsigned long data_ = 0;     // events of the delivery under way
  bool settling_ = false;
  bool cancelled_ = false;
};

}  // namespace parlune::agent::sys
