// loader-files end to end: loader areas written by the test into a
// container file that mkfs.fat and mtools made on an sfdisk image, at the
// sectors mshowfat and minfo give; the host lists, prints and rewrites
// their files, and the tools still find the volume sound.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "boot/activation/loader_boot_partition.h"
#include "common/endian.h"
#include "tests/boot/activation/loader_area_builder.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/held_lock.h"
#include "tests/support/process.h"

using TestSupport::Field;
using TestSupport::RunProgram;
using TestSupport::RunResult;

namespace {

constexpr uint64_t kPartitionStart = 2048;
constexpr uint64_t kPartitionSectors = 129024;

uint64_t Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return ~uint64_t(0);
  return std::stoull(m[1]);
}

std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>('a' + (seed + k * 3 + k / 97) % 26);
  return bytes;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class LoaderFilesCommand : public testing::Test {
 protected:
  std::string Tool(const std::vector<std::string>& argv) {
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
    return r.out;
  }
  std::string Mtools() const { return image_ + "@@" + std::to_string(kPartitionStart * 512); }

  // A FAT16 or NTFS partition holding the container file; answers the
  // file's first sector in the partition and its length in sectors, as
  // mshowfat and minfo, or ntfscluster, give them.
  void MakeVolume(bool ntfs, uint64_t& first, uint64_t& sectors) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "64M", image_}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", image_}, std::string("label: dos\nstart=2048, type=") + (ntfs ? "7" : "6") + "\n")
                  .status,
              0);
    const std::string zeros = dir_ / "zeros";
    std::ofstream(zeros, std::ios::binary) << std::string(400 * 512, '\0');
    if (ntfs) {
      const std::string part = dir_ / "ntfs.img";
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kPartitionSectors * 512), part}).status, 0);
      Tool({"mkntfs", "-Q", "-F", "-q", "-p", std::to_string(kPartitionStart), "-H", "255", "-S", "63", part});
      Tool({"ntfscp", "-f", part, zeros, "/X0000001.BIN"});
      const uint64_t spc = Number(Tool({"ntfscluster", "-i", part}), "sectors per cluster +: ([0-9]+)");
      const std::string runs = Tool({"ntfscluster", "-F", "/X0000001.BIN", part});
      std::smatch m;
      ASSERT_TRUE(std::regex_search(runs, m, std::regex("\\n +0 +([0-9]+) +([0-9]+)"))) << runs;
      first = std::stoull(m[1]) * spc;
      sectors = std::stoull(m[2]) * spc;
      Tool({"dd", "if=" + part, "of=" + image_, "bs=512", "seek=" + std::to_string(kPartitionStart), "conv=notrunc",
            "status=none"});
      std::remove(part.c_str());
      return;
    }
    Tool({"mkfs.fat", "-F", "16", "--offset", std::to_string(kPartitionStart), image_,
          std::to_string(kPartitionSectors / 2)});
    Tool({"mmd", "-i", Mtools(), "::/PELMORA"});
    Tool({"mcopy", "-i", Mtools(), zeros, "::/PELMORA/X0000001.BIN"});
    const std::string info = Tool({"minfo", "-i", Mtools(), "::"});
    const uint64_t spc = Number(info, "cluster size: ([0-9]+) sectors");
    const uint64_t reserved = Number(info, "reserved \\(boot\\) sectors: ([0-9]+)");
    const uint64_t fats = Number(info, "fats: ([0-9]+)");
    const uint64_t fatSectors = Number(info, "sectors per fat: ([0-9]+)");
    const uint64_t rootSlots = Number(info, "max available root directory slots: ([0-9]+)");
    const std::string chain = Tool({"mshowfat", "-i", Mtools(), "::/PELMORA/X0000001.BIN"});
    const uint64_t cluster = Number(chain, "<([0-9]+)-");
    const uint64_t last = Number(chain, "-([0-9]+)>");
    ASSERT_EQ(chain.find(' ', chain.find('<')), std::string::npos) << "the container is not one run: " << chain;
    first = reserved + fats * fatSectors + rootSlots * 32 / 512 + (cluster - 2) * spc;
    sectors = (last - cluster + 1) * spc;
  }

  // The loader record in sector 0 naming `lba` on drive 0x80.
  void WriteRecord(uint32_t lba) {
    TestSupport::FileSimpleDisk disk(image_, {512, true});
    std::vector<uint8_t> sector(512);
    disk.IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1);
    std::fill(sector.begin() + 0x1AA, sector.begin() + 0x1B8, 0);
    Common::PutLE32(sector.data() + 0x1AA, lba);
    sector[0x1B2] = 0x80;
    Common::PutLE16(sector.data() + 0x1B6, 14);
    uint8_t sum = 0;
    for (size_t i = 0x1AA; i < 0x1B8; ++i) sum = static_cast<uint8_t>(sum + sector[i]);
    sector[0x1B4] = static_cast<uint8_t>(0x100 - sum);
    disk.IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1);
  }

  RunResult Host(std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_, "loader-files"});
    return RunProgram(args);
  }
  std::string Sha256() { return RunProgram({"sha256sum", image_}).out.substr(0, 64); }
  // fsck.fat -n, or ntfsfix -n, over a copy of the partition: empty when
  // it finds the volume sound.
  std::string Complaints(bool ntfs) {
    const std::string part = dir_ / "part.img";
    Tool({"dd", "if=" + image_, "of=" + part, "bs=512", "skip=" + std::to_string(kPartitionStart),
          "count=" + std::to_string(kPartitionSectors), "status=none"});
    const RunResult r = ntfs ? RunProgram({"ntfsfix", "-n", part}) : RunProgram({"fsck.fat", "-n", part});
    std::remove(part.c_str());
    return r.status == 0 ? std::string() : r.out + r.err;
  }

  TestSupport::TempDir dir_{"corvane-loaderfiles"};
  std::string image_ = dir_ / "disk.img";
};

TEST_F(LoaderFilesCommand, ListsPrintsAndRewritesOnFatAndNtfs) {
  struct Case {
    bool ntfs;
    uint16_t spb;
    bool two;
  };
  for (const Case c : {Case{false, 4, false}, Case{false, 1, true}, Case{true, 8, true}}) {
    SCOPED_TRACE(testing::Message() << (c.ntfs ? "NTFS" : "FAT16") << ", spb " << c.spb
                                    << (c.two ? ", two copies" : ", one copy"));
    std::remove(image_.c_str());
    uint64_t first = 0, sectors = 0;
    MakeVolume(c.ntfs, first, sectors);
    if (HasFatalFailure()) return;
    TestSupport::LoaderAreaLayout layout;
    layout.partitionStart = kPartitionStart;
    layout.bootIndex = static_cast<uint32_t>(first);
    layout.firstCopyBase = static_cast<uint32_t>(first + 8);
    layout.sectorsPerBlock = c.spb;
    layout.twoCopies = c.two;
    layout.files = {{Field("PELMORA", "CFG"), Bytes(700, 1)},
                    {Field("KERNEL", "DAT"), Bytes(5000, 2)},
                    {Field("MBR", "DAT"), Bytes(512, 3)}};
    // One copy rewrites into free blocks of the area: the first file owns
    // two blocks past its bytes.
    if (!c.two) layout.files[0].blocks = 3;
    {
      auto disk = boost::make_shared<TestSupport::FileSimpleDisk>(image_, TestSupport::FileSimpleDisk::Options{512, true});
      LoaderActivator::PartitionWindow partition(disk, kPartitionStart, kPartitionSectors, true);
      const TestSupport::LoaderAreaPlan plan = TestSupport::LoaderAreaBuilder::Write(partition, layout);
      ASSERT_LE(plan.sectorsUsed, first + sectors);
    }
    WriteRecord(static_cast<uint32_t>(kPartitionStart + first));
    EXPECT_EQ(Complaints(c.ntfs), "");

    const RunResult listed = Host({});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const char* name : {"PELMORA.CFG", "KERNEL.DAT", "MBR.DAT"})
      EXPECT_NE(listed.out.find(name), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(c.two ? "2 copies" : "1 copy"), std::string::npos) << listed.out;
    const RunResult json = Host({"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find(std::string("\"copies\": ") + (c.two ? "2" : "1")), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("{\"name\": \"KERNEL.DAT\", \"size\": 5000, \"first_block\": " +
                            std::to_string(!c.two ? 4 : c.spb == 1 ? 3 : 2)),
              std::string::npos)
        << json.out;

    const RunResult cat = Host({"--cat", "pelmora.cfg"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, Text(layout.files[0].bytes));

    // Without --commit nothing is written.
    const std::string local = dir_ / "new.cfg";
    const std::vector<uint8_t> replacement = Bytes(c.spb * 512 - 3, 9);
    std::ofstream(local, std::ios::binary) << Text(replacement);
    const std::string before = Sha256();
    const RunResult dry = Host({"--put", "pelmora.cfg=" + local});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("nothing written"), std::string::npos) << dry.out;
    EXPECT_EQ(Sha256(), before);

    // Past the blocks the file has (with one copy, past the free blocks):
    // refused, nothing written.
    const std::string big = dir_ / "big.cfg";
    const size_t capacity = c.two ? (700 + c.spb * 512 - 1) / (c.spb * 512) * (c.spb * 512) : 2 * c.spb * 512;
    std::ofstream(big, std::ios::binary) << std::string(capacity + 1, 'x');
    const RunResult tooBig = Host({"--put", "pelmora.cfg=" + big, "--commit"});
    EXPECT_EQ(tooBig.status, 1);
    EXPECT_NE(tooBig.err.find("The disk is full."), std::string::npos) << tooBig.err;
    EXPECT_EQ(Sha256(), before);

    // Another program reading the disk: the rewrite holds it as a commit
    // does, so it is refused and writes nothing.
    {
      const TestSupport::HeldLock held(image_, false);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!TestSupport::LockedElsewhere(image_) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      ASSERT_TRUE(TestSupport::LockedElsewhere(image_));
      const RunResult busy = RunProgram({"env", "CORVANE_DISK_LOCK_SECONDS=0", CORVANE_TEST_HOST, "--lib",
                                         CORVANE_TEST_REAL_PLUGIN, "--image", image_, "loader-files", "--put",
                                         "pelmora.cfg=" + local, "--commit"});
      EXPECT_EQ(busy.status, 1) << busy.out;
      EXPECT_NE(busy.err.find("is in use by another program"), std::string::npos) << busy.err;
      EXPECT_EQ(Sha256(), before);
    }

    const RunResult put = Host({"--put", "pelmora.cfg=" + local, "--commit"});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_NE(Sha256(), before);
    const RunResult again = Host({"--cat", "PELMORA.CFG"});
    EXPECT_EQ(again.out, Text(replacement));
    // A shorter file keeps only its new bytes.
    std::ofstream(local, std::ios::binary) << "timeout 3\n";
    EXPECT_EQ(Host({"--put", "pelmora.cfg=" + local, "--commit"}).status, 0);
    EXPECT_EQ(Host({"--cat", "pelmora.cfg"}).out, "timeout 3\n");
    // With one copy each rewrite took the lowest free blocks: the
    // replacement block 2, the short file the old block 1 again.
    if (!c.two) EXPECT_NE(Host({"--json"}).out.find("{\"name\": \"PELMORA.CFG\", \"size\": 10, \"first_block\": 1}"),
                          std::string::npos);
    EXPECT_EQ(Host({"--cat", "kernel.dat"}).out, Text(layout.files[1].bytes));
    EXPECT_EQ(Complaints(c.ntfs), "");
  }
}

TEST_F(LoaderFilesCommand, WithoutARecordNamesTheImage) {
  uint64_t first = 0, sectors = 0;
  MakeVolume(false, first, sectors);
  if (HasFatalFailure()) return;
  const std::string before = Sha256();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--cat", "pelmora.cfg"}, {"--json"}}) {
    const RunResult r = Host(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("MBR is not Pelmora"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(image_), std::string::npos) << r.err;
  }
  const RunResult both = Host({"--cat", "a", "--put", "a=b"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(Sha256(), before);
}

}  // namespace
