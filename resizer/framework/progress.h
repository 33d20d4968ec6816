#pragma once
// Turns a running counter into at most one report per per-mille step and
// delivers the reports to the caller's callback on a notifier thread, so a
// slow callback never holds up the copy (until eight reports are pending).
#include <cstdint>
#include <memory>

class ResizerCallback;

namespace resizer {

class JobQueue;

class Progress {
 public:
  static constexpr uint64_t kNoMark = ~0ull;
  static constexpr uint32_t kNotifierCapacity = 8;

  Progress();
  virtual ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  virtual uint64_t GetPosition() { return 0; }

  // The callback to notify (none: nothing is reported) and the caller's
  // total that every stage adds its amount into (none: no total).
  void SetTarget(ResizerCallback* callback, uint64_t* sharedTotal) {
    callback_ = callback;
    sharedTotal_ = sharedTotal;
  }
  // No report due, nothing counted.
  void ResetCounter() {
    nextMark = kNoMark;
    done = 0;
  }

  // Starts a stage that counts from 0 to `total`; amounts are the counter
  // times `weight` plus the shared total's value at the start.
  void Begin(uint64_t total, uint32_t weight);
  // Called by the owner when done > nextMark. The final report waits until
  // every report of the stage has been delivered, and passes on a failure
  // of the callback.
  void Report();

  // The notifier of the reports, once a stage has begun; for diagnostics.
  JobQueue* Notifier() const { return notifier_.get(); }

  // Written by the owner.
  uint64_t done = 0;
  uint64_t nextMark = kNoMark;

 private:
  void Post(uint32_t perMille);

  uint32_t rangeStart_ = 0;
  uint32_t rangeEnd_ = 1000;
  ResizerCallback* callback_ = nullptr;
  uint64_t* sharedTotal_ = nullptr;
  uint64_t base_ = 0;
  std::unique_ptr<JobQueue> notifier_;
  uint32_t shift_ = 0;
  uint64_t step_ = 1;
  uint64_t lastIndex_ = 0;
  uint32_t weight_ = 0;
};

}  // namespace resizer
