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
