/*
 * Checks an NTFS boot sector, derives the volume's geometry from it, and carries the results to
 * and from a PartitionInformation record. The size helpers divide by or multiply with sectorSize_
 * and sectorsPerBlock_, so both must be set before they are called; ReadSuperblock sets the second
 * as soon as its checks allow. GetPartitionInformation and SetPartitionInformation share the
 * offsets in PrivatePart, so a change to one layout needs the same change in the other. Glance
 * applies the signature tests of ReadSuperblock alone, to turn away foreign volumes early.
 */
#include "resizer/ntfs/ntfs_processor.h"

#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

namespace priv = ntfs::pinfo;

// kMiddleBackup indexes a single byte of PrivatePart, hence the strict comparison. It covers the
// two 8-byte arrays stored there only while their offsets stay below it.
static_assert(priv::kMiddleBackup < PartitionInformation::kPrivateBytes, "NTFS part outgrows the record");

NTFSProcessor::NTFSProcessor() = default;

NTFSProcessor::~NTFSProcessor() = default;

FSProcessor* NTFSProcessor::Create() { return new NTFSProcessor; }

uint32_t NTFSProcessor::GetFSType() const { return kKind; }

// A power of two shares no bit with its predecessor: 8 & 7 is 0, but 12 & 11 is 8. Zero would pass
// that test too, so it is refused separately.
bool NTFSProcessor::IsValidClusterFactor(uint32_t count) {
  return count != 0 && count <= 128 && (count & (count - 1)) == 0;
}

// Decodes a size byte: a positive value counts clusters, a negative one is a power of two in
// bytes. With 512-byte sectors, -10 means 1024 bytes, or 2 sectors. A zero byte, one below -31, or
// a result that is not a power of two up to 128 throws.
uint32_t NTFSProcessor::SectorsPerRecord(int8_t v) const {
  uint32_t sectors = 0;
  if (v > 0) {
    sectors = static_cast<uint32_t>(v) * sectorsPerBlock_;
  } else if (v < 0 && v >= -31) {
    const uint64_t bytes = 1ull << (-v);
    // With 4096-byte sectors a 1024-byte record divides to 0, so it counts as one sector.
    sectors = static_cast<uint32_t>(std::max<uint64_t>(1, bytes / sectorSize_));
  }
  if (!IsValidClusterFactor(sectors)) throw InvalidFileSystem(COMMON_LINE_TAG);
  return sectors;
}

namespace {

// Rounds down for a value that is not a power of two; 4096 gives -12.
int8_t NegativeLog2(uint64_t bytes) {
  int8_t log = 0;
  while (bytes > 1) {
    bytes >>= 1;
    ++log;
  }
  return static_cast<int8_t>(-log);
}

}  // namespace

int8_t NTFSProcessor::EncodeMftRecordSize(uint32_t bytes) const {
  const uint32_t q = bytes / sectorSize_ / sectorsPerBlock_;
  // The cast makes a quotient of 128 negative, which sends it to the logarithmic form, as does a
  // record smaller than a cluster. For 1024 bytes in 4096-byte clusters q is 0 and the result is
  // -10.
  if (static_cast<int8_t>(q) >= 1 && sectorSize_ <= bytes) return static_cast<int8_t>(q);
  return NegativeLog2(bytes);
}

int8_t NTFSProcessor::EncodeIndexRecordSize(uint32_t sectors) const {
  const uint32_t q = sectors / sectorsPerBlock_;
  if (static_cast<int8_t>(q) > 0) return static_cast<int8_t>(q);
  return NegativeLog2(static_cast<uint64_t>(sectors) * sectorSize_);
}

// Index blocks are numbered in clusters, or in fixup blocks when a cluster is larger than the
// index block. A 4096-byte block is one unit with 4096-byte clusters, but eight 512-byte units
// with 8192-byte clusters.
uint32_t NTFSProcessor::IndexBlockUnits(uint32_t bytes) const {
  const uint32_t cluster = ClusterBytes();
  return bytes >= cluster ? bytes / cluster : bytes / kFixupBlock;
}

// Returns the unit in clusters: 1 for uncompressed data, 0 for a method or size not handled. With
// 4096-byte clusters, k = 4 gives 65536 bytes and so 16; with 8192-byte clusters the same k
// exceeds the limit and gives 0. Only the piece starting at VCN 0 is accepted.
uint32_t NTFSProcessor::GetCompressionUnit(const uint8_t* a) const {
  if (GetLE64(a + attr::kLowestVcn) != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: non-zero vcn in GetCompressionUnit");
  const uint8_t method = a[attr::kFlags];
  if (method == 0) return 1;
  const uint8_t k = a[attr::kCompressionUnit];
  if (method == 1 && k >= 1 && k <= 7) {
    const uint64_t unit = static_cast<uint64_t>(sectorSize_) * sectorsPerBlock_ << k;
    if (unit >= 8192 && unit <= 65536) return 1u << k;
  }
  return 0;
}

void NTFSProcessor::ReadSuperblock() {
  if (sectorSize_ < 512) throw InvalidFileSystem(COMMON_LINE_TAG);
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadSectors(0, 1, sector.data);
  const uint8_t* b = sector.data;
  if (GetLE16(b + boot::kSignature) != boot::kSignatureValue) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (std::memcmp(b + boot::kOemId, boot::kOemText, 4) != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (std::memcmp(b + boot::kOemId + 4, boot::kOemText + 4, 4) != 0) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (GetLE16(b + boot::kBytesPerSector) != sectorSize_) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint32_t spc = b[boot::kSectorsPerCluster];
  if (!IsValidClusterFactor(spc)) throw InvalidFileSystem(COMMON_LINE_TAG);
  const uint64_t mft = GetLE64(b + boot::kMftCluster);
  const uint64_t mirror = GetLE64(b + boot::kMftMirrCluster);
  if (mft == 0 || mirror == 0 || mft == mirror) throw InvalidFileSystem(COMMON_LINE_TAG);

  // Must be set before SectorsPerRecord is called below, which multiplies by it.
  sectorsPerBlock_ = spc;
  totalSectors_ = GetLE64(b + boot::kTotalSectors);
  const uint64_t clusters = totalSectors_ / spc;

  // The byte count is worked out apart from the sector count, because SectorsPerRecord rounds a
  // record smaller than a sector up to one.
  const int8_t recordByte = SizeByte(b, boot::kMftRecordSize);
  uint64_t recordBytes = 0;
  if (recordByte > 0)
    recordBytes = static_cast<uint64_t>(recordByte) * spc * sectorSize_;
  else if (recordByte < 0 && recordByte >= -31)
    recordBytes = 1ull << (-recordByte);
  const uint32_t recordSectors = SectorsPerRecord(recordByte);
  // The update sequence protects 512-byte blocks: a smaller record has
  // none, and nothing here reads one.
  if (recordBytes < kFixupBlock || recordBytes > 0x80000000ull) throw InvalidFileSystem(COMMON_LINE_TAG);
  bytesPerRecord_ = static_cast<uint32_t>(recordBytes);
  sectorsPerRecord_ = recordSectors;
  // Called only for its throw on a bad index record size; the result is not needed.
  SectorsPerRecord(SizeByte(b, boot::kIndexRecordSize));

  // The whole first MFT record must lie inside the volume. With 2 sectors per record and 1 per
  // cluster, at least 2 clusters must remain from mft on.
  if (mft >= clusters || clusters - mft <= (sectorsPerRecord_ - 1) / spc) throw InvalidFileSystem(COMMON_LINE_TAG);
  if (mirror >= clusters) throw InvalidFileSystem(COMMON_LINE_TAG);
  mftCluster_ = static_cast<uint32_t>(mft);
  mftMirrCluster_ = static_cast<uint32_t>(mirror);

  if (clusters > fsSize_ / spc) throw ErrorInSuperblock(COMMON_LINE_TAG, InvalidPartitionSize::kCode);
  if (clusters > kMaxClusters) throw ErrorInSuperblock(COMMON_LINE_TAG, LimitOf32Bit::kCode);
  blockCount_ = static_cast<uint32_t>(clusters);
  std::memcpy(volumeId_, b + boot::kSerialNumber, 8);
  if (!mftLoaded_) ReadVolumeName();
}

void NTFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  const uint64_t clusterSectors = static_cast<uint64_t>(sectorsPerBlock_) * blockCount_;
  // Counts the backup boot sector that follows the last cluster: 1000 clusters of 8 sectors on a
  // larger partition give 8001.
  const uint64_t extra = (clusterSectors < fsSize_ && middleBackup_ == 0) ? 1 : 0;
  record.FSSize = clusterSectors + extra;
  record.ReportedSize = totalSectors_ != 0 ? totalSectors_ + extra : record.FSSize;
  record.ReservedSectors = sectorsPerBlock_ * bootFileClusters_;
  record.InodeSize = bytesPerRecord_;
  record.InodeCount = mftRecordCount_;
  record.FreeInodeCount = freeRecordCount_;
  record.HardLinkCount = extraNameCount_;
  record.JournalSize = logFileClusters_;
  if (dataAreaEnd_ != 0 && dataAreaEnd_ < record.FSSize) record.SafeShrinkSize = dataAreaEnd_;
  // Stops at clusters of 128 sectors: from 8 sectors, k runs from 0 to 4, and the later slots are
  // not written.
  for (uint32_t k = 0; k < kScales && (static_cast<uint64_t>(sectorsPerBlock_) << k) <= 128; ++k)
    PutLE64(record.PrivatePart + priv::kReqBlocks + 8 * k, reqBlocks_[k]);
  for (uint32_t j = 0; j < kIndexLevels; ++j) PutLE64(record.PrivatePart + priv::kIndexRewrite + 8 * j, indexRewrite_[j]);
  record.PrivatePart[priv::kMiddleBackup] = middleBackup_;
}

void NTFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  if (record.SectorSize < 512) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid NTFS sector size");
  if (record.Size < fsSize_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid NTFS partition information");
  if ((record.BlockCount >> 32) != 0 || record.BlockCount > kMaxClusters) throw LimitOf32Bit(COMMON_LINE_TAG);
  fsSize_ = record.Size;
  for (uint32_t k = 0; k < kScales; ++k)
    reqBlocks_[k] = static_cast<uint32_t>(GetLE64(record.PrivatePart + priv::kReqBlocks + 8 * k));
  for (uint32_t j = 0; j < kIndexLevels; ++j) indexRewrite_[j] = GetLE64(record.PrivatePart + priv::kIndexRewrite + 8 * j);
  middleBackup_ = record.PrivatePart[priv::kMiddleBackup];
  mftRecordCount_ = static_cast<uint32_t>(record.InodeCount);
  freeRecordCount_ = static_cast<uint32_t>(record.FreeInodeCount);
  extraNameCount_ = static_cast<uint32_t>(record.HardLinkCount);
  logFileClusters_ = static_cast<uint32_t>(record.JournalSize);
  sectorsPerRecord_ = std::max<uint32_t>(1, record.InodeSize / sectorSize_);
  // Undoes the product stored in ReservedSectors; the test avoids a division by zero.
  bootFileClusters_ = sectorsPerBlock_ != 0 ? record.ReservedSectors / sectorsPerBlock_ : 0;
}


void NTFSProcessor::GetBitmap(Bitmap& bitmap) { ntfs::ExchangeBitmaps(bitmap, usedClusters_); }

void NTFSProcessor::GetMetadataBitmap(Bitmap& bitmap) { ntfs::ExchangeBitmaps(bitmap, metadataClusters_); }

void NTFSProcessor::SetBackupFlag(uint8_t flag) { excludePagefiles_ = flag; }

void NTFSProcessor::SetBackupValue(uint64_t value) { excludedFile_ = value; }

// These take no arguments so that they fit ErrorRoutine: whoever calls a loader picks the
// exception type.
void NTFSProcessor::ThrowCorruptBlockBitmap() { throw CorruptBlockBitmap(COMMON_LINE_TAG); }
void NTFSProcessor::ThrowCorruptMftBitmap() { throw CorruptMFTBitmap(COMMON_LINE_TAG); }
void NTFSProcessor::ThrowCorruptIndex() { throw CorruptIndex(COMMON_LINE_TAG); }
void NTFSProcessor::ThrowCorruptAttributeList() { throw CorruptAttributeList(COMMON_LINE_TAG); }
void NTFSProcessor::ThrowCorruptFileRecordRoutine() { throw CorruptFileRecord(COMMON_LINE_TAG); }

// True means certainly not NTFS. False leaves the question open, also when the sector cannot be
// had, and ReadSuperblock then decides.
bool NTFSProcessor::Glance(const GlanceRegion& region) noexcept {
  if (region.SectorSize() < 512) return true;
  try {
    GlanceBuffer sector(region.SectorSize(), region.SectorSize());
    const uint8_t* const b = region.Peek(0, 1, sector);
    if (b == nullptr) return false;
    return GetLE16(b + boot::kSignature) != boot::kSignatureValue ||
           std::memcmp(b + boot::kOemId, boot::kOemText, 8) != 0;
  } catch (...) {
    return false;
  }
}

bool NTFSProcessor::RulesOut() noexcept { return Glance(Region()); }

}  // namespace resizer
