// Power cuts over a Copy2 onto a whole blank disk, whose cache holds every
// write until a flush: the disk copy target stores the new table once,
// before the first byte of data, so every cut leaves sfdisk reading no
// table (the old state) or the whole new one, the copy partly written; the
// source keeps its bytes and success comes only once every write is behind
// a flush. Once over the scripted stream of a raw clone, once over the
// engine's own run: its backup streaming the source disk through the
// resizer's clone transmitter into the target's clone receiver.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/operations/copy_target_disk.h"
#include "resizer/clone/clone_receiver.h"
#include "resizer/clone/clone_transmitter.h"
#include "resizer/clone_receiver.h"
#include "resizer/clone_transmitter.h"
#include "tests/engine/operations/data-moving/copy_disk_real_rig.h"
#include "tests/fakes/fake_backup.h"
#include "tests/fakes/fake_raw_clone.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace CopyDiskReal;

// The rig's stage is no master's: the target works on it directly.
class TargetOnRigStage {
 public:
  explicit TargetOnRigStage(WiseObject<CopyDiskStage>& stage)
      : before_(Fdisk::SnapshotSupport::InstalledCopyTargetDiskMaker()) {
    WiseObject<CopyDiskStage>* held = &stage;
    Fdisk::SnapshotSupport::InstalledCopyTargetDiskMaker() = [held](bool isVirtual, const Bag& bag) {
      Bag without(bag);
      (void)without.Erase(Fdisk::EngineKeys::StageID.GetName());
      return Fdisk::SnapshotSupport::MakeBuiltInCopyTargetDisk(isVirtual, without, held->get());
    };
  }
  ~TargetOnRigStage() { Fdisk::SnapshotSupport::InstalledCopyTargetDiskMaker() = before_; }
  TargetOnRigStage(const TargetOnRigStage&) = delete;
  TargetOnRigStage& operator=(const TargetOnRigStage&) = delete;

 private:
  Fdisk::SnapshotSupport::CopyTargetDiskMaker before_;
};

// The resizer's clone ends for as long as it lives; the ones before come
// back after.
class EngineCloneEnds {
 public:
  EngineCloneEnds()
      : transmitterBefore_(resizer::InstalledCloneTransmitterFactory()),
        receiverBefore_(resizer::InstalledCloneReceiverFactory()) {
    resizer::InstallCloneTransmitterFactory();
    resizer::InstallCloneReceiverFactory();
  }
  ~EngineCloneEnds() {
    resizer::InstalledCloneTransmitterFactory() = transmitterBefore_;
    resizer::InstalledCloneReceiverFactory() = receiverBefore_;
  }
  EngineCloneEnds(const EngineCloneEnds&) = delete;
  EngineCloneEnds& operator=(const EngineCloneEnds&) = delete;

 private:
  resizer::CloneTransmitterFactory transmitterBefore_;
  resizer::CloneReceiverFactory receiverBefore_;
};

class Copy2DiskTargetPowerCuts : public CopyDiskRealTest {
 protected:
  // The raw clone's stream of the source's ext4, read at its start.
  std::vector<uint8_t> StreamOf(const std::string& source) {
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(source, TestSupport::ScratchDisk(512)));
    Common::Error error;
    const std::vector<uint8_t> bytes = Fakes::RawCloneStreamOf({{file.get(), kExt4.start, kExt4.size, 1, 0x83}}, error);
    EXPECT_FALSE(error.Failed()) << Fdisk::Log::ErrorToString(error);
    return bytes;
  }

  // `namesSourceDisk`: the source bag names the source disk, which the
  // engine's backup then streams.
  std::string RunCopy2(bool namesSourceDisk) {
    Bag source;
    Fdisk::SetComputerVars(source, *computer);
    if (namesSourceDisk) {
      const WiseObject<Fdisk::DeviceImpl> disk = computer->FindDeviceById(Image(0).disk->GetId()).Lock();
      if (!disk) return "no source device";
      (void)source.Set(Fdisk::EngineKeys::DiskHandle, disk->GetHandle());
    }
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    const WiseObject<Fdisk::DeviceImpl> target = computer->FindDeviceById(Image(1).disk->GetId()).Lock();
    if (!target) return "no target device";
    (void)bag.Set(Fdisk::EngineKeys::DiskHandleList, Fdisk::EngineKeys::HandleList{target->GetHandle()});
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    const std::unique_ptr<Ops::Copy2> made = operations->MakeCopy2(bag, nullptr);
    auto* impl = dynamic_cast<Ops::Copy2Impl*>(made.get());
    if (impl == nullptr) return "not a Copy2";
    try {
      const Common::Error done = impl->Run();
      return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
    } catch (const Common::Error& error) {
      return Fdisk::Log::ErrorToString(error);
    }
  }
};

// Two feeds: the scripted stream of a raw clone, and the engine's own run,
// its backup describing the source disk to the resizer's clone transmitter
// whose stream the target lays out (the clone processor: the copy at its
// source's start and size) and whose receiver writes the ext4 into the
// partition made for it. Every cut: no table, or the whole new one; the
// source's bytes kept.
TEST_F(Copy2DiskTargetPowerCuts, EveryCutLeavesNoTableOrTheWholeNewOne) {
  for (const bool engineRun : {false, true}) {
    SCOPED_TRACE(engineRun ? "the engine's run" : "a scripted stream");
    const std::string tag = engineRun ? "engine" : "scripted";
    const std::string source = Blank("copy2-cuts-source-" + tag + ".img", 32u << 20);
    const TestSupport::RunResult table = TestSupport::RunProgram(
        {"sfdisk", "-q", "--no-reread", source}, "label: dos\nstart=2048, size=16384, type=83\n");
    ASSERT_EQ(table.status, 0) << table.err;
    Ext4(source, kExt4);
    const std::string target = Blank("copy2-cuts-target-" + tag + ".img", 32u << 20);
    const std::string sourceSha = Sha256(source);
    std::unique_ptr<Fakes::InstalledBackup> scripted;
    std::unique_ptr<Fakes::InstalledRawClone> raw;
    std::unique_ptr<EngineCloneEnds> engine;
    if (engineRun) {
      engine.reset(new EngineCloneEnds());
    } else {
      scripted.reset(new Fakes::InstalledBackup());
      raw.reset(new Fakes::InstalledRawClone());
      scripted->Script().stream = StreamOf(source);
      ASSERT_FALSE(scripted->Script().stream.empty());
    }
    const TargetOnRigStage onRig(operations);

    const TestSupport::PowerCutReader sfdisk{
        "sfdisk", [](const std::string& image) { return TestSupport::SfdiskJsonPartitions(image); }};
    TestSupport::PowerCutEdit edit;
    edit.name = "Copy2 onto a blank disk, " + tag;
    edit.image = target;
    edit.writeCache = true;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
      operations.reset(new CopyDiskStage);
      Load({source, target}, device);
      return RunCopy2(engineRun);
    };
    edit.verify = [&](const std::string& image) -> std::string {
      if (Entries(image) != "start=        2048, size=       16384, type=83\n")
        return "the entries are not the copy's:\n" + Entries(image);
      const std::string fsck = Check(image, kExt4, true);
      if (!fsck.empty()) return fsck;
      if (Sha256(source) != sourceSha) return "the source changed";
      return SchemeTests::SfdiskVerify(image);
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {sfdisk});
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    std::cout << "[copy2 disk target cuts, " << tag << "] " << report.Writes() << "\n";
    EXPECT_GE(report.writes, 2u);
    EXPECT_FALSE(report.barriers.empty());
    EXPECT_EQ(Sha256(source), sourceSha);
  }
}

}  // namespace
