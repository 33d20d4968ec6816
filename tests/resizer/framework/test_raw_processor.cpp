// The raw processor over images laid out by sfdisk and made by mkfs.ext2,
// mkfs.fat and mkntfs, checked with cmp, e2fsck, fsck.fat, minfo and ntfsfix; its format,
// sector-size conversion, overlapping moves and boot-sector patch under
// power cuts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/platform/simple_disk_relative.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/framework/raw_processor.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using namespace resizer;
using namespace RawImageSupport;
using TestSupport::FileSimpleDisk;
using TestSupport::RunProgram;
using TestSupport::ToolOutput;

// Feeds the partition script to sfdisk on standard input; the flags keep it from involving the
// kernel, as the image is a plain file. A failed ASSERT here leaves just this helper, so the
// calling test carries on with the failure recorded.
void Sfdisk(const std::string& image, const std::string& script) {
  const TestSupport::RunResult r = RunProgram({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, script);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Puts a file system image into `image` at sector `start`.
void Place(const std::string& fs, const std::string& image, uint64_t start) {
  // The whole file is written, so it must be no longer than the region set aside for it. `start`
  // counts 512-byte sectors, as in the other helpers here.
  const std::vector<uint8_t> bytes = TestSupport::FileByteVector(fs);
  WriteBytes(image, start * 512, bytes);
}

// A region of an image as a file of its own, for the checking tools.
std::string Extract(const TestSupport::TempDir& dir, const std::string& image, uint64_t start, uint64_t sectors,
                    const std::string& name) {
  const std::string out = dir / name;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a tool opens it. The bytes from ReadBytes live just as long, which keeps the pointer valid
  // during the write.
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(ReadBytes(image, start * 512, sectors * 512).data()),
                                             static_cast<std::streamsize>(sectors * 512));
  return out;
}

// The two numbers after -i are the bytes cmp skips in each file. Any status but 0 gives false, so
// an unreadable file counts as a difference too.
bool SameRange(const std::string& a, uint64_t startA, const std::string& b, uint64_t startB, uint64_t sectors) {
  const TestSupport::RunResult r =
      RunProgram({"cmp", "-n", std::to_string(sectors * 512),
                  "-i", std::to_string(startA * 512) + ":" + std::to_string(startB * 512), a, b});
  return r.status == 0;
}

// sha256sum prints 64 hex digits and then the file name; the cut drops the name.
std::string Sha256(const std::string& path) { return ToolOutput({"sha256sum", path}).substr(0, 64); }

class RawProcessor : public ::testing::Test {
 protected:
  // Runs for each test, so registering again in the same process has to be harmless.
  RawProcessor() { RegisterProcessors(); }
  TestSupport::TempDir dir_{"corvane-raw-copy"};
  // Kind 0 asks for the raw copy. The kind of the copied file system comes from the source record
  // instead.
  OperationParameters raw_{0};
};

TEST_F(RawProcessor, AnExt2CopyToAnotherPartitionAndAnotherImagePassesE2fsck) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img", fs = dir_ / "ext2.img";
  Truncate(a, 64ull << 20);
  Truncate(b, 32ull << 20);
  Sfdisk(a, "label: dos\nstart=2048, size=20480, type=83\nstart=24576, size=20480, type=83\n");
  Sfdisk(b, "label: dos\nstart=4096, size=20480, type=83\n");
  // mkfs.ext2 takes this size in KiB, so 10240 is 20480 sectors and the file system fills its
  // partition exactly.
  ToolOutput({"mkfs.ext2", "-q", "-F", fs, "10240"});
  Place(fs, a, 2048);
  FileSimpleDisk diskA(a, TestSupport::ScratchDisk(512)), diskB(b, 512, true);

  struct Case {
    const char* name;
    FileSimpleDisk* target;
    std::string image;
    uint64_t start;
  } cases[] = {{"same image", &diskA, a, 24576}, {"second image", &diskB, b, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source names kind 6 and the target kind 0, so the 6 expected in the target below can
    // only come through the copy.
    const PartitionInformation source = Region(&diskA, 2048, 20480, 6);
    PartitionInformation destination = Region(c.target, c.start, 20480, 0);
    uint8_t damaged = 0;
    const Common::Error error = Resize(destination, source, raw_, &damaged);
    ASSERT_FALSE(error.Failed()) << TextOf(error);
    // The copy keeps the copied file system's kind.
    EXPECT_EQ(destination.FSType, 6u);
    EXPECT_EQ(destination.FSSize, 20480u);
    EXPECT_EQ(destination.Start, c.start);
    // Compares the whole region, free blocks included, since a raw copy does not tell used blocks
    // from unused ones.
    EXPECT_TRUE(SameRange(a, 2048, c.image, c.start, 20480));
    const std::string copy = Extract(dir_, c.image, c.start, 20480, std::string(c.name) + ".ext2");
    // -f makes e2fsck check a file system that is marked clean, which it would otherwise skip; -n
    // keeps it from changing anything.
    const TestSupport::RunResult check = RunProgram({"e2fsck", "-fn", copy}, "");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

TEST_F(RawProcessor, AOneSectorMoveUpOnOneDriveCopiesBackwards) {
  const std::string image = dir_ / "move.img";
  Truncate(image, 8000 * 512);
  const std::vector<uint8_t> data = Pattern(3000 * 512, 11);
  WriteBytes(image, 1000 * 512, data);
  FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
  const PartitionInformation source = Region(&disk, 1000, 3000, 0);
  // The target region has one sector more than the source. Sectors 1001 to 3999 belong to both
  // places, so copying in pieces from the start would overwrite source data not yet read.
  PartitionInformation destination = Region(&disk, 1001, 3001, 0);
  uint8_t damaged = 0;
  ASSERT_FALSE(Resize(destination, source, raw_, &damaged).Failed());
  // As a copy through a separate buffer gives it.
  EXPECT_EQ(ReadBytes(image, 1001 * 512, 3000 * 512), data);
  // Pieces go from the end towards the start.
  std::vector<uint64_t> writes;
  for (const FileSimpleDisk::Request& r : disk.Requests())
    if (r.op == Fdisk::DiskOp::Write) writes.push_back(r.first);
  // If the copy fits in one write, the loop below has nothing to compare; the data check above
  // still holds.
  ASSERT_GE(writes.size(), 1u);
  for (size_t i = 1; i < writes.size(); ++i) EXPECT_LT(writes[i], writes[i - 1]);

  // Moving down runs forwards and gives the same data.
  disk.ClearRequests();
  PartitionInformation down = Region(&disk, 500, 3000, 0);
  // The first move overwrote most of the original place, so the second one starts from the copy at
  // 1001. Its target, 500 to 3499, overlaps that source from below.
  const PartitionInformation moved = Region(&disk, 1001, 3000, 0);
  ASSERT_FALSE(Resize(down, moved, raw_, &damaged).Failed());
  EXPECT_EQ(ReadBytes(image, 500 * 512, 3000 * 512), data);
}

// A copy onto an overlapping place of its own image, with source and target
// reached through different device objects: two opened on the one file, two
// windows onto one device, and a view whose sector s is the device's s - 100
// beside the device itself. Whichever objects carry it, the target ends up
// holding the source's old bytes.
TEST_F(RawProcessor, AnOverlappingCopyThroughTwoDeviceObjectsOnOneImageKeepsTheSource) {
  // The largest shift is 15000 sectors. Down, the target starts at 1000, still inside both
  // windows; up, it ends at 61000, within the image's 76000 sectors.
  constexpr uint64_t kStart = 16000, kLength = 30000;
  const std::string image = dir_ / "one.img";
  Truncate(image, (kStart + 2 * kLength) * 512);
  const Fdisk::WiseObject<FileSimpleDisk> base(new FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(base);
  FileSimpleDisk second(image, TestSupport::ScratchDisk(512));
  Fdisk::ContiguousDisk low(device, 500, kStart + kLength), high(device, 250, kStart + 2 * kLength - 250);
  Fdisk::SimpleDiskRelative view(device, 100);
  // Adding an offset to a device sector gives the sector on that object. For a window that starts
  // at 500 the offset is 0 - 500ull, which wraps, and the unsigned sum wraps back: 16000 becomes
  // 15500. On the view 16000 becomes 16100.
  struct Pair {
    const char* name;
    Fdisk::SimpleDisk* source;
    uint64_t sourceOffset;  // the device's sector 0 on the object
    Fdisk::SimpleDisk* target;
    uint64_t targetOffset;
  } pairs[] = {{"two objects on one file", base.get(), 0, &second, 0},
               {"two windows onto one device", &low, 0 - 500ull, &high, 0 - 250ull},
               {"a view and its device", &view, 100, base.get(), 0}};
  // One sector each way gives the greatest overlap, and half the length leaves 15000 sectors
  // shared.
  const int64_t shifts[] = {1, -1, static_cast<int64_t>(kLength / 2), -static_cast<int64_t>(kLength / 2)};
  uint32_t seed = 20;
  for (const Pair& pair : pairs) {
    for (const int64_t shift : shifts) {
      SCOPED_TRACE(std::string(pair.name) + ", by " + std::to_string(shift));
      // A new seed for each round, so bytes left by an earlier copy cannot pass for the expected
      // ones.
      const std::vector<uint8_t> data = Pattern(kLength * 512, seed++);
      WriteBytes(image, kStart * 512, data);
      // A negative shift turns into a large unsigned value and the sum wraps to the right sector:
      // 16000 and -1 give 15999.
      const uint64_t target = kStart + shift;
      const PartitionInformation source = Region(pair.source, kStart + pair.sourceOffset, kLength, 0);
      PartitionInformation destination = Region(pair.target, target + pair.targetOffset, kLength, 0);
      uint8_t damaged = 0;
      const Common::Error error = Resize(destination, source, raw_, &damaged);
      ASSERT_FALSE(error.Failed()) << TextOf(error);
      EXPECT_EQ(damaged, 0u);
      EXPECT_TRUE(ReadBytes(image, target * 512, kLength * 512) == data);
    }
  }
}

TEST_F(RawProcessor, FiveHundredTwelveByteSectorsToFourKilobyteSectors) {
  const std::string small = dir_ / "small.img", large = dir_ / "large.img";
  Truncate(small, 2000 * 512);
  Truncate(large, 300ull * 4096);
  // 1001 sectors are 512512 bytes, 125 target sectors and one eighth, so the copy takes 126 and
  // has to fill up the last one.
  const std::vector<uint8_t> data = Pattern(1001 * 512, 5);
  WriteBytes(small, 100 * 512, data);
  // A filler other than zero tells sectors the copy cleared from sectors it left alone.
  WriteBytes(large, 0, std::vector<uint8_t>(300 * 4096, 0xEE));
  FileSimpleDisk from(small, 512, false);
  FileSimpleDisk to(large, TestSupport::ScratchDisk(4096));
  const PartitionInformation source = Region(&from, 100, 1001, 0);
  PartitionInformation destination = Region(&to, 10, 200, 0);
  uint8_t damaged = 0;
  const Common::Error error = Resize(destination, source, raw_, &damaged);
  ASSERT_FALSE(error.Failed()) << TextOf(error);
  EXPECT_EQ(destination.FSSize, 126u);
  EXPECT_EQ(destination.SectorSize, 4096u);
  const std::vector<uint8_t> written = ReadBytes(large, 10 * 4096, 126 * 4096);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), written.begin()));
  // The last destination sector holds one source sector and seven zeros.
  EXPECT_TRUE(std::all_of(written.begin() + 1001 * 512, written.end(), [](uint8_t v) { return v == 0; }));
  // Nothing beyond the 126 sectors changed.
  const std::vector<uint8_t> after = ReadBytes(large, 136 * 4096, 4096);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t v) { return v == 0xEE; }));
}

TEST_F(RawProcessor, SectorSizeConversionsTheCopiedKindRefuses) {
  const std::string small = dir_ / "small.img", large = dir_ / "large.img";
  Truncate(small, 4000 * 512);
  Truncate(large, 600ull * 4096);
  FileSimpleDisk from(small, 512, false);
  FileSimpleDisk to(large, TestSupport::ScratchDisk(4096));
  // The kind decides first: 10 is refused although its blocks of 8 sectors are exactly 4096 bytes,
  // while 5 with the same blocks is copied and reports blocks of one sector. Kind 5 with 1024-byte
  // blocks is refused, as they are smaller than a target sector. Kind 0 is copied with one-sector
  // blocks.
  struct Case {
    uint32_t kind;
    uint32_t blockSize;
    uint32_t code;  // 0: copied
    uint32_t reportedBlockSize;
  } cases[] = {{10, 8, 0x7002D, 0}, {13, 1, 0x7002D, 0}, {5, 8, 0, 1}, {5, 2, 0x7002D, 0}, {0, 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " blocks of " << c.blockSize);
    PartitionInformation source = Region(&from, 0, 4000, c.kind);
    source.BlockSize = c.blockSize;
    source.BlockCount = 4000 / c.blockSize;
    // 4000 small sectors need 500 large ones, so 600 are enough and a refusal cannot come from
    // lack of room.
    PartitionInformation destination = Region(&to, 0, 600, 0);
    uint8_t damaged = 0;
    const Common::Error error = Resize(destination, source, raw_, &damaged);
    EXPECT_EQ(error.Code(), c.code);
    if (c.code == 0x7002D) {
      EXPECT_EQ(TextOf(error), "Sector size mismatch.");
    }
    if (c.code == 0 && c.kind != 0) {
      EXPECT_EQ(destination.BlockSize, c.reportedBlockSize);
    }
  }
  // A destination too small is "Resize impossible".
  PartitionInformation source = Region(&from, 0, 4000, 0);
  // 400 sectors are fewer than the 500 the copy needs.
  PartitionInformation tiny = Region(&to, 0, 400, 0);
  uint8_t damaged = 0;
  EXPECT_EQ(Resize(tiny, source, raw_, &damaged).Code(), 0x70008u);
}

// A FAT volume whose record names its kind gets its new place written into
// its boot sector (and the FAT32 backup) when it is copied.
TEST_F(RawProcessor, AFatCopyToAnotherStartGetsItsHiddenSectors) {
  // Besides the 16-bit limit on the first target, the second one, 80000, does not fit in 16 bits,
  // so it shows that the full 32-bit field is written. In both cases source and target lie apart:
  // 2048 + 70000 is 72048, below 80000.
  struct Case {
    const char* fat;
    uint32_t kind;
    uint64_t sectors;
    // minfo shows a small FAT16 volume's hidden sectors in 16 bits.
    uint64_t target;
  } cases[] = {{"16", 13, 32768, 40000}, {"32", 14, 70000, 80000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fat);
    const std::string image = dir_ / (std::string("fat") + c.fat + ".img");
    const std::string fs = dir_ / (std::string("vol") + c.fat + ".img");
    Truncate(image, 160000ull * 512);
    Sfdisk(image, "label: dos\nstart=2048, size=" + std::to_string(c.sectors) + ", type=0e\nstart=" +
                      std::to_string(c.target) + ", size=" + std::to_string(c.sectors) + ", type=0e\n");
    Truncate(fs, c.sectors * 512);
    // One sector per cluster gives the 70000-sector volume enough clusters for FAT32 and keeps the
    // 32768-sector one within FAT16. The hidden sectors are set to the volume's first place, 2048,
    // so that a changed value shows.
    ToolOutput({"mkfs.fat", "-F", c.fat, "-s", "1", "-h", "2048", "-n", "COPY", fs});
    Place(fs, image, 2048);
    FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    PartitionInformation source = Region(&disk, 2048, c.sectors, c.kind);
    // The FAT32 backup boot sector at sector 6 of the volume.
    if (c.kind == 14) source.PlacementData[0] = 2048 + 6;
    PartitionInformation destination = Region(&disk, c.target, c.sectors, 0);
    uint8_t damaged = 0;
    const Common::Error error = Resize(destination, source, raw_, &damaged);
    ASSERT_FALSE(error.Failed()) << TextOf(error);
    if (c.kind == 14) {
      EXPECT_EQ(destination.PlacementData[0], c.target + 6);
    }
    const std::string copy = Extract(dir_, image, c.target, c.sectors, std::string("copy") + c.fat);
    const TestSupport::RunResult check = RunProgram({"fsck.fat", "-n", copy}, "");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // fsck.fat prints this word when the boot sector and its backup disagree, so its absence shows
    // that both copies were patched alike.
    EXPECT_EQ(check.out.find("differences"), std::string::npos) << check.out;
    // The line break in the searched text stops a longer number that begins with the same digits
    // from matching.
    EXPECT_NE(ToolOutput({"minfo", "-i", copy, "::"}).find("hidden sectors: " + std::to_string(c.target) + "\n"),
              std::string::npos);
    // The source is untouched.
    EXPECT_NE(ToolOutput({"minfo", "-i", Extract(dir_, image, 2048, c.sectors, "src"), "::"}).find("hidden sectors: 2048"),
              std::string::npos);
  }
}

// mkntfs keeps the backup boot sector in the region's last sector, one past
// the sectors the volume counts: a raw move carries it along, patched as the
// first sector is, read before an overlapping copy can overwrite it and
// written after everything else; ntfsfix -n checks it on the target.
TEST_F(RawProcessor, AnNtfsMoveCarriesTheBackupBootSectorPastTheCountedSectors) {
  constexpr uint64_t kRegion = 8192;
  // In the move by 100 sectors the target covers 20580 to 28771, and the source's backup at 28671
  // lies inside it. The short region has 8186 sectors: enough for the 1023 whole clusters of 8
  // sectors, 8184 in all, but not for sector 8191, where the backup belongs.
  struct Case {
    const char* what;
    bool otherImage;
    uint64_t target;
    uint64_t targetRegion;
    bool fixGeometry;
    bool carried;  // the target region reaches the backup's place
  } cases[] = {
      {"down on one image", false, 2048, kRegion, true, true},
      {"up by 100 sectors, copied backwards", false, 20580, kRegion, true, true},
      {"onto another image", true, 4096, kRegion, true, true},
      {"without the geometry fix", false, 40960, kRegion, false, true},
      {"into a region too short for it", false, 2048, kRegion - 6, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = dir_ / "ntfs-a.img", b = dir_ / "ntfs-b.img", fs = dir_ / "ntfs.img";
    // The cases share these file names, so each starts from new files and finds nothing of the one
    // before.
    std::remove(a.c_str());
    std::remove(b.c_str());
    std::remove(fs.c_str());
    Truncate(a, 64000ull * 512);
    Truncate(b, 16384ull * 512);
    Truncate(fs, kRegion * 512);
    // -p stores 20480 as the hidden sectors, matching the volume's place. The case without the
    // geometry fix expects this same number in the copy.
    ToolOutput({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", "-p", "20480", "-L", "MOVED", fs});
    Place(fs, a, 20480);
    const std::string targetImage = c.otherImage ? b : a;
    // What lies past a short target must stay.
    const std::vector<uint8_t> beyond = Pattern(512, 7);
    // Written before the copy, directly behind the target region. In these cases that sector lies
    // outside the source as well, so the marker does not disturb what is copied.
    WriteBytes(targetImage, (c.target + c.targetRegion) * 512, beyond);
    FileSimpleDisk diskA(a, TestSupport::ScratchDisk(512)), diskB(b, 512, true);
    PartitionInformation source = Region(&diskA, 20480, kRegion, 10);
    // Fills in FSSize, which the check that the backup lies past the counted size depends on.
    ASSERT_FALSE(ReadInformation(source).Failed());
    const std::vector<uint8_t> sourceBoot = ReadBytes(a, 20480 * 512, 512);
    // Offset 40 of an NTFS boot sector holds the volume's sector count in 64 bits. The count
    // excludes the backup, so it is also the backup's sector number within the region.
    const uint64_t total = Common::GetLE64(sourceBoot.data() + 40);
    // The premise: the backup lies past what the volume counts.
    ASSERT_EQ(total, kRegion - 1);
    ASSERT_LT(source.FSSize, total);
    ASSERT_EQ(ReadBytes(a, (20480 + total) * 512, 512), sourceBoot);

    PartitionInformation destination = Region(c.otherImage ? &diskB : &diskA, c.target, c.targetRegion, 0);
    OperationParameters parameters = raw_;
    // The parameter is a negative one: 0 asks for the fix and 1 turns it off.
    parameters.DoNotFixGeometry = c.fixGeometry ? 0 : 1;
    uint8_t damaged = 0;
    const Common::Error error = Resize(destination, source, parameters, &damaged);
    ASSERT_FALSE(error.Failed()) << TextOf(error);
    EXPECT_EQ(destination.FSType, 10u);

    const std::vector<uint8_t> boot = ReadBytes(targetImage, c.target * 512, 512);
    EXPECT_EQ(Common::GetLE32(boot.data() + 28), c.fixGeometry ? c.target : 20480u);
    // Bytes 24 to 31 hold the geometry and the hidden sectors. With the source's eight bytes put
    // back, the sector must equal the source's, which shows that the patch touched nothing else.
    std::vector<uint8_t> unpatched = boot;
    std::memcpy(unpatched.data() + 24, sourceBoot.data() + 24, 8);
    EXPECT_EQ(unpatched, sourceBoot);
    if (c.carried) {
      // Compared with the target's first sector rather than the source's, so a backup carried
      // along without the patch would fail.
      EXPECT_EQ(ReadBytes(targetImage, (c.target + total) * 512, 512), boot);
      const std::string copy = Extract(dir_, targetImage, c.target, kRegion, "moved.ntfs");
      const TestSupport::RunResult check = RunProgram({"ntfsfix", "-n", copy}, "");
      EXPECT_EQ(check.status, 0) << check.out << check.err;
      EXPECT_NE(check.out.find("Checking the alternate boot sector... OK"), std::string::npos) << check.out;
    } else {
      // Nothing written outside the target region.
      EXPECT_EQ(ReadBytes(targetImage, (c.target + c.targetRegion) * 512, 512), beyond);
    }
  }
}

TEST_F(RawProcessor, ABootSectorNeedsItsJumpAndSignature) {
  NoFSProcessor processor;
  std::vector<uint8_t> sector(512, 0);
  sector[0] = 0xEB;
  sector[510] = 0x55;
  sector[511] = 0xAA;
  EXPECT_TRUE(processor.PatchBootSector(sector.data(), 1234));
  EXPECT_EQ(Common::GetLE32(sector.data() + 28), 1234u);
  // This sector has the signature but no jump, so the jump alone decides the refusal. The
  // comparison with `before` shows that a refused sector is left as it was.
  std::vector<uint8_t> other(512, 0);
  other[510] = 0x55;
  other[511] = 0xAA;
  const std::vector<uint8_t> before = other;
  EXPECT_FALSE(processor.PatchBootSector(other.data(), 1234));
  EXPECT_EQ(other, before);
}

TEST_F(RawProcessor, FormatClearsTheHeadAndTheTailOnly) {
  const std::string image = dir_ / "format.img";
  const uint64_t total = 12000;
  Truncate(image, total * 512);
  // No byte starts as zero, so each zero found later was written by Format.
  const std::vector<uint8_t> pattern(total * 512, 0xA5);
  WriteBytes(image, 0, pattern);
  FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));

  // Reads and plans write nothing.
  const std::string before = Sha256(image);
  PartitionInformation read = Region(&disk, 1000, 5000, 0);
  EXPECT_FALSE(ReadInformation(read).Failed());
  PartitionInformation plan = Region(&disk, 7000, 5000, 0);
  EXPECT_FALSE(CalculateResize(plan, Region(&disk, 1000, 5000, 0), raw_).Failed());
  EXPECT_EQ(Sha256(image), before);

  // With 5000 sectors the first 2056 and the last 256 are cleared. A region of 1000 is cleared
  // whole as head. With 2100 just 44 remain behind the head, so the tail shrinks to those instead
  // of running into it.
  struct Case {
    uint64_t start, size, head, tail;
  } cases[] = {{1000, 5000, 2056, 256}, {7000, 1000, 1000, 0}, {9000, 2100, 2056, 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    PartitionInformation target = Region(&disk, c.start, c.size, 0);
    ASSERT_FALSE(Format(target, raw_).Failed());
    const std::vector<uint8_t> now = ReadBytes(image, 0, total * 512);
    for (uint64_t s = 0; s < total; ++s) {
      const bool cleared = (s >= c.start && s < c.start + c.head) ||
                           (c.tail != 0 && s >= c.start + c.size - c.tail && s < c.start + c.size);
      const uint8_t expected = cleared ? 0 : 0xA5;
      // Regions formatted by earlier cases stay as those left them.
      if (!cleared && s >= 1000 && s < c.start) continue;
      // The first and the last byte of a sector stand for all of it, which catches a clear that
      // stops partway through a sector.
      ASSERT_EQ(now[s * 512], expected) << "sector " << s;
      ASSERT_EQ(now[s * 512 + 511], expected) << "sector " << s;
    }
  }
}

TEST_F(RawProcessor, InvalidRecordsAreRefused) {
  NoFSProcessor processor;
  PartitionInformation record;
  record.SectorSize = 512;
  // Written as a try block because the text of the error is checked too. FAIL returns from the
  // test, so the block size check below runs just when this call has thrown.
  try {
    processor.SetPartitionInformation(record);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(TextOf(e), "Internal error: invalid FS NONE partition information");
  }
  // The raw kind refuses a requested block size of two sectors.
  OperationParameters blocks(0);
  blocks.BlockSize = 2;
  EXPECT_THROW(processor.CalculateParameters(blocks, nullptr), FormatImpossible);
}

// The in-place boot-sector patch of a finishing pass, cut after every write:
// fsck.fat accepts the volume at each, with the old or the new hidden
// sectors.
TEST_F(RawProcessor, TheBootSectorPatchSurvivesPowerCuts) {
  for (const char* fat : {"16", "32"}) {
    SCOPED_TRACE(fat);
    const uint64_t sectors = std::string(fat) == "16" ? 32768 : 70000;
    const std::string image = dir_ / (std::string("cut") + fat + ".img");
    // Leaves 2048 sectors before the volume and 2048 after it.
    Truncate(image, (sectors + 4096) * 512);
    // The offset counts sectors but the size counts KiB, hence sectors / 2. Hidden sectors start
    // as 0 and the patch makes them 2048, so the old and the new state can be told apart.
    ToolOutput({"mkfs.fat", "-F", fat, "-s", "1", "-h", "0", "--offset", "2048", image,
                std::to_string(sectors / 2)});
    TestSupport::TempDir scratch("corvane-raw-cut");
    // Describes an image by two strings, the verdict of fsck.fat and the hidden sectors line from
    // minfo. A refusal carries the tool's output, so it explains itself in the report.
    const TestSupport::PowerCutReader fsck{"fsck.fat", [&](const std::string& path) {
      TestSupport::PartitionSet seen;
      const std::string volume = Extract(scratch, path, 2048, sectors, "volume");
      const TestSupport::RunResult r = RunProgram({"fsck.fat", "-n", volume}, "");
      seen.insert(r.status == 0 ? "accepted" : "refused: " + r.out);
      const std::string info = ToolOutput({"minfo", "-i", volume, "::"});
      const size_t at = info.find("hidden sectors:");
      seen.insert(info.substr(at, info.find('\n', at) - at));
      return seen;
    }};
    TestSupport::PowerCutEdit edit;
    edit.name = std::string("FAT") + fat + " boot-sector patch";
    edit.image = image;
    // Errors reach the harness as text and an empty string means success, so the exception has to
    // be caught here.
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      PartitionInformation record = Region(device.get(), 2048, sectors, std::string(fat) == "16" ? 13 : 14);
      // Names the backup's sector on the disk, which makes the FAT32 pass write a second sector.
      if (std::string(fat) == "32") record.PlacementData[0] = 2048 + 6;
      try {
        FinishReceivedVolume(record, raw_);
      } catch (const Common::Error& e) {
        return TextOf(e);
      }
      return "";
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {fsck}, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    // FAT16 has just its boot sector to patch; FAT32 has the backup as well.
    EXPECT_EQ(report.writes, std::string(fat) == "16" ? 1u : 2u);
  }
}

// The finishing pass patches an NTFS's backup boot sector past its counted
// sectors too, after the first sector. Every cut leaves a volume ntfsfix
// mounts (between the two writes it finds the backup unlike the first
// sector, which it would mend); the whole pass leaves one it accepts.
TEST_F(RawProcessor, TheNtfsBackupBootSectorPatchSurvivesPowerCuts) {
  constexpr uint64_t kRegion = 8192;
  const std::string image = dir_ / "cut-ntfs.img", fs = dir_ / "cut-ntfs.vol";
  Truncate(image, (kRegion + 4096) * 512);
  Truncate(fs, kRegion * 512);
  // Made with a partition start of 0, so a hidden sectors value of 2048 later can only come from
  // the patch.
  ToolOutput({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", "-p", "0", fs});
  Place(fs, image, 2048);
  // Read in a block of its own, so the disk object is gone before the power cuts work on the same
  // image.
  uint64_t counted = 0;
  {
    FileSimpleDisk disk(image, 512, false);
    PartitionInformation record = Region(&disk, 2048, kRegion, 10);
    ASSERT_FALSE(ReadInformation(record).Failed());
    counted = record.FSSize;
  }
  ASSERT_LT(counted, kRegion - 1);
  TestSupport::TempDir scratch("corvane-raw-cut-ntfs");
  // Looks for the mount message instead of the exit status, because a cut between the two writes
  // leaves a backup that differs, which ntfsfix reports. The two numbers show which of the sectors
  // has been patched: offset 28 of the first sector and of sector 8191.
  const TestSupport::PowerCutReader ntfsfix{"ntfsfix", [&](const std::string& path) {
    TestSupport::PartitionSet seen;
    const std::string volume = Extract(scratch, path, 2048, kRegion, "volume");
    const TestSupport::RunResult r = RunProgram({"ntfsfix", "-n", volume}, "");
    seen.insert(r.out.find("Mounting volume... OK") != std::string::npos ? "mounts" : "refused: " + r.out);
    seen.insert("first hidden " + std::to_string(Common::GetLE32(ReadBytes(volume, 28, 4).data())));
    seen.insert("backup hidden " + std::to_string(Common::GetLE32(ReadBytes(volume, (kRegion - 1) * 512 + 28, 4).data())));
    return seen;
  }};
  TestSupport::PowerCutEdit edit;
  edit.name = "NTFS boot-sector patch";
  edit.image = image;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    PartitionInformation record = Region(device.get(), 2048, kRegion, 10);
    // The record is built anew for each run, so the counted size read earlier is put in by hand.
    record.FSSize = counted;
    try {
      FinishReceivedVolume(record, raw_);
    } catch (const Common::Error& e) {
      return TextOf(e);
    }
    return "";
  };
  // Stricter than the reader, as it judges the finished pass: both sectors must match, and ntfsfix
  // must return 0. The first problem found is returned, and an empty string means none.
  edit.verify = [&](const std::string& path) -> std::string {
    const std::vector<uint8_t> boot = ReadBytes(path, 2048 * 512, 512);
    if (Common::GetLE32(boot.data() + 28) != 2048) return "first sector not patched";
    if (ReadBytes(path, (2048 + kRegion - 1) * 512, 512) != boot) return "backup unlike the first sector";
    const TestSupport::RunResult r = RunProgram({"ntfsfix", "-n", Extract(scratch, path, 2048, kRegion, "final")}, "");
    return r.status == 0 ? "" : "ntfsfix: " + r.out + r.err;
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ntfsfix}, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  // One write for the first sector and one for the backup.
  EXPECT_EQ(report.writes, 2u);
}

}  // namespace

namespace {

// Moves no data: keeps the writes as ranges, to follow a copy too large to
// hold.
class CountingDisk : public Fdisk::SimpleDisk {
 public:
  // Takes a number of sectors and passes on that number less one, so it must be at least 1.
  explicit CountingDisk(uint64_t sectors) { SetGeometry(512, sectors - 1, Fdisk::Locus{63, 254, 0}); }
  // A write that starts where the previous one ended extends that range; any other opens a new
  // one. Writes at 0 and 8 of 8 sectors each become the single range 0 to 16, the end being
  // exclusive. Reads succeed and leave the buffer as it was.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Write) {
      if (!ranges.empty() && ranges.back().second == first)
        ranges.back().second += count;
      else
        ranges.emplace_back(first, first + count);
      written += count;
    }
    return Common::NoError;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Counts a sector again when it is written again, which the ranges alone would not make plain.
  uint64_t written = 0;
};

TEST(RawProcessorLarge, ACopyOfMoreThanTwoToTheThirtyTwoSectorsCopiesEachOnce) {
  RegisterProcessors();
  // Cut to 32 bits this count would be 5, so a narrow counter anywhere along the copy shows up as
  // a far too short one.
  const uint64_t sectors = (1ull << 32) + 5;
  CountingDisk disk(1ull << 34);
  PartitionInformation source;
  source.Drive = &disk;
  source.SectorSize = 512;
  source.Start = 0;
  source.Size = source.FSSize = sectors;
  source.BlockSize = 1;
  // The true number of one-sector blocks does not fit in 32 bits, so the record carries the
  // largest 32-bit value, and the copy is expected to report the same.
  source.BlockCount = 0xFFFFFFFFull;
  PartitionInformation destination = source;
  destination.Start = 1ull << 33;
  uint8_t damaged = 0;
  const Common::Error error = Resize(destination, source, OperationParameters(0), &damaged);
  ASSERT_FALSE(error.Failed()) << TextOf(error);
  EXPECT_EQ(destination.FSSize, sectors);
  EXPECT_EQ(destination.BlockCount, 0xFFFFFFFFull);
  // One range means each write began where the last one ended, with no gap and no step back.
  // Together with the total below, this shows that each sector was written exactly once.
  ASSERT_EQ(disk.ranges.size(), 1u);
  EXPECT_EQ(disk.ranges[0].first, uint64_t{1} << 33);
  EXPECT_EQ(disk.ranges[0].second, (uint64_t{1} << 33) + sectors);
  EXPECT_EQ(disk.written, sectors);
}

// Only the kinds whose boot sector carries geometry and hidden sectors get
// them; an exFAT boot sector keeps bytes 24-31 zero under its checksum.
TEST(RawProcessorBootSectors, TheKindsWhoseBootSectorIsPatched) {
  RegisterProcessors();
  // The same sector is copied for each kind, so the kind in the source record alone decides
  // whether it is patched.
  struct Case {
    uint32_t kind;
    bool patched;
  } cases[] = {{10, true}, {12, true}, {13, true}, {14, true}, {15, false}, {6, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TestSupport::TempDir dir("corvane-raw-boot");
    const std::string image = dir / "boot.img";
    Truncate(image, 4000 * 512);
    std::vector<uint8_t> boot(512, 0);
    // The jump byte and the signature at the end are what PatchBootSector looks for. With them
    // present, an unpatched copy is due to the kind and not to the sector.
    boot[0] = 0xEB;
    boot[3] = 'X';
    boot[510] = 0x55;
    boot[511] = 0xAA;
    WriteBytes(image, 100 * 512, boot);
    FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    PartitionInformation source = Region(&disk, 100, 1000, c.kind);
    PartitionInformation destination = Region(&disk, 2000, 1000, 0);
    uint8_t damaged = 0;
    ASSERT_FALSE(Resize(destination, source, OperationParameters(0), &damaged).Failed());
    const std::vector<uint8_t> copied = ReadBytes(image, 2000 * 512, 512);
    if (c.patched) {
      EXPECT_EQ(Common::GetLE32(copied.data() + 28), 2000u);
      // Bytes 24 and 25 hold the sectors per track, 63, and bytes 26 and 27 the heads, 255. Read
      // as one little-endian number, the heads land in the upper half.
      EXPECT_EQ(Common::GetLE32(copied.data() + 24), 255u * 65536 + 63);
    } else {
      EXPECT_EQ(copied, boot);
    }
    // Asked not to fix the geometry, nothing is patched.
    OperationParameters keep(0);
    // Uses the untouched source again and a third place, 3000 to 3999, so the first copy has no
    // influence on the result.
    keep.DoNotFixGeometry = 1;
    PartitionInformation again = Region(&disk, 3000, 1000, 0);
    ASSERT_FALSE(Resize(again, source, keep, &damaged).Failed());
    EXPECT_EQ(ReadBytes(image, 3000 * 512, 512), boot);
  }
}

}  // namespace
