#pragma once
// A small HFS+ volume laid out in memory for the special-file tests: the
// headers, the allocation bitmap, an extents overflow file and a catalog of
// empty trees, and optionally an attributes file.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/allocation_file.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "tests/fakes/fake_hfsplus_volume.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"

namespace hfsplus_test {

struct VolumeLayout {
  uint32_t blockSize = 512;
  uint32_t totalBlocks = 4096;
  uint16_t nodeSize = 512;
  uint32_t treeNodes = 8;  // of each tree
  bool attributes = false;
  bool hfsx = false;
};

inline std::vector<uint8_t> SmallVolume(const VolumeLayout& l) {
  std::vector<uint8_t> v(static_cast<size_t>(l.blockSize) * l.totalBlocks, 0);
  uint8_t* h = v.data() + 1024;
  Common::PutBE16(h, l.hfsx ? 0x4858 : 0x482B);
  Common::PutBE16(h + 2, l.hfsx ? 5 : 4);
  Common::PutBE32(h + 40, l.blockSize);
  Common::PutBE32(h + 44, l.totalBlocks);
  Common::PutBE32(h + 60, 4 * l.blockSize);
  // Blocks of the first 1536 bytes and of the last 1024 are the headers'.
  uint32_t next = (1536 + l.blockSize - 1) / l.blockSize;
  std::vector<bool> used(l.totalBlocks, false);
  for (uint32_t b = 0; b < next; ++b) used[b] = true;
  for (uint32_t b = l.totalBlocks - (1024 + l.blockSize - 1) / l.blockSize; b < l.totalBlocks; ++b) used[b] = true;
  auto place = [&](uint32_t forkAt, uint32_t bytes) {
    const uint32_t blocks = (bytes + l.blockSize - 1) / l.blockSize;
    Common::PutBE64(h + forkAt, static_cast<uint64_t>(blocks) * l.blockSize);
    Common::PutBE32(h + forkAt + 8, 4 * l.nodeSize);
    Common::PutBE32(h + forkAt + 12, blocks);
    Common::PutBE32(h + forkAt + 16, next);
    Common::PutBE32(h + forkAt + 20, blocks);
    for (uint32_t b = next; b < next + blocks; ++b) used[b] = true;
    const uint32_t at = next;
    next += blocks;
    return at;
  };
  const uint32_t bitmapAt = place(112, (l.totalBlocks + 7) / 8);
  const uint32_t treeBytes = static_cast<uint32_t>(l.nodeSize) * l.treeNodes;
  const std::vector<uint8_t> extents = EmptyTreeImage(l.nodeSize, l.treeNodes, 10);
  const std::vector<uint8_t> catalog = EmptyTreeImage(l.nodeSize, l.treeNodes, 516, l.hfsx ? 0xBC : 0xCF);
  const std::vector<uint8_t> attributes = EmptyTreeImage(l.nodeSize, l.treeNodes, 266);
  std::copy(extents.begin(), extents.end(), v.begin() + static_cast<size_t>(place(192, treeBytes)) * l.blockSize);
  std::copy(catalog.begin(), catalog.end(), v.begin() + static_cast<size_t>(place(272, treeBytes)) * l.blockSize);
  if (l.attributes)
    std::copy(attributes.begin(), attributes.end(),
              v.begin() + static_cast<size_t>(place(352, treeBytes)) * l.blockSize);
  uint32_t free = 0;
  for (uint32_t b = 0; b < l.totalBlocks; ++b) {
    if (used[b])
      v[static_cast<size_t>(bitmapAt) * l.blockSize + b / 8] |= static_cast<uint8_t>(0x80u >> (b % 8));
    else
      ++free;
  }
  Common::PutBE32(h + 48, free);
  std::copy(h, h + 512, v.end() - 1024);
  return v;
}

// The driver's side of a volume held in memory: the factory's files in the
// order the driver opens them, growing through the allocation file. Tests
// that steer where runs go (fragments, refusals) take the fake allocator.
struct OpenVolume {
  explicit OpenVolume(std::vector<uint8_t>& bytes, bool fakeAllocator = false) : volume(bytes) {
    hfsplus::SpecialFileWithBTreeFactory factory(volume);
    extents = factory.CreateExtentsOverflowFile();
    allocationFile = factory.CreateAllocationFile(*extents);
    if (fakeAllocator) {
      allocator = std::make_unique<fakes::FakeHfsPlusAllocationFile>(volume, *allocationFile);
      volume.allocator = allocator.get();
    } else {
      real = std::make_unique<hfsplus::AllocationFile>(volume, std::move(allocationFile));
      real->Load();
      volume.allocator = real.get();
    }
    catalog = factory.CreateCatalogFile(*extents);
    attributes = factory.CreateAttributesFile(*extents);
  }
  // Trees, allocation bits, then both volume headers.
  void Flush() {
    catalog->Flush();
    if (attributes) attributes->Flush();
    extents->Flush();
    if (allocator) allocator->WriteBack();
    if (real) real->Flush();
    volume.SaveHeader();
  }
  fakes::FakeHfsPlusVolume volume;
  std::unique_ptr<hfsplus::ExtentsOverflowFile> extents;
  std::unique_ptr<hfsplus::SpecialFile> allocationFile;
  std::unique_ptr<fakes::FakeHfsPlusAllocationFile> allocator;
  std::unique_ptr<hfsplus::AllocationFile> real;
  std::unique_ptr<hfsplus::SpecialFileWithBTree> catalog, attributes;
};

// A special file's whole content.
inline std::vector<uint8_t> WholeFile(hfsplus::SpecialFile& file) {
  std::vector<uint8_t> bytes(file.GetSize());
  file.Read(bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
  return bytes;
}

}  // namespace hfsplus_test
