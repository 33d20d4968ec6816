/*
 * Scales a stage's counter to per-mille steps and posts each step to a queue whose thread calls
 * the callback. Begin sets the scale and the first mark; the owner counts in done and calls Report
 * once done passes nextMark, which moves the mark on. The destructor adds the counted amount to
 * the shared total, where a later Begin picks it up as its base.
 */
#include "resizer/framework/progress.h"

#include "resizer/framework/job_queue.h"
#include "resizer/resizer_callback.h"

namespace resizer {

namespace {

struct ReportJob {
  uint32_t perMille;
  uint64_t amount;
  uint64_t position;
};

class NotifierThread : public JobQueue::Thread {
 public:
  explicit NotifierThread(ResizerCallback* callback) : callback_(callback) {}
  void Run(void* job) override {
    // Taking ownership first frees the job even when the callback throws.
    const std::unique_ptr<ReportJob> report(static_cast<ReportJob*>(job));
    callback_->Progress(report->perMille, 1000, report->amount, report->position);
  }
  void Discard(void* job) override { delete static_cast<ReportJob*>(job); }

 private:
  ResizerCallback* callback_;
};

}  // namespace

Progress::Progress() = default;

Progress::~Progress() {
  if (sharedTotal_ != nullptr && done != 0) *sharedTotal_ += done * weight_;
  notifier_.reset();
}

void Progress::Post(uint32_t perMille) {
  ReportJob* job = new ReportJob{perMille, weight_ * done + base_, GetPosition()};
  notifier_->Post(job);
}

void Progress::Begin(uint64_t total, uint32_t weight) {
  if (callback_ == nullptr || rangeStart_ >= rangeEnd_) return;
  if (total == 0) {
    nextMark = kNoMark;
    return;
  }
  lastIndex_ = total - 1;
  base_ = sharedTotal_ != nullptr ? *sharedTotal_ : 0;
  weight_ = weight;
  uint64_t dividend;
  if (total < (1ull << 63)) {
    shift_ = 0;
    uint64_t scaled = total;
    // The total is shifted up to bit 63 so that small totals still divide finely. With a total of
    // 4 and the range 0 to 1000 the shift is 61, and counts 1, 2 and 3 report 249, 499 and 749.
    while ((scaled >> 63) == 0) {
      scaled <<= 1;
      ++shift_;
    }
    dividend = scaled - 1;
  } else {
    shift_ = 0;
    dividend = total - 1;
  }
  const uint64_t q = dividend / (rangeEnd_ - rangeStart_);
  step_ = q + 1;
  nextMark = q >> shift_;
  if (!notifier_) notifier_.reset(new JobQueue(new NotifierThread(callback_), kNotifierCapacity));
  if (rangeStart_ == 0) {
    // The start report carries the base alone.
    notifier_->Post(new ReportJob{0, base_, GetPosition()});
  }
}

void Progress::Report() {
  if (!notifier_) return;
  if (done <= lastIndex_) {
    const uint64_t p = (done << shift_) / step_;
    if (p < static_cast<uint64_t>(rangeEnd_ - 1 - rangeStart_))
      nextMark = ((p + 1) * step_ - 1) >> shift_;
    else
      nextMark = lastIndex_;
    Post(static_cast<uint32_t>(rangeStart_ + p));
    return;
  }
  nextMark = kNoMark;
  Post(rangeEnd_);
  notifier_->Finish(true);
}

}  // namespace resizer
