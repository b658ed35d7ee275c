// Letting go of the interpreter lock during native work, and a lock of one
// object that threads holding the interpreter lock can share without
// deadlocking on it.
//
//   const std::size_t n = parlune::without_gil(big, [&] { return core.run(data, size, out); });
//
// Native work runs without the interpreter lock only when it is large enough
// for other threads to notice: letting go of the lock and taking it back
// costs a fraction of a microsecond, and much more when another thread holds
// it at the moment it is wanted back.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace parlune {

// Takes the interpreter lock back for the thread of `state`.
//
// A thread that asks for the lock while the interpreter shuts down is ended
// from inside this call (CPython 3.9 to 3.13; later versions stop it for
// good instead). With glibc the end unwinds the thread's stack like an
// exception, which the C++ frames of a call cannot let pass: it would end
// the process with std::terminate. Such a thread stops here instead, as
// later versions stop it, until the process exits. (Nothing else can leave
// the call as an exception; elsewhere the thread ends without unwinding.)
inline void take_back(PyThreadState *state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

// Runs `work` with the interpreter lock released when `release` is true,
// and held otherwise; returns what `work` returns. An exception from `work`
// leaves once the lock is back.
//
// While the lock is released, `work` touches no Python object (no reference
// count, no error indicator, no object's memory) and reads or writes only
// memory that no Python code can free meanwhile: the data of arrays the
// caller holds references to, its own buffers and C++ objects that the
// caller keeps from other threads.
template <class F>
decltype(auto) without_gil(bool release, F &&work) {
  if (!release) return std::forward<F>(work)();
  struct Restore {
    PyThreadState *state;
    ~Restore() { take_back(state); }
  } restore{PyEval_SaveThread()};
  return std::forward<F>(work)();
}

// Texts from this many code points on are worked on without the
// interpreter lock (a fraction of a millisecond of work or more). The str
// itself cannot change meanwhile, and the character classes of the host's
// Unicode database are plain tables.
constexpr std::size_t kReleaseTextLength = std::size_t{1} << 16;

// A lock that serializes the calls on one object across threads. A thread
// takes it while holding the interpreter lock; when another thread has it,
// the thread waits with the interpreter lock released, so that the holder,
// which may itself be waiting for the interpreter lock, can finish. The
// holder may take it again: Python code it runs (a conversion, a callback)
// may call into the same object on the same thread.
class ObjectLock {
 public:
  // Held while it lives, together with a reference to the locked object, so
  // that the object outlives the hold whatever other threads drop.
  class Hold {
   public:
    Hold(ObjectLock &lock, PyObject *owner) : owner_(nanobind::borrow(owner)), lock_(&lock) {
      if (lock.mutex_.try_lock()) return;
      PyThreadState *state = PyEval_SaveThread();
      try {
        lock.mutex_.lock();
      } catch (...) {
        take_back(state);
        throw;
      }
      take_back(state);
    }
    ~Hold() { lock_->mutex_.unlock(); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

   private:
    nanobind::object owner_;  // released after the lock
    ObjectLock *lock_;
  };

 private:
  std::recursive_mutex mutex_;
};

}  // namespace parlune
