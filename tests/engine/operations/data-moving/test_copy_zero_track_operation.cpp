// The copy of the zero track as an operation of the master's stages over
// sparse images of 512- and 4096-byte sectors that sfdisk and fdisk lay
// out: the real run writes the source's first track over the target's but
// for bytes 426 to 509 of sector 0, with the target's table as fdisk read
// it before; the virtual run changes no byte; a failed read is thrown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/operations/data_moving_operations.h"
#include "tests/engine/operations/data-moving/image_bytes.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;

using DataMovingTesting::ReadBytes;
using DataMovingTesting::WritePattern;

std::string FdiskView(const std::string& path, uint32_t sectorSize) {
  const std::string listing = TestSupport::ToolOutput(
      {"fdisk", "-b", std::to_string(sectorSize), "-l", "-o", "Device,Start,Sectors,Type", path});
  std::string kept;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Disk " + path, 0) != 0) kept += line + "\n";
  return kept;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class CopyZeroTrackOperation : public OperationsTesting::ImageComputerTest {
 protected:
  // A dos-labelled image of 16 MiB whose first partition lies at `first`;
  // its boot code and the sectors below the partition hold a pattern.
  std::string MakeImage(const std::string& name, uint32_t sectorSize, uint64_t first, uint32_t seed) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, 16u << 20);
    TestSupport::RunResult made;
    if (sectorSize == 512) {
      made = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", path},
                                     "label: dos\nstart=" + std::to_string(first) + ", size=2048, type=83\n");
    } else {
      made = TestSupport::RunProgram({PlatformTest::SbinTool("fdisk"), "-b", "4096", path},
                                     "o\nn\np\n1\n" + std::to_string(first) + "\n+1M\nw\n");
    }
    EXPECT_EQ(made.status, 0) << made.err;
    WritePattern(path, 0, 426, seed);
    WritePattern(path, sectorSize, first * sectorSize - sectorSize, seed + 1);
    return path;
  }
  void OpenOver(const std::vector<std::pair<std::string, uint32_t>>& images) {
    std::vector<std::string> lines;
    for (const auto& image : images) lines.push_back(image.first + " " + std::to_string(image.second));
    // The device table is read once; each case brings images of its own.
    HallornReset();
    SetManifest(lines);
    OpenLocalComputer();
  }
  // The bag naming the `index`-th disk of `on`, in the devices' id order.
  static Bag DiskBag(const Fdisk::ComputerImpl& on, size_t index) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    size_t at = 0;
    for (const auto& entry : on.GetDisks()) {
      const WiseObject<Fdisk::DiskImpl> disk = entry.second.Lock();
      if (!disk) continue;
      if (at++ == index) (void)bag.Set(Fdisk::EngineKeys::DiskHandle, disk->GetHandle());
    }
    return bag;
  }
  static Bag CopyBag(const Fdisk::ComputerImpl& on, size_t source, size_t target) {
    Bag bag = DiskBag(on, target);
    (void)bag.Set(Fdisk::OperationKeys::Source, DiskBag(on, source));
    return bag;
  }
};

TEST_F(CopyZeroTrackOperation, TheTargetGetsTheTrackButItsTableOnTheRealStageOnly) {
  struct Case {
    const char* name;
    uint32_t sourceSize;
    uint64_t sourceFirst;
    uint32_t targetSize;
    uint64_t targetFirst;
    uint64_t written;  // bytes
  };
  // 63 sectors a track; the target takes floor(T / its sector size) sectors.
  const std::vector<Case> cases{
      {"512-512", 512, 2048, 512, 2048, 63 * 512},
      {"4096-4096", 4096, 256, 4096, 256, 63 * 4096},
      {"512-4096", 512, 2048, 4096, 256, 7 * 4096},
      {"4096-512", 4096, 256, 512, 2048, 504 * 512},
  };
  uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    const std::string source = MakeImage(name + "-source.img", c.sourceSize, c.sourceFirst, seed++);
    const std::string target = MakeImage(name + "-target.img", c.targetSize, c.targetFirst, seed++);
    const std::string before = ReadBytes(target, 0, 16u << 20);
    const std::string sourceSha = OperationsTesting::Sha256(source);
    const std::string targetSha = OperationsTesting::Sha256(target);
    const std::string view = FdiskView(target, c.targetSize);
    OpenOver({{source, c.sourceSize}, {target, c.targetSize}});

    // The virtual stage models no track: nothing changes.
    const WiseObject<Fdisk::StageImpl> planning =
        Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    ASSERT_TRUE(planning);
    ASSERT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
    const WiseObject<Fdisk::ComputerImpl> copy = planning->GetLocalComputerImpl().Lock();
    std::unique_ptr<Ops::CopyZeroTrack> planned = planning->MakeCopyZeroTrack(CopyBag(*copy, 0, 1), nullptr);
    const Common::Error predicted = planned->Execute();
    EXPECT_FALSE(predicted.Failed()) << Fdisk::Log::ErrorToString(predicted);
    EXPECT_TRUE(planned->GetReplacedObjects().empty());
    EXPECT_TRUE(planned->GetCopiedObjects().empty());
    EXPECT_TRUE(planned->GetNewHandles().empty());
    EXPECT_EQ(OperationsTesting::Sha256(target), targetSha);

    std::unique_ptr<Ops::CopyZeroTrack> real = real_->MakeCopyZeroTrack(CopyBag(*local_, 0, 1), nullptr);
    const Common::Error done = real->Execute();
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    const std::string after = ReadBytes(target, 0, 16u << 20);
    const std::string track = ReadBytes(source, 0, c.written);
    for (uint64_t i = 0; i < c.written; ++i) {
      const bool kept = i >= 426 && i < 510;
      if (after[i] != (kept ? before[i] : track[i])) {
        ADD_FAILURE() << "byte " << i << (kept ? " is not the target's" : " is not the source's");
        break;
      }
    }
    EXPECT_TRUE(after.compare(c.written, std::string::npos, before, c.written, std::string::npos) == 0)
        << "a byte past the track changed";
    EXPECT_EQ(FdiskView(target, c.targetSize), view);
    EXPECT_EQ(OperationsTesting::Sha256(source), sourceSha);
    CloseLocalComputer();
  }
}

// The texts name the source and then the target disk by handle; a bag
// without its disk throws.
TEST_F(CopyZeroTrackOperation, TheTextsNameBothDisks) {
  const std::string source = MakeImage("source.img", 512, 2048, 3);
  const std::string target = MakeImage("target.img", 512, 2048, 5);
  OpenOver({{source, 512}, {target, 512}});
  const Bag bag = CopyBag(*local_, 0, 1);
  std::unique_ptr<Ops::CopyZeroTrack> made = real_->MakeCopyZeroTrack(bag, nullptr);
  auto& impl = dynamic_cast<Ops::CopyZeroTrackImpl&>(*made);
  const std::string from = std::to_string(bag.Get(Fdisk::OperationKeys::Source).Get(Fdisk::EngineKeys::DiskHandle).GetNumber());
  const std::string to = std::to_string(bag.Get(Fdisk::EngineKeys::DiskHandle).GetNumber());
  EXPECT_EQ(impl.GetStartedText(), Wide("The copy operation from device " + from + " to device " + to + " started"));
  EXPECT_EQ(impl.GetCompletedText(), Wide("The copy operation from device " + from + " to device " + to + " completed"));
  EXPECT_EQ(impl.GetFailedText(), Wide("The copy operation from device " + from + " to device " + to + " failed"));
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)made->GetEstimate(); }), 0x100401u);

  Bag unnamed = bag;
  unnamed.Erase(Fdisk::EngineKeys::DiskHandle.name);
  std::unique_ptr<Ops::CopyZeroTrack> bare = real_->MakeCopyZeroTrack(unnamed, nullptr);
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)dynamic_cast<Ops::CopyZeroTrackImpl&>(*bare).GetStartedText(); }),
            0x101C03u);
  CloseLocalComputer();
}

// A source that can no longer be read fails the real run by a throw; the
// target keeps every byte.
TEST_F(CopyZeroTrackOperation, AFailedReadIsThrownOnTheRealStage) {
  const std::string source = MakeImage("source.img", 512, 2048, 7);
  const std::string target = MakeImage("target.img", 512, 2048, 9);
  OpenOver({{source, 512}, {target, 512}});
  const std::string targetSha = OperationsTesting::Sha256(target);
  std::filesystem::resize_file(source, 512 * 8);
  std::unique_ptr<Ops::CopyZeroTrack> made = real_->MakeCopyZeroTrack(CopyBag(*local_, 0, 1), nullptr);
  auto& impl = dynamic_cast<Ops::CopyZeroTrackImpl&>(*made);
  EXPECT_NE(TestSupport::CodeOf([&] { (void)impl.Run(); }), 0u);
  EXPECT_TRUE(made->Execute().Failed());
  EXPECT_EQ(OperationsTesting::Sha256(target), targetSha);
  CloseLocalComputer();
}

}  // namespace
