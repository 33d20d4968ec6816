// The engine over catalogs xorriso made: walked against the checker's own
// reading, then 20,000 file and thread records go in, half come out, and
// after the write-back the checker and 7-Zip read the result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/hfsplus/btree/bitmap.h"
#include "fsdrivers/hfsplus/btree/btree.h"
#include "fsdrivers/hfsplus/btree/extents_overflow_file.h"
#include "fsdrivers/hfsplus/special_file.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/resizer/hfsplus/support/btree_node_check.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kHeaderAt = 1024;
constexpr uint32_t kAllocationFork = 112, kExtentsFork = 192, kCatalogFork = 272;

// A special file of a volume held in memory, through the eight extents of
// its fork in the volume header; it grows by blocks the allocation file
// marks free, found with the driver's Bitmap. The driver's journaled
// special file and allocation file replace it.
class VolumeTreeFile : public hfsplus::SpecialFile {
 public:
  VolumeTreeFile(Bytes& volume, uint32_t forkAt) : volume_(volume), forkAt_(forkAt) {
    blockSize_ = Common::GetBE32(Header() + 40);
  }
  uint64_t GetSize() const override { return Common::GetBE64(Fork()); }
  void Read(void* buffer, uint64_t offset, uint32_t length) override {
    for (uint32_t done = 0; done < length;) {
      const uint64_t at = Place(offset + done);
      const uint32_t n = std::min<uint64_t>(length - done, blockSize_ - (offset + done) % blockSize_);
      std::memcpy(static_cast<uint8_t*>(buffer) + done, volume_.data() + at, n);
      done += n;
    }
  }
  void Write(const void* buffer, uint64_t offset, uint32_t length) override {
    for (uint32_t done = 0; done < length;) {
      const uint64_t at = Place(offset + done);
      const uint32_t n = std::min<uint64_t>(length - done, blockSize_ - (offset + done) % blockSize_);
      std::memcpy(volume_.data() + at, static_cast<const uint8_t*>(buffer) + done, n);
      done += n;
    }
  }
  bool Extend(uint64_t size) override {
    if (size <= GetSize()) return true;
    const uint32_t have = Common::GetBE32(Fork() + 12);
    const uint32_t need = static_cast<uint32_t>((size + blockSize_ - 1) / blockSize_) - have;
    const uint32_t total = Common::GetBE32(Header() + 44);
    Bytes bits((total + 7) / 8);
    VolumeTreeFile allocation(volume_, kAllocationFork);
    allocation.Read(bits.data(), 0, static_cast<uint32_t>(bits.size()));
    hfsplus::Bitmap map(bits.data(), static_cast<uint32_t>(bits.size()), total);
    const hfsplus::BlockArea got = map.FindFreeArea(need, hfsplus::BlockArea(1, total - 1));
    if (got.Length() < need) return false;
    const hfsplus::BlockArea taken(got.start, got.start + need - 1);
    map.SetRange(taken, true);
    allocation.Write(map.Bytes().At(0), 0, static_cast<uint32_t>(bits.size()));
    std::memset(volume_.data() + static_cast<uint64_t>(taken.start) * blockSize_, 0,
                static_cast<uint64_t>(need) * blockSize_);
    uint8_t* extents = Fork() + 16;
    int last = 7;
    while (last >= 0 && Common::GetBE32(extents + 8 * last + 4) == 0) --last;
    if (last >= 0 && Common::GetBE32(extents + 8 * last) + Common::GetBE32(extents + 8 * last + 4) == taken.start) {
      Common::PutBE32(extents + 8 * last + 4, Common::GetBE32(extents + 8 * last + 4) + need);
    } else {
      if (last == 7) return false;
      Common::PutBE32(extents + 8 * (last + 1), taken.start);
      Common::PutBE32(extents + 8 * (last + 1) + 4, need);
    }
    Common::PutBE32(Fork() + 12, have + need);
    Common::PutBE64(Fork(), static_cast<uint64_t>(have + need) * blockSize_);
    Common::PutBE32(Header() + 48, Common::GetBE32(Header() + 48) - need);
    return true;
  }
  void Barrier() override {}
  bool IsReadOnly() const override { return false; }

 private:
  uint8_t* Header() const { return volume_.data() + kHeaderAt; }
  uint8_t* Fork() const { return Header() + forkAt_; }
  uint64_t Place(uint64_t offset) const {
    uint64_t block = offset / blockSize_;
    const uint8_t* extents = Fork() + 16;
    for (int i = 0; i < 8; ++i) {
      const uint32_t start = Common::GetBE32(extents + 8 * i), count = Common::GetBE32(extents + 8 * i + 4);
      if (block < count) return (start + block) * blockSize_ + offset % blockSize_;
      block -= count;
    }
    throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  }
  Bytes& volume_;
  uint32_t forkAt_;
  uint32_t blockSize_;
};

Bytes Units(const std::string& ascii) {
  Bytes u(2 + 2 * ascii.size());
  Common::PutBE16(u.data(), static_cast<uint16_t>(ascii.size()));
  for (size_t i = 0; i < ascii.size(); ++i) Common::PutBE16(u.data() + 2 + 2 * i, static_cast<uint8_t>(ascii[i]));
  return u;
}

Bytes CatalogKey(uint32_t parent, const Bytes& units) {
  Bytes key(6);
  Common::PutBE32(key.data() + 2, parent);
  key.insert(key.end(), units.begin(), units.end());
  Common::PutBE16(key.data(), static_cast<uint16_t>(key.size() - 2));
  return key;
}

// An empty regular file's record and its thread, as the format lays them.
void FilePair(uint32_t parent, uint32_t id, const std::string& name, Bytes& fileKey, Bytes& file, Bytes& threadKey,
              Bytes& thread) {
  const Bytes units = Units(name);
  fileKey = CatalogKey(parent, units);
  file.assign(248, 0);
  Common::PutBE16(file.data(), 2);
  Common::PutBE32(file.data() + 8, id);
  Common::PutBE16(file.data() + 32 + 10, 0100644);
  threadKey = CatalogKey(id, Units(""));
  thread.assign(8, 0);
  Common::PutBE16(thread.data(), 4);
  Common::PutBE32(thread.data() + 4, parent);
  thread.insert(thread.end(), units.begin(), units.end());
}

Bytes ReadWhole(const std::string& path) { return HfsChecker::ReadFile(path); }

TEST(BTreeImages, XorrisoCatalogsWalkedFilledAndListed) {
  for (const char* tool : {"xorriso", "7z"})
    ASSERT_EQ(TestSupport::RunProgram({"sh", "-c", std::string("command -v ") + tool}).status, 0) << tool << " is needed";
  struct Case {
    uint32_t blockSize;
    bool hfsx;
  } cases[] = {{512, false}, {2048, true}};
  TestSupport::TempDir dir("hfsplus-btree-images");
  const std::string tree = HfsImages::MakeTree(dir, false);
  for (const Case& c : cases) {
    SCOPED_TRACE("block size " + std::to_string(c.blockSize) + (c.hfsx ? " HFSX" : " HFS+"));
    const std::string volumePath = dir / ("vol" + std::to_string(c.blockSize));
    ASSERT_TRUE(HfsImages::MakeVolume(dir, tree, c.blockSize, "ENGINE", volumePath));
    uint32_t many = 0;
    {
      HfsChecker::VolumeEditor editor(volumePath);
      editor.FreeUnowned();
      editor.Grow(24u * 1024 * 1024 / c.blockSize);
      editor.Fragment(HfsImages::kFragmentedFile, 12);
      if (c.hfsx) editor.MakeHfsx(false);
      many = editor.FolderId("many");
      editor.Save();
    }
    const auto listedBefore = HfsImages::SevenZipListing(volumePath, "ENGINE");
    ASSERT_FALSE(listedBefore.empty());
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(volumePath);
    Bytes volume = ReadWhole(volumePath);
    // The fragmented file's extents past its eight, as the walk found them.
    {
      const HfsChecker::Item* fragmented = walk.Find(HfsImages::kFragmentedFile);
      ASSERT_NE(fragmented, nullptr);
      ASSERT_GT(fragmented->dataExtents.size(), 8u);
      VolumeTreeFile extentsFile(volume, kExtentsFork);
      hfsplus::ExtentsOverflowFile overflow(extentsFile);
      hfsplus::ExtentsDescriptorArray list;
      overflow.AppendForkExtents(fragmented->id, hfsplus::kDataForkType, list);
      ASSERT_EQ(list.Extents().size(), fragmented->dataExtents.size() - 8);
      for (size_t i = 0; i < list.Extents().size(); ++i) {
        EXPECT_EQ(list.Extents()[i].startBlock, fragmented->dataExtents[8 + i].start);
        EXPECT_EQ(list.Extents()[i].blockCount, fragmented->dataExtents[8 + i].count);
      }
    }
    const hfsplus::KeyOrder order = c.hfsx ? hfsplus::KeyOrder::kCatalogBinary : hfsplus::KeyOrder::kCatalogCaseInsensitive;
    const BTreeCheck::KeyKind kind = c.hfsx ? BTreeCheck::KeyKind::CatalogBinary : BTreeCheck::KeyKind::CatalogFolding;
    VolumeTreeFile catalog(volume, kCatalogFork);
    Bytes catalogBytes(catalog.GetSize());
    catalog.Read(catalogBytes.data(), 0, static_cast<uint32_t>(catalogBytes.size()));
    const uint16_t nodeSize = Common::GetBE16(catalogBytes.data() + 32);
    const BTreeCheck::TreeReport first = BTreeCheck::CheckTree(catalogBytes, nodeSize, kind);
    ASSERT_EQ(first.error, "");
    // The engine's walk is the checker's reading, record for record.
    {
      hfsplus::BTree engine(catalog, order);
      size_t i = 0;
      engine.Walk([&](const uint8_t* key, uint16_t keySize, const uint8_t* data, uint16_t dataSize) {
        EXPECT_LT(i, first.leaves.size());
        if (i < first.leaves.size()) {
          EXPECT_EQ(Bytes(key, key + keySize), first.leaves[i].first) << "record " << i;
          EXPECT_EQ(Bytes(data, data + dataSize), first.leaves[i].second) << "record " << i;
        }
        ++i;
        return true;
      });
      EXPECT_EQ(i, first.leaves.size());
    }
    // 20,000 records in, every second pair out, then written back.
    uint32_t nextId = Common::GetBE32(volume.data() + kHeaderAt + 64);
    std::map<std::string, int64_t> expected = listedBefore;
    {
      hfsplus::BTree engine(catalog, order);
      std::vector<std::pair<Bytes, Bytes>> pairs;
      for (uint32_t i = 0; i < 10000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%05u", i);
        Bytes fileKey, file, threadKey, thread;
        FilePair(many, nextId + i, name, fileKey, file, threadKey, thread);
        engine.InsertRecord(fileKey.data(), static_cast<uint16_t>(fileKey.size()), file.data(), 248);
        engine.InsertRecord(threadKey.data(), static_cast<uint16_t>(threadKey.size()), thread.data(),
                            static_cast<uint16_t>(thread.size()));
        if (i % 2) {
          pairs.emplace_back(fileKey, threadKey);
        } else {
          expected[std::string("many/") + name] = 0;
        }
      }
      for (const auto& pair : pairs) {
        ASSERT_TRUE(engine.DeleteRecord(pair.first.data()));
        ASSERT_TRUE(engine.DeleteRecord(pair.second.data()));
      }
      engine.Flush();
    }
    uint8_t* header = volume.data() + kHeaderAt;
    Common::PutBE32(header + 64, nextId + 10000);
    Common::PutBE32(header + 32, Common::GetBE32(header + 32) + 5000);
    std::memcpy(volume.data() + volume.size() - 1024, header, 512);
    catalogBytes.assign(catalog.GetSize(), 0);
    catalog.Read(catalogBytes.data(), 0, static_cast<uint32_t>(catalogBytes.size()));
    const BTreeCheck::TreeReport after = BTreeCheck::CheckTree(catalogBytes, nodeSize, kind);
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.leaves.size(), first.leaves.size() + 10000);
    HfsChecker::WriteFile(volumePath, volume);
    EXPECT_EQ(HfsImages::SevenZipListing(volumePath, "ENGINE"), expected);
  }
}

}  // namespace
