// The MBR and GPT splits over images sfdisk laid out, with an ext2 that
// mkfs.ext2 made in the first partition and free space behind it: the
// virtual run leaves the image as it was, the real one leaves the shrunk
// source and the new partition behind it as sfdisk and sgdisk read them,
// and a new part of another kind carries a file system fsck.fat accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/operations/create_planning.h"
#include "engine/model/portion.h"
#include "engine/operations/mbr_gpt_split.h"
#include "engine/operations/split_framework.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/debug_lines.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::WiseObject;
using ResizeTesting::Bag;
using TestSupport::CodeOf;
namespace Ops = Fdisk::Operations;

constexpr uint32_t kNeedsFreeSpace = 0x10303A;
constexpr uint32_t kExt2 = 6;

class SplitOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  // mkfs.ext2 over [start, start + length) of the image.
  void MakeExt2(const std::string& image, uint64_t start, uint64_t length) {
    const std::string part = dir_ / "part.img";
    PlatformTest::MakeSparse(part, length * 512);
    const TestSupport::RunResult made = TestSupport::RunProgram({"mkfs.ext2", "-q", "-F", "-L", "SPLIT", part}, "");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string bytes = PlatformTest::ReadAll(part);
    PlatformTest::WriteAt(image, start * 512, bytes.data(), bytes.size());
  }
  // The split of the partition at 2048 on `stage`'s computer.
  std::unique_ptr<Ops::SplitBase> MakeSplit(Fdisk::StageImpl& stage, const Fdisk::ComputerImpl& on,
                                            const Bag& splitParameters) {
    const std::unique_ptr<Ops::AbstractFactory> factory =
        stage.IsVirtual() ? Ops::CreateVirtualFactory(&stage) : Ops::CreateRealFactory(&stage);
    try {
      return factory->MakeSplitBase(BagAt(on, 2048), splitParameters, 0, {});
    } catch (const Common::Error& error) {
      ADD_FAILURE() << Fdisk::Log::ErrorToString(error);
      return nullptr;
    }
  }
  static uint32_t RunSplit(Ops::SplitBase& split) {
    return CodeOf([&] {
      try {
        split.Run();
      } catch (const Common::Error& error) {
        ADD_FAILURE() << Fdisk::Log::ErrorToString(error);
        throw;
      }
    });
  }
  std::string Verify(const std::string& label) const {
    return label == "dos" ? SchemeTests::SfdiskVerify(images[0]) : SchemeTests::SgdiskVerify(images[0]);
  }
};

Bag SplitSize(uint64_t size) {
  Bag bag;
  (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, size);
  return bag;
}

std::string Entry(uint64_t start, uint64_t size) {
  const std::string a = std::to_string(start), b = std::to_string(size);
  return "start=" + std::string(12 - a.size(), ' ') + a + ", size=" + std::string(12 - b.size(), ' ') + b;
}

// The source of 16384 sectors asks 8192 for the new part. An MBR source
// keeps one granule free for the extended table in front of the new
// logical partition, which takes the source's type byte; a GPT source
// keeps none, and the new entry takes its type GUID. The prediction names
// the place the real split gives.
TEST_F(SplitOnImages, TheSourceShrinksAndTheNewPartitionFollowsIt) {
  struct Case {
    const char* label;
    const char* type;
    uint64_t sourceSize;
    uint64_t newStart;
    uint64_t newSize;
    const char* newType;
    bool primary;
    uint32_t fsType;  // 0: the source's
  };
  const std::vector<Case> cases{
      {"dos", "6", 6144, 8320, 10240, "type=6", false, 0},
      {"dos", "6", 6144, 8192, 10240, "type=6", true, 0},
      // Another kind: the new entry's type follows the kind, not the source.
      {"dos", "L", 6144, 8320, 10240, "type=4", false, 13},
      {"gpt", "L", 8192, 10240, 8192, "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.primary ? " primary" : "") + " kind " + std::to_string(c.fsType));
    Bag splitParameters = SplitSize(8192);
    if (c.primary) (void)splitParameters.Set(Fdisk::MbrKeys::PrimaryFlag, true);
    if (c.fsType != 0) (void)splitParameters.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(c.fsType));
    OpenImages(c.label, {"start=2048, size=16384, type=" + std::string(c.type) + "\n"});
    MakeExt2(images[0], 2048, 16384);
    Fakes::ScopedFakeProcessor ext2(kExt2, ResizeTesting::SplitExt2StandIn());
    Fakes::ScopedFakeProcessor raw(0);
    Open();
    const std::string before = OperationsTesting::Sha256(images[0]);

    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    ASSERT_TRUE(copy);
    const resizer::PartitionInformation sourceBefore =
        ResizeTesting::ResizeImageTest::PortionAt(*copy, 2048)->GetFsHolder().GetInfo();
    const uint64_t freeBefore = sourceBefore.FreeBlockCount * sourceBefore.BlockSize;
    std::unique_ptr<Ops::SplitBase> predicted = MakeSplit(*planning, *copy, splitParameters);
    ASSERT_TRUE(predicted);
    {
      // The prediction runs one resize and one create operation of the
      // stage, as the commands would.
      TestSupport::Lines lines;
      ASSERT_EQ(RunSplit(*predicted), 0u);
      const std::vector<std::string> logged = TestSupport::Lines::Take();
      const auto count = [&logged](const std::string& text) {
        return std::count_if(logged.begin(), logged.end(),
                             [&text](const std::string& line) { return line.find(text) != std::string::npos; });
      };
      EXPECT_EQ(count("The resize operation for portion " + std::to_string(predicted->GetPortionHandle().GetNumber()) +
                      " completed"),
                1);
      EXPECT_EQ(count("The resize operation"), 2) << "started and completed";
      EXPECT_EQ(count("The create operation"), 2) << "started and completed";
    }
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
    ASSERT_TRUE(predicted->HasNewPart());
    const WiseObject<Fdisk::PortionImpl> planned = copy->FindPortion(predicted->GetNewPartHandle()).Lock();
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->GetExtents().begin()->GetBegin(), c.newStart);
    // The predicted figures: the source loses the new part's room (no files
    // move), the new part keeps what an empty file system leaves (the
    // stand-in's 2048 sectors); both wait for the commit.
    const resizer::PartitionInformation shrunk =
        copy->FindPortion(predicted->GetPortionHandle()).Lock()->GetFsHolder().GetInfo();
    EXPECT_EQ(shrunk.FreeBlockCount, std::min<uint64_t>((freeBefore - 8192) / shrunk.BlockSize, shrunk.BlockCount));
    EXPECT_EQ(shrunk.Error.Code(), 0x10040Du);
    const resizer::PartitionInformation made = planned->GetFsHolder().GetInfo();
    EXPECT_EQ(made.FreeBlockCount, std::min<uint64_t>((8192 - 2048) / made.BlockSize, made.BlockCount));
    EXPECT_EQ(made.Error.Code(), 0x10040Du);

    std::unique_ptr<Ops::SplitBase> split = MakeSplit(*real_, *local_, splitParameters);
    ASSERT_TRUE(split);
    ASSERT_EQ(RunSplit(*split), 0u);
    EXPECT_TRUE(split->HasNewPart());
    const std::string dump = Dump();
    const std::string sourceType = c.fsType == 0 ? c.newType : "type=83";
    EXPECT_NE(dump.find(Entry(2048, c.sourceSize) + ", " + sourceType), std::string::npos) << dump;
    EXPECT_NE(dump.find(Entry(c.newStart, c.newSize) + ", " + c.newType), std::string::npos) << dump;
    // The MBR's new partition is a logical one unless a primary one is asked.
    if (std::string(c.label) == "dos") EXPECT_EQ(dump.find("type=5") != std::string::npos, !c.primary) << dump;
    EXPECT_EQ(Verify(c.label), "");
    if (c.fsType == 13) {
      // The new part carries a FAT16 that fsck.fat accepts.
      const std::string cut = dir_ / "new.img";
      ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + images[0], "of=" + cut, "bs=512",
                                         "skip=" + std::to_string(c.newStart), "count=" + std::to_string(c.newSize),
                                         "status=none"})
                    .status,
                0);
      const TestSupport::RunResult checked = TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", cut});
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
    planning.reset();
    CloseLocalComputer();
  }
}

// An observer that answers every question and counts them.
class AnsweringObserver : public Ops::Observer {
 public:
  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo&) override { return ++asked, true; }
  bool OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo&) override { return ++asked, true; }
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo&) override { return ++asked, true; }
  void OnProgress(uint64_t, uint64_t) override {}
  uint32_t OnEvent(uint32_t, const Bag&, Bag&) override { return 0; }
  int asked = 0;
};

// The split's caller has its observer registered with the master for the
// whole split; the prediction's own operations leave it so.
TEST_F(SplitOnImages, TheCallersObserverStaysRegisteredThroughThePrediction) {
  OpenImages("dos", {"start=2048, size=16384, type=6\n"});
  MakeExt2(images[0], 2048, 16384);
  Fakes::ScopedFakeProcessor ext2(kExt2, ResizeTesting::SplitExt2StandIn());
  Fakes::ScopedFakeProcessor raw(0);
  Open();
  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  Fdisk::MasterImpl* master = Fdisk::MasterImpl::Instance();
  ASSERT_NE(master, nullptr);
  AnsweringObserver observer;
  master->AddCallbacks(&observer);
  Bag parameters = BagAt(*copy, 2048);
  (void)parameters.Set(Fdisk::EngineKeys::Observer, static_cast<Ops::Observer*>(&observer));
  std::unique_ptr<Ops::SplitBase> predicted =
      Ops::CreateVirtualFactory(planning.get())->MakeSplitBase(parameters, SplitSize(8192), 0, {});
  ASSERT_TRUE(predicted);
  ASSERT_EQ(RunSplit(*predicted), 0u);
  alignas(16) static unsigned char record[64] = {};
  EXPECT_TRUE(master->GetCallbacks().OnVolumeLockError(
      *reinterpret_cast<const Fdisk::Callback::VolumeLockErrorInfo*>(record)));
  EXPECT_EQ(observer.asked, 1);
  master->RemoveCallbacks(&observer);
  predicted.reset();
  planning.reset();
  CloseLocalComputer();
}

// The steps' bags: identities in the auxiliary bag, the alignment asked
// for in both, the format callback in the auxiliary one and the new extent
// in the resize bag.
TEST_F(SplitOnImages, TheResizeBagsCarryTheAlignmentAndTheFormatCallback) {
  OpenImages("dos", {"start=2048, size=16384, type=L\n"});
  MakeExt2(images[0], 2048, 16384);
  Fakes::ScopedFakeProcessor ext2(kExt2, ResizeTesting::SplitExt2StandIn());
  Open();
  Bag parameters = BagAt(*local_, 2048);
  (void)parameters.Set(Fdisk::MbrKeys::Align, true);
  (void)parameters.Set(Fdisk::MbrKeys::BeginAligned, false);
  ::ResizerCallback* const callback = reinterpret_cast<::ResizerCallback*>(uintptr_t(0x1000));
  (void)parameters.Set(Fdisk::FsKeys::FormatCallback, callback);
  Fdisk::Operations::MbrSplitReal split(real_.get(), parameters, SplitSize(8192));
  Bag source, resize;
  split.FillResizeParameters(split.GetPortionHandle(), 2048, 6144, source, resize);
  for (const Bag* bag : {&source, &resize}) {
    EXPECT_TRUE(bag->Get(Fdisk::MbrKeys::Align));
    EXPECT_FALSE(bag->Get(Fdisk::MbrKeys::BeginAligned));
    EXPECT_EQ(bag->Get(Fdisk::ObjectKeys::kPortionHandle), split.GetPortionHandle());
  }
  EXPECT_EQ(source.Get(Fdisk::FsKeys::FormatCallback), callback);
  EXPECT_FALSE(resize.Has(Fdisk::FsKeys::FormatCallback.name));
  EXPECT_EQ(resize.Get(Fdisk::MbrKeys::Start), 2048u);
  EXPECT_EQ(resize.Get(Fdisk::PS::DefaultKeys::kSize), 6144u);
  EXPECT_FALSE(source.Has(Fdisk::MbrKeys::Start.name));
  CloseLocalComputer();
}

// The analysis answers the sizes the new part can take: at least what an
// empty file system needs, at most what the source's data and the MBR gap
// leave; a request set without a size gets an empty answer.
TEST_F(SplitOnImages, TheAnalysisAnswersTheNewPartsSizes) {
  struct Case {
    const char* label;
    uint64_t maxNew;
  };
  for (const Case& c : std::vector<Case>{{"dos", 10240}, {"gpt", 12288}}) {
    SCOPED_TRACE(c.label);
    OpenImages(c.label, {"start=2048, size=16384, type=L\n"});
    MakeExt2(images[0], 2048, 16384);
    Fakes::ScopedFakeProcessor ext2(kExt2, ResizeTesting::SplitExt2StandIn());
    Open();
    std::unique_ptr<Ops::SplitBase> split = MakeSplit(*real_, *local_, SplitSize(8192));
    ASSERT_TRUE(split);
    Bag parameters;
    (void)parameters.Set(Fdisk::OperationKeys::Source, BagAt(*local_, 2048));
    ASSERT_EQ(split->Analyze({{"AnalysisSize", ""}}, parameters).Code(), 0u);
    const Bag answer = parameters.Get(Fdisk::OperationKeys::AnalyzeResult);
    const auto range = answer.Get(Fdisk::AnalyzeParameterKeys::AnalysisSize);
    EXPECT_EQ(range.begin, 4096u);
    EXPECT_EQ(range.end, c.maxNew);

    Bag other;
    (void)other.Set(Fdisk::OperationKeys::Source, BagAt(*local_, 2048));
    ASSERT_EQ(split->Analyze({{"AnalysisPlacement", ""}}, other).Code(), 0u);
    EXPECT_TRUE(other.Get(Fdisk::OperationKeys::AnalyzeResult).Empty());
    CloseLocalComputer();
  }
}

// Sizes that leave the source nothing are refused on both stages before
// anything changes.
TEST_F(SplitOnImages, ANewPartThatTakesTheWholeSourceIsRefusedAndNothingChanges) {
  for (const char* label : {"dos", "gpt"}) {
    for (uint64_t size : {uint64_t(16384), uint64_t(1) << 40}) {
      SCOPED_TRACE(std::string(label) + " " + std::to_string(size));
      OpenImages(label, {"start=2048, size=16384, type=L\n"});
      MakeExt2(images[0], 2048, 16384);
      // A file system that shrinks to anything: only the sizes refuse.
      Fakes::ScopedFakeProcessor ext2(kExt2, ResizeTesting::SplitExt2StandIn());
      Open();
      const std::string before = OperationsTesting::Sha256(images[0]);
      const std::string dump = Dump();
      const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
      ASSERT_TRUE(copy);
      const size_t portions = copy->GetPortions().size();
      std::unique_ptr<Ops::SplitBase> predicted = MakeSplit(*planning, *copy, SplitSize(size));
      ASSERT_TRUE(predicted);
      EXPECT_EQ(CodeOf([&] { predicted->Run(); }), kNeedsFreeSpace);
      EXPECT_EQ(copy->GetPortions().size(), portions);
      std::unique_ptr<Ops::SplitBase> split = MakeSplit(*real_, *local_, SplitSize(size));
      ASSERT_TRUE(split);
      EXPECT_EQ(CodeOf([&] { split->Run(); }), kNeedsFreeSpace);
      EXPECT_EQ(Dump(), dump);
      EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
      planning.reset();
      CloseLocalComputer();
    }
  }
}

}  // namespace
