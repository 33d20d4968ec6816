// File-system size planning over scripted stand-in processors: what each
// question asks the resizer's planning calls and what it makes of the
// answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "engine/operations/fs_size_calculator.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/error_testing.h"

namespace {

namespace Ops = Fdisk::Operations;
namespace Fs = Fdisk::FsTypes;
using TestSupport::CodeOf;
using Fakes::FakePlan;
using Fakes::FakeProcessorLog;

constexpr uint64_t kAllOnes = ~uint64_t(0);

// Stand-in processors for every kind the cases plan; one plan script for
// all of them.
class FsSizePlanning : public ::testing::Test {
 protected:
  using Plan = std::function<void(const resizer::OperationParameters&, uint64_t, FakePlan&)>;

  FsSizePlanning() {
    for (uint32_t kind : {Fs::kFat16, Fs::kFat32, Fs::kNtfs, Fs::kExt3, Fs::kExt4})
      processors_[kind].reset(new Fakes::ScopedFakeProcessor(kind));
    Log().Clear();
  }

  static FakeProcessorLog& Log() { return FakeProcessorLog::Get(); }
  const std::vector<FakeProcessorLog::PlanCall>& Plans() const { return FakeProcessorLog::Get().plans; }

  void SetPlan(const Plan& plan) {
    for (auto& entry : processors_) entry.second->Script().plan = plan;
  }
  void SetPlannedSize(uint64_t size) {
    for (auto& entry : processors_) entry.second->Script().plannedSize = size;
  }
  void FailPlans(const Common::Error& failure) {
    for (auto& entry : processors_) {
      entry.second->Script().failure = failure;
      entry.second->Script().failingCall = "CalculateParameters";
    }
  }
  void FailResizePlans(const Common::Error& failure) {
    for (auto& entry : processors_) {
      entry.second->Script().failure = failure;
      entry.second->Script().failingCall = "CalculateParameters(source)";
    }
  }

  // File systems that take `overhead` sectors of the partition, one sector
  // per cluster unless asked otherwise, and at least `smallest`.
  void PlanWithOverhead(uint64_t overhead, uint64_t smallest) {
    SetPlan([=](const resizer::OperationParameters& p, uint64_t partitionSize, FakePlan& plan) {
      plan.fileSystemSize = p.MinimizeSize != 0 ? smallest : partitionSize;
      plan.sectorsPerBlock = p.BlockSize != 0 ? p.BlockSize : 1;
      plan.blockCount = static_cast<uint32_t>((plan.fileSystemSize - overhead) / plan.sectorsPerBlock);
    });
  }

 private:
  std::map<uint32_t, std::unique_ptr<Fakes::ScopedFakeProcessor>> processors_;
};

// A record the resizer takes as a source: a sector size, a file-system
// size and a block count.
resizer::PartitionInformation SourceRecord(uint32_t kind) {
  resizer::PartitionInformation info;
  info.SectorSize = 512;
  info.Size = 5000;
  info.FSType = kind;
  info.FSSize = 4800;
  info.BlockSize = 8;
  info.BlockCount = 600;
  return info;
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
  PlanWithOverhead(10, 100);
  EXPECT_EQ(CodeOf([] { Ops::GetMaximalFsSize(0, 0, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetMaximalFsSize(0, 8, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetFormattedCapacity(0, Fs::kNtfs, 1000); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetMinimalFormatSize(0, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetMinimalFormatSize(0, 8, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetMaximalFormatSize(0, 8, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetDefaultClusterSize(1000, 0, Fs::kNtfs); }), 0x100C02u);
  EXPECT_EQ(CodeOf([] { Ops::GetRequiredPartitionSize(0, 8, 1000, Fs::kNtfs); }), 0x10047Fu);
  EXPECT_TRUE(Plans().empty());
}

TEST_F(FsSizePlanning, FormatQuestionsAskThePlannerForANewFileSystem) {
  SetPlan([](const resizer::OperationParameters&, uint64_t, FakePlan& plan) {
    plan.fileSystemSize = 777;
    plan.sectorsPerBlock = 4;
    plan.blockCount = 100;
  });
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
  ASSERT_EQ(Plans().size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const Case& c = cases[i];
    const FakeProcessorLog::PlanCall& call = Plans()[i];
    EXPECT_EQ(c.answer, c.expected) << c.name;
    // A new file system: planned alone, over no drive.
    EXPECT_EQ(call.kind, Fs::kFat16) << c.name;
    EXPECT_FALSE(call.fromSource) << c.name;
    EXPECT_EQ(call.sectorSize, 512u) << c.name;
    EXPECT_EQ(call.start, 0u) << c.name;
    EXPECT_EQ(call.size, c.partitionSize) << c.name;
    EXPECT_EQ(call.parameters.FSType, Fs::kFat16) << c.name;
    EXPECT_EQ(call.parameters.BlockSize, c.perCluster) << c.name;
    EXPECT_EQ(call.parameters.Enable64KClusters, 1u) << c.name;
    EXPECT_EQ(call.parameters.MinimizeSize, c.minimum) << c.name;
  }
}

TEST_F(FsSizePlanning, PlannerFailuresAreThrownUnchanged) {
  FailPlans(Common::Error(COMMON_LINE_TAG, 0x70008, "Resize impossible"));
  EXPECT_EQ(CodeOf([] { Ops::GetMinimalFormatSize(512, Fs::kNtfs); }), 0x70008u);
  try {
    Ops::GetFormattedCapacity(512, Fs::kNtfs, 100);
    FAIL();
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x70008u);
  }
  FailResizePlans(Common::Error(COMMON_LINE_TAG, 0x70010, "resize failed"));
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(SourceRecord(Fs::kNtfs));
  EXPECT_EQ(CodeOf([&] { calculator->GetMinimalSize(); }), 0x70010u);
  Ops::FsSizeCalculator::Destroy(calculator);
  // A kind no processor serves is the resizer's failure too.
  const Fakes::ScopedNoProcessor none(Fs::kHfsPlus);
  EXPECT_EQ(CodeOf([] { Ops::GetMinimalFormatSize(512, Fs::kHfsPlus); }), 0x70005u);
}

TEST_F(FsSizePlanning, RequiredPartitionSizeAddsTheNtfsReserve) {
  PlanWithOverhead(10, 100);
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
    Log().Clear();
    EXPECT_EQ(Ops::GetRequiredPartitionSize(c.sectorSize, 1, 1000, c.kind), c.expected) << c.sectorSize;
    // First the smallest file system, then the partition that holds it.
    ASSERT_EQ(Plans().size(), 2u);
    EXPECT_EQ(Plans()[0].size, kAllOnes);
    EXPECT_EQ(Plans()[0].parameters.MinimizeSize, 1u);
    EXPECT_EQ(Plans()[1].size, c.expected);
    EXPECT_EQ(Plans()[1].parameters.MinimizeSize, 0u);
  }
  // The smallest file system is already large enough.
  Log().Clear();
  EXPECT_EQ(Ops::GetRequiredPartitionSize(512, 1, 50, Fs::kExt3), 100u);
  EXPECT_EQ(Plans().size(), 1u);
}

TEST_F(FsSizePlanning, AStuckPlannerDoublesTheStepUntilTheBound) {
  // Whatever it is given, the planner answers the same 100 sectors.
  SetPlan([](const resizer::OperationParameters& p, uint64_t, FakePlan& plan) {
    plan.fileSystemSize = 100;
    plan.sectorsPerBlock = p.BlockSize;
    plan.blockCount = 90 / p.BlockSize;
  });
  EXPECT_EQ(CodeOf([] { Ops::GetRequiredPartitionSize(512, 2, 200, Fs::kExt3); }), 0x10303Au);
  ASSERT_GT(Plans().size(), 5u);
  // 100 + (200 - 90 - 1) + 2, then the step's cluster part doubles.
  const uint64_t sizes[] = {kAllOnes, 211, 211 + 109 + 4, 211 + 109 + 4 + 109 + 8, 211 + 109 + 4 + 109 + 8 + 109 + 16};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Plans()[i].size, sizes[i]) << i;
  // Doubling ends the search in a few dozen plans, not billions.
  EXPECT_LT(Plans().size(), 64u);

  // A planner that moves on again once the partition is large enough.
  Log().Clear();
  SetPlan([](const resizer::OperationParameters& p, uint64_t partitionSize, FakePlan& plan) {
    const bool enough = partitionSize != kAllOnes && partitionSize >= 400;
    plan.fileSystemSize = enough ? partitionSize : 100;
    plan.sectorsPerBlock = p.BlockSize;
    plan.blockCount = (enough ? 200 : 90) / p.BlockSize;
  });
  EXPECT_EQ(Ops::GetRequiredPartitionSize(512, 2, 200, Fs::kExt3), 211u + 109 + 4 + 109 + 8);
}

TEST_F(FsSizePlanning, ThePlannersDefaultClusterSizeStillMovesTheSearchOn) {
  // Nothing but a cluster count: the search steps one sector at a time.
  SetPlan([](const resizer::OperationParameters&, uint64_t, FakePlan& plan) {
    plan.fileSystemSize = 100;
    plan.sectorsPerBlock = 0;
    plan.blockCount = 0;
  });
  EXPECT_EQ(CodeOf([] { Ops::GetRequiredPartitionSize(4096, 0, 0x7FFFFFFD, Fs::kExt3); }), 0x10303Au);
}

// What a calculator over a record asks the planner.
TEST_F(FsSizePlanning, ResizeQuestionsPlanTheSourceOntoANewPlacement) {
  const resizer::PartitionInformation info = SourceRecord(Fs::kExt3);
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(info);
  EXPECT_EQ(calculator->GetCapacity(), 4800u);
  EXPECT_EQ(calculator->GetParameters().FSType, Fs::kExt3);
  EXPECT_EQ(calculator->GetParameters().Enable64KClusters, 1u);

  SetPlannedSize(1234);
  EXPECT_EQ(calculator->GetMinimalSize(), 1234u);
  ASSERT_EQ(Plans().size(), 1u);
  EXPECT_TRUE(Plans().back().fromSource);
  EXPECT_EQ(Plans().back().size, 5000u);
  EXPECT_EQ(Log().lastRecord.FSSize, 4800u);
  EXPECT_EQ(Log().lastRecord.FSType, Fs::kExt3);
  EXPECT_EQ(Plans().back().parameters.FSType, Fs::kExt3);
  EXPECT_EQ(Plans().back().parameters.BlockSize, 0u);
  EXPECT_EQ(Plans().back().parameters.MinimizeSize, 1u);

  EXPECT_EQ(calculator->GetMinimalSize(Fs::kExt4, 4), 1234u);
  EXPECT_EQ(Plans().back().kind, Fs::kExt4);
  EXPECT_EQ(Plans().back().parameters.FSType, Fs::kExt4);
  EXPECT_EQ(Plans().back().parameters.BlockSize, 4u);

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
    SetPlannedSize(8888);
    const uint64_t answer = c.limit == kAllOnes ? calculator->GetMaximalSize(c.kind, c.perCluster)
                                                : calculator->GetMaximalSize(c.limit);
    EXPECT_EQ(answer, 8888u);
    EXPECT_EQ(Plans().back().size, c.bound) << c.kind;
    EXPECT_TRUE(Plans().back().fromSource);
    EXPECT_EQ(Plans().back().parameters.FSType, c.kind);
    EXPECT_EQ(Plans().back().parameters.BlockSize, c.perCluster);
    EXPECT_EQ(Plans().back().parameters.Enable64KClusters, 1u);
    EXPECT_EQ(Plans().back().parameters.MinimizeSize, 0u);
  }
  Ops::FsSizeCalculator::Destroy(calculator);
}

TEST_F(FsSizePlanning, AnUnreadableFileSystemKeepsItsSizeForItsOwnKind) {
  resizer::PartitionInformation info = SourceRecord(Fs::kNtfs);
  info.Error = Common::Error(COMMON_LINE_TAG, 0x70005, "cannot read");
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(info);
  SetPlannedSize(42);
  EXPECT_EQ(calculator->GetMinimalSize(), 5000u);
  EXPECT_EQ(calculator->GetMaximalSize(uint64_t(100000)), 5000u);
  EXPECT_EQ(calculator->GetMinimalSize(Fs::kNtfs, 8), 5000u);
  EXPECT_TRUE(Log().calls.empty());
  // Another kind or another cluster size is asked of the resizer anyway,
  // which refuses to plan from a source it could not read.
  EXPECT_EQ(CodeOf([&] { calculator->GetMinimalSize(Fs::kFat32, 0); }), 0x70008u);
  EXPECT_EQ(CodeOf([&] { calculator->GetMaximalSize(Fs::kNtfs, 16); }), 0x70008u);
  EXPECT_TRUE(Plans().empty());
  Ops::FsSizeCalculator::Destroy(calculator);
}

TEST_F(FsSizePlanning, AGrowPlanWithoutTheReadersSectorSizeIsRefused) {
  resizer::PartitionInformation info = SourceRecord(Fs::kNtfs);
  info.SectorSize = 0;
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(info);
  EXPECT_EQ(CodeOf([&] { calculator->GetMaximalSize(uint64_t(100)); }), 0x100C02u);
  EXPECT_TRUE(Log().calls.empty());
  Ops::FsSizeCalculator::Destroy(calculator);
}

TEST_F(FsSizePlanning, APortionsCalculatorTakesWhatItsHolderReads) {
  resizer::PartitionInformation info;
  info.FSType = Fs::kFat32;
  info.BlockSize = 16;
  info.BlockCount = 10;
  Fdisk::WiseObject<Fdisk::PortionImpl> portion(new Fdisk::PortionImpl(nullptr));
  // A holder over a recording policy whose read answers the record.
  auto* holder = new Fakes::FakeFsHolder();
  holder->policy->answer.info = info;
  portion->SetFsHolder(Fdisk::WiseObject<Fdisk::FS::Holder>(holder));
  Ops::FsSizeCalculator* calculator = Ops::FsSizeCalculator::Create(portion);
  EXPECT_EQ(calculator->GetCapacity(), 160u);
  EXPECT_EQ(calculator->GetParameters().FSType, Fs::kFat32);
  EXPECT_EQ(holder->policy->reads.size(), 1u);
  Ops::FsSizeCalculator::Destroy(calculator);
  EXPECT_EQ(CodeOf([] { Ops::FsSizeCalculator::Create(Fdisk::WiseObject<Fdisk::PortionImpl>()); }), 0x100C01u);
  // A holder that has read nothing knows of no file system.
  const Fdisk::PortionImpl plain(nullptr);
  Ops::FsSizeCalculator* none = Ops::FsSizeCalculator::Create(plain);
  EXPECT_EQ(none->GetInformation().FSType, 0u);
  EXPECT_EQ(none->GetCapacity(), 0u);
  Ops::FsSizeCalculator::Destroy(none);
}

}  // namespace
