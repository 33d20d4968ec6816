// The executor and its wrappers over stand-in processors: the order of the
// calls of every flags word, detection over candidate kinds, what reads
// leave in the caller's record, relabels that need a rewrite, and that every
// processor and thread is gone when a call returns.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk_relative.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/error_testing.h"

namespace {

using namespace resizer;
using Fakes::FakeProcessorLog;
using Fakes::FakeProcessorScript;
using Fakes::ScopedFakeProcessor;
using Strings = std::vector<std::string>;

// Both kinds are single digits on purpose: log entries begin with the kind and a colon, as in
// "5:SetLabel", and the failure test reads the kind from the first character alone.
constexpr uint32_t kSourceKind = 5;
constexpr uint32_t kDestinationKind = 6;

std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

// Counts this process's threads: Linux keeps one entry for each in /proc/self/task. Names starting
// with a dot are the directory's own "." and "..".
uint32_t TaskCount() {
  uint32_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// Source and destination share one disk of 4000 sectors without touching: sectors 0 to 999 and
// 2000 to 2999. A test that wants an overlap moves the destination. The source is of kind 5 and
// the parameters ask for kind 6, so the digit in a log entry tells which side a call went to.
class Executor : public ::testing::Test {
 protected:
  Executor() {
    FakeProcessorLog::Get().Clear();
    source.Drive = &disk;
    source.SectorSize = 512;
    source.Start = 0;
    source.Size = 1000;
    source.FSType = kSourceKind;
    source.FSSize = 1000;
    source.BlockSize = 1;
    source.BlockCount = 1000;
    source.FreeBlockCount = 10;
    destination.Drive = &disk;
    destination.SectorSize = 512;
    destination.Start = 2000;
    destination.Size = 1000;
    parameters.FSType = kDestinationKind;
  }
  static FakeProcessorLog& Log() { return FakeProcessorLog::Get(); }

  // The real table first, so the fakes below stand in for its kinds.
  struct Registration {
    // A member does the registering because members are built in declaration order and before the
    // constructor's body. Called from that body, it would run after the fakes had taken their
    // places.
    Registration() { RegisterProcessors(); }
  } registration;
  FuzzSupport::SparseMemoryDisk disk{512, 4000};
  ScopedFakeProcessor sourceFake{kSourceKind};
  ScopedFakeProcessor destinationFake{kDestinationKind};
  PartitionInformation source;
  PartitionInformation destination;
  OperationParameters parameters;
};

struct FlagsCase {
  uint32_t flags;
  Strings calls;
};

// Neighbouring rows show what a bit changes: 0x18 makes the calls of 0x8 plus
// ReadControlStructures(0), 0x38 makes that read the checked one, and 0x300 adds Format to 0x100.
// The text after the colon includes the argument, and the failure test uses it as it stands to
// choose the call that fails.
const FlagsCase kFlagsCases[] = {
    {0x8, {"5:ReadSuperblock", "5:GetPartitionInformation", "5:GetPartitionInformation"}},
    {0x9, {"5:ReadSuperblock", "5:GetPartitionInformation", "5:ReadControlStructures(1)", "5:GetPartitionInformation"}},
    {0x18, {"5:ReadSuperblock", "5:GetPartitionInformation", "5:ReadControlStructures(0)", "5:GetPartitionInformation"}},
    {0x38, {"5:ReadSuperblock", "5:GetPartitionInformation", "5:ReadControlStructuresChecked",
            "5:GetPartitionInformation"}},
    {0x88, {"5:ReadSuperblock", "5:SetLabel", "5:GetPartitionInformation"}},
    {0x100, {"6:CalculateParameters", "6:GetPartitionInformation"}},
    {0x140, {"5:SetPartitionInformation", "6:CalculateParameters(source)", "6:GetPartitionInformation"}},
    {0x300, {"6:CalculateParameters", "6:Format", "6:GetPartitionInformation"}},
    {0x518, {"5:ReadSuperblock", "5:ReadControlStructures(0)", "6:CalculateParameters(source)", "6:Resize",
             "6:GetPartitionInformation"}},
    {0x1040, {"5:SetPartitionInformation", "5:FinishPass"}},
    {0x20008, {"5:ReadSuperblock", "5:CreateJournalReplayDisk"}},
};

TEST_F(Executor, EveryFlagsWordMakesItsCallsInOrderAndFreesItsProcessors) {
  for (const FlagsCase& c : kFlagsCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "flags 0x" << c.flags);
    Log().Clear();
    // A fresh copy for every row, so that what one operation writes into its destination does not
    // reach the next.
    PartitionInformation out = destination;
    // Starts out non-null so that the nullptr expected for 0x20008 can only have been stored by
    // the run.
    Fdisk::SimpleDisk* replay = &disk;
    OperationBlock block;
    block.Flags = c.flags;
    block.Parameters = &parameters;
    block.Source = &source;
    block.Destination = &out;
    block.ReplayDiskOut = &replay;
    EXPECT_NO_THROW(RunOperation(block));
    EXPECT_EQ(Log().calls, c.calls);
    EXPECT_EQ(Log().live, 0);
    if (c.flags == 0x20008) {
      EXPECT_EQ(replay, nullptr);
    }
  }
}

TEST_F(Executor, AFailureAtAnyCallStopsThereAndFreesEveryProcessor) {
  for (const FlagsCase& c : kFlagsCases) {
    for (size_t failing = 0; failing < c.calls.size(); ++failing) {
      SCOPED_TRACE(::testing::Message() << std::hex << "flags 0x" << c.flags << " failing at " << c.calls[failing]);
      const std::string& call = c.calls[failing];
      const uint32_t kind = static_cast<uint32_t>(call[0] - '0');
      FakeProcessorScript& script = (kind == kSourceKind ? sourceFake : destinationFake).Script();
      // Cuts off the "5:" or "6:", since the script already belongs to one kind: "6:Resize" makes
      // the destination's fake fail at "Resize".
      script.failingCall = call.substr(2);
      Log().Clear();
      PartitionInformation out = destination;
      Fdisk::SimpleDisk* replay = nullptr;
      OperationBlock block;
      block.Flags = c.flags;
      block.Parameters = &parameters;
      block.Source = &source;
      block.Destination = &out;
      block.ReplayDiskOut = &replay;
      EXPECT_EQ(TestSupport::CodeOf([&] { RunOperation(block); }), 0x70004u);
      // Calls named twice fail at their first.
      const Strings& calls = Log().calls;
      ASSERT_FALSE(calls.empty());
      // Only the last entry is compared, not the length. For flags 0x8 the second and third calls
      // have the same name, so asking for a failure at either one ends the log after two entries.
      EXPECT_EQ(calls.back(), call);
      EXPECT_EQ(Log().live, 0);
      // The fakes live as long as the test, so a name left here would also stop later rows at this
      // call.
      script.failingCall.clear();
    }
  }
}

TEST_F(Executor, DetectionTriesTheCandidatesInOrderThenRawSectors) {
  // Being local, these fakes are destroyed before the fixture's own for kinds 5 and 6, over which
  // two of them are laid. Entries are in the order of the list, so index 5 is kind 9.
  std::vector<std::unique_ptr<ScopedFakeProcessor>> refusing;
  FakeProcessorScript no;
  no.recognise = false;
  for (uint32_t kind : {2u, 3u, 4u, 5u, 6u, 9u, 10u, 11u, 13u, 14u})
    refusing.emplace_back(new ScopedFakeProcessor(kind, no));
  PartitionInformation record;
  record.Drive = &disk;
  record.Start = 100;
  record.Size = 1000;
  // Bit n stands for kind n: 0x7C sets bits 2 to 6, and 0x6E00 sets bits 9, 10, 11, 13 and 14.
  // These are exactly the kinds probed below, lowest first.
  record.CandidateTypes = 0x6E7C;
  Log().Clear();
  const Common::Error error = ReadInformation(record);
  EXPECT_FALSE(error.Failed()) << TextOf(error);
  EXPECT_EQ(Log().ProbedKinds(), (std::vector<uint32_t>{2, 3, 4, 5, 6, 9, 10, 11, 13, 14}));
  // With no hint and no taker the region counts as raw: kind 0, a size equal to the whole region,
  // and no candidates left. The sector size was never set on the record, so the read filled it in.
  EXPECT_EQ(record.FSType, 0u);
  EXPECT_EQ(record.FSSize, 1000u);
  EXPECT_EQ(record.CandidateTypes, 0u);
  EXPECT_EQ(record.SectorSize, 512u);
  EXPECT_EQ(record.Checked, 0u);

  // Kinds without a factory are skipped; a hint is tried first.
  Fakes::ScopedNoProcessor noJfs(3);
  record.Clear();
  record.Drive = &disk;
  record.Size = 1000;
  record.CandidateTypes = 0x6E7C;
  record.FSType = 9;
  refusing[5]->Script().recognise = true;  // kind 9
  Log().Clear();
  EXPECT_FALSE(ReadInformation(record).Failed());
  // A hint that is recognised ends the search, although nine other candidate bits are set.
  EXPECT_EQ(Log().ProbedKinds(), (std::vector<uint32_t>{9}));
  EXPECT_EQ(record.FSType, 9u);

  // A hinted kind that nothing confirms is "Invalid format".
  refusing[5]->Script().recognise = false;
  record.Clear();
  record.Drive = &disk;
  record.Size = 1000;
  record.CandidateTypes = 0x6E7C;
  record.FSType = 9;
  Log().Clear();
  EXPECT_EQ(ReadInformation(record).Code(), 0x70005u);
  // After the refused hint come the remaining candidates in ascending order: 9 is not tried twice
  // and 3 is passed over for want of a factory. The hint also changes the ending, as the same
  // refusals without one were answered as raw sectors.
  EXPECT_EQ(Log().ProbedKinds(), (std::vector<uint32_t>{9, 2, 4, 5, 6, 10, 11, 13, 14}));
  EXPECT_EQ(record.FSType, 0u);
  EXPECT_EQ(record.Error.Code(), 0x70005u);
  EXPECT_EQ(Log().live, 0);

  // The reads come back without a throw, with the very record the throwing
  // run of the same detection gives.
  PartitionInformation asked;
  asked.Drive = &disk;
  asked.Size = 1000;
  asked.CandidateTypes = 0x6E7C;
  asked.FSType = 9;
  PartitionInformation thrownInto = asked;
  // Source and destination are separate records here, while each read below gets a single record
  // and answers in it.
  const Common::Error thrown = Execute(0x8, nullptr, &asked, nullptr, &thrownInto, nullptr);
  ASSERT_EQ(thrown.Code(), 0x70005u);
  for (Common::Error (*read)(PartitionInformation&) : {ReadInformation, ReadInformationQuick, CheckInformation}) {
    PartitionInformation again = asked;
    const Common::Error error = read(again);
    EXPECT_EQ(error.Code(), thrown.Code());
    // Code and text would be the same for any other "Invalid format", so the line tag is compared
    // as well.
    EXPECT_EQ(error.LineTag(), thrown.LineTag());
    EXPECT_EQ(TextOf(error), TextOf(thrown));
    EXPECT_EQ(again.Error.LineTag(), thrown.LineTag());
    EXPECT_EQ(again.FSType, 0u);
    EXPECT_EQ(again.CandidateTypes, 0u);
    EXPECT_EQ(again.Checked, 0u);
  }
  EXPECT_EQ(Log().live, 0);
}

TEST_F(Executor, ADefectInTheSuperblockStopsDetectionWithTheKindThatMetIt) {
  sourceFake.Script().superblockDefect = 0x70006;
  PartitionInformation record;
  record.Drive = &disk;
  record.Size = 1000;
  record.FSType = kSourceKind;
  // Bits 5 and 6, so kind 6 was still open. A defect differs from a refusal: kind 5 has claimed
  // the volume, no other kind is probed, and the record keeps 5 along with the error.
  record.CandidateTypes = 0x60;
  // Set beforehand so that the zero expected below proves the failed read clears it.
  record.Checked = 1;
  const Common::Error error = ReadInformation(record);
  EXPECT_EQ(error.Code(), 0x70006u);
  EXPECT_EQ(TextOf(error), "Invalid partition size");
  EXPECT_EQ(record.FSType, kSourceKind);
  EXPECT_EQ(record.CandidateTypes, 0u);
  EXPECT_EQ(record.Checked, 0u);
  EXPECT_EQ(record.Error.Code(), 0x70006u);
  EXPECT_EQ(Log().ProbedKinds(), (std::vector<uint32_t>{kSourceKind}));
}

TEST_F(Executor, ReadsOfEmptyAndDriverlessRegions) {
  // Its size is never set, and a region without sectors is refused before the hinted kind counts
  // for anything: the hint is cleared to 0.
  PartitionInformation empty;
  empty.Drive = &disk;
  empty.FSType = kSourceKind;
  EXPECT_EQ(ReadInformation(empty).Code(), 0x70006u);
  EXPECT_EQ(empty.FSType, 0u);
  EXPECT_EQ(empty.FSSize, 0u);
  EXPECT_EQ(empty.Error.Code(), 0x70006u);

  PartitionInformation driverless;
  driverless.Size = 10;
  const Common::Error error = ReadInformation(driverless);
  EXPECT_EQ(error.Code(), 0x70001u);
  EXPECT_EQ(TextOf(error), "Internal error: source drive not specified");
  EXPECT_EQ(driverless.Error.Code(), 0x70001u);
  // This record has no source drive either, yet the message names the snapshot drive, so that is
  // the argument reported first.
  EXPECT_EQ(TextOf(CheckSnapshotInformation(driverless, nullptr)), "Internal error: snapshot drive not specified");
}

TEST_F(Executor, ACancelledReadLeavesTheRecordByteForByte) {
  sourceFake.Script().failingCall = "ReadSuperblock";
  sourceFake.Script().failure = Canceled(COMMON_LINE_TAG);
  // Values other than zero make a reset visible; the other reads, failed ones included, clear
  // CandidateTypes.
  source.WriteCounter = 77;
  source.CandidateTypes = 0x60;
  unsigned char before[sizeof(PartitionInformation)];
  // The snapshot comes from the same object it is later compared with, so padding bytes match too
  // and any store that changes a byte of the record shows up.
  std::memcpy(before, static_cast<const void*>(&source), sizeof before);
  EXPECT_EQ(ReadInformation(source).Code(), 0x70022u);
  EXPECT_EQ(std::memcmp(before, static_cast<const void*>(&source), sizeof before), 0);
}

TEST_F(Executor, CheckedOnlyAfterAFullRead) {
  PartitionInformation a = source, b = source;
  ASSERT_FALSE(CheckInformation(a).Failed());
  EXPECT_EQ(a.Checked, 1u);
  ASSERT_FALSE(ReadInformation(b).Failed());
  EXPECT_EQ(b.Checked, 0u);
  EXPECT_EQ(b.WriteCounter, source.WriteCounter);
}

TEST_F(Executor, ARelabelThatNeedsARewriteCopiesTheVolumeOntoItself) {
  sourceFake.Script().labelNeedsRewrite = true;
  // Eight bytes are three UTF-16 units and the terminator, two bytes each.
  std::memcpy(parameters.VolumeLabel, u"NEW", 8);
  parameters.LabelGiven = 1;
  // Starts at 1 so that the 0 expected below must have been written by the call.
  uint8_t damaged = 1;
  PartitionInformation record = source;
  // The parameters still name kind 6 from the fixture while the record is of kind 5. The rewrite
  // has to take the record's kind, or a relabel would convert the volume.
  const Common::Error error = SetLabel(record, parameters, &damaged);
  EXPECT_FALSE(error.Failed()) << TextOf(error);
  EXPECT_EQ(damaged, 0u);
  // The first two calls are the relabel that asks for a rewrite. The other five are the sequence
  // of flags 0x518 in the table above, with kind 5 in both roles.
  EXPECT_EQ(Log().calls, (Strings{"5:ReadSuperblock", "5:SetLabel", "5:ReadSuperblock", "5:ReadControlStructures(0)",
                                  "5:CalculateParameters(source)", "5:Resize", "5:GetPartitionInformation"}));
  // The rewrite carries the record's kind and only the label.
  EXPECT_EQ(Log().lastParameters.FSType, kSourceKind);
  EXPECT_EQ(Log().lastParameters.LabelGiven, 1u);
  EXPECT_EQ(std::u16string(Log().lastParameters.VolumeLabel), u"NEW");

  // Another failure of the relabel is answered at once.
  sourceFake.Script().labelNeedsRewrite = false;
  sourceFake.Script().failingCall = "SetLabel";
  Log().Clear();
  record = source;
  EXPECT_EQ(SetLabel(record, parameters, &damaged).Code(), 0x70004u);
  EXPECT_EQ(Log().calls, (Strings{"5:ReadSuperblock", "5:SetLabel"}));

  // A raw region cannot get its label by a rewrite.
  FakeProcessorScript rewrite;
  rewrite.labelNeedsRewrite = true;
  // This fake asks for a rewrite just as kind 5 did at the start of the test, so only the raw kind
  // accounts for the different answer.
  ScopedFakeProcessor raw(0, rewrite);
  record = source;
  record.FSType = 0;
  record.CandidateTypes = 0;
  const Common::Error refused = SetLabel(record, parameters, &damaged);
  EXPECT_EQ(refused.Code(), 0x70009u);
  EXPECT_EQ(TextOf(refused), "Unable to set volume label");
}

TEST_F(Executor, AFailingRelabelThatWroteSectorsMarksTheVolumeDamaged) {
  // A relabel works on the volume in place, so sectors written before the failure leave it partly
  // changed. The flag starts at 0, so the 1 comes from the call.
  sourceFake.Script().writtenSectors = 2;
  sourceFake.Script().failingCall = "SetLabel";
  uint8_t damaged = 0;
  PartitionInformation record = source;
  EXPECT_EQ(SetLabel(record, parameters, &damaged).Code(), 0x70004u);
  EXPECT_EQ(damaged, 1u);
}

TEST_F(Executor, AnOverlappingCopyCannotBeCancelledAndReportsDamage) {
  // The destination on the source's own device object, and on a view of
  // that device whose sector s is the device's s - 300: the place on the
  // device decides, not which object the copy goes through.
  const Fdisk::WiseObject<Fdisk::SimpleDisk> held(new FuzzSupport::SparseMemoryDisk(512, 4000));
  // The view is built on a WiseObject, so the test uses this device for both sides and not the
  // fixture's plain disk member.
  Fdisk::SimpleDiskRelative view(held, 300);
  struct Case {
    const char* name;
    Fdisk::SimpleDisk* drive;
    // The source covers device sectors 0 to 999. Start 500 is inside it, as is 800 on the view,
    // since 800 - 300 = 500; 2000 and 2300 both mean device sector 2000, clear of the source.
    uint64_t inside, apart;
  } cases[] = {{"same object", held.get(), 500, 2000}, {"view", &view, 800, 2300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source.Drive = held.get();
    destination.Drive = c.drive;
    destination.Start = c.inside;
    volatile bool cancel = true;
    // The record keeps the address of this round's variable, so the flag is set again in each
    // round before the first call.
    source.CancelFlag = &cancel;
    destinationFake.Script().writtenSectors = 4;
    destinationFake.Script().failingCall.clear();
    uint8_t damaged = 1;
    // Cancelling is off once the copy overwrites its own source.
    EXPECT_FALSE(Resize(destination, source, parameters, &damaged).Failed());
    EXPECT_EQ(damaged, 0u);
    destinationFake.Script().failingCall = "Resize";
    EXPECT_EQ(Resize(destination, source, parameters, &damaged).Code(), 0x70004u);
    // The same failure that would only spoil a distant destination here follows writes over the
    // source itself, hence the damage mark. The successful copy before it wrote sectors as well
    // and left the mark at 0.
    EXPECT_EQ(damaged, 1u);
    // Apart from its source a copy stays cancellable and marks nothing.
    destination.Start = c.apart;
    destinationFake.Script().failingCall.clear();
    EXPECT_EQ(Resize(destination, source, parameters, &damaged).Code(), 0x70022u);
    EXPECT_EQ(damaged, 0u);
  }
}

TEST_F(Executor, AFormatPlanWithoutDriveStartsAtZeroAndWritesNothing) {
  destination.Drive = nullptr;
  // A start other than zero, so that the zeros below, in the plan and in the caller's record,
  // prove it was reset: without a drive the number refers to nothing.
  destination.Start = 123;
  destinationFake.Script().writtenSectors = 5;
  ASSERT_FALSE(CalculateFormat(destination, parameters).Failed());
  EXPECT_EQ(Log().lastPlanDrive, nullptr);
  EXPECT_EQ(Log().lastPlanStart, 0u);
  EXPECT_EQ(destination.Start, 0u);
  EXPECT_EQ(destination.Checked, 1u);
  EXPECT_TRUE(disk.Writes().empty());
  // Formatting needs the drive.
  EXPECT_EQ(TextOf(Format(destination, parameters)), "Internal error: destination drive not specified");
}

TEST_F(Executor, MergesAndBlocksWithoutTheirArguments) {
  // A merge takes two sources. 0xD18 is 0x518 from the table with 0x800 added, and 0x818 is the
  // merge without the copying part.
  PartitionInformation second = source;
  second.Start = 2000;
  // Copying into a merged volume needs the name of its directory.
  EXPECT_EQ(TextOf(Execute(0xD18, &parameters, &source, &second, &destination, nullptr)),
            "Internal error: merge directory name not specified");
  // The base merges nothing; both sources are freed.
  const Common::Error refused = Execute(0x818, &parameters, &source, &second, nullptr, nullptr);
  // 0x24 is 36, the number of MergeImpossible.
  EXPECT_EQ(refused.Code(), 0x70024u);
  EXPECT_EQ(TextOf(refused), "Merge impossible");
  EXPECT_EQ(Log().live, 0);
  // A step without its argument is refused, never followed.
  EXPECT_EQ(Execute(0x100, nullptr, nullptr, nullptr, &destination, nullptr).Code(), 0x70001u);
  EXPECT_EQ(Execute(0x2008, &parameters, &source, nullptr, nullptr, nullptr).Code(), 0x70001u);
  EXPECT_EQ(Log().live, 0);
}

TEST(ProcessorTable, KindsWithoutProcessorAndPredicates) {
  RegisterProcessors();
  // Kind 15 counts as FAT for the predicate below and still has no processor, so a predicate's
  // answer does not promise that CreateProcessor succeeds.
  for (uint32_t kind : {3u, 15u, 21u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(TestSupport::CodeOf([&] { std::unique_ptr<FSProcessor> p(CreateProcessor(kind)); }), 0x70005u);
  }
  // ext4 is read (and copied block for block), so it has a processor.
  EXPECT_EQ(TestSupport::CodeOf([&] { std::unique_ptr<FSProcessor> p(CreateProcessor(4)); }), 0u);
  // Kind 0 normally has a processor, as the next test shows, so the refusal that follows is due to
  // this object.
  Fakes::ScopedNoProcessor none(0);
  EXPECT_EQ(TestSupport::CodeOf([&] { std::unique_ptr<FSProcessor> p(CreateProcessor(0)); }), 0x70005u);
  EXPECT_FALSE(IsLinuxFileSystem(16));
  EXPECT_TRUE(IsLinuxFileSystem(9));
  EXPECT_TRUE(IsFATFileSystem(15));
  EXPECT_FALSE(IsFATFileSystem(12));
  EXPECT_TRUE(IsWindowsFileSystem(12));
  EXPECT_FALSE(IsWindowsFileSystem(16));
}

TEST(ProcessorTable, RegistrationFillsRawAndHpfs) {
  RegisterProcessors();
  std::unique_ptr<FSProcessor> raw(CreateProcessor(0));
  EXPECT_EQ(raw->GetFSType(), 0u);
  std::unique_ptr<FSProcessor> hpfs(CreateProcessor(12));
  EXPECT_EQ(hpfs->GetFSType(), 12u);
}

TEST_F(Executor, NoThreadOutlivesACall) {
  // Taken once the fixture exists, so threads already running by then are not blamed on the calls.
  const uint32_t before = TaskCount();
  FakeProcessorScript refusing;
  refusing.recognise = false;
  for (int i = 0; i < 3; ++i) {
    PartitionInformation record = source;
    ASSERT_FALSE(CheckInformation(record).Failed());
    // Compared right after the return, without waiting: a call must have joined its threads, not
    // just told them to stop. Repeating it would also expose threads that pile up from call to
    // call.
    EXPECT_EQ(TaskCount(), before);
  }
}

}  // namespace
