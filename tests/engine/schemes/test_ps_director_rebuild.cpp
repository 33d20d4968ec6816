// The director's layer rebuild over the recording fake drivers: the plan of
// scheme kinds, the reuse of the previous order, the pending list, the drop
// of drivers that hold nothing, and the queries around it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/schemes/ps_driver_codes.h"
#include "tests/engine/schemes/ps_director_bench.h"
#include "tests/support/error_testing.h"

namespace {

using SchemeTests::Bench;
using Strings = std::vector<std::string>;
using Bag = Fdisk::NamedVars::VarContainer;
namespace PS = Fdisk::PS;

constexpr uint32_t kMbr = 2, kApple = 4, kGpt = 8, kLdm = 16, kMd = 32, kLvm = 64;

TEST(DirectorQueries, ANeverProcessedDirectorHasNoLayersButARawDriver) {
  Bench bench;
  EXPECT_FALSE(bench.director->IsProcessed());
  EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->GetTopLayer(); }), Fdisk::Codes::kLayerNotFound);
  EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->GetBottomLayer(); }), Fdisk::Codes::kLayerNotFound);
  EXPECT_TRUE(bench.director->GetDriverOrder().empty());
  ASSERT_NE(bench.director->GetRawDriver(), nullptr);
  EXPECT_EQ(bench.director->GetRawDriver()->GetType(), PS::Type::kRaw);
  EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->LookupDriver(0); }), PS::Codes::kDriverNotFound);
}

TEST(DirectorQueries, RequiredVariablesOfTheComputersBag) {
  Fdisk::NamedVars::VarContainer bag;
  const auto make = [&] { PS::MakeDirector(nullptr, bag, 0, SchemeTests::kRealMask); };
  (void)bag.Set(SchemeTests::kComputerID, Fdisk::InternalID(8));
  try {
    make();
    ADD_FAILURE() << "no StageID";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Fdisk::Codes::kVariableNotFound);
    EXPECT_EQ(error.Reason().Code(), Fdisk::Codes::kVariableNotFound);
  }
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint32_t>("StageID"), 5u);
  EXPECT_EQ(TestSupport::CodeOf(make), 0x100802u);
}

TEST(DirectorRebuild, AComputerWithoutDisksHasOnlyTheRawLayer) {
  Bench bench;
  bench.director->Process(true);
  EXPECT_TRUE(bench.director->IsProcessed());
  EXPECT_TRUE(bench.director->GetTopLayer().empty());
  EXPECT_TRUE(bench.director->GetBottomLayer().empty());
  EXPECT_EQ(bench.Order(), Strings{"raw"});
  EXPECT_EQ(bench.family->journal, Strings{"raw.process(reread=1)"});
}

// Which drivers run, in what order, for what the raw disks announce.
TEST(DirectorRebuild, ThePlanSearchesTablesBeforeVolumeManagersAndTheMostAnnouncedKindFirst) {
  struct Case {
    std::vector<uint32_t> disks;
    Strings order;
  };
  const Case cases[] = {
      {{kMbr, kMbr, kGpt}, {"raw", "mbr#1", "gpt#1"}},
      {{kMbr, kGpt}, {"raw", "mbr#1", "gpt#1"}},
      {{kGpt, kMbr}, {"raw", "mbr#1", "gpt#1"}},
      {{kGpt, kGpt, kMbr}, {"raw", "gpt#1", "mbr#1"}},
      {{kApple, kGpt}, {"raw", "apple#1", "gpt#1"}},
      {{kLdm, kLdm, kGpt}, {"raw", "gpt#1", "ldm#1"}},
      // GPT, announced twice, takes d0 first; the plan renewed from its
      // layer no longer holds d0, so MBR is not searched any more.
      {{kMbr | kGpt, kGpt}, {"raw", "gpt#1"}},
      // Nothing is searched inside a portion that holds the raw kind, nor
      // for kinds above LVM; LVM and (on a real computer) md have no driver.
      {{kMbr | 1}, {"raw"}},
      {{0x8000}, {"raw"}},
      {{0}, {"raw"}},
      {{kLvm}, {"raw"}},
      {{kMd}, {"raw"}},
  };
  for (const Case& c : cases) {
    Bench bench;
    for (size_t i = 0; i < c.disks.size(); ++i) {
      const std::string tag = "d" + std::to_string(i);
      bench.family->AddRawDisk(tag, c.disks[i]);
      // Every disk holds a scheme of each kind it announces, so no driver
      // is dropped for finding nothing.
      for (uint32_t kind : {kMbr, kApple, kGpt, kLdm, kMd}) {
        if ((c.disks[i] & kind) != 0) bench.family->PutScheme(tag, kind, {{tag + ".p" + std::to_string(kind), 0}});
      }
    }
    bench.director->Process(false);
    EXPECT_EQ(bench.Order(), c.order) << ::testing::PrintToString(c.disks);
  }
}

TEST(DirectorRebuild, AnArchiveComputerRunsTheMdDriver) {
  Bench bench(SchemeTests::kArchiveMask);
  bench.family->AddRawDisk("d0", kMd);
  bench.family->PutScheme("d0", kMd, {{"d0.array", 0}});
  bench.director->Process(false);
  EXPECT_EQ(bench.Order(), (Strings{"raw", "md#1"}));
}

TEST(DirectorRebuild, AnInnerSchemeIsSearchedInTheLayerOfTheSchemeAroundIt) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->AddRawDisk("d1", kGpt);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", kGpt}, {"d0.p2", 0}});
  bench.family->PutScheme("d1", kGpt, {{"d1.p1", 0}});
  bench.family->PutScheme("d0.p1", kGpt, {{"d0.p1.g1", 0}});
  bench.director->Process(false);
  // MBR and GPT tie on the raw layer: MBR first. The plan renewed from the
  // MBR layer still holds GPT, searched in d1 and in d0.p1 at once (in id
  // order).
  EXPECT_EQ(bench.Calls(), (Strings{"mbr#1.process(d0)", "gpt#1.process(d1,d0.p1)"}));
  EXPECT_EQ(bench.Order(), (Strings{"raw", "mbr#1", "gpt#1"}));
  for (const std::string tag : {"d0.p2", "d1.p1", "d0.p1.g1"}) EXPECT_NE(bench.Top().find(tag), std::string::npos);
  EXPECT_EQ(bench.director->GetTopLayer().size(), 3u);
}

TEST(DirectorRebuild, APortionThatHoldsAFileSystemIsNeverSearched) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr, 7);
  bench.family->AddRawDisk("d1", kMbr);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", 0}});
  bench.family->PutScheme("d1", kMbr, {{"d1.p1", kGpt, 11}});
  bench.director->Process(false);
  EXPECT_EQ(bench.Calls(), (Strings{"mbr#1.process(d1)"}));
  EXPECT_EQ(bench.Order(), (Strings{"raw", "mbr#1"}));
  EXPECT_EQ(bench.Top(), "d0,d1.p1");
}

TEST(DirectorRebuild, ADriverThatFindsNothingIsDroppedAndTheNextKindFollows) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->AddRawDisk("d1", kGpt);
  bench.family->PutScheme("d1", kGpt, {{"d1.p1", 0}});
  bench.director->Process(false);
  EXPECT_EQ(bench.Calls(), (Strings{"mbr#1.process(d0)", "gpt#1.process(d1)"}));
  EXPECT_EQ(bench.Order(), (Strings{"raw", "gpt#1"}));
  EXPECT_EQ(bench.Driver("mbr#1"), nullptr);
  EXPECT_EQ(bench.director->GetLayers().size(), 2u);
}

TEST(DirectorRebuild, ARebuildRunsTheSameDriversUnderTheSameKeys) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", kGpt}});
  bench.family->PutScheme("d0.p1", kGpt, {{"d0.p1.g1", 0}});
  bench.director->Process(false);
  const std::list<uint32_t> order = bench.director->GetDriverOrder();
  const PS::PortionMap top = *bench.director->GetTopLayer();
  bench.director->Process(false);
  bench.director->RequestReread();
  bench.director->Process(false);
  EXPECT_EQ(bench.director->GetDriverOrder(), order);
  EXPECT_EQ(bench.family->created, (std::map<uint32_t, int>{{kMbr, 1}, {kGpt, 1}}));
  const PS::PortionMap again = *bench.director->GetTopLayer();
  ASSERT_EQ(again.size(), top.size());
  for (const auto& entry : top) EXPECT_TRUE(again.at(entry.first).IsEqual(entry.second));
  // The request made the third rebuild a re-read, once.
  EXPECT_EQ(bench.family->Entries("raw."),
            (Strings{"raw.process(reread=0)", "raw.process(reread=0)", "raw.process(reread=1)"}));
}

TEST(DirectorRebuild, AModifiedDriverWhoseKindIsNoLongerAnnouncedRunsLast) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", kGpt}, {"d0.p2", 0}});
  bench.family->PutScheme("d0.p1", kGpt, {{"d0.p1.g1", 0}});
  bench.director->Process(false);
  Fdisk::NamedVars::VarContainer change = bench.Naming("d0.p1.g1");
  ASSERT_FALSE(bench.director->ChangePortion(change).Failed());
  // The MBR entry no longer announces GPT, but GPT has unsaved changes.
  bench.family->disk["d0"].entries[0].inner = 0;
  bench.family->journal.clear();
  bench.director->Process(false);
  EXPECT_EQ(bench.Calls(), (Strings{"mbr#1.process(d0)", "gpt#1.process()"}));
  EXPECT_EQ(bench.Order(), (Strings{"raw", "mbr#1", "gpt#1"}));
}

TEST(DirectorRebuild, ModifiedDriversBeforeTheReusedOneRunWithItOnTheSameLayer) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->AddRawDisk("d1", kMbr);
  bench.family->AddRawDisk("d2", kGpt);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", 0}});
  bench.family->PutScheme("d1", kGpt, {{"d1.g1", 0}});
  bench.family->PutScheme("d2", kGpt, {{"d2.g1", 0}});
  bench.director->Process(false);
  ASSERT_EQ(bench.Order(), (Strings{"raw", "mbr#1", "gpt#1"}));
  Bag change = bench.Naming("d0.p1");
  ASSERT_FALSE(bench.director->ChangePortion(change).Failed());

  // GPT is now announced twice and searched first; the modified MBR driver
  // that stood before the GPT driver runs with it, over the same layer.
  bench.family->rawDisks[1].inner = kGpt;
  bench.family->journal.clear();
  bench.director->Process(false);
  EXPECT_EQ(bench.Calls(), (Strings{"gpt#1.process(d1,d2)", "mbr#1.process(d0)"}));
  EXPECT_EQ(bench.Order(), (Strings{"raw", "gpt#1", "mbr#1"}));
  EXPECT_EQ(bench.family->created, (std::map<uint32_t, int>{{kMbr, 1}, {kGpt, 1}}));
}

TEST(DirectorRebuild, LayersAreHandedOutAsCopies) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", 0}});
  bench.director->Process(false);
  PS::DirectorLayerMap layers = *bench.director->GetLayers();
  layers.clear();
  EXPECT_EQ(bench.director->GetLayers().size(), 2u);
  const PS::DirectorLayerMap kept = *bench.director->GetLayers();
  bench.family->disk.clear();
  bench.director->Process(false);
  // The copy outlives the rebuild that replaced the layers.
  EXPECT_EQ(Fakes::FakePsTags(kept.rbegin()->second), "d0.p1");
  EXPECT_EQ(bench.director->GetLayers().size(), 1u);
}

// A query hands out the layers themselves, held alive: no copy per query,
// and nothing a later rebuild or change does reaches a snapshot.
TEST(DirectorRebuild, SnapshotsShareTheLayersAndOutliveWhatReplacesThem) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", 0}});
  bench.director->Process(false);
  const PS::LayersSnapshot layers = bench.director->GetLayers();
  const PS::PortionMapSnapshot top = bench.director->GetTopLayer();
  const PS::PortionMapSnapshot bottom = bench.director->GetBottomLayer();
  EXPECT_EQ(&*bench.director->GetLayers(), &*layers);
  EXPECT_EQ(&*top, &layers->at(bench.director->GetDriverOrder().back()));
  EXPECT_EQ(&*bottom, &layers->at(bench.director->GetDriverOrder().front()));

  // A change in place while a snapshot is out works on a copy.
  bench.director->AddDriver(Fdisk::NewInternalID().GetNumber(),
                            std::unique_ptr<PS::Driver>(new Fakes::StubPsDriver(kLvm, PS::PortionMap())));
  EXPECT_EQ(layers.size(), 2u);
  EXPECT_EQ(bench.director->GetLayers().size(), 3u);

  bench.family->disk.clear();
  bench.director->Process(false);
  EXPECT_EQ(layers.size(), 2u);
  EXPECT_EQ(Fakes::FakePsTags(*top), "d0.p1");
  EXPECT_EQ(bottom.size(), 1u);
  EXPECT_NE(&*bench.director->GetLayers(), &*layers);
  EXPECT_EQ(bench.director->GetLayers().size(), 1u);
}

TEST(DirectorRebuild, FailuresOfTheRunsAreThrownUnchangedAndLeaveNoTopLayer) {
  for (const std::string failing : {"raw.process", "mbr#1.process"}) {
    Bench bench;
    bench.family->AddRawDisk("d0", kMbr);
    bench.family->PutScheme("d0", kMbr, {{"d0.p1", 0}});
    bench.family->FailNext(failing, Common::Error(COMMON_LINE_TAG, 0x100BAD, u"Disk read error."));
    EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->Process(false); }), 0x100BADu) << failing;
    EXPECT_EQ(TestSupport::CodeOf([&] { bench.director->GetTopLayer(); }), Fdisk::Codes::kLayerNotFound);
    bench.director->Process(false);
    EXPECT_EQ(bench.Top(), "d0.p1");
  }
}

TEST(DirectorStore, StoresInAscendingIdUpToTheFirstFailure) {
  Bench bench;
  bench.family->AddRawDisk("d0", kMbr);
  bench.family->AddRawDisk("d1", kGpt);
  bench.family->AddRawDisk("d2", kApple);
  bench.family->PutScheme("d0", kMbr, {{"d0.p1", 0}});
  bench.family->PutScheme("d1", kGpt, {{"d1.p1", 0}});
  bench.family->PutScheme("d2", kApple, {{"d2.p1", 0}});
  bench.director->Process(false);
  bench.family->journal.clear();
  EXPECT_FALSE(bench.director->Store().Failed());
  // Created mbr, apple, gpt: ids in that order.
  EXPECT_EQ(bench.Calls(), (Strings{"mbr#1.store", "apple#1.store", "gpt#1.store"}));

  bench.family->journal.clear();
  bench.family->FailNext("apple#1.store", Common::Error(COMMON_LINE_TAG, 0x100BAD, u"Disk write error."));
  EXPECT_EQ(bench.director->Store().Code(), 0x100BADu);
  EXPECT_EQ(bench.Calls(), (Strings{"mbr#1.store", "apple#1.store"}));
}

}  // namespace
