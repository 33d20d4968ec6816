// Power cuts over the first write after write-through is switched on: the
// kept sectors and the write itself land in any prefix (and any subset
// between barriers); every sector of the volume ends old or new.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount/drivetree/mem_buffered_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kSectors = 512;

// One entry per sector: its number and first byte.
TestSupport::PartitionSet SectorValues(const std::string& image) {
  TestSupport::PartitionSet set;
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> bytes(kSectors * 512);
  if (fd < 0 || pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) close(fd);
    return set;
  }
  close(fd);
  for (uint64_t s = 0; s < kSectors; ++s) {
    bool uniform = true;
    for (size_t b = 1; b < 512; ++b) uniform = uniform && bytes[s * 512 + b] == bytes[s * 512];
    set.insert("sector " + std::to_string(s) + (uniform ? " = " + std::to_string(bytes[s * 512]) : " torn"));
  }
  return set;
}

TEST(KeptWritesPowerCuts, EverySectorEndsOldOrNew) {
  TestSupport::TempDir dir;
  const std::string image = dir / "volume.img";
  {
    std::vector<uint8_t> sector(512);
    std::ofstream out(image, std::ios::binary);
    for (uint64_t s = 0; s < kSectors; ++s) {
      memset(sector.data(), static_cast<int>(s % 200), sector.size());
      out.write(reinterpret_cast<const char*>(sector.data()), 512);
    }
  }
  TestSupport::PowerCutEdit edit;
  edit.name = "first write after write-through";
  edit.image = image;
  // Every subset of the writes between two barriers lands as well.
  edit.writeCache = true;
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    Mount::MemBufferedDisk buffered(device.get());
    uint8_t data[40 * 512];
    // What the kernel wrote while browsing: scattered and a long run.
    for (uint64_t s : {5u, 6u, 7u, 40u}) {
      memset(data, 0xC8, 512);
      if (buffered.IoOp(Fdisk::DiskOp::Write, s, data, 1).Failed()) return "kept write failed";
    }
    memset(data, 0xC9, sizeof data);
    if (buffered.IoOp(Fdisk::DiskOp::Write, 100, data, 40).Failed()) return "kept run failed";
    buffered.EnableWriteThrough();
    memset(data, 0xCA, 2 * 512);
    if (buffered.IoOp(Fdisk::DiskOp::Write, 300, data, 2).Failed()) return "the first write failed";
    if (buffered.KeptSectors() != 0) return "sectors still kept";
    return Fdisk::FlushWrites(buffered).Failed() ? "flush failed" : "";
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"sectors", &SectorValues}});
  EXPECT_EQ(report.sectors, (std::vector<std::string>{"5+3", "40+1", "100+32", "132+8", "300+2"}));
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_EQ(report.Windows(), "none");
}

}  // namespace
