// Power cuts over a workspace partition's sector writes (and a disk's), on
// a device whose cache holds every write until a flush: each sector of the
// partition is the old one or the new one whole, nothing outside the
// partition changes, the table reads the same in sfdisk, and each write
// answers success only once a flush covers it (the sector device made for
// one call goes with the call).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "boot/workspace/zo2_disk_info.h"
#include "boot/workspace/zo2_partition_info.h"
#include "common/error.h"
#include "engine/core/base/log.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_digest.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::WiseObject;

struct Layout {
  const char* name;
  uint32_t sectorSize;
  // sfdisk's script, or fdisk's on a larger sector; the one partition
  // starts at `start` and holds `size` sectors of `sectorSize`.
  const char* script;
  uint64_t start;
  uint64_t size;
  // The same sectors written through the disk instead.
  bool throughDisk;
};

// Transfers the edit makes, relative to the partition's first sector.
struct Transfer {
  uint64_t first;
  uint64_t count;
};

const std::vector<Layout> kLayouts{
    {"dos", 512, "label: dos\nstart=2048, size=1024, type=83\n", 2048, 1024, false},
    {"gpt", 512, "label: gpt\nstart=2048, size=1024, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n", 2048, 1024, false},
    {"dos on 4096-byte sectors", 4096, "o\nn\np\n1\n256\n383\nw\n", 256, 128, false},
    {"dos, through the disk", 512, "label: dos\nstart=2048, size=1024, type=83\n", 2048, 1024, true},
};

class PartitionTransferPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  std::string MakeImage(const Layout& layout) {
    const std::string image = dir / "disk.img";
    { std::ofstream(image, std::ios::binary); }
    std::filesystem::resize_file(image, (layout.start + layout.size + 64) * layout.sectorSize);
    const TestSupport::RunResult made =
        layout.sectorSize == 512
            ? TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", image}, layout.script)
            : TestSupport::RunProgram({PlatformTest::SbinTool("fdisk"), "-b", std::to_string(layout.sectorSize), image},
                                      layout.script);
    EXPECT_EQ(made.status, 0) << made.err;
    return image;
  }

  // The partition at `start` of a fresh computer over `device`, as the
  // workspace of a computer that allows writes hands it out.
  std::unique_ptr<qir::zo2_partition_info> PartitionOver(const std::string& image,
                                                         const WiseObject<Fdisk::SimpleDisk>& device,
                                                         uint64_t start) {
    const ComputerTests::ImageDisk& disk = Over(image, device);
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(disk, start);
    const WiseObject<Fdisk::DeviceImpl> engineDevice = Device(disk.disk->GetId());
    if (!portion || !engineDevice) return nullptr;
    return std::unique_ptr<qir::zo2_partition_info>(new qir::zo2_partition_info(
        Fdisk::WeakObject<Fdisk::ComputerImpl>(computer), engineDevice->GetHandle(), portion->GetHandle(), true, 1));
  }
  // A write of the edit: relative to the partition, through it or through
  // its disk.
  std::function<Common::Error(uint64_t first, void* buffer, uint64_t count)> WriterOver(
      const std::string& image, const WiseObject<Fdisk::SimpleDisk>& device, const Layout& layout) {
    if (!layout.throughDisk) {
      const std::shared_ptr<qir::zo2_partition_info> partition = PartitionOver(image, device, layout.start);
      if (!partition) return nullptr;
      return [partition](uint64_t first, void* buffer, uint64_t count) {
        return partition->transfer_sectors(qir::SectorOps::kWrite, first, buffer, count);
      };
    }
    const ComputerTests::ImageDisk& disk = Over(image, device);
    const WiseObject<Fdisk::DeviceImpl> engineDevice = Device(disk.disk->GetId());
    if (!engineDevice) return nullptr;
    const std::shared_ptr<qir::zo2_disk_info> whole(
        new qir::zo2_disk_info(Fdisk::WeakObject<Fdisk::ComputerImpl>(computer), engineDevice->GetHandle(), true, 1));
    const uint64_t start = layout.start;
    return [whole, start](uint64_t first, void* buffer, uint64_t count) {
      return whole->transfer_sectors(qir::SectorOps::kWrite, start + first, buffer, count);
    };
  }
};

// Sectors of a pattern no two transfers share, so a sector left over from
// another write would show.
std::string Pattern(uint64_t first, uint64_t count, uint32_t sectorSize) {
  std::string bytes(count * sectorSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((first * 131 + i * 7 + i / sectorSize) & 0xFF);
  return bytes;
}

TEST_F(PartitionTransferPowerCuts, EachSectorIsOldOrNewAndEachWriteWaitsForItsFlush) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::string image = MakeImage(layout);
    const uint32_t bytes = layout.sectorSize;
    // The partition's first sector, a run inside it and its last sector,
    // each a write of its own.
    const std::vector<Transfer> transfers{{0, 1}, {5, 6}, {layout.size - 1, 1}};
    // The partition with a sector of margin on either side, a text per
    // sector: a write that strayed shows as a changed margin.
    const uint64_t from = layout.start - 1;
    const uint64_t to = layout.start + layout.size + 1;
    const TestSupport::PowerCutReader sectors{
        "sectors", [from, to, bytes](const std::string& path) {
          TestSupport::PartitionSet set;
          for (uint64_t s = from; s < to; ++s)
            set.insert(std::to_string(s) + " " + TestSupport::FileRangeSha256(path, s * bytes, bytes));
          return set;
        }};
    const TestSupport::PowerCutReader table{"sfdisk", &TestSupport::SfdiskJsonPartitions};
    const std::string outsideBefore = TestSupport::FileRangeBytes(image, 0, layout.start * bytes);
    const std::string tableBefore = TestSupport::ToolOutput({"sfdisk", "--json", image});

    TestSupport::PowerCutEdit edit;
    edit.name = std::string("partition writes, ") + layout.name;
    edit.image = image;
    edit.sectorSize = bytes;
    edit.writeCache = true;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      const auto write = WriterOver(image, device, layout);
      if (!write) return "no partition at " + std::to_string(layout.start);
      for (const Transfer& t : transfers) {
        std::string data = Pattern(t.first, t.count, bytes);
        const Common::Error done = write(t.first, &data[0], t.count);
        if (done.Failed()) return "the write at " + std::to_string(t.first) + " failed: " + Fdisk::Log::ErrorToString(done);
      }
      return "";
    };
    edit.verify = [&](const std::string& path) -> std::string {
      for (const Transfer& t : transfers)
        if (TestSupport::FileRangeBytes(path, (layout.start + t.first) * bytes, t.count * bytes) !=
            Pattern(t.first, t.count, bytes))
          return "the write at " + std::to_string(t.first) + " is not on the image";
      if (TestSupport::FileRangeBytes(path, 0, layout.start * bytes) != outsideBefore)
        return "the sectors before the partition changed";
      if (TestSupport::ToolOutput({"sfdisk", "--json", path}) != tableBefore) return "the table changed";
      return "";
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {sectors, table});
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(report.writes, transfers.size()) << report.Writes();
    // One flush behind each write: a cut loses at most the write it fell in.
    EXPECT_EQ(report.barriers, (std::vector<size_t>{1, 2, 3})) << report.Writes();
  }
}

// Writes the partition cannot hold are refused before anything reaches
// the device.
TEST_F(PartitionTransferPowerCuts, AWritePastThePartitionsEndFailsAndWritesNothing) {
  const Layout& layout = kLayouts.front();
  const std::string image = MakeImage(layout);
  const std::string before = TestSupport::FileSha256(image);
  const std::vector<Transfer> cases{{layout.size - 1, 2}, {layout.size, 1}, {UINT64_MAX, 1}};
  for (const Transfer& c : cases) {
    SCOPED_TRACE(c.first);
    auto* cut = new TestSupport::PowerCutDisk(
        WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(layout.sectorSize))));
    const WiseObject<Fdisk::SimpleDisk> device(cut);
    const std::unique_ptr<qir::zo2_partition_info> partition = PartitionOver(image, device, layout.start);
    ASSERT_TRUE(partition);
    std::string data = Pattern(0, c.count, layout.sectorSize);
    EXPECT_TRUE(partition->transfer_sectors(qir::SectorOps::kWrite, c.first, &data[0], c.count).Failed());
    EXPECT_TRUE(cut->Writes().empty());
    EXPECT_EQ(TestSupport::FileSha256(image), before);
  }
}

}  // namespace
