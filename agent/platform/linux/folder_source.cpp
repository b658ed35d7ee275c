/*
 * Turns inotify records into merged vnode events for one handler. The queue calls readEvents when
 * the descriptor is readable; it collects bits in pending_, and deliver exposes them through data_
 * only while the handler runs. Writes wait for the settle delay, whereas a delete or rename goes
 * out at once.
 */
#include "agent/platform/linux/folder_source.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace parlune::agent::sys {

unsigned long vnodeEvents(std::uint32_t inotifyMask) {
  unsigned long events = 0;
  if (inotifyMask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_Q_OVERFLOW))
    events |= vnodeWrite;
  // The kernel reports IN_IGNORED and IN_UNMOUNT, like IN_Q_OVERFLOW above, without their being in
  // the watch mask.
  if (inotifyMask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) events |= vnodeDelete;
  if (inotifyMask & IN_MOVE_SELF) events |= vnodeRename;
  return events;
}

int openFolderEvents(const std::string &path) {
  const int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor < 0) return -1;
  constexpr std::uint32_t mask =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (inotify_add_watch(descriptor, path.c_str(), mask) < 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

InotifySource::~InotifySource() { queue_.unwatch(watch_); }

void InotifySource::resume() {
  if (watch_ != 0 || cancelled_) return;
  // A weak reference, so that the watch does not keep the source alive and the destructor can end
  // it.
  std::weak_ptr<InotifySource> weak = weak_from_this();
  watch_ = queue_.watch(descriptor_, [weak] {
    if (auto self = weak.lock()) self->readEvents();
  });
}

void InotifySource::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  queue_.unwatch(watch_);
  watch_ = 0;
  // Deferred because cancel may be called from the event handler, which must not be destroyed
  // while it runs.
  queue_.async([self = shared_from_this()] {
    Block handler = std::move(self->cancelHandler_);
    self->cancelHandler_ = nullptr;
    self->eventHandler_ = nullptr;  // the handlers may hold the source
    if (handler) handler();
  });
}

void InotifySource::readEvents() {
  // Everything queued now is read in one go, its events merged.
  alignas(inotify_event) char buffer[16384];
  for (int round = 0; round < 16; ++round) {
    const ssize_t size = read(descriptor_, buffer, sizeof buffer);
    if (size <= 0) break;
    // Records vary in length: a fixed header, then event.len bytes of name.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= size;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      pending_ |= vnodeEvents(event.mask);
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  if (pending_ & (vnodeDelete | vnodeRename)) {
    // If a write is settling, its timer later finds pending_ empty and deliver does nothing.
    deliver();
  } else if (pending_ != 0 && !settling_) {
    settling_ = true;
    std::weak_ptr<InotifySource> weak = weak_from_this();
    queue_.after(writeSettleSeconds, [weak] {
      if (auto self = weak.lock()) {
        self->settling_ = false;
        self->deliver();
      }
    });
  }
}

void InotifySource::deliver() {
  if (cancelled_ || pending_ == 0) return;
  auto keep = shared_from_this();
  data_ = pending_;
  pending_ = 0;
  if (eventHandler_) eventHandler_();
  data_ = 0;
}

}  // namespace parlune::agent::sys
