// The primitives that move a file system and the volume copy built on them,
// over an MBR image read by the real director, each portion's holder over a
// recording policy and the clone transmitter a recording stand-in: the
// in-place resize request, the copy through the target's holder, and the
// stream from the source volume when the holder cannot lock the source.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/core/analysis_values.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_base.h"
#include "engine/operations/copy_algorithm.h"
#include "engine/operations/copy_target.h"
#include "engine/operations/create_planning.h"
#include "engine/operations/format_ext_start.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/algorithm_testing.h"
#include "tests/fakes/fake_clone_transmitter.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_snapshot_volume.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::WeakObject;
using Fdisk::WiseObject;
namespace NamedVars = Fdisk::NamedVars;
namespace Ops = Fdisk::Operations;
using Bag = NamedVars::VarContainer;
using TestSupport::CodeOf;

constexpr uint32_t kLockRefused = 0x101801;

// A platform volume that lets the write hold dismount it and, when asked
// to, hands out a data source over the image.
class SourceVolume : public Fakes::ScriptedVolume {
 public:
  SourceVolume(const WeakObject<Fdisk::SimpleDisk>& disk, Fdisk::SimpleDisk* data)
      : ScriptedVolume(disk), data_(data) {}
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    Dismounts dismounts;
    return request.Accept(dismounts);
  }
  std::unique_ptr<Fdisk::SnapshotVolume> CreateDataSource() override {
    if (data_ == nullptr) return nullptr;
    std::unique_ptr<Fdisk::SnapshotVolume> made(new Fakes::FakeSnapshotVolume(*data_));
    handedOut.push_back(made.get());
    return made;
  }
  std::vector<const Fdisk::SnapshotVolume*> handedOut;

 private:
  class Dismounts : public Fdisk::VolumeIoctl::VisitorStub {
   public:
    Common::Error Visit(Fdisk::DismountVolume&) override { return Common::Error(); }
  };
  Fdisk::SimpleDisk* data_;
};

// What the holder answers when the source cannot be locked for reading:
// the refusal is the reason of the processor's own failure.
Common::Error LockFailureChain() {
  Common::Error outer(COMMON_LINE_TAG, 0x70004, u"processor failure");
  outer.SetReason(Common::Error(COMMON_LINE_TAG, kLockRefused, u"Failed to lock the object."));
  return outer;
}

class FileSystemCopy : public OperationsTesting::AlgorithmFixture {
 protected:
  void SetUp() override {
    image = &AddMbrImage("disk.img", "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=2048, type=83\n");
    ReadLayout();
    stage->local = computer;
    source = PortionAt(*image, 2048);
    target = PortionAt(*image, 4096);
    free = PortionAt(*image, 6144, true);
    ASSERT_TRUE(source);
    ASSERT_TRUE(target);
    ASSERT_TRUE(free);
    Fakes::FakeFsPolicy& policy = PolicyOf(*source);
    policy.answer.level = Fdisk::FS::Levels::kChecked;
    policy.answer.info.FSType = 6;
    policy.answer.info.BlockSize = 8;
    policy.answer.info.Start = 0;
    policy.answer.info.Size = 2048;
    policy.answer.info.SectorSize = 512;
  }

  // The source's algorithm, with the operation's cancel flag and callback.
  Bag SourceBag() {
    Bag bag = Naming(*source);
    (void)bag.Set(Fdisk::OperationKeys::CancelFlag, &cancel);
    (void)bag.Set(Fdisk::FsKeys::FormatCallback, callback);
    return bag;
  }
  WiseObject<SourceVolume> BindVolume(bool withData) {
    WiseObject<SourceVolume> volume(new SourceVolume(WeakObject<Fdisk::SimpleDisk>(image->sectors),
                                                     withData ? image->sectors.get() : nullptr));
    source->SetVolume(WeakObject<Fdisk::Volume>(volume));
    kept.push_back(volume);
    return volume;
  }
  // The target's holder refuses to read the source.
  void RefuseTheSource() {
    PolicyOf(*target).onResize = [](Fdisk::FS::ResizeRequest&) { throw LockFailureChain(); };
  }

  ComputerTests::ImageDisk* image = nullptr;
  WiseObject<Fdisk::PortionImpl> source;
  WiseObject<Fdisk::PortionImpl> target;
  WiseObject<Fdisk::PortionImpl> free;
  std::vector<WiseObject<SourceVolume>> kept;
  volatile bool cancel = false;
  ::ResizerCallback* callback = reinterpret_cast<::ResizerCallback*>(0x1000);
  Fakes::InstalledCloneTransmitter transmitter;
};

TEST_F(FileSystemCopy, ResizeInPlaceHandsTheHolderTheOldExtentAndTheNewOne) {
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    Fakes::FakeFsPolicy& policy = PolicyOf(*source);
    policy.resizes.clear();
    // The processor leaves the file system 8 sectors past the new start.
    policy.onResize = [](Fdisk::FS::ResizeRequest& request) {
      Fdisk::FS::Information moved;
      moved.level = Fdisk::FS::Levels::kChecked;
      moved.info = request.target;
      moved.info.Start += 8;
      *request.info = moved;
    };
    Bag request;
    ::ResizerCallback* own = reinterpret_cast<::ResizerCallback*>(0x2000);
    (void)request.Set(NamedVars::VarKey<::ResizerCallback*>(Fdisk::FsKeys::FormatCallback.name, NamedVars::kReadOnly),
                      own);
    uint64_t offset = 0;
    Make(virtualStage, SourceBag())->ResizeFileSystem(16, 1000, 32, 1500, &offset, request);
    ASSERT_EQ(policy.resizes.size(), 1u);
    const Fdisk::FS::ResizeRequest& sent = policy.resizes[0];
    EXPECT_EQ(sent.source.Drive, nullptr);
    EXPECT_EQ(sent.source.Start, 16u);
    EXPECT_EQ(sent.source.Size, 1000u);
    EXPECT_EQ(sent.source.FSType, 6u);
    EXPECT_EQ(sent.target.Start, 32u);
    EXPECT_EQ(sent.target.Size, 1500u);
    EXPECT_EQ(sent.cancel, &cancel);
    // A callback the request holds read-only stays the request's.
    EXPECT_EQ(sent.parameters.Callback, own);
    // What a format of the same partition hands its processor.
    const uint64_t extStart = Ops::GetFormatExtPartitionStart(source->GetPsPortion().GetLocation());
    EXPECT_EQ(sent.parameters.ExtPartitionStart, static_cast<uint32_t>(extStart));
    EXPECT_EQ(offset, 8u);
    policy.onResize = nullptr;
    // Without an out offset, and with the algorithm's callback.
    Make(virtualStage, SourceBag())->ResizeFileSystem(0, 2048, 0, 1024, nullptr, Bag());
    ASSERT_EQ(policy.resizes.size(), 2u);
    EXPECT_EQ(policy.resizes[1].parameters.Callback, callback);
  }
}

// A resize that moves, shrinks and grows nothing and asks for no other kind
// or cluster size leaves the file system alone: the holder is not asked, so
// a partition whose bytes no processor reads keeps them and succeeds. A new
// kind or cluster size at the same extent still reaches it.
TEST_F(FileSystemCopy, AnUnchangedExtentReachesTheHolderOnlyWithANewKindOrClusterSize) {
  Fakes::FakeFsPolicy& policy = PolicyOf(*source);
  policy.onResize = [](Fdisk::FS::ResizeRequest&) {
    throw Common::Error(COMMON_LINE_TAG, 0x70008, u"scripted: resize impossible");
  };
  struct Case {
    const char* name;
    void (*add)(Bag&);
    uint32_t code;
  };
  const std::vector<Case> cases{
      {"nothing asked", [](Bag&) {}, 0},
      {"a cluster size", [](Bag& b) { (void)b.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(8)); }, 0x70008},
      {"a kind", [](Bag& b) { (void)b.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(14)); }, 0x70008},
  };
  for (bool virtualStage : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (virtualStage ? " virtual" : " real"));
      policy.resizes.clear();
      Bag request;
      c.add(request);
      uint64_t offset = 99;
      EXPECT_EQ(CodeOf([&] { Make(virtualStage, SourceBag())->ResizeFileSystem(0, 2048, 0, 2048, &offset, request); }),
                c.code);
      EXPECT_EQ(policy.resizes.size(), c.code == 0 ? 0u : 1u);
      if (c.code == 0) { EXPECT_EQ(offset, 0u); }
    }
  }
}

TEST_F(FileSystemCopy, AnotherBlockSizeReadsTheWholeFileSystemFirst) {
  Fakes::FakeFsPolicy& policy = PolicyOf(*source);
  const auto deepReads = [&] {
    size_t count = 0;
    for (const Fdisk::FS::ReadRequest& read : policy.reads) count += read.level == 3 ? 1 : 0;
    return count;
  };
  // The answered record is at level 3 already; a reset makes every read
  // go to the policy again.
  policy.answer.level = Fdisk::FS::Levels::kIdentified;
  source->GetFsHolder().Reset();
  Bag same;
  (void)same.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(8));
  Make(false, SourceBag())->ResizeFileSystem(0, 2048, 0, 2048, nullptr, same);
  EXPECT_EQ(deepReads(), 0u);
  ASSERT_EQ(policy.resizes.size(), 1u);

  source->GetFsHolder().Reset();
  Bag other;
  (void)other.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(16));
  Make(false, SourceBag())->ResizeFileSystem(0, 2048, 0, 2048, nullptr, other);
  EXPECT_GT(deepReads(), 0u);
  EXPECT_EQ(policy.resizes.size(), 2u);

  // A failing full read comes out before any request is built.
  source->GetFsHolder().Reset();
  policy.onRead = [&](Fdisk::FS::ReadRequest& read) {
    if (read.level == 3) throw Common::Error(COMMON_LINE_TAG, 0x70011, u"unreadable");
    *read.info = policy.answer;
    read.info->level = read.level;
  };
  EXPECT_EQ(CodeOf([&] { Make(false, SourceBag())->ResizeFileSystem(0, 2048, 0, 2048, nullptr, other); }), 0x70011u);
  EXPECT_EQ(policy.resizes.size(), 2u);
}

TEST_F(FileSystemCopy, ACopyReadsTheSourceDeviceThroughTheTargetsHolder) {
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    Fakes::FakeFsPolicy& policy = PolicyOf(*target);
    policy.resizes.clear();
    Bag request;
    (void)request.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(6));
    Make(virtualStage, SourceBag())->CopyFileSystem(target, request);
    ASSERT_EQ(policy.resizes.size(), 1u);
    const Fdisk::FS::ResizeRequest& sent = policy.resizes[0];
    // The source's own sectors, not the target's: its entry's window, which
    // begins at the partition's first sector.
    EXPECT_EQ(sent.source.Drive, source->GetSimpleDisk().Lock().get());
    EXPECT_EQ(source->GetSimpleDisk().Lock()->GetMaxAbsSector() + 1, 2048u);
    EXPECT_EQ(sent.source.Start, 0u);
    EXPECT_EQ(sent.source.Size, 2048u);
    EXPECT_EQ(sent.source.FSType, 6u);
    EXPECT_EQ(sent.parameters.FSType, 6u);
    EXPECT_EQ(sent.cancel, &cancel);
    EXPECT_EQ(transmitter.Script().created, 0u);
  }
}

TEST_F(FileSystemCopy, OnlyALockRefusalWithASourceVolumeLeavesTheHoldersPath) {
  struct Case {
    const char* what;
    bool refusal;
    bool volume;
    bool data;
    bool virtualStage;
    uint32_t code;  // what comes out; 0 when the copy streams
  } cases[] = {
      {"another failure", false, true, true, false, 0x70011},
      {"refusal without a volume", true, false, false, false, 0x70004},
      {"refusal, no data source, real", true, true, false, false, 0x70004},
      {"refusal, no data source, virtual", true, true, false, true, 0},
      {"refusal with a data source, real", true, true, true, false, 0},
      {"refusal with a data source, virtual", true, true, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transmitter.Script() = Fakes::CloneTransmitterScript();
    source->SetVolume(WeakObject<Fdisk::Volume>());
    if (c.volume) BindVolume(c.data);
    if (c.refusal) {
      RefuseTheSource();
    } else {
      PolicyOf(*target).onResize = [](Fdisk::FS::ResizeRequest&) {
        throw Common::Error(COMMON_LINE_TAG, 0x70011, u"unreadable");
      };
    }
    EXPECT_EQ(CodeOf([&] { Make(c.virtualStage, SourceBag())->CopyFileSystem(target, Bag()); }), c.code);
    const Fakes::CloneTransmitterScript& script = transmitter.Script();
    EXPECT_EQ(script.created, c.code == 0 ? 1u : 0u);
    EXPECT_EQ(script.destroyed, script.created);
    EXPECT_EQ(script.commits.size(), c.code == 0 && !c.virtualStage ? 1u : 0u);
  }
}

TEST_F(FileSystemCopy, TheStreamAddsTheSourceVolumeAndCommitsIntoTheCopyTarget) {
  for (bool virtualStage : {false, true}) {
    SCOPED_TRACE(virtualStage);
    transmitter.Script() = Fakes::CloneTransmitterScript();
    const WiseObject<SourceVolume> volume = BindVolume(true);
    RefuseTheSource();
    Fakes::FakeFsPolicy& written = PolicyOf(*target);
    written.reads.clear();
    Make(virtualStage, SourceBag())->CopyFileSystem(target, Bag());

    const Fakes::CloneTransmitterScript& script = transmitter.Script();
    ASSERT_EQ(script.images.size(), 1u);
    const Fakes::CloneTransmitterScript::Image& added = script.images[0];
    EXPECT_EQ(added.tag, source->GetId().GetNumber());
    ASSERT_EQ(volume->handedOut.size(), 1u);
    EXPECT_EQ(added.snapshot, volume->handedOut[0]);
    EXPECT_EQ(added.information.FSType, 6u);
    EXPECT_EQ(added.information.Size, 2048u);
    EXPECT_FALSE(added.flag);
    if (virtualStage) {
      EXPECT_TRUE(script.commits.empty());
    } else {
      ASSERT_EQ(script.commits.size(), 1u);
      EXPECT_EQ(script.commits[0].cancel, &cancel);
      EXPECT_EQ(script.commits[0].callback, nullptr);
      EXPECT_EQ(script.commits[0].progress, callback);
    }
    EXPECT_EQ(script.destroyed, 1u);
    // The target's file system is read again afterwards.
    ASSERT_FALSE(written.reads.empty());
    EXPECT_EQ(written.reads.back().level, 1);
  }
}

TEST_F(FileSystemCopy, TheStreamIsMadeOverTheStagesCopyTargetAndItsFailuresAreThrown) {
  BindVolume(true);
  RefuseTheSource();
  std::vector<std::string> outputs;
  for (bool virtualStage : {false, true}) {
    Fakes::InstalledCloneTransmitter probe;
    resizer::CloneTransmitterFactory recording = resizer::InstalledCloneTransmitterFactory();
    resizer::InstalledCloneTransmitterFactory() = [&](std::unique_ptr<o_file> output,
                                                      std::unique_ptr<resizer::CloneTransmitter>& made) {
      outputs.push_back(typeid(*output).name());
      return recording(std::move(output), made);
    };
    Make(virtualStage, SourceBag())->CopyFileSystem(target, Bag());
  }
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], typeid(Fdisk::SnapshotSupport::CopyTarget).name());
  // The virtual stage's own target, which checks and stops the stream
  // before anything is written.
  EXPECT_EQ(outputs[1], typeid(Fdisk::SnapshotSupport::CopyTargetVirtual).name());

  transmitter.Script().createError = Common::Error(COMMON_LINE_TAG, 0x70001, u"no transmitter");
  EXPECT_EQ(CodeOf([&] { Make(false, SourceBag())->CopyFileSystem(target, Bag()); }), 0x70001u);
  transmitter.Script().createError = Common::Error();
  transmitter.Script().commitError = Common::Error(COMMON_LINE_TAG, 0x70022, u"Operation canceled by user");
  EXPECT_EQ(CodeOf([&] { Make(false, SourceBag())->CopyFileSystem(target, Bag()); }), 0x70022u);
  EXPECT_EQ(transmitter.Script().destroyed, transmitter.Script().created);
}

TEST(CloneTransmitterCreate, ANullOutputOrNoInstalledTransmitterFails) {
  std::unique_ptr<resizer::CloneTransmitter> made;
  const Common::Error none = resizer::CloneTransmitter::Create(nullptr, made);
  EXPECT_EQ(none.Code(), 0x70001u);
  EXPECT_FALSE(made);
  const resizer::CloneTransmitterFactory before = resizer::InstalledCloneTransmitterFactory();
  resizer::InstalledCloneTransmitterFactory() = nullptr;
  const Common::Error absent =
      resizer::CloneTransmitter::Create(std::unique_ptr<o_file>(new Fdisk::SnapshotSupport::CopyTarget()), made);
  resizer::InstalledCloneTransmitterFactory() = before;
  EXPECT_EQ(absent.Code(), 0x100401u);
  EXPECT_FALSE(made);
}

TEST(CopyRanges, RangesOverlapWhenAnEndOfOneLiesInTheOther) {
  using Range = OrvCommon::Range<unsigned long long, OrvCommon::InclusivePoint, OrvCommon::InclusivePoint>;
  struct Case {
    Range first;
    Range second;
    bool overlap;
  } cases[] = {
      {{10, 20}, {20, 30}, true},  // ends count
      {{10, 20}, {21, 30}, false},
      {{10, 20}, {12, 15}, true},  // inside
      {{12, 15}, {10, 20}, true},  // around
      {{10, 20}, {0, 9}, false},
      {{5, 5}, {5, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first.begin) + "-" + std::to_string(c.first.end) + " / " +
                 std::to_string(c.second.begin) + "-" + std::to_string(c.second.end));
    EXPECT_EQ(Ops::CopyBase::RangesOverlap(c.first, c.second), c.overlap);
  }
}

class CopyAlgorithm : public FileSystemCopy {
 protected:
  // A copy of the source into `to`, with a label and the source's kind.
  Bag CopyBag(const Fdisk::PortionImpl& to, uint32_t fsType) {
    Bag bag = Naming(to);
    (void)bag.Set(Fdisk::OperationKeys::Source, SourceBag());
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(fsType));
    (void)bag.Set(Fdisk::FsKeys::FormatCallback, callback);
    (void)bag.Set(Fdisk::FsKeys::VolumeLabel, std::u16string(u"DATA"));
    return bag;
  }
  std::unique_ptr<Ops::CopyBase> MakeCopy(bool virtualStage, const Bag& bag) {
    return Ops::MakeCopyAlgorithm(virtualStage, stage.get(), bag);
  }
  static std::u16string LabelOf(const Fdisk::FS::FormatRequest& request) {
    return std::u16string(request.parameters.VolumeLabel);
  }
  void CopyIntoFreeSpace(bool virtualStage);
};

TEST_F(CopyAlgorithm, TheVolumeParametersCarryNoFileSystemAndNoLabel) {
  Bag bag = CopyBag(*target, 6);
  const Bag made = MakeCopy(false, bag)->GetVolumeParameters();
  EXPECT_EQ(static_cast<uint32_t>(made.Get(Fdisk::FsKeys::FSType)), 0u);
  EXPECT_FALSE(made.Has(Fdisk::FsKeys::VolumeLabel));
  EXPECT_TRUE(made.Has(Fdisk::FsKeys::FormatCallback));
  // A read-only kind stays as it is.
  (void)bag.Erase(Fdisk::FsKeys::FSType.name);
  (void)bag.Set(NamedVars::VarKey<Fdisk::fs_type>(Fdisk::FsKeys::FSType.name, NamedVars::kReadOnly),
                Fdisk::fs_type(14));
  EXPECT_EQ(static_cast<uint32_t>(MakeCopy(true, bag)->GetVolumeParameters().Get(Fdisk::FsKeys::FSType)), 14u);

  // The source's parameters: the nested bag, or none.
  EXPECT_EQ(MakeCopy(false, bag)->GetSourceParameters().Get(Fdisk::ObjectKeys::kPortionHandle), source->GetHandle());
  EXPECT_TRUE(MakeCopy(false, Naming(*target))->GetSourceParameters().Empty());
  Bag wrong = Naming(*target);
  (void)wrong.Set(NamedVars::VarKey<int>(Fdisk::OperationKeys::Source.name), 1);
  EXPECT_EQ(CodeOf([&] { MakeCopy(false, wrong)->GetSourceParameters(); }), 0x100802u);
}

TEST_F(CopyAlgorithm, AMultiVolumeSnapshotIsRefusedBeforeAnythingIsResolved) {
  Bag bag;
  (void)bag.Set(Fdisk::OperationKeys::UsingMultiVolumeSnapshot, true);
  EXPECT_EQ(CodeOf([&] { MakeCopy(false, bag)->Copy(); }), 0x100401u);
  // False lets the copy go on to its lookups, which find nothing here.
  (void)bag.Set(Fdisk::OperationKeys::UsingMultiVolumeSnapshot, false);
  EXPECT_NE(CodeOf([&] { MakeCopy(false, bag)->Copy(); }), 0x100401u);
  EXPECT_TRUE(PolicyOf(*target).resizes.empty());
}

TEST_F(CopyAlgorithm, ACopyIntoAPartitionCopiesTheDataThenLabelsAKindThatHasLabels) {
  struct Case {
    uint32_t fsType;
    size_t labels;
  } cases[] = {{6, 1}, {0, 0}};
  for (bool virtualStage : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.fsType) + (virtualStage ? " virtual" : " real"));
      Fakes::FakeFsPolicy& policy = PolicyOf(*target);
      policy.resizes.clear();
      policy.labels.clear();
      // What the target's holder finds once the data are there.
      policy.answer.level = Fdisk::FS::Levels::kChecked;
      policy.answer.info.FSType = c.fsType;
      const Ops::AlgorithmResult result = Ops::CopyBase::InvokeCopy(*MakeCopy(virtualStage, CopyBag(*target, c.fsType)));
      EXPECT_EQ(result.first, target->GetHandle());
      EXPECT_FALSE(result.object);
      ASSERT_EQ(policy.resizes.size(), 1u);
      const Fdisk::FS::ResizeRequest& sent = policy.resizes[0];
      EXPECT_EQ(sent.parameters.FSType, c.fsType);
      EXPECT_EQ(sent.parameters.Callback, callback);
      EXPECT_EQ(sent.source.Drive, source->GetSimpleDisk().Lock().get());
      const uint64_t extStart = Ops::GetFormatExtPartitionStart(target->GetPsPortion().GetLocation());
      EXPECT_EQ(sent.parameters.ExtPartitionStart, static_cast<uint32_t>(extStart));
      ASSERT_EQ(policy.labels.size(), c.labels);
      if (c.labels != 0) { EXPECT_EQ(LabelOf(policy.labels[0]), u"DATA"); }
    }
  }
}

// Made without a file system or a label; the data and then the label come
// after. The image is written on the real stage only.
void CopyAlgorithm::CopyIntoFreeSpace(bool virtualStage) {
  const std::string before = Hash(*image);
  // What the new volume's holder finds once the data are there.
  directed->makeHolder = [] {
    Fakes::FakeFsHolder* holder = new Fakes::FakeFsHolder();
    holder->policy->answer.level = Fdisk::FS::Levels::kChecked;
    holder->policy->answer.info.FSType = 6;
    return WiseObject<Fdisk::FS::Holder>(holder);
  };
  Bag bag = CopyBag(*free, 6);
  (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
  (void)bag.Set(Fdisk::PS::DefaultKeys::kBeginAligned, false);
  (void)bag.Set(Fdisk::PS::DefaultKeys::kStart, uint64_t{6144});
  (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t{4096});
  (void)bag.Set(Fdisk::OperationKeys::NoCreateVolume, true);
  Ops::AlgorithmResult result;
  ASSERT_EQ(CodeOf([&] { result = MakeCopy(virtualStage, bag)->Copy(); }), 0u);
  const WiseObject<Fdisk::PortionImpl> made = computer->FindPortion(result.first).Lock();
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->IsFree());
  Fakes::FakeFsPolicy& policy = PolicyOf(*made);
  ASSERT_EQ(policy.formats.size(), 1u);
  EXPECT_EQ(policy.formats[0].parameters.FSType, 0u);
  EXPECT_EQ(policy.formats[0].parameters.LabelGiven, 0u);
  ASSERT_EQ(policy.resizes.size(), 1u);
  EXPECT_EQ(policy.resizes[0].parameters.FSType, 6u);
  ASSERT_EQ(policy.labels.size(), 1u);
  EXPECT_EQ(LabelOf(policy.labels[0]), u"DATA");
  const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", image->path});
  if (virtualStage) {
    EXPECT_EQ(Hash(*image), before);
  } else {
    EXPECT_NE(dump.find("start=        6144"), std::string::npos) << dump;
  }
}

// The copy's analysis into the free space after the two partitions, the
// source's ext2 shrinking to 1024 sectors and growing to 8000.
class CopyAnalysis : public CopyAlgorithm {
 protected:
  static constexpr uint64_t kSmallest = 1024;
  static constexpr uint64_t kLargest = 8000;
  void SetUp() override {
    CopyAlgorithm::SetUp();
    Fakes::FakeProcessorLog::Get().Clear();
    PolicyOf(*source).answer.info.FSSize = 2048;
    PolicyOf(*source).answer.info.BlockCount = 256;
    processor.Script().plan = [](const resizer::OperationParameters& p, uint64_t, Fakes::FakePlan& plan) {
      plan.fileSystemSize = p.MinimizeSize != 0 ? kSmallest : kLargest;
    };
  }
  Bag AnalysisBag() {
    Bag bag = CopyBag(*free, 6);
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  static std::map<std::string, std::string> Requests(std::initializer_list<const char*> names) {
    std::map<std::string, std::string> requests;
    for (const char* name : names) requests[name] = "";
    return requests;
  }
  Fakes::ScopedFakeProcessor processor{6};
};

TEST_F(CopyAnalysis, AnswersAPlacementInTheFreeSpaceAndASizeTheSourceCanTake) {
  const std::string before = Hash(*image);
  Bag bag = AnalysisBag();
  const Common::Error answered = MakeCopy(true, bag)->Analyze(
      Requests({"AnalysisPlacement", "AnalysisSize", "AnalysisPrimaryLogicalRestrictions",
                "AnalysisFileSystemRestrictions", "SomethingElse"}),
      bag);
  ASSERT_EQ(answered.Code(), 0u) << Fdisk::Log::ErrorToString(answered);
  EXPECT_EQ(Hash(*image), before);
  const Bag answer = bag.Get(Fdisk::OperationKeys::AnalyzeResult);

  const std::set<Fdisk::DeviceSectorRange> placement = answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisPlacement);
  ASSERT_EQ(placement.size(), 1u);
  EXPECT_GE(placement.begin()->begin, 6144u);
  EXPECT_LE(placement.begin()->end, 32767u);

  const Fdisk::AnalyzeParameters::SizeRange size = answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisSize);
  // The source's bounds, as the driver aligns the partitions made for them.
  EXPECT_GE(size.begin, kSmallest);
  EXPECT_LT(size.begin, kLargest);
  EXPECT_GE(size.end, kLargest);
  EXPECT_LE(size.end, placement.begin()->end - placement.begin()->begin + 1);
  EXPECT_TRUE(answer.Has(Fdisk::AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions.name));

  const std::list<Fdisk::AnalyzeParameters::FileSystemInfo> kinds =
      answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisFileSystemRestrictions);
  EXPECT_FALSE(kinds.empty());
  for (const Fdisk::AnalyzeParameters::FileSystemInfo& kind : kinds)
    for (const Fdisk::AnalyzeParameters::ClusterSizeInfo& option : kind.clusterSizes)
      EXPECT_LE(option.minSize, option.maxSize) << kind.fsType << "/" << option.sectorsPerCluster;
}

TEST_F(CopyAnalysis, AnswersOnlyWhatIsAsked) {
  Bag onlyKinds = AnalysisBag();
  ASSERT_EQ(MakeCopy(false, onlyKinds)->Analyze(Requests({"AnalysisPrimaryLogicalRestrictions"}), onlyKinds).Code(), 0u);
  const Bag kindsAnswer = onlyKinds.Get(Fdisk::OperationKeys::AnalyzeResult);
  EXPECT_TRUE(kindsAnswer.Has(Fdisk::AnalyzeParameterKeys::AnalysisPrimaryLogicalRestrictions.name));
  EXPECT_FALSE(kindsAnswer.Has(Fdisk::AnalyzeParameterKeys::AnalysisSize.name));
  EXPECT_FALSE(kindsAnswer.Has(Fdisk::AnalyzeParameterKeys::AnalysisFileSystemRestrictions.name));
  EXPECT_FALSE(kindsAnswer.Has(Fdisk::AnalyzeParameterKeys::AnalysisPlacement.name));
  // No size was asked, so the source's file system was never planned.
  EXPECT_TRUE(Fakes::FakeProcessorLog::Get().plans.empty());

  // Nothing asked: an empty answer, and the flag stays as it was.
  Bag nothing = AnalysisBag();
  (void)nothing.Set(Fdisk::MbrKeys::PrimaryFlag, true);
  ASSERT_EQ(MakeCopy(false, nothing)->Analyze(Requests({"Unknown"}), nothing).Code(), 0u);
  EXPECT_TRUE(Bag(nothing.Get(Fdisk::OperationKeys::AnalyzeResult)).Empty());
  EXPECT_TRUE(nothing.Get(Fdisk::MbrKeys::PrimaryFlag));
}

TEST_F(CopyAnalysis, TheSourcesFileSystemErrorIsTheAnswerAndMissingObjectsAreThrown) {
  Bag bag = AnalysisBag();
  PolicyOf(*source).answer.info.Error = Common::Error(COMMON_LINE_TAG, 0x70005, u"cannot read");
  EXPECT_EQ(MakeCopy(false, bag)->Analyze(Requests({"AnalysisSize"}), bag).Code(), 0x70005u);
  EXPECT_FALSE(bag.Has(Fdisk::OperationKeys::AnalyzeResult.name));
  // Pending changes are lifted to the top.
  Common::Error pending(COMMON_LINE_TAG, 0x70004, u"step failed");
  pending.SetReason(Common::Error(COMMON_LINE_TAG, 0x10040D, u"Commit is required."));
  PolicyOf(*source).answer.info.Error = pending;
  source->GetFsHolder().Reset();
  EXPECT_EQ(MakeCopy(false, bag)->Analyze(Requests({"AnalysisSize"}), bag).Code(), 0x10040Du);

  Bag noSource = Naming(*free);
  EXPECT_EQ(CodeOf([&] { MakeCopy(false, noSource)->Analyze(Requests({}), noSource); }), 0x100803u);
  Bag goneSource = AnalysisBag();
  Bag nowhere = Naming(*source);
  (void)nowhere.Set(Fdisk::ObjectKeys::kPortionID, Fdisk::InternalID(0xFFFF));
  (void)goneSource.Set(Fdisk::OperationKeys::Source, nowhere);
  EXPECT_EQ(CodeOf([&] { MakeCopy(false, goneSource)->Analyze(Requests({}), goneSource); }), 0x10047Fu);
}

TEST_F(CopyAlgorithm, AVirtualCopyIntoFreeSpaceMakesAnEmptyVolumeFirst) { CopyIntoFreeSpace(true); }
TEST_F(CopyAlgorithm, ARealCopyIntoFreeSpaceMakesAnEmptyVolumeFirst) { CopyIntoFreeSpace(false); }

}  // namespace
