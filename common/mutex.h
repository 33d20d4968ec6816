#pragma once
// Recursive POSIX mutex initialised by value, so static objects can use it.
#include <pthread.h>

#include "common/noncopyable.h"

namespace Common {

class Mutex : NonCopyable {
 public:
  Mutex() noexcept : m_(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
  ~Mutex() { pthread_mutex_destroy(&m_); }
  void Lock() noexcept { pthread_mutex_lock(&m_); }
  void Unlock() noexcept { pthread_mutex_unlock(&m_); }
  pthread_mutex_t* Native() noexcept { return &m_; }

 private:
  pthread_mutex_t m_;
};

class MutexGuard : NonCopyable {
 public:
  explicit MutexGuard(Mutex& m) noexcept : m_(m) { m_.Lock(); }
  ~MutexGuard() { m_.Unlock(); }

 private:
  Mutex& m_;
};

}  // namespace Common
