#include "fsdrivers/ntfs/attribute.h"

#include <algorithm>
#include <cstring>

#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/volume.h"
#include "resizer/framework/codecs.h"

namespace ntfs {

AttributeValue::AttributeValue(const uint8_t* header, const ClusterSource& volume)
    : type_(AttrType(header)),
      name_(AttrName(header)),
      resident_(!AttrNonResident(header)),
      flags_(AttrFlags(header)),
      clusterSize_(volume.Geometry().clusterSize),
      sectorSize_(volume.Geometry().sectorSize),
      clusterCount_(volume.Geometry().clusterCount) {
  if (resident_) {
    value_.assign(AttrValue(header), AttrValue(header) + AttrValueLength(header));
    dataSize_ = initializedSize_ = allocatedSize_ = value_.size();
    return;
  }
  if (AttrLowestVcn(header) != 0) NTFS_CORRUPTED();
  allocatedSize_ = AttrAllocatedSize(header);
  dataSize_ = AttrDataSize(header);
  initializedSize_ = AttrInitializedSize(header);
  if (dataSize_ > allocatedSize_ || initializedSize_ > dataSize_ || allocatedSize_ % clusterSize_ != 0)
    NTFS_CORRUPTED();
  if ((flags_ & kAttrFlagCompressionMask) != 0 && AttrCompressionUnit(header) != 0) {
    // Refused before any unit buffer is sized from it.
    const uint64_t unit = uint64_t{clusterSize_} << AttrCompressionUnit(header);
    if (AttrCompressionUnit(header) > 16 || unit > kMaxCompressionUnitBytes) NTFS_CORRUPTED();
    compressionUnitBytes_ = static_cast<uint32_t>(unit);
    if (allocatedSize_ % unit != 0) NTFS_CORRUPTED();
  }
  runs_.Decode(header + AttrMappingPairsOffset(header), AttrMappingPairsLength(header), 0, AttrHighestVcn(header),
               clusterCount_);
}

void AttributeValue::AddPiece(const uint8_t* header) {
  if (resident_ || !AttrNonResident(header) || AttrLowestVcn(header) != runs_.EndVcn()) NTFS_CORRUPTED();
  RunList piece;
  piece.Decode(header + AttrMappingPairsOffset(header), AttrMappingPairsLength(header), AttrLowestVcn(header),
               AttrHighestVcn(header), clusterCount_);
  // A piece that maps nothing would be found again and again.
  if (piece.empty()) NTFS_CORRUPTED();
  runs_.AppendRange(piece.begin(), piece.end());
}

void AttributeValue::SetSizes(uint64_t size, uint64_t initialized) {
  if (resident_ || size > allocatedSize_ || initialized > size) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  dataSize_ = size;
  initializedSize_ = initialized;
}

void AttributeValue::Finish() {
  if (resident_) return;
  if (runs_.EndVcn() != allocatedSize_ / clusterSize_) NTFS_CORRUPTED();
}

void AttributeValue::ReadPlain(ClusterSource& volume, uint64_t offset, uint8_t* out, uint32_t count) const {
  std::vector<uint8_t> cluster;
  while (count > 0) {
    const uint64_t vcn = offset / clusterSize_;
    const uint32_t within = static_cast<uint32_t>(offset % clusterSize_);
    auto run = runs_.FindRun(vcn);
    // Below the initialized size every byte must be mapped.
    if (run == runs_.end()) NTFS_CORRUPTED();
    const uint64_t runBytes = (run->End() - vcn) * clusterSize_ - within;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, runBytes));
    if (run->Sparse()) {
      std::memset(out, 0, n);
    } else {
      const uint64_t lcn = run->lcn + (vcn - run->vcn);
      const uint32_t whole = within == 0 ? n / clusterSize_ : 0;
      if (whole > 0) {
        volume.ReadClusters(lcn, whole, out);
        offset += uint64_t{whole} * clusterSize_;
        out += uint64_t{whole} * clusterSize_;
        count -= whole * clusterSize_;
        continue;
      }
      cluster.resize(clusterSize_);
      volume.ReadClusters(lcn, 1, cluster.data());
      const uint32_t part = std::min<uint32_t>(n, clusterSize_ - within);
      std::memcpy(out, cluster.data() + within, part);
      offset += part;
      out += part;
      count -= part;
      continue;
    }
    offset += n;
    out += n;
    count -= n;
  }
}

void AttributeValue::ReadUnit(ClusterSource& volume, uint64_t unit, uint8_t* out) const {
  const uint32_t clusters = compressionUnitBytes_ / clusterSize_;
  const uint64_t first = unit * clusters;
  // The allocated clusters come first; a unit with all of them is stored plain.
  uint32_t stored = 0;
  bool sparseSeen = false;
  for (uint32_t c = 0; c < clusters; ++c) {
    auto run = runs_.FindRun(first + c);
    if (run == runs_.end()) NTFS_CORRUPTED();
    if (run->Sparse()) {
      sparseSeen = true;
    } else {
      if (sparseSeen) NTFS_CORRUPTED();
      ++stored;
    }
  }
  if (stored == 0) {
    std::memset(out, 0, compressionUnitBytes_);
    return;
  }
  if (stored == clusters) {
    ReadPlain(volume, first * clusterSize_, out, compressionUnitBytes_);
    return;
  }
  std::vector<uint8_t> packed(size_t{stored} * clusterSize_);
  ReadPlain(volume, first * clusterSize_, packed.data(), static_cast<uint32_t>(packed.size()));
  if (!resizer::DecompressLznt1Checked(out, compressionUnitBytes_, packed.data(), static_cast<uint32_t>(packed.size())))
    NTFS_CORRUPTED();
}

uint32_t AttributeValue::Read(ClusterSource& volume, uint64_t offset, uint8_t* buffer, uint32_t count) const {
  if (offset >= dataSize_ || count == 0) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, dataSize_ - offset));
  if (resident_) {
    std::memcpy(buffer, value_.data() + offset, n);
    return n;
  }
  // Encrypted content is handed out only as stored bytes (ReadRaw).
  if (flags_ & kAttrFlagEncrypted) Throw(COMMON_LINE_TAG, kErrAccessDenied);
  return ReadStored(volume, offset, buffer, n);
}

uint32_t AttributeValue::ReadStored(ClusterSource& volume, uint64_t offset, uint8_t* buffer, uint32_t count) const {
  if (offset >= dataSize_ || count == 0) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, dataSize_ - offset));
  // Past the initialized size the value is zeros, whatever the clusters hold.
  const uint32_t live = offset >= initializedSize_
                            ? 0
                            : static_cast<uint32_t>(std::min<uint64_t>(n, initializedSize_ - offset));
  std::memset(buffer + live, 0, n - live);
  if (live == 0) return n;
  if (compressionUnitBytes_ == 0) {
    ReadPlain(volume, offset, buffer, live);
    return n;
  }
  std::vector<uint8_t> unitBuffer(compressionUnitBytes_);
  uint64_t at = offset;
  uint8_t* out = buffer;
  uint32_t left = live;
  while (left > 0) {
    const uint64_t unit = at / compressionUnitBytes_;
    const uint32_t within = static_cast<uint32_t>(at % compressionUnitBytes_);
    const uint32_t part = std::min<uint32_t>(left, compressionUnitBytes_ - within);
    ReadUnit(volume, unit, unitBuffer.data());
    std::memcpy(out, unitBuffer.data() + within, part);
    at += part;
    out += part;
    left -= part;
  }
  return n;
}

uint32_t AttributeValue::ReadRaw(ClusterSource& volume, uint64_t offset, uint32_t length, uint8_t* buffer,
                                 uint32_t capacity) const {
  if (resident_ || compressionUnitBytes_ != 0 || !(flags_ & kAttrFlagEncrypted))
    Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  if (length > capacity) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  // A read that reaches the data size ends with its partial sector whole.
  if (offset + length < dataSize_) return ReadStored(volume, offset, buffer, length);
  const uint64_t cut = dataSize_ / sectorSize_ * sectorSize_;
  if (offset > cut) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  const uint32_t head = static_cast<uint32_t>(cut - offset);
  if (cut == dataSize_) return ReadStored(volume, offset, buffer, head);
  // The sector holding the data size follows whole; it must fit the buffer.
  if (uint64_t{head} + sectorSize_ > capacity) Throw(COMMON_LINE_TAG, kErrInvalidUsage);
  const uint32_t done = ReadStored(volume, offset, buffer, head);
  auto run = runs_.FindRun(cut / clusterSize_);
  if (run == runs_.end() || run->Sparse()) NTFS_CORRUPTED();
  std::vector<uint8_t> cluster(clusterSize_);
  volume.ReadClusters(run->lcn + (cut / clusterSize_ - run->vcn), 1, cluster.data());
  std::memcpy(buffer + done, cluster.data() + cut % clusterSize_, sectorSize_);
  return done + sectorSize_;
}

std::vector<ByteRange> AttributeValue::GetDataRanges() const {
  std::vector<ByteRange> ranges;
  if (resident_) {
    if (dataSize_) ranges.push_back({0, dataSize_});
    return ranges;
  }
  // Whole compression units are the grain of a compressed value.
  const uint64_t grain = compressionUnitBytes_ ? compressionUnitBytes_ : clusterSize_;
  const uint64_t grainClusters = grain / clusterSize_;
  for (auto run = runs_.begin(); run != runs_.end(); ++run) {
    if (run->Sparse()) continue;
    uint64_t begin = run->vcn / grainClusters * grain;
    uint64_t end = (run->End() + grainClusters - 1) / grainClusters * grain;
    end = std::min(end, dataSize_);
    if (begin >= end) continue;
    if (!ranges.empty() && ranges.back().offset + ranges.back().length >= begin) {
      const uint64_t top = std::max(ranges.back().offset + ranges.back().length, end);
      ranges.back().length = top - ranges.back().offset;
    } else {
      ranges.push_back({begin, end - begin});
    }
  }
  return ranges;
}

void AttributeValue::WriteInPlace(ClusterSource& volume, uint64_t offset, const uint8_t* in, uint32_t count) const {
  if (resident_ || compressionUnitBytes_ != 0 || (flags_ & kAttrFlagEncrypted))
    Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  if (offset > allocatedSize_ || count > allocatedSize_ - offset) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  while (count > 0) {
    const uint64_t vcn = offset / clusterSize_;
    const uint32_t within = static_cast<uint32_t>(offset % clusterSize_);
    auto run = runs_.FindRun(vcn);
    if (run == runs_.end()) NTFS_CORRUPTED();
    // A hole has no clusters to write into; filling it is an allocation.
    if (run->Sparse()) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
    const uint64_t runBytes = (run->End() - vcn) * clusterSize_ - within;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, runBytes));
    const uint64_t lcn = run->lcn + (vcn - run->vcn);
    volume.WriteBytes(lcn * clusterSize_ + within, in, n);
    offset += n;
    in += n;
    count -= n;
  }
}

}  // namespace ntfs
