#include "common/thread.h"

#include <sched.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <ctime>

namespace Common {

ThreadId CurrentThreadId() noexcept { return pthread_self(); }

void Sleep(uint32_t milliseconds) noexcept {
  timespec want;
  want.tv_sec = static_cast<time_t>(milliseconds / 1000);
  want.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  timespec rest;
  while (nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

// ---------------------------------------------------------------------------
// Semaphore

Semaphore::Semaphore(uint32_t initial) {
  if (sem_init(&sem_, 0, initial) != 0) throw ErrnoError(COMMON_LINE_TAG, kErrSemaphoreInit);
}

Semaphore::~Semaphore() { sem_destroy(&sem_); }

void Semaphore::Post() {
  if (sem_post(&sem_) != 0) throw ErrnoError(COMMON_LINE_TAG, kErrSemaphorePost);
}

void Semaphore::PostMany(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) Post();
}

void Semaphore::Wait() {
  while (sem_wait(&sem_) != 0) {
    if (errno != EINTR) throw ErrnoError(COMMON_LINE_TAG, kErrSemaphoreWait);
  }
}

// ---------------------------------------------------------------------------
// RecursiveMutex

namespace {
// Parked in the semaphore field while the holder decides whether to free it.
Semaphore* const kSemaphoreTakenAway = reinterpret_cast<Semaphore*>(~static_cast<uintptr_t>(0));
}  // namespace

RecursiveMutex::~RecursiveMutex() {
  Lock();
  destroyed_.store(1);
  FreeSemaphore();
  Unlock();
}

void RecursiveMutex::TakeOwnership() noexcept {
  depth_ = 1;
  owner_.store(pthread_self());
}

void RecursiveMutex::Lock() {
  if (count_.fetch_add(1) != 0) {
    if (pthread_equal(owner_.load(), pthread_self())) {
      ++depth_;
      return;
    }
    try {
      AcquireSemaphore()->Wait();
    } catch (...) {
      count_.fetch_sub(1);
      throw;
    }
  }
  TakeOwnership();
  if (destroyed_.load()) FreeSemaphore();
}

void RecursiveMutex::Unlock() {
  if (!pthread_equal(owner_.load(), pthread_self())) return;
  if (--depth_ > 0) {
    count_.fetch_sub(1);
    return;
  }
  owner_.store(0);
  // Nobody takes the lock while the count stays above zero until the post
  // below, so the semaphore cannot be taken away meanwhile.
  if (count_.fetch_sub(1) - 1 > 0) AcquireSemaphore()->Post();
}

Semaphore* RecursiveMutex::AcquireSemaphore() {
  for (;;) {
    Semaphore* current = semaphore_.load();
    if (current == kSemaphoreTakenAway) {
      sched_yield();
      continue;
    }
    if (current != nullptr) return current;
    Semaphore* fresh = new Semaphore(0);
    Semaphore* expected = nullptr;
    if (semaphore_.compare_exchange_strong(expected, fresh)) return fresh;
    delete fresh;
  }
}

// Runs with the lock held.
void RecursiveMutex::FreeSemaphore() {
  Semaphore* current = semaphore_.exchange(kSemaphoreTakenAway);
  if (current == kSemaphoreTakenAway) return;
  if (depth_ < count_.load()) {
    semaphore_.store(current);  // someone is waiting on it
    return;
  }
  semaphore_.store(nullptr);
  delete current;
}

// ---------------------------------------------------------------------------
// SharedMutex

SharedMutex::SharedMutex()
    : depth_(0), waiters_(0), owner_(0), holders_(nullptr), free_(nullptr),
      released_(PTHREAD_COND_INITIALIZER) {}

SharedMutex::~SharedMutex() {
  pthread_cond_destroy(&released_);
  for (Node* list : {holders_, free_}) {
    while (list != nullptr) {
      Node* next = list->next;
      delete list;
      list = next;
    }
  }
}

bool SharedMutex::OwnedByOther(ThreadId self) const noexcept {
  return owner_ != 0 && !pthread_equal(owner_, self);
}

bool SharedMutex::CanOwn(ThreadId self) const noexcept {
  if (owner_ != 0) return false;
  for (const Node* n = holders_; n != nullptr; n = n->next)
    if (!pthread_equal(n->thread, self)) return false;
  return true;
}

void SharedMutex::AddHolder(ThreadId self) {
  Node* node = free_;
  if (node != nullptr)
    free_ = node->next;
  else
    node = new Node;
  node->thread = self;
  node->next = holders_;
  holders_ = node;
}

// Called with the internal mutex held once; the wait releases and retakes it.
void SharedMutex::WaitLocked() {
  ++waiters_;
  pthread_cond_wait(&released_, mutex_.Native());
}

void SharedMutex::WakeAllLocked() {
  if (waiters_ > 0) {
    waiters_ = 0;
    pthread_cond_broadcast(&released_);
  }
}

void SharedMutex::LockShared() {
  const ThreadId self = pthread_self();
  MutexGuard guard(mutex_);
  while (OwnedByOther(self)) WaitLocked();
  AddHolder(self);
}

bool SharedMutex::TryLockShared() {
  const ThreadId self = pthread_self();
  MutexGuard guard(mutex_);
  if (OwnedByOther(self)) return false;
  AddHolder(self);
  return true;
}

void SharedMutex::LockExclusive() {
  const ThreadId self = pthread_self();
  MutexGuard guard(mutex_);
  if (owner_ != 0 && pthread_equal(owner_, self)) {
    ++depth_;
    return;
  }
  while (!CanOwn(self)) WaitLocked();
  owner_ = self;
  depth_ = 1;
}

bool SharedMutex::TryLockExclusive() {
  const ThreadId self = pthread_self();
  MutexGuard guard(mutex_);
  if (owner_ != 0 && pthread_equal(owner_, self)) {
    ++depth_;
    return true;
  }
  if (!CanOwn(self)) return false;
  owner_ = self;
  depth_ = 1;
  return true;
}

void SharedMutex::UnlockShared() {
  const ThreadId self = pthread_self();
  MutexGuard guard(mutex_);
  Node** link = &holders_;
  while (*link != nullptr && !pthread_equal((*link)->thread, self)) link = &(*link)->next;
  Node* node = *link;
  if (node == nullptr) return;
  *link = node->next;
  node->next = free_;
  free_ = node;
  WakeAllLocked();
}

void SharedMutex::UnlockExclusive() {
  const ThreadId self = pthread_self();
  MutexGuard guard(mutex_);
  if (owner_ == 0 || !pthread_equal(owner_, self)) return;
  if (--depth_ > 0) return;
  owner_ = 0;
  WakeAllLocked();
}

// ---------------------------------------------------------------------------
// Thread

struct Thread::State {
  pthread_t handle = 0;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t finishedCondition = PTHREAD_COND_INITIALIZER;
  std::atomic<int32_t> refs{2};  // the owner and the thread
  EntryFunction entry = nullptr;
  void* argument = nullptr;
  uint32_t result = 0xFFFFFFFFu;
  uint8_t finished = 0;
  std::atomic<bool> stopRequested{false};
};

namespace {

thread_local Thread::State* tCurrentThread = nullptr;

void DropReference(Thread::State* s) {
  if (s->refs.fetch_sub(1) == 1) {
    pthread_cond_destroy(&s->finishedCondition);
    pthread_mutex_destroy(&s->mutex);
    delete s;
  }
}

class StateLock : NonCopyable {
 public:
  explicit StateLock(Thread::State* s) : s_(s) { pthread_mutex_lock(&s_->mutex); }
  ~StateLock() { pthread_mutex_unlock(&s_->mutex); }

 private:
  Thread::State* s_;
};

void* ThreadStart(void* p) {
  Thread::State* s = static_cast<Thread::State*>(p);
  tCurrentThread = s;
  const uint32_t result = s->entry(s->argument);
  pthread_mutex_lock(&s->mutex);
  s->result = result;
  s->finished = 1;
  pthread_cond_broadcast(&s->finishedCondition);
  pthread_mutex_unlock(&s->mutex);
  tCurrentThread = nullptr;
  DropReference(s);
  return nullptr;
}

}  // namespace

Thread::Thread(EntryFunction entry, void* argument) : state_(new State) {
  state_->entry = entry;
  state_->argument = argument;

  // The new thread inherits the mask: it starts with every signal blocked.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t handle = 0;
  const int rc = pthread_create(&handle, nullptr, ThreadStart, state_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  if (rc != 0) {
    DropReference(state_);  // the thread's reference: there is no thread
    error_ = Error(COMMON_LINE_TAG, kErrThreadCreate);
    error_.SetSystemReasonAt(COMMON_LINE_TAG, rc);
    return;
  }
  StateLock lock(state_);
  state_->handle = handle;
}

Thread::~Thread() {
  {
    StateLock lock(state_);
    if (state_->handle != 0) {
      pthread_detach(state_->handle);
      state_->handle = 0;
    }
  }
  DropReference(state_);
}

bool Thread::StopRequested() noexcept {
  const State* s = tCurrentThread;
  return s != nullptr && s->stopRequested.load();
}

void Thread::Join() {
  pthread_t handle;
  {
    StateLock lock(state_);
    handle = state_->handle;
  }
  if (handle == 0) return;
  pthread_join(handle, nullptr);
  StateLock lock(state_);
  state_->handle = 0;
}

bool Thread::WaitFor(uint32_t milliseconds) {
  StateLock lock(state_);
  if (!state_->finished) {
    timeval now;
    gettimeofday(&now, nullptr);
    timespec deadline;
    uint64_t usec = static_cast<uint64_t>(now.tv_usec) + static_cast<uint64_t>(milliseconds % 1000) * 1000;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000) + static_cast<time_t>(usec / 1000000);
    deadline.tv_nsec = static_cast<long>(usec % 1000000) * 1000L;
    while (!state_->finished) {
      const int rc = pthread_cond_timedwait(&state_->finishedCondition, &state_->mutex, &deadline);
      if (rc == ETIMEDOUT) break;
    }
  }
  return state_->finished != 0;
}

void Thread::Terminate() {
  State* s = state_;
  pthread_mutex_lock(&s->mutex);
  if (s->finished) {
    pthread_mutex_unlock(&s->mutex);
    return;
  }
  s->stopRequested.store(true);

  if (tCurrentThread == s) {
    // Ends the calling thread here; the owner still joins or detaches it.
    s->finished = 1;
    pthread_cond_broadcast(&s->finishedCondition);
    pthread_mutex_unlock(&s->mutex);
    tCurrentThread = nullptr;
    DropReference(s);
    pthread_exit(nullptr);
  }

  const pthread_t handle = s->handle;
  s->handle = 0;
  pthread_mutex_unlock(&s->mutex);
  // The entry function sees the stop flag and returns; the thread drops its
  // own reference on the way out.
  if (handle != 0) pthread_join(handle, nullptr);

  StateLock lock(s);
  s->finished = 1;
  pthread_cond_broadcast(&s->finishedCondition);
}

pthread_t Thread::GetHandle() {
  StateLock lock(state_);
  return state_->handle;
}

void Thread::SetPriority(int32_t level) {
  StateLock lock(state_);
  if (state_->finished || state_->handle == 0) return;
  int policy = 0;
  sched_param param;
  if (pthread_getschedparam(state_->handle, &policy, &param) != 0) return;
  const int lowest = sched_get_priority_min(policy);
  const int highest = sched_get_priority_max(policy);
  const int mid = (lowest + highest) / 2;
  switch (level) {
    case kPriorityLowest: param.sched_priority = lowest; break;
    case kPriorityBelowNormal: param.sched_priority = mid - 1; break;
    case kPriorityNormal: param.sched_priority = mid; break;
    case kPriorityHighest: param.sched_priority = highest; break;
    default: return;
  }
  pthread_setschedparam(state_->handle, policy, &param);
}

int32_t Thread::GetPriority() {
  StateLock lock(state_);
  if (state_->finished || state_->handle == 0) return kPriorityNormal;
  int policy = 0;
  sched_param param;
  if (pthread_getschedparam(state_->handle, &policy, &param) != 0) return kPriorityNormal;
  const int lowest = sched_get_priority_min(policy);
  const int highest = sched_get_priority_max(policy);
  const int mid = (lowest + highest) / 2;
  if (param.sched_priority <= lowest) return kPriorityLowest;
  if (param.sched_priority < mid) return kPriorityBelowNormal;
  if (param.sched_priority >= highest) return kPriorityHighest;
  return kPriorityNormal;
}

uint32_t Thread::GetResult() {
  StateLock lock(state_);
  return state_->result;
}

}  // namespace Common
