// Power cuts through a real split operation: an MBR source with an ext2
// (the stand-in processor shrinks it in place, writing sectors of its own)
// whose queried files move into the new part between trees in memory, on a
// device that caches every write until a flush. After any cut sfdisk reads
// a sound table in which each entry is the source as it was, the source
// shrunk, or the entries of the new part; the operation answers only once
// every write is behind a flush.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage_real.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "filecopy/interactor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/engine/operations/split_cut_image.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;
namespace Ops = Fdisk::Operations;

// The comma expression runs the registration while the program's globals are initialised, so it is
// done before the test body starts; the value itself is just true.
const bool kRegistered = (resizer::RegisterProcessors(), true);
constexpr uint64_t kImageSectors = OperationsTesting::kSplitCutImageSectors;
constexpr uint32_t kExt2 = 6;

// A real stage whose computer is the test's.
class CutStage : public Fdisk::StageReal {
 public:
  CutStage() : StageReal(nullptr) {}
  // Drops the stage's reference in the destructor body, while the object is still a whole CutStage
  // and before the StageReal part begins to go.
  ~CutStage() override { local.reset(); }
  Fdisk::WeakObject<Fdisk::ComputerImpl> GetLocalComputerImpl() const override {
    return Fdisk::WeakObject<Fdisk::ComputerImpl>(local);
  }
  WiseObject<Fdisk::ComputerImpl> local;
};

// Each run gets its own computer, and the one stage is pointed at it again. Stage, trees and
// portions must therefore belong to the same run; OverReal and the run body renew them together.
class SplitOperationPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  // A fresh computer of the real stage over `device`.
  void OverReal(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device) {
    // The stage lets go of the previous computer before Over puts a new one in its place.
    real->local.reset();
    Over(path, device, real.get());
    // From here GetLocalComputerImpl answers the same computer that the bags are filled from.
    real->local = computer;
  }
  // Takes the first located portion that is not free, in the container's order. Empty when there
  // is none, which the run reports as a failure.
  WiseObject<Fdisk::PortionImpl> Source() const {
    for (const auto& entry : computer->GetPortions())
      if (const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock())
        if (!portion->IsFree() && portion->HasLocation()) return portion;
    return WiseObject<Fdisk::PortionImpl>();
  }
  // The installed maker captures this fixture, so it is replaced by an empty set before the
  // fixture goes; a later call would otherwise reach a dead object.
  void TearDown() override {
    (void)Ops::InstallAlgorithmMakers(false, Ops::AlgorithmMakers());
    real->local.reset();
  }

  WiseObject<CutStage> real{new CutStage()};
  Fakes::ScopedTreeMounter mounter;
  std::shared_ptr<Fakes::MemoryTree> from;
  std::shared_ptr<Fakes::MemoryTree> to;
};

TEST_F(SplitOperationPowerCuts, EveryCutLeavesTheSourceWholeOrShrunkAndTheNewPartBehindIt) {
  const std::string path = OperationsTesting::MakeSplitCutImage(dir / "split-operation-cuts");
  ASSERT_NE(path, "");
  const Fakes::FakeProcessorScript script = OperationsTesting::SplitCutExt2Script();
  Fakes::ScopedFakeProcessor ext2(kExt2, script);
  Fakes::ScopedFakeProcessor raw(0);
  // The moves go between the scripted trees of the run.
  Ops::AlgorithmMakers makers;
  // Reads `from` and `to` through the fixture when it is called, not when it is installed. Both
  // are still null here, and each run fills in fresh trees before the split starts.
  makers.interactor = [this](Fdisk::StageImpl*, const WiseObject<Fdisk::PortionImpl>& source,
                             const WiseObject<Fdisk::PortionImpl>& target, Fdisk::Files::Callback* callback,
                             volatile bool* cancel) {
    Fdisk::Files::VolumeAccess a = Fakes::MemoryVolume(from), b = Fakes::MemoryVolume(to);
    a.portion = source;
    b.portion = target;
    return Fdisk::Files::CreateInteractor(std::move(a), std::move(b), callback, cancel);
  };
  (void)Ops::InstallAlgorithmMakers(false, makers);

  // An entry of 8192 sectors at sector 2048 becomes "2048+8192". The result is a set, so the order
  // of the table's entries does not count.
  const TestSupport::PowerCutReader reader{"sfdisk", [](const std::string& image) {
                                             TestSupport::PartitionSet seen;
                                             for (const auto& p : TestSupport::SfdiskEntries(image))
                                               seen.insert(std::to_string(p.first) + "+" + std::to_string(p.second));
                                             return seen;
                                           }};
  TestSupport::PowerCutEdit edit;
  edit.name = "split operation";
  edit.image = path;
  edit.writeCache = true;
  edit.verify = SchemeTests::SfdiskVerify;
  // An empty answer means the split succeeded; any other text names what failed.
  edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    OverReal(path, device);
    const WiseObject<Fdisk::PortionImpl> portion = Source();
    if (!portion) return "no source partition";
    // Trees are filed by portion, and the earlier ones belong to a computer that has been
    // replaced.
    mounter.trees.clear();
    from = mounter.Serve(*portion, "source");
    from->AddFile(u"docs/a", 5000);
    from->AddFile(u"docs/b", 7000);
    // Not served by the mounter, because the new part has no portion yet; only the interactor
    // maker leads to this tree.
    to = std::make_shared<Fakes::MemoryTree>();
    // This bag describes the source and the files to take from it. It travels inside the outer
    // bag, so it is filled first.
    Bag source;
    Fdisk::SetComputerVars(source, *computer);
    Fdisk::SetPortionVars(source, *portion);
    (void)source.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                     WiseObject<Fdisk::PSAlignerFactory>(
                         new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    (void)source.Set(Fdisk::OperationKeys::CopyFileQueryList,
                     std::list<Fdisk::CopyFileQuery>{Fdisk::CopyFileQuery{u"/docs", u""}});
    Bag bag;
    Fdisk::SetComputerVars(bag, *computer);
    Fdisk::SetPortionVars(bag, *portion);
    (void)bag.Set(Fdisk::PS::DefaultKeys::kSize, uint64_t(8192));
    (void)bag.Set(Fdisk::OperationKeys::Source, source);
    // A failure may come back from Execute or be thrown; both end as the same kind of text.
    try {
      const std::unique_ptr<Ops::Split> split = real->MakeSplit(bag, nullptr);
      const Common::Error done = split->Execute();
      if (done.Failed()) return Fdisk::Log::ErrorToString(done);
      if (!split->GetNewPortion().IsValid()) return "no new portion";
    } catch (const Common::Error& error) {
      return Fdisk::Log::ErrorToString(error);
    }
    // Without this check a split that changed the table but moved nothing would pass. It looks for
    // the name only, not the contents.
    if (to->nodes.count(u"docs/b") == 0) return "the files did not move";
    return "";
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {reader}, true);
  std::cout << "[split operation cuts] " << report.writes << " writes, flushes after";
  for (size_t b : report.barriers) std::cout << " " << b;
  std::cout << "\n";
  // Non-fatal, so one run lists every problem found.
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  // With no writes there is nothing to cut, and an empty problem list would prove nothing.
  EXPECT_GT(report.writes, 0u);
}

}  // namespace
