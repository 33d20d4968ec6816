#pragma once
// NTFS runlists (mapping pairs): read run by run from an attribute, written
// by an encoder with a size limit, kept whole in memory for lookups both
// ways, and counted at larger cluster sizes while a volume is scanned.
// Cluster numbers and run lengths are 32-bit; LCN 0xFFFFFFFF is a sparse run.
#include <cstdint>
#include <vector>

#include "resizer/framework/containers.h"

namespace resizer {

class RunlistReader {
 public:
  // `attribute` is a checked non-resident header; its length bounds the
  // runlist. `clusterCount` bounds every run.
  RunlistReader(uint32_t clusterCount, const uint8_t* attribute);
  // False at the terminating zero; a sparse run gives LCN 0xFFFFFFFF.
  bool Next(uint32_t& lcn, uint32_t& length);

 private:
  uint32_t clusterCount_;
  const uint8_t* cursor_;
  uint32_t remaining_;
  uint64_t lcn_ = 0;
};

class RunlistEncoder {
 public:
  static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

  explicit RunlistEncoder(uint32_t limit = kNoLimit);
  void Reset();
  // Adjacent runs merge; LCN 0xFFFFFFFF adds a sparse run.
  void Add(uint32_t lcn, uint32_t length);
  // The encoded size with the terminator; the bytes start at Data().
  uint32_t Flush();
  const uint8_t* Data() const { return data_.data(); }

 private:
  std::vector<uint8_t> data_;
  uint32_t limit_;
  uint32_t used_ = 0;
  uint32_t pendingLcn_ = 0;
  uint32_t pendingLength_ = 0;
  uint32_t previousLcn_ = 0;
};

class StoredRunlist {
 public:
  struct Run {
    uint32_t vcn;
    uint32_t lcn;
  };

  StoredRunlist();
  void Add(uint32_t vcn, uint32_t lcn, uint32_t length);
  // The LCN of `vcn` and the clusters left in its run; 0xFFFFFFFF and 0
  // beyond the end.
  uint32_t LookupVcn(uint32_t vcn, uint32_t& remaining) const;
  void Sort();
  // The VCN of `lcn`, or 0xFFFFFFFF; only after Sort.
  uint32_t LookupLcn(uint32_t lcn) const;
  // Sets the runs' clusters (each scaled by `scale` bits) in `bitmap`; a
  // cluster already set is a corrupt runlist.
  void MarkRuns(Bitmap& bitmap, uint32_t scale) const;

  uint32_t Count() const { return static_cast<uint32_t>(runs_.size() - 1); }
  uint32_t EndVcn() const { return runs_.back().vcn; }
  const Run& RunAt(uint32_t index) const { return runs_[index]; }
  uint32_t RunLength(uint32_t index) const { return runs_[index + 1].vcn - runs_[index].vcn; }

 private:
  // The runs in VCN order, then a sentinel {end VCN, 0xFFFFFFFF}.
  std::vector<Run> runs_;
  std::vector<uint32_t> lcnOrder_;
  bool sorted_ = false;
};

class CountingRunlist : public RunlistReader {
 public:
  static constexpr uint32_t kScales = 8;

  CountingRunlist(uint32_t clusterCount, const uint8_t* attribute) : RunlistReader(clusterCount, attribute) {}
  bool Next(uint32_t& lcn, uint32_t& length);
  // Groups of 2^k VCNs holding at least one mapped cluster.
  uint32_t ReqBlocks(uint32_t k) const;
  uint32_t VcnCursor() const { return vcn_; }

 private:
  uint32_t vcn_ = 0;
  uint32_t mappedEnd_ = 0;
  uint32_t required_[kScales] = {};
};

}  // namespace resizer
