// NTFS resize over a volume of 10,000 small files (applied by wimapply),
// shrunk to our minimum and grown to twice its size; and, where an
// ntfs-3g mount works, over sparse files that must keep their holes.
// After each: the tree (ntfsls -R), a sample of files by ntfscat, every
// file's md5 through a wimcapture dump of the volume, ntfsfix -n,
// ntfsresize --check and ntfsinfo -m.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>

#include "resizer/framework/errors.h"
#include "tests/resizer/ntfs/ntfs_test_support.h"
#include "tests/resizer/ntfs/test_ntfs_filter_support.h"
#include "tests/support/process.h"

namespace {

using namespace NtfsTestSupport;
using NtfsFilterSupport::ListTree;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kSmallFiles = 10000;
// Size of the shared source volume; both resizes of it pass this as the old size, so it must match
// the image they copy.
constexpr uint64_t kSourceBytes = 128 * kMiB;

// The leading slash lets one name serve both as a suffix to a host directory and as a path inside
// the volume: 1234 gives /d-2/small-file-1234.dat, 500 files to a directory.
std::string SmallName(uint32_t i) {
  return "/d-" + std::to_string(i / 500) + "/small-file-" + std::to_string(i) + ".dat";
}

// The bytes of small file `i`: a few hundred to a few thousand, from its
// number, so that two files never agree by chance.
std::string SmallBytes(uint32_t i) {
  // The product wraps at 32 bits, which is well defined for unsigned values, and the length lands
  // in 200 to 5199. File 0 gets 200 bytes, file 1 gets 961, file 2 gets 4426.
  std::string bytes(200 + (i * 2654435761u) % 5000, '\0');
  // The low byte of i * 7 repeats every 256 files; the i >> 8 term separates those, so file 0
  // starts with byte 0 and file 256 with byte 1.
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 31 + i * 7 + (i >> 8));
  return bytes;
}

// "md5  ./path" of every file under `dir`, sorted.
std::string Md5Dump(const std::string& dir) {
  // The word md5dump fills $0, so that the directory arrives as $1. Changing into it keeps the
  // paths relative, and the fixed sort order makes dumps of two different directories comparable
  // as plain strings.
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {"sh", "-c", "cd \"$1\" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum", "md5dump", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Every file of the volume through wimcapture (which reads NTFS itself)
// and wimapply into a plain directory.
std::string VolumeMd5Dump(const std::string& image, const std::string& work) {
  // Files left from an earlier dump would be hashed along with the new ones, so the work directory
  // starts empty. The archive is put beside out, not in it, to stay out of the hashes.
  TestSupport::ToolOutput({"rm", "-rf", work});
  TestSupport::ToolOutput({"mkdir", "-p", work + "/out"});
  TestSupport::RunResult r = TestSupport::RunProgram({"wimcapture", image, work + "/dump.wim"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = TestSupport::RunProgram({"wimapply", work + "/dump.wim", work + "/out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return Md5Dump(work + "/out");
}

// Empty when both tools accept the image, otherwise the output of each one that did not. The text
// is judged as well as the exit status: ntfsresize must not print ERROR, and ntfsfix must print
// its success phrase.
std::string ToolsVerdict(const std::string& image) {
  std::string problems;
  TestSupport::RunResult r = TestSupport::RunProgram({"ntfsresize", "--check", "-f", image});
  if (r.status != 0 || r.out.find("ERROR") != std::string::npos) problems += "ntfsresize: " + r.out + r.err;
  r = TestSupport::RunProgram({"ntfsfix", "-n", image});
  if (r.status != 0 || r.out.find("processed successfully") == std::string::npos)
    problems += "ntfsfix: " + r.out + r.err;
  return problems;
}

// The filled source, made once for the binary.
struct Source {
  TestSupport::TempDir dir{"ntfs-many-files"};
  std::string image;
  std::string treeDump;
  std::set<std::string> paths;
};

// The first call builds the source and later ones return it as it stands. Tests share it, so they
// resize a copy and leave this image untouched.
const Source& ManyFiles() {
  static Source s;
  if (s.image.empty()) {
    const std::string tree = s.dir / "tree";
    for (uint32_t i = 0; i < kSmallFiles; ++i) {
      if (i % 500 == 0) TestSupport::ToolOutput({"mkdir", "-p", tree + "/d-" + std::to_string(i / 500)});
      std::ofstream(tree + SmallName(i), std::ios::binary) << SmallBytes(i);
    }
    // Hashed from the plain files before the volume exists, so later checks compare with what went
    // in and not with a reading of the source volume.
    s.treeDump = Md5Dump(tree);
    const std::string wim = s.dir / "tree.wim";
    TestSupport::RunResult r = TestSupport::RunProgram({"wimcapture", tree, wim});
    EXPECT_EQ(r.status, 0) << r.err;
    TestSupport::ToolOutput({"rm", "-rf", tree});
    s.image = MakeImage(s.dir.Path(), "source.img", kSourceBytes, 512, 4096, "Many");
    r = TestSupport::RunProgram({"wimapply", wim, s.image});
    EXPECT_EQ(r.status, 0) << r.err;
    s.paths = ListTree(s.image);
  }
  return s;
}

// Resizes `image` in place to `newBytes` (0: our reported minimum) and
// returns the new size in bytes.
uint64_t ResizeInPlace(const std::string& image, uint64_t oldBytes, uint64_t newBytes) {
  // A growing volume needs the file to reach its new end first. With 0 nothing is extended, and
  // after a shrink the file keeps its old length until the caller cuts it.
  if (FileSize(image) < newBytes) TestSupport::ToolOutput({"truncate", "-s", std::to_string(newBytes), image});
  TestSupport::FileSimpleDisk disk(image, {512, true, false, true});
  resizer::NTFSProcessor source;
  source.SetPlacement(&disk, 512, 0, oldBytes / 512, nullptr, nullptr, nullptr, nullptr);
  source.ReadSuperblock();
  source.ReadControlStructures(0, nullptr);
  if (newBytes == 0) {
    resizer::PartitionInformation info;
    source.GetPartitionInformation(info);
    EXPECT_NE(info.SafeShrinkSize, 0u);
    // The reported minimum is in sectors; from here on newBytes holds a real size.
    newBytes = info.SafeShrinkSize * 512;
  }
  resizer::NTFSProcessor destination;
  // Same disk and same start sector as the source, which is what makes the resize in place; both
  // processors must stay alive through Resize.
  destination.SetPlacement(&disk, 512, 0, newBytes / 512, nullptr, nullptr, nullptr, nullptr);
  try {
    destination.CalculateParameters(resizer::OperationParameters(), &source);
    destination.Resize(source);
  } catch (const Common::Error& e) {
    ADD_FAILURE() << "the resize failed: " << std::hex << e.Code() << " " << Common::ToUtf8(e.Text());
    // 0 stands for failure, so callers must test the result before they truncate the image to it.
    return 0;
  }
  return destination.FileSystemSize() * 512;
}

void CheckVolume(const std::string& image, uint64_t bytes, const std::string& work) {
  const Source& s = ManyFiles();
  EXPECT_EQ(ToolsVerdict(image), "");
  EXPECT_EQ(ListTree(image), s.paths);
  // A step of 997 samples 11 files, 0 to 9970, each from a different directory.
  for (uint32_t i = 0; i < kSmallFiles; i += 997) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"ntfscat", image, SmallName(i)});
    EXPECT_EQ(r.status, 0) << SmallName(i) << ": " << r.err;
    // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message.
    EXPECT_TRUE(r.out == SmallBytes(i)) << SmallName(i) << " differs";
  }
  EXPECT_EQ(VolumeMd5Dump(image, work), s.treeDump);
  // The last sector holds the backup boot sector and belongs to no cluster, so a 256 MiB volume
  // has 65535 clusters of 4096 bytes, not 65536.
  EXPECT_EQ(Number(Info(image), "Volume Size in Clusters"), (bytes - 512) / 4096);
}

TEST(NtfsResizeManyFiles, ShrinkToMinimumThenGrowTwice) {
  const Source& s = ManyFiles();
  // 10,000 files and their 20 directories. Without this, a source that was filled badly could
  // still match its equally poor copy.
  ASSERT_EQ(s.paths.size(), kSmallFiles + kSmallFiles / 500);
  TestSupport::TempDir dir("ntfs-many-files-run");
  const std::string image = dir / "volume.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", s.image, image});
  {
    SCOPED_TRACE("shrink to our minimum");
    const uint64_t shrunk = ResizeInPlace(image, kSourceBytes, 0);
    ASSERT_NE(shrunk, 0u);
    EXPECT_LT(shrunk, kSourceBytes);
    // The tools should see an image that ends where the volume does, with nothing of the old tail
    // left to read.
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(shrunk), image});
    CheckVolume(image, shrunk, dir / "dump-shrunk");
  }
  // A fresh copy, so the growth starts from the 128 MiB source and not from the shrunk volume.
  TestSupport::ToolOutput({"cp", "--sparse=always", s.image, image});
  {
    SCOPED_TRACE("grow 2x");
    const uint64_t grown = ResizeInPlace(image, kSourceBytes, 2 * kSourceBytes);
    ASSERT_EQ(grown, 2 * kSourceBytes);
    CheckVolume(image, grown, dir / "dump-grown");
  }
}

// The holes among the runs ntfsinfo -F shows for a file's data, 0 when
// the file is not flagged sparse.
uint32_t SparseRuns(const std::string& image, const std::string& path) {
  const std::string out = TestSupport::RunProgram({"ntfsinfo", "-v", "-F", path, image}).out;
  uint32_t holes = 0;
  for (size_t at = out.find("<HOLE>"); at != std::string::npos; at = out.find("<HOLE>", at + 1)) ++holes;
  // A file whose runs hold holes but lost its sparse flag reads wrong.
  return out.find("SPARSE_FILE") != std::string::npos ? holes : 0;
}

TEST(NtfsResizeManyFiles, SparseFilesThroughAMount) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  TestSupport::TempDir dir("ntfs-sparse");
  const std::string image = MakeImage(dir.Path(), "volume.img", 64 * kMiB, 512, 4096, "Sparse");
  const std::string point = dir / "mnt";
  TestSupport::ToolOutput({"mkdir", "-p", point});
  struct Sparse {
    const char* name;
    uint64_t size;
    uint64_t writeAt[3];
  };
  // The last write to the second file starts 123 bytes before its end and is cut to that length,
  // so it does not lengthen the file.
  const Sparse files[] = {{"sparse-a.bin", 40 * kMiB, {0, 7 * kMiB + 4096, 39 * kMiB}},
                          {"sparse-b.bin", 8 * kMiB + 123, {3 * kMiB, 3 * kMiB + 65536, 8 * kMiB}}};
  {
    // The block ends the mount before any tool reads the image directly; the explicit Unmount
    // makes a failure to let go stop the test.
    Mount mount(image, point);
    if (!mount.Mounted()) GTEST_SKIP() << "ntfs-3g could not mount the image: " << mount.Why();
    for (const Sparse& f : files) {
      const std::string path = point + "/" + f.name;
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(f.size), path});
      for (uint64_t at : f.writeAt) {
        const std::string block(4096, static_cast<char>('A' + at / kMiB));
        // Opening for both reading and writing keeps the length set by truncate and the blocks
        // already written; output alone would empty the file.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(at));
        out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), f.size - at)));
      }
    }
    ASSERT_TRUE(mount.Unmount()) << "ntfs-3g would not let go of " << point;
  }
  std::string before[2];
  uint32_t holesBefore[2];
  for (int i = 0; i < 2; ++i) {
    before[i] = TestSupport::RunProgram({"ntfscat", image, std::string("/") + files[i].name}).out;
    ASSERT_EQ(before[i].size(), files[i].size);
    holesBefore[i] = SparseRuns(image, std::string("/") + files[i].name);
    ASSERT_GT(holesBefore[i], 0u) << files[i].name << " was written without holes";
  }
  struct Step {
    const char* what;
    uint64_t from;
    uint64_t to;
  };
  // The steps build on each other. A from of 0 takes the file's present size, which the previous
  // step cut to the volume's, and the target is then twice that; the to field counts only in the
  // first step.
  for (const Step& step : {Step{"shrink to our minimum", 64 * kMiB, 0}, Step{"grow 2x", 0, 0}}) {
    SCOPED_TRACE(step.what);
    const uint64_t from = step.from != 0 ? step.from : FileSize(image);
    const uint64_t bytes = ResizeInPlace(image, from, step.from != 0 ? step.to : 2 * from);
    ASSERT_NE(bytes, 0u);
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), image});
    EXPECT_EQ(ToolsVerdict(image), "");
    for (int i = 0; i < 2; ++i) {
      const std::string path = std::string("/") + files[i].name;
      EXPECT_TRUE(TestSupport::RunProgram({"ntfscat", image, path}).out == before[i]) << path << " differs";
      // Holes filled with real zeros would read the same through ntfscat, so the number of hole
      // runs is compared too.
      EXPECT_EQ(SparseRuns(image, path), holesBefore[i]) << path << " lost its holes";
    }
    EXPECT_EQ(Number(Info(image), "Volume Size in Clusters"), (bytes - 512) / 4096);
  }
}

}  // namespace
