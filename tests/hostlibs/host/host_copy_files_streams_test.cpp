// copy-files of what goes beyond bytes and times: extended attributes and
// ACLs into ext4 (in the inode and in an attribute block), checked with
// debugfs and e2fsck, and, where this kernel lets FUSE mount, the two trees
// mounted read-only side by side and compared with rsync -aHAX.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_partition_image.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kImageBytes = 96ull << 20;

class CopyFilesStreamsTest : public TestSupport::TwoImageCopyTest {
 protected:
  void TearDown() override {
    for (const std::string& at : mounted_) RunProgram({"fusermount", "-u", at});
    TwoImageCopyTest::TearDown();
  }

  void MakeImage(const std::string& image, const std::vector<std::string>& make, const std::string& type = "83") {
    ASSERT_EQ("", TestSupport::MakePartitionImage(image, kImageBytes, type, make));
  }

  // The attribute lines of `debugfs ea_list`, in name order (the inode's own
  // area keeps them in the order they were set).
  std::string Attributes(const std::string& image, const std::string& path) {
    std::istringstream in(RunProgram({"debugfs", "-R", "ea_list \"" + path + "\"", Ext(image)}).out);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("  ", 0) == 0) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }

  // The partition of `image` as a file of its own, for the tools that take
  // no offset.
  std::string PartitionFile(const std::string& image) {
    const std::string part = image + ".p";
    RunProgram({"dd", "if=" + image, "of=" + part, "bs=1M", "skip=1", "conv=sparse", "status=none"});
    return part;
  }

  // The partition of `image` mounted read-only through FUSE (fuse2fs, or
  // ntfs-3g for `ntfs`) at a folder of its own; "" and the reason when FUSE
  // is refused here.
  std::string MountRead(const std::string& image, std::string& why, bool ntfs = false) {
    const std::string part = PartitionFile(image);
    const std::string at = image + ".mnt";
    std::filesystem::create_directories(at);
    const RunResult m = ntfs ? RunProgram({"ntfs-3g", "-o", "ro", part, at})
                             : RunProgram({"fuse2fs", "-o", "ro,fakeroot", part, at});
    if (m.status != 0) {
      why = std::string(ntfs ? "ntfs-3g" : "fuse2fs") + " cannot mount here: " + m.err + m.out;
      return "";
    }
    mounted_.push_back(at);
    return at;
  }

  // What `rsync KEEP --checksum -n -i` would change to make `to` as `from`,
  // one line an entry; "" when nothing. The roots' own metadata is not
  // copied (the target's root has no name), and each volume keeps its own
  // lost+found.
  std::string RsyncDifferences(const std::string& keep, const std::string& from, const std::string& to) {
    const RunResult r =
        RunProgram({"rsync", keep, "--checksum", "-n", "-i", "--exclude=/lost+found", from + "/", to + "/"});
    if (r.status != 0) return "rsync failed: " + r.err;
    std::istringstream lines(r.out);
    std::string line, differ;
    while (std::getline(lines, line))
      if (line.find(" ./") == std::string::npos) differ += line + "\n";
    return differ;
  }

  std::vector<std::string> mounted_;
};

TEST_F(CopyFilesStreamsTest, ExtendedAttributesAndAclsIntoExt4) {
  const std::string tree = folder_ + "/tree";
  std::string many;
  for (int i = 0; i < 24; ++i) many += " setfattr -n user.spill" + std::to_string(i) + " -v value-" + std::to_string(i) + " many;";
  const std::string script =
      "set -e; mkdir -p '" + tree + "'; cd '" + tree +
      "'; echo hello > a; setfattr -n user.colour -v blue a; setfacl -m u:1234:rw,g:55:r a;"
      " mkdir d; setfacl -m u:77:rwx d; setfacl -d -m g:55:rx d;"
      " ln -s a link; setfattr -h -n trusted.who -v link link;"
      " head -c 3000 /dev/urandom > big; setfattr -n user.big -v 0x$(head -c 1500 /dev/urandom | od -An -tx1 | tr -d ' \\n') big;"
      " : > empty; setfattr -n user.nothing empty; : > many;" + many +
      " ln a hard; mkfifo fifo; mknod dev c 4 64; truncate -s 1G sparse; printf x | dd of=sparse bs=1 seek=500000000 conv=notrunc status=none;"
      " mkdir wide; for i in $(seq 1 1000); do : > wide/f$i; done;"
      " touch -d '2001-02-03 04:05:06' a big many; touch -h -d '1999-12-31 23:59:58' link";
  const RunResult made = RunProgram({"sh", "-c", script});
  ASSERT_EQ(0, made.status) << made.err;
  MakeImage(source_, {"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^metadata_csum", "-d", tree});
  MakeImage(target_, {"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^metadata_csum"});

  const RunResult done = Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, done.status) << done.err;

  const RunResult check = RunProgram({"e2fsck", "-fn", Ext(target_)});
  EXPECT_EQ(0, check.status) << check.out << check.err;
  EXPECT_EQ(std::string::npos, check.out.find("Fix?")) << check.out;
  for (const char* path : {"/a", "/d", "/link", "/big", "/empty", "/many"}) {
    SCOPED_TRACE(path);
    const std::string want = Attributes(source_, path);
    EXPECT_FALSE(want.empty()) << "the source has no attributes on " << path;
    EXPECT_EQ(want, Attributes(target_, path));
  }
  // What does not fit in the inode went to a block of its own.
  const std::string stat = RunProgram({"debugfs", "-R", "stat /many", Ext(target_)}).out;
  EXPECT_EQ(std::string::npos, stat.find("File ACL: 0\n")) << stat;

  std::string why;
  const std::string from = MountRead(source_, why);
  const std::string to = from.empty() ? "" : MountRead(target_, why);
  if (to.empty()) GTEST_SKIP() << why;
  EXPECT_EQ("", RsyncDifferences("-aHAX", from, to));
  const RunResult acl = RunProgram({"getfacl", "-p", to + "/d"});
  EXPECT_NE(std::string::npos, acl.out.find("default:group:55:r-x")) << acl.out;
}

// A file of holes far larger than the NTFS volume it goes to: it fits only
// if its holes stay holes, on into a second NTFS as well. ntfsinfo shows
// the sparse value and the few clusters it holds, ntfscat its bytes.
TEST_F(CopyFilesStreamsTest, SparseFilesStaySparseOnNtfs) {
  const std::string tree = folder_ + "/tree";
  const RunResult made = RunProgram(
      {"sh", "-c",
       "set -e; mkdir -p '" + tree + "/sub'; cd '" + tree + "'; echo small > sub/a.txt; truncate -s 256M sparse;"
       " printf head | dd of=sparse conv=notrunc status=none;"
       " head -c 70000 /dev/urandom | dd of=sparse bs=4096 seek=20000 conv=notrunc status=none;"
       " printf tail | dd of=sparse bs=1 seek=268435452 conv=notrunc status=none; truncate -s 100M holes-only;"
       " touch -d '2001-02-03 04:05:06' sparse sub/a.txt"});
  ASSERT_EQ(0, made.status) << made.err;
  MakeImage(source_, {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", tree});
  MakeImage(target_, {"mkntfs", "-Q", "-F", "-q"}, "7");
  const std::string second = folder_ + "/second.img";
  MakeImage(second, {"mkntfs", "-Q", "-F", "-q"}, "7");

  auto check = [&](const std::string& image) {
    SCOPED_TRACE(image);
    const std::string part = PartitionFile(image);
    const RunResult fix = RunProgram({"ntfsfix", "-n", part});
    EXPECT_EQ(0, fix.status) << fix.out << fix.err;
    EXPECT_NE(std::string::npos, fix.out.find("processed successfully")) << fix.out;
    for (const char* file : {"/sparse", "/holes-only"}) {
      SCOPED_TRACE(file);
      const std::string info = RunProgram({"ntfsinfo", "-F", file, part}).out;
      EXPECT_NE(std::string::npos, info.find("SPARSE_FILE")) << info;
      const size_t data = info.find("Dumping attribute $DATA");
      ASSERT_NE(std::string::npos, data) << info;
      EXPECT_NE(std::string::npos, info.find("Attribute flags:\t 0x8000", data)) << info.substr(data);
      const size_t held = info.find("Compressed size:", data);
      ASSERT_NE(std::string::npos, held) << info.substr(data);
      EXPECT_LT(std::stoull(info.substr(info.find_first_of("0123456789", held))), 1ull << 20) << info.substr(data);
      const RunResult same = RunProgram({"sh", "-c", "ntfscat \"$0\" \"$1\" | cmp - \"$2\"", part, file, tree + file});
      EXPECT_EQ(0, same.status) << same.out << same.err;
    }
    unlink(part.c_str());
  };
  const RunResult into = Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, into.status) << into.err;
  check(target_);
  source_ = target_;
  target_ = second;
  const RunResult again = Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, again.status) << again.err;
  check(second);

  // What both kinds keep (bytes, times), through both mounts side by side.
  std::string why;
  const std::string from = MountRead(folder_ + "/source.img", why);
  const std::string to = from.empty() ? "" : MountRead(second, why, true);
  if (to.empty()) GTEST_SKIP() << why;
  EXPECT_EQ("", RsyncDifferences("-rt", from, to));
}

}  // namespace
