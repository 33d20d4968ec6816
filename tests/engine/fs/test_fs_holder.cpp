// The file-system holder over a recording policy: levels, the range, what
// each request carries, and how the model's file-system object follows the
// record.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/fs/fs_holder.h"
#include "tests/engine/fs/fs_testing.h"
#include "tests/fakes/fake_fs_policy.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
using Fdisk::FS::Holder;
using Fdisk::FS::SectorRange;
namespace Keys = Fdisk::FsKeys;

using FsTesting::ThrownCode;

// The rig starts each test from the range 100 to 1100 with extra 7 at level 0. Many expected
// numbers below are these three, so changing them here breaks tests that never mention where they
// come from. The policy is used both ways: a test scripts its answers through it and afterwards
// reads what the holder asked of it.
struct HolderRig {
  WiseObject<Fakes::FakeFsHolder> holder{new Fakes::FakeFsHolder(SectorRange{100, 1100, 7})};
  Fakes::FakeFsPolicy& policy() { return *holder->policy; }
};

TEST(FsHolder, ANewHolderKeepsItsRangeAndReadsNothing) {
  HolderRig rig;
  EXPECT_EQ(rig.holder->GetRange().begin, 100u);
  EXPECT_EQ(rig.holder->GetRange().end, 1100u);
  EXPECT_EQ(rig.holder->GetRange().extra, 7u);
  EXPECT_EQ(rig.holder->GetLevel(), 0);
  EXPECT_TRUE(rig.policy().reads.empty());

  // Moving the range before the first read lets the recorded request show which range is used: it
  // carries 5 and 3, so the range is taken when the read happens and not when the holder is made.
  rig.holder->SetRange(5, 25, 3);
  EXPECT_TRUE(rig.policy().reads.empty()) << "SetRange reads nothing";
  // The holder is still at level 0, so this question makes the first read, and it asks for level
  // 2.
  const resizer::PartitionInformation info = rig.holder->GetInfo();
  ASSERT_EQ(rig.policy().reads.size(), 1u);
  EXPECT_EQ(rig.policy().reads[0].level, 2);
  EXPECT_EQ(rig.policy().reads[0].range.begin, 5u);
  EXPECT_EQ(rig.policy().reads[0].range.extra, 3u);
  EXPECT_EQ(rig.policy().reads[0].cancel, nullptr);
  // GetInfo reads no more once the level is 2.
  (void)rig.holder->GetInfo();
  (void)rig.holder->GetFileSystem();
  EXPECT_EQ(rig.policy().reads.size(), 1u);
  // The At forms always read.
  (void)rig.holder->GetInfoAt(2);
  (void)rig.holder->GetFileSystemAt(1);
  // One read from the first GetInfo plus one for each of the two At calls makes three, although
  // the record had already reached the levels they ask for.
  EXPECT_EQ(rig.policy().reads.size(), 3u);
}

TEST(FsHolder, AFailedReadIsKeptAtLevelOneAndReadAgain) {
  HolderRig rig;
  // The scripted answer names a kind while the read fails. The kind of 0 expected below therefore
  // shows that nothing of the answer reaches the record when the policy reports a failure.
  rig.policy().answer.info.FSType = Fdisk::FsTypes::kNtfs;
  rig.policy().readFailure = Common::Error(COMMON_LINE_TAG, 0x40001, u"scripted");
  const resizer::PartitionInformation info = rig.holder->GetInfo();
  EXPECT_EQ(rig.holder->GetLevel(), 1);
  EXPECT_EQ(info.Error.Code(), 0x40001u);
  EXPECT_EQ(info.FSType, 0u);
  ASSERT_TRUE(rig.holder->GetFileSystem());
  EXPECT_EQ(rig.holder->GetFileSystem()->GetType(), 0u);
  // The GetInfo call and the two GetFileSystem calls make one read each, because the failure
  // leaves the level at 1. Keeping the object in a local variable would change this count.
  EXPECT_EQ(rig.policy().reads.size(), 3u) << "each question reads again while below level 2";

  // Identify, Check and Require pass the failure on.
  EXPECT_EQ(ThrownCode([&] { rig.holder->Check(); }), 0x40001u);
  EXPECT_EQ(ThrownCode([&] { rig.holder->Identify(); }), 0x40001u);
}

// This holder is built from a range alone, without the fake. Questions still get an empty record
// and a real object, and Format and the lock target can be used without a null check, while the
// level stays at 0 even after GetInfo.
TEST(FsHolder, TheNullPolicyLeavesAClearedRecord) {
  Holder holder(SectorRange{1, 2, 0});
  const resizer::PartitionInformation info = holder.GetInfo();
  EXPECT_EQ(holder.GetLevel(), 0);
  EXPECT_EQ(info.FSType, 0u);
  EXPECT_FALSE(info.Error.Failed());
  ASSERT_TRUE(holder.GetFileSystem());
  EXPECT_NO_THROW(holder.Format(Bag()));
  EXPECT_NO_THROW(holder.GetLockTarget()->Lock(Fdisk::Locking::ExclusiveOrShared::Exclusive, true));
}

TEST(FsHolder, RequireStopsAtAnErrorAndThrowsTheOneItReads) {
  HolderRig rig;
  // The hook reports the level that was asked for together with an error, so the record counts as
  // read to level 2 and still holds a failure. That differs from a scripted readFailure, which
  // leaves the record at level 1.
  rig.policy().onRead = [](Fdisk::FS::ReadRequest& request) {
    request.info->level = request.level;
    request.info->info.Error = Common::Error(COMMON_LINE_TAG, 0x40002, u"record error");
  };
  EXPECT_EQ(ThrownCode([&] { rig.holder->Require(2); }), 0x40002u);
  EXPECT_EQ(rig.policy().reads.size(), 1u);
  // Level 3 is above the 2 already reached, so a record without an error would need another read.
  // The stored error ends the call first: nothing is read and no code comes out, which is why a
  // caller can't take a quiet Require as proof of a good record.
  EXPECT_EQ(ThrownCode([&] { rig.holder->Require(3); }), 0u) << "the record already holds an error";
  EXPECT_EQ(rig.policy().reads.size(), 1u);
}

TEST(FsHolder, TheObjectIsReplacedOnAKindChangeAndRefreshedOtherwise) {
  HolderRig rig;
  rig.policy().answer.info.FSType = Fdisk::FsTypes::kHfsPlus;
  // Holding the first object keeps it alive through the kind change. Without that, its memory
  // could be reused for the second object and the comparison of addresses below would mean
  // nothing.
  const WiseObject<Fdisk::FileSystemImpl> first = rig.holder->GetFileSystemAt(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetType(), 7u);
  rig.policy().answer.info.FSType = Fdisk::FsTypes::kHfsx;
  const WiseObject<Fdisk::FileSystemImpl> second = rig.holder->GetFileSystemAt(2);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->GetType(), 7u) << "a caller's old object stays as it was";

  // The depth is the level less one and doesn't go below 0: level 3 gives 2, levels 1 and 0 both
  // give 0. Level 0 comes after level 3 so that the depth also has to fall, from 2 to 0, on an
  // object that is kept.
  const struct {
    int32_t level;
    uint32_t depth;
  } depths[] = {{1, 0}, {2, 1}, {3, 2}, {0, 0}};
  for (const auto& c : depths) {
    SCOPED_TRACE(c.level);
    const WiseObject<Fdisk::FileSystemImpl> same = rig.holder->GetFileSystemAt(c.level);
    EXPECT_EQ(same.get(), second.get());
    EXPECT_EQ(same->GetInformationLevel(), c.depth);
  }
}

TEST(FsHolder, SyncRefusesAnUnknownLevelAndAKindWithoutObject) {
  // The first case keeps the kind, so it reaches the refresh of the existing object with a level
  // that has no depth. The other two have a valid level but change to a kind for which no object
  // can be made. The two paths give different codes.
  const struct {
    const char* name;
    int32_t level;
    uint32_t fsType;
    uint32_t code;
  } cases[] = {
      {"level 4 of the same kind", 4, Fdisk::FsTypes::kNtfs, 0x10047F},
      {"kind 15", 2, 15, 0x101C0D},
      {"kind 17", 2, 17, 0x101C0D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HolderRig rig;
    rig.policy().answer.info.FSType = Fdisk::FsTypes::kNtfs;
    // This read gives the holder an object of the first kind before the hook is set, so the next
    // record is compared with something.
    const WiseObject<Fdisk::FileSystemImpl> before = rig.holder->GetFileSystemAt(2);
    rig.policy().onRead = [&](Fdisk::FS::ReadRequest& request) {
      request.info->level = c.level;
      request.info->info.FSType = c.fsType;
    };
    // The code can only come from the record written by the hook, so Check must read again
    // although the record already stands at level 2.
    EXPECT_EQ(ThrownCode([&] { rig.holder->Check(); }), c.code);
    rig.policy().onRead = nullptr;
  }
}

TEST(FsHolder, FormatParametersComeFromTheBag) {
  HolderRig rig;
  Bag bag;
  (void)bag.Set(Keys::FSType, static_cast<Fdisk::fs_type>(Fdisk::FsTypes::kFat32));
  (void)bag.Set(Keys::BlockSize, Fdisk::ULong32(8));
  (void)bag.Set(Keys::RootSize, Fdisk::ULong32(0x12345));
  (void)bag.Set(Keys::FATCount, static_cast<unsigned char>(2));
  (void)bag.Set(Keys::FormatExtPartitionStart, Fdisk::ULong32(63));
  (void)bag.Set(Keys::VolumeLabel, std::u16string(300, u'x'));
  (void)bag.Set(Keys::FormatMinimizeSize, true);
  // The bag carries only the address of this flag, so the flag has to outlive the Format call.
  volatile bool cancel = false;
  (void)bag.Set(Fdisk::OperationKeys::CancelFlag, &cancel);
  rig.holder->Format(bag);
  ASSERT_EQ(rig.policy().formats.size(), 1u);
  const Fdisk::FS::FormatRequest& request = rig.policy().formats[0];
  EXPECT_EQ(request.cancel, &cancel);
  EXPECT_EQ(request.range.begin, 100u);
  EXPECT_EQ(request.parameters.FSType, 14u);
  EXPECT_EQ(request.parameters.BlockSize, 8u);
  // Only the low 16 bits are kept: 0x12345 becomes 0x2345.
  EXPECT_EQ(request.parameters.RootSize, 0x2345u);
  EXPECT_EQ(request.parameters.FATCount, 2u);
  // The start is passed on negated in 32 bits: 0x100000000 less 63 is 0xFFFFFFC1.
  EXPECT_EQ(request.parameters.ExtPartitionStart, 0xFFFFFFC1u);
  EXPECT_EQ(request.parameters.Enable64KClusters, 1u) << "true when the bag has none";
  EXPECT_EQ(request.parameters.MinimizeSize, 1u);
  EXPECT_EQ(request.parameters.LabelGiven, 1u);
  // A label of 300 characters is cut to 255, which leaves the element at index 255 for the
  // terminating zero. The string built here from the array depends on that zero to know where to
  // stop.
  EXPECT_EQ(std::u16string(request.parameters.VolumeLabel), std::u16string(255, u'x'));
  EXPECT_EQ(request.parameters.VolumeLabel[255], 0);

  // The record a policy stores keeps no pointer into the ended operation.
  EXPECT_EQ(rig.holder->GetLevel(), 3);
  // Format left the record at level 3, so this and the questions below are answered from what it
  // stored, without a new read that could hide a leftover pointer.
  EXPECT_EQ(rig.holder->GetInfo().CancelFlag, nullptr);
  EXPECT_EQ(rig.holder->GetInfo().FSType, 14u);
  EXPECT_EQ(rig.holder->GetFileSystem()->GetType(), 14u);
}

TEST(FsHolder, LabelsAndKindsByBag) {
  // An absent label and an empty one give the same empty text. LabelGiven alone tells them apart,
  // 0 against 1, so a policy can separate leaving a label alone from erasing it.
  const struct {
    const char* name;
    bool hasLabel;
    std::u16string label;
    bool hasType;
    uint8_t given;
  } cases[] = {
      {"absent label", false, u"", false, 0},
      {"empty label", true, u"", false, 1},
      {"short label", true, u"DATA", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HolderRig rig;
    // The record is read before relabelling so that it has a kind, 6, to fall back on when the bag
    // names none.
    rig.policy().answer.info.FSType = Fdisk::FsTypes::kExt2;
    (void)rig.holder->GetInfo();
    Bag bag;
    if (c.hasLabel) (void)bag.Set(Keys::VolumeLabel, c.label);
    if (c.hasType) (void)bag.Set(Keys::FSType, static_cast<Fdisk::fs_type>(0));
    (void)bag.Set(Keys::BlockSize, Fdisk::ULong32(4));
    rig.holder->SetLabel(bag);
    ASSERT_EQ(rig.policy().labels.size(), 1u);
    const resizer::OperationParameters& p = rig.policy().labels[0].parameters;
    EXPECT_EQ(p.LabelGiven, c.given);
    EXPECT_EQ(std::u16string(p.VolumeLabel), c.label);
    // The record's kind is the default; kind 0 has no block size.
    EXPECT_EQ(p.FSType, c.hasType ? 0u : 6u);
    // A kind of 0 in the bag counts as given: it wins over the record's 6, and the block size of 4
    // is then dropped to 0.
    EXPECT_EQ(p.BlockSize, c.hasType ? 0u : 4u);
    EXPECT_EQ(rig.holder->GetLevel(), 2);
  }
}

// The key has the right name but holds a plain uint32_t where Format looks for a ULong32. The
// mismatch is an error and not a missing value replaced by a default, and it is raised before any
// request reaches the policy.
TEST(FsHolder, AValueOfTheWrongTypeIsRefused) {
  HolderRig rig;
  Bag bag;
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint32_t>("BlockSize"), 4u);
  EXPECT_EQ(ThrownCode([&] { rig.holder->Format(bag); }), 0x100802u);
  EXPECT_TRUE(rig.policy().formats.empty());
}

TEST(FsHolder, RelabellingIsRefusedOverAFailedRecord) {
  // A record error stops the relabelling only when the kind is known. An ordinary failure such as
  // 0x40001 is wrapped in 0x10040C, a pending commit keeps its own code 0x10040D, and with kind 0
  // the request goes through to the policy.
  const struct {
    const char* name;
    uint32_t fsType;
    uint32_t recordCode;
    uint32_t code;
  } cases[] = {
      {"failed read of a known kind", Fdisk::FsTypes::kNtfs, 0x40001, 0x10040C},
      {"pending commit", Fdisk::FsTypes::kNtfs, 0x10040D, 0x10040D},
      {"failed read of no kind", 0, 0x40001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HolderRig rig;
    rig.policy().onRead = [&](Fdisk::FS::ReadRequest& request) {
      request.info->level = request.level;
      request.info->info.FSType = c.fsType;
      request.info->info.Error = Common::Error(COMMON_LINE_TAG, c.recordCode, u"read");
    };
    (void)rig.holder->GetInfo();
    try {
      rig.holder->SetLabel(Bag());
      // Reaching this line means that SetLabel returned, which is right only for the case whose
      // expected code is 0.
      EXPECT_EQ(c.code, 0u);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), c.code);
      // The reason leads back to the record's code in both refusals: 0x10040C over 0x40001, and
      // 0x10040D for itself.
      EXPECT_EQ(error.Reason().Code(), c.recordCode);
    }
    EXPECT_EQ(rig.policy().labels.size(), c.code == 0 ? 1u : 0u);
  }
}

TEST(FsHolder, AnInPlaceResizeFillsItsRecordsAndMovesTheRange) {
  HolderRig rig;
  rig.policy().answer.info.FSType = Fdisk::FsTypes::kExt4;
  rig.policy().answer.info.Start = 100;
  rig.policy().answer.info.Size = 1000;
  rig.policy().answer.info.Checked = 1;
  Bag bag;
  (void)bag.Set(Keys::NewStart, uint64_t(200));
  (void)bag.Set(Keys::NewSize, uint64_t(4000));
  // Nothing has read the record yet, so Resize reads it itself to fill the source with 100 and
  // 1000. The target takes its kind from the record and its place from the bag.
  rig.holder->Resize(bag);
  ASSERT_EQ(rig.policy().resizes.size(), 1u);
  const Fdisk::FS::ResizeRequest& request = rig.policy().resizes[0];
  EXPECT_EQ(request.parameters.FSType, 4u);
  EXPECT_EQ(request.source.Start, 100u);
  EXPECT_EQ(request.source.Size, 1000u);
  EXPECT_EQ(request.target.Start, 200u);
  EXPECT_EQ(request.target.Size, 4000u);
  EXPECT_EQ(request.target.FSType, 4u);
  // The record's Checked was 1. The target starts at 0, so an earlier check doesn't carry over to
  // the resized file system.
  EXPECT_EQ(request.target.Checked, 0u);
  EXPECT_EQ(rig.holder->GetRange().begin, 200u);
  // The new end is the start plus the size, 200 + 4000 = 4200. The extra of 7 belonged to the old
  // range and falls to 0.
  EXPECT_EQ(rig.holder->GetRange().end, 4200u);
  EXPECT_EQ(rig.holder->GetRange().extra, 0u);
  EXPECT_EQ(rig.holder->GetLevel(), 3);
}

TEST(FsHolder, ResizeRefusesAFailedRecordOrSource) {
  HolderRig rig;
  rig.policy().onRead = [](Fdisk::FS::ReadRequest& request) {
    request.info->level = request.level;
    request.info->info.Error = Common::Error(COMMON_LINE_TAG, 0x40001, u"read");
  };
  EXPECT_EQ(ThrownCode([&] { rig.holder->Resize(Bag()); }), 0x40001u);
  resizer::PartitionInformation source;
  source.Error = Common::Error(COMMON_LINE_TAG, 0x10040D, u"commit");
  // The code is now the source's 0x10040D and not the 0x40001 the hook gives the holder's own
  // record, so with a source passed in it is the source's error that counts.
  EXPECT_EQ(ThrownCode([&] { rig.holder->Resize(Bag(), source); }), 0x10040Du);
  EXPECT_TRUE(rig.policy().resizes.empty());
}

TEST(FsHolder, ACopyStartsFromAClearedTargetAndAZeroSizeKeepsTheRange) {
  HolderRig rig;
  rig.policy().answer.info.FSType = Fdisk::FsTypes::kNtfs;
  (void)rig.holder->GetInfo();
  // Reset raises this count, so an unchanged count after the copy shows that the record is cleared
  // by another way than Reset.
  const int invalidatesBefore = rig.policy().invalidates;
  resizer::PartitionInformation source;
  source.FSType = Fdisk::FsTypes::kFat16;
  source.Start = 63;
  source.Size = 500;
  // The hook stores the target as the result but with a size of 0. A range made from that would be
  // empty, so the holder keeps 100 to 1100 with extra 7.
  rig.policy().onResize = [](Fdisk::FS::ResizeRequest& request) {
    request.info->level = 3;
    request.info->info = request.target;
    request.info->info.Size = 0;
  };
  Bag bag;
  (void)bag.Set(Keys::OldStart, uint64_t(70));
  rig.holder->Resize(bag, source);
  ASSERT_EQ(rig.policy().resizes.size(), 1u);
  const Fdisk::FS::ResizeRequest& request = rig.policy().resizes[0];
  // The bag's OldStart of 70 overrides the source's own 63, while the size, which the bag doesn't
  // mention, stays 500.
  EXPECT_EQ(request.source.Start, 70u);
  EXPECT_EQ(request.source.Size, 500u);
  EXPECT_EQ(request.target.FSType, 13u);
  EXPECT_EQ(request.target.Start, 0u) << "the holder's record was cleared first";
  EXPECT_EQ(rig.policy().invalidates, invalidatesBefore) << "the policy's cache is kept";
  EXPECT_EQ(rig.holder->GetRange().begin, 100u);
  EXPECT_EQ(rig.holder->GetRange().end, 1100u);
  EXPECT_EQ(rig.holder->GetRange().extra, 7u);
}

TEST(FsHolder, ResetClearAndTheVirtualCopy) {
  HolderRig rig;
  rig.policy().answer.info.FSType = Fdisk::FsTypes::kExt3;
  rig.policy().answer.info.Size = 77;
  (void)rig.holder->GetInfoAt(3);

  const WiseObject<Holder> copy = rig.holder->CreateVirtualCopy();
  EXPECT_EQ(rig.policy().virtuals, 1);
  EXPECT_EQ(copy->GetLevel(), 3);
  EXPECT_EQ(copy->GetRange().begin, 100u);
  EXPECT_EQ(copy->GetInfo().Size, 77u);
  // The copy has a file-system object of its own, so refreshing one holder's object can't change
  // what the other's callers see.
  EXPECT_NE(copy->GetFileSystem().get(), rig.holder->GetFileSystem().get());

  // Reset drops the record but keeps the range, while Clear below sets the range to zeros as well.
  // Both tell the policy, so the count goes from 1 to 2.
  rig.holder->Reset();
  EXPECT_EQ(rig.holder->GetLevel(), 0);
  EXPECT_EQ(rig.policy().invalidates, 1);
  EXPECT_EQ(rig.holder->GetRange().end, 1100u);
  EXPECT_EQ(copy->GetLevel(), 3) << "the copy shares nothing";
  rig.holder->Clear();
  EXPECT_EQ(rig.holder->GetRange().begin, 0u);
  EXPECT_EQ(rig.holder->GetRange().end, 0u);
  EXPECT_EQ(rig.holder->GetRange().extra, 0u);
  EXPECT_EQ(rig.policy().invalidates, 2);
}

// A reset of a holder nothing touched since its last reset writes nothing,
// but every read, write or range change in between is reset again.
TEST(FsHolder, RepeatedResetsAndWhatComesBetweenThem) {
  HolderRig rig;
  rig.policy().answer.info.FSType = Fdisk::FsTypes::kExt3;
  rig.policy().answer.info.Size = 77;
  // Each entry is one way to disturb a freshly reset holder. A new method that changes the record
  // or the range belongs here too, since a reset that wrongly thinks nothing was touched would
  // leave old data behind.
  const std::function<void(Holder&)> between[] = {
      [](Holder& h) { (void)h.GetInfoAt(3); },
      [](Holder& h) { (void)h.GetInfo(); },
      [](Holder& h) { (void)h.GetFileSystemAt(2); },
      [](Holder& h) { h.Identify(); },
      [](Holder& h) { h.SetRange(5, 25, 3); },
  };
  for (const auto& touch : between) {
    // The second reset puts the holder in the state where a reset has nothing to write, so the
    // touch below is the only thing that can make the third one do work.
    rig.holder->Reset();
    rig.holder->Reset();
    EXPECT_EQ(rig.holder->GetLevel(), 0);
    touch(*rig.holder);
    rig.holder->Reset();
    EXPECT_EQ(rig.holder->GetLevel(), 0);
    // The count is taken only now because the touches don't all read: SetRange makes no read.
    const size_t reads = rig.policy().reads.size();
    const resizer::PartitionInformation info = rig.holder->GetInfo();
    EXPECT_EQ(rig.policy().reads.size(), reads + 1) << "a reset record is read again";
    EXPECT_EQ(info.Size, 77u);
    rig.holder->Reset();
    EXPECT_EQ(rig.holder->GetLevel(), 0);
    EXPECT_EQ(rig.holder->GetFileSystemAt(0)->GetType(), Fdisk::FsTypes::kExt3);
  }
  // Each round resets four times, and five rounds make 20. The resets that find nothing to write
  // are counted as well.
  EXPECT_EQ(rig.policy().invalidates, 20) << "the policy is told of every reset";

  // A reset holder given a range reads over it.
  rig.holder->Reset();
  rig.holder->SetRange(7, 30, 1);
  (void)rig.holder->GetInfo();
  EXPECT_EQ(rig.policy().reads.back().range.begin, 7u);
  EXPECT_EQ(rig.policy().reads.back().range.end, 30u);
  EXPECT_EQ(rig.policy().reads.back().range.extra, 1u);
}

// What a holder answers before a read, then after reads at levels 1 and 2,
// and after a reset and a move that follow.
std::string Answers(Holder& holder) {
  // The answers become one text, so two holders can be compared in a single check and a mismatch
  // shows where they part. The function changes the holder: it reads, resets it and leaves the
  // range at 5 to 25 with extra 3, so a holder should go through it only once.
  std::ostringstream out;
  const auto state = [&] {
    const SectorRange range = holder.GetRange();
    out << "range " << range.begin << '-' << range.end << '/' << range.extra << " level " << holder.GetLevel()
        << ";";
  };
  state();
  for (const int32_t level : {1, 2}) {
    const WiseObject<Fdisk::FileSystemImpl> fs = holder.GetFileSystemAt(level);
    // After a good read at level 1 this reads again, as GetInfo needs level 2. After the read at
    // level 2 it answers from the record.
    const resizer::PartitionInformation info = holder.GetInfo();
    // A missing object is written as 99, so a null on one side shows up as a difference in the
    // text instead of being dereferenced.
    out << " read " << level << ": type " << (fs ? fs->GetType() : 99u) << " depth "
        << (fs ? fs->GetInformationLevel() : 99u) << " at " << info.Start << '+' << info.Size << " fs "
        << info.FSSize << " error " << info.Error.Code();
    state();
  }
  holder.Reset();
  state();
  holder.SetRange(5, 25, 3);
  state();
  out << " type " << holder.GetFileSystemAt(0)->GetType() << " at " << holder.GetInfo().Start;
  return out.str();
}

// The reset copy answers as a virtual copy moved and reset step by step,
// from holders in every state, and is refused only where a step throws.
TEST(FsHolder, AResetCopyAnswersAsACopyMovedAndResetStepByStep) {
  const std::function<void(HolderRig&)> none = [](HolderRig&) {};
  // The returned function captures by value because the type and size are gone once this one
  // returns. FSSize is half of Size, 77 giving 38, so a mix-up of the two fields would show in the
  // text.
  const auto answer = [](uint32_t type, uint64_t size) {
    return [type, size](HolderRig& rig) {
      rig.policy().answer.info.FSType = type;
      rig.policy().answer.info.Size = size;
      rig.policy().answer.info.FSSize = size / 2;
    };
  };
  // For each case, before scripts the policy and then state brings the holder into the condition
  // to copy. Refused marks the case where a null copy is expected.
  const struct {
    const char* name;
    std::function<void(HolderRig&)> before;
    std::function<void(Holder&)> state;
    bool refused;
  } cases[] = {
      {"never read", answer(Fdisk::FsTypes::kExt3, 77), [](Holder&) {}, false},
      {"read", answer(Fdisk::FsTypes::kExt3, 77), [](Holder& h) { (void)h.GetInfo(); }, false},
      {"checked", answer(Fdisk::FsTypes::kNtfs, 90), [](Holder& h) { h.Check(); }, false},
      {"read, no kind", answer(0, 40), [](Holder& h) { (void)h.GetInfoAt(3); }, false},
      {"reset after a read", answer(Fdisk::FsTypes::kExt3, 77),
       [](Holder& h) {
         (void)h.GetInfo();
         h.Reset();
       },
       false},
      {"moved after a read", answer(Fdisk::FsTypes::kExt3, 77),
       [](Holder& h) {
         (void)h.GetInfo();
         h.SetRange(9, 300, 1);
       },
       false},
      {"failed read",
       [](HolderRig& rig) {
         rig.policy().answer.info.FSType = Fdisk::FsTypes::kNtfs;
         rig.policy().readFailure = Common::Error(COMMON_LINE_TAG, 0x40001, u"scripted");
       },
       [](Holder& h) { (void)h.GetInfo(); }, false},
      {"formatted", none, [](Holder& h) { h.Format(Bag()); }, false},
      {"a record of an unknown level",
       [](HolderRig& rig) {
         // The hook leaves a record of level 4, which can't be turned into an object. ThrownCode
         // absorbs the error from Check so that the case can go on to ask for the copy.
         rig.policy().onRead = [](Fdisk::FS::ReadRequest& request) {
           request.info->level = 4;
           request.info->info.FSType = Fdisk::FsTypes::kNtfs;
         };
       },
       [](Holder& h) { (void)ThrownCode([&] { h.Check(); }); }, true},
  };
  const SectorRange moved{8, 4096, 2};
  for (const auto& c : cases) {
    // Each case runs once with a null pointer, which keeps the holder's own range, and once with a
    // new range. The cast gives both list elements the same pointer type, without which the loop
    // wouldn't compile.
    for (const SectorRange* range : {static_cast<const SectorRange*>(nullptr), &moved}) {
      SCOPED_TRACE(std::string(c.name) + (range != nullptr ? ", moved" : ""));
      HolderRig rig;
      c.before(rig);
      c.state(*rig.holder);
      // The scripted failures are only meant to shape the starting state. Clearing them here lets
      // the later reads of both copies succeed, so any difference comes from the copying itself.
      rig.policy().readFailure = Common::Error();
      rig.policy().onRead = nullptr;
      const int virtuals = rig.policy().virtuals;
      const WiseObject<Holder> shortcut = rig.holder->CreateResetCopy(range);
      if (c.refused) {
        EXPECT_FALSE(shortcut);
        continue;
      }
      ASSERT_TRUE(shortcut);
      EXPECT_EQ(rig.policy().virtuals, virtuals + 1);
      // This copy is made after the count is checked, since CreateVirtualCopy raises the same
      // counter.
      const WiseObject<Holder> stepwise = rig.holder->CreateVirtualCopy();
      // The range is moved before the reset, the order that CreateResetCopy has to match in one
      // step.
      if (range != nullptr) stepwise->SetRange(range->begin, range->end, range->extra);
      stepwise->Reset();
      EXPECT_EQ(Answers(*shortcut), Answers(*stepwise));
    }
  }
}

TEST(FsHolder, TheLockTargetIsThePolicys) {
  HolderRig rig;
  {
    // The guard lives in a block of its own because its end makes the second call. Asking for the
    // calls while it still stood would show only the first.
    Fdisk::Locking::ScopedGuard<Fdisk::Locking::ExclusiveOrShared> guard(
        rig.holder->GetLockTarget(), Fdisk::Locking::ExclusiveOrShared::Exclusive);
  }
  const auto calls = rig.policy().lockTarget->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second member is true for taking the lock and false for giving it back, so the pair shows
  // that both reach the policy's target, in that order.
  EXPECT_TRUE(calls[0].second);
  EXPECT_FALSE(calls[1].second);
  EXPECT_EQ(calls[0].first, Fdisk::Locking::ExclusiveOrShared::Exclusive);
}

}  // namespace
