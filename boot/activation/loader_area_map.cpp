#include "boot/activation/loader_area_map.h"

#include <cstring>

#include "boot/activation/loader_boot_records.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace LoaderActivator {

uint32_t LoaderDirEntry::FirstBlock() const {
  const uint32_t stored = static_cast<uint32_t>(Common::GetLE16(bytes.data() + DirEntryField::kFirstHigh)) << 16 |
                          Common::GetLE16(bytes.data() + DirEntryField::kFirstLow);
  return stored - 2;
}

uint32_t LoaderDirEntry::Size() const { return Common::GetLE32(bytes.data() + DirEntryField::kSize); }

void LoaderDirEntry::SetSize(uint32_t size) { Common::PutLE32(bytes.data() + DirEntryField::kSize, size); }

void LoaderAreaMap::Load(const LoaderBootSector& bootSector, uint32_t which) {
  device_ = bootSector.Device();
  partitionStart_ = bootSector.PartitionStart();
  headerIndex_ = bootSector.ReadListedSector(header_.data(), which / 2, which % 2);
  // A block larger than the partition holds no map.
  const uint32_t spb = SectorsPerBlock();
  const bool fits = device_ && spb != 0 && spb <= device_->GetMaxAbsSector() + 1;
  second_.assign(fits ? spb * 128 : 0, 0);
  third_.assign(fits ? spb * 128 : 0, 0);
  secondIndex_ = kEmpty;
  thirdIndex_ = kEmpty;
}

uint32_t LoaderAreaMap::SectorsPerBlock() const { return Common::GetLE16(header_.data() + AreaHeader::kSectorsPerBlock); }
uint32_t LoaderAreaMap::RootBlock() const { return Common::GetLE32(header_.data() + AreaHeader::kRootBlock); }
uint32_t LoaderAreaMap::RootBlocks() const { return Common::GetLE16(header_.data() + AreaHeader::kRootBlocks); }

bool LoaderAreaMap::DirectoryFits() const {
  return Usable() && static_cast<uint64_t>(RootBlocks()) * SectorsPerBlock() <= device_->GetMaxAbsSector() + 1;
}

Common::Error LoaderAreaMap::BlockSector(uint32_t block, uint64_t& sector) const {
  const uint32_t spb = SectorsPerBlock();
  const uint32_t base = Common::GetLE32(header_.data() + AreaHeader::kBase) - partitionStart_;
  const uint64_t first = static_cast<uint64_t>(base) + static_cast<uint64_t>(spb) * block;
  // No block of the area lies outside its partition, nor is empty.
  if (!device_ || spb == 0 || first + spb - 1 > device_->GetMaxAbsSector())
    return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  sector = first;
  return Common::Error();
}

Common::Error LoaderAreaMap::LoadMapBlock(uint32_t block, std::vector<uint32_t>& cache) {
  uint64_t sector = 0;
  const Common::Error where = BlockSector(block, sector);
  if (where.Failed()) return where;
  std::vector<uint8_t> bytes(static_cast<size_t>(SectorsPerBlock()) * 512);
  const Common::Error read = device_->IoOp(Fdisk::DiskOp::Read, sector, bytes.data(), SectorsPerBlock());
  if (read.Failed()) return read;
  for (size_t k = 0; k < cache.size(); ++k) cache[k] = Common::GetLE32(bytes.data() + 4 * k);
  return Common::Error();
}

Common::Error LoaderAreaMap::MapBlock(uint32_t block, uint64_t& sector) {
  const uint32_t per = SectorsPerBlock() * 128;
  if (!Usable() || second_.size() != per) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  const uint32_t q = block / per;
  const uint32_t r = q / per;
  // The first-level map ends at its 122nd entry.
  if (r >= AreaHeader::kFirstLevelEntries) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  if (secondIndex_ != r) {
    secondIndex_ = kEmpty;
    const Common::Error read = LoadMapBlock(Common::GetLE32(header_.data() + AreaHeader::kFirstLevel + 4 * r), second_);
    if (read.Failed()) return read;
    secondIndex_ = r;
    thirdIndex_ = kEmpty;
  }
  if (thirdIndex_ != q) {
    thirdIndex_ = kEmpty;
    const Common::Error read = LoadMapBlock(second_[q % per], third_);
    if (read.Failed()) return read;
    thirdIndex_ = q;
  }
  return BlockSector(third_[block % per], sector);
}

Common::Error ReadBlocks(LoaderAreaMap& map, void* buffer, uint32_t first, uint32_t count) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint32_t spb = map.SectorsPerBlock();
  for (uint32_t n = 0; n < count; ++n) {
    uint64_t sector = 0;
    const Common::Error mapped = map.MapBlock(first + n, sector);
    if (mapped.Failed()) return mapped;
    const Common::Error read = map.Device()->IoOp(Fdisk::DiskOp::Read, sector, out, spb);
    if (read.Failed()) return read;
    out += static_cast<size_t>(spb) * 512;
  }
  return Common::Error();
}

Common::Error WriteBlocks(LoaderAreaMap& map, const void* buffer, uint32_t first, uint32_t count) {
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  const uint32_t spb = map.SectorsPerBlock();
  for (uint32_t n = 0; n < count; ++n) {
    uint64_t sector = 0;
    const Common::Error mapped = map.MapBlock(first + n, sector);
    if (mapped.Failed()) return mapped;
    const Common::Error written =
        map.Device()->IoOp(Fdisk::DiskOp::Write, sector, const_cast<uint8_t*>(in), spb);
    if (written.Failed()) return written;
    // Each block on the disk before the next is written: a failed barrier
    // fails the write.
    const Common::Error flushed = map.Device()->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
    if (flushed.Failed()) return flushed;
    in += static_cast<size_t>(spb) * 512;
  }
  return Common::Error();
}

Common::Error ReadDirectory(LoaderAreaMap& map, std::vector<LoaderDirEntry>& entries) {
  if (!map.DirectoryFits()) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  const uint32_t perBlock = map.SectorsPerBlock() * 16;
  std::vector<uint8_t> block(static_cast<size_t>(map.BlockBytes()));
  for (uint32_t d = 0; d < map.RootBlocks(); ++d) {
    const Common::Error read = ReadBlocks(map, block.data(), map.RootBlock() + d, 1);
    if (read.Failed()) return read;
    for (uint32_t k = 0; k < perBlock; ++k) {
      const uint8_t* raw = block.data() + static_cast<size_t>(k) * DirEntryField::kBytes;
      if (raw[0] == 0) return Common::Error();
      LoaderDirEntry entry;
      std::memcpy(entry.bytes.data(), raw, DirEntryField::kBytes);
      entries.push_back(entry);
    }
  }
  return Common::Error();
}

Common::Error FindEntryByFirstBlock(LoaderAreaMap& map, std::vector<uint8_t>& blockBuffer, uint32_t firstBlock,
                                    uint32_t& directoryBlock, int32_t& index) {
  index = -1;
  if (!map.DirectoryFits()) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  const uint32_t perBlock = map.SectorsPerBlock() * 16;
  blockBuffer.assign(static_cast<size_t>(map.BlockBytes()), 0);
  for (uint32_t d = 0; d < map.RootBlocks(); ++d) {
    const Common::Error read = ReadBlocks(map, blockBuffer.data(), map.RootBlock() + d, 1);
    if (read.Failed()) return read;
    for (uint32_t k = 0; k < perBlock; ++k) {
      LoaderDirEntry entry;
      std::memcpy(entry.bytes.data(), blockBuffer.data() + static_cast<size_t>(k) * DirEntryField::kBytes,
                  DirEntryField::kBytes);
      if (entry.bytes[0] == 0) return Common::Error();
      if (entry.FirstBlock() == firstBlock) {
        directoryBlock = map.RootBlock() + d;
        index = static_cast<int32_t>(k);
        return Common::Error();
      }
    }
  }
  return Common::Error();
}

}  // namespace LoaderActivator
