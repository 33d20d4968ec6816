// Mounting: the superblock, the feature policy, the geometry every other
// structure is found through, and bounded block access.
#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/partition_information.h"

using Common::GetLE16;
using Common::GetLE32;

namespace extfs {

namespace {

// Incompat bits the driver can read. 0x2D6 already holds the recovery, meta group, extents, 64-bit
// and flex group bits named below. The checksum seed bit 0x2000 is not in it and is let through
// separately in Mount.
constexpr uint32_t kAcceptedIncompat = 0x2D6;
// Read-only-compatible bits that still permit writing. Metadata checksums (0x400) are absent, so
// such a volume mounts read-only.
constexpr uint32_t kWritableRoCompat = 0x7B;
constexpr uint32_t kRecover = 0x0004;
constexpr uint32_t k64Bit = 0x0080;
constexpr uint32_t kMetaBg = 0x0010;
constexpr uint32_t kFlexBg = 0x0200;
constexpr uint32_t kExtents = 0x0040;
constexpr uint32_t kExtraIsize = 0x40;
constexpr uint32_t kResizeInode = 0x10;
constexpr uint32_t kChecksumSeed = 0x2000;
constexpr uint32_t kMetadataChecksums = 0x400;
constexpr uint8_t kCrc32cType = 1;

}  // namespace


void Fail(uint64_t tag, uint32_t code) { throw Common::FileError(tag, code); }

// Keeps the filter by pointer, so the bitmap has to outlive the driver. Mount runs in the
// constructor body: if it throws, the destructor does not run.
ExtfsDriver::ExtfsDriver(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount, uint32_t cacheKey,
                         const uint8_t* filter, uint32_t filterBits)
    : FileSystemDriverPosix(device, firstSector, sectorCount, cacheKey), filter_(filter), filterBits_(filterBits) {
  Mount();
}

// The holder is a base class so that the view exists before FileSystemDriverPosix receives its raw
// pointer. This needs ReplayViewHolder to come first in the class's base list, since that list
// sets the order. The view starts at the volume, hence first sector 0.
ExtfsDriver::ExtfsDriver(std::unique_ptr<Fdisk::SimpleDisk> view, uint64_t sectorCount, uint32_t cacheKey,
                         const uint8_t* filter, uint32_t filterBits)
    : ReplayViewHolder{std::move(view)},
      FileSystemDriverPosix(ReplayViewHolder::view.get(), 0, sectorCount, cacheKey),
      replayed_(true),
      filter_(filter),
      filterBits_(filterBits) {
  Mount();
}

// The order matters: features decide how the geometry is read, and block access needs the block
// size and count that CheckGeometry sets. Each step that touches readOnly_ only sets it, so no
// later check makes the volume writable again.
void ExtfsDriver::Mount() {
  if (filter_ != nullptr) readOnly_ = true;
  ReadSuperblock();
  if (GetLE16(superblock_ + 0x38) != 0xEF53) EXTFS_CORRUPTED();
  // A journal needing recovery keeps the volume read-only, read through the
  // replay view when there is one: the journal on the volume stays for the
  // system that replays it, and the RECOVER bit never reaches the disk.
  if ((IncompatFeatures() & kRecover) || replayed_) readOnly_ = true;
  // A stored checksum seed only matters to checksummed metadata, which this
  // driver reads but does not write.
  if (IncompatFeatures() & kChecksumSeed) readOnly_ = true;
  // Any other incompat bit means a layout that cannot be read correctly, so the mount fails. For
  // example, 0x8242 leaves 0x8000 and is refused, while 0x2242 leaves nothing and mounts read-only
  // because of its seed bit.
  if (IncompatFeatures() & ~kAcceptedIncompat & ~kRecover & ~kChecksumSeed) EXTFS_FAIL(Common::kErrNotSupported);
  if (RoCompatFeatures() & kMetadataChecksums) {
    if (superblock_[0x175] != kCrc32cType) EXTFS_FAIL(Common::kErrNotSupported);
    // The checksum covers the first 0x3FC bytes and is stored in the four that follow, which end
    // the 1024-byte superblock.
    if (ext2fs_crc32c_le(~0u, superblock_, 0x3FC) != GetLE32(superblock_ + 0x3FC)) EXTFS_CORRUPTED();
    // The seed for other metadata is either stored or computed from the 16-byte volume UUID at
    // 0x68.
    checksumSeed_ = (IncompatFeatures() & kChecksumSeed) ? GetLE32(superblock_ + 0x270)
                                                         : ext2fs_crc32c_le(~0u, superblock_ + 0x68, 16);
  }
  if (GetLE32(superblock_ + 0x4C) > 1) EXTFS_FAIL(Common::kErrNotSupported);
  if (GetLE32(superblock_ + 0x48) != 0) EXTFS_FAIL(Common::kErrNotSupported);
  // Unknown bits of this class leave the volume readable by definition of the format, so they cost
  // write access and not the mount.
  if (RoCompatFeatures() & ~kWritableRoCompat) readOnly_ = true;
  CheckGeometry();
  std::u16string label;
  // The label field is 16 bytes and need not end in a zero, so the 17th byte supplies one. A label
  // that does not convert becomes empty and does not fail the mount.
  char name[17] = {};
  std::memcpy(name, superblock_ + 0x78, 16);
  if (!Common::Utf8ToUtf16(label, name, static_cast<uint32_t>(std::strlen(name)))) label.clear();
  label_ = label;
  LoadGroupDescriptors();
  CheckTotals();
  OpenJournal();
}

ExtfsDriver::~ExtfsDriver() {
  DestroyOpenObjects();
  // With batching_ still set, FlushAll would only commit and return. Errors are swallowed below
  // because an exception leaving a destructor ends the program.
  batching_ = false;
  try {
    FlushAll();
  } catch (const Common::Error&) {
  }
}

void ExtfsDriver::ReadSuperblock() {
  const uint32_t sector = SectorSize();
  // The superblock occupies bytes 1024 to 2047. With 512-byte sectors that is sectors 2 and 3,
  // copied from offset 0; with 4096-byte sectors it is sector 0, copied from offset 1024.
  const uint64_t first = 1024 / sector, last = 2047 / sector;
  if (last >= SectorCount()) EXTFS_CORRUPTED();
  BlockRef b = GetBlock(first, last - first + 1, false);
  std::memcpy(superblock_, b.Data() + 1024 % sector, 1024);
}

uint32_t ExtfsDriver::IncompatFeatures() const noexcept { return GetLE32(superblock_ + 0x60); }
uint32_t ExtfsDriver::RoCompatFeatures() const noexcept { return GetLE32(superblock_ + 0x64); }
bool ExtfsDriver::UnsignedHashes() const noexcept { return (GetLE32(superblock_ + 0x160) & 0x0002) != 0; }

void ExtfsDriver::CheckGeometry() {
  const uint8_t* s = superblock_;
  const uint32_t incompat = IncompatFeatures(), roCompat = RoCompatFeatures();
  const uint32_t logBlock = GetLE32(s + 0x18);
  // Checked before the shift; 6 gives the largest block, 64 KiB.
  if (logBlock > 6) EXTFS_CORRUPTED();
  blockSize_ = 1024u << logBlock;
  const bool journal = (GetLE32(s + 0x5C) & 0x04) != 0;
  kind_ = journal ? kExt3 : kExt2;
  // Any of these features, or blocks of 16 KiB and up, makes the volume ext4 even without a
  // journal. The kind also matters to Control, which sets the log aside after a batch on ext4
  // only.
  if ((roCompat & 0x78) || (incompat & 0x3C0) || logBlock >= 4) kind_ = kExt4;
  // A block must be whole sectors: 1024-byte blocks on 4096-byte sectors would give
  // sectorsPerBlock_ 0 and a division by zero below.
  if (blockSize_ % SectorSize() != 0) EXTFS_CORRUPTED();
  sectorsPerBlock_ = blockSize_ / SectorSize();
  const bool wide = (incompat & k64Bit) != 0;
  blocksCount_ = GetLE32(s + 0x04) | (wide ? static_cast<uint64_t>(GetLE32(s + 0x150)) << 32 : 0);
  // Dividing the sector count avoids the overflow that multiplying an unchecked block count could
  // cause. With 100 sectors and 8 per block, at most 12 blocks pass.
  if (blocksCount_ == 0 || blocksCount_ > SectorCount() / sectorsPerBlock_) EXTFS_CORRUPTED();
  if (wide) {
    descriptorSize_ = GetLE16(s + 0xFE);
    if (descriptorSize_ < 64 || descriptorSize_ > 1024 || blockSize_ % descriptorSize_ != 0) EXTFS_CORRUPTED();
  }
  const uint32_t revision = GetLE32(s + 0x4C);
  if (revision == 1) {
    const uint32_t firstInode = GetLE32(s + 0x54);
    if (firstInode < 11) EXTFS_CORRUPTED();
    lastReservedInode_ = firstInode - 1;
  } else {
    lastReservedInode_ = 10;
  }
  blocksPerGroup_ = GetLE32(s + 0x20);
  inodesPerGroup_ = GetLE32(s + 0x28);
  // A group's bitmap is one block, so it can describe at most 8 * blockSize_ blocks or inodes:
  // 32768 for 4 KiB blocks.
  if (blocksPerGroup_ == 0 || blocksPerGroup_ > 8 * blockSize_) EXTFS_CORRUPTED();
  if (inodesPerGroup_ == 0 || inodesPerGroup_ > 8 * blockSize_) EXTFS_CORRUPTED();
  inodeSize_ = revision == 1 ? GetLE16(s + 0x58) : 128;
  // The remainder also rejects an inode larger than a block, because it is then the block size
  // itself.
  if (inodeSize_ < 128 || blockSize_ % inodeSize_ != 0) EXTFS_CORRUPTED();
  if (roCompat & kExtraIsize) {
    if (GetLE16(s + 0x15C) > GetLE16(s + 0x15E)) EXTFS_CORRUPTED();
    // The wanted extra fields must fit behind the 128-byte base inode: 32 extra bytes need an
    // inode of at least 160.
    if (GetLE16(s + 0x15E) + 128u > inodeSize_) EXTFS_CORRUPTED();
  }
  inodesPerBlock_ = blockSize_ / inodeSize_;
  if (inodesPerGroup_ % inodesPerBlock_ != 0) EXTFS_CORRUPTED();
  inodeTableBlocks_ = inodesPerGroup_ / inodesPerBlock_;
  blockCountShift_ = logBlock + 1;
  firstDataBlock_ = GetLE32(s + 0x14);
  if (blocksCount_ <= firstDataBlock_) EXTFS_CORRUPTED();
  // Division rounding up; the check above keeps the subtraction from wrapping. With first block 1
  // and 8192 blocks per group, 8193 blocks make one group and 8194 make two.
  const uint64_t groups = (blocksCount_ - firstDataBlock_ - 1) / blocksPerGroup_ + 1;
  if (groups > 0xFFFFFFFFu) EXTFS_CORRUPTED();
  groupCount_ = static_cast<uint32_t>(groups);
  inodesCount_ = GetLE32(s + 0x00);
  if (static_cast<uint64_t>(inodesPerGroup_) * groupCount_ != inodesCount_ || inodesCount_ <= lastReservedInode_)
    EXTFS_CORRUPTED();
  // Also rounded up: 64-byte descriptors fit 64 to a 4 KiB block, so 65 groups need two blocks.
  descriptorBlocks_ = (groupCount_ - 1) / (blockSize_ / descriptorSize_) + 1;
  // With meta groups only the first firstMeta descriptor blocks follow the superblock; the others
  // lie within their own groups.
  if (incompat & kMetaBg) {
    const uint32_t firstMeta = GetLE32(s + 0x104);
    if (descriptorBlocks_ < firstMeta) EXTFS_CORRUPTED();
    descriptorBlocks_ = firstMeta;
  }
  const uint64_t needed = std::max<uint64_t>(descriptorBlocks_, inodeTableBlocks_ + 4ull);
  if (needed >= blocksPerGroup_ || needed >= blocksCount_ - firstDataBlock_) EXTFS_CORRUPTED();
  if (incompat & kFlexBg) {
    // Shifting a 32-bit value by 32 or more is undefined, so the bound comes before the shift.
    if (s[0x174] > 31) EXTFS_CORRUPTED();
    groupsPerFlex_ = 1u << s[0x174];
  }
  // These layouts are consistent but not handled, hence a different error: an unusual first data
  // block, or clusters that differ from blocks.
  if (firstDataBlock_ != (blockSize_ == 1024 ? 1u : 0u) || GetLE32(s + 0x1C) != logBlock ||
      GetLE32(s + 0x24) != blocksPerGroup_)
    EXTFS_FAIL(Common::kErrNotSupported);
  // Free counts beyond the totals are weighed once the descriptors are read.
  freeInodes_ = GetLE32(s + 0x10);
  freeBlocks_ = GetLE32(s + 0x0C) | (wide ? static_cast<uint64_t>(GetLE32(s + 0x158)) << 32 : 0);
  const uint64_t reserved = GetLE32(s + 0x08) | (wide ? static_cast<uint64_t>(GetLE32(s + 0x154)) << 32 : 0);
  if (reserved >= blocksCount_) EXTFS_CORRUPTED();
  if (!(GetLE32(s + 0x5C) & kResizeInode) && GetLE16(s + 0xCE) != 0) EXTFS_CORRUPTED();
}

void ExtfsDriver::FlushAll() {
  // A file's flush inside a batch ends its change at an ordering point
  // only: the batch lands at the volume's flush ("DMNT").
  if (batching_) {
    Commit();
    return;
  }
  // A read-only volume has nothing to write back, so it writes nothing.
  if (!readOnly_) {
    ApplyFrees();
    WriteGroupDescriptors();
    WriteSuperblock();
  }
  // The base flush runs with this guard alive. pending_ is cleared only after that flush returns,
  // so a throw leaves it filled.
  WholeSync whole(&wholeSync_);
  FileSystemDriver::FlushAll();
  pending_.clear();
}

void ExtfsDriver::Control(uint32_t* request) {
  // The request's first word is a four-letter code, and this one also needs a second word. On a
  // read-only volume the size is stored but no batch starts.
  if (request && request[0] == ControlCode('B', 'T', 'C', 'H')) {
    if (!readOnly_) batching_ = true;
    batchBlocks_ = request[1];
    // Outside a batch every change has landed: the log starts empty.
    if (batching_ && batchJournal_) journal_ = std::move(batchJournal_);
    return;
  }
  // The volume's flush ends the batch and lands it.
  const bool ending = request && request[0] == ControlCode('D', 'M', 'N', 'T');
  // Cleared before the base call, since a FlushAll made while it is set would stop at Commit.
  if (ending) batching_ = false;
  FileSystemDriver::Control(request);
  // Once the flush emptied the log, ext4's next changes go in place again;
  // a failed one (it throws) keeps the log, which refuses every later write.
  if (ending && kind_ == kExt4 && journal_ && !journalFailed_ && !journal_->Live() && !recoveryMarked_)
    batchJournal_ = std::move(journal_);
}

void ExtfsDriver::GetSpaceInfo(uint64_t* total, uint64_t* free, uint64_t* available) {
  const uint64_t unit = static_cast<uint64_t>(SectorSize()) * sectorsPerBlock_;
  *total = unit * blocksCount_;
  *free = unit * freeBlocks_;
  *available = *free;
}

void ExtfsDriver::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (size == 0) return;
  // The size counts characters including the terminator, so a buffer of 5 receives at most 4 from
  // the label.
  const size_t n = std::min<size_t>(size - 1, label_.size());
  std::copy(label_.begin(), label_.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = 0;
}

const char* ExtfsDriver::GetFileSystemName() {
  switch (kind_) {
    case kExt4:
      return "Ext4";
    case kExt3:
      return "Ext3";
    case kExt2:
      return "Ext2";
    default:
      EXTFS_CORRUPTED();
  }
}

FileSystemDriver::DirectoryObject* ExtfsDriver::OpenDirectoryObject(uint64_t id) {
  return new ExtfsDirectory(this, id);
}

FileSystemDriver::BlockRef ExtfsDriver::ReadBlock(uint64_t block) {
  if (block >= blocksCount_) EXTFS_CORRUPTED();
  return GetBlock(block * sectorsPerBlock_, sectorsPerBlock_, false);
}

void ExtfsDriver::ReadBlocksInto(void* buffer, uint64_t first, uint64_t count) {
  if (count == 0) return;
  // Comparing against the remaining blocks avoids overflow in first + count. An empty read
  // returned earlier, whatever its start.
  if (first >= blocksCount_ || count > blocksCount_ - first) EXTFS_CORRUPTED();
  ReadBlocks(buffer, first * sectorsPerBlock_, count * sectorsPerBlock_, sectorsPerBlock_, 0);
}

BlockMap& ExtfsDriver::GetBlockMap(uint32_t inodeFlags) {
  // The inode's extents flag picks the map, and is corrupt without the matching volume feature.
  // Each map is made on first use and then shared by later callers.
  if (inodeFlags & 0x80000) {
    if (!(IncompatFeatures() & kExtents)) EXTFS_CORRUPTED();
    if (!extents_) extents_.reset(new ExtentTreeMap(this));
    return *extents_;
  }
  if (!indirect_) indirect_.reset(new IndirectBlockMap(this));
  return *indirect_;
}

bool ExtfsDriver::IsInodeExcluded(uint32_t index) const noexcept {
  if (filter_ == nullptr || filterBits_ == 0) return false;
  // Indexes past the bitmap are excluded, and a set bit means keep. Index 10 tests bit 2 of byte
  // 1.
  if (index >= filterBits_) return true;
  return (filter_[index / 8] & (1u << (index % 8))) == 0;
}

}  // namespace extfs

// ---- probe row ----

namespace {

// Whether the region's superblock says the journal needs recovery; read
// straight from the device, before any driver exists.
bool NeedsRecovery(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount) {
  const uint32_t sector = device->GetSectorSize();
  // Guards the divisions below. Every failure here answers false, which leaves the verdict on the
  // volume to the driver's own mount.
  if (sector == 0 || sector > 65536) return false;
  const uint64_t first = 1024 / sector, count = 2047 / sector - first + 1;
  if (first + count > sectorCount) return false;
  std::unique_ptr<uint8_t[]> raw(new uint8_t[count * sector + sector]);
  // The spare sector in the allocation leaves room to align the buffer. An address 16 past a
  // 512-byte boundary moves on by 496; the outer remainder keeps an aligned one in place.
  uint8_t* buffer = raw.get() + (sector - reinterpret_cast<uintptr_t>(raw.get()) % sector) % sector;
  if (device->IoOp(Fdisk::DiskOp::Read, firstSector + first, buffer, count).Failed()) return false;
  const uint8_t* s = buffer + 1024 % sector;
  return GetLE16(s + 0x38) == 0xEF53 && (GetLE32(s + 0x60) & 0x0004u) != 0;
}

}  // namespace

FileSystemMountHandler* CreateExtfsHandler(Fdisk::SimpleDisk* device, uint64_t firstSector, uint64_t sectorCount,
                                           uint32_t cacheKey, const uint8_t*, const uint8_t* inodeFilter,
                                           uint32_t filterBits) {
  // Zero bits means no filter at all. Passing the pointer on regardless would make Mount set the
  // volume read-only.
  const uint8_t* filter = filterBits ? inodeFilter : nullptr;
  if (NeedsRecovery(device, firstSector, sectorCount)) {
    resizer::PartitionInformation record;
    record.Drive = device;
    record.SectorSize = device->GetSectorSize();
    record.Start = firstSector;
    record.Size = sectorCount;
    record.FSType = extfs::ExtfsDriver::kExt3;
    Fdisk::SimpleDisk* view = nullptr;
    if (!resizer::GetJournalReplayDisk(record, &view).Failed() && view != nullptr) {
      // Takes ownership of the view at once, then hands it to the driver, which needs it for as
      // long as it reads.
      std::unique_ptr<Fdisk::SimpleDisk> owned(view);
      return MakeDriverOrNull<extfs::ExtfsDriver>(std::move(owned), sectorCount, cacheKey, filter, filterBits);
    }
    // Without a view the volume is read as it lies, read-only all the same.
  }
  return MakeDriverOrNull<extfs::ExtfsDriver>(device, firstSector, sectorCount, cacheKey, filter, filterBits);
}

void InstallExtfsDriver() noexcept { SetProbeFactory(ProbeRow::kExt, &CreateExtfsHandler); }

namespace {
// Exists for its initialiser: the comma expression registers the factory during static
// initialisation and then yields true.
const bool g_installed = (InstallExtfsDriver(), true);
}  // namespace
