// The director's changes over the recording fake drivers: portion
// operations and their previews, the copy of a director, the scheme
// operations, and what reaches the images (only Store).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/disk.h"
#include "engine/schemes/ps_driver_codes.h"
#include "tests/engine/schemes/ps_director_bench.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_platform_disk.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
using SchemeTests::Bench;
using Strings = std::vector<std::string>;
using Bag = Fdisk::NamedVars::VarContainer;
namespace PS = Fdisk::PS;

// The kinds are single bits, so one disk can announce several at once; 0 announces none.
constexpr uint32_t kMbr = 2, kGpt = 8;
// A planted failure with a code of its own, so a test that gets 0x100BAD back knows the driver's
// answer came through unchanged.
const Common::Error kRefused(COMMON_LINE_TAG, 0x100BAD, u"Disk write error.");

// d0: an MBR with a GPT in its first entry; d1: an MBR.
void StackedDisks(Bench& bench) {
  // The second argument is the scheme kind the disk announces. The director looks for a scheme by
  // that announcement, so PutScheme alone would not bring a driver to the disk.
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->AddRawDisk("d1", kMbr);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", kGpt}, {"d0.p2", 0}});
  bench.family->PutScheme("d0.p1", kGpt, {{"d0.p1.g1", 0}});
  bench.family->PutScheme("d1", kMbr, {{"d1.p1", 0}});
  // This pass creates mbr#1 over d0 and d1, then gpt#1 over d0.p1. The journal is cleared after
  // it, so the call lists in the tests start with the test's own operation.
  bench.director->Process(false);
  bench.family->journal.clear();
}

// The tags and locations of every layer, to tell whether anything moved.
std::string Snapshot(const PS::DirectorImpl& director) {
  // Tags and relative starts go into the text, not a driver's modified flag. That is why tests
  // that compare snapshots also ask IsModified: a driver can hold a pending change the layers do
  // not show yet.
  std::string text;
  for (const auto& layer : director.GetLayers()) {
    text += std::to_string(layer.first) + ":";
    for (const auto& entry : layer.second) {
      text += Fakes::FakePsTagOf(entry.second) + "@" + std::to_string(entry.second.GetLocation().GetRelativeStart()) + ",";
    }
    text += ";";
  }
  // The layers are keyed by driver id, which does not tell the order the drivers ran in, so that
  // order is added at the end.
  for (uint32_t id : director.GetDriverOrder()) text += std::to_string(id) + " ";
  return text;
}

TEST(DirectorPortions, ACommittingChangeRebuildsAndReturnsTheDriversAnswer) {
  Bench bench;
  StackedDisks(bench);
  Bag change = bench.Naming("d0.p1.g1");
  // The fake applies the change and still answers with the planted error. The checks below rely on
  // both: the code must come back, and the move must show in the rebuilt layer.
  bench.family->FailNext("gpt#1.change", kRefused);
  EXPECT_EQ(bench.director->ChangePortion(change).Code(), 0x100BADu);
  // The layers show the pending move all the same. A table request of the
  // top layer's driver on one disk runs that driver again over the layer
  // beneath it as the last pass left it: the MBR driver has nothing new.
  EXPECT_EQ(bench.Calls(), (Strings{"gpt#1.change", "gpt#1.process(d0.p1)"}));
  EXPECT_EQ(bench.director->GetTopLayer().at(bench.Id("d0.p1.g1")).GetLocation().GetRelativeStart(), 1u);
  EXPECT_TRUE(bench.Driver("gpt#1")->IsModified());

  // An id that is in no layer is thrown as an exception, whereas the driver's own failure above
  // came back as the return value. Callers have to handle both ways.
  Bag unknown;
  (void)unknown.Set(Fdisk::OperationVars::PortionID, InternalID(0xFFFFFF0));
  EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->DeletePortion(unknown); }), Fdisk::Codes::kPartitionNotFound);
  // With an empty bag the error is about the missing variable, not about a portion that could not
  // be found.
  Bag nothing;
  EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->CreatePortion(nothing); }), Fdisk::Codes::kVariableNotFound);
}

TEST(DirectorPortions, DeleteAndItsPreviewReportTheReplacement) {
  Bench bench;
  StackedDisks(bench);
  const std::string before = Snapshot(*bench.director);
  Bag bag = bench.Naming("d1.p1");
  // With no driver given, the director works on a clone of the driver that holds the portion.
  // Nothing takes the place of the deleted entry here, so the result is free of error but its
  // portion belongs to no driver.
  PS::PortionResult preview = bench.director->PreviewDeletePortion(bag, nullptr);
  EXPECT_TRUE(preview.error.Empty());
  EXPECT_EQ(preview.portion.GetDriverId(), PS::Portion::kNoDriver);

  // From here on the fake puts a free portion in place of a deleted one, tagged with the old tag
  // and "~free". The flag stays set for the real deletion below.
  bench.family->deleteLeavesFree = true;
  // The portion is named by handle here and by id above; the delete preview takes either.
  preview = bench.director->PreviewDeletePortion(bench.Handle("d1.p1"), nullptr);
  EXPECT_TRUE(preview.error.Empty());
  EXPECT_EQ(Fakes::FakePsTagOf(preview.portion), "d1.p1~free");
  EXPECT_TRUE(preview.portion.IsFree());
  // The throw-away copy was reset before it went; the real driver and the
  // layers saw nothing.
  EXPECT_EQ(bench.Calls(), (Strings{"mbr#1.clone", "mbr#1.delete", "mbr#1.reset", "mbr#1.clone", "mbr#1.delete",
                                    "mbr#1.reset"}));
  EXPECT_EQ(Snapshot(*bench.director), before);
  EXPECT_FALSE(bench.Driver("mbr#1")->IsModified());

  const PS::DeleteResult deleted = bench.director->DeletePortion(bag);
  EXPECT_TRUE(deleted.error.Empty());
  // The returned id must be the one under which the free portion is found in the rebuilt layers.
  EXPECT_EQ(deleted.replacement, bench.Id("d1.p1~free"));
  // The bench answers 0 for a tag that is in no layer, so this says the old portion is gone.
  EXPECT_EQ(bench.Id("d1.p1"), 0u);
}

TEST(DirectorPortions, PreviewCreateChangesOnlyTheDriverItIsGiven) {
  Bench bench;
  StackedDisks(bench);
  const std::string before = Snapshot(*bench.director);
  // A null driver again means a throw-away copy, so neither the layers nor mbr#1 may show the new
  // portion.
  const PS::PortionResult preview = bench.director->PreviewCreatePortion(bench.Naming("d1.p1"), nullptr);
  EXPECT_TRUE(preview.error.Empty());
  EXPECT_EQ(Fakes::FakePsTagOf(preview.portion), "d1.p1+");
  EXPECT_EQ(Snapshot(*bench.director), before);
  EXPECT_FALSE(bench.Driver("mbr#1")->IsModified());

  PS::Driver* mbr = bench.Driver("mbr#1");
  // A driver that is passed in is changed itself. It ends up modified while the layers still read
  // as before, so the caller owns the pending change this leaves behind.
  bench.director->PreviewCreatePortion(bench.Naming("d1.p1"), mbr);
  EXPECT_TRUE(mbr->IsModified());
  EXPECT_EQ(Snapshot(*bench.director), before);
}

TEST(DirectorPortions, PreviewChangeAnswersFromACopyAndReportsTheChangesFailure) {
  Bench bench;
  StackedDisks(bench);
  const std::string before = Snapshot(*bench.director);

  // The 0 stands for no particular driver: the director picks the one that holds the portion, here
  // gpt#1, and asks a copy of it.
  PS::PortionResult preview = bench.director->PreviewChangePortion(bench.Handle("d0.p1.g1"), 0);
  EXPECT_TRUE(preview.error.Empty());
  EXPECT_EQ(preview.portion.GetLocation().GetRelativeStart(), 1u);
  EXPECT_EQ(Snapshot(*bench.director), before);
  EXPECT_FALSE(bench.Driver("gpt#1")->IsModified());

  // The copy's failure is the answer, with the portion as the copy has it.
  bench.family->FailNext("gpt#1.change", kRefused);
  // A clone answers under the name of its source, so the failure planted for gpt#1 reaches the
  // copy made for this preview.
  preview = bench.director->PreviewChangePortion(bench.Handle("d0.p1.g1"), 0);
  EXPECT_EQ(preview.error.Code(), 0x100BADu);
  EXPECT_EQ(Fakes::FakePsTagOf(preview.portion), "d0.p1.g1");

  // Another driver's view of the same change: the MBR driver does not hold
  // the GPT entry.
  EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->PreviewChangePortion(bench.Handle("d0.p1.g1"),
                                                                           bench.Driver("mbr#1")->GetId().GetNumber()); }),
            Fdisk::Codes::kInternalError);

  // Naming gives the portion's id, but the change preview reads the handle. The missing variable
  // comes back inside the result, with a portion of no driver, and is not thrown.
  preview = bench.director->PreviewChangePortion(bench.Naming("d0.p1.g1"), 0);
  EXPECT_EQ(preview.error.Code(), Fdisk::Codes::kVariableNotFound);
  EXPECT_EQ(preview.portion.GetDriverId(), PS::Portion::kNoDriver);
  // A handle that is present but matches no portion is thrown instead, unlike the missing handle
  // just above.
  Bag stranger;
  (void)stranger.Set(Fdisk::OperationVars::PortionHandle, Fdisk::Registry::ToObjectHandle(InternalID(0xFFFFFF1)));
  EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->PreviewChangePortion(stranger, 0); }),
            Fdisk::Codes::kPartitionNotFound);
  EXPECT_EQ(Snapshot(*bench.director), before);
}

TEST(DirectorPortions, ChangePreviewsOnTwoThreadsDoNotWaitForEachOther) {
  Bench bench;
  StackedDisks(bench);
  const Bag handle = bench.Handle("d0.p1.g1");
  // Both threads share one director and one const bag. As a preview works on its own copy of the
  // driver, all 100 calls must succeed.
  const auto previews = [&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(bench.director->PreviewChangePortion(handle, 0).error.Empty());
  };
  std::thread first(previews), second(previews);
  // Both threads are joined before the driver is read, and before the bag and the bench they refer
  // to go out of scope.
  first.join();
  second.join();
  EXPECT_FALSE(bench.Driver("gpt#1")->IsModified());
}

TEST(DirectorCopies, ACopyForAnotherComputerIsIndependentOfItsSource) {
  Bench bench;
  StackedDisks(bench);
  const WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr, u"copy"));
  (void)computer->GetProperties().Set(SchemeTests::kStageID, InternalID(71));
  // StageID 71 is in the new computer's bag before the copy is made, because the copied drivers
  // are expected to carry the value of the computer they now belong to.
  const std::unique_ptr<PS::DirectorImpl> copy = bench.director->CloneFor(*computer);
  EXPECT_TRUE(copy->IsProcessed());
  EXPECT_EQ(copy->GetDriverOrder(), bench.director->GetDriverOrder());
  EXPECT_EQ(Snapshot(*copy), Snapshot(*bench.director));
  // The copy keeps the driver ids, so one id finds the matching driver in either director. The
  // objects behind it must differ, or a change in one would show in the other.
  for (uint32_t id : copy->GetDriverOrder()) {
    EXPECT_NE(copy->GetDriver(id), bench.director->GetDriver(id));
    EXPECT_EQ(copy->GetDriver(id)->GetComputer().Lock().get(), computer.get());
    EXPECT_EQ(copy->GetDriver(id)->GetProperties().Get(SchemeTests::kStageID), InternalID(71));
  }
  const std::string source = Snapshot(*bench.director);
  // The bag is filled with an id from the source director. It is valid for the copy as well, since
  // portions keep their ids too.
  Bag change = bench.Naming("d1.p1");
  ASSERT_FALSE(copy->ChangePortion(change).Failed());
  EXPECT_NE(Snapshot(*copy), source);
  EXPECT_EQ(Snapshot(*bench.director), source);

  // Copying a director before its first Process must not make it look processed: the copy has no
  // layers either.
  Bench fresh;
  const std::unique_ptr<PS::DirectorImpl> unprocessed = fresh.director->CloneFor(*computer);
  EXPECT_FALSE(unprocessed->IsProcessed());
  EXPECT_TRUE(unprocessed->GetLayers().empty());
}

TEST(DirectorCopies, TheSoftDeleterResetsTheCopyAndSwallowsTheAnswer) {
  Bench bench;
  StackedDisks(bench);
  {
    // The inner scope ends the holder's life before the journal is checked; its deleter makes the
    // reset call that the list below expects.
    Fdisk::WiseObject<PS::Driver> held;
    // The release hands the clone over from its unique_ptr, so the holder is its one owner and no
    // second delete follows.
    PS::MakeSoftDriverPtr(held, bench.Driver("mbr#1")->Clone().release());
    EXPECT_NE(Fdisk::WiseObject<PS::Driver>(held).get(), nullptr);
    // The deleter is found by its type, which lets code tell a soft driver pointer from another
    // kind. Asking for a different type gives null.
    EXPECT_NE(held.Block()->GetDeleter(typeid(PS::PsDriverSoftDeleter)), nullptr);
    EXPECT_EQ(held.Block()->GetDeleter(typeid(int)), nullptr);
  }
  // A driver whose Reset fails (the raw driver's answers 0x100401).
  { Fdisk::WiseObject<PS::Driver> raw; PS::MakeSoftDriverPtr(raw, bench.director->GetRawDriver()->Clone().release()); }
  // The fake's pair of calls is all that is listed. Getting here also shows that the raw driver's
  // failed Reset did not escape as an exception while its holder was destroyed.
  EXPECT_EQ(bench.Calls(), (Strings{"mbr#1.clone", "mbr#1.reset"}));
}

TEST(DirectorSchemes, CreateSchemeWithoutSelectionLeavesTheNewDriverPending) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", 0}});
  bench.director->Process(false);
  bench.family->journal.clear();
  Bag bag;
  (void)bag.Set(SchemeTests::kPSType, PS::Type::kGpt);
  // The bag names a kind but no portion. The driver is created before the selection is looked up,
  // so the call fails and still leaves gpt#1 behind with an empty layer.
  EXPECT_EQ(bench.director->CreateScheme(bag).Code(), Fdisk::Codes::kPartitionNotFound);
  EXPECT_TRUE(bench.Calls().empty());
  PS::Driver* gpt = bench.Driver("gpt#1");
  ASSERT_NE(gpt, nullptr);
  EXPECT_TRUE(bench.director->GetLayers().at(gpt->GetId().GetNumber()).empty());

  // The next rebuild takes it from the pending list for the kind.
  bench.family->disk["d0"].entries[0].inner = kGpt;
  bench.family->PutScheme("d0.p1", kGpt, {{"d0.p1.g1", 0}});
  bench.director->Process(false);
  // The count is still 1: the rebuild took the pending driver instead of making a second one for
  // the same kind.
  EXPECT_EQ(bench.family->created.at(kGpt), 1);
  EXPECT_EQ(bench.Order(), (Strings{"raw", "mbr#1", "gpt#1"}));

  // Without a kind there is nothing to create, and this error is thrown, while the missing
  // selection above was returned.
  Bag missing;
  EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->CreateScheme(missing); }), Fdisk::Codes::kVariableNotFound);
}

TEST(DirectorSchemes, CreateSchemeCallsTheUppermostDriverOfTheKindWithTheLayerBelowIt) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->AddRawDisk("d1", 0);
  // The MBR in d0 announces another MBR in its first entry. One driver runs per layer here, so the
  // kind gets two: mbr#1 over the raw disks and mbr#2 over the layer mbr#1 leaves.
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", kMbr}});
  bench.family->PutScheme("d0.p1", kMbr, {{"d0.p1.l1", 0}});
  bench.director->Process(false);
  ASSERT_EQ(bench.Order(), (Strings{"raw", "mbr#1", "mbr#2"}));
  bench.family->journal.clear();

  Bag bag = bench.Naming("d1");
  (void)bag.Set(SchemeTests::kPSType, PS::Type::kMbr);
  ASSERT_FALSE(bench.director->CreateScheme(bag).Failed());
  // In the layer below mbr#2, d0 has been replaced by d0.p1, while d1 has no scheme and was passed
  // up as it is. The rebuild adds more calls afterwards, so just the first is compared.
  EXPECT_EQ(bench.Calls().front(), "mbr#2.createScheme(lower=d1,d0.p1;selected=d1)");

  // On the raw driver: refused, after a rebuild all the same.
  bench.family->journal.clear();
  (void)bag.Set(SchemeTests::kPSType, PS::Type::kRaw);
  EXPECT_EQ(bench.director->CreateScheme(bag).Code(), Fdisk::Codes::kNotImplemented);
  EXPECT_EQ(bench.family->Entries("raw.").size(), 1u);
}

// A driver whose scheme creation throws part-way: the error reaches the
// caller, but only after the layers were rebuilt, so what the driver took
// in before it failed shows in them instead of waiting unseen. A rebuild
// that fails too does not take the driver's error's place.
TEST(DirectorSchemes, AThrowingCreateSchemeRebuildsTheLayersBeforeTheErrorLeaves) {
  for (const bool rebuildFails : {false, true}) {
    SCOPED_TRACE(rebuildFails ? "the rebuild fails too" : "the rebuild passes");
    Bench bench;
    bench.family->AddRawDisk("d0", kMbr);
    bench.family->AddRawDisk("d1", 0);
    bench.family->PutScheme("d0", kMbr, {{"d0.p1", 0}});
    bench.director->Process(false);
    bench.family->journal.clear();
    bench.family->FailNext("mbr#1.createScheme", Common::Error(7, 0x123456, u"import failed"));
    // Being in this set turns the planted failure from a returned error into a thrown one.
    bench.family->thrown.insert("mbr#1.createScheme");
    // This is planted after the setup's Process, which would otherwise use it up. Its code differs
    // from 0x123456, so the check below can tell which of the two errors got out.
    if (rebuildFails) bench.family->FailNext("mbr#1.process", Common::Error(7, 0x10047F, u"An internal error."));

    Bag bag = bench.Naming("d1");
    (void)bag.Set(SchemeTests::kPSType, PS::Type::kMbr);
    EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->CreateScheme(bag); }), 0x123456u);
    // The driver's call, then the rebuild that shows its partial work.
    EXPECT_EQ(bench.family->journal, (Strings{"mbr#1.createScheme(lower=d0,d1;selected=d1)", "raw.process(reread=0)",
                                              "mbr#1.process(d0)"}));
  }
}

TEST(DirectorSchemes, RemoveSchemeRefusesAUsedPartitionAndTakesFreeSpaceAndReservedEntries) {
  Bench bench;
  bench.family->AddRawDisk("d0", kGpt);
  bench.family->AddRawDisk("d1", kGpt);
  // After the tag come the inner kind and the file system, both 0 for none, then the flags for
  // free and for reserved. d0 thus holds nothing in use, while d1 below has d1.p1 with neither
  // flag.
  bench.family->PutScheme("d0", kGpt, {{"d0.reserved", 0, 0, false, true}, {"d0.free", 0, 0, true}});
  bench.family->PutScheme("d1", kGpt, {{"d1.p1", 0}, {"d1.free", 0, 0, true}});
  bench.director->Process(false);
  bench.family->journal.clear();

  Bag used = bench.Naming("d1");
  // The refusal is thrown before a driver is asked, as the empty call list shows, so nothing is
  // left pending.
  EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->RemoveScheme(used); }), PS::Codes::kNotEmptyDevice);
  EXPECT_TRUE(bench.Calls().empty());

  Bag empty = bench.Naming("d0");
  // One GPT driver serves both disks. The removal must take the entries of d0 and leave those of
  // d1 in place.
  ASSERT_FALSE(bench.director->RemoveScheme(empty).Failed());
  EXPECT_EQ(bench.Calls().front(), "gpt#1.removeScheme(d0)");
  EXPECT_EQ(bench.Id("d0.free"), 0u);
  EXPECT_NE(bench.Id("d1.p1"), 0u);

  // Here an empty bag gives a returned kPartitionNotFound, not the thrown kVariableNotFound that
  // CreatePortion and CreateScheme give for a variable they miss.
  Bag none;
  EXPECT_EQ(bench.director->RemoveScheme(none).Code(), Fdisk::Codes::kPartitionNotFound);
}

TEST(DirectorSchemes, StripLayersTakesOffTheTopmostSchemeFirst) {
  Bench bench;
  StackedDisks(bench);
  Bag bag = bench.Naming("d1");
  ASSERT_FALSE(bench.director->StripLayers(bag).Failed());
  // d1 carries an MBR and nothing above it, so one removal is enough. The two pairs of process
  // calls are the rebuild after that removal and the closing one.
  EXPECT_EQ(bench.Calls(), (Strings{"mbr#1.removeScheme(d1)", "mbr#1.process(d0,d1)", "gpt#1.process(d0.p1)",
                                    "mbr#1.process(d0,d1)", "gpt#1.process(d0.p1)"}));

  bench.family->journal.clear();
  bag = bench.Naming("d0");
  ASSERT_FALSE(bench.director->StripLayers(bag).Failed());
  const Strings removals = bench.family->Entries("mbr#1.removeScheme");
  const Strings calls = bench.Calls();
  // The GPT lies inside d0.p1, an entry of the MBR, so it has to go first; once the MBR is
  // removed, d0.p1 is no longer there to select.
  EXPECT_EQ(calls.front(), "gpt#1.removeScheme(d0.p1)");
  EXPECT_EQ(removals, Strings{"mbr#1.removeScheme(d0)"});
  EXPECT_EQ(bench.Top(), "d0,d1");
  // One rebuild per removal and one at the end: the raw driver ran thrice.
  EXPECT_EQ(bench.family->Entries("raw.").size(), 3u);

  // Nothing over the selection any more: one rebuild, no driver call.
  bench.family->journal.clear();
  EXPECT_TRUE(bench.director->StripLayers(bag).Empty());
  EXPECT_EQ(bench.family->Entries("raw.").size(), 1u);
  EXPECT_TRUE(bench.family->Entries("mbr#1.removeScheme").empty());
}

TEST(DirectorSchemes, AFailedStripRebuildsAndKeepsTheEarlierRemovalPending) {
  Bench bench;
  StackedDisks(bench);
  // On d0 the GPT comes off first and succeeds, so this failure hits the second step, with one
  // removal already pending.
  bench.family->FailNext("mbr#1.removeScheme", kRefused);
  Bag bag = bench.Naming("d0");
  EXPECT_EQ(bench.director->StripLayers(bag).Code(), 0x100BADu);
  EXPECT_TRUE(bench.Driver("gpt#1")->IsModified());
  // Rebuilt after the failure: the layers show the GPT removal, and the MBR
  // driver's partial state, as Store would write them.
  const Strings calls = bench.Calls();
  // Without this guard a shorter list would make size() - 2 wrap round, and the next line would
  // read outside the vector.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "mbr#1.process(d0,d1)");
  EXPECT_EQ(bench.Id("d0.p1.g1"), 0u);
  // One rebuild after the GPT removal and one after the failed MBR removal.
  EXPECT_EQ(bench.family->Entries("raw.").size(), 2u);

  // A director never processed: no layer to strip (the selection is read
  // first, so it names nothing here).
  Bench empty;
  Bag nothing;
  EXPECT_EQ(empty.director->StripLayers(nothing).Code(), Fdisk::Codes::kLayerNotFound);
}

// Over image files read by the real raw driver: nothing but Store writes.
class DirectorImages : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  Disk& Add(const std::string& name, const std::string& script) {
    return AddImage(SfdiskImage(name, script, "8M"), false);
  }
  // The raw driver is the real one and reads the image files, while the scheme drivers come from
  // the fake family.
  std::unique_ptr<PS::DirectorImpl> Director() { return MakeImageDirector(72, false, Fakes::FakePsMakers(family_)); }
  // The fakes find a disk's scheme by its tag, so this must build the same text that the raw
  // portion's tag has: "disk" and the disk's id.
  static std::string Tag(const Disk& d) { return "disk" + std::to_string(d.disk->GetId().GetNumber()); }

  // Shared with the makers handed to the director, so a test can set up schemes and read the
  // journal while the drivers use the same family.
  std::shared_ptr<Fakes::FakePsFamily> family_ = std::make_shared<Fakes::FakePsFamily>();
};

TEST_F(DirectorImages, PreviewsAndUnstoredChangesLeaveEveryImageAsItWas) {
  Disk& mbr = Add("mbr.img", "label: dos\nstart=2048, size=4096, type=83\n");
  Disk& blank = Add("blank.img", "");
  // The fake driver takes its entries from the family and not from the table in the image, so they
  // are given here under the disk's tag, before Process runs.
  family_->PutScheme(Tag(mbr), kMbr, {{"p1", 0}, {"free", 0x807F, 0, true}});
  // The file the fake's Store writes to; the last check of this test depends on it.
  family_->image = mbr.path;
  const std::unique_ptr<PS::DirectorImpl> director = Director();
  director->Process(true);
  // Taken after Process, so the comparison below covers the previews and the changes and not the
  // reading of the disks.
  const std::vector<std::string> before = Hashes();

  const auto id = [&](const std::string& tag) {
    for (const auto& layer : director->GetLayers())
      for (const auto& entry : layer.second)
        if (Fakes::FakePsTagOf(entry.second) == tag) return entry.first;
    // The returns of this lambda must all deduce one type, so the 0 is unsigned like the map's
    // key. A tag that is not found gives 0.
    return 0u;
  };
  Bag p1;
  (void)p1.Set(Fdisk::OperationVars::PortionID, InternalID(id("p1")));
  // The same portion is needed twice over: the change preview reads a handle, the other operations
  // here an id.
  Bag handle;
  (void)handle.Set(Fdisk::OperationVars::PortionHandle, Fdisk::Registry::ToObjectHandle(InternalID(id("p1"))));
  director->PreviewCreatePortion(p1, nullptr);
  director->PreviewDeletePortion(p1, nullptr);
  director->PreviewChangePortion(handle, 0);
  EXPECT_TRUE(director->ChangePortion(p1).Empty());
  Bag onBlank;
  (void)onBlank.Set(Fdisk::OperationVars::PortionID, InternalID(id(Tag(blank))));
  (void)onBlank.Set(SchemeTests::kPSType, PS::Type::kGpt);
  EXPECT_TRUE(director->CreateScheme(onBlank).Empty());
  // Proof that a change is really pending. Without it, equal hashes could just mean that nothing
  // had been done.
  EXPECT_TRUE(director->GetDriver(director->GetDriverOrder().back())->IsModified());
  EXPECT_EQ(Hashes(), before);

  ASSERT_TRUE(director->Store().Empty());
  // Index 0 is mbr.img, the first image added and the one the family writes to. That it differs
  // now also shows that the hashes do notice a write.
  EXPECT_NE(Hashes()[0], before[0]);
}

TEST_F(DirectorImages, ASchemeOnADiskWhoseFirstSectorCannotBeReadIsRefusedWithThatError) {
  Disk& broken = Add("broken.img", "");
  // Set before the director reads the disk, so the raw driver meets the failure during Process.
  broken.file->FailSector(0);
  const std::unique_ptr<PS::DirectorImpl> director = Director();
  director->Process(false);
  // A copy of the map, not a reference into the director: raw points into it and is still read
  // after CreateScheme has been called.
  const PS::PortionMap bottom = *director->GetBottomLayer();
  ASSERT_EQ(bottom.size(), 1u);
  const PS::RawLocation* raw = PS::FindRawLocation(bottom.begin()->second.GetLocation());
  ASSERT_NE(raw, nullptr);
  // Process does not fail on the unreadable sector. The error is kept in the portion's raw
  // location, and CreateScheme must answer with that same code.
  ASSERT_TRUE(raw->GetReadError().Failed());

  Bag bag;
  (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(bottom.begin()->first));
  (void)bag.Set(SchemeTests::kPSType, PS::Type::kMbr);
  const Common::Error refused = director->CreateScheme(bag);
  EXPECT_EQ(refused.Code(), raw->GetReadError().Code());
  // The refusal comes before the MBR driver is asked to create anything.
  EXPECT_TRUE(family_->Entries("mbr#1.createScheme").empty());
}

}  // namespace
