// File-system size planning over a scripted planner: what each question
// asks the planner and what it makes of the answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "engine/operations/fs_size_calculator.h"
#include "tests/fakes/fake_resize_planner.h"
#include "tests/support/error_testing.h"

namespace {

namespace Ops = Fdisk::Operations;
namespace Fs = Fdisk::FsTypes;
using TestSupport::CodeOf;

constexpr uint64_t kAllOnes = ~uint64_t(0);

class FsSizePlanning : public ::testing::Test {
 protected:
  Fakes::FakeResizePlanner planner_;
  Fakes::ScopedResizePlanner installed_{planner_};
};

// A planner whose file systems take `overhead` sectors of the partition, one
// sector per cluster unless asked otherwise, and at least `smallest`.
void PlanWithOverhead(Fakes::FakeResizePlanner& planner, uint64_t overhead, uint64_t smallest) {
  planner.formatPlan = [=](resizer::PartitionInformation& info, const resizer::OperationParameters& p) {
    info.size = p.minimum != 0 ? smallest : info.placementLength;
    info.blockSize = p.sectorsPerCluster != 0 ? p.sectorsPerCluster : 1;
    info.blockCount = (info.size - overhead) / info.blockSize;
  };
}

TEST(FsSizeLimits, LargestFileSystemOfEachKind) {
  struct Case {
    uint32_t sectorSize, perCluster, kind;
    uint64_t expected;
  } const cases[] = {
      {512, 0, Fs::kFat32, 8 * 0xFFFFFFFEull},
      {512, 0, Fs::kExt3, 8 * 0x7FFFFFFEull},
      {512, 0, Fs::kNone, 0x7FFFFFFFFFFFFFFEull},
      {512, 16, Fs::kNtfs, 16 * 0xFFFFFFFEull},
      {4096, 0, Fs::kExt4, 0x7FFFFFFEull},
      {4096, 0, Fs::kXfs, 0x7FFFFFFEull},
      {2048, 0, Fs::kHfsPlus, 2 * 0xFFFFFFFEull},
      // More than 4096 bytes a sector leaves no whole 4 KiB cluster.
      {8192, 0, Fs::kNtfs, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Ops::GetMaximalFsSize(c.sectorSize, c.perCluster, c.kind), c.expected) << c.sectorSize << " " << c.kind;
}

TEST_F(FsSizePlanning, ASectorSizeOfZeroIsRefusedBeforeAnyPlan) {
  PlanWithOverhead(planner_, 10, 100);
  EXPECT_EQ(CodeOf([] { Ops::GetMaximalFsSize(0, 0, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetMaximalFsSize(0, 8, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetFormattedCapacity(0, Fs::kNtfs, 1000); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetMinimalFormatSize(0, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetMinimalFormatSize(0, 8, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetMaximalFormatSize(0, 8, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetDefaultClusterSize(1000, 0, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetRequiredPartitionSize(0, 8, 1000, Fs::kNtfs); }), 0x10047Fu);
  EXPECT_TRUE(planner_.formatCalls.empty());
}

TEST_F(FsSizePlanning, FormatQuestionsAskThePlannerForANewFileSystem) {
  planner_.formatPlan = [](resizer::PartitionInformation& info, const resizer::OperationParameters&) {
    info.size = 777;
    info.blockSize = 4;
    info.blockCount = 100;
  };
  struct Case {
    const char* name;
    uint64_t answer;
    uint64_t expected;
    uint64_t partitionSize;
    uint32_t perCluster;
    uint8_t minimum;
  };
  const Case cases[] = {
      {"capacity", Ops::GetFormattedCapacity(512, Fs::kFat16, 2048), 400, 2048, 0, 0},
      {"minimal", Ops::GetMinimalFormatSize(512, Fs::kFat16), 777, kAllOnes, 0, 1},
      {"minimal with clusters", Ops::GetMinimalFormatSize(512, 16, Fs::kFat16), 777, kAllOnes, 16, 1},
      {"maximal", Ops::GetMaximalFormatSize(512, 16, Fs::kFat16), 777, 16 * 0xFFFFFFFEull, 16, 0},
      {"cluster size", Ops::GetDefaultClusterSize(5000, 512, Fs::kFat16), 4, 5000, 0, 0},
  };
  ASSERT_EQ(planner_.formatCalls.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const Case& c = cases[i];
    const Fakes::FakeResizePlanner::FormatCall& call = planner_.formatCalls[i];
    EXPECT_EQ(c.answer, c.expected) << c.name;
    EXPECT_EQ(call.destination.sectorSize, 512u) << c.name;
    EXPECT_EQ(call.destination.placementStart, 0u) << c.name;
    EXPECT_EQ(call.destination.placementLength, c.partitionSize) << c.name;
    EXPECT_EQ(call.destination.fsType, 0u) << c.name;
    EXPECT_EQ(call.parameters.fileSystemType, Fs::kFat16) << c.name;
    EXPECT_EQ(call.parameters.sectorsPerCluster, c.perCluster) << c.name;
    EXPECT_EQ(call.parameters.engineDefaults, 1u) << c.name;
    EXPECT_EQ(call.parameters.minimum, c.minimum) << c.name;
  }
}

TEST_F(FsSizePlanning, PlannerFailuresAreThrownUnchanged) {
  planner_.formatAnswer = Common::Error(COMMON_LINE_TAG, 0x70008, "Resize impossible");
  EXPECT_EQ(CodeOf([] { Ops::GetMinimalFormatSize(512, Fs::kNtfs); }), 0x70008u);
  try {
    Ops::GetFormattedCapacity(512, Fs::kNtfs, 100);
    FAIL();
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x70008u);
  }
  planner_.answer = Common::Error(COMMON_LINE_TAG, 0x70010, "resize failed");
  resizer::PartitionInformation info;
  info.fsType = Fs::kNtfs;
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(info);
  EXPECT_EQ(CodeOf([&] { calculator->GetMinimalSize(); }), 0x70010u);
  Ops::FsSizeCalculator::Destroy(calculator);
}

TEST_F(FsSizePlanning, RequiredPartitionSizeAddsTheNtfsReserve) {
  PlanWithOverhead(planner_, 10, 100);
  struct Case {
    uint32_t sectorSize, kind;
    uint64_t expected;
  } const cases[] = {
      {512, Fs::kNtfs, 1000 + 49152 + 10},
      {4096, Fs::kNtfs, 1000 + 6144 + 10},
      // 0x1800000 bytes in 3000-byte sectors: 8388 and a part.
      {3000, Fs::kNtfs, 1000 + 8389 + 10},
      {512, Fs::kExt3, 1000 + 10},
      {512, Fs::kFat32, 1000 + 10},
  };
  for (const Case& c : cases) {
    planner_.formatCalls.clear();
    EXPECT_EQ(Ops::GetRequiredPartitionSize(c.sectorSize, 1, 1000, c.kind), c.expected) << c.sectorSize;
    // First the smallest file system, then the partition that holds it.
    ASSERT_EQ(planner_.formatCalls.size(), 2u);
    EXPECT_EQ(planner_.formatCalls[0].destination.placementLength, kAllOnes);
    EXPECT_EQ(planner_.formatCalls[0].parameters.minimum, 1u);
    EXPECT_EQ(planner_.formatCalls[1].destination.placementLength, c.expected);
    EXPECT_EQ(planner_.formatCalls[1].parameters.minimum, 0u);
  }
  // The smallest file system is already large enough.
  planner_.formatCalls.clear();
  EXPECT_EQ(Ops::GetRequiredPartitionSize(512, 1, 50, Fs::kExt3), 100u);
  EXPECT_EQ(planner_.formatCalls.size(), 1u);
}

TEST_F(FsSizePlanning, AStuckPlannerDoublesTheStepUntilTheBound) {
  // Whatever it is given, the planner answers the same 100 sectors.
  planner_.formatPlan = [](resizer::PartitionInformation& info, const resizer::OperationParameters& p) {
    info.size = 100;
    info.blockSize = p.sectorsPerCluster;
    info.blockCount = 90 / p.sectorsPerCluster;
  };
  EXPECT_EQ(CodeOf([] { Ops::GetRequiredPartitionSize(512, 2, 200, Fs::kExt3); }), 0x10303Au);
  ASSERT_GT(planner_.formatCalls.size(), 5u);
  // 100 + (200 - 90 - 1) + 2, then the step's cluster part doubles.
  const uint64_t sizes[] = {kAllOnes, 211, 211 + 109 + 4, 211 + 109 + 4 + 109 + 8, 211 + 109 + 4 + 109 + 8 + 109 + 16};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(planner_.formatCalls[i].destination.placementLength, sizes[i]) << i;
  // Doubling ends the search in a few dozen plans, not billions.
  EXPECT_LT(planner_.formatCalls.size(), 64u);

  // A planner that moves on again once the partition is large enough.
  planner_.formatCalls.clear();
  planner_.formatPlan = [](resizer::PartitionInformation& info, const resizer::OperationParameters& p) {
    const bool enough = info.placementLength != kAllOnes && info.placementLength >= 400;
    info.size = enough ? info.placementLength : 100;
    info.blockSize = p.sectorsPerCluster;
    info.blockCount = (enough ? 200 : 90) / p.sectorsPerCluster;
  };
  EXPECT_EQ(Ops::GetRequiredPartitionSize(512, 2, 200, Fs::kExt3), 211u + 109 + 4 + 109 + 8);
}

TEST_F(FsSizePlanning, ThePlannersDefaultClusterSizeStillMovesTheSearchOn) {
  // Nothing but a cluster count: the search steps one sector at a time.
  planner_.formatPlan = [](resizer::PartitionInformation& info, const resizer::OperationParameters&) {
    info.size = 100;
    info.blockSize = 0;
    info.blockCount = 0;
  };
  EXPECT_EQ(CodeOf([] { Ops::GetRequiredPartitionSize(4096, 0, 0x7FFFFFFD, Fs::kExt3); }), 0x10303Au);
}

// What a calculator over a record asks the planner.
TEST_F(FsSizePlanning, ResizeQuestionsPlanTheSourceOntoANewPlacement) {
  resizer::PartitionInformation info;
  info.readerSectorSize = 512;
  info.sectorSize = 512;
  info.placementLength = 5000;
  info.fsType = Fs::kExt3;
  info.size = 4800;
  info.blockSize = 8;
  info.blockCount = 600;
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(info);
  EXPECT_EQ(calculator->GetCapacity(), 4800u);
  EXPECT_EQ(calculator->GetParameters().fileSystemType, Fs::kExt3);
  EXPECT_EQ(calculator->GetParameters().engineDefaults, 1u);

  planner_.plannedSize = 1234;
  EXPECT_EQ(calculator->GetMinimalSize(), 1234u);
  EXPECT_EQ(planner_.lastDestination.size, 0u);
  EXPECT_EQ(planner_.lastDestination.placementLength, 5000u);
  EXPECT_EQ(planner_.lastSource.size, 4800u);
  EXPECT_EQ(planner_.lastParameters.fileSystemType, Fs::kExt3);
  EXPECT_EQ(planner_.lastParameters.sectorsPerCluster, 0u);
  EXPECT_EQ(planner_.lastParameters.minimum, 1u);

  EXPECT_EQ(calculator->GetMinimalSize(Fs::kExt4, 4), 1234u);
  EXPECT_EQ(planner_.lastParameters.fileSystemType, Fs::kExt4);
  EXPECT_EQ(planner_.lastParameters.sectorsPerCluster, 4u);

  struct Case {
    uint32_t kind, perCluster;
    uint64_t limit, bound;
  } const cases[] = {
      // The limit, or the largest file system with the source's clusters.
      {Fs::kExt3, 0, 9000, 9000},
      {Fs::kExt3, 0, kAllOnes, 8 * 0x7FFFFFFEull},
      {Fs::kNtfs, 16, kAllOnes, 8 * 0xFFFFFFFEull},
  };
  for (const Case& c : cases) {
    planner_.plannedSize = 8888;
    const uint64_t answer = c.limit == kAllOnes ? calculator->GetMaximalSize(c.kind, c.perCluster)
                                                : calculator->GetMaximalSize(c.limit);
    EXPECT_EQ(answer, 8888u);
    EXPECT_EQ(planner_.lastDestination.placementLength, c.bound) << c.kind;
    EXPECT_EQ(planner_.lastDestination.size, 0u);
    EXPECT_EQ(planner_.lastParameters.fileSystemType, c.kind);
    EXPECT_EQ(planner_.lastParameters.sectorsPerCluster, c.perCluster);
    EXPECT_EQ(planner_.lastParameters.engineDefaults, 1u);
    EXPECT_EQ(planner_.lastParameters.minimum, 0u);
  }
  Ops::FsSizeCalculator::Destroy(calculator);
}

TEST_F(FsSizePlanning, AnUnreadableFileSystemKeepsItsSizeForItsOwnKind) {
  resizer::PartitionInformation info;
  info.readerSectorSize = 512;
  info.sectorSize = 512;
  info.placementLength = 5000;
  info.fsType = Fs::kNtfs;
  info.blockSize = 8;
  info.error = Common::Error(COMMON_LINE_TAG, 0x70005, "cannot read");
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(info);
  planner_.plannedSize = 42;
  EXPECT_EQ(calculator->GetMinimalSize(), 5000u);
  EXPECT_EQ(calculator->GetMaximalSize(uint64_t(100000)), 5000u);
  EXPECT_EQ(calculator->GetMinimalSize(Fs::kNtfs, 8), 5000u);
  EXPECT_EQ(planner_.calls, 0);
  // Another kind or another cluster size is planned anyway.
  EXPECT_EQ(calculator->GetMinimalSize(Fs::kFat32, 0), 42u);
  EXPECT_EQ(calculator->GetMaximalSize(Fs::kNtfs, 16), 42u);
  EXPECT_EQ(planner_.calls, 2);
  Ops::FsSizeCalculator::Destroy(calculator);
}

TEST_F(FsSizePlanning, AGrowPlanWithoutTheReadersSectorSizeIsRefused) {
  resizer::PartitionInformation info;
  info.sectorSize = 512;
  info.fsType = Fs::kNtfs;
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(info);
  EXPECT_EQ(CodeOf([&] { calculator->GetMaximalSize(uint64_t(100)); }), 0x100C02u);
  EXPECT_EQ(planner_.calls, 0);
  Ops::FsSizeCalculator::Destroy(calculator);
}

// A holder whose file system is the record the test gives it.
class RecordHolder : public Fdisk::FS::Holder {
 public:
  explicit RecordHolder(const resizer::PartitionInformation& info) : info_(info) {}
  resizer::PartitionInformation GetInfo(uint32_t level) override {
    levels.push_back(level);
    return info_;
  }
  std::vector<uint32_t> levels;

 private:
  resizer::PartitionInformation info_;
};

TEST_F(FsSizePlanning, APortionsCalculatorTakesWhatItsHolderReads) {
  resizer::PartitionInformation info;
  info.fsType = Fs::kFat32;
  info.blockSize = 16;
  info.blockCount = 10;
  Fdisk::WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(nullptr));
  auto* holder = new RecordHolder(info);
  portion->SetFsHolder(Fdisk::WiseObject<Fdisk::FS::Holder>(holder));
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(portion);
  EXPECT_EQ(calculator->GetCapacity(), 160u);
  EXPECT_EQ(calculator->GetParameters().fileSystemType, Fs::kFat32);
  EXPECT_EQ(holder->levels.size(), 1u);
  Ops::FsSizeCalculator::Destroy(calculator);
  EXPECT_EQ(CodeOf([] { Ops::FsSizeCalculator::Create(Fdisk::WiseObject<Fdisk::PortionImpl>()); }), 0x100C01u);
  // A holder that has read nothing knows of no file system.
  const Fdisk::PortionImpl plain(nullptr);
  Ops::FsSizeCalculator* none = Ops::FsSizeCalculator::Create(plain);
  EXPECT_EQ(none->GetInformation().fsType, 0u);
  EXPECT_EQ(none->GetCapacity(), 0u);
  Ops::FsSizeCalculator::Destroy(none);
}

}  // namespace
