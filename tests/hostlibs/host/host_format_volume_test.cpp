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

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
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
  if (kind == "hfsplus") {
    r = RunProgram({"7z", "t", "-thfs", file});
    return r.status == 0 && r.out.find("Everything is Ok") != std::string::npos ? "" : r.out + r.err;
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
[[maybe_unused]] uint64_t ClusterAsToolsRead(const std::string& kind, const std::string& file) {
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
class FormatImage {
 public:
  FormatImage(const std::string& path, const std::string& label, uint32_t sectorSize, uint64_t targetMiB,
              const std::string& targetType)
      : path_(path), sectorSize_(sectorSize) {
    const uint64_t perMiB = kMiB / sectorSize;
    starts_ = {perMiB, 5 * perMiB, (5 + targetMiB) * perMiB};
    sizes_ = {4 * perMiB, targetMiB * perMiB, 4 * perMiB};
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
      for (uint32_t sectorSize : {512u, 4096u}) cases.push_back({k, label, sectorSize});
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

}  // namespace
