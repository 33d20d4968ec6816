/*
 * Using-declarations make NTFSProcessor's own fields public, so a test writes the plan straight
 * into the state the real methods read. Geometry comes first, because Used sizes its bitmap from
 * the cluster count set there. The two templates turn a thrown Common::Error into a value to
 * compare.
 */
#pragma once
// A processor whose resize plan a test sets field by field, so that the
// plan lookups, the record rewriting and the data move run without a
// volume behind them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace NtfsPlanSupport {

class PlanProcessor : public resizer::NTFSProcessor {
 public:
  using NTFSProcessor::blockCount_;
  using NTFSProcessor::blockRatio_;
  using NTFSProcessor::bytesPerRecord_;
  using NTFSProcessor::fixPassRecords_;
  using NTFSProcessor::holeCount_;
  using NTFSProcessor::intersectionEnd_;
  using NTFSProcessor::intersectionStart_;
  using NTFSProcessor::keptRecords_;
  using NTFSProcessor::keptRecordsOn_;
  using NTFSProcessor::logFileClusters_;
  using NTFSProcessor::mftRecordCount_;
  using NTFSProcessor::movedBlocks_;
  using NTFSProcessor::sectorSize_;
  using NTFSProcessor::sectorsPerBlock_;
  using NTFSProcessor::sectorsPerRecord_;
  using NTFSProcessor::start_;
  using NTFSProcessor::fsSize_;
  using NTFSProcessor::tailIndexBase_;
  using NTFSProcessor::usedClusters_;
  using NTFSProcessor::rewriteRecords_;
  using NTFSProcessor::mftRunlist_;
  using NTFSProcessor::drive_;
  using NTFSProcessor::reqBlocks_;
  using resizer::FSProcessor::freeBlocks_;

  void Geometry(uint32_t sectorSize, uint32_t spc, uint32_t clusters, uint64_t start) {
    sectorSize_ = sectorSize;
    sectorsPerBlock_ = spc;
    blockCount_ = clusters;
    start_ = start;
    // One sector more than the clusters fill, for the boot sector's copy at the volume's end: 4096
    // clusters of 8 sectors give 32769. Widening before the multiplication keeps the product from
    // wrapping at 32 bits.
    fsSize_ = uint64_t{clusters} * spc + 1;
  }
  void Used(const std::vector<uint32_t>& clusters) {
    // Cluster numbers must stay below blockCount_.
    usedClusters_.Reset(blockCount_);
    for (uint32_t c : clusters) usedClusters_.Set(c, true);
  }
};

// Catches Common::Error alone; another exception type passes through to the test.
template <class F>
std::string ErrorTextOf(F&& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return Common::ToUtf8(e.Text());
  }
  return "";
}

// Runs the call itself, so checking both text and code of one failure executes it twice.
template <class F>
uint32_t ErrorCodeOf(F&& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

}  // namespace NtfsPlanSupport
