// Labels read straight from ext and FAT file systems that the real tools
// make, held against blkid's LABEL of the same bytes: the mapping's records
// answer them where the engine's records give none, and the label index
// finds the partition by them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot/restore_linux/mapping_builder.h"
#include "boot/restore_linux/volume_label.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/text.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/process.h"

using namespace RestoreAnywhere;

namespace {

// Counted in 512-byte sectors, so this is 1 MiB. It serves both as the first partition's start and
// as the gap between partitions.
constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 81920;  // 40 MiB

// blkid -p's LABEL of the bytes at `offset`, its export escapes undone.
std::string BlkidLabel(const std::string& image, uint64_t offset) {
  // The -p probe reads the image directly at the byte offset, so no loop device or partition table
  // is needed. A file system without a label yields no LABEL line, and the function then returns
  // the empty string that the unlabelled cases expect.
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {PlatformTest::SbinTool("blkid"), "-p", "-O", std::to_string(offset), "-o", "export", image});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // The equals sign is part of the prefix, so keys that merely begin with LABEL, such as
    // LABEL_FATBOOT, are passed over.
    if (line.rfind("LABEL=", 0) != 0) continue;
    std::string value;
    for (size_t i = 6; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value.push_back(line[i]);
    }
    return value;
  }
  return std::string();
}

// The make function only returns argument lists; the test runs them in order and stops at the
// first that fails.
struct LabelCase {
  const char* name;
  // Makes the file system at byte `offset` of `image`, inside `dir`.
  std::vector<std::vector<std::string>> (*make)(const std::string& image, uint64_t offset, const std::string& dir);
  const char* expected;  // what blkid must say too
};

std::string Sbin(const char* tool) { return PlatformTest::SbinTool(tool); }
// The mtools notation for a file system inside a larger file, with the offset in bytes.
std::string At(const std::string& image, uint64_t offset) { return image + "@@" + std::to_string(offset); }
// 81920 sectors / 2 = 40960 KiB. Passing the size keeps mkfs within its own partition instead of
// letting it run on over the file systems that follow.
std::string Kib() { return std::to_string(kSectors / 2); }

std::vector<std::vector<std::string>> Ext4Label(const std::string& image, uint64_t offset, const std::string&) {
  return {{Sbin("mkfs.ext4"), "-q", "-F", "-L", "rootfs", "-E", "offset=" + std::to_string(offset), image, Kib()}};
}
std::vector<std::vector<std::string>> Ext4None(const std::string& image, uint64_t offset, const std::string&) {
  return {{Sbin("mkfs.ext4"), "-q", "-F", "-E", "offset=" + std::to_string(offset), image, Kib()}};
}
std::vector<std::vector<std::string>> Ext2Full(const std::string& image, uint64_t offset, const std::string&) {
  // The label is exactly 16 characters, filling the ext label field and leaving no room for a
  // terminating NUL.
  return {{Sbin("mkfs.ext2"), "-q", "-F", "-L", "sixteen-chars-ab", "-E", "offset=" + std::to_string(offset), image,
           Kib()}};
}
// Callers pass byte offsets, but mkfs.fat takes --offset in sectors, hence the division by 512.
// FAT12 can address only a few thousand clusters, so it gets 4096 KiB instead of the full 40 MiB.
// A null label leaves out -n.
std::vector<std::vector<std::string>> Fat(const char* bits, const char* label, const std::string& image,
                                          uint64_t offset) {
  std::vector<std::string> argv = {Sbin("mkfs.fat"), "-F", bits};
  if (label != nullptr) {
    argv.push_back("-n");
    argv.push_back(label);
  }
  argv.insert(argv.end(), {"--offset", std::to_string(offset / 512), image, bits == std::string("12") ? "4096" : Kib()});
  return {argv};
}
std::vector<std::vector<std::string>> Fat12(const std::string& i, uint64_t o, const std::string&) {
  return Fat("12", "SMALL", i, o);
}
std::vector<std::vector<std::string>> Fat16(const std::string& i, uint64_t o, const std::string&) {
  return Fat("16", "MID VOL", i, o);
}
std::vector<std::vector<std::string>> Fat32(const std::string& i, uint64_t o, const std::string&) {
  return Fat("32", "ESPVOL", i, o);
}
std::vector<std::vector<std::string>> Fat32None(const std::string& i, uint64_t o, const std::string&) {
  return Fat("32", nullptr, i, o);
}
// One-sector clusters and twenty long names before the label: its entry
// lies clusters down the root directory's chain.
std::vector<std::vector<std::string>> Fat32Late(const std::string& image, uint64_t offset, const std::string& dir) {
  // A 512-byte cluster holds 16 directory entries. Each name of 20 or 21 characters takes two
  // long-name entries and one short one, so twenty files fill 60 entries and the label lands in
  // the fourth cluster.
  std::vector<std::vector<std::string>> steps = {
      {Sbin("mkfs.fat"), "-F", "32", "-s", "1", "--offset", std::to_string(offset / 512), image, Kib()}};
  std::vector<std::string> copy = {"mcopy", "-i", At(image, offset)};
  for (int i = 1; i <= 20; ++i) {
    const std::string file = dir + "/long-file-name-" + std::to_string(i) + ".txt";
    std::ofstream(file) << i;
    copy.push_back(file);
  }
  copy.push_back("::/");
  steps.push_back(copy);
  // Must come after the copy: set earlier, the label would sit near the start of the directory and
  // the chain would not be followed.
  steps.push_back({"mlabel", "-i", At(image, offset), "::LATELAB"});
  return steps;
}

}  // namespace

// The constructor registers the mounter and the ext and FAT drivers before a test body runs.
class VolumeLabelOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  VolumeLabelOnImages() {
    FsDrivers::InstallDriverMounter();
    InstallExtfsDriver();
    InstallFATDriver();
  }
  // Gives the first partition of the first disk, or null if either is absent. It reads real_, so
  // the caller opens the image first.
  boost::shared_ptr<qir::partition_info> OnlyPartition() {
    const auto computer = qir::CreateComputersWorkspace(real_, false)->get_current_computer();
    auto disks = computer->get_disks();
    if (!disks->is_valid()) return nullptr;
    auto parts = disks->get()->get_partitions();
    return parts->is_valid() ? parts->get() : nullptr;
  }
};

TEST_F(VolumeLabelOnImages, LabelsAgreeWithBlkid) {
  const LabelCase cases[] = {
      {"ext4 -L", Ext4Label, "rootfs"},           {"ext4 without label", Ext4None, ""},
      {"ext2 16 bytes", Ext2Full, "sixteen-chars-ab"}, {"FAT12 -n", Fat12, "SMALL"},
      {"FAT16 -n with a blank", Fat16, "MID VOL"}, {"FAT32 -n", Fat32, "ESPVOL"},
      {"FAT32 without label", Fat32None, ""},     {"FAT32 label down the root chain", Fat32Late, "LATELAB"},
  };
  const size_t count = sizeof(cases) / sizeof(cases[0]);
  // One partition per case, each 40 MiB after a 1 MiB step.
  std::string script;
  // Partition i starts at 2048 + i * 83968 sectors, so the second starts at 86016. The same
  // formula, times 512, gives the byte offsets for mkfs and blkid below, and all of them must stay
  // in step.
  for (size_t i = 0; i < count; ++i)
    script += "start=" + std::to_string(kStart + i * (kSectors + kStart)) + ", size=" + std::to_string(kSectors) +
              ", type=L\n";
  // The extra 2 * kStart covers the leading gap and leaves room at the end for the backup GPT.
  OpenImages("gpt", {script}, (count * (kSectors + kStart) + 2 * kStart) * 512);
  const std::string work = dir_ / "files";
  for (size_t i = 0; i < count; ++i) {
    std::filesystem::create_directories(work);
    for (const auto& argv : cases[i].make(images[0], (kStart + i * (kSectors + kStart)) * 512, work)) {
      const TestSupport::RunResult r = TestSupport::RunProgram(argv);
      ASSERT_EQ(r.status, 0) << cases[i].name << ": " << argv[0] << ": " << r.err;
    }
    std::filesystem::remove_all(work);
    // Checks the expectation against blkid before the code under test is involved, so a later
    // mismatch points at the label reader and not at the way the image was made.
    ASSERT_EQ(BlkidLabel(images[0], (kStart + i * (kSectors + kStart)) * 512), cases[i].expected)
        << cases[i].name << ": the oracle";
  }
  // Taken after the last mkfs and before the image is opened, so the comparison at the end covers
  // the reads and nothing else.
  const std::string before = TestSupport::FileSha256(images[0]);
  Open();
  const auto computer = qir::CreateComputersWorkspace(real_, false)->get_current_computer();
  PartitionCorrespondence correspondence;
  // Each partition is paired with itself. The pairs are later matched to the cases by position, so
  // partitions must come in table order; the count check ensures none is absent or extra.
  for (auto disks = computer->get_disks(); disks->is_valid(); disks->next())
    for (auto parts = disks->get()->get_partitions(); parts->is_valid(); parts->next())
      correspondence.emplace_back(parts->get(), parts->get());
  ASSERT_EQ(correspondence.size(), count);
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(ReadVolumeLabel(correspondence[i].first), cases[i].expected) << cases[i].name;

  const auto mapping = CreatePartitionMapping(correspondence, nullptr);
  ASSERT_TRUE(mapping);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].name);
    // Device numbers start at 1, so case 0 is /dev/sda1.
    const PartitionInfoPtr record = mapping->FindByDevice("/dev/sda" + std::to_string(i + 1));
    ASSERT_TRUE(record);
    std::string label;
    ASSERT_TRUE(Common::Utf16ToUtf8(label, record->GetLabel()));
    EXPECT_EQ(label, cases[i].expected);
    // Two cases have no label and are not looked up by one. The other labels all differ, so each
    // must lead back to its own record.
    if (*cases[i].expected != 0) {
      EXPECT_EQ(mapping->FindByLabel(cases[i].expected, u""), record);
    }
  }
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before) << "reading labels writes nothing";
}

// A label entry taken out of the root directory leaves the boot sector's
// copy, which blkid does not count as the label; neither do we.
TEST_F(VolumeLabelOnImages, BootSectorCopyAloneIsNoLabel) {
  OpenImages("dos", {"start=2048, size=81920, type=c\n"}, 48u << 20);
  for (const auto& argv : Fat("32", "BOOTLAB", images[0], kStart * 512)) {
    ASSERT_EQ(TestSupport::RunProgram(argv).status, 0);
  }
  std::vector<uint8_t> boot(512);
  {
    // The inner block closes the stream, which flushes the changed byte before blkid and the
    // reader open the image.
    std::fstream file(images[0], std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(kStart * 512);
    file.read(reinterpret_cast<char*>(boot.data()), 512);
    const FatLayout fat = DecodeFatBootSector(boot.data(), boot.size());
    ASSERT_TRUE(fat.valid && fat.fat32);
    // The root directory lies behind the reserved sectors and the FATs. Data clusters are numbered
    // from 2, so a root cluster of 2 adds nothing and the directory starts right at the data area.
    const uint64_t root = kStart * 512 + (uint64_t(fat.reservedSectors) + fat.fatCount * fat.sectorsPerFat) * 512 +
                          uint64_t(fat.rootCluster - 2) * fat.sectorsPerCluster * 512;
    char entry[11];
    file.seekg(root);
    file.read(entry, sizeof(entry));
    // Proves that the computed offset hits the label entry before anything is overwritten there.
    ASSERT_EQ(std::string(entry, 7), "BOOTLAB");
    // A read has just moved the position, and an fstream also needs a seek between reading and
    // writing.
    file.seekp(root);
    // 0xE5 in the first name byte marks a directory entry as deleted. The boot sector is not
    // touched, so its copy of the label remains.
    file.put(static_cast<char>(0xE5));
  }
  ASSERT_EQ(BlkidLabel(images[0], kStart * 512), "");
  Open();
  const auto partition = OnlyPartition();
  ASSERT_TRUE(partition);
  EXPECT_EQ(ReadVolumeLabel(partition), "");
}

TEST(VolumeLabelCodec, HostileBytes) {
  std::string label = "x";
  std::vector<uint8_t> super(1024, 0);
  EXPECT_FALSE(DecodeExtLabel(super.data(), super.size(), label)) << "no magic";
  // The ext magic 0xEF53, stored low byte first.
  super[0x38] = 0x53;
  super[0x39] = 0xEF;
  std::memset(super.data() + 0x78, 0xC3, 16);  // no NUL, not UTF-8
  ASSERT_TRUE(DecodeExtLabel(super.data(), super.size(), label));
  EXPECT_EQ(label, std::string(16, '\xC3')) << "sixteen bytes at most, kept as bytes";
  // The label field ends at 0x78 + 16 = 136 bytes, so 100 bytes cannot hold it, although the magic
  // is in reach.
  EXPECT_FALSE(DecodeExtLabel(super.data(), 100, label)) << "too short";

  std::vector<uint8_t> boot(512, 0);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  EXPECT_FALSE(DecodeFatBootSector(boot.data(), boot.size()).valid) << "zero geometry";
  // The high byte of the little-endian field at 0x0B: 0x0200 is 512.
  boot[0x0C] = 0x02;  // 512 bytes per sector
  boot[0x0D] = 3;     // not a power of two
  // From here the rest of the geometry is plausible: one reserved sector, two FATs of 9 sectors
  // and 16 root entries. Only the cluster size of 3 is left to cause the rejection, and changing
  // it to 4 alone makes the sector valid.
  boot[0x0E] = 1;
  boot[0x10] = 2;
  boot[0x16] = 9;
  boot[0x11] = 0x10;
  EXPECT_FALSE(DecodeFatBootSector(boot.data(), boot.size()).valid);
  boot[0x0D] = 4;
  EXPECT_TRUE(DecodeFatBootSector(boot.data(), boot.size()).valid);

  struct DirCase {
    std::vector<std::pair<uint8_t, uint8_t>> entries;  // first name byte, attributes
    // The return value expected from the scan: true once a label or the end marker settles the
    // search, false when the bytes run out first and a caller would have to go on with the next
    // cluster.
    bool ended;
    bool found;
  } dirs[] = {
      {{{'A', 0x20}, {'L', 0x08}}, true, true},
      {{{'A', 0x0F}, {0xE5, 0x08}, {'D', 0x18}}, false, false},  // long name, deleted, a directory
      {{{'A', 0x20}, {0, 0x08}}, true, false},                   // the end marker stops the scan
  };
  for (const DirCase& d : dirs) {
    std::vector<uint8_t> bytes;
    for (const auto& e : d.entries) {
      // Directory entries are 32 bytes with the attributes at offset 11. The blank filling pads
      // the name, so the result "L" also shows that trailing blanks are cut off.
      std::vector<uint8_t> entry(32, ' ');
      entry[0] = e.first;
      entry[11] = e.second;
      bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    bool found = false;
    std::string name;
    EXPECT_EQ(FindFatDirectoryLabel(bytes.data(), bytes.size(), found, name), d.ended);
    EXPECT_EQ(found, d.found);
    if (d.found) {
      EXPECT_EQ(name, "L");
    }
  }
}
