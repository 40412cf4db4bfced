// A mutex the thread-safety analysis knows (base/thread_annotations.h), and its scoped lock.
// Both are std::mutex and std::unique_lock underneath, with nothing added: the names carry the
// attributes, the code is the standard library's.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//
//   void Add() EXCLUDES(mu_) {
//     MutexLock lock(mu_);
//     ++count_;
//   }
//
// A condition variable is std::condition_variable; wait on it through the MutexLock, in a loop
// over the guarded condition (a predicate lambda would read the fields where the analysis
// cannot see the lock):
//
//   MutexLock lock(mu_);
//   while (count_ == 0) lock.Wait(cv_);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace qv {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, except between Unlock and Lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Lets go of the lock while waiting for cv and holds it again on return, also on a spurious
  // wake-up: call it in a loop over the condition.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  // As Wait; false once the deadline passed.
  template <class C, class D>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<C, D>& deadline) {
    return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qv
