// Power cuts over the chain-loading record on a device whose cache holds
// every write until a flush: sector 0 is the old one or the new one whole,
// sfdisk reads the same table either way, and success comes only after a
// flush. On a 4096-byte sector the bytes past 511 stay as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "boot/loader_location.h"
#include "boot/workspace/zo2_disk_info.h"
#include "common/error.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"
#include "tests/support/track_disk.h"

namespace {

std::string Head(const std::string& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string data(bytes, '\0');
  in.read(&data[0], static_cast<std::streamsize>(bytes));
  return data;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// The table is laid out in 512-byte units; what matters on a larger sector
// is that sector 0 keeps it.
std::string MakeImage(const TestSupport::TempDir& dir, uint32_t sectorSize) {
  const std::string image = dir.Path() + "/disk" + std::to_string(sectorSize) + ".img";
  { std::ofstream(image, std::ios::binary); }
  std::filesystem::resize_file(image, 16u << 20);
  const TestSupport::RunResult made = TestSupport::RunProgram(
      {"sfdisk", "-q", "--no-reread", image},
      "label: dos\nlabel-id: 0x0badf00d\nstart=256, size=1024, type=83, bootable\n");
  EXPECT_EQ(made.status, 0) << made.err;
  return image;
}

TEST(BootRecordPowerCuts, SectorZeroIsOldOrNewWholeAndSuccessWaitsForTheFlush) {
  const TestSupport::TempDir dir("corvane-boot-record-cuts");
  const std::string image = MakeImage(dir, 512);
  // Sector 0's code and block, and the table as sfdisk lists it.
  const TestSupport::PowerCutReader record{"sector 0",
                                           [](const std::string& path) {
                                             return TestSupport::PartitionSet{Hex(Head(path, 512))};
                                           }};
  const TestSupport::PowerCutReader table{"sfdisk", &TestSupport::SfdiskJsonPartitions};
  TestSupport::PowerCutEdit edit;
  edit.name = "chain record";
  edit.image = image;
  edit.writeCache = true;
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    const Common::Error done = qir::WriteChainRecord(*device, 256, 0x80, nullptr, true);
    return done.Failed() ? "the record failed: " + std::to_string(done.Code()) : "";
  };
  edit.verify = [](const std::string& path) -> std::string {
    const std::string sector = Head(path, 512);
    const auto read = LoaderActivator::ReadLocationRecord(reinterpret_cast<const uint8_t*>(sector.data()), 512);
    if (!read || read->startSector != 256 || read->driveNumber != 0x80) return "no valid record";
    return "";
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {record, table});
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(report.writes, 1u) << report.Writes();
  EXPECT_EQ(report.barriers, std::vector<size_t>{1}) << report.Writes();
}

TEST(BootRecordPowerCuts, ALargeSectorKeepsItsBytesPast511AndASmallOneIsRefused) {
  const TestSupport::TempDir dir("corvane-boot-record-sectors");
  const std::string image = MakeImage(dir, 4096);
  // Bytes past the classic sector that a short write would lose.
  {
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(1000);
    out << "kept past 511";
  }
  const std::string before = Head(image, 4096);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(4096)));
  ASSERT_FALSE(qir::WriteChainRecord(*device, 32, 0x81, nullptr, true).Failed());
  const std::string after = Head(image, 4096);
  EXPECT_EQ(after.substr(440), before.substr(440));
  EXPECT_EQ(after.compare(0, 426, reinterpret_cast<const char*>(qir::ChainLoaderProgram()), 426), 0);
  const auto read = LoaderActivator::ReadLocationRecord(reinterpret_cast<const uint8_t*>(after.data()), 512);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->startSector, 32u);
  EXPECT_EQ(read->driveNumber, 0x81);
  EXPECT_EQ(TestSupport::ToolOutput({"sfdisk", "--disk-id", image}), "0x0badf00d\n");

  const std::string small = dir.Path() + "/small.img";
  { std::ofstream(small, std::ios::binary) << std::string(4096, 'x'); }
  const Fdisk::WiseObject<Fdisk::SimpleDisk> tiny(new TestSupport::FileSimpleDisk(small, TestSupport::ScratchDisk(256)));
  EXPECT_EQ(qir::WriteChainRecord(*tiny, 32, 0x80, nullptr, true).Code(), 0x100404u);
  EXPECT_EQ(Head(small, 4096), std::string(4096, 'x'));

  // A read that fails is answered as it came, and nothing is written.
  TestSupport::TrackDisk failing(device, 4096, 63);
  failing.failReads = true;
  EXPECT_EQ(qir::WriteChainRecord(failing, 64, 0x80, nullptr, true).Code(), TestSupport::TrackDisk::kInjectedFailure);
  EXPECT_EQ(failing.Count(Fdisk::DiskOp::Write), 0u);
  EXPECT_EQ(Head(image, 4096), after);
}

}  // namespace
