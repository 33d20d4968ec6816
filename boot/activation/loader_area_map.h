#pragma once
// One copy of the loader area: a header sector names a three-level block
// map and a root directory of 32-byte entries; a file is a run of
// consecutive logical blocks. The map keeps one second-level and one
// third-level map block, so a walk over consecutive blocks reads each map
// block once.
#include <array>
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace LoaderActivator {

class LoaderBootSector;

namespace AreaHeader {
constexpr size_t kBase = 4;
constexpr size_t kRootBlock = 16;
constexpr size_t kSectorsPerBlock = 20;
constexpr size_t kRootBlocks = 22;
constexpr size_t kFirstLevel = 24;
constexpr uint32_t kFirstLevelEntries = 122;
}  // namespace AreaHeader

namespace DirEntryField {
constexpr size_t kBytes = 32;
constexpr size_t kName = 0;
constexpr size_t kNameBytes = 11;
constexpr size_t kFirstHigh = 20;
constexpr size_t kFirstLow = 26;
constexpr size_t kSize = 28;
}  // namespace DirEntryField

struct LoaderDirEntry {
  std::array<uint8_t, DirEntryField::kBytes> bytes{};

  uint32_t FirstBlock() const;
  uint32_t Size() const;
  void SetSize(uint32_t size);
};

class LoaderAreaMap {
 public:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  // which 0 is the first copy (slot 0), which 8 the second (slot 8).
  void Load(const LoaderBootSector& bootSector, uint32_t which);
  Common::Error MapBlock(uint32_t block, uint64_t& sector);

  bool IsLoaded() const { return static_cast<bool>(device_); }
  // False when the header's block size leaves no block to map.
  bool Usable() const { return !second_.empty(); }
  // A root directory longer than the partition is no directory.
  bool DirectoryFits() const;
  const boost::shared_ptr<Fdisk::SimpleDisk>& Device() const { return device_; }
  uint32_t PartitionStart() const { return partitionStart_; }
  uint32_t HeaderIndex() const { return headerIndex_; }
  uint32_t SectorsPerBlock() const;
  uint32_t BlockBytes() const { return SectorsPerBlock() * 512; }
  uint32_t RootBlock() const;
  uint32_t RootBlocks() const;
  const std::array<uint8_t, 512>& Header() const { return header_; }

 private:
  Common::Error LoadMapBlock(uint32_t block, std::vector<uint32_t>& cache);
  // The first sector of area block `block`, refused outside the partition.
  Common::Error BlockSector(uint32_t block, uint64_t& sector) const;

  boost::shared_ptr<Fdisk::SimpleDisk> device_;
  uint32_t partitionStart_ = 0;
  uint32_t headerIndex_ = 0;
  std::array<uint8_t, 512> header_{};
  std::vector<uint32_t> second_;
  uint32_t secondIndex_ = kEmpty;
  std::vector<uint32_t> third_;
  uint32_t thirdIndex_ = kEmpty;
};

Common::Error ReadBlocks(LoaderAreaMap& map, void* buffer, uint32_t first, uint32_t count);
Common::Error WriteBlocks(LoaderAreaMap& map, const void* buffer, uint32_t first, uint32_t count);
Common::Error ReadDirectory(LoaderAreaMap& map, std::vector<LoaderDirEntry>& entries);
Common::Error FindEntryByFirstBlock(LoaderAreaMap& map, std::vector<uint8_t>& blockBuffer, uint32_t firstBlock,
                                    uint32_t& directoryBlock, int32_t& index);

}  // namespace LoaderActivator
