#pragma once
// The master's local computer over MBR or GPT images that sfdisk lays out,
// with the lookups and the factory runs the resize tests share: a portion
// by its start, the bag that names it, a resize made by the stage's own
// factory, and the table's entries as sfdisk dumps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/trace.h"
#include "engine/core/base/log.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/process.h"

namespace ResizeTesting {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

// The case names the resizes' debug lines give, in order, while the tap
// below the trace threshold is set.
class CaseNames {
 public:
  static void Start() {
    (void)Take();
    Common::SetBelowThresholdTap(&Tap);
  }
  static void Stop() { Common::SetBelowThresholdTap(nullptr); }
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(Mutex());
    std::vector<std::string> names;
    names.swap(Names());
    return names;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Names() {
    static std::vector<std::string> names;
    return names;
  }
  static void Tap(int32_t, uint32_t component, uint32_t, const char16_t* text) {
    if (component != Fdisk::Log::kEngineComponent || text == nullptr) return;
    const std::u16string line(text);
    const std::string narrow(line.begin(), line.end());
    const size_t open = narrow.find('"');
    if (narrow.rfind("resize portion ", 0) != 0 || open == std::string::npos) return;
    std::lock_guard<std::mutex> guard(Mutex());
    Names().push_back(narrow.substr(open + 1, narrow.size() - open - 2));
  }
};

class ResizeImageTest : public OperationsTesting::ImageComputerTest {
 public:
  static Bag Request(uint64_t start, uint64_t size) {
    Bag request;
    (void)request.Set(Fdisk::PS::DefaultKeys::kStart, start);
    (void)request.Set(Fdisk::PS::DefaultKeys::kSize, size);
    return request;
  }

 protected:
  // One image per script, each of `bytes`, laid out under `label` ("dos" or
  // "gpt"); each script's images may be filled by `fill` before the
  // computer opens.
  void OpenImages(const std::string& label, const std::vector<std::string>& scripts, uint64_t bytes = 32u << 20) {
    images.clear();
    std::vector<std::string> lines;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const std::string image = dir_ / ("disk" + std::to_string(i) + ".img");
      PlatformTest::MakeSparse(image, bytes);
      const TestSupport::RunResult made = TestSupport::RunProgram(
          {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image}, "label: " + label + "\n" + scripts[i]);
      ASSERT_EQ(made.status, 0) << made.err;
      images.push_back(image);
      lines.push_back(image + " 512");
    }
    SetManifest(lines);
  }
  void Open() { OpenLocalComputer(); }

  // A FAT12 of `sectors` 512-byte sectors at `start` of the image.
  static void MakeFat(const std::string& image, uint64_t start, uint64_t sectors) {
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("mkfs.fat"), "-F", "12", "-S", "512", "-s", "1", "--offset", std::to_string(start), "-h",
         std::to_string(start), "-n", "MOVED", image, std::to_string(sectors / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // fsck.fat over the sectors cut out of the `disk`-th image; "" when clean.
  std::string Fsck(uint64_t start, uint64_t size, size_t disk = 0) {
    const std::string cut = dir_ / ("cut" + std::to_string(start) + ".img");
    return TestSupport::CheckCutVolume(images.at(disk), start, size, cut, {PlatformTest::SbinTool("fsck.fat"), "-n"});
  }

  // A virtual stage over a copy of the local computer.
  WiseObject<Fdisk::ComputerImpl> OpenVirtual() {
    planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    EXPECT_TRUE(planning);
    if (!planning) return WiseObject<Fdisk::ComputerImpl>();
    EXPECT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
    return planning->GetLocalComputerImpl().Lock();
  }

  // The disks the portions lie on, in ascending id: the images' order.
  static std::vector<uint32_t> DiskIds(const Fdisk::ComputerImpl& on) {
    std::vector<uint32_t> disks;
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() != 1) continue;
      const uint32_t id = extents.begin()->GetDisk();
      if (std::find(disks.begin(), disks.end(), id) == disks.end()) disks.push_back(id);
    }
    std::sort(disks.begin(), disks.end());
    return disks;
  }
  // The portion (free or not, as asked) whose single extent begins at
  // `start` on the `disk`-th image.
  static WiseObject<Fdisk::PortionImpl> PortionAt(const Fdisk::ComputerImpl& on, uint64_t start, bool free = false,
                                                  size_t disk = 0) {
    const std::vector<uint32_t> disks = DiskIds(on);
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() != free || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start && disk < disks.size() &&
          extents.begin()->GetDisk() == disks[disk])
        return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  // The device of the first portion with a location that lies on one
  // device: the images' only disk.
  static Fdisk::ObjectHandle OnlyDisk(const Fdisk::ComputerImpl& on) {
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || !portion->HasLocation()) continue;
      const std::vector<WiseObject<Fdisk::DeviceImpl>> devices = portion->EnumerateDevices();
      if (devices.size() == 1) return devices.front()->GetHandle();
    }
    return Fdisk::ObjectHandle();
  }
  // The largest free portion on the `disk`-th image.
  static WiseObject<Fdisk::PortionImpl> LargestFree(const Fdisk::ComputerImpl& on, size_t disk) {
    const std::vector<uint32_t> disks = DiskIds(on);
    WiseObject<Fdisk::PortionImpl> best;
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || !portion->IsFree() || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() != 1 || disk >= disks.size() || extents.begin()->GetDisk() != disks[disk]) continue;
      if (!best || best->GetExtents().begin()->GetSize() < extents.begin()->GetSize()) best = portion;
    }
    return best;
  }
  static Bag BagFor(const Fdisk::ComputerImpl& on, const Fdisk::PortionImpl& portion) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    Fdisk::SetPortionVars(bag, portion);
    // What the commands give every layout change: the 1 MiB alignment.
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  Bag BagAt(const Fdisk::ComputerImpl& on, uint64_t start, bool free = false, size_t disk = 0) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, start, free, disk);
    EXPECT_TRUE(portion) << "no portion at " << start;
    return portion ? BagFor(on, *portion) : Bag();
  }
  // The algorithm the stage's factory makes for the portion and the request.
  static std::unique_ptr<Fdisk::Operations::ResizeBase> Make(Fdisk::StageImpl& on, const Bag& portion,
                                                             const Bag& request) {
    const std::unique_ptr<Fdisk::Operations::AbstractFactory> factory =
        on.IsVirtual() ? Fdisk::Operations::CreateVirtualFactory(&on) : Fdisk::Operations::CreateRealFactory(&on);
    return factory->MakeResizeBase(portion, request);
  }

  // The entries of the `disk`-th image, without the header that names the
  // image and its identifier.
  std::string Dump(size_t disk = 0) const {
    const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", images.at(disk)});
    std::istringstream lines(dump);
    std::string entries;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("start=") == std::string::npos) continue;
      std::string entry = line.substr(line.find(':') + 1);
      // The GPT's entry identifiers are new with every image.
      const size_t uuid = entry.find(", uuid=");
      if (uuid != std::string::npos) entry.erase(uuid, entry.find(',', uuid + 2) - uuid);
      entries += entry + "\n";
    }
    return entries;
  }

  std::vector<std::string> images;
  WiseObject<Fdisk::StageImpl> planning;
};

// The ext2 stand-in of the splits: it reads mkfs.ext2's superblock,
// shrinks down to 2048 sectors and formats 2048 sectors' worth on any
// larger placement.
inline Fakes::FakeProcessorScript SplitExt2StandIn() {
  Fakes::FakeProcessorScript script;
  script.ext2Superblock = true;
  script.plan = [](const resizer::OperationParameters&, uint64_t placement, Fakes::FakePlan& plan) {
    plan.fileSystemSize = std::min<uint64_t>(placement, 2048);
    plan.sectorsPerBlock = 1;
    plan.blockCount = static_cast<uint32_t>(plan.fileSystemSize);
  };
  return script;
}

}  // namespace ResizeTesting
