#pragma once
// What the Copy2 tests share: the master's local computer over images and a
// planning stage beside it, volumes given to partitions over their own
// devices, the images' sha256 sums, and a Copy2 built by a stage's factory
// and applied.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/platform/volume.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/process.h"

namespace Copy2Testing {

class TwoStageImageTest : public OperationsTesting::ImageComputerTest {
 protected:
  // After the local computer is open.
  void OpenPlanningStage() {
    planning_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    ASSERT_TRUE(planning_);
    ASSERT_EQ(planning_->OpenLocalComputer(nullptr).Code(), 0u);
    copy_ = planning_->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(copy_);
  }
  void TearDown() override {
    volumes_.clear();
    devices_.clear();
    copy_.reset();
    planning_.reset();
    CloseLocalComputer();
    ImageComputerTest::TearDown();
  }

  Fdisk::ComputerImpl& On(bool real) { return real ? static_cast<Fdisk::ComputerImpl&>(*local_) : *copy_; }
  Fdisk::StageImpl& Stage(bool real) { return real ? *real_ : *planning_; }

  // The portion's own device, kept from before it had any volume: a
  // portion with a volume answers the volume's device.
  Fdisk::WeakObject<Fdisk::SimpleDisk> OwnDevice(bool real, const Fdisk::PortionImpl& portion) {
    Fdisk::WiseObject<Fdisk::SimpleDisk>& device = devices_[{real, portion.GetHandle().GetNumber()}];
    if (!device) device = portion.GetSimpleDisk().Lock();
    return Fdisk::WeakObject<Fdisk::SimpleDisk>(device);
  }
  // Gives the portion `volume` (kept alive here), or takes its volume away.
  void SetVolume(Fdisk::PortionImpl& portion, const Fdisk::WiseObject<Fdisk::Volume>& volume) {
    if (volume) volumes_.push_back(volume);
    portion.SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
  }

  // A sparse image of `bytes` that sfdisk lays out from `script` (none:
  // blank), kept in images_ with its manifest line in `lines`.
  void AddImage(const std::string& name, uint64_t bytes, const std::string& script, std::vector<std::string>& lines) {
    const std::string image = dir_ / name;
    PlatformTest::MakeSparse(image, bytes);
    if (!script.empty()) {
      const TestSupport::RunResult made =
          TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image}, script);
      ASSERT_EQ(made.status, 0) << made.err;
    }
    images_.push_back(image);
    lines.push_back(image + " 512");
  }
  // An ext4 of `sectors` that mkfs makes at `start` of image `index`.
  void MakeExt4(size_t index, uint64_t start, uint64_t sectors) {
    const TestSupport::RunResult made =
        TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.ext4"), "-q", "-F", "-E",
                                 "offset=" + std::to_string(start * 512), images_[index], std::to_string(sectors / 2) + "k"});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // `sectors` sectors of image `index` from `start` on, as a file of their own.
  std::string CutOut(size_t index, uint64_t start, uint64_t sectors, const std::string& name) {
    const std::string path = dir_ / name;
    const TestSupport::RunResult cut = TestSupport::RunProgram(
        {"dd", "if=" + images_[index], "of=" + path, "bs=512", "skip=" + std::to_string(start),
         "count=" + std::to_string(sectors), "status=none"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    return path;
  }

  std::vector<std::string> Shas() const {
    std::vector<std::string> shas;
    for (const std::string& image : images_) shas.push_back(OperationsTesting::Sha256(image));
    return shas;
  }

  // Built through the stage's factory and applied; a throw is the answer.
  Common::Error RunCopy2(bool real, const Fdisk::NamedVars::VarContainer& bag,
                         Fdisk::Operations::Observer* observer = nullptr) {
    std::unique_ptr<Fdisk::Operations::Copy2> made = Stage(real).MakeCopy2(bag, observer);
    auto* impl = dynamic_cast<Fdisk::Operations::Copy2Impl*>(made.get());
    EXPECT_NE(impl, nullptr);
    if (impl == nullptr) return Common::Error();
    try {
      return impl->Run();
    } catch (const Common::Error& error) {
      return error;
    }
  }

  std::vector<std::string> images_;
  Fdisk::WiseObject<Fdisk::StageImpl> planning_;
  Fdisk::WiseObject<Fdisk::ComputerImpl> copy_;

 private:
  std::vector<Fdisk::WiseObject<Fdisk::Volume>> volumes_;
  std::map<std::pair<bool, uint64_t>, Fdisk::WiseObject<Fdisk::SimpleDisk>> devices_;
};

}  // namespace Copy2Testing
