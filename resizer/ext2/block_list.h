#pragma once
// A file's block map in run form: runs of physically consecutive blocks at
// logical positions, sorted and never overlapping, with a cursor that makes
// lookups in logical order cheap.
#include <cstdint>
#include <vector>

namespace resizer {

class BlockList {
 public:
  struct Run {
    uint32_t logical;
    uint32_t physical;
    uint32_t length;
    uint8_t unwritten;
  };

  void Clear();
  // One block at logical `logical`; extends the run inserted last when it
  // ends exactly there on both sides.
  void InsertBlock(uint32_t logical, uint32_t physical);
  void InsertRun(uint32_t logical, uint32_t physical, uint32_t length, uint8_t unwritten);
  // The physical block of logical block `logical`; 0 for a hole.
  uint32_t Lookup(uint32_t logical);
  // Keeps the first `length` logical blocks.
  void Truncate(uint32_t length);

  uint32_t RunCount() const { return static_cast<uint32_t>(runs_.size()); }
  const Run& RunAt(uint32_t i) const { return runs_[i]; }
  uint32_t LogicalSize() const { return logicalSize_; }
  uint32_t MappedCount() const { return mapped_; }
  bool IsDense() const { return logicalSize_ == mapped_; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  [[noreturn]] static void ThrowOverlap();
  bool Covers(uint32_t run, uint32_t logical) const;

  std::vector<Run> runs_;
  uint32_t logicalSize_ = 0;
  uint32_t mapped_ = 0;
  uint32_t last_ = kNone;
  uint32_t cursor_ = kNone;
};

}  // namespace resizer
