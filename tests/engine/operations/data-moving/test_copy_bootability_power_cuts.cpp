// Power cuts over the real copy of a disk's bootability, with a target
// whose cache holds every write until a flush: at every cut the target's
// table reads in the engine and in sfdisk as the old or the new one (the
// boot flags and signature of one or the other, the entries always the
// target's), the source is never written, and success comes only once the
// writes are behind a flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/copy_values.h"
#include "engine/operations/data_moving_operations.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/data-moving/image_bytes.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/track_disk.h"

namespace {

using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;
namespace Ops = Fdisk::Operations;

constexpr uint64_t kImageBytes = 16u << 20;

std::string Sha256(const std::string& path) { return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64); }

struct Side {
  uint32_t sectorSize;
  bool gpt;
};

class CopyBootabilityPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  // A dos image with a bootable first partition, or a GPT one; the boot
  // code and a dos image's sectors below its first partition hold a
  // pattern.
  std::string MakeImage(const std::string& name, const Side& side, bool active, uint32_t seed) {
    const std::string path = dir / name;
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, kImageBytes);
    TestSupport::RunResult made;
    uint64_t first = 2048;
    if (side.gpt) {
      made = TestSupport::RunProgram({"sgdisk", "-o", "-n", "1:2048:+1M", "-n", "2:0:+1M", path}, "");
    } else if (side.sectorSize == 512) {
      made = TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path},
                                     std::string("label: dos\nstart=2048, size=2048, type=83") +
                                         (active ? ", bootable" : "") + "\nstart=4096, size=2048, type=c" +
                                         (active ? "" : ", bootable") + "\n");
    } else {
      first = 256;
      made = TestSupport::RunProgram({PlatformTest::SbinTool("fdisk"), "-b", "4096", path},
                                     "o\nn\np\n1\n256\n+1M\nn\np\n2\n\n+1M\na\n" + std::string(active ? "1" : "2") +
                                         "\nw\n");
    }
    EXPECT_EQ(made.status, 0) << made.err;
    DataMovingTesting::WritePattern(path, 0, 440, seed);
    if (!side.gpt)
      DataMovingTesting::WritePattern(path, side.sectorSize, first * side.sectorSize - side.sectorSize, seed + 1);
    return path;
  }

  ComputerTests::ImageDisk& AddDevice(const std::string& path, const WiseObject<Fdisk::SimpleDisk>& device,
                                      uint32_t sectorSize) {
    ComputerTests::ImageDisk image;
    image.path = path;
    image.sectors = WiseObject<Fdisk::SimpleDisk>(new TestSupport::TrackDisk(device, sectorSize, 63));
    image.platform = WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(image.sectors));
    image.disk = WiseObject<Fdisk::DiskImpl>(
        new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(image.platform), computer.get()));
    computer->disks.emplace(image.disk->GetId(), image.disk);
    images.push_back(image);
    return images.back();
  }
  // A fresh computer of the operations' stage over both disks, read by the
  // real director.
  void Load(const std::string& source, uint32_t sourceSize, const std::string& target,
            const WiseObject<Fdisk::SimpleDisk>& targetDevice, uint32_t targetSize) {
    images.clear();
    directed = new ComputerTests::DirectedComputer(operations.get());
    computer = WiseObject<Fakes::LayoutComputer>(directed);
    AddDevice(source, WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(source, sourceSize, false)),
              sourceSize);
    AddDevice(target, targetDevice, targetSize);
    ReadLayout();
    operations->local = computer;
  }
  Bag DeviceBag(const ComputerTests::ImageDisk& image) const {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kComputerHandle, computer->GetHandle());
    const WiseObject<Fdisk::DeviceImpl> device = computer->FindDeviceById(image.disk->GetId()).Lock();
    if (device) (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, device->GetHandle());
    return bag;
  }
  // The operation with signature rule 1, so the scheme driver stores the
  // new signature before the track goes; "" or its failure.
  std::string Copy() {
    Bag bag = DeviceBag(images.back());
    (void)bag.Set(Fdisk::OperationKeys::Source, DeviceBag(images.front()));
    (void)bag.Set(Fdisk::OperationKeys::FixHDDSignature, Fdisk::FixHDDSignature::kCopy);
    const Common::Error done = operations->MakeCopyBootability(bag, nullptr)->Execute();
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
  }

  // The partitions the engine reads on the image, with the boot flags and
  // the disk signature of its sector 0.
  TestSupport::PartitionSet EngineView(const std::string& image) {
    images.clear();
    directed = new ComputerTests::DirectedComputer(stage.get());
    computer = WiseObject<Fakes::LayoutComputer>(directed);
    AddDevice(image, WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(image, 512, false)), 512);
    TestSupport::PartitionSet seen;
    try {
      ReadLayout();
    } catch (const Common::Error& error) {
      seen.insert("unreadable: " + Fdisk::Log::ErrorToString(error));
      return seen;
    }
    for (const auto& entry : computer->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree()) continue;
      for (const Fdisk::Platform::DiskRange& extent : portion->GetExtents())
        seen.insert("portion at " + std::to_string(extent.GetBegin()) + " size " + std::to_string(extent.GetSize()));
    }
    const std::string sector = DataMovingTesting::ReadBytes(image, 0, 512);
    std::string flags = "boot flags";
    for (int slot = 0; slot < 4; ++slot) flags += " " + std::to_string(static_cast<uint8_t>(sector[446 + 16 * slot]));
    seen.insert(flags);
    seen.insert("signature " + sector.substr(440, 4));
    return seen;
  }

  WiseObject<StageTests::RealOperationStage> operations{new StageTests::RealOperationStage};
};

TEST_F(CopyBootabilityPowerCuts, EveryCutLeavesTheTargetsTableReadable) {
  struct Case {
    const char* name;
    Side source;
    Side target;
  };
  const std::vector<Case> cases{
      {"512-512", {512, false}, {512, false}},
      {"4096-512", {4096, false}, {512, false}},
      {"gpt target", {512, false}, {512, true}},
  };
  uint32_t seed = 601;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name(c.name);
    std::replace(name.begin(), name.end(), ' ', '-');
    const std::filesystem::path cuts = dir / name;
    std::filesystem::create_directories(cuts);
    const std::string source = MakeImage(name + "/source.img", c.source, true, seed++);
    const std::string target = MakeImage(name + "/target.img", c.target, false, seed++);
    const std::string sourceSha = Sha256(source);
    const std::string before = DataMovingTesting::ReadBytes(target, 0, kImageBytes);

    const TestSupport::PowerCutReader engine{"engine", [&](const std::string& image) { return EngineView(image); }};
    const TestSupport::PowerCutReader sfdisk{"sfdisk", [](const std::string& image) {
                                               return TestSupport::SfdiskJsonPartitions(image);
                                             }};
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = target;
    edit.sectorSize = c.target.sectorSize;
    edit.writeCache = true;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
      Load(source, c.source.sectorSize, target, device, c.target.sectorSize);
      return Copy();
    };
    // The uncut run: the source's boot code and flags, the target's entries.
    edit.verify = [&](const std::string& image) -> std::string {
      const std::string after = DataMovingTesting::ReadBytes(image, 0, 512);
      const std::string from = DataMovingTesting::ReadBytes(source, 0, 512);
      if (after.substr(0, 440) != from.substr(0, 440) || after.substr(444, 2) != from.substr(444, 2))
        return "the boot code is not the source's";
      // A GPT target is known by its GUIDs and keeps its own signature.
      const std::string signature = (c.target.gpt ? before : from).substr(440, 4);
      if (after.substr(440, 4) != signature) return "the signature is not the one the rule gives";
      for (int slot = 0; slot < 4; ++slot) {
        if (after[446 + 16 * slot] != from[446 + 16 * slot]) return "a boot flag is not the source's";
        if (after.substr(447 + 16 * slot, 15) != before.substr(447 + 16 * slot, 15)) return "an entry changed";
      }
      return c.target.gpt ? SchemeTests::SgdiskVerify(image) : SchemeTests::SfdiskVerify(image);
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {engine, sfdisk});
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    std::cout << "[bootability cuts] " << c.name << ": " << report.Writes() << "\n";
    EXPECT_GE(report.writes, 1u);
    EXPECT_FALSE(report.barriers.empty());
    EXPECT_EQ(Sha256(source), sourceSha);
  }
}

}  // namespace
