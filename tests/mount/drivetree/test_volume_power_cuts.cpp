// Power cuts under a volume handler: a driver's flush of three write
// classes goes through the handler to the disk, moved by the volume's
// start. Every flush reaches the disk as a barrier, every block of the
// volume reads old or new, and no block of a class is new while a block of
// an earlier class is still old; nothing outside the volume changes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fsdrivers/extfs/extfs_driver.h"
#include "mount/drivetree/volume_handlers.h"
#include "tests/fakes/fake_fs_driver.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/mount/drivetree/cut_blocks.h"
#include "tests/mount/drivetree/volume_rig.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace CutBlocks;

constexpr uint64_t kVolumeStart = 96, kVolumeSectors = 256, kImageSectors = 512;

// The power-cut device as the disk below the handler.
class CutDisk : public smart_op_disk {
 public:
  explicit CutDisk(Fdisk::SimpleDisk* device) : device_(device) {
    SetGeometry(device->GetSectorSize(), device->GetMaxAbsSector(), *device->GetMaxLocus());
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return OpInt(op, first, buffer, count);
  }
  Common::Error OpInt(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return device_->IoOp(op, first, buffer, count);
  }
  void* GetEventSink() override { return nullptr; }
  uint32_t GetDeviceId() override { return 1; }
  uint64_t GetStartSector() override { return 0; }

 private:
  Fdisk::SimpleDisk* device_;
};

TestSupport::PartitionSet ReadBlocks(const std::string& image) {
  return CutBlocks::ReadBlocks(image, kVolumeStart, kImageSectors);
}

TEST(VolumePowerCuts, ADriversFlushThroughTheHandlerLandsInClassOrder) {
  TestSupport::TempDir dir("drivetree-cuts");
  const std::string image = dir / "disk.img";
  WriteOldImage(image, kImageSectors);
  TestSupport::PowerCutEdit edit;
  edit.name = "flush through a volume handler";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    CutDisk disk(device.get());
    VolumeMountManager manager;
    VolumeMountManager::VolHandler handler;
    handler.VolCreate(&disk, 'C', VolumeExtent{kVolumeStart, kVolumeSectors});
    handler.VolUnlock();
    const std::string why = WriteBlocksAndFlush(&handler, kVolumeSectors, 0x78F1);
    if (!why.empty()) return why;
    uint64_t writes = 0;
    handler.VolGetWriteCounter(writes);
    return writes == 7 ? "" : "the handler counted " + std::to_string(writes) + " writes";
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"blocks", ReadBlocks}}, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_EQ(report.Writes(), "7 writes, flushes after 2 5 7");
}

// The ext2 driver itself over a volume handler: a new file written and the
// driver flushed through the handler. After any cut the volume's other file
// reads whole, the new one is absent or whole, and e2fsck -fn finds at most
// the counts and bitmap bits of the change's own blocks and inode.
constexpr uint64_t kCutVolumeStart = 64, kCutVolumeSectors = 8192;

TestSupport::PartitionSet ReadExtVolume(const std::string& image, const std::string& keep,
                                        const std::string& fresh) {
  TestSupport::PartitionSet out;
  const std::string cut = image + ".volume";
  TestSupport::RunProgram({"dd", "if=" + image, "of=" + cut, "bs=512", "skip=" + std::to_string(kCutVolumeStart),
                           "count=" + std::to_string(kCutVolumeSectors), "status=none"});
  out.insert(ExtfsTest::DebugfsCat(cut, "/keep") == keep ? "keep whole" : "keep damaged");
  const std::string now = ExtfsTest::DebugfsCat(cut, "/fresh");
  out.insert(now == fresh ? "fresh whole" : now.empty() ? "fresh absent" : "fresh partial");
  static const char* const allowed[] = {"bitmap differences:", "Fix? no", "count wrong", "Padding at end of",
                                        "Unattached inode", "Connect to /lost+found? no", "Filesystem still has errors",
                                        "Inode bitmap differences", "Block bitmap differences"};
  std::istringstream problems(ExtfsTest::FsckProblems(cut));
  std::string line;
  while (std::getline(problems, line)) {
    bool ok = line.find_first_not_of(" \t") == std::string::npos;
    for (const char* a : allowed) ok = ok || line.find(a) != std::string::npos;
    if (!ok) out.insert("e2fsck: " + line);
  }
  std::remove(cut.c_str());
  return out;
}

TEST(VolumePowerCuts, AnExt2FileWrittenThroughTheHandlerIsAbsentOrWhole) {
  TestSupport::TempDir dir("drivetree-ext-cuts");
  const std::string src = dir / "src";
  std::filesystem::create_directories(src);
  const ExtfsTest::Bytes keep = ExtfsTest::Random(9000, 1), fresh = ExtfsTest::Random(25000, 5);
  ExtfsTest::WriteAt(src + "/keep", keep, 0);
  const std::string volume = dir / "volume.img";
  ExtfsTest::Make(volume, kCutVolumeSectors * 512, {"mkfs.ext2", "-b", "1024", "-d", src});
  const std::string image = dir / "disk.img";
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string((kCutVolumeStart + kCutVolumeSectors + 64) * 512), image})
                .status,
            0);
  ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + volume, "of=" + image, "bs=512",
                                     "seek=" + std::to_string(kCutVolumeStart), "conv=notrunc", "status=none"})
                .status,
            0);
  VolumeRig::ScopedProbeRows rows(ProbeRow::kExt, &CreateExtfsHandler);
  const std::string keepText = ExtfsTest::Text(keep), freshText = ExtfsTest::Text(fresh);
  TestSupport::PowerCutEdit edit;
  edit.name = "an ext2 file through a volume handler";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    CutDisk disk(device.get());
    VolumeMountManager manager;
    VolumeMountManager::VolHandler handler;
    handler.VolCreate(&disk, 'C', VolumeExtent{kCutVolumeStart, kCutVolumeSectors});
    handler.VolUnlock();
    rio_dir* opened = nullptr;
    const Common::Error error = handler.OpenDirectory(u"/", opened);
    if (error.Failed()) return "open: " + std::to_string(error.Code());
    std::string why;
    {
      ExtfsTest::EntryOps ops(opened);
      const uint32_t code = ops.Put(u"fresh", fresh);
      if (code != 0) why = "write: " + std::to_string(code);
    }
    delete opened;
    const Common::Error flushed = handler.Flush();
    if (why.empty() && flushed.Failed()) why = "flush: " + std::to_string(flushed.Code());
    return why;
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
      edit, {{"volume", [&](const std::string& img) { return ReadExtVolume(img, keepText, freshText); }}}, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 2u);
}

}  // namespace
