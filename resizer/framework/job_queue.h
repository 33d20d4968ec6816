#pragma once
// A bounded ring of jobs served by worker threads: the resizer overlaps
// reading with writing, and copying with progress reports, through it. A
// worker's failure is kept and handed back to the producer at its next post
// and at the draining finish.
#include <pthread.h>

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread.h"

namespace resizer {

class JobQueue {
 public:
  // What a job means. One handler per worker.
  class Thread {
   public:
    virtual ~Thread() = default;
    virtual void Run(void* job) = 0;
    // Drops a job that will not run; the base frees it as bytes.
    virtual void Discard(void* job);
    // A handler for one more worker, or none.
    virtual Thread* CloneForWorker() { return nullptr; }

   protected:
    JobQueue* Queue() const { return queue_; }

   private:
    friend class JobQueue;
    JobQueue* queue_ = nullptr;
  };

  // Takes ownership of `handler` and starts the workers.
  JobQueue(Thread* handler, uint32_t capacity);
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Waits while the ring is full. Throws a worker's stored failure (the job
  // is discarded), or the internal error after Finish.
  void Post(void* job);
  // Stops the queue and joins the workers. With `drain` the posted jobs run
  // first and a stored failure is thrown; without, pending jobs are
  // discarded and nothing is thrown.
  void Finish(bool drain);

  uint32_t WorkerCount() const { return static_cast<uint32_t>(workers_.size()); }
  // Producers blocked on a full ring, for diagnostics.
  uint32_t WaitingProducers();

 private:
  static void* WorkerMain(void* argument);
  void WorkerLoop(Thread* handler);
  void StoreFailure(const Common::Error& error);
  void DiscardPendingLocked();

  std::vector<Thread*> workers_;
  uint32_t ringSize_;
  std::vector<void*> ring_;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  Common::Mutex mutex_;
  Common::Error stored_;
  bool shutdown_ = false;
  bool joined_ = false;
  uint32_t idleWorkers_ = 0;
  uint32_t waitingProducers_ = 0;
  Common::Semaphore jobs_{0};
  Common::Semaphore space_{0};
  std::vector<pthread_t> threads_;
};

}  // namespace resizer
