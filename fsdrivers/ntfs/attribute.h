#pragma once
// One attribute of a file with all its pieces joined: its value resident in
// the record, or its run list with the sizes of the first piece, read as
// plain, sparse or LZNT1-compressed data.
#include <cstdint>
#include <string>
#include <vector>

#include "fsdrivers/ntfs/data_runs.h"

namespace ntfs {

class ClusterSource;

constexpr uint32_t kMaxCompressionUnitBytes = 1u << 20;

struct ByteRange {
  uint64_t offset;
  uint64_t length;
};

class AttributeValue {
 public:
  // From the first piece's header (lowest VCN 0); further pieces through AddPiece.
  AttributeValue(const uint8_t* header, const ClusterSource& volume);
  // The next piece: its lowest VCN must continue the runs so far.
  void AddPiece(const uint8_t* header);
  // Checks that the pieces cover the allocated clusters.
  void Finish();
  // New data and initialized sizes inside the allocation (a view of a
  // change about to be written).
  void SetSizes(uint64_t size, uint64_t initialized);

  uint32_t Type() const { return type_; }
  const std::u16string& Name() const { return name_; }
  bool Resident() const { return resident_; }
  uint16_t Flags() const { return flags_; }
  bool Compressed() const { return compressionUnitBytes_ != 0; }
  uint64_t Size() const { return dataSize_; }
  uint64_t AllocatedSize() const { return allocatedSize_; }
  uint64_t InitializedSize() const { return initializedSize_; }
  uint64_t NextVcn() const { return runs_.EndVcn(); }
  const RunList& Runs() const { return runs_; }

  // Up to count bytes from offset, fewer only at the end of the value;
  // bytes past the initialized size read as zeros.
  uint32_t Read(ClusterSource& volume, uint64_t offset, uint8_t* buffer, uint32_t count) const;
  // The stored bytes of an encrypted value, never decrypted: a read past
  // the data size stops at its last whole sector and that partial sector
  // follows whole, so the answer may pass `length`; it never passes
  // `capacity` (0x4001F when it would).
  uint32_t ReadRaw(ClusterSource& volume, uint64_t offset, uint32_t length, uint8_t* buffer, uint32_t capacity) const;
  // The byte ranges that hold data: everything but the sparse units.
  std::vector<ByteRange> GetDataRanges() const;
  // Rewrites stored bytes where they lie: a plain non-resident value,
  // inside its allocated clusters, no sparse run met; 0x4000E otherwise.
  // Nothing is flushed and no size changes.
  void WriteInPlace(ClusterSource& volume, uint64_t offset, const uint8_t* in, uint32_t count) const;

 private:
  void ReadPlain(ClusterSource& volume, uint64_t offset, uint8_t* out, uint32_t count) const;
  uint32_t ReadStored(ClusterSource& volume, uint64_t offset, uint8_t* buffer, uint32_t count) const;
  void ReadUnit(ClusterSource& volume, uint64_t unit, uint8_t* out) const;

  uint32_t type_;
  std::u16string name_;
  bool resident_;
  uint16_t flags_;
  std::vector<uint8_t> value_;
  RunList runs_;
  uint32_t clusterSize_;
  uint32_t sectorSize_;
  uint64_t clusterCount_;
  uint32_t compressionUnitBytes_ = 0;
  uint64_t allocatedSize_ = 0;
  uint64_t dataSize_ = 0;
  uint64_t initializedSize_ = 0;
};

}  // namespace ntfs
