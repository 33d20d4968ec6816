#pragma once
// Two neighbouring partitions of MBR and GPT images that sfdisk and sgdisk
// laid out, read by the real director: file-system figures come from
// scripted holders over scripted file trees, batches from the engine's own
// interactor over those trees, and every resize from a maker that carries
// the bag's new extent out through the director. The merge algorithm's and
// the merge operation's tests share it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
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
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/error_testing.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/sfdisk_entries.h"

namespace MergeTesting {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;

constexpr uint64_t kSector = 512;
constexpr uint64_t kPartition = 12288;  // whole MiB, as both tools align
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kSecond = kFirst + kPartition;
constexpr uint64_t kOverhead = 100;

class MergeTest;

// Moves the portion's entry to the request's extent through the director.
class DirectorResize : public Ops::ResizeBaseReal {
 public:
  DirectorResize(Fdisk::StageImpl* stage, const Bag& bag, const Bag& request, MergeTest* test)
      : ResizeBaseReal(stage, bag, request), test_(test) {}
  void Resize() override;
  Ops::AlgorithmResult GetResult() const override { return result; }
  Ops::AlgorithmResult result;

 private:
  MergeTest* test_;
};

class MergeTest : public OperationsTesting::AlgorithmFixture {
 public:
  void OnResize(DirectorResize& resize) {
    Bag& bag = resize.GetParameters();
    const Bag& request = resize.GetResizeParameters();
    NamedVars::CopyIfPresent(bag, request, Ops::ParameterKeys::Start);
    NamedVars::CopyIfPresent(bag, request, Ops::ParameterKeys::Size);
    requests.push_back(request);
    (void)bag.Set(
        Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
        WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    const WiseObject<Fdisk::PortionImpl> before = resize.RequirePortion();
    // A refresh re-reads the partitions; the platform would bind the
    // target's volume to its partition again.
    if (before->GetHandle() == target->GetHandle() && !before->HasVolume() && targetVolume.Lock())
      before->SetVolume(targetVolume);
    resize.result = resize.Change();
    const WiseObject<Fdisk::PortionImpl> after = computer->FindPortion(resize.result.first).Lock();
    for (auto* role : {&source, &target})
      if (after && (*role)->GetHandle() == before->GetHandle()) *role = after;
    if (after) {
      const auto extents = after->GetExtents();
      if (extents.size() == 1) steps.insert({extents.begin()->GetBegin(), extents.begin()->GetSize()});
    }
    // The platform's volume stays with the partition the change replaced.
    if (after && after.get() != before.get() && !after->HasVolume()) after->SetVolume(before->GetVolume());
    Follow();
  }

 protected:
  void SetUp() override {
    processor.reset(new Fakes::ScopedFakeProcessor(Fdisk::FsTypes::kFat32));
    processor->Script().plan = [this](const resizer::OperationParameters& p, uint64_t placement,
                                      Fakes::FakePlan& plan) {
      plan.fileSystemSize = p.MinimizeSize != 0 ? 1000 : std::min(placement, largest);
      plan.sectorsPerBlock = 1;
      plan.blockCount = static_cast<uint32_t>(plan.fileSystemSize);
    };
    Ops::AlgorithmMakers makers;
    makers.resize = [this](Ops::AlgorithmScheme, Fdisk::StageImpl* stage, const Bag& bag, const Bag& request) {
      return std::unique_ptr<Ops::ResizeBase>(new DirectorResize(stage, bag, request, this));
    };
    (void)Ops::InstallAlgorithmMakers(false, makers);
  }
  void TearDown() override { (void)Ops::InstallAlgorithmMakers(false, Ops::AlgorithmMakers()); }

  // Two partitions of kPartition sectors at kFirst and kSecond; the source
  // is the second when `sourceAfter`.
  void Lay(bool gpt, bool sourceAfter) {
    const std::string name = "disk" + std::to_string(++laid) + ".img";
    image = gpt ? &AddGptImage(name, {"-n", "1:2048:14335", "-t", "1:0700", "-n", "2:14336:26623", "-t", "2:0700"})
                : &AddMbrImage(name, "start=2048, size=12288, type=c\nstart=14336, size=12288, type=c\n");
    isGpt = gpt;
    ReadLayout();
    stage->local = computer;
    Prepare(sourceAfter);
  }
  // The roles, their trees and their scripted holders over the layout read.
  void Prepare(bool sourceAfter) {
    source = PortionAt(*image, sourceAfter ? kSecond : kFirst);
    target = PortionAt(*image, sourceAfter ? kFirst : kSecond);
    ASSERT_TRUE(source && target) << TestSupport::ToolOutput({"sfdisk", "--dump", image->path});
    mounter.trees.clear();
    sourceTree = mounter.Serve(*source, "source");
    targetTree = mounter.Serve(*target, "target");
    Script(source, sourceTree);
    Script(target, targetTree);
    sourceTree->AddFile(u"a", 2000 * kSector);
    sourceTree->AddFile(u"d/b", 1500 * kSector);
    targetTree->AddFile(u"kept", 3000 * kSector);
  }
  // The holder answers what the tree holds on the portion's current size.
  void Script(const WiseObject<Fdisk::PortionImpl>& portion, const std::shared_ptr<Fakes::MemoryTree>& tree) {
    Fdisk::PortionImpl* raw = portion.get();
    tree->capacity = (raw->GetSize() - kOverhead) * kSector;
    PolicyOf(*raw).onRead = [raw, tree](Fdisk::FS::ReadRequest& request) {
      Fdisk::FS::Information info;
      info.level = request.level;
      info.info = Fakes::TreeRecord(*tree, raw->GetSize(), Fdisk::FsTypes::kFat32, 1, kOverhead, kSector);
      *request.info = info;
    };
    raw->ResetFileSystem();
  }
  // The trees and holders follow the portions a change replaced.
  void Follow() {
    for (auto* role : {&source, &target}) {
      const WiseObject<Fdisk::PortionImpl> now = computer->FindPortion((*role)->GetHandle()).Lock();
      if (!now) continue;
      if (now.get() != role->get() && !now->HasVolume()) now->SetVolume((*role)->GetVolume());
      *role = now;
    }
    mounter.trees[source.get()] = sourceTree;
    mounter.trees[target.get()] = targetTree;
    Script(source, sourceTree);
    Script(target, targetTree);
  }
  Bag TargetBag() const {
    Bag bag = Naming(*target);
    (void)bag.Set(Fdisk::OperationKeys::MergeDirectoryPath, std::u16string(u"/merged"));
    return bag;
  }
  std::unique_ptr<Ops::MergeBase> Make(const Bag& targetBag) {
    return Ops::CreateRealFactory(stage.get())->MakeMergeBase(Naming(*source), targetBag, 0);
  }
  // The table tool's own check of the image is clean.
  void ExpectVerified() const {
    if (isGpt) {
      const TestSupport::RunResult verified = TestSupport::RunProgram({"sgdisk", "-v", image->path}, "");
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
      EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out;
    } else {
      const TestSupport::RunResult verified = TestSupport::RunProgram({"sfdisk", "--verify", image->path}, "");
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    }
  }

  // Power cuts over `merge`, run over a fresh computer on a device that
  // caches every write until a flush, with the roles prepared: every cut
  // must leave a table sfdisk reads, each entry at an extent the merge
  // started from or one of its resizes gave, and whatever else `readers`
  // allow.
  TestSupport::PowerCutReport RunCuts(bool sourceAfter, const std::function<std::string()>& merge,
                                      std::vector<TestSupport::PowerCutReader> readers = {}) {
    const std::filesystem::path cuts = dir / (sourceAfter ? "cuts-before" : "cuts-after");
    std::filesystem::create_directories(cuts);
    const std::string path = (cuts / "disk.img").string();
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, 32768 * kSector);
    const TestSupport::RunResult laid =
        TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                                "label: dos\nstart=2048, size=12288, type=c\nstart=14336, size=12288, type=c\n");
    EXPECT_EQ(laid.status, 0) << laid.err;
    steps = {{kFirst, kPartition}, {kSecond, kPartition}};
    const TestSupport::PowerCutReader reader{"sfdisk", [this](const std::string& image) {
                                               TestSupport::PartitionSet seen;
                                               const auto entries = TestSupport::SfdiskEntries(image);
                                               seen.insert("entries " + std::to_string(entries.size()));
                                               for (const auto& p : entries)
                                                 seen.insert(steps.count({p.first, p.second}) != 0
                                                                 ? std::string("an entry at a step's extent")
                                                                 : "an entry at " + std::to_string(p.first) +
                                                                       " size " + std::to_string(p.second));
                                               return seen;
                                             }};
    TestSupport::PowerCutEdit edit;
    edit.name = "merge";
    edit.image = path;
    edit.writeCache = true;
    edit.verify = [](const std::string& image) {
      const TestSupport::RunResult run = TestSupport::RunProgram({"sfdisk", "--verify", image}, "");
      return run.status == 0 ? std::string() : run.out + run.err;
    };
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      image = &Over(path, device);
      // The partitions made from here on get scripted holders too.
      directed->realHolders = false;
      for (const auto& entry : computer->GetPortions()) {
        const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
        if (portion && !portion->IsFree()) portion->SetFsHolder(WiseObject<Fdisk::FS::Holder>(new Fakes::FakeFsHolder()));
      }
      Prepare(sourceAfter);
      if (!source || !target) return "no partitions to merge";
      return merge();
    };
    readers.insert(readers.begin(), reader);
    return TestSupport::RunPowerCuts(edit, readers, true);
  }

  std::unique_ptr<Fakes::ScopedFakeProcessor> processor;
  Fakes::ScopedTreeMounter mounter;
  ComputerTests::ImageDisk* image = nullptr;
  bool isGpt = false;
  WiseObject<Fdisk::PortionImpl> source, target;
  std::shared_ptr<Fakes::MemoryTree> sourceTree, targetTree;
  std::vector<Bag> requests;
  // Every extent a resize gave a partition.
  std::set<std::pair<uint64_t, uint64_t>> steps;
  Fdisk::WeakObject<Fdisk::Volume> targetVolume;
  uint64_t largest = ~uint64_t(0);
  int laid = 0;
};

inline void DirectorResize::Resize() { test_->OnResize(*this); }

// The virtual merge over a virtual copy of the local computer: the holders
// of both partitions answer a scripted record; nothing reaches the image.
class VirtualMergeTest : public ResizeTesting::ResizeImageTest {
 protected:
  void SetUp() override {
    ResizeImageTest::SetUp();
    processor.reset(new Fakes::ScopedFakeProcessor(Fdisk::FsTypes::kFat32));
    processor->Script().plan = [this](const resizer::OperationParameters& p, uint64_t placement,
                                      Fakes::FakePlan& plan) {
      plan.fileSystemSize = p.MinimizeSize != 0 ? 1000 : placement;
      plan.sectorsPerBlock = 8;
      plan.blockCount = static_cast<uint32_t>(plan.fileSystemSize / 8);
    };
  }
  void TearDown() override {
    processor.reset();
    ResizeImageTest::TearDown();
  }
  // A FAT32 record over the partition with `free` of its 8-sector blocks
  // free; a resize gives it `resized` blocks (0: as many as fit).
  static Fakes::FakeFsHolder* Holder(Fdisk::PortionImpl& portion, uint32_t free, uint32_t resized = 0) {
    Fakes::FakeFsHolder* holder = new Fakes::FakeFsHolder();
    Fdisk::FS::Information& answer = holder->policy->answer;
    answer.level = Fdisk::FS::Levels::kChecked;
    answer.info.FSType = Fdisk::FsTypes::kFat32;
    answer.info.BlockSize = 8;
    answer.info.SectorSize = 512;
    answer.info.Size = kPartition;
    answer.info.FSSize = kPartition;
    answer.info.BlockCount = kPartition / 8;
    answer.info.FreeBlockCount = free;
    // A format in the model empties the file system where it lies.
    holder->policy->onFormat = [answer](Fdisk::FS::FormatRequest& request) {
      *request.info = answer;
      request.info->info.FreeBlockCount = answer.info.BlockCount;
    };
    // A resize in the model keeps the record and gives it the new size.
    holder->policy->onResize = [resized](Fdisk::FS::ResizeRequest& request) {
      Fdisk::FS::Information planned;
      planned.level = Fdisk::FS::Levels::kChecked;
      planned.info = request.source;
      planned.info.Start = request.target.Start;
      planned.info.Size = request.target.Size;
      planned.info.FSSize = request.target.Size;
      planned.info.BlockCount = resized != 0 ? resized : static_cast<uint32_t>(request.target.Size / 8);
      *request.info = planned;
    };
    portion.SetFsHolder(WiseObject<Fdisk::FS::Holder>(holder));
    return holder;
  }

  // A virtual copy over one image with two partitions side by side.
  WiseObject<Fdisk::ComputerImpl> OpenTwo(const std::string& label) {
    const std::string type = label == "gpt" ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "c";
    OpenImages(label, {"start=2048, size=12288, type=" + type + "\nstart=14336, size=12288, type=" + type + "\n"});
    if (HasFailure()) return WiseObject<Fdisk::ComputerImpl>();
    Open();
    return OpenVirtual();
  }

  std::unique_ptr<Fakes::ScopedFakeProcessor> processor;
};

}  // namespace MergeTesting
