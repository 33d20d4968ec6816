// The merge over MBR and GPT images that sfdisk and sgdisk laid out with two
// neighbouring partitions, read by the real director: file-system figures
// come from scripted holders over scripted file trees, batches from the
// engine's own interactor over those trees, and every resize from a maker
// that carries the bag's new extent out through the director.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/file_mover.h"
#include "engine/operations/merge_algorithm.h"
#include "engine/operations/operation_data.h"
#include "engine/platform/volume.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/algorithm_testing.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/engine/operations/merge_image_rig.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/fakes/fake_layout_ids.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using MergeTesting::kFirst;
using MergeTesting::kPartition;
using MergeTesting::kSecond;
using MergeTesting::kSector;
using MergeTesting::MergeTest;
using TestSupport::Checked;
using TestSupport::CodeOf;

// Both tables, the target after and before the source, with and without
// a file-system limit below the two partitions' sum.
TEST_F(MergeTest, TheSurvivorStartsAtTheLowerStartOverBothExtentsUpToItsLimit) {
  struct Case {
    const char* what;
    bool gpt;
    bool sourceAfter;
    uint64_t largest;
    uint64_t size;
  };
  const std::vector<Case> cases{
      {"MBR, target after", false, false, ~uint64_t(0), 2 * kPartition},
      {"MBR, target before", false, true, ~uint64_t(0), 2 * kPartition},
      {"MBR, capped by the file system", false, false, 20480, 20480},
      {"GPT, target after", true, false, ~uint64_t(0), 2 * kPartition},
      {"GPT, target before", true, true, ~uint64_t(0), 2 * kPartition},
      {"GPT, capped by the file system", true, true, 20480, 20480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    largest = c.largest;
    requests.clear();
    Lay(c.gpt, c.sourceAfter);
    if (HasFatalFailure()) return;
    std::unique_ptr<Ops::MergeBase> merge;
    Checked([&] { merge = Make(TargetBag()); });
    ASSERT_TRUE(merge);
    Checked([&] { merge->Execute(nullptr); });
    EXPECT_TRUE(sourceTree->Files().empty());
    EXPECT_EQ(targetTree->Files(), (std::vector<std::u16string>{u"kept", u"merged/a", u"merged/d/b"}));
    ASSERT_FALSE(requests.empty());
    // The last resize is the survivor's, in the keys of its table.
    EXPECT_EQ(requests.back().Get(Ops::ParameterKeys::Start), kFirst);
    EXPECT_EQ(requests.back().Get(Ops::ParameterKeys::Size), c.size);
    EXPECT_EQ(TestSupport::SfdiskEntries(image->path), (TestSupport::SfdiskEntrySet{{kFirst, c.size}}))
        << "the source entry is gone";
    if (c.gpt) {
      // Whichever slot the survivor holds, sgdisk reads it at the new place.
      int slots = 0;
      for (int slot : {1, 2}) {
        const std::string info = TestSupport::ToolOutput({"sgdisk", "-i", std::to_string(slot), image->path});
        if (info.find("does not exist") != std::string::npos) continue;
        ++slots;
        EXPECT_NE(info.find("First sector: " + std::to_string(kFirst) + " "), std::string::npos) << info;
        EXPECT_NE(info.find("Partition size: " + std::to_string(c.size) + " sectors"), std::string::npos) << info;
      }
      EXPECT_EQ(slots, 1);
    }
    ExpectVerified();
    // Every replacement the resizes made leads to the survivor.
    for (const auto& entry : merge->GetReplacements())
      EXPECT_TRUE(computer->FindPortion(entry.second).Lock() || entry.second == target->GetHandle());
  }
}

TEST_F(MergeTest, SystemRestoreComesBackOnlyForTheTarget) {
  Lay(false, true);
  // Over the image itself: the partitions' own devices go with them. The
  // target's volume is bound again by the refresh over the merged extent.
  const Fdisk::WeakObject<Fdisk::SimpleDisk> disk(image->sectors);
  const uint32_t id = image->disk->GetId().GetNumber();
  const WiseObject<Fakes::RestoreSwitchVolume> from(new Fakes::RestoreSwitchVolume(disk));
  const WiseObject<Fakes::RestoreSwitchVolume> to(
      new Fakes::RestoreSwitchVolume(disk, {Fdisk::Platform::DiskRange(id, kFirst, 2 * kPartition)}));
  computer->volumes.insert(WiseObject<Fdisk::Volume>(to));
  from->on = true;
  to->on = true;
  source->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(from));
  target->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(to));
  targetVolume = Fdisk::WeakObject<Fdisk::Volume>(to);
  std::unique_ptr<Ops::MergeBase> merge = Make(TargetBag());
  Checked([&] { merge->Execute(nullptr); });
  EXPECT_FALSE(from->on);
  EXPECT_TRUE(to->on);
}

// What construction refuses, and the copy lists it makes.
TEST_F(MergeTest, ConstructionWantsNeighboursAndACopyList) {
  Lay(false, false);
  // The portion itself is no neighbour.
  EXPECT_EQ(CodeOf([&] { Ops::CreateRealFactory(stage.get())->MakeMergeBase(Naming(*source), Naming(*source), 0); }),
            0x100401u);
  // A partition on another disk is no neighbour either, and one of the
  // same table that is not next to the source cannot be found as one.
  ComputerTests::ImageDisk& other = AddMbrImage(
      "three.img", "start=2048, size=4096, type=c\nstart=6144, size=4096, type=c\nstart=10240, size=4096, type=c\n");
  ReadLayout();
  const WiseObject<Fdisk::PortionImpl> first = PortionAt(other, 2048);
  const WiseObject<Fdisk::PortionImpl> third = PortionAt(other, 10240);
  source = PortionAt(*image, kFirst);
  target = PortionAt(*image, kSecond);
  ASSERT_TRUE(first && third && source && target);
  Bag far = Naming(*first);
  (void)far.Set(Fdisk::OperationKeys::MergeDirectoryPath, std::u16string(u"/merged"));
  EXPECT_EQ(CodeOf([&] { Make(far); }), 0x100401u);
  Bag apart = Naming(*third);
  (void)apart.Set(Fdisk::OperationKeys::MergeDirectoryPath, std::u16string(u"/merged"));
  EXPECT_EQ(CodeOf([&] { Ops::CreateRealFactory(stage.get())->MakeMergeBase(Naming(*first), apart, 0); }),
            0x101C09u);
  Prepare(false);
  // Neither a file list nor a directory.
  EXPECT_NE(CodeOf([&] { Make(Naming(*target)); }), 0u);
  Bag wrong = TargetBag();
  (void)wrong.Set(NamedVars::VarKey<int32_t>(Fdisk::OperationKeys::CancelFlag.name), 1);
  EXPECT_EQ(CodeOf([&] { Make(wrong); }), 0x100802u);
  wrong = TargetBag();
  (void)wrong.Set(NamedVars::VarKey<int32_t>(Fdisk::OperationKeys::CopyFileQueryList.name), 1);
  EXPECT_EQ(CodeOf([&] { Make(wrong); }), 0x100802u);
  // An explicit file list moves only what it names, where it says, and
  // needs no directory.
  Bag listed = Naming(*target);
  (void)listed.Set(Fdisk::OperationKeys::CopyFileQueryList, std::list<Fdisk::CopyFileQuery>{{u"/d", u"/in"}});
  std::unique_ptr<Ops::MergeBase> merge = Make(listed);
  ASSERT_TRUE(merge);
  Checked([&] { merge->Execute(nullptr); });
  EXPECT_EQ(targetTree->Files(), (std::vector<std::u16string>{u"in/b", u"kept"}));
  // The operation nobody calls, and a merge without a strategy.
  EXPECT_EQ(CodeOf([&] { merge->Reserved(); }), 0x100401u);
  struct Bare : Ops::MergeBase, Ops::BaseReal {
    Bare(Fdisk::StageImpl* stage, const Bag& bag) : BaseReal(stage, bag) {}
  } bare(stage.get(), Naming(*target));
  EXPECT_EQ(CodeOf([&] { bare.Execute(nullptr); }), 0x10047Fu);
  EXPECT_EQ(CodeOf([&] { bare.GetReplacements(); }), 0x10047Fu);
}

// Power cuts over a real merge, on a device that caches every write until
// a flush: every cut leaves a table sfdisk reads, each entry at an extent
// the merge started from or one of its resizes gave, and the merge answers
// only once its writes are behind a barrier.
TEST_F(MergeTest, EveryCutLeavesEachVolumeAtTheExtentOfAStep) {
  for (bool sourceAfter : {false, true}) {
    SCOPED_TRACE(sourceAfter ? "target before" : "target after");
    const TestSupport::PowerCutReport report = RunCuts(sourceAfter, [this]() -> std::string {
      try {
        std::unique_ptr<Ops::MergeBase> merge = Make(TargetBag());
        merge->Execute(nullptr);
      } catch (const Common::Error& error) {
        const std::u16string text = error.Text();
        return std::string(text.begin(), text.end());
      }
      return "";
    });
    std::cout << "[merge cuts] " << report.writes << " writes, flushes after";
    for (size_t b : report.barriers) std::cout << " " << b;
    std::cout << "\n";
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
  }
}

}  // namespace

namespace {

// The survivor's new place in the keys of its own table; other locations
// are refused.
TEST(MergeParameters, EachTableKindGetsItsOwnStartKey) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Fdisk::LocationImpl>()> make;
    bool formed;
    const char* startKey;
  };
  Fdisk::LocationCommonData extent;
  extent.start = kFirst;
  extent.size = kPartition;
  const Fakes::Extents one{extent};
  const std::vector<Case> cases{
      {"MBR", [&] { return std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeMbrLocation(one)); }, true, "Start"},
      {"GPT", [&] { return std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeGptLocation(one)); }, true, "Start"},
      {"Apple", [&] { return std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeAppleLocation(one)); }, true,
       "APPLE_Start"},
      {"raw", [&] { return std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeRawLocation(one)); }, false, ""},
      {"md", [&] { return std::unique_ptr<Fdisk::LocationImpl>(new Fakes::FakeMdLocation(one)); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<Fdisk::LocationImpl> location = c.make();
    Bag parameters;
    ASSERT_EQ(Ops::FormMergeParameters(*location, 2048, 24576, parameters), c.formed);
    if (!c.formed) {
      EXPECT_FALSE(parameters.Has(Ops::ParameterKeys::Size));
      continue;
    }
    EXPECT_EQ(parameters.Get(NamedVars::VarKey<uint64_t>(c.startKey)), 2048u);
    EXPECT_EQ(parameters.Get(Ops::ParameterKeys::Size), 24576u);
    // The other table's start key is not written.
    EXPECT_FALSE(parameters.Has(std::string(c.startKey) == "Start" ? "APPLE_Start" : "Start"));
  }
}

}  // namespace

namespace {

using MergeTesting::VirtualMergeTest;

// The prediction: the survivor over both extents, its used blocks those of
// both volumes, never more than it has; the image is left as it was.
TEST_F(VirtualMergeTest, TheTargetIsPredictedOverBothWithoutNegativeFreeBlocks) {
  struct Case {
    const char* what;
    const char* label;
    bool sourceAfter;
    uint32_t sourceFree;
    uint32_t targetFree;
    uint32_t blocks;
  };
  const std::vector<Case> cases{
      {"MBR, room left", "dos", false, 1200, 1200, 0},
      {"GPT, target before", "gpt", true, 1200, 1200, 0},
      {"more data than the survivor's blocks", "dos", false, 200, 0, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WiseObject<Fdisk::ComputerImpl> copy = OpenTwo(c.label);
    ASSERT_TRUE(copy);
    const std::string before = OperationsTesting::Sha256(images[0]);
    WiseObject<Fdisk::PortionImpl> source = PortionAt(*copy, c.sourceAfter ? kSecond : kFirst);
    WiseObject<Fdisk::PortionImpl> target = PortionAt(*copy, c.sourceAfter ? kFirst : kSecond);
    ASSERT_TRUE(source && target);
    Holder(*source, c.sourceFree);
    Holder(*target, c.targetFree, c.blocks);
    const uint64_t merged = (2 * kPartition - 8 * uint64_t(c.sourceFree) - 8 * uint64_t(c.targetFree)) * kSector;
    Bag targetBag = BagFor(*copy, *target);
    (void)targetBag.Set(Fdisk::OperationKeys::MergeDirectoryPath, std::u16string(u"/merged"));
    std::unique_ptr<Ops::MergeBase> merge;
    Checked([&] {
      merge = Ops::CreateVirtualFactory(planning.get())->MakeMergeBase(BagFor(*copy, *source), targetBag, 0);
      merge->Execute(nullptr);
    });
    ASSERT_TRUE(merge);
    EXPECT_FALSE(copy->FindPortion(source->GetHandle()).Lock()) << "the source is gone";
    const ObjectHandle survivorHandle =
        merge->GetReplacements().count(target->GetHandle()) != 0 ? merge->GetReplacements().at(target->GetHandle())
                                                                 : target->GetHandle();
    const WiseObject<Fdisk::PortionImpl> survivor = copy->FindPortion(survivorHandle).Lock();
    ASSERT_TRUE(survivor);
    const auto extents = survivor->GetExtents();
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents.begin()->GetBegin(), kFirst);
    EXPECT_EQ(extents.begin()->GetSize(), 2 * kPartition);
    const resizer::PartitionInformation predicted = survivor->GetFsHolder().GetInfo();
    ASSERT_NE(predicted.BlockSize, 0u);
    const uint64_t used = std::min<uint64_t>(merged / kSector / predicted.BlockSize, predicted.BlockCount);
    EXPECT_EQ(predicted.FreeBlockCount, predicted.BlockCount - used);
    EXPECT_LE(predicted.FreeBlockCount, predicted.BlockCount);
    if (c.blocks != 0) EXPECT_EQ(predicted.FreeBlockCount, 0u);
    EXPECT_EQ(predicted.Error.Code(), 0x10040Du);
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
    merge.reset();
    planning.reset();
    CloseLocalComputer();
  }
}

// The source's data with its margin do not fit: the check's refusal comes
// before anything changes.
TEST_F(VirtualMergeTest, DataThatCannotFitIsRefusedBeforeAnythingChanges) {
  const WiseObject<Fdisk::ComputerImpl> copy = OpenTwo("dos");
  ASSERT_TRUE(copy);
  const WiseObject<Fdisk::PortionImpl> source = PortionAt(*copy, kFirst);
  const WiseObject<Fdisk::PortionImpl> target = PortionAt(*copy, kSecond);
  ASSERT_TRUE(source && target);
  Holder(*source, 10);
  Holder(*target, 0);
  Bag targetBag = BagFor(*copy, *target);
  (void)targetBag.Set(Fdisk::OperationKeys::MergeDirectoryPath, std::u16string(u"/merged"));
  std::unique_ptr<Ops::MergeBase> merge =
      Ops::CreateVirtualFactory(planning.get())->MakeMergeBase(BagFor(*copy, *source), targetBag, 0);
  ASSERT_TRUE(merge);
  EXPECT_EQ(CodeOf([&] { merge->Execute(nullptr); }), 0x10303Au);
  EXPECT_TRUE(copy->FindPortion(source->GetHandle()).Lock());
  EXPECT_EQ(target->GetExtents().begin()->GetSize(), kPartition);
}

}  // namespace
