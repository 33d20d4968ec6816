// The allocation file over a small volume in memory: where growing files
// look for space, what a reallocation leaves allocated, the header's free
// count and allocation hint, and the refusals that change no bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/hfsplus/allocation_file.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "tests/fakes/fake_hfsplus_volume.h"
#include "tests/fsdrivers/hfsplus/btree_test_support.h"
#include "tests/fsdrivers/hfsplus/special_file_support.h"

namespace {

using namespace hfsplus;
using hfsplus_test::CodeOf;
using Bytes = std::vector<uint8_t>;
using Runs = std::vector<ExtentDescriptor>;

// The free runs the tests shape all lie within blocks 20-253, so freeing them never gives away a
// header or a tree, and 255 is the last valid block.
constexpr uint32_t kTotal = 256;  // blocks 0-19 and 254-255 hold headers and trees
// An ordinary file's id; 3, 4, 6 and 8 name special files, for which allocation is refused.
constexpr uint32_t kFileId = 20;

ExtentsDescriptorArray List(const Runs& runs) {
  ExtentsDescriptorArray list;
  for (const ExtentDescriptor& e : runs) list.Append(e);
  return list;
}

Runs RunsOf(const ExtentsDescriptorArray& list) { return list.Extents(); }

bool operator==(const ExtentDescriptor& a, const ExtentDescriptor& b) {
  return a.startBlock == b.startBlock && a.blockCount == b.blockCount;
}

// Lists are compared as text such as "{40,15}{200,3}", so a failed expectation prints both sides
// and the order of the extents counts as well as their sizes.
std::string Show(const Runs& runs) {
  std::string s;
  for (const ExtentDescriptor& e : runs) s += "{" + std::to_string(e.startBlock) + "," + std::to_string(e.blockCount) + "}";
  return s;
}

// A volume whose only free blocks are the given runs.
struct Shaped {
  // The map is first filled by allocating every free block to a throwaway id, then the wanted runs
  // are freed. Both steps go through the allocation file itself, so the header's free count
  // follows the bits without being set by hand.
  explicit Shaped(const Runs& free) : bytes(hfsplus_test::SmallVolume({512, kTotal, 512, 8, false, false})) {
    open = std::make_unique<hfsplus_test::OpenVolume>(bytes);
    AllocationFile& a = *open->real;
    ExtentsDescriptorArray all;
    EXPECT_TRUE(a.Allocate(99, a.FreeBlocks(), all));
    a.FreeExtents(List(free));
  }
  AllocationFile& File() { return *open->real; }
  uint32_t HeaderFree() { return Common::GetBE32(open->volume.VolumeHeader() + kHeaderFreeBlocks); }
  // One entry per block, so a refused call can be held to the exact map that stood before it.
  Bytes Bits() {
    Bytes bits(kTotal);
    for (uint32_t b = 0; b < kTotal; ++b) bits[b] = File().IsAllocated(b);
    return bits;
  }
  // Declared before `open` so that it is destroyed after it: the volume works on this buffer, and
  // the flush test reads the written header straight from it.
  Bytes bytes;
  std::unique_ptr<hfsplus_test::OpenVolume> open;
};

// The file's own extents guide the search. With {40,10} and free runs {20,9} and {200,3}, six
// blocks come as {200,3} from behind the last extent, then {20,3} from the volume's start. Free
// space between the first and last extent is not reachable, so ten free blocks at 100 do not help
// a file holding {30,10} and {200,10}.
TEST(AllocationFile, GrowingFilesSearchBehindTheirLastExtentThenBeforeTheirFirst) {
  struct Case {
    const char* what;
    Runs free, file;
    uint32_t blocks;
    bool ok;
    // The whole list after the call, old extents included; in the refused cases it equals `file`,
    // as a refusal must not leave a partly grown list.
    Runs after;
  } cases[] = {
      {"no extents: the whole volume", {{50, 10}, {100, 5}}, {}, 12, true, {{50, 10}, {100, 2}}},
      {"a run right behind the last extent merges", {{20, 9}, {50, 10}}, {{40, 10}}, 5, true, {{40, 15}}},
      {"behind first, then from the start", {{20, 9}, {200, 3}}, {{40, 10}}, 6, true, {{40, 10}, {200, 3}, {20, 3}}},
      {"last extent at the volume's end", {{20, 10}}, {{246, 10}}, 3, true, {{246, 10}, {20, 3}}},
      {"the whole free count when reachable", {{100, 10}}, {{30, 10}}, 10, true, {{30, 10}, {100, 10}}},
      {"space between first and last is not used", {{100, 10}}, {{30, 10}, {200, 10}}, 10, false, {{30, 10}, {200, 10}}},
      {"more than is free", {{100, 10}}, {}, 11, false, {}},
      {"nothing asked", {{100, 10}}, {}, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shaped v(c.free);
    const Bytes before = v.Bits();
    const uint32_t freeBefore = v.HeaderFree();
    ExtentsDescriptorArray file = List(c.file);
    // Set by hand because building the shape allocates, and a successful allocation clears the
    // flag. Only from a set flag can the checks below tell a success, which clears it, from a
    // refusal, which leaves it.
    v.open->volume.cleanFlags |= kCleanAllocation;
    ASSERT_EQ(v.File().Allocate(kFileId, c.blocks, file), c.ok);
    EXPECT_EQ(Show(RunsOf(file)), Show(c.after));
    if (!c.ok) {
      EXPECT_EQ(v.Bits(), before);
      EXPECT_EQ(v.HeaderFree(), freeBefore);
      EXPECT_TRUE(v.open->volume.cleanFlags & kCleanAllocation);
      continue;
    }
    EXPECT_EQ(v.HeaderFree(), freeBefore - c.blocks);
    EXPECT_EQ(v.HeaderFree(), v.File().FreeBlocks());
    EXPECT_FALSE(v.open->volume.cleanFlags & kCleanAllocation);
    // The list holds the old extents too. They were never among the free runs, so they must still
    // be allocated next to the new ones.
    for (const ExtentDescriptor& e : file.Extents())
      for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b) EXPECT_TRUE(v.File().IsAllocated(b)) << b;
  }
}

// A reallocation leaves the old blocks allocated until the caller has moved
// the data and put the new list in place; a failed move gives the new ones
// back instead.
TEST(AllocationFile, ReallocationKeepsTheOldExtentsUntilTheCallerFreesThem) {
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "move failed");
    Shaped v({{100, 30}});
    const ExtentsDescriptorArray old = List({{40, 10}});
    // The count is what the file grows by, not its new size: 10 old blocks plus 5 give one new run
    // of 15. The 30 free blocks drop to 15, since the old ten are not yet given back.
    const ExtentsDescriptorArray fresh = v.File().Reallocate(kFileId, 5, old);
    ASSERT_EQ(Show(RunsOf(fresh)), Show({{100, 15}}));
    for (uint32_t b = 40; b < 50; ++b) EXPECT_TRUE(v.File().IsAllocated(b)) << b;
    EXPECT_EQ(v.HeaderFree(), 15u);
    // The caller frees exactly one of the two lists: the old one after a good move, the new one
    // after a failed move. Freeing neither would leak blocks, and freeing both would leave the
    // file's data in free space.
    v.File().FreeExtents(moved ? old : fresh);
    const ExtentsDescriptorArray& kept = moved ? fresh : old;
    const ExtentsDescriptorArray& gone = moved ? old : fresh;
    for (const ExtentDescriptor& e : kept.Extents())
      for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b) EXPECT_TRUE(v.File().IsAllocated(b));
    for (const ExtentDescriptor& e : gone.Extents())
      for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; ++b) EXPECT_FALSE(v.File().IsAllocated(b));
    EXPECT_EQ(v.HeaderFree(), v.File().FreeBlocks());
  }
  // Growing by one needs 11 blocks for the full copy and only 10 are free. The answer is an empty
  // list and not an exception, so a caller has to test for it before moving data.
  Shaped full({{100, 10}});
  const Bytes before = full.Bits();
  EXPECT_TRUE(full.File().Reallocate(kFileId, 1, List({{40, 10}})).Extents().empty());
  EXPECT_EQ(full.Bits(), before);
}

TEST(AllocationFile, RefusalsChangeNoBit) {
  struct Case {
    const char* what;
    uint32_t code;
    std::function<void(Shaped&)> act;
  } cases[] = {
      {"allocate for a special file", 0x4000E,
       [](Shaped& v) {
         // Each id is checked on both calls here, inside the action. CodeOf takes in those
         // exceptions, so the action throws the same code itself at the end to meet the outer
         // check, which expects one.
         for (uint32_t id : {3u, 4u, 6u, 8u}) {
           ExtentsDescriptorArray e;
           EXPECT_EQ(CodeOf([&] { v.File().Allocate(id, 1, e); }), 0x4000Eu) << id;
           EXPECT_EQ(CodeOf([&] { v.File().Reallocate(id, 1, e); }), 0x4000Eu) << id;
         }
         throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
       }},
      {"read-only volume", 0x4000C,
       [](Shaped& v) {
         v.open->volume.readOnly = true;
         ExtentsDescriptorArray e;
         v.File().Allocate(kFileId, 1, e);
       }},
      {"guide extent past the volume", 0x4000D,
       [](Shaped& v) {
         // Block 300 lies past the 256 of the volume. The list passed in steers the search, so a
         // bad extent in it is refused even though ten blocks are free.
         ExtentsDescriptorArray e = List({{300, 2}});
         v.File().Allocate(kFileId, 1, e);
       }},
      {"freeing past the volume", 0x4000D, [](Shaped& v) { v.File().FreeExtents(List({{250, 10}})); }},
      {"freeing a free block", 0x4000D, [](Shaped& v) { v.File().FreeExtents(List({{100, 1}})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new volume for each case, with free blocks to spare, so a refusal cannot come from lack of
    // space or from an earlier case's changes.
    Shaped v({{100, 10}});
    const Bytes before = v.Bits();
    const uint32_t freeBefore = v.HeaderFree();
    EXPECT_EQ(CodeOf([&] { c.act(v); }), c.code);
    EXPECT_EQ(v.Bits(), before);
    EXPECT_EQ(v.HeaderFree(), freeBefore);
  }
  // Not loaded, and a volume of no blocks.
  Bytes bytes = hfsplus_test::SmallVolume({512, kTotal, 512, 8, false, false});
  fakes::FakeHfsPlusVolume volume(bytes);
  SpecialFileWithBTreeFactory factory(volume);
  auto extents = factory.CreateExtentsOverflowFile();
  AllocationFile unloaded(volume, factory.CreateAllocationFile(*extents));
  ExtentsDescriptorArray e;
  EXPECT_EQ(CodeOf([&] { unloaded.Allocate(kFileId, 1, e); }), 0x4000Du);
  EXPECT_EQ(CodeOf([&] { unloaded.Flush(); }), 0x4000Du);
  // Made while the header still has its real total; the block count is zeroed only afterwards, so
  // the refusal measured is that of the AllocationFile constructor.
  auto fork = factory.CreateAllocationFile(*extents);
  Common::PutBE32(volume.VolumeHeader() + kHeaderTotalBlocks, 0);
  EXPECT_EQ(CodeOf([&] { AllocationFile none(volume, std::move(fork)); }), 0x4000Eu);
}

// Flush writes the bits and the first free block as the hint (the total on a
// full volume), and leaves the file clean; the bits read back from the disk.
TEST(AllocationFile, FlushWritesTheBitsAndTheHint) {
  struct Case {
    Runs free;
    uint32_t hint;
  } cases[] = {{{{100, 10}, {200, 1}}, 100}, {{}, kTotal}};
  // With 100-109 and 200 free the hint is 100, the lowest free block. With nothing free it is 256,
  // one past the last block.
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.free));
    Shaped v(c.free);
    v.open->Flush();
    EXPECT_FALSE(v.File().IsDirty());
    EXPECT_TRUE(v.open->volume.cleanFlags & kCleanAllocation);
    EXPECT_EQ(Common::GetBE32(v.bytes.data() + 1024 + kHeaderNextAllocation), c.hint);
    EXPECT_EQ(Common::GetBE32(v.bytes.data() + 1024 + kHeaderFreeBlocks), v.File().FreeBlocks());
    // A second volume opened over the same buffer sees just what the flush wrote, so equal bits
    // show that the map reached the disk and not only memory.
    hfsplus_test::OpenVolume again(v.bytes);
    for (uint32_t b = 0; b < kTotal; ++b) ASSERT_EQ(again.real->IsAllocated(b), v.File().IsAllocated(b)) << b;
    // Giving back nothing keeps it clean and writes nothing.
    const uint32_t writes = again.volume.writes;
    again.real->FreeExtents(ExtentsDescriptorArray());
    again.real->Flush();
    EXPECT_TRUE(again.volume.cleanFlags & kCleanAllocation);
    EXPECT_EQ(again.volume.writes, writes);
  }
  // A read-only volume's flush writes nothing.
  Shaped ro({{100, 10}});
  // The shape was built without a flush, so the bits have changed since the volume was opened when
  // the read-only flush is asked for.
  ro.open->volume.readOnly = true;
  const Bytes before = ro.bytes;
  ro.File().Flush();
  EXPECT_EQ(ro.bytes, before);
}

}  // namespace
