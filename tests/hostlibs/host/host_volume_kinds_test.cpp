// Which kind `view --json` gives each volume the real tools make, one row
// per kind, size, offset, table and sector size: blkid -p reads the image at
// the partition's offset to say what the tool made, dumpe2fs -h gives the ext
// figures. ext2, ext3, FAT12/16/32, NTFS and swap are read with their label
// and counts. ext4 (Debian's defaults: extents, 64bit, flex_bg,
// metadata_csum, huge_file...) and exFAT have no reader in the engine: under
// a dos type that names a kind the engine reports the refusal ("Invalid
// format"), under a GPT type that names none it carries the sectors raw.
// The text view and the JSON's "fstype" name each kind as blkid does (vfat
// with its FAT width, "none" where nothing is found); where the engine does
// not read the volume, the text names libblkid's kind, label and UUID with
// the engine's answer and its reason. Looking never writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace {

using HostTest::ViewedFileSystem;
using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char kLinuxGpt[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char kBasicDataGpt[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char kSwapGpt[] = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";

struct KindCase {
  const char* name;
  const char* table;  // "dos" or "gpt"
  uint32_t sectorSize;
  const char* type;  // the entry's type: dos byte or GPT type GUID
  uint64_t start;    // in sectors of sectorSize
  uint64_t bytes;    // the partition's size
  std::vector<std::string> make;  // the tool and its options; the file goes last
  const char* blkidType;          // what blkid -p finds there
  const char* label;
  const char* fileSystem;  // what view gives
  const char* error;       // a text the partition's error holds, or "" for none
  // What the text view says the engine makes of it: "" where it reads it
  // whole, "not supported here" or "read-only here"; and the reason it
  // gives, or "".
  const char* support = "";
  const char* reason = "";
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

// "TYPE" -> "ext4", ... from blkid -o export.
std::map<std::string, std::string> ExportFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

bool IsExt(const KindCase& c) { return std::string(c.blkidType).rfind("ext", 0) == 0; }
bool Recognised(const KindCase& c) { return std::string(c.fileSystem) != "FS_NONE"; }

constexpr char kUnsupported[] = "not supported here";

// Sizes in bytes: 20 MB is the decimal one.
const KindCase kCases[] = {
    // ext4 as mkfs.ext4 makes it by default, at several sizes and offsets: read,
    // copied block for block, not resized.
    {"ext4_8MiB_dos", "dos", 512, "83", 2048, 8 * kMiB, {"mkfs.ext4", "-q", "-F", "-L", "four8"}, "ext4", "four8",
     "FS_EXT4FS", "", "read-only here"},
    {"ext4_20MB_dos_odd_offset", "dos", 512, "83", 63, 20000000 / 1024 * 1024,
     {"mkfs.ext4", "-q", "-F", "-L", "four20"}, "ext4", "four20", "FS_EXT4FS", "", "read-only here"},
    {"ext4_100MiB_dos", "dos", 512, "83", 206848, 100 * kMiB, {"mkfs.ext4", "-q", "-F", "-L", "four100"}, "ext4",
     "four100", "FS_EXT4FS", "", "read-only here"},
    {"ext4_1GiB_dos", "dos", 512, "83", 4096, 1024 * kMiB, {"mkfs.ext4", "-q", "-F", "-L", "four1g"}, "ext4",
     "four1g", "FS_EXT4FS", "", "read-only here"},
    {"ext4_100MiB_gpt", "gpt", 512, kLinuxGpt, 2048, 100 * kMiB, {"mkfs.ext4", "-q", "-F", "-L", "fourgpt"}, "ext4",
     "fourgpt", "FS_EXT4FS", "", "read-only here"},
    {"ext4_100MiB_dos_4096", "dos", 4096, "83", 256, 100 * kMiB,
     {"mkfs.ext4", "-q", "-F", "-b", "4096", "-L", "four4k"}, "ext4", "four4k", "FS_EXT4FS", "", "read-only here"},
    // ext2 and ext3 with the same defaults are read, figures and all.
    {"ext2_8MiB_dos_odd_offset", "dos", 512, "83", 63, 8 * kMiB, {"mkfs.ext2", "-q", "-F", "-L", "two8"}, "ext2",
     "two8", "FS_EXT2FS", ""},
    {"ext2_100MiB_gpt", "gpt", 512, kLinuxGpt, 34, 100 * kMiB, {"mkfs.ext2", "-q", "-F", "-L", "two100"}, "ext2",
     "two100", "FS_EXT2FS", ""},
    {"ext3_20MB_dos", "dos", 512, "83", 2048, 20000000 / 1024 * 1024, {"mkfs.ext3", "-q", "-F", "-L", "three20"},
     "ext3", "three20", "FS_EXT3FS", ""},
    {"ext3_1GiB_gpt", "gpt", 512, kLinuxGpt, 10240, 1024 * kMiB, {"mkfs.ext3", "-q", "-F", "-L", "three1g"}, "ext3",
     "three1g", "FS_EXT3FS", ""},
    {"ext3_20MiB_dos_4096", "dos", 4096, "83", 256, 20 * kMiB, {"mkfs.ext3", "-q", "-F", "-b", "4096", "-L", "three4k"},
     "ext3", "three4k", "FS_EXT3FS", ""},
    // exFAT, small and larger.
    {"exfat_20MiB_dos", "dos", 512, "7", 2048, 20 * kMiB, {"mkfs.exfat", "-L", "exsmall"}, "exfat", "exsmall",
     "FS_NONE", "0x70005: Invalid format", kUnsupported},
    {"exfat_1GiB_dos", "dos", 512, "7", 8192, 1024 * kMiB, {"mkfs.exfat", "-L", "exlarge"}, "exfat", "exlarge",
     "FS_NONE", "0x70005: Invalid format", kUnsupported},
    {"exfat_100MiB_gpt", "gpt", 512, kBasicDataGpt, 2048, 100 * kMiB, {"mkfs.exfat", "-L", "exgpt"}, "exfat", "exgpt",
     "FS_NONE", "", kUnsupported},
    {"exfat_100MiB_dos_4096", "dos", 4096, "7", 256, 100 * kMiB, {"mkfs.exfat", "-L", "ex4k"}, "exfat", "ex4k",
     "FS_NONE", "0x70005: Invalid format", kUnsupported},
    // The kinds already read keep their answers.
    {"fat12_8MiB_dos", "dos", 512, "1", 2048, 8 * kMiB, {"mkfs.fat", "-F", "12", "-n", "TWELVE"}, "vfat", "TWELVE",
     "FS_FAT16", ""},
    {"fat16_20MiB_dos", "dos", 512, "6", 2048, 20 * kMiB, {"mkfs.fat", "-F", "16", "-n", "SIXTEEN"}, "vfat", "SIXTEEN",
     "FS_FAT16", ""},
    {"fat32_100MiB_dos", "dos", 512, "c", 2048, 100 * kMiB, {"mkfs.fat", "-F", "32", "-n", "THIRTYTWO"}, "vfat",
     "THIRTYTWO", "FS_FAT32", ""},
    {"fat32_100MiB_gpt", "gpt", 512, kBasicDataGpt, 2048, 100 * kMiB, {"mkfs.fat", "-F", "32", "-n", "GPT32"}, "vfat",
     "GPT32", "FS_FAT32", ""},
    {"fat32_100MiB_dos_4096", "dos", 4096, "c", 256, 100 * kMiB, {"mkfs.fat", "-F", "32", "-S", "4096", "-n", "FAT4K"},
     "vfat", "FAT4K", "FS_FAT32", ""},
    {"ntfs_20MiB_dos", "dos", 512, "7", 2048, 20 * kMiB, {"mkntfs", "-Q", "-F", "-L", "ntsmall"}, "ntfs", "ntsmall",
     "FS_NTFS", ""},
    {"ntfs_100MiB_gpt", "gpt", 512, kBasicDataGpt, 2048, 100 * kMiB, {"mkntfs", "-Q", "-F", "-L", "ntgpt"}, "ntfs",
     "ntgpt", "FS_NTFS", ""},
    {"swap_20MiB_dos", "dos", 512, "82", 2048, 20 * kMiB, {"mkswap", "-L", "swdos"}, "swap", "swdos", "FS_LINUXSWAP",
     ""},
    {"swap_20MiB_gpt", "gpt", 512, kSwapGpt, 2048, 20 * kMiB, {"mkswap", "-L", "swgpt"}, "swap", "swgpt",
     "FS_LINUXSWAP", ""},
    {"reiserfs_120MiB_dos", "dos", 512, "83", 2048, 120 * kMiB, {"mkreiserfs", "-q", "-f", "-l", "reis"}, "reiserfs",
     "reis", "FS_REISERFS", ""},
    // Kinds the engine reads but does not change.
    {"reiser4_120MiB_dos", "dos", 512, "83", 2048, 120 * kMiB, {"mkfs.reiser4", "-y", "-f", "-L", "rfour"}, "reiser4",
     "rfour", "FS_REISER4", "", "read-only here"},
    {"xfs_v4_320MiB_dos", "dos", 512, "83", 2048, 320 * kMiB, {"mkfs.xfs", "-q", "-f", "-m", "crc=0", "-L", "xfour"},
     "xfs", "xfour", "FS_XFS", "", "read-only here"},
    // Kinds it does not read: XFS v5 by its version, the others not at all.
    {"xfs_v5_320MiB_dos", "dos", 512, "83", 2048, 320 * kMiB, {"mkfs.xfs", "-q", "-f", "-L", "xfive"}, "xfs", "xfive",
     "FS_XFS", "Unsupported file system version", kUnsupported, "error 0x7000A: Unsupported file system version"},
    {"btrfs_120MiB_dos", "dos", 512, "83", 2048, 120 * kMiB, {"mkfs.btrfs", "-q", "-f", "-L", "butter"}, "btrfs",
     "butter", "FS_NONE", "0x70005: Invalid format", kUnsupported},
    {"jfs_120MiB_dos", "dos", 512, "83", 2048, 120 * kMiB, {"mkfs.jfs", "-q", "-L", "jay"}, "jfs", "jay", "FS_NONE",
     "0x70005: Invalid format", kUnsupported},
    // ext3 whose 1 KiB blocks are smaller than the disk's 4 KiB sectors:
    // the engine says only "Invalid format"; the host names the cause.
    {"ext3_1k_blocks_dos_4096", "dos", 4096, "83", 256, 40 * kMiB, {"mkfs.ext3", "-q", "-F", "-b", "1024", "-L", "tiny"},
     "ext3", "tiny", "FS_NONE", "0x70005: Invalid format", kUnsupported, "block size below the sector size (1024 < 4096)"},
    // Nothing made: no file system at all, "none" and no error shown.
    {"nothing_20MiB_dos", "dos", 512, "83", 2048, 20 * kMiB, {"true"}, "", "", "FS_NONE", "0x70005: Invalid format"},
};

// blkid's word for what the file holds, as a user asks it (no cache).
std::string BlkidValue(const std::string& path, const char* tag) {
  const RunResult r = RunProgram({"blkid", "-c", "/dev/null", "-o", "value", "-s", tag, path});
  std::string value = r.out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The text view's "File system" cell of partition 1 and the lines below
// the table that speak of it.
struct TextRow {
  std::string cell;
  std::vector<std::string> notes;
};
TextRow PartitionOneText(const std::string& view) {
  TextRow row;
  std::istringstream in(view);
  size_t from = std::string::npos, to = std::string::npos;
  for (std::string line; std::getline(in, line);) {
    if (line.find("File system") != std::string::npos && line.find("Blocks") != std::string::npos) {
      from = line.find("File system");
      to = line.find("Blocks");
    } else if (from != std::string::npos && line.rfind("  1  ", 0) == 0 && line.size() > to) {
      row.cell = line.substr(from, to - from);
      while (!row.cell.empty() && row.cell.back() == ' ') row.cell.pop_back();
    } else if (line.rfind("  1: ", 0) == 0) {
      row.notes.push_back(line.substr(5));
    }
  }
  return row;
}

class HostVolumeKinds : public TestSupport::HostImageTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  // The partition made by the tool as a file of its own, then written into
  // a sparse image holding that one entry at its start.
  void MakeDisk(const KindCase& c) {
    part_ = dir_ / "part.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(c.bytes), part_}).status, 0);
    std::vector<std::string> argv = c.make;
    argv.push_back(part_);
    const RunResult made = RunProgram(argv);
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    const uint64_t sectors = c.bytes / c.sectorSize;
    const uint64_t diskBytes = (c.start + sectors) * c.sectorSize + 2 * kMiB;
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(diskBytes), image_}).status, 0);
    // sfdisk counts in 512-byte sectors on a file; an MBR's numbers are read
    // in the sectors the disk is served with, so a dos table carries over.
    const bool gpt = std::string(c.table) == "gpt";
    const std::string table = std::string("label: ") + c.table + "\n" + (gpt ? "first-lba: 34\n" : "") +
                              "start=" + std::to_string(c.start) + ", size=" + std::to_string(sectors) +
                              ", type=" + c.type + "\n";
    const RunResult partitioned = RunProgram({"sfdisk", "-q", image_}, table);
    ASSERT_EQ(partitioned.status, 0) << partitioned.err;
    const RunResult copied =
        RunProgram({"dd", "if=" + part_, "of=" + image_, "bs=" + std::to_string(c.sectorSize),
                    "seek=" + std::to_string(c.start), "conv=notrunc,sparse", "status=none"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    served_ = c.sectorSize == 512 ? image_ : image_ + ":" + std::to_string(c.sectorSize);
  }

  RunResult View(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", served_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  std::string part_;
  std::string served_;
};

TEST_P(HostVolumeKinds, ViewGivesTheKindTheToolsRead) {
  const KindCase& c = GetParam();
  ASSERT_TRUE(c.sectorSize == 512 || std::string(c.table) == "dos") << "sfdisk writes GPT for 512-byte sectors only";
  MakeDisk(c);
  if (HasFatalFailure()) return;

  // What lies at the partition's offset in the image, as blkid reads it.
  const RunResult probed =
      RunProgram({"blkid", "-p", "-o", "export", "-O", std::to_string(c.start * c.sectorSize), image_});
  const std::map<std::string, std::string> found = ExportFields(probed.out);
  const bool nothing = *c.blkidType == '\0';
  if (nothing) {
    ASSERT_EQ(found.count("TYPE"), 0u) << probed.out;
  } else {
    ASSERT_EQ(probed.status, 0) << probed.err;
    ASSERT_EQ(found.count("TYPE"), 1u) << probed.out;
    ASSERT_EQ(found.at("TYPE"), c.blkidType) << probed.out;
    ASSERT_EQ(found.count("LABEL"), 1u) << probed.out;
    ASSERT_EQ(found.at("LABEL"), c.label) << probed.out;
  }
  const std::string type = BlkidValue(part_, "TYPE");
  ASSERT_EQ(type, c.blkidType);

  const std::string before = Sha256();
  const RunResult viewed = View({"view", "--json"});
  ASSERT_EQ(viewed.status, 0) << viewed.err;
  const std::map<int, ViewedFileSystem> volumes = HostTest::ViewedFileSystems(viewed.out);
  ASSERT_EQ(volumes.count(1), 1u) << viewed.out;
  const ViewedFileSystem& v = volumes.at(1);
  EXPECT_EQ(v.filesystem, c.fileSystem) << viewed.out;
  if (*c.error == '\0')
    EXPECT_EQ(v.error, "");
  else
    EXPECT_NE(v.error.find(c.error), std::string::npos) << v.error;

  if (Recognised(c) && *c.error == '\0') {
    EXPECT_EQ(v.label, HostTest::Repr(c.label));
    EXPECT_GT(v.blocks, 0u);
    EXPECT_LE(v.freeBlocks, v.blocks);
    EXPECT_EQ(v.used, std::to_string(v.blocks - v.freeBlocks));
  } else if (*c.error != '\0') {
    // A refused volume claims nothing: no label, no blocks, none free.
    EXPECT_EQ(v.label, HostTest::Repr(""));
    EXPECT_EQ(v.blocks, 0u);
    EXPECT_EQ(v.freeBlocks, 0u);
  } else {
    // Carried raw: every sector counts as in use, none as free.
    EXPECT_EQ(v.label, HostTest::Repr(""));
    EXPECT_EQ(v.blockSize, c.sectorSize);
    EXPECT_EQ(v.blocks, c.bytes / c.sectorSize);
    EXPECT_EQ(v.freeBlocks, 0u);
    EXPECT_EQ(v.used, std::to_string(v.blocks));
  }
  const std::map<std::string, std::string> dumped =
      IsExt(c) ? HostTest::Dumpe2fs(part_) : std::map<std::string, std::string>();
  if (std::string(c.blkidType) == "ext4") {
    // The rows hold what mkfs.ext4 makes by default, not a reduced set.
    const std::string features = " " + dumped.at("Filesystem features") + " ";
    for (const char* feature : {" extent ", " 64bit ", " flex_bg ", " metadata_csum ", " huge_file "})
      EXPECT_NE(features.find(feature), std::string::npos) << feature << " in" << features;
  }
  // The kind in blkid's words: the text's cell, the JSON's "fstype" beside
  // the engine's identifier, and FAT's width as blkid's VERSION.
  const std::string plain = nothing ? "none" : type;
  const std::string version = type == "vfat" ? found.at("VERSION") : std::string();
  const RunResult text = View({"view"});
  ASSERT_EQ(text.status, 0) << text.err;
  const TextRow row = PartitionOneText(text.out);
  EXPECT_EQ(row.cell, version.empty() ? plain : plain + " (" + version + ")") << text.out;
  const std::map<std::string, std::string> fields = HostTest::PartitionJsonFields(viewed.out, 1);
  EXPECT_EQ(fields.at("fstype"), plain) << viewed.out;
  if (!version.empty()) EXPECT_EQ(fields.at("fsversion"), version) << viewed.out;
  EXPECT_EQ(fields.at("fssupport"), c.support) << viewed.out;
  EXPECT_EQ(fields.at("fsreason"), std::string(*c.support ? c.reason : "")) << viewed.out;
  EXPECT_EQ(text.out.find("0x70005"), std::string::npos) << "the text names the kind, not the engine's refusal";
  if (*c.support == '\0') {
    EXPECT_TRUE(row.notes.empty()) << text.out;
  } else {
    // One line names what libblkid found and the engine's answer.
    ASSERT_EQ(row.notes.size(), 1u) << text.out;
    std::string note = plain + ", label \"" + c.label + "\"";
    const std::string uuid = BlkidValue(part_, "UUID");
    if (!Recognised(c) || *c.error != '\0') note += ", UUID " + uuid;
    note += std::string(" (") + c.support + ")";
    if (*c.reason) note += std::string(": ") + c.reason;
    EXPECT_NE(row.notes[0].find(note), std::string::npos) << row.notes[0] << "\nwanted: " << note;
  }
  if (IsExt(c) && Recognised(c)) {
    EXPECT_EQ(std::to_string(v.blockSize), dumped.at("Block size"));
    EXPECT_EQ(std::to_string(v.blocks), dumped.at("Block count"));
    EXPECT_EQ(std::to_string(v.freeBlocks), dumped.at("Free blocks"));
  }
  if (std::string(c.blkidType) == "exfat") {
    // The tool's own checker finds the volume sound: the refusal is the
    // engine's, not a damaged image's.
    const RunResult checked = RunProgram({"fsck.exfat", "-n", part_});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
  EXPECT_EQ(Sha256(), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, HostVolumeKinds, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

}  // namespace
