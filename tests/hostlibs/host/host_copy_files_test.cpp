// copy-files between two images' partitions, checked with the file systems'
// own tools: the target checks clean, and every entry reads back as in the
// source (type, size, mode, links, times, link targets, bytes).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_partition_image.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kImageBytes = 160ull << 20;

class HostCopyFilesTest : public TestSupport::TwoImageCopyTest {
 protected:
  // A sparse image with one partition at 1 MiB holding `fs` as `make`
  // (run on a file of the partition's size) leaves it.
  void MakeImage(const std::string& image, const std::string& type, const std::vector<std::string>& make) {
    ASSERT_EQ("", TestSupport::MakePartitionImage(image, kImageBytes, type, make));
  }

  std::string Debugfs(const std::string& image, const std::string& request) {
    return RunProgram({"debugfs", "-R", request, Ext(image)}).out;
  }

  // The lines of `debugfs stat` that a copy must keep.
  std::string Kept(const std::string& image, const std::string& path) {
    std::istringstream in(Debugfs(image, "stat \"" + path + "\""));
    std::string line, out;
    while (std::getline(in, line)) {
      std::string kept;
      for (const char* field : {"Type:", "Mode:", "Size:", "Links:", "mtime:", "Fast link dest:", "Device major"}) {
        const size_t at = line.find(field);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at);
        // Only the field itself, up to the next field on the line.
        const size_t cut = rest.find("   ", 1);
        kept += (cut == std::string::npos ? rest : rest.substr(0, cut)) + "; ";
      }
      if (!kept.empty()) out += kept;
    }
    return out;
  }

  std::string Sha(const std::string& file) { return RunProgram({"sha256sum", file}).out.substr(0, 64); }

};

// The tree the rows copy: what ext keeps.
void MakeExtTree(const std::string& tree, std::vector<std::string>& paths) {
  const std::string script =
      "set -e; cd '" + tree +
      "'; mkdir -p sub many; echo hello > a.txt; head -c 200000 /dev/urandom > sub/big; ln a.txt sub/hard;"
      " ln -s ../a.txt sub/rel; ln -s /etc/passwd abs; mkfifo fifo; mknod dev c 4 64; : > empty;"
      " truncate -s 4G sparse; printf x | dd of=sparse bs=1 seek=3000000000 conv=notrunc status=none;"
      " chmod 0751 sub; chmod 0600 sub/big;"
      " for i in $(seq 1 1000); do : > many/f$i; done;"
      " touch -d '2001-02-03 04:05:06' a.txt sub/big; touch -h -d '1999-12-31 23:59:58' abs;"
      " setfattr -n user.colour -v blue a.txt";
  ASSERT_EQ(0, RunProgram({"sh", "-c", script}).status);
  paths = {"/a.txt", "/sub", "/sub/big", "/sub/hard", "/sub/rel", "/abs", "/fifo", "/dev", "/empty", "/sparse",
           "/many", "/many/f1", "/many/f1000"};
}

TEST_F(HostCopyFilesTest, HelpWorks) {
  const RunResult r = RunProgram({CORVANE_TEST_HOST, "copy-files", "--help"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("--to-partition"));
}

TEST_F(HostCopyFilesTest, Ext4IntoEmptyExt4) {
  const std::string tree = folder_ + "/tree";
  ASSERT_EQ(0, RunProgram({"mkdir", tree}).status);
  std::vector<std::string> paths;
  MakeExtTree(tree, paths);
  MakeImage(source_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", tree});
  MakeImage(target_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum"});

  // Without --commit: a listing, and neither image changes.
  const std::string before = Sha(target_), sourceBefore = Sha(source_);
  const RunResult dry = Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1"});
  ASSERT_EQ(0, dry.status) << dry.err;
  EXPECT_NE(std::string::npos, dry.out.find("/sub/big\n"));
  EXPECT_NE(std::string::npos, dry.out.find("would copy"));
  EXPECT_EQ(before, Sha(target_));
  EXPECT_EQ(sourceBefore, Sha(source_));

  const RunResult done =
      Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, done.status) << done.err;
  EXPECT_NE(std::string::npos, done.out.find("copied"));
  EXPECT_EQ(sourceBefore, Sha(source_));

  const RunResult check = RunProgram({"e2fsck", "-fn", Ext(target_)});
  EXPECT_EQ(0, check.status) << check.out << check.err;
  EXPECT_EQ(std::string::npos, check.out.find("Fix?")) << check.out;
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    const std::string want = Kept(source_, p);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want, Kept(target_, p));
  }
  // The hard link is one inode in the target too.
  const std::string a = Debugfs(target_, "stat /a.txt"), hard = Debugfs(target_, "stat /sub/hard");
  EXPECT_EQ(a.substr(0, a.find("Type")), hard.substr(0, hard.find("Type")));
  // The bytes, and the sparse file stays sparse.
  const std::string out = folder_ + "/out";
  ASSERT_EQ(0, RunProgram({"mkdir", out}).status);
  RunProgram({"debugfs", "-R", "dump /sub/big " + out + "/big", Ext(target_)});
  EXPECT_EQ(Sha(tree + "/sub/big"), Sha(out + "/big"));
  const std::string sparse = Debugfs(target_, "stat /sparse");
  EXPECT_NE(std::string::npos, sparse.find("Size: 4294967296"));
  auto blocks = [](const std::string& stat) {
    const size_t at = stat.find("Blockcount: ");
    return at == std::string::npos ? ~0ull : std::stoull(stat.substr(at + 12));
  };
  EXPECT_LE(blocks(sparse), 64u) << sparse;
}

TEST_F(HostCopyFilesTest, FailuresNameImagePartitionPathAndReason) {
  const std::string tree = folder_ + "/tree";
  ASSERT_EQ(0, RunProgram({"sh", "-c", "mkdir -p " + tree + "/dir && echo s > " + tree + "/dir/aQb"}).status);
  MakeImage(source_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", tree});
  const std::string targetTree = folder_ + "/target-tree";
  ASSERT_EQ(0, RunProgram({"sh", "-c", "mkdir -p " + targetTree + "/dest && echo tweet > " + targetTree + "/canary"})
                   .status);
  MakeImage(target_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", targetTree});

  // A path that is not there.
  const RunResult missing =
      Copy({"--disk", "0", "--partition", "1", "/nothing", "--to-disk", "1", "--to-partition", "1", "--commit"});
  EXPECT_NE(0, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("source.img: partition 1")) << missing.err;
  EXPECT_NE(std::string::npos, missing.err.find("/nothing")) << missing.err;
  EXPECT_TRUE(missing.out.empty());

  // The entry's name turned into "a/b" in the image's bytes.
  {
    std::fstream image(source_, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    size_t at = 0, found = 0;
    while ((at = bytes.find("aQb", at)) != std::string::npos) {
      image.seekp(static_cast<std::streamoff>(at + 1));
      image.put('/');
      ++found;
      ++at;
    }
    ASSERT_GE(found, 1u);
  }
  const std::string canary = Debugfs(target_, "cat /canary");
  const RunResult hostile =
      Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--to", "/dest", "--commit"});
  EXPECT_NE(0, hostile.status) << hostile.out;
  EXPECT_NE(std::string::npos, hostile.err.find("target.img: partition 1")) << hostile.err;
  EXPECT_NE(std::string::npos, hostile.err.find("/dir")) << hostile.err;
  EXPECT_EQ(canary, Debugfs(target_, "cat /canary"));
  EXPECT_EQ(std::string::npos, Debugfs(target_, "ls -l /").find("aQb"));
  const RunResult check = RunProgram({"e2fsck", "-fn", Ext(target_)});
  EXPECT_EQ(0, check.status) << check.out;
}

// The partition of `image` as a file of its own, for the tools that take no
// offset.
std::string PartitionFile(const std::string& image) {
  const std::string part = image + ".p";
  RunProgram({"dd", "if=" + image, "of=" + part, "bs=1M", "skip=1", "conv=sparse", "status=none"});
  return part;
}

TEST_F(HostCopyFilesTest, Fat32IntoExt4) {
  const std::string tree = folder_ + "/fat-tree";
  ASSERT_EQ(0, RunProgram({"sh", "-c",
                           "set -e; mkdir -p " + tree + "/Sub/Deeper; echo fat > " + tree + "/A.TXT; head -c 70000 "
                           "/dev/urandom > " + tree + "/Sub/Big.bin; : > " + tree + "/Sub/Deeper/empty.txt;"
                           " touch -d '2005-06-07 08:09:10' " + tree + "/A.TXT " + tree + "/Sub/Big.bin"})
                   .status);
  MakeImage(source_, "c", {"sh", "-c", "mkfs.fat -F 32 \"$0\" >/dev/null && mcopy -s -m -i \"$0\" " + tree + "/* ::/"});
  MakeImage(target_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum"});
  const RunResult done =
      Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, done.status) << done.err;
  const RunResult check = RunProgram({"e2fsck", "-fn", Ext(target_)});
  EXPECT_EQ(0, check.status) << check.out;
  const std::string source = PartitionFile(source_);
  EXPECT_EQ(0, RunProgram({"fsck.fat", "-n", source}).status);
  for (const char* file : {"/A.TXT", "/Sub/Big.bin", "/Sub/Deeper/empty.txt"}) {
    SCOPED_TRACE(file);
    const std::string out = folder_ + "/out.bin";
    unlink(out.c_str());
    RunProgram({"debugfs", "-R", std::string("dump ") + file + " " + out, Ext(target_)});
    EXPECT_EQ(Sha(tree + file), Sha(out));
  }
  // FAT keeps times to two seconds: the copy keeps what FAT kept.
  const std::string stat = Debugfs(target_, "stat /A.TXT");
  EXPECT_NE(std::string::npos, stat.find("Tue Jun  7 08:09:10 2005")) << stat;
}

TEST_F(HostCopyFilesTest, Ext4IntoNtfsAndNtfsIntoNtfs) {
  const std::string tree = folder_ + "/tree";
  ASSERT_EQ(0, RunProgram({"sh", "-c",
                           "set -e; mkdir -p " + tree + "/sub/deep; echo hello > " + tree + "/a.txt; head -c 90000 "
                           "/dev/urandom > " + tree + "/sub/big; : > " + tree + "/sub/deep/empty;"
                           " truncate -s 32M " + tree + "/sparse; touch -d '2001-02-03 04:05:06' " + tree + "/a.txt"})
                   .status);
  MakeImage(source_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", tree});
  MakeImage(target_, "7", {"mkntfs", "-Q", "-F", "-q"});
  const RunResult into = Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, into.status) << into.err;
  auto checkNtfs = [&](const std::string& image) {
    const std::string part = PartitionFile(image);
    const RunResult fix = RunProgram({"ntfsfix", "-n", part});
    EXPECT_EQ(0, fix.status) << fix.out << fix.err;
    EXPECT_NE(std::string::npos, fix.out.find("processed successfully")) << fix.out;
    for (const char* file : {"/a.txt", "/sub/big", "/sub/deep/empty"}) {
      SCOPED_TRACE(file);
      const RunResult cat = RunProgram({"ntfscat", part, file});
      EXPECT_EQ(0, cat.status) << cat.err;
      std::ifstream in(tree + file, std::ios::binary);
      const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(cat.out == want);
    }
    const std::string info = RunProgram({"ntfsinfo", "-F", "/a.txt", part}).out;
    EXPECT_NE(std::string::npos, info.find("Sat Feb  3 04:05:06 2001")) << info;
    const std::string sparse = RunProgram({"ntfsinfo", "-F", "/sparse", part}).out;
    EXPECT_NE(std::string::npos, sparse.find("33554432")) << sparse;
    unlink(part.c_str());
  };
  checkNtfs(target_);
  // The NTFS result copied on into another NTFS.
  const std::string first = target_;
  source_ = first;
  target_ = folder_ + "/second.img";
  MakeImage(target_, "7", {"mkntfs", "-Q", "-F", "-q"});
  const RunResult again = Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, again.status) << again.err;
  checkNtfs(target_);
}

}  // namespace
