/*
 * Moves jobs from producers to worker threads through a ring guarded by one mutex, with one
 * semaphore for idle workers and another for producers blocked on a full ring. Either side counts
 * itself as waiting under the mutex and sleeps after releasing it; the waker takes it off the
 * count before posting, and a post that comes before the sleep stays in the semaphore. The first
 * failure stops the workers and surfaces in Post or in a draining Finish. Handlers are deleted
 * only after Finish has joined the threads.
 */
#include "resizer/framework/job_queue.h"

#include <unistd.h>

#include <new>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

uint32_t OnlineProcessors() {
  static const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1 : static_cast<uint32_t>(count);
}

struct WorkerStart {
  JobQueue* queue;
  JobQueue::Thread* handler;
};

}  // namespace

// Frees the job as a byte array, so a handler whose jobs are allocated in another way must
// override this.
void JobQueue::Thread::Discard(void* job) { delete[] static_cast<uint8_t*>(job); }

// One slot stays empty to tell a full ring from an empty one: capacity 3 gives 4 slots, full when
// head_ is 3 and tail_ is 0. A capacity of 0xFFFFFFFF wraps ringSize_ to 0 and is refused.
JobQueue::JobQueue(Thread* handler, uint32_t capacity) : ringSize_(capacity + 1) {
  workers_.push_back(handler);
  try {
    if (ringSize_ == 0) throw NotEnoughMemory(COMMON_LINE_TAG);
    ring_.assign(ringSize_, nullptr);
    if (OnlineProcessors() > 1) {
      for (Thread* clone = handler->CloneForWorker(); clone != nullptr && workers_.size() < OnlineProcessors();
           clone = workers_.size() < OnlineProcessors() ? handler->CloneForWorker() : nullptr)
        workers_.push_back(clone);
    }
    // Reserved up front so that recording a started thread cannot throw and leave it unjoined.
    threads_.reserve(workers_.size());
    for (Thread* worker : workers_) {
      worker->queue_ = this;
      WorkerStart* start = new WorkerStart{this, worker};
      pthread_t thread;
      const int status = pthread_create(&thread, nullptr, &WorkerMain, start);
      if (status != 0) {
        delete start;
        Common::Error error(COMMON_LINE_TAG, Common::kErrThreadCreate);
        error.SetSystemReason(status);
        throw error;
      }
      threads_.push_back(thread);
    }
  } catch (...) {
    Finish(false);
    for (Thread* worker : workers_) delete worker;
    throw;
  }
}

JobQueue::~JobQueue() {
  Finish(false);
  for (Thread* worker : workers_) delete worker;
}

void* JobQueue::WorkerMain(void* argument) {
  const WorkerStart start = *static_cast<WorkerStart*>(argument);
  delete static_cast<WorkerStart*>(argument);
  const NewHandlerGuard guard;
  start.queue->WorkerLoop(start.handler);
  return nullptr;
}

void JobQueue::Post(void* job) {
  for (;;) {
    Common::Error failure;
    bool stored = false;
    bool wake = false;
    {
      Common::MutexGuard lock(mutex_);
      if (stored_.Failed()) {
        failure = stored_;
      } else if (shutdown_) {
        failure = Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: shutdown in progress");
      } else if ((head_ + 1) % ringSize_ != tail_) {
        ring_[head_] = job;
        head_ = (head_ + 1) % ringSize_;
        stored = true;
        if (idleWorkers_ > 0) {
          --idleWorkers_;
          wake = true;
        }
      } else {
        ++waitingProducers_;
      }
      if (failure.Failed()) workers_[0]->Discard(job);
    }
    if (failure.Failed()) throw failure;
    if (stored) {
      if (wake) jobs_.Post();
      return;
    }
    // Waking promises no slot, since another producer may have filled it first, so the loop checks
    // everything again.
    space_.Wait();
  }
}

uint32_t JobQueue::WaitingProducers() {
  Common::MutexGuard lock(mutex_);
  return waitingProducers_;
}

void JobQueue::StoreFailure(const Common::Error& error) {
  uint32_t producers = 0;
  {
    Common::MutexGuard lock(mutex_);
    // Only the first failure is kept; the waiting producers are all woken to find it and throw.
    if (!stored_.Failed()) stored_ = error;
    producers = waitingProducers_;
    waitingProducers_ = 0;
  }
  if (producers != 0) space_.PostMany(producers);
}

void JobQueue::WorkerLoop(Thread* handler) {
  for (;;) {
    void* job = nullptr;
    bool haveJob = false;
    bool freeSpace = false;
    {
      Common::MutexGuard lock(mutex_);
      if (stored_.Failed()) return;
      // Tested before shutdown_, so a draining finish still runs the jobs already posted.
      if (tail_ != head_) {
        job = ring_[tail_];
        haveJob = true;
        tail_ = (tail_ + 1) % ringSize_;
        if (waitingProducers_ > 0) {
          --waitingProducers_;
          freeSpace = true;
        }
      } else if (shutdown_) {
        return;
      } else {
        ++idleWorkers_;
      }
    }
    if (!haveJob) {
      jobs_.Wait();
      continue;
    }
    if (freeSpace) space_.Post();
    try {
      // The job is Run's to release from here on: the loop does not discard it, even when Run
      // throws.
      handler->Run(job);
    } catch (const Common::Error& error) {
      StoreFailure(error);
      return;
    } catch (...) {
      // A handler is not meant to throw anything else; keep it from ending
      // the process and report it like any failure.
      StoreFailure(Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode,
                                         "Internal error: unexpected failure in a worker"));
      return;
    }
  }
}

void JobQueue::DiscardPendingLocked() {
  while (tail_ != head_) {
    workers_[0]->Discard(ring_[tail_]);
    tail_ = (tail_ + 1) % ringSize_;
  }
}

void JobQueue::Finish(bool drain) {
  uint32_t idle = 0;
  {
    Common::MutexGuard lock(mutex_);
    // A later call returns at once, so the destructor's call does nothing after an explicit
    // Finish.
    if (shutdown_) return;
    if (!drain) DiscardPendingLocked();
    shutdown_ = true;
    idle = idleWorkers_;
    idleWorkers_ = 0;
  }
  if (idle != 0) jobs_.PostMany(idle);
  // Joined without holding the mutex, which the workers need in order to see shutdown_ and leave
  // their loop.
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
  Common::Error failure;
  {
    Common::MutexGuard lock(mutex_);
    // Jobs left by workers that stopped on a failure.
    DiscardPendingLocked();
    if (drain && stored_.Failed()) failure = stored_;
  }
  if (failure.Failed()) throw failure;
}

}  // namespace resizer
