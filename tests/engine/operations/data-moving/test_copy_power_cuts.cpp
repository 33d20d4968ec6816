// Power cuts over a real copy of an ext4 into free space and over a move
// (the copy, then the delete of the source), with a device that caches
// every write until a flush: after any cut the table sfdisk reads names a
// complete, clean copy of the volume (the source until the copy's data are
// behind a flush, the copy afterwards), so the move's delete never lands
// before the data it relies on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/additional_operation_params.h"
#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/copy_algorithm.h"
#include "engine/operations/data-moving/copy_new_params.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;
namespace Ops = Fdisk::Operations;

const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kImageSectors = 65536;
constexpr uint64_t kSourceStart = 2048;
constexpr uint64_t kSourceSectors = 8192;

bool CleanExt4(const std::string& image, const std::filesystem::path& dir, uint64_t start) {
  const std::string cut = (dir / "cut.img").string();
  const TestSupport::RunResult copied =
      TestSupport::RunProgram({"dd", "if=" + image, "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                               "count=" + std::to_string(kSourceSectors), "status=none"});
  if (copied.status != 0) return false;
  return TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut}).status == 0;
}

class CopyPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  WiseObject<Fdisk::PortionImpl> At(uint64_t start, bool free) const {
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() != free || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start) return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  Bag BagOf(const Fdisk::PortionImpl& portion) const {
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    Fdisk::SetPortionVars(bag, portion);
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(
                      new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  // What the copy operation hands its algorithm: the planned location,
  // the source and the attributes a re-created partition takes.
  Bag CopyWork(const Bag& source, const Bag& target) const {
    Bag request(target);
    (void)request.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    Bag work = Ops::BuildNewLocation(*stage, source, request);
    (void)work.Set(Fdisk::OperationKeys::Source, source);
    Fdisk::AdditionalOperationParametersBuilder(*stage, work).Build(work);
    (void)work.Erase(Fdisk::HeaderKeys::kPredictedLocationInfo.name);
    (void)work.Erase(Fdisk::HeaderKeys::kRemaindSpacePool.name);
    return work;
  }
  // The copy, and for a move the delete of the source, as the algorithms
  // run them; "" or the failure.
  std::string ThroughAlgorithms(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, bool move) {
    Over(path, device);
    const WiseObject<Fdisk::PortionImpl> source = At(kSourceStart, false);
    const WiseObject<Fdisk::PortionImpl> space = At(kSourceStart + kSourceSectors, true);
    if (!source || !space) return "no source or no free space";
    const Bag sourceBag = BagOf(*source);
    try {
      {
        const std::unique_ptr<Ops::CopyBase> copy =
            Ops::MakeCopyAlgorithm(false, stage.get(), CopyWork(sourceBag, BagOf(*space)));
        (void)Ops::CopyBase::InvokeCopy(*copy);
      }
      if (move) {
        const std::unique_ptr<Ops::AbstractFactory> factory = Ops::CreateRealFactory(stage.get());
        (void)factory->MakeBase(sourceBag)->Delete();
      }
    } catch (const Common::Error& error) {
      return Fdisk::Log::ErrorToString(error);
    }
    return "";
  }
  // The real stage's Copy or Move operation, checks and all; "" or its
  // failure.
  std::string ThroughOperation(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device, bool move) {
    Over(path, device, operations.get());
    const WiseObject<Fakes::RecordingActiveOs> system(new Fakes::RecordingActiveOs(computer.get()));
    computer->GetOSManagerImpl().AddOperatingSystem(system);
    computer->GetOSManagerImpl().SetDesignatedOperatingSystem(system);
    operations->local = computer;
    const WiseObject<Fdisk::PortionImpl> source = At(kSourceStart, false);
    const WiseObject<Fdisk::PortionImpl> space = At(kSourceStart + kSourceSectors, true);
    if (!source || !space) return "no source or no free space";
    Bag bag = BagOf(*space);
    (void)bag.Set(Fdisk::OperationKeys::Source, BagOf(*source));
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    // A move brackets its change with the bootability keeper.
    Fakes::ScopedFakeBootRestore bracket;
    Common::Error done;
    if (move)
      done = operations->MakeMove(bag, nullptr)->Execute();
    else
      done = operations->MakeCopy(bag, nullptr)->Execute();
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
  }
  // `table` is the label line and the source's entry as sfdisk takes them.
  void RunCuts(bool throughOperation, const std::string& table);

  WiseObject<StageTests::RealOperationStage> operations{new StageTests::RealOperationStage};
};

void CopyPowerCuts::RunCuts(bool throughOperation, const std::string& table) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const std::filesystem::path cuts =
        dir / ((throughOperation ? std::string("operation-") : std::string()) + (move ? "move" : "copy"));
    std::filesystem::create_directories(cuts);
    const std::string path = (cuts / "disk.img").string();
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, kImageSectors * 512);
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, table)
                  .status,
              0);
    ASSERT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.ext4"), "-F", "-q", "-b", "1024", "-E",
                                       "offset=" + std::to_string(kSourceStart * 512), path,
                                       std::to_string(kSourceSectors / 2)})
                  .status,
              0);

    const TestSupport::PowerCutReader entries{"sfdisk", [](const std::string& image) {
                                                TestSupport::PartitionSet seen;
                                                for (const auto& p : TestSupport::SfdiskEntries(image))
                                                  seen.insert("entry at " + std::to_string(p.first) + " size " +
                                                              std::to_string(p.second));
                                                return seen;
                                              }};
    // One text: whether some entry of the table holds a clean ext4.
    const TestSupport::PowerCutReader reader{"sfdisk and e2fsck", [cuts](const std::string& image) {
                                               for (const auto& p : TestSupport::SfdiskEntries(image))
                                                 if (p.second >= kSourceSectors && CleanExt4(image, cuts, p.first))
                                                   return TestSupport::PartitionSet{"a clean copy is named"};
                                               return TestSupport::PartitionSet{"no clean copy is named"};
                                             }};

    TestSupport::PowerCutEdit edit;
    edit.name = move ? "move" : "copy";
    edit.image = path;
    edit.writeCache = true;
    edit.verify = SchemeTests::SfdiskVerify;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
      return throughOperation ? ThroughOperation(path, device, move) : ThroughAlgorithms(path, device, move);
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {entries, reader}, true);
    std::cout << "[copy cuts] " << (throughOperation ? "operation " : "") << edit.name << ": " << report.writes << " writes, flushes after";
    for (size_t b : report.barriers) std::cout << " " << b;
    std::cout << "\n";
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
  }
}

constexpr const char* kMbrTable = "label: dos\nstart=2048, size=8192, type=da\n";
constexpr const char* kGptTable = "label: gpt\nstart=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";

TEST_F(CopyPowerCuts, EveryCutLeavesATableThatNamesACleanCopyOfTheVolume) { RunCuts(false, kMbrTable); }

// The operations order their own writes: a move deletes the source only
// once the copy's data are behind a flush. A GPT source: an MBR move goes
// on to give the copy the source's hidden mode through the stage the
// engine keeps, which this test's stage is not.
TEST_F(CopyPowerCuts, EveryCutOfTheCopyAndMoveOperationsLeavesATableThatNamesACleanCopy) {
  RunCuts(true, kGptTable);
}

}  // namespace
