// The block cache over a file image: locks up to half its capacity, a
// wrap of read-only loads writes nothing, modified blocks go to their
// write-back target in ascending order, the loading call keeps its buffer
// across the wrap, locked entries stay, and no change handed out is lost
// when its entry is reused before a flush.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resizer/framework/errors.h"
#include "resizer/reiserfs/reiser4_block_cache.h"
#include "resizer/reiserfs/reiser4_processor.h"
#include "tests/resizer/reiserfs/reiser4_test_support.h"

namespace {

using namespace Reiser4TestSupport;
using resizer::BlockCache;
using resizer::Reiser4Processor;

class Reiser4BlockCache : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSparse(image_, 2 * kMiB);
    // Block b starts with its own number.
    for (uint32_t b = 0; b < 512; ++b) {
      std::vector<uint8_t> bytes(4, 0);
      Common::PutLE32(bytes.data(), b);
      WriteBytes(image_, uint64_t{b} * kBlock, bytes);
    }
  }
  // Block writes in the order made, as block numbers.
  std::vector<uint64_t> WrittenBlocks(const Opened<Reiser4Processor>& o) const {
    std::vector<uint64_t> blocks;
    for (const auto& request : o.disk.Requests())
      if (request.op == Fdisk::DiskOp::Write) blocks.push_back(request.first / 8);
    return blocks;
  }
  Opened<Reiser4Processor>& Open() {
    opened_.reset(new Opened<Reiser4Processor>(image_, 512, true));
    // A placement of whole 4096-byte blocks is all the cache needs.
    resizer::PartitionInformation record;
    record.SectorSize = 512;
    record.FSSize = record.Size = 4096;
    record.BlockSize = 8;
    record.BlockCount = 512;
    opened_->processor.SetPartitionInformation(record);
    return *opened_;
  }
  TestSupport::TempDir dir_{"corvane-reiser4-cache"};
  std::string image_ = dir_ / "cache.img";
  std::unique_ptr<Opened<Reiser4Processor>> opened_;
};

TEST_F(Reiser4BlockCache, HalfTheEntriesAndOneMoreCanBeLocked) {
  Opened<Reiser4Processor>& o = Open();
  BlockCache cache(o.processor, 128);
  for (uint32_t b = 1; b <= 66; ++b) cache.Get(b, BlockCache::kClean);
  for (uint32_t b = 1; b <= 65; ++b) cache.Lock(b, true);
  EXPECT_EQ(cache.LockedCount(), 65u);
  try {
    cache.Lock(66, true);
    ADD_FAILURE() << "locked a 66th";
  } catch (const Common::Error& e) {
    EXPECT_NE(TextOf(e).find("Internal error: Cache block lock failure"), std::string::npos) << TextOf(e);
  }
  // Unlocking counts down; a block not in the cache is ignored.
  cache.Lock(1, false);
  cache.Lock(400, true);
  EXPECT_EQ(cache.LockedCount(), 64u);
}

TEST_F(Reiser4BlockCache, ReadOnlyLoadsWrapWithoutWriting) {
  Opened<Reiser4Processor>& o = Open();
  BlockCache cache(o.processor, 128);
  for (uint32_t b = 1; b <= 129; ++b) {
    const uint8_t* data = cache.Get(b, BlockCache::kClean);
    ASSERT_EQ(Common::GetLE32(data), b);
  }
  EXPECT_TRUE(WrittenBlocks(o).empty());
}

TEST_F(Reiser4BlockCache, ChangesGoToTheirTargetsInAscendingOrder) {
  Opened<Reiser4Processor>& o = Open();
  BlockCache cache(o.processor, 128);
  Common::PutLE32(cache.Get(5, 30), 0xAAAA);
  Common::PutLE32(cache.Get(6, 20), 0xBBBB);
  cache.Get(7, BlockCache::kClean);
  cache.Flush();
  EXPECT_EQ(WrittenBlocks(o), (std::vector<uint64_t>{20, 30}));
  EXPECT_EQ(Common::GetLE32(ReadBytes(image_, 30 * kBlock, 4).data()), 0xAAAAu);
  EXPECT_EQ(Common::GetLE32(ReadBytes(image_, 20 * kBlock, 4).data()), 0xBBBBu);
  EXPECT_EQ(Common::GetLE32(ReadBytes(image_, 5 * kBlock, 4).data()), 5u);
}

TEST_F(Reiser4BlockCache, TheWrappingLoadKeepsItsBufferAndLockedEntriesStay) {
  Opened<Reiser4Processor>& o = Open();
  BlockCache cache(o.processor, 4);
  cache.Get(1, BlockCache::kClean);
  cache.Lock(1, true);
  cache.Get(2, 2);
  cache.Get(3, BlockCache::kClean);
  // The fourth entry wraps the ring: the sort must not swap its buffer.
  uint8_t* last = cache.Get(4, BlockCache::kClean);
  EXPECT_EQ(Common::GetLE32(last), 4u);
  for (uint32_t b = 5; b < 20; ++b) EXPECT_EQ(Common::GetLE32(cache.Get(b, BlockCache::kClean)), b);
  // Block 1 was never replaced: changing it is changing the cached copy.
  Common::PutLE32(cache.Get(1, 1), 0x1111);
  EXPECT_EQ(Common::GetLE32(cache.Get(1, BlockCache::kClean)), 0x1111u);
}

TEST_F(Reiser4BlockCache, AChangeIsWrittenBeforeItsEntryIsReused) {
  Opened<Reiser4Processor>& o = Open();
  BlockCache cache(o.processor, 4);
  for (uint32_t b = 1; b <= 4; ++b) cache.Get(b, BlockCache::kClean);
  // After the wrap: a change to an entry the cursor has yet to reach.
  Common::PutLE32(cache.Get(3, 3), 0x3333);
  for (uint32_t b = 10; b < 14; ++b) cache.Get(b, BlockCache::kClean);
  EXPECT_EQ(Common::GetLE32(ReadBytes(image_, 3 * kBlock, 4).data()), 0x3333u);
  // A read-only look at a changed entry writes it first, then leaves it clean.
  Common::PutLE32(cache.Get(12, 12), 0x1212);
  cache.Get(12, BlockCache::kClean);
  EXPECT_EQ(Common::GetLE32(ReadBytes(image_, 12 * kBlock, 4).data()), 0x1212u);
}

}  // namespace
