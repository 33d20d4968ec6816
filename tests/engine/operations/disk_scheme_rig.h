#pragma once
// The local computer over raw, dos and gpt images that sfdisk lays out, and
// the bags, readers and checks the disk and disk-group operations' tests
// share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/engine_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_type.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/ldm/ldmtool_view.h"

namespace DiskSchemeTesting {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::ObjectHandle;
using Fdisk::WiseObject;

// One image: "" is raw, otherwise an sfdisk script ("label: dos\n...").
struct ImageSpec {
  std::string script;
  uint64_t extraMiB = 0;  // beyond the image's own size
  bool emptyGpt = false;  // an empty GPT that sgdisk -o writes, instead of the script
};

class DiskSchemeTest : public PlatformTest::LocalComputerTest<> {
 protected:
  std::string Image(size_t i) const { return dir_ / ("disk" + std::to_string(i) + ".img"); }

  // Disk i is (32 + 4 i) MiB and its extra, so the model's devices tell
  // them apart.
  void MakeImages(const std::vector<ImageSpec>& specs) {
    std::vector<std::string> lines;
    sizes_.clear();
    for (size_t i = 0; i < specs.size(); ++i) {
      sizes_.push_back((32u + 4u * i + specs[i].extraMiB) << 20);
      PlatformTest::MakeSparse(Image(i), sizes_.back());
      if (specs[i].emptyGpt) {
        const TestSupport::RunResult made =
            TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), "-o", Image(i)});
        ASSERT_EQ(made.status, 0) << made.err;
      } else if (!specs[i].script.empty()) {
        const TestSupport::RunResult made = TestSupport::RunProgram(
            {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", Image(i)}, specs[i].script);
        ASSERT_EQ(made.status, 0) << made.err;
      }
      lines.push_back(Image(i) + " 512");
    }
    count_ = specs.size();
    SetManifest(lines);
  }
  void OpenOver(const std::vector<ImageSpec>& specs) {
    MakeImages(specs);
    OpenLocalComputer();
  }

  // The device of image i on a computer of any stage.
  ObjectHandle DeviceOf(const Fdisk::ComputerImpl& on, size_t i) const {
    for (const auto& entry : on.GetDevices()) {
      const WiseObject<Fdisk::DeviceImpl> device = entry.second.Lock();
      if (!device) continue;
      const WiseObject<Fdisk::SimpleDisk> disk = device->GetSimpleDisk(Fdisk::IOAccessMode::ID::Unlocked);
      if (disk && disk->GetMaxAbsSector() + 1 == sizes_.at(i) / 512) return device->GetHandle();
    }
    ADD_FAILURE() << "no device of image " << i;
    return ObjectHandle();
  }

  Bag DevicesBag(const Fdisk::ComputerImpl& on, const std::vector<size_t>& images) const {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    Fdisk::EngineKeys::HandleList devices;
    for (size_t i : images) devices.push_back(DeviceOf(on, i));
    (void)bag.Set(Fdisk::EngineKeys::DeviceHandleList, devices);
    // The reserved entry of a new GPT is placed as the system would align it.
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  Fdisk::AlignmentKeys::FactoryRef(new Fdisk::NormalAlignerFactory()));
    return bag;
  }
  Bag SchemeBag(const Fdisk::ComputerImpl& on, const std::vector<size_t>& images, Fdisk::PS::Type type) const {
    Bag bag = DevicesBag(on, images);
    (void)bag.Set(Fdisk::EngineKeys::PSType, type);
    return bag;
  }

  // A virtual stage over the local computer, with its computer.
  WiseObject<Fdisk::ComputerImpl> OpenPlanning(WiseObject<Fdisk::StageImpl>& planning) {
    planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    EXPECT_TRUE(planning);
    if (!planning) return WiseObject<Fdisk::ComputerImpl>();
    EXPECT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
    return planning->GetLocalComputerImpl().Lock();
  }

  std::vector<std::string> Hashes() const {
    std::vector<std::string> hashes;
    for (size_t i = 0; i < count_; ++i) hashes.push_back(OperationsTesting::Sha256(Image(i)));
    return hashes;
  }

  std::string SfdiskDump(size_t i) const {
    return TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--dump", Image(i)}).out;
  }
  std::string SgdiskPrint(size_t i) const {
    const TestSupport::RunResult r = TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), "-p", Image(i)});
    return r.out + r.err;
  }

  // ldmtool's groups over the named images only.
  LdmTest::Scenario ScenarioOf(const std::vector<size_t>& images) const {
    LdmTest::Scenario s;
    s.name = "images";
    for (size_t i : images) {
      LdmTest::Disk d;
      d.image = Image(i);
      d.present = true;
      d.sectorSize = 512;
      s.disks.push_back(d);
    }
    return s;
  }

  size_t count_ = 0;
  std::vector<uint64_t> sizes_;
};

// The first group of the kind, and how many of its portions are not free.
inline ObjectHandle GroupOfKind(const Fdisk::ComputerImpl& on, uint32_t kind, size_t* used = nullptr) {
  for (const auto& entry : on.GetPortionGroups()) {
    const WiseObject<Fdisk::PortionGroupImpl> group = entry.second.Lock();
    if (!group || group->GetTypeImpl().GetType() != kind) continue;
    if (used != nullptr) {
      *used = 0;
      for (const auto& portion : group->GetPortions()) {
        const WiseObject<Fdisk::PortionImpl> p = portion.second.Lock();
        if (p && !p->IsFree()) ++*used;
      }
    }
    return group->GetHandle();
  }
  return ObjectHandle();
}

inline bool ChainHas(const Common::Error& error, uint32_t code) {
  for (uint32_t each : OperationsTesting::Chain(error))
    if (each == code) return true;
  return false;
}

inline bool ChainText(const Common::Error& error, const std::u16string& text) {
  for (Common::Error at = error; !at.Empty(); at = at.Reason())
    if (at.Text() == text) return true;
  return false;
}

// The code a call throws as an engine error; 0 when it does not throw.
template <class F>
uint32_t ThrownCode(F&& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

}  // namespace DiskSchemeTesting
