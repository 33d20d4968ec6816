// Power cuts over a real MBR split of an ext2 (the stand-in processor
// shrinks it in place), with a device that caches every write until a
// flush: after any cut sfdisk reads a sound table in which each entry is
// the source as it was, the source shrunk, or the extended and logical
// entries of the new part; the split answers only once its writes are
// behind a barrier.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/mbr_gpt_split.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/engine/operations/split_cut_image.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;

const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kImageSectors = OperationsTesting::kSplitCutImageSectors;
constexpr uint32_t kExt2 = 6;

// The image holds one partition: the source.
class SplitPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  WiseObject<Fdisk::PortionImpl> Source() const {
    for (const auto& entry : computer->GetPortions())
      if (const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock())
        if (!portion->IsFree() && portion->HasLocation()) return portion;
    return WiseObject<Fdisk::PortionImpl>();
  }
};

TEST_F(SplitPowerCuts, EveryCutLeavesTheSourceWholeOrShrunkAndTheNewPartBehindIt) {
  const std::string path = OperationsTesting::MakeSplitCutImage(dir / "split-cuts");
  ASSERT_NE(path, "");
  const Fakes::FakeProcessorScript script = OperationsTesting::SplitCutExt2Script();
  Fakes::ScopedFakeProcessor ext2(kExt2, script);
  Fakes::ScopedFakeProcessor raw(0);

  const TestSupport::PowerCutReader reader{"sfdisk", [](const std::string& image) {
                                             TestSupport::PartitionSet seen;
                                             for (const auto& p : TestSupport::SfdiskEntries(image))
                                               seen.insert(std::to_string(p.first) + "+" + std::to_string(p.second));
                                             return seen;
                                           }};
  TestSupport::PowerCutEdit edit;
  edit.name = "split";
  edit.image = path;
  edit.writeCache = true;
  edit.verify = SchemeTests::SfdiskVerify;
  edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    Over(path, device);
    const WiseObject<Fdisk::PortionImpl> portion = Source();
    if (!portion) return "no source partition";
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, portion->GetHandle());
    (void)bag.Set(Fdisk::ObjectKeys::kPortionID, portion->GetId());
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    Bag splitParameters;
    (void)splitParameters.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t(8192));
    try {
      Fdisk::Operations::MbrSplitReal split(stage.get(), bag, splitParameters);
      split.Run();
      if (!split.HasNewPart()) return "no new part";
    } catch (const Common::Error& error) {
      return Fdisk::Log::ErrorToString(error);
    }
    return "";
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {reader}, true);
  std::cout << "[split cuts] " << report.writes << " writes, flushes after";
  for (size_t b : report.barriers) std::cout << " " << b;
  std::cout << "\n";
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 0u);
}

}  // namespace
