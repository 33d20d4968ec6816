// format-volume end to end over the real plug-in, for each kind the engine
// formats, on dos and GPT tables of 512- and 4096-byte sectors: the dry run
// plans it and writes nothing; the commit leaves a file system the kind's
// own checker accepts and blkid names with its label, while the table and
// the partitions on either side keep every byte. A partition that holds a
// signature is refused, named, unless --force; a cluster size is honoured
// as the tools read it, or refused before anything is written.
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/support/ldm/ldm_image_generator.h"
#include "tests/support/process.h"

namespace {

using TestSupport::FileRangeSha256;
using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kMiB = 1ull << 20;
constexpr char kBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr char kAppleHfs[] = "48465300-0000-11AA-AA11-00306543ECAC";

// Bytes no signature starts with, so that a partition holds "something"
// and only a write shows in its digest.
void FillPattern(const std::string& path, uint64_t offset, uint64_t length) {
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 131 + offset) % 251 + 1);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(close(fd), 0);
}

// What the kind's own checker says of the file system in `file`: "" when
// it accepts it, else its report.
std::string CheckerComplaint(const std::string& kind, const std::string& file, uint64_t sectorSize) {
  RunResult r;
  if (kind == "ext2" || kind == "ext3") {
    r = RunProgram({"e2fsck", "-fn", file});
    return r.status == 0 ? "" : r.out + r.err;
  }
  if (kind.rfind("fat", 0) == 0) {
    r = RunProgram({"fsck.fat", "-n", file});
    const bool clean = r.status == 0 && r.out.find("differ") == std::string::npos &&
                       r.out.find("rror") == std::string::npos;
    return clean ? "" : r.out + r.err;
  }
  if (kind == "ntfs") {
    r = RunProgram({"ntfsfix", "-n", file});
    const bool clean = r.status == 0 && r.out.find("processed successfully") != std::string::npos &&
                       r.out.find("corrected") == std::string::npos && (r.out + r.err).find("rror") == std::string::npos;
    return clean ? "" : r.out + r.err;
  }
  if (kind == "hfsplus" || kind == "hfsx") {
    r = RunProgram({"7z", "t", "-thfs", file});
    if (r.status != 0 || r.out.find("Everything is Ok") == std::string::npos) return r.out + r.err;
    // blkid names both "hfsplus": the volume header's signature tells them
    // apart, "H+" or "HX".
    char signature[2] = {};
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : pread(fd, signature, 2, 1024);
    if (fd >= 0) close(fd);
    const std::string wanted = kind == "hfsx" ? "HX" : "H+";
    return n == 2 && std::string(signature, 2) == wanted ? "" : "no " + wanted + " volume header";
  }
  if (kind == "reiserfs") {
    r = RunProgram({"reiserfsck", "--check", "-q", "-y", file}, std::string());
    return (r.out + r.err).find("No corruptions found") != std::string::npos ? "" : r.out + r.err;
  }
  if (kind == "swap") {
    // No checker reads a swap area: its header is read here from the
    // format. Version 1 at 1024, the last page's number after it, no bad
    // pages, the magic in the page's last ten bytes.
    std::vector<unsigned char> page(4096);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + file;
    const ssize_t n = pread(fd, page.data(), page.size(), 0);
    close(fd);
    if (n != 4096) return "short read";
    auto le32 = [&](size_t at) {
      return static_cast<uint32_t>(page[at] | page[at + 1] << 8 | page[at + 2] << 16 |
                                   static_cast<uint32_t>(page[at + 3]) << 24);
    };
    const uint64_t bytes = std::stoull(RunProgram({"stat", "-c", "%s", file}).out);
    std::ostringstream why;
    if (std::string(page.begin() + 4086, page.end()) != "SWAPSPACE2") why << "no SWAPSPACE2 magic; ";
    if (le32(1024) != 1) why << "version " << le32(1024) << "; ";
    if (le32(1028) != bytes / 4096 - 1) why << "last page " << le32(1028) << " of " << bytes / 4096 << " pages; ";
    if (le32(1032) != 0) why << le32(1032) << " bad pages; ";
    (void)sectorSize;
    return why.str();
  }
  return "no checker for " + kind;
}

// The cluster (block) size the kind's own tool reads; 0 where it reads none.
uint64_t ClusterAsToolsRead(const std::string& kind, const std::string& file) {
  std::string text;
  std::string field;
  if (kind == "ext2" || kind == "ext3") return std::stoull(HostTest::Dumpe2fs(file).at("Block size"));
  if (kind.rfind("fat", 0) == 0) {
    const std::string out = RunProgram({"fsck.fat", "-n", "-v", file}).out;
    const size_t at = out.find(" bytes per cluster");
    if (at == std::string::npos) return 0;
    const size_t from = out.find_last_not_of("0123456789", at - 1) + 1;
    return std::stoull(out.substr(from, at - from));
  }
  if (kind == "ntfs") {
    const std::map<std::string, std::string> f = HostTest::ColonFields(RunProgram({"ntfsinfo", "-m", file}).out);
    for (const auto& [name, value] : f)
      if (name.find("Cluster Size") != std::string::npos) return std::stoull(value);
    return 0;
  }
  if (kind == "hfsplus") {
    const std::string out = RunProgram({"7z", "t", "-thfs", file}).out;
    const size_t at = out.find("Cluster Size = ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 15));
  }
  if (kind == "reiserfs") {
    const std::map<std::string, std::string> f = HostTest::ColonFields(RunProgram({"debugreiserfs", file}).out);
    return f.count("Blocksize") ? std::stoull(f.at("Blocksize")) : 0;
  }
  return 0;
}

// blkid -p's fields of a file, by name.
std::map<std::string, std::string> Blkid(const std::string& file) {
  std::map<std::string, std::string> fields;
  std::istringstream in(RunProgram({"blkid", "-p", "-o", "export", file}).out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// An image with three partitions: a small one, the one to format, another
// small one; the table laid out by sfdisk (through a loop device of that
// sector size for 4096-byte sectors).
// A size in KiB, for a partition that is no whole number of MiB.
struct KiB {
  uint64_t count;
};

class FormatImage {
 public:
  FormatImage(const std::string& path, const std::string& label, uint32_t sectorSize, uint64_t targetMiB,
              const std::string& targetType)
      : FormatImage(path, label, sectorSize, KiB{targetMiB * 1024}, targetType) {}
  FormatImage(const std::string& path, const std::string& label, uint32_t sectorSize, KiB target,
              const std::string& targetType)
      : path_(path), sectorSize_(sectorSize) {
    const uint64_t perMiB = kMiB / sectorSize;
    const uint64_t targetMiB = (target.count + 1023) / 1024;
    starts_ = {perMiB, 5 * perMiB, (5 + targetMiB) * perMiB};
    sizes_ = {4 * perMiB, target.count * 1024 / sectorSize, 4 * perMiB};
    bytes_ = (targetMiB + 11) * kMiB;
    if (RunProgram({"truncate", "-s", std::to_string(bytes_), path}).status != 0) {
      why_ = "truncate failed";
      return;
    }
    const std::string other = label == "dos" ? "da" : HostTest::kRawGptType;
    std::ostringstream script;
    script << "label: " << label << "\n";
    for (size_t i = 0; i < 3; ++i)
      script << "start=" << starts_[i] << ", size=" << sizes_[i] << ", type=" << (i == 1 ? targetType : other)
             << "\n";
    RunResult r;
    if (sectorSize == 512) {
      r = RunProgram({"sfdisk", "-q", path}, script.str());
    } else {
      LdmTest::LoopDevice loop(path, sectorSize, false);
      if (!loop.Valid()) {
        skip_ = "no loop device of " + std::to_string(sectorSize) + "-byte sectors: " + loop.Reason();
        return;
      }
      r = RunProgram({"sfdisk", "-q", "--no-reread", loop.Device()}, script.str());
    }
    if (r.status != 0) {
      why_ = "sfdisk: " + r.err;
      return;
    }
    // Old bytes in every partition: the neighbours' digests see any stray
    // write, and the format must not rely on zeros it did not write.
    for (size_t i = 0; i < 3; ++i) {
      FillPattern(path, Offset(i), 64 * 1024);
      FillPattern(path, Offset(i) + Length(i) - 64 * 1024, 64 * 1024);
    }
  }

  const std::string& Skip() const { return skip_; }
  const std::string& Why() const { return why_; }
  std::string Arg() const { return sectorSize_ == 512 ? path_ : path_ + ":" + std::to_string(sectorSize_); }
  uint64_t Start(size_t i) const { return starts_[i]; }
  uint64_t Offset(size_t i) const { return starts_[i] * sectorSize_; }
  uint64_t Length(size_t i) const { return sizes_[i] * sectorSize_; }

  // The digests of what must stay: the table's sectors (everything before
  // the first partition and after the last, a GPT's backup with it) and
  // the two partitions beside the formatted one.
  std::vector<std::string> Kept() const {
    return {FileRangeSha256(path_, 0, Offset(0)), FileRangeSha256(path_, Offset(2) + Length(2), UINT64_MAX),
            FileRangeSha256(path_, Offset(0), Length(0)), FileRangeSha256(path_, Offset(2), Length(2))};
  }
  std::string Whole() const { return FileRangeSha256(path_, 0, UINT64_MAX); }

  // The formatted partition as a file of its own.
  std::string CopyTarget(const std::string& copy) const {
    const RunResult r = RunProgram({"dd", "if=" + path_, "of=" + copy, "bs=" + std::to_string(sectorSize_),
                                    "skip=" + std::to_string(starts_[1]), "count=" + std::to_string(sizes_[1]),
                                    "conv=sparse", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    return copy;
  }

 private:
  std::string path_;
  uint32_t sectorSize_;
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> sizes_;
  uint64_t bytes_ = 0;
  std::string skip_;
  std::string why_;
};

class FormatVolumeTest : public ::testing::Test {
 protected:
  RunResult Host(const FormatImage& image, std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image.Arg()});
    return RunProgram(args);
  }
  std::string Path(const std::string& name) { return dir_ / name; }

  TestSupport::TempDir dir_{"corvane-format-volume"};
};

// One kind of the matrix: the formatted partition's size on each sector
// size (the smallest each kind takes, round), and the type the engine gives
// the partition for it, which the fixture's partition has already so that
// the table keeps every byte.
struct Kind {
  const char* fs;  // --fs
  const char* label;
  const char* identifier;  // view's
  uint64_t mib512;
  uint64_t mib4096;
  const char* dos512;  // the dos type byte, as sfdisk writes it
  const char* dos4096;
  const char* gpt;
  const char* blkidType;
  const char* version;  // blkid's VERSION of a FAT; "" for the others
};

const Kind kKinds[] = {
    {"ext2", "scratch", "FS_EXT2FS", 32, 32, "83", "83", kBasicData, "ext2", ""},
    {"ext3", "journal", "FS_EXT3FS", 32, 32, "83", "83", kBasicData, "ext3", ""},
    {"fat12", "SMALL", "FS_FAT16", 2, 8, "1", "1", kBasicData, "vfat", "FAT12"},
    {"fat16", "MIDDLE", "FS_FAT16", 32, 32, "6", "4", kBasicData, "vfat", "FAT16"},
    // A FAT32 needs 65525 clusters: of one 4096-byte sector each, 256 MiB
    // and its FATs (sparse, so still quick).
    {"fat32", "LARGE", "FS_FAT32", 40, 272, "b", "b", kBasicData, "vfat", "FAT32"},
    {"ntfs", "Windows", "FS_NTFS", 32, 32, "7", "7", kBasicData, "ntfs", ""},
    {"reiserfs", "tree", "FS_REISERFS", 40, 40, "83", "83", kBasicData, "reiserfs", ""},
    {"hfsplus", "Mac", "FS_HFSPLUS", 32, 32, "af", "af", kAppleHfs, "hfsplus", ""},
    {"swap", "paging", "FS_LINUXSWAP", 32, 32, "82", "82", kBasicData, "swap", ""},
    {"hfsx", "Cased", "FS_HFSX", 32, 32, "af", "af", kBasicData, "hfsplus", ""},
};

struct MatrixCase {
  Kind kind;
  const char* label;  // the table's
  uint32_t sectorSize;
};

void PrintTo(const MatrixCase& c, std::ostream* out) { *out << c.kind.fs << "_" << c.label << "_" << c.sectorSize; }

std::vector<MatrixCase> Matrix() {
  std::vector<MatrixCase> cases;
  for (const Kind& k : kKinds)
    for (const char* label : {"dos", "gpt"})
      for (uint32_t sectorSize : {512u, 4096u})
        cases.push_back({k, label, sectorSize});
  return cases;
}

class FormatVolumeMatrix : public FormatVolumeTest, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(FormatVolumeMatrix, FormatsWhatTheToolsAcceptAndKeepsEverythingElse) {
  const MatrixCase& c = GetParam();
  const Kind& k = c.kind;
  const bool dos = std::string(c.label) == "dos";
  const std::string type = dos ? (c.sectorSize == 512 ? k.dos512 : k.dos4096) : k.gpt;
  const FormatImage image(Path("disk.img"), c.label, c.sectorSize, c.sectorSize == 512 ? k.mib512 : k.mib4096, type);
  if (!image.Skip().empty()) GTEST_SKIP() << image.Skip();
  ASSERT_EQ(image.Why(), "");
  const std::vector<std::string> kept = image.Kept();
  const std::string whole = image.Whole();
  const std::vector<std::string> args = {"format-volume", "--disk", "0", "--partition", "2", "--fs", k.fs,
                                         "--label", k.label};
  const std::string planned = std::string("planned: filesystem=") + k.identifier + " label=\"" + k.label + "\"";

  const RunResult dry = Host(image, args);
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("format-volume: will format partition 2 of disk 0"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(planned), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("type:"), std::string::npos) << "the partition has the kind's type already\n" << dry.out;
  EXPECT_EQ(dry.out.find("fs: the engine makes"), std::string::npos) << dry.out;
  EXPECT_NE(dry.err.find("queued only; nothing was written"), std::string::npos) << dry.err;
  EXPECT_EQ(image.Whole(), whole) << "a dry run writes nothing";

  std::vector<std::string> commit = args;
  commit.push_back("--commit");
  const RunResult done = Host(image, commit);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("format-volume: formatted partition 2 of disk 0"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find(std::string("on disk: filesystem=") + k.identifier + " label=\"" + k.label + "\""),
            std::string::npos)
      << done.out;
  EXPECT_EQ(image.Kept(), kept) << "the table and the partitions beside it keep every byte";

  const std::string copy = image.CopyTarget(Path("part.img"));
  EXPECT_EQ(CheckerComplaint(k.fs, copy, c.sectorSize), "");
  const std::string fs = k.fs;
  if (fs.rfind("fat", 0) == 0 || fs == "ntfs") {
    // The boot sector's hidden sectors (bytes 28 to 31, little-endian) name
    // the partition's own start.
    std::ifstream in(copy, std::ios::binary);
    unsigned char field[4] = {};
    in.seekg(28);
    in.read(reinterpret_cast<char*>(field), 4);
    ASSERT_EQ(in.gcount(), 4);
    const uint32_t hidden = static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
                            static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
    EXPECT_EQ(hidden, image.Start(1)) << "hidden sectors";
  }
  std::map<std::string, std::string> blkid = Blkid(copy);
  EXPECT_EQ(blkid["TYPE"], k.blkidType);
  EXPECT_EQ(blkid["LABEL"], k.label);
  if (*k.version) {
    EXPECT_EQ(blkid["VERSION"], k.version);
  }
  if (std::string(k.fs) == "ext3") {
    EXPECT_NE(HostTest::Dumpe2fs(copy).at("Filesystem features").find("has_journal"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FormatVolumeMatrix, ::testing::ValuesIn(Matrix()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                           return std::string(info.param.kind.fs) + "_" + info.param.label + "_" +
                                  std::to_string(info.param.sectorSize);
                         });

// What lies in the partition before the format, made by the real tool in a
// file of the partition's size and copied in over the old bytes.
struct Existing {
  const char* name;
  std::vector<std::string> mkfs;  // the file's path is appended
  const char* named;              // how the refusal names it
  const char* fs;                 // what --force then makes over it
  const char* type;               // the dos type the engine gives the partition for it
  const char* blkidType;
};

void PrintTo(const Existing& e, std::ostream* out) { *out << e.name; }

const Existing kExisting[] = {
    {"ext4", {"mkfs.ext4", "-q", "-F", "-L", "OLD"}, "an ext4 file system", "ntfs", "7", "ntfs"},
    {"vfat", {"mkfs.fat", "-F", "16", "-n", "OLD"}, "a vfat file system", "ext2", "83", "ext2"},
    {"swap", {"mkswap", "-L", "OLD"}, "a swap signature", "fat16", "6", "vfat"},
    {"ntfs", {"mkntfs", "-q", "-F", "-f", "-L", "OLD"}, "a ntfs file system", "hfsplus", "af", "hfsplus"},
};

class FormatVolumeOverSignature : public FormatVolumeTest, public ::testing::WithParamInterface<Existing> {};

// Like mkfs: refused, named with the image, dry run or not, and nothing
// written; with --force the new kind replaces the old one, which leaves no
// signature behind for blkid to find beside it.
TEST_P(FormatVolumeOverSignature, IsRefusedUnlessForced) {
  const Existing& e = GetParam();
  const FormatImage image(Path("disk.img"), "dos", 512, 32, e.type);
  ASSERT_EQ(image.Why(), "");
  const std::string old = Path("old.img");
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(image.Length(1)), old}).status, 0);
  std::vector<std::string> mkfs = e.mkfs;
  mkfs.push_back(old);
  RunResult r = RunProgram(mkfs);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = RunProgram({"dd", "if=" + old, "of=" + Path("disk.img"), "bs=512", "seek=" + std::to_string(image.Offset(1) / 512),
                  "conv=notrunc", "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string whole = image.Whole();
  const std::vector<std::string> args = {"format-volume", "--disk", "0", "--partition", "2", "--fs", e.fs};
  const std::string refusal = "corvane_host: format-volume: " + Path("disk.img") + ": partition 2 holds " + e.named +
                              " (use --force to format over it)\n";
  for (const bool commit : {false, true}) {
    std::vector<std::string> asked = args;
    if (commit) asked.push_back("--commit");
    const RunResult refused = Host(image, asked);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(refusal), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(image.Whole(), whole) << "nothing is written";
  }
  std::vector<std::string> forced = args;
  forced.push_back("--force");
  const RunResult dry = Host(image, forced);
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(image.Whole(), whole) << "a dry run writes nothing, forced or not";
  forced.push_back("--commit");
  const std::vector<std::string> kept = image.Kept();
  const RunResult done = Host(image, forced);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(image.Kept(), kept);
  const std::string copy = image.CopyTarget(Path("part.img"));
  EXPECT_EQ(CheckerComplaint(e.fs, copy, 512), "");
  const RunResult blkid = RunProgram({"blkid", "-p", "-o", "export", copy});
  EXPECT_EQ(blkid.status, 0) << "one signature, not two: " << blkid.out << blkid.err;
  EXPECT_NE(blkid.out.find(std::string("\nTYPE=") + e.blkidType + "\n"), std::string::npos) << blkid.out;
  EXPECT_EQ(blkid.out.find("LABEL=OLD"), std::string::npos) << blkid.out;
}

INSTANTIATE_TEST_SUITE_P(Signatures, FormatVolumeOverSignature, ::testing::ValuesIn(kExisting),
                         [](const ::testing::TestParamInfo<Existing>& info) { return std::string(info.param.name); });

// --cluster: a size the kind takes is the one its own tool reads; one it
// cannot take is refused before anything is written, with the reason.
struct ClusterCase {
  const char* name;
  const char* fs;
  uint32_t sectorSize;
  uint64_t mib;
  const char* cluster;  // as given
  uint64_t bytes;       // what the tool reads; 0: refused
  const char* reason;   // in the refusal
};

void PrintTo(const ClusterCase& c, std::ostream* out) { *out << c.name; }

const ClusterCase kClusters[] = {
    {"ext2_4096", "ext2", 512, 32, "4096", 4096, ""},
    {"ext3_2k", "ext3", 512, 32, "2K", 2048, ""},
    {"fat16_8k", "fat16", 512, 32, "8K", 8192, ""},
    {"fat32_1k", "fat32", 512, 128, "1024", 1024, ""},
    {"ntfs_4096", "ntfs", 512, 32, "4096", 4096, ""},
    {"hfsplus_8k", "hfsplus", 512, 32, "8K", 8192, ""},
    {"reiserfs_1k", "reiserfs", 512, 40, "1K", 1024, ""},
    // The cluster size travels in sectors of the disk.
    {"ntfs_8k_on_4096", "ntfs", 4096, 32, "8K", 8192, ""},
    {"fat16_16k_on_4096", "fat16", 4096, 32, "16K", 16384, ""},
    {"ext2_too_large", "ext2", 512, 32, "16K", 0,
     "--cluster 16K: ext2 cannot take clusters of that size on partition 2 (32M, sectors of 512 bytes); without "
     "--cluster the engine makes clusters of 1024 bytes"},
    {"fat16_too_large", "fat16", 512, 32, "128K", 0, "--cluster 128K: fat16 cannot take clusters of that size"},
    {"fat32_too_few_clusters", "fat32", 512, 40, "4096", 0, "--cluster 4096: fat32 cannot take clusters of that size"},
    {"swap", "swap", 512, 32, "4096", 0, "--cluster: swap has no clusters"},
    {"not_a_power_of_two", "ntfs", 512, 32, "3000", 0, "--cluster 3000: 3000 bytes is not a power of two"},
    {"below_a_sector", "ext2", 4096, 32, "1K", 0, "--cluster 1K: 1024 bytes is less than a sector (4096 bytes)"},
};

class FormatVolumeCluster : public FormatVolumeTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(FormatVolumeCluster, IsHonouredOrRefusedBeforeWriting) {
  const ClusterCase& c = GetParam();
  const FormatImage image(Path("disk.img"), "gpt", c.sectorSize, c.mib, std::string(c.fs) == "hfsplus" ? kAppleHfs : kBasicData);
  if (!image.Skip().empty()) GTEST_SKIP() << image.Skip();
  ASSERT_EQ(image.Why(), "");
  const std::string whole = image.Whole();
  const RunResult done = Host(image, {"format-volume", "--disk", "0", "--partition", "2", "--fs", c.fs, "--cluster",
                                      c.cluster, "--commit"});
  if (c.bytes == 0) {
    EXPECT_EQ(done.status, 1) << done.out << done.err;
    EXPECT_NE(done.err.find(Path("disk.img") + ": " + c.reason), std::string::npos) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(image.Whole(), whole) << "nothing is written";
    return;
  }
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("planned: filesystem="), std::string::npos) << done.out;
  EXPECT_NE(done.out.find(" cluster=" + std::to_string(c.bytes) + "\n"), std::string::npos) << done.out;
  const std::string copy = image.CopyTarget(Path("part.img"));
  EXPECT_EQ(CheckerComplaint(c.fs, copy, c.sectorSize), "");
  EXPECT_EQ(ClusterAsToolsRead(c.fs, copy), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FormatVolumeCluster, ::testing::ValuesIn(kClusters),
                         [](const ::testing::TestParamInfo<ClusterCase>& info) { return std::string(info.param.name); });

// A partition of another type takes the kind's: the dry run says so before
// anything is written, and the commit changes that and nothing else of the
// table.
TEST_F(FormatVolumeTest, ThePartitionTakesTheKindsTypeAsTheDryRunSays) {
  const FormatImage image(Path("disk.img"), "dos", 512, 32, "83");
  ASSERT_EQ(image.Why(), "");
  const RunResult dry = Host(image, {"format-volume", "--disk", "0", "--partition", "2", "--fs", "ntfs"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("type: the engine sets the partition's type to 7 for ntfs (now 83)\n"), std::string::npos)
      << dry.out;
  std::string before = RunProgram({"sfdisk", "--dump", Path("disk.img")}).out;
  const RunResult done = Host(image, {"format-volume", "--disk", "0", "--partition", "2", "--fs", "ntfs", "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const size_t at = before.find("type=83", before.find("disk.img2"));
  ASSERT_NE(at, std::string::npos) << before;
  before.replace(at, 7, "type=7");
  EXPECT_EQ(RunProgram({"sfdisk", "--dump", Path("disk.img")}).out, before);
  EXPECT_EQ(CheckerComplaint("ntfs", image.CopyTarget(Path("part.img")), 512), "");
}

// A logical partition: its EBR chain stays as sfdisk wrote it, the entry's
// type aside, and the primaries around it keep every byte.
TEST_F(FormatVolumeTest, ALogicalPartitionKeepsItsChain) {
  const std::string disk = Path("disk.img");
  ASSERT_EQ(RunProgram({"truncate", "-s", "100M", disk}).status, 0);
  RunResult r = RunProgram({"sfdisk", "-q", disk}, "label: dos\nstart=2048, size=8192, type=da\n"
                                                   "start=12288, size=180000, type=5\n"
                                                   "start=14336, size=65536, type=83\n"
                                                   "start=81920, size=8192, type=da\n");
  ASSERT_EQ(r.status, 0) << r.err;
  FillPattern(disk, 2048 * 512, 64 * 1024);
  FillPattern(disk, 81920 * 512, 64 * 1024);
  std::string before = RunProgram({"sfdisk", "--dump", disk}).out;
  const std::string first = FileRangeSha256(disk, 2048 * 512, 8192 * 512);
  const std::string last = FileRangeSha256(disk, 81920 * 512, 8192 * 512);
  r = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", disk, "format-volume", "--disk", "0",
                  "--partition", "5", "--fs", "fat16", "--label", "INSIDE", "--commit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const size_t at = before.find("type=83", before.find("disk.img5"));
  ASSERT_NE(at, std::string::npos) << before;
  before.replace(at, 7, "type=6");
  EXPECT_EQ(RunProgram({"sfdisk", "--dump", disk}).out, before);
  EXPECT_EQ(FileRangeSha256(disk, 2048 * 512, 8192 * 512), first);
  EXPECT_EQ(FileRangeSha256(disk, 81920 * 512, 8192 * 512), last);
  const std::string copy = Path("part.img");
  HostTest::CopyPartition(disk, 14336, 65536, copy);
  EXPECT_EQ(CheckerComplaint("fat16", copy, 512), "");
  EXPECT_EQ(Blkid(copy)["LABEL"], "INSIDE");
}

// The kinds --fs names that this engine does not format (HFSX on a dos
// table among them): refused with the kind and the partition named, and
// nothing written.
TEST_F(FormatVolumeTest, AKindTheEngineCannotMakeIsRefusedUnwritten) {
  const FormatImage gpt(Path("gpt.img"), "gpt", 512, 32, kBasicData);
  const FormatImage dos(Path("dos.img"), "dos", 512, 32, "af");
  ASSERT_EQ(gpt.Why(), "");
  ASSERT_EQ(dos.Why(), "");
  const std::string wholeGpt = gpt.Whole();
  const std::string wholeDos = dos.Whole();
  const std::pair<const FormatImage*, const char*> kCases[] = {
      {&gpt, "ext4"}, {&gpt, "refs"}, {&gpt, "hpfs"}, {&gpt, "jfs"}, {&dos, "ext4"}};
  for (const auto& [image, kind] : kCases) {
    const RunResult r =
        Host(*image, {"format-volume", "--disk", "0", "--partition", "2", "--fs", kind, "--commit"});
    EXPECT_EQ(r.status, 1) << kind << r.out << r.err;
    EXPECT_NE(r.err.find(image->Arg() + ": the engine cannot make " + kind + " on partition 2 (32M"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(gpt.Whole(), wholeGpt);
  EXPECT_EQ(dos.Whole(), wholeDos);
}

// A FAT label holds OEM code-page bytes only: a label it cannot hold is
// refused before anything is queued, with or without --commit.
TEST_F(FormatVolumeTest, AFatLabelTheCodePageCannotHoldIsRefusedUnwritten) {
  const FormatImage dos(Path("dos.img"), "dos", 512, 40, "c");
  ASSERT_EQ(dos.Why(), "");
  const std::string whole = dos.Whole();
  const char* const kLabels[] = {"\xe6\x97\xa5\xe6\x9c\xac", "TWELVE_BYTES", "a*b"};
  for (const char* label : kLabels) {
    for (const bool commit : {false, true}) {
      std::vector<std::string> args = {"format-volume", "--disk", "0", "--partition", "2", "--fs", "fat32",
                                       "--label", label, "--force"};
      if (commit) args.push_back("--commit");
      const RunResult r = Host(dos, args);
      EXPECT_EQ(r.status, 1) << label << r.out << r.err;
      EXPECT_NE(r.err.find("--label"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(dos.Whole(), whole);
}

// A bad command line is a usage error, and nothing is looked at or written.
TEST_F(FormatVolumeTest, BadUsageNamesTheFlag) {
  const FormatImage image(Path("disk.img"), "dos", 512, 32, "83");
  ASSERT_EQ(image.Why(), "");
  const std::string whole = image.Whole();
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"--disk", "0", "--partition", "2"}, "format-volume: missing flag: --fs KIND\n"},
      {{"--disk", "0", "--partition", "2", "--fs", "zfs"}, "format-volume: --fs: no file system \"zfs\" (one of ext2,"},
      {{"--disk", "0", "--partition", "2", "--fs", "ext2", "--fs", "ntfs"}, "flag given twice: --fs"},
      {{"--disk", "0", "--partition", "2", "--fs", "ext2", "--label", "A", "--label", "B"}, "flag given twice: --label"},
      {{"--disk", "0", "--partition", "2", "--fs", "ext2", "--cluster", "1K", "--cluster", "2K"},
       "flag given twice: --cluster"},
      {{"--disk", "0", "--fs", "ext2"}, "--partition"},
      {{"--disk", "0", "--partition", "2", "--fs", "ext2", "--cluster"}, "--cluster: \"--commit\" is not a size"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"format-volume"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--commit");
    const RunResult r = Host(image, args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(image.Whole(), whole);
}

// ReiserFS as its own tools read it: "" when reiserfsck --check finds no
// corruption, debugreiserfs shows blocks of `blockSize` bytes, a free
// block, and the journal beside the superblock of the one size reiserfsck
// takes (8192 blocks, or what the first bitmap's blocks leave, and its
// header); else what is wrong.
std::string ReiserFsComplaint(const std::string& file, uint64_t blockSize) {
  const RunResult fsck = RunProgram({"reiserfsck", "--check", "-q", "-y", file}, std::string());
  if ((fsck.out + fsck.err).find("No corruptions found") == std::string::npos) return fsck.out + fsck.err;
  const std::string dump = RunProgram({"debugreiserfs", file}).out;
  const std::map<std::string, std::string> f = HostTest::ColonFields(dump);
  std::ostringstream why;
  if (!f.count("Blocksize") || std::stoull(f.at("Blocksize")) != blockSize)
    why << "blocks of " << (f.count("Blocksize") ? f.at("Blocksize") : "?") << " bytes; ";
  const auto free = f.find("Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)");
  if (free == f.end() || std::stoull(free->second) == 0) why << "no free block; ";
  const uint64_t superblock = 65536 / blockSize;
  const uint64_t journal = std::min<uint64_t>(8192, blockSize * 8 - superblock - 3);
  const std::string size = "Size " + std::to_string(journal + 1) + " blocks (including 1 for journal header) (first block " +
                           std::to_string(superblock + 2) + ")";
  if (dump.find(size) == std::string::npos) why << "no journal of " << journal << " blocks; ";
  return why.str().empty() ? "" : why.str() + "\n" + dump;
}

// debugreiserfs' count of blocks and of free blocks.
std::pair<uint64_t, uint64_t> ReiserFsCounts(const std::string& file) {
  const std::map<std::string, std::string> f = HostTest::ColonFields(RunProgram({"debugreiserfs", file}).out);
  const auto count = f.find("Count of blocks on the device");
  const auto free = f.find("Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)");
  return {count == f.end() ? 0 : std::stoull(count->second), free == f.end() ? 0 : std::stoull(free->second)};
}

// ReiserFS at the edges of its sizes: a partition the engine formats
// holds what reiserfsck accepts, with free blocks, and just what mkreiserfs
// makes of the same size and block size; one no valid volume of the block
// size fits is refused before anything is written, the smallest partition
// that works named. The smallest for each block size is that of the
// format: the 64 KiB reserved area, the superblock, the first bitmap, the
// journal and its header, the root, blocks in steps of 8 and a free one.
struct ReiserFsEdge {
  const char* name;
  uint32_t sectorSize;
  uint64_t kib;         // the partition
  const char* cluster;  // --cluster; "" for none
  uint64_t blockSize;   // what debugreiserfs reads; 0: refused
  const char* reason;   // in the refusal
};

void PrintTo(const ReiserFsEdge& c, std::ostream* out) { *out << c.name; }

constexpr uint64_t kSmallest512 = 4104 / 2;    // KiB: 4104 blocks of 512 bytes
constexpr uint64_t kSmallest1K = 8200;         // 8200 blocks of 1024
constexpr uint64_t kSmallest2K = 8232 * 2;     // 8232 blocks of 2048
constexpr uint64_t kSmallest4K = 8216 * 4;     // 8216 blocks of 4096
constexpr uint64_t kSmallest8K = 8208 * 8;     // 8208 blocks of 8192

const ReiserFsEdge kReiserFsEdges[] = {
    // Without --cluster the engine takes 4096-byte blocks where they fit,
    // else the largest smaller size that does.
    {"below_the_smallest", 512, 2048, "", 0,
     "the engine cannot make reiserfs on partition 2 (2M, sectors of 512 bytes); reiserfs needs a partition of at "
     "least 2052K"},
    {"smallest_512", 512, kSmallest512, "", 512, ""},
    {"below_1k_512", 512, kSmallest1K - 4, "", 512, ""},
    {"smallest_1k", 512, kSmallest1K, "", 1024, ""},
    {"below_2k_1k", 512, 16 * 1024, "", 1024, ""},
    {"smallest_2k", 512, kSmallest2K, "", 2048, ""},
    {"32m_2k", 512, 32 * 1024, "", 2048, ""},
    {"smallest_4k", 512, kSmallest4K, "", 4096, ""},
    {"40m", 512, 40 * 1024, "", 4096, ""},
    {"64m", 512, 64 * 1024, "", 4096, ""},
    {"128m", 512, 128 * 1024, "", 4096, ""},
    // --cluster: honoured where the volume fits, else refused naming the
    // smallest partition that takes it.
    {"8k_40m", 512, 40 * 1024, "8192", 0,
     "--cluster 8192: the engine would make reiserfs with clusters of 4096 bytes; reiserfs with clusters of 8192 "
     "bytes needs a partition of at least 65664K"},
    {"8k_64m", 512, 64 * 1024, "8K", 0, "reiserfs with clusters of 8192 bytes needs a partition of at least 65664K"},
    {"8k_smallest", 512, kSmallest8K, "8K", 8192, ""},
    {"8k_128m", 512, 128 * 1024, "8K", 8192, ""},
    {"8k_256m", 512, 256 * 1024, "8K", 8192, ""},
    {"4k_32m", 512, 32 * 1024, "4096", 0,
     "--cluster 4096: the engine would make reiserfs with clusters of 2048 bytes; reiserfs with clusters of 4096 "
     "bytes needs a partition of at least 32864K"},
    {"4k_smallest", 512, kSmallest4K, "4096", 4096, ""},
    {"2k_below", 512, kSmallest2K - 8, "2K", 0, "reiserfs with clusters of 2048 bytes needs a partition of at least 16464K"},
    {"1k_below", 512, 8 * 1024, "1K", 0, "reiserfs with clusters of 1024 bytes needs a partition of at least 8200K"},
    {"512_smallest", 512, kSmallest512, "512", 512, ""},
    {"512_below", 512, kSmallest512 - 4, "512", 0,
     "the engine cannot make reiserfs on partition 2 (2M, sectors of 512 bytes) at all; reiserfs needs a partition "
     "of at least 2052K"},
    {"16k", 512, 128 * 1024, "16K", 0,
     "--cluster 16K: reiserfs cannot take clusters of that size on partition 2 (128M, sectors of 512 bytes); without "
     "--cluster the engine makes clusters of 4096 bytes"},
    // Sectors of 4096 bytes: no block smaller than one to fall back to.
    {"sector4k_32m", 4096, 32 * 1024, "", 0,
     "the engine cannot make reiserfs on partition 2 (32M, sectors of 4096 bytes); reiserfs needs a partition of at "
     "least 32864K"},
    {"sector4k_smallest", 4096, kSmallest4K, "", 4096, ""},
    {"sector4k_40m", 4096, 40 * 1024, "", 4096, ""},
    {"sector4k_8k_64m", 4096, 64 * 1024, "8K", 0,
     "--cluster 8K: the engine would make reiserfs with clusters of 4096 bytes; reiserfs with clusters of 8192 bytes "
     "needs a partition of at least 65664K"},
    {"sector4k_8k_smallest", 4096, kSmallest8K, "8K", 8192, ""},
};

class FormatVolumeReiserFsEdges : public FormatVolumeTest, public ::testing::WithParamInterface<ReiserFsEdge> {};

TEST_P(FormatVolumeReiserFsEdges, FormatsOnlyWhatReiserfsckAccepts) {
  const ReiserFsEdge& c = GetParam();
  const FormatImage image(Path("disk.img"), "gpt", c.sectorSize, KiB{c.kib}, kBasicData);
  if (!image.Skip().empty()) GTEST_SKIP() << image.Skip();
  ASSERT_EQ(image.Why(), "");
  const std::string whole = image.Whole();
  std::vector<std::string> args = {"format-volume", "--disk", "0", "--partition", "2", "--fs", "reiserfs", "--commit"};
  if (*c.cluster) args.insert(args.end(), {"--cluster", c.cluster});
  const RunResult done = Host(image, args);
  if (c.blockSize == 0) {
    EXPECT_EQ(done.status, 1) << done.out << done.err;
    EXPECT_NE(done.err.find(Path("disk.img") + ": "), std::string::npos) << done.err;
    EXPECT_NE(done.err.find(c.reason), std::string::npos) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(image.Whole(), whole) << "nothing is written";
    return;
  }
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("on disk: filesystem=FS_REISERFS label=\"\" cluster=" + std::to_string(c.blockSize) + "\n"),
            std::string::npos)
      << done.out;
  const std::string copy = image.CopyTarget(Path("part.img"));
  EXPECT_EQ(ReiserFsComplaint(copy, c.blockSize), "");
  // mkreiserfs lays out the same volume on a partition of that size.
  const std::string theirs = Path("mkreiserfs.img");
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(c.kib * 1024), theirs}).status, 0);
  const RunResult mk = RunProgram({"mkreiserfs", "-q", "-f", "-b", std::to_string(c.blockSize), theirs});
  ASSERT_EQ(mk.status, 0) << mk.out << mk.err;
  EXPECT_EQ(ReiserFsCounts(copy), ReiserFsCounts(theirs));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FormatVolumeReiserFsEdges, ::testing::ValuesIn(kReiserFsEdges),
                         [](const ::testing::TestParamInfo<ReiserFsEdge>& info) { return std::string(info.param.name); });

// create-volume --fs reiserfs takes the engine's block size: a partition
// too small for any valid volume is refused unwritten, the size it needs
// named; one the default blocks do not fit gets smaller ones that reiserfsck
// accepts.
TEST_F(FormatVolumeTest, CreateVolumeMakesOnlyAValidReiserFs) {
  const std::string disk = Path("disk.img");
  ASSERT_EQ(RunProgram({"truncate", "-s", "64M", disk}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", disk}, "label: gpt\n").status, 0);
  const auto create = [&](const std::string& size) {
    return RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", disk, "create-volume", "--disk",
                       "0", "--free", "0", "--size", size, "--fs", "reiserfs", "--commit"});
  };
  const std::string whole = FileRangeSha256(disk, 0, UINT64_MAX);
  RunResult r = create("2M");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(disk + ": reiserfs needs a partition of at least 2052K (2M asked)"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FileRangeSha256(disk, 0, UINT64_MAX), whole) << "nothing is written";

  r = create("20M");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const size_t at = r.out.find("new partition start=");
  ASSERT_NE(at, std::string::npos) << r.out;
  uint64_t start = 0;
  uint64_t sectors = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "new partition start=%" SCNu64 " size=%" SCNu64, &start, &sectors), 2)
      << r.out;
  const std::string copy = Path("part.img");
  HostTest::CopyPartition(disk, start, sectors, copy);
  EXPECT_EQ(ReiserFsComplaint(copy, 2048), "");
}

}  // namespace
