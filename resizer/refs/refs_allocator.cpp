// The cluster allocator's records: ranges of clusters in ascending order,
// each with its usage bitmap, counted for the free clusters and gathered
// into the used-cluster bitmap.
#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/refs/refs_processor.h"

namespace resizer {

using namespace refs;

namespace {

// Bits count from the lowest bit of each byte: i = 10 tests bit 2 of byte 1.
bool BitSet(const uint8_t* bitmap, uint32_t i) { return ((bitmap[i >> 3] >> (i & 7)) & 1) != 0; }

}  // namespace

// Checks each allocator record, turns its page range into clusters and hands it to Range of the
// derived class. The bitmap pointer leads into the page buffer of the current walk step, so Range
// must finish with it before returning.
class ReFSProcessor::ClusterAllocatorTraverser : public BTreeTraverser {
 public:
  explicit ClusterAllocatorTraverser(ReFSProcessor& processor) : BTreeTraverser(processor, 0, kAllocatorTree) {}

 protected:
  virtual void Range(uint32_t firstCluster, uint32_t clusters, const uint8_t* bitmap) = 0;

  bool Visit(const Entry& e) override {
    // The key has to be the start of the value itself, hence the equal offsets.
    if (e.keyLength != kAllocatorKeyBytes || e.valueLength < kAllocatorMinimumValue || e.keyOffset != e.valueOffset)
      throw CorruptNode(COMMON_LINE_TAG);
    const uint8_t* v = e.value;
    const uint64_t first = Common::GetLE64(v + kAllocatorFirstPage);
    const uint64_t count = Common::GetLE64(v + kAllocatorPageCount);
    const uint32_t kind = Common::GetLE32(v + kAllocatorKind);
    const uint32_t bitmapOffset = Common::GetLE32(v + kAllocatorBitmapOffset);
    const uint32_t bitmapBytes = Common::GetLE32(v + kAllocatorBitmapLength);
    const uint64_t pages = processor_.PageCount();
    // Ranges come in ascending order, do not overlap and lie on clusters.
    if (first % kPagesPerCluster != 0 || count % kPagesPerCluster != 0 || first < previousEnd_ || first > pages ||
        count > pages - first || kind != kAllocatorRangeKind)
      throw CorruptNode(COMMON_LINE_TAG);
    // The range was tested against PageCount(), so cluster numbers stay within the 32-bit
    // blockCount_ and the casts below lose nothing.
    const uint64_t clusters = count / kPagesPerCluster;
    // The offset is tested before it is subtracted, so the difference cannot wrap. The bitmap may
    // be longer than needed but not shorter: 100 clusters need at least 13 bytes.
    if (bitmapOffset < kAllocatorMinimumValue || bitmapOffset > e.valueLength ||
        bitmapBytes > e.valueLength - bitmapOffset || static_cast<uint64_t>(bitmapBytes) * 8 < clusters)
      throw CorruptNode(COMMON_LINE_TAG);
    previousEnd_ = first + count;
    Range(static_cast<uint32_t>(first / kPagesPerCluster), static_cast<uint32_t>(clusters), v + bitmapOffset);
    // Never asks to stop, because every record of the tree has to be seen.
    return false;
  }

 private:
  // The page after the last accepted range. Walk does not reset it, so each traverser object
  // serves a single walk.
  uint64_t previousEnd_ = 0;
};

// Starts from all clusters of the volume and takes one off for each set bit, so clusters that no
// record covers count as free. With 1000 clusters and 300 set bits, 700 remain. As ranges cannot
// overlap, no cluster is subtracted twice.
class ReFSProcessor::FreeSpaceCalculator : public ClusterAllocatorTraverser {
 public:
  explicit FreeSpaceCalculator(ReFSProcessor& processor)
      : ClusterAllocatorTraverser(processor), freeClusters(processor.blockCount_) {}
  uint32_t freeClusters;

 protected:
  void Range(uint32_t, uint32_t clusters, const uint8_t* bitmap) override {
    for (uint32_t i = 0; i < clusters; ++i)
      if (BitSet(bitmap, i)) --freeClusters;
  }
};

class ReFSProcessor::BitmapCollector : public ClusterAllocatorTraverser {
 public:
  explicit BitmapCollector(ReFSProcessor& processor) : ClusterAllocatorTraverser(processor) {
    // Sized for the whole volume, since Range sets bits by volume cluster number rather than by
    // position in the record.
    used.Reset(processor.blockCount_);
  }
  Bitmap used;

 protected:
  void Range(uint32_t firstCluster, uint32_t clusters, const uint8_t* bitmap) override {
    for (uint32_t i = 0; i < clusters; ++i)
      if (BitSet(bitmap, i)) used.Set(firstCluster + i, true);
  }
};

void ReFSProcessor::CountFreeClusters() {
  FreeSpaceCalculator calculator(*this);
  calculator.Walk(tables_[kAllocatorIndex]);
  freeBlocks_ = calculator.freeClusters;
}

void ReFSProcessor::GetBitmap(Bitmap& bitmap) {
  BitmapCollector collector(*this);
  collector.Walk(tables_[kAllocatorIndex]);
  // Assigned only after the full walk, so a corrupt record throws before the caller's bitmap is
  // touched.
  bitmap.Assign(collector.used);
}

}  // namespace resizer
