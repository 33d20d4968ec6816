// The disk copy end to end on a real stage over sparse images: an MBR disk
// with a bootable primary ext4 and a logical FAT32 copied as it is onto an
// empty disk of equal size, read back by sfdisk, e2fsck and fsck.fat, with
// the first track and the disk identifier as the signature rule says.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/analysis_values.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/data-moving/copy_disk_inventory.h"
#include "tests/engine/operations/data-moving/copy_disk_real_rig.h"
#include "tests/engine/operations/operations_testing.h"

namespace {

using namespace CopyDiskReal;

std::string Signature(const std::string& path) { return DataMovingTesting::ReadBytes(path, 440, 4); }

TEST_F(CopyDiskRealTest, AnAsIsCopyOfAnMbrDiskMatchesTheSourceEntryForEntryAndChecksClean) {
  struct Case {
    const char* name;
    bool named;  // whether the bag names a signature rule
    int32_t rule;
    bool sourceSignature;
    bool powerOff;
  };
  const std::vector<Case> cases{
      {"no rule", false, 0, true, false},
      {"rule 1", true, 1, true, true},
      {"rule 2", true, 2, true, false},
      {"rule 0", true, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = MbrSource(std::string("source-") + c.name + ".img");
    // An empty target that held an old table and partition.
    const std::string target = Blank(std::string("target-") + c.name + ".img", kDiskBytes);
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", target},
                                      "label: dos\nlabel-id: 0x0ddba11\nstart=4096, size=8192, type=83\n")
                  .status,
              0);
    const std::string sourceSha = Sha256(source);
    operations.reset(new CopyDiskStage);
    Load({source, target});

    Bag more;
    (void)more.Set(Fdisk::OperationKeys::ForceExactlyCopy, true);
    if (c.named) (void)more.Set(Fdisk::OperationKeys::FixHDDSignature, Fdisk::FixHDDSignature::ID(c.rule));
    // What the deploying wrote is the target's own identifier.
    std::string deployed;
    operations->afterDeploy = [&] { deployed = Signature(target); };
    Fakes::ScopedFakeBootRestore bracket;
    ASSERT_EQ(RunCopy(more), "");
    EXPECT_EQ(operations->log, (std::vector<std::string>{"clear", "deploy"}));
    EXPECT_EQ(bracket.log.calls, (std::vector<std::string>{"create", "record", "restore", "destroy"}));

    EXPECT_EQ(Entries(target), Entries(source));
    // The logical copy is again inside an extended container.
    const std::vector<Placed> containers = Containers(target);
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_LT(containers[0].start, kFat32.start);
    EXPECT_GE(containers[0].start + containers[0].size, kFat32.start + kFat32.size);
    EXPECT_EQ(SchemeTests::SfdiskVerify(target), "");
    EXPECT_EQ(Check(target, kExt4, true), "");
    EXPECT_EQ(Check(target, kFat32, false), "");
    EXPECT_EQ(TestSupport::RunProgram({"cmp", "-n", "440", source, target}).status, 0);
    EXPECT_EQ(Signature(target), c.sourceSignature ? Signature(source) : deployed);
    EXPECT_NE(deployed, Signature(source));
    EXPECT_EQ(operations->GetRebootState() == 4, c.powerOff);
    EXPECT_EQ(Sha256(source), sourceSha);
  }
}

// Not held to the source's places, onto a disk twice the size: the virtual
// run writes nothing, and the real run puts every copy where the virtual
// run's copy list did, each checking clean.
TEST_F(CopyDiskRealTest, OntoALargerDiskEachCopyLandsWhereTheVirtualRunPutIt) {
  const std::string source = MbrSource("source.img");
  const std::string target = Blank("target.img", 2 * kDiskBytes);
  Load({source, target});
  const std::vector<std::string> before{Sha256(source), Sha256(target)};

  std::vector<Placed> planned;
  {
    const WiseObject<PlanningStage> planning(new PlanningStage(*operations));
    const WiseObject<Fdisk::ComputerImpl> copy = planning->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(copy);
    AddSystem(*copy);
    Ops::CopyList copies;
    ASSERT_EQ(RunCopyOn(*planning, *copy, Bag(), &copies), "");
    EXPECT_EQ(planning->log, (std::vector<std::string>{"clear", "deploy"}));
    planned = Targets(*copy, copies);
    EXPECT_EQ(Sha256(source), before[0]);
    EXPECT_EQ(Sha256(target), before[1]);
  }
  ASSERT_EQ(planned.size(), 2u);

  Ops::CopyList copies;
  Fakes::ScopedFakeBootRestore bracket;
  ASSERT_EQ(RunCopy(Bag(), &copies), "");
  EXPECT_EQ(Targets(*computer, copies), planned);
  EXPECT_EQ(SchemeTests::SfdiskVerify(target), "");
  const std::string entries = Entries(target);
  for (const Placed& at : planned) {
    EXPECT_NE(
        entries.find("start=" + std::string(12 - std::to_string(at.start).size(), ' ') + std::to_string(at.start) +
                     ", size=" + std::string(12 - std::to_string(at.size).size(), ' ') + std::to_string(at.size)),
        std::string::npos)
        << entries;
  }
  EXPECT_EQ(Check(target, planned[0], true), "");
  EXPECT_EQ(Check(target, planned[1], false), "");
  EXPECT_EQ(Sha256(source), before[0]);
}

// A copy onto its own source disk is refused before anything is cleared
// or bracketed; a run whose deploying fails answers the disk copy's failure
// over the cause, and the boot configuration is still restored.
TEST_F(CopyDiskRealTest, AFailedRunStillRestoresTheBootConfigurationAndReportsItsCause) {
  struct Case {
    const char* name;
    bool ontoSource;
    std::vector<uint32_t> chain;
    std::vector<std::string> ran;
    std::vector<std::string> bracket;
  };
  const std::vector<std::string> restored{"create", "record", "restore", "destroy"};
  const std::vector<Case> cases{
      {"the deploying fails", false, {0x103011, 0x10840E}, {"clear", "deploy"}, restored},
      // The check refuses it before the run begins.
      {"the target is the source disk", true, {0x100404}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = MbrSource(std::string("source-") + c.name + ".img");
    const std::string target = Blank(std::string("target-") + c.name + ".img", kDiskBytes);
    const std::vector<std::string> before{Sha256(source), Sha256(target)};
    operations.reset(new CopyDiskStage);
    Load({source, target});
    operations->deployFailure = Common::Error(COMMON_LINE_TAG, 0x10840E, u"scripted");
    Bag bag = CopyBag(Bag());
    if (c.ontoSource) {
      (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, DeviceBag(0).Get(Fdisk::EngineKeys::DeviceHandle));
      operations->deployFailure = Common::Error();
    }
    Fakes::ScopedFakeBootRestore bracket;
    const std::unique_ptr<Ops::CopyDisk> made = operations->MakeCopyDisk(bag, nullptr);
    const Common::Error done = made->Execute();
    EXPECT_EQ(OperationsTesting::Chain(done), c.chain);
    EXPECT_EQ(operations->log, c.ran);
    EXPECT_EQ(bracket.log.calls, c.bracket);
    EXPECT_EQ(Sha256(source), before[0]);
    EXPECT_EQ(Sha256(target), before[1]);
  }
}

// One partition as `sgdisk -i` describes it: type GUID, first sector,
// size in sectors; empty when the disk has no partition of that number.
std::string SgdiskCopy(const std::string& path, int number) {
  const TestSupport::RunResult run = TestSupport::RunProgram({"sgdisk", "-i", std::to_string(number), path});
  const auto field = [&](const std::string& name) {
    const size_t at = run.out.find(name);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + name.size();
    return run.out.substr(begin, run.out.find_first_of(" \n", begin) - begin);
  };
  const std::string type = field("Partition GUID code: ");
  if (type.empty()) return "";
  return type + " " + field("First sector: ") + "+" + field("Partition size: ");
}

// The copies of a GPT disk's partitions: its Microsoft reserved partition
// is left out of the copies, the estimate and the check; the target keeps
// the GPT its deploying wrote, and the bootability step changes sector 0
// alone.
TEST_F(CopyDiskRealTest, AGptCopyLeavesOutTheReservedPartitionAndKeepsTheTargetsGpt) {
  constexpr Placed kReserved{2048, 32768};
  constexpr Placed kData{34816, 16384};
  constexpr Placed kFat{53248, 81920};
  const std::string source = Blank("gpt-source.img", kDiskBytes);
  ASSERT_EQ(TestSupport::RunProgram({"sgdisk", "-o", "-n", "1:2048:+16M", "-t", "1:0C01", "-n", "2:34816:+8M", "-t",
                                     "2:8300", "-n", "3:53248:+40M", "-t", "3:0700", source})
                .status,
            0);
  ASSERT_EQ(SgdiskCopy(source, 1), "E3C9E316-0B5C-4DB8-817D-F92DF00215AE " + std::to_string(kReserved.start) + "+" +
                                        std::to_string(kReserved.size));
  Ext4(source, kData);
  Fat(source, kFat, 32);
  // Boot code the bootability step carries over into the target's sector 0.
  DataMovingTesting::WritePattern(source, 0, 440, 6203);
  const std::string target = Blank("gpt-target.img", kDiskBytes);
  const std::string sourceSha = Sha256(source);
  Load({source, target});

  Bag exact;
  (void)exact.Set(Fdisk::OperationKeys::ForceExactlyCopy, true);
  {
    const std::unique_ptr<Ops::CopyDisk> made = operations->MakeCopyDisk(CopyBag(exact), nullptr);
    auto* copy = dynamic_cast<Ops::CopyDiskImpl*>(made.get());
    ASSERT_NE(copy, nullptr);
    const Ops::EntryList entries = Ops::ListSideEntries(copy->GetStrategy(), Ops::kSourceSide);
    std::vector<Placed> listed;
    uint64_t used = 0;
    uint64_t total = 1;
    for (const Ops::PortionEntry& entry : entries) {
      const WiseObject<Fdisk::PortionImpl> portion = computer->FindPortion(entry.portion).Lock();
      ASSERT_TRUE(portion);
      listed.push_back(Placed{entry.spaces.front().start, entry.spaces.front().size});
      used += portion->GetUsedSize();
    }
    EXPECT_EQ(listed, (std::vector<Placed>{kData, kFat}));
    const uint64_t estimate = copy->GetEstimate();
    for (const Ops::PortionEntry& entry : entries) {
      const WiseObject<Fdisk::PortionImpl> portion = computer->FindPortion(entry.portion).Lock();
      const resizer::PartitionInformation info = portion->GetFsHolder().GetInfo();
      const uint64_t free = info.FSType == 0 ? 0 : uint64_t(info.BlockSize) * info.FreeBlockCount;
      const uint64_t rate = portion->GetReadSpeed(false);  // kept since the estimate measured it
      ASSERT_NE(rate, 0u);
      const uint64_t amount = entry.spaces.front().size > free ? entry.spaces.front().size - free : 0;
      total += amount * 1000 * 512 / rate;
    }
    EXPECT_EQ(estimate, 2 * total);

    // The check's needs: what the two copies hold, the whole disk as-is.
    struct Row {
      const char* what;
      bool exact;
      uint64_t needed;
    };
    const std::vector<Row> rows{{"free placement", false, used},
                                {"as-is", true, Image(0).disk->GetSize()}};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      const std::unique_ptr<Ops::CopyDisk> checking =
          operations->MakeCopyDisk(CopyBag(row.exact ? exact : Bag()), nullptr);
      auto* impl = dynamic_cast<Ops::CopyDiskImpl*>(checking.get());
      ASSERT_NE(impl, nullptr);
      // The bag as the operation resolved it: the devices by id.
      Bag bag(impl->GetStrategy().GetParameters());
      Fdisk::AnalyzeRequest request;
      request.name = "AnalysisSize";
      (void)bag.Set(Fdisk::OperationKeys::AnalyzeRequestList, std::set<Fdisk::AnalyzeRequest>{request});
      const Common::Error checked = impl->CheckParameters(bag);
      ASSERT_EQ(checked.Code(), 0u) << Fdisk::Log::ErrorToString(checked);
      const Bag result = bag.Get(Fdisk::OperationKeys::AnalyzeResult);
      const Fdisk::AnalyzeParameters::SizeRange size = result.Get(Fdisk::AnalyzeParameterKeys::AnalysisSize);
      EXPECT_EQ(size.begin, row.needed);
    }
  }

  // Before the bootability step: the copies as sgdisk reads them, and the
  // target as its deploying and the copies left it.
  const std::string data = "0FC63DAF-8483-4772-8E79-3D69D8477DE4 " + std::to_string(kData.start) + "+" +
                           std::to_string(kData.size);
  const std::string fat = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 " + std::to_string(kFat.start) + "+" +
                          std::to_string(kFat.size);
  std::vector<std::string> copied;
  const std::string before = dir / "gpt-target-before.img";
  operations->beforeBootability = [&] {
    for (int number = 1; number <= 4; ++number) {
      const std::string entry = SgdiskCopy(target, number);
      if (!entry.empty()) copied.push_back(entry);
    }
    std::filesystem::copy_file(target, before);
  };
  Fakes::ScopedFakeBootRestore bracket;
  ASSERT_EQ(RunCopy(exact), "");
  EXPECT_EQ(operations->log, (std::vector<std::string>{"clear", "deploy"}));
  EXPECT_EQ(copied, (std::vector<std::string>{data, fat}));

  // Sector 0 takes the source's boot code over the target's own table;
  // nothing else of the target changed, the backup table included.
  EXPECT_EQ(TestSupport::RunProgram({"cmp", "-n", "440", source, target}).status, 0);
  EXPECT_EQ(DataMovingTesting::ReadBytes(target, 446, 66), DataMovingTesting::ReadBytes(before, 446, 66));
  const TestSupport::RunResult rest = TestSupport::RunProgram({"cmp", "-i", "512", before, target});
  EXPECT_EQ(rest.status, 0) << rest.out;
  EXPECT_EQ(SchemeTests::SgdiskVerify(target), "");
  EXPECT_EQ(SgdiskCopy(target, 3), "");
  EXPECT_EQ(Check(target, kData, true), "");
  EXPECT_EQ(Check(target, kFat, false), "");
  EXPECT_EQ(Sha256(source), sourceSha);
}

}  // namespace
