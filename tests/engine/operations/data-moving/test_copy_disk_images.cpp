// The disk copy end to end on a real stage over sparse images: an MBR disk
// with a bootable primary ext4 and a logical FAT32 copied as it is onto an
// empty disk of equal size, read back by sfdisk, e2fsck and fsck.fat, with
// the first track and the disk identifier as the signature rule says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
