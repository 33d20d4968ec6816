// The hive store on its own: opening and repairing the base block, cell
// allocation in the last bin and in new bins, freeing, and what the flush
// writes back.
#include <gtest/gtest.h>

#include "boot/registry/hive_provider.h"
#include "tests/boot/registry/hive_test_support.h"

namespace {

using HiveTest::Bytes;
using HiveTest::Get32;
using HiveTest::Put32;

class HiveStore : public ::testing::Test {
 protected:
  void Write(const Bytes& bytes) { HiveTest::WriteFile(dir_ / "SYSTEM", bytes); }
  Bytes Read() const { return HiveTest::ReadFile(dir_ / "SYSTEM"); }
  boost::shared_ptr<Common::hive_provider> Open(bool readOnly, int* writes = nullptr) {
    HiveTest::HostDirectory directory(dir_.Path(), writes);
    Common::Error error;
    uint64_t root = 0;
    auto store = Common::hive_provider::Open(&directory, u"SYSTEM", readOnly, error, root);
    if (store) EXPECT_EQ(root, HiveTest::kRootCell);
    return store;
  }
  static int32_t CellSize(const Bytes& b, uint64_t cell) { return static_cast<int32_t>(Get32(b, 4096 + cell)); }

  TestSupport::TempDir dir_{"corvane-hive-store"};
};

// The smallest hive's only bin keeps 3928 free bytes after its two cells.
TEST_F(HiveStore, AllocationsTakeTheLastBinOrMakeBinsOfTheRightSize) {
  struct Case {
    uint32_t length;
    uint64_t cell;        // where the cell lands
    int32_t size;         // its size field afterwards
    int32_t following;    // the size field after it (0: none checked)
    uint64_t fileLength;  // after the flush
  } cases[] = {
      {3916, 0xA8, -3928, 0, 8192},     // 8 bytes left over: taken whole
      {3908, 0xA8, -3912, 16, 8192},    // 16 left over: split
      {4060, 0x1020, -4064, 0, 12288},  // a new bin of 4096, its cell taken whole
      {4061, 0x1020, -4072, 4088, 16384},
      {8128, 0x1020, -8136, 24, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Write(HiveTest::SmallestHive(5));
    {
      auto store = Open(false);
      ASSERT_TRUE(store);
      uint64_t cell = 0;
      uint8_t* data = store->AllocateCell(c.length, cell);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(cell, c.cell);
      std::memset(data, 0x11, c.length);
    }
    const Bytes b = Read();
    ASSERT_EQ(b.size(), c.fileLength);
    EXPECT_EQ(Get32(b, 40), c.fileLength - 4096);
    EXPECT_EQ(CellSize(b, c.cell), c.size);
    if (c.following != 0) EXPECT_EQ(CellSize(b, c.cell - c.size), c.following);
    if (c.cell >= 0x1000) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4096 + 0x1000]), 4), "hbin");
      EXPECT_EQ(Get32(b, 4096 + 0x1000 + 4), 0x1000u);
    }
    const TestSupport::RunResult run = TestSupport::RunProgram({"hivexsh", dir_ / "SYSTEM"}, std::string("ls\n"));
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

TEST_F(HiveStore, ASecondAllocationUsesTheRestOfANewBin) {
  Write(HiveTest::SmallestHive(5));
  auto store = Open(false);
  uint64_t first = 0;
  uint64_t second = 0;
  ASSERT_NE(store->AllocateCell(3916, first), nullptr);  // fills the last bin
  ASSERT_NE(store->AllocateCell(5000, first), nullptr);
  ASSERT_NE(store->AllocateCell(100, second), nullptr);
  EXPECT_EQ(first, 0x1020u);
  EXPECT_GT(second, first);
  EXPECT_LT(second, 0x1000u + 8192u);
}

TEST_F(HiveStore, FreeingTwiceFailsAndWritesNothingTheSecondTime) {
  Write(HiveTest::SmallestHive(5));
  {
    auto store = Open(false);
    uint64_t cell = 0;
    ASSERT_NE(store->AllocateCell(64, cell), nullptr);
    EXPECT_TRUE(store->FreeCell(cell));
    EXPECT_FALSE(store->FreeCell(cell));
    EXPECT_FALSE(store->FreeCell(0x90000000u));
  }
  const Bytes b = Read();
  EXPECT_EQ(CellSize(b, 0xA8), 72);
}

TEST_F(HiveStore, WritesInsideACachedBinStayInsideTheirCell) {
  Write(HiveTest::SmallestHive(5));
  auto store = Open(false);
  uint64_t cell = 0;
  ASSERT_NE(store->AllocateCell(12, cell), nullptr);  // a cell of 16 bytes
  uint8_t bytes[32] = {};
  EXPECT_FALSE(store->WriteCell(cell + 8, bytes, 16));  // 8 bytes into the data, past the end
  EXPECT_TRUE(store->WriteCell(cell + 8, bytes, 4));
  EXPECT_TRUE(store->WriteCell(cell, bytes, 16));  // from the data's start: not held to the cell
  EXPECT_TRUE(store->ReadCell(cell, bytes, 0));
  EXPECT_FALSE(store->ReadCell(0x90000000u, bytes, 4));
}

TEST_F(HiveStore, TheTimeStampRisesOnlyWhenBinsAreWritten) {
  struct Case {
    uint64_t stamp;
    bool allocate;
    uint64_t after;
  } cases[] = {{0, true, 0}, {5, true, 6}, {5, false, 5}};
  for (const Case& c : cases) {
    Bytes hive = HiveTest::SmallestHive(5);
    Common::PutLE64(&hive[12], c.stamp);
    HiveTest::SealBaseBlock(hive);
    Write(hive);
    for (int round = 0; round < 2; ++round) {
      auto store = Open(false);
      uint64_t cell = 0;
      if (c.allocate) ASSERT_NE(store->AllocateCell(8, cell), nullptr);
    }
    const Bytes b = Read();
    EXPECT_EQ(Common::GetLE64(&b[12]), c.allocate && c.stamp != 0 ? c.stamp + 2 : c.after) << c.stamp;
  }
}

TEST_F(HiveStore, ChangesOnlyOutsideCachedBinsLeaveTheBaseBlockAlone) {
  // Two bins; the root's value lives in the first, which is never cached.
  Write(HiveTest::SmallestHive(5));
  std::string text = "[\\A]\n\"v\"=dword:00000001\n\n";
  for (int i = 0; i < 40; ++i) text += "[\\Fill" + std::to_string(i) + "]\n\"t\"=\"filler filler\"\n\n";
  HiveTest::Merge(dir_ / "SYSTEM", text, dir_);
  const Bytes before = Read();
  ASSERT_GT(before.size(), 8192u);
  {
    HiveTest::HostDirectory directory(dir_.Path());
    Common::Error error;
    auto root = Common::file_reg::Open(&directory, u"SYSTEM", false, error);
    ASSERT_TRUE(root);
    auto a = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->SetDWordValue(u"v", 2));
  }
  const Bytes after = Read();
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4096, after.begin()));
  EXPECT_EQ(TestSupport::ToolOutput({"hivexget", dir_ / "SYSTEM", "\\A", "v"}), "2\n");
}

// New cells may land in the old hive's free space; nothing that points at
// them, and no base block, follows a write that failed.
TEST_F(HiveStore, ANewBinThatCannotBeWrittenLeavesTheOldHiveAlone) {
  Write(HiveTest::SmallestHive(5));
  HiveTest::Merge(dir_ / "SYSTEM", "[\\A]\n\"v\"=dword:00000001\n\n", dir_);
  const HiveTest::View before = HiveTest::HivexmlView(dir_ / "SYSTEM");
  const Bytes original = Read();
  const Bytes baseBlock(original.begin(), original.begin() + 4096);
  const uint64_t length = original.size();
  HiveTest::SevereTraces traces;
  {
    HiveTest::HostDirectory directory(dir_.Path(), nullptr, length);
    Common::Error error;
    auto root = Common::file_reg::Open(&directory, u"SYSTEM", false, error);
    ASSERT_TRUE(root);
    std::vector<uint8_t> big(9000, 1);
    auto a = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
    ASSERT_TRUE(a->SetBinaryValue(u"big", big.data(), static_cast<uint32_t>(big.size())));
    ASSERT_TRUE(a->SetDWordValue(u"v", 2));
  }
  EXPECT_FALSE(HiveTest::SevereTraces::Lines().empty());
  EXPECT_EQ(HiveTest::Join(HiveTest::HivexmlView(dir_ / "SYSTEM")), HiveTest::Join(before));
  const Bytes after = Read();
  EXPECT_TRUE(std::equal(baseBlock.begin(), baseBlock.end(), after.begin()));
  EXPECT_EQ(TestSupport::ToolOutput({"hivexget", dir_ / "SYSTEM", "\\A", "v"}), "1\n");
}

TEST_F(HiveStore, DifferingSequenceNumbersAreRepairedOnlyByAWritableOpen) {
  Bytes hive = HiveTest::SmallestHive(5);
  Put32(hive, 4, 9);
  Put32(hive, 8, 7);
  HiveTest::SealBaseBlock(hive);
  Write(hive);
  int writes = 0;
  EXPECT_TRUE(Open(true, &writes));
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(Read(), hive);
  EXPECT_TRUE(Open(false));
  const Bytes b = Read();
  EXPECT_EQ(Get32(b, 4), 10u);
  EXPECT_EQ(Get32(b, 8), 10u);
  Bytes sealed = b;
  HiveTest::SealBaseBlock(sealed);
  EXPECT_EQ(Get32(b, 508), Get32(sealed, 508));
  // 0xFFFFFFFF and 0 make 0 for both.
  Put32(hive, 4, 0xFFFFFFFF);
  Put32(hive, 8, 0);
  HiveTest::SealBaseBlock(hive);
  Write(hive);
  EXPECT_TRUE(Open(false));
  EXPECT_EQ(Get32(Read(), 4), 0u);
  EXPECT_EQ(Get32(Read(), 8), 0u);
}

// A file longer than its bins is cut to them; one that lacks some of its
// bins is refused for writing and keeps its bytes, and still reads.
TEST_F(HiveStore, AWritableOpenCutsALongerFileAndRefusesAShorterOne) {
  struct Case {
    size_t length;
    bool writable;
    size_t after;
  };
  for (const Case& c : {Case{8192u + 1000u, true, 8192u}, Case{6000u, false, 6000u}, Case{4096u, false, 4096u}}) {
    SCOPED_TRACE(c.length);
    Bytes hive = HiveTest::SmallestHive(5);
    hive.resize(c.length, 0xEE);
    Write(hive);
    int writes = 0;
    EXPECT_TRUE(Open(true, &writes));
    EXPECT_EQ(Read(), hive);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(Open(false) != nullptr, c.writable);
    EXPECT_EQ(Read().size(), c.after);
    if (!c.writable) EXPECT_EQ(Read(), hive);
  }
}

}  // namespace
