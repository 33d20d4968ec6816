// Copy2 over two sparse MBR images on the local-computer rig, with the
// backup run, the disk copy targets and the clone receiver as recording
// stand-ins: which copy target each mix of targets gets, the disk target's
// bag, the dismounts before the run, the run's answer turned into the
// copy's, and the copy target handed to the run as its output. Virtual runs
// change no image byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage_real.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/backup_output.h"
#include "engine/operations/data_moving_operations.h"
#include "tests/engine/operations/data-moving/copy2_testing.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_backup.h"
#include "tests/fakes/fake_clone_receiver.h"
#include "tests/fakes/fake_copy_target_disk.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WeakObject;
using Fdisk::WiseObject;
using HandleList = Fdisk::EngineKeys::HandleList;
namespace Keys = Fdisk::EngineKeys;
namespace Ops = Fdisk::Operations;

// A volume whose dismounts go into a journal the backup run writes to too.
class JournalVolume : public Fakes::ScriptedVolume {
 public:
  JournalVolume(const WeakObject<Fdisk::SimpleDisk>& disk, std::vector<std::string>& journal, std::string name)
      : ScriptedVolume(disk), journal_(journal), name_(std::move(name)) {}
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    const int before = dismounts;
    const Common::Error answer = ScriptedVolume::IOCTL(request);
    if (dismounts != before) journal_.push_back("dismount " + name_);
    return answer;
  }

 private:
  std::vector<std::string>& journal_;
  std::string name_;
};

// Two length-prefixed records: the stream's header and one data record.
std::vector<uint8_t> TwoRecords() {
  std::vector<uint8_t> stream(8 + 9);
  Common::PutLE32(stream.data(), 8);
  stream[4] = 'H';
  Common::PutLE32(stream.data() + 8, 9);
  stream[12] = 'D';
  return stream;
}

std::set<std::string> Names(const Bag& bag) {
  std::set<std::string> names;
  for (const auto& entry : bag) names.insert(entry.first);
  return names;
}

class Copy2Operation : public Copy2Testing::TwoStageImageTest {
 protected:
  // Disk 0 holds three partitions of 4096, 6144 and 8192 sectors, disk 1
  // one of 10240.
  void SetUp() override {
    TwoStageImageTest::SetUp();
    OpenOver({"start=2048, size=4096, type=83\nstart=8192, size=6144, type=83\nstart=16384, size=8192, type=83\n",
              "start=2048, size=10240, type=83\n"});
    for (int i = 0; i < 2; ++i) images_.push_back(dir_ / ("disk" + std::to_string(i) + ".img"));
    OpenPlanningStage();
    backup_.Script().stream = TwoRecords();
    receiver_.volumes = 3;
    receiver_.required = {{0, 1}, {1, 1}, {2, 1}};
  }

  // Partition 0..2 of disk 0 by start.
  WiseObject<Fdisk::PortionImpl> Partition(bool real, int index) {
    static const uint64_t kStarts[] = {2048, 8192, 16384};
    return PortionAt(On(real), kStarts[index]);
  }
  Fdisk::ObjectHandle Handle(int index) { return Partition(true, index)->GetHandle(); }
  Fdisk::ObjectHandle DiskHandle(int index) {
    int at = 0;
    for (const auto& entry : local_->GetDisks()) {
      const WiseObject<Fdisk::DiskImpl> disk = entry.second.Lock();
      if (disk && at++ == index) return disk->GetHandle();
    }
    return Fdisk::ObjectHandle();
  }
  // Gives partition `index` a volume, or takes its volume away.
  void SetVolume(bool real, int index, bool present) {
    const WiseObject<Fdisk::PortionImpl> portion = Partition(real, index);
    ASSERT_TRUE(portion);
    WiseObject<Fdisk::Volume> volume;
    if (present) volume.reset(new JournalVolume(OwnDevice(real, *portion), journal_, "p" + std::to_string(index)));
    TwoStageImageTest::SetVolume(*portion, volume);
  }
  void SetVolumes(bool real, const std::vector<int>& with, const std::vector<int>& without) {
    for (int i : with) SetVolume(real, i, true);
    for (int i : without) SetVolume(real, i, false);
  }

  Bag CopyBag(bool real, const HandleList& portions, const HandleList& disks) {
    Bag source;
    Fdisk::SetComputerVars(source, On(real));
    Bag bag;
    if (!portions.empty()) (void)bag.Set(Keys::PortionHandleList, portions);
    if (!disks.empty()) (void)bag.Set(Keys::DiskHandleList, disks);
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    return bag;
  }
  Common::Error Run(bool real, const Bag& bag, Ops::Observer* observer = nullptr) {
    return RunCopy2(real, bag, observer);
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const std::string& call : receiver_.calls)
      if (call.rfind("target ", 0) == 0) targets.push_back(call);
    return targets;
  }

  std::vector<std::string> journal_;
  Fakes::InstalledBackup backup_;
  Fakes::InstalledCopyTargetDisk disks_;
  Fakes::CloneReceiverScript receiver_;
  Fakes::ScopedCloneReceiverFactory receiverFactory_{receiver_};
};

// The six rows of the choice between a portion target, a disk target and
// the refusal, on both stages; a virtual run leaves every image as it was.
TEST_F(Copy2Operation, TheTargetsChooseThePortionTargetTheDiskTargetOrTheRefusal) {
  enum Kind { kRefused, kDisk, kPortion };
  struct Row {
    const char* name;
    std::vector<int> with;     // target partitions with a volume
    std::vector<int> without;  // target partitions without one
    int disks;
    Kind kind;
  };
  const std::vector<Row> rows{
      {"nothing", {}, {}, 0, kRefused},
      {"disks only", {}, {}, 1, kDisk},
      {"no partition has a volume", {}, {1, 2}, 0, kDisk},
      {"a mix with a disk", {1}, {2}, 1, kDisk},
      {"all have volumes", {1, 2}, {}, 0, kPortion},
      {"a mix without a disk", {1}, {2}, 0, kRefused},
  };
  const std::vector<std::string> shas = Shas();
  for (const bool real : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (real ? " on the real stage" : " on the virtual stage"));
      SetVolumes(real, row.with, row.without);
      HandleList portions;
      for (int i : row.with) portions.push_back(Handle(i));
      for (int i : row.without) portions.push_back(Handle(i));
      HandleList disks;
      if (row.disks > 0) disks.push_back(DiskHandle(1));
      const size_t madeBefore = disks_.Script().made.size();
      const int runsBefore = backup_.Script().runs;
      receiver_.calls.clear();

      const Common::Error result = Run(real, CopyBag(real, portions, disks));
      const size_t madeDisks = disks_.Script().made.size() - madeBefore;
      if (row.kind == kRefused) {
        EXPECT_EQ(result.Code(), 0x100401u);
        EXPECT_EQ(madeDisks, 0u);
        EXPECT_EQ(backup_.Script().runs, runsBefore);
        continue;
      }
      EXPECT_EQ(backup_.Script().runs, runsBefore + 1);
      if (row.kind == kDisk) {
        ASSERT_EQ(madeDisks, 1u);
        const Fakes::CopyTargetDiskScript::Made& made = disks_.Script().made.back();
        EXPECT_EQ(made.isVirtual, !real);
        EXPECT_TRUE(made.destroyed);
        EXPECT_FALSE(result.Failed()) << Fdisk::Log::ErrorToString(result);
        if (real) EXPECT_EQ(made.received, TwoRecords().size());
        EXPECT_TRUE(Targets().empty());
      } else {
        EXPECT_EQ(madeDisks, 0u);
        EXPECT_FALSE(result.Failed()) << Fdisk::Log::ErrorToString(result);
        // The portions in list order: sizes 6144 and 8192.
        const std::vector<std::string> targets = Targets();
        ASSERT_EQ(targets.size(), 2u);
        EXPECT_EQ(targets[0].rfind("target 0 0 6144 ", 0), 0u) << targets[0];
        EXPECT_EQ(targets[1].rfind("target 1 0 8192 ", 0), 0u) << targets[1];
        const bool finished = !receiver_.calls.empty() && receiver_.calls.back() == "finish";
        EXPECT_EQ(finished, real);
      }
    }
    if (!real) EXPECT_EQ(Shas(), shas);
  }
}

// The disk target's bag: the stage, the target computer and lists only when
// given, and the processor "ProportionalCopy" asks for, owned by the target.
TEST_F(Copy2Operation, TheDiskTargetGetsItsBagAndItsProcessor) {
  struct Row {
    const char* name;
    int proportional;  // -1: absent
    bool computer;
    bool portionList;
    bool diskList;
    const char* processor;
  };
  const std::vector<Row> rows{
      {"nothing more", -1, false, false, true, "Clone"},
      {"proportional", 1, true, false, true, "Proportional"},
      {"not proportional", 0, true, true, true, "Clone"},
      {"partitions only", -1, false, true, false, "Clone"},
  };
  const std::vector<std::string> shas = Shas();
  for (const bool real : {false, true}) {
    SetVolumes(real, {}, {1, 2});
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (real ? " on the real stage" : " on the virtual stage"));
      Bag bag = CopyBag(real, row.portionList ? HandleList{Handle(1), Handle(2)} : HandleList(),
                        row.diskList ? HandleList{DiskHandle(1)} : HandleList());
      if (row.computer) Fdisk::SetComputerVars(bag, On(real));
      if (row.proportional >= 0) {
        Bag source = bag.Get(Fdisk::OperationKeys::Source);
        (void)source.Set(Fdisk::NamedVars::VarKey<bool>("ProportionalCopy"), row.proportional == 1);
        (void)bag.Set(Fdisk::OperationKeys::Source, source);
      }
      const Common::Error result = Run(real, bag);
      EXPECT_FALSE(result.Failed()) << Fdisk::Log::ErrorToString(result);
      ASSERT_FALSE(disks_.Script().made.empty());
      const Fakes::CopyTargetDiskScript::Made& made = disks_.Script().made.back();
      std::set<std::string> names{"StageID", "CopyDataProcessor"};
      if (row.computer) names.insert("ComputerHandle");
      if (row.portionList) names.insert("PortionHandleList");
      if (row.diskList) names.insert("DiskHandleList");
      EXPECT_EQ(made.names, names);
      EXPECT_EQ(made.processor, row.processor);
      EXPECT_EQ(made.bag.Get(Keys::StageID), Stage(real).GetId());
      if (row.diskList) EXPECT_EQ(made.bag.Get(Keys::DiskHandleList), HandleList{DiskHandle(1)});
      if (row.portionList) EXPECT_EQ(made.bag.Get(Keys::PortionHandleList), (HandleList{Handle(1), Handle(2)}));
    }
    if (!real) EXPECT_EQ(Shas(), shas);
  }
}

// "PortionHandle" comes before the list; every target volume is dismounted,
// in that order, before the run starts; the run gets the source's stage and
// computer, the caller's observer and the copy target as its output.
TEST_F(Copy2Operation, TheTargetsAreDismountedInOrderBeforeTheRunWhichGetsTheTargetAsItsOutput) {
  const std::vector<std::string> shas = Shas();
  backup_.Script().onExecute = [this] { journal_.push_back("backup"); };
  OperationsTesting::RecordingObserver observer;
  for (const bool real : {false, true}) {
    SCOPED_TRACE(real ? "real" : "virtual");
    SetVolumes(real, {0, 1, 2}, {});
    journal_.clear();
    receiver_.calls.clear();
    Bag bag = CopyBag(real, {Handle(0), Handle(1)}, {});
    (void)bag.Set(Keys::PortionHandle, Handle(2));
    const Common::Error result = Run(real, bag, &observer);
    EXPECT_FALSE(result.Failed()) << Fdisk::Log::ErrorToString(result);
    EXPECT_EQ(journal_, (std::vector<std::string>{"dismount p2", "dismount p0", "dismount p1", "backup"}));
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].rfind("target 0 0 8192 ", 0), 0u) << targets[0];
    EXPECT_EQ(targets[1].rfind("target 1 0 4096 ", 0), 0u) << targets[1];
    EXPECT_EQ(targets[2].rfind("target 2 0 6144 ", 0), 0u) << targets[2];

    const Bag& given = backup_.Script().bags.back();
    EXPECT_EQ(Names(given), (std::set<std::string>{"StageID", "ComputerHandle", "BackupOutput"}));
    EXPECT_EQ(given.Get(Keys::StageID), Stage(real).GetId());
    EXPECT_EQ(given.Get(Keys::ComputerHandle), On(real).GetHandle());
    EXPECT_NE(backup_.Script().outputs.back(), nullptr);
    EXPECT_EQ(backup_.Script().observers.back(), &observer);
    if (!real) EXPECT_EQ(Shas(), shas);
  }
}

// The run's answer: the copy-finished code as the reason of the reason is
// success on both stages; any other failure comes back unchanged; a run
// that answers success counts only where the target has its evidence.
TEST_F(Copy2Operation, TheRunsAnswerBecomesTheCopysOnlyWithTheTargetsEvidence) {
  struct Row {
    const char* name;
    bool real;
    bool disk;        // a disk target, else a portion target
    bool write;       // the run writes its stream
    bool flush;       // and flushes it
    uint32_t answer;  // what the run answers when its output has no error
    std::vector<uint32_t> expected;
  };
  const std::vector<Row> rows{
      {"virtual portions stop the run", false, false, true, true, 0, {}},
      {"virtual disks stop the run", false, true, true, true, 0, {}},
      {"virtual run that never wrote", false, false, false, true, 0, {0x10047F}},
      {"virtual disk run that never wrote", false, true, false, true, 0, {0x10047F}},
      {"virtual run failing otherwise", false, false, false, true, 0x1030F5, {0x1030F5}},
      {"real portions written and flushed", true, false, true, true, 0, {}},
      {"real disks written and flushed", true, true, true, true, 0, {}},
      {"real run that wrote nothing", true, false, false, true, 0, {0x10047F}},
      {"real disk run that wrote nothing", true, true, false, true, 0, {0x10047F}},
      {"real run without a flush", true, false, true, false, 0, {0x10047F}},
      {"real disk run without a flush", true, true, true, false, 0, {0x10047F}},
      {"real run failing", true, true, true, true, 0x1030F5, {0x1030F5}},
  };
  const std::vector<std::string> shas = Shas();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetVolumes(row.real, row.disk ? std::vector<int>{} : std::vector<int>{1},
               row.disk ? std::vector<int>{1} : std::vector<int>{});
    Fakes::BackupScript& script = backup_.Script();
    script.stream = row.write ? TwoRecords() : std::vector<uint8_t>();
    script.flush = row.flush;
    script.answer = row.answer == 0 ? Common::Error() : Common::Error(COMMON_LINE_TAG, row.answer, u"scripted");
    const Common::Error result = Run(row.real, CopyBag(row.real, {Handle(1)}, {}));
    EXPECT_EQ(OperationsTesting::Chain(result), row.expected) << Fdisk::Log::ErrorToString(result);
    if (!row.real) EXPECT_EQ(Shas(), shas);
  }
  // The copy-finished code one level down only is the run's failure.
  SetVolumes(false, {1}, {});
  backup_.Script().stream = TwoRecords();
  backup_.Script().flush = true;
  backup_.Script().answer = Common::Error();
  backup_.Script().depth = 1;
  const Common::Error shallow = Run(false, CopyBag(false, {Handle(1)}, {}));
  EXPECT_EQ(OperationsTesting::Chain(shallow), (std::vector<uint32_t>{0x1030F0, 0x103024}));
  EXPECT_EQ(Shas(), shas);
}

// What the source bag must hold, and target handles that name nothing:
// refused before any dismount. The operation is built over the bag as it
// stands, past the binding that would fill the stage in again.
TEST_F(Copy2Operation, MissingVariablesAndUnknownTargetsAreRefusedBeforeAnyDismount) {
  SetVolumes(true, {1}, {});
  struct Row {
    const char* name;
    const char* erase;  // from the source bag
    bool unknownPortion;
    uint32_t code;
  };
  const std::vector<Row> rows{
      {"no computer id", "ComputerID", false, 0x101C03},
      {"no stage id", "StageID", false, 0x101C03},
      {"no computer handle", "ComputerHandle", false, 0x101C03},
      {"a handle that names no partition", nullptr, true, 0x101C09},
  };
  auto& stage = dynamic_cast<Fdisk::StageReal&>(*real_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    journal_.clear();
    const int runs = backup_.Script().runs;
    std::unique_ptr<Ops::Copy2> bound = real_->MakeCopy2(
        CopyBag(true, {row.unknownPortion ? DiskHandle(0) : Handle(1)}, {}), nullptr);
    Bag bag = dynamic_cast<Ops::Copy2Impl&>(*bound).GetParameters();
    Bag source = bag.Get(Fdisk::OperationKeys::Source);
    if (row.erase != nullptr) ASSERT_TRUE(source.Erase(row.erase));
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    Ops::Copy2Impl impl(stage, bag, nullptr);
    const uint32_t code = TestSupport::CodeOf([&] {
      const Common::Error result = impl.Run();
      if (result.Failed()) throw result;
    });
    EXPECT_EQ(code, row.code);
    EXPECT_TRUE(journal_.empty());
    EXPECT_EQ(backup_.Script().runs, runs);
  }
}

// Copy2 has no estimate, and no text of its own for the run's log.
TEST_F(Copy2Operation, HasNoEstimateAndNoTexts) {
  std::unique_ptr<Ops::Copy2> made = real_->MakeCopy2(CopyBag(true, {Handle(1)}, {}), nullptr);
  auto& impl = dynamic_cast<Ops::Copy2Impl&>(*made);
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)made->GetEstimate(); }), 0x100401u);
  EXPECT_TRUE(impl.GetStartedText().empty());
  EXPECT_TRUE(impl.GetCompletedText().empty());
  EXPECT_TRUE(impl.GetFailedText().empty());
}

}  // namespace
