#pragma once
// Progress reporting of long engine work: an absolute observer (how much of a
// total is done), an incremental one (how much more was done), a wrapper that
// maps one step's progress onto a sub-range of an outer scale, an adapter
// from increments to absolute progress, and do-nothing observers.
#include <cstdint>

namespace Fdisk {

class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  virtual void OnProgress(uint64_t done, uint64_t total) = 0;
};

class IncrementalProgressObserver {
 public:
  virtual ~IncrementalProgressObserver() = default;
  virtual void OnIncrement(uint64_t delta) = 0;
};

// A caller builds one wrapper with the number of items as total and, before
// item i, selects the range [i, i+1] for the work on that item.
class ProgressObserverBoundedWrapper : public ProgressObserver {
 public:
  struct Range {
    uint64_t from;
    uint64_t to;
    uint32_t word;  // stored, never read
  };

  // Throws as SetBounds does.
  ProgressObserverBoundedWrapper(ProgressObserver* inner, uint64_t total, const Range& range);

  // An empty range (from == to) selects the whole scale; an upper end beyond
  // the total throws Fdisk::Error 0x10047F and keeps the previous range.
  void SetBounds(const Range& range);
  void OnProgress(uint64_t done, uint64_t total) override;

  uint64_t GetTotal() const noexcept { return total_; }
  uint64_t GetFrom() const noexcept { return from_; }
  uint64_t GetTo() const noexcept { return to_; }
  uint32_t GetWord() const noexcept { return extra_; }

 private:
  ProgressObserver* inner_;  // not owned
  uint64_t total_;
  uint64_t from_;
  uint64_t to_;
  uint32_t extra_;
};

class IncrementalProgressObserverAdapter : public IncrementalProgressObserver {
 public:
  IncrementalProgressObserverAdapter(ProgressObserver* inner, uint64_t total, uint64_t sum) noexcept
      : inner_(inner), total_(total), sum_(sum) {}

  // Adds to the sum (saturating) and reports (sum, total); silent while the
  // total is 0. The sum is not limited to the total.
  void OnIncrement(uint64_t delta) override;

  uint64_t GetSum() const noexcept { return sum_; }
  uint64_t GetTotal() const noexcept { return total_; }

 private:
  ProgressObserver* inner_;  // not owned
  uint64_t total_;
  uint64_t sum_;
};

class EmptyProgressObserver : public ProgressObserver {
 public:
  EmptyProgressObserver() noexcept = default;
  void OnProgress(uint64_t, uint64_t) override {}
};

class EmptyIncrementalProgressObserver : public IncrementalProgressObserver {
 public:
  EmptyIncrementalProgressObserver() noexcept = default;
  void OnIncrement(uint64_t) override {}
};

namespace Detail {
// The wrapper's mapping, exposed for tests: the (done, total) pair the inner
// observer receives for a step's report (done, t); false when nothing is
// forwarded.
bool MapBoundedProgress(uint64_t total, uint64_t from, uint64_t to, uint64_t done, uint64_t t,
                        uint64_t& outDone, uint64_t& outTotal) noexcept;
}  // namespace Detail

}  // namespace Fdisk
