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
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/scheme_image_rig.h"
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
};

TEST_F(CopyPowerCuts, EveryCutLeavesATableThatNamesACleanCopyOfTheVolume) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    const std::filesystem::path cuts = dir / (move ? "move" : "copy");
    std::filesystem::create_directories(cuts);
    const std::string path = (cuts / "disk.img").string();
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, kImageSectors * 512);
    ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, "label: dos\nstart=2048, size=8192, type=da\n")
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
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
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
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {entries, reader}, true);
    std::cout << "[copy cuts] " << edit.name << ": " << report.writes << " writes, flushes after";
    for (size_t b : report.barriers) std::cout << " " << b;
    std::cout << "\n";
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 0u);
  }
}

}  // namespace
