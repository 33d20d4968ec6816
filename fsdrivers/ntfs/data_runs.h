#pragma once
// Mapping pairs (the on-disk run encoding of a non-resident attribute) and
// the in-memory run list that maps virtual to logical clusters.
#include <cstdint>
#include <vector>

namespace ntfs {

class Bitmap;

constexpr uint64_t kSparseLcn = ~0ull;

struct DataRun {
  uint64_t lcn;
  uint64_t vcn;
  uint32_t length;
  bool Sparse() const { return lcn == kSparseLcn; }
  uint64_t End() const { return vcn + length; }
};

struct Extent {
  uint64_t first;
  uint32_t count;
};

// Sign-extends the n-byte field (1 to 5 bytes) and adds it to base.
uint64_t DecodeRunField(const uint8_t* bytes, uint32_t n, uint64_t base);
// value - reference as a signed number in the fewest bytes (at most 5);
// 0x4000E for a difference five bytes cannot hold.
uint32_t EncodeRunField(uint8_t* out, uint64_t value, uint64_t reference);
uint32_t EncodeMappingPair(const DataRun& run, uint64_t previousLcn, uint8_t* out);
// Terminator included; 1 for an empty list.
uint32_t EncodeMappingPairs(uint8_t* out, const std::vector<DataRun>& runs);
uint32_t MappingPairsSize(const std::vector<DataRun>& runs);

class RunList {
 public:
  static constexpr uint8_t kInStep = 1;

  // Builds the list from `size` bytes of mapping pairs covering
  // [lowestVcn, highestVcn]. A pair past the bytes, a length of 0 or above
  // 32 bits, a run beyond `clusterCount` clusters (0: not checked), no
  // terminator or a wrong coverage is 0x4000D, and the list is left empty.
  void Decode(const uint8_t* bytes, uint32_t size, uint64_t lowestVcn, uint64_t highestVcn, uint64_t clusterCount);
  static RunList FromExtents(const std::vector<Extent>& extents, uint64_t startVcn);

  // The run holding vcn, or end().
  std::vector<DataRun>::const_iterator FindRun(uint64_t vcn) const;
  void Append(DataRun run);
  void AppendRange(std::vector<DataRun>::const_iterator first, std::vector<DataRun>::const_iterator last);
  // The runs from vcn on move to the answer; a run holding vcn is cut.
  RunList SplitAt(uint64_t vcn);
  // Gives every stored run's clusters back to the allocator and empties the
  // list; a failing run does not stop the others.
  void ReleaseClusters(Bitmap& clusters);

  const std::vector<DataRun>& Runs() const { return runs_; }
  std::vector<DataRun>::const_iterator begin() const { return runs_.begin(); }
  std::vector<DataRun>::const_iterator end() const { return runs_.end(); }
  bool empty() const { return runs_.empty(); }
  uint64_t EndVcn() const { return runs_.empty() ? 0 : runs_.back().End(); }
  uint32_t EncodedSize() const { return encodedSize_; }
  uint8_t Flags() const { return flags_; }

 private:
  std::vector<DataRun> runs_;
  uint32_t encodedSize_ = 0;
  uint8_t flags_ = 0;
};

}  // namespace ntfs
