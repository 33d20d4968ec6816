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

  void MakeImage(const std::string& image, const std::vector<std::string>& make) {
    ASSERT_EQ("", TestSupport::MakePartitionImage(image, kImageBytes, "83", make));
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

  // The partition of `image` mounted read-only through fuse2fs at a folder
  // of its own; "" and the reason when FUSE is refused here.
  std::string MountRead(const std::string& image, std::string& why) {
    const std::string part = image + ".p";
    RunProgram({"dd", "if=" + image, "of=" + part, "bs=1M", "skip=1", "conv=sparse", "status=none"});
    const std::string at = image + ".mnt";
    std::filesystem::create_directories(at);
    const RunResult m = RunProgram({"fuse2fs", "-o", "ro,fakeroot", part, at});
    if (m.status != 0) {
      why = "fuse2fs cannot mount here: " + m.err + m.out;
      return "";
    }
    mounted_.push_back(at);
    return at;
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
  // The roots' own metadata is not copied (the target's root has no name),
  // and each volume keeps its own lost+found.
  const RunResult same = RunProgram({"rsync", "-aHAX", "--checksum", "-n", "-i", "--exclude=/lost+found",
                                     from + "/", to + "/"});
  EXPECT_EQ(0, same.status) << same.err;
  std::istringstream lines(same.out);
  std::string line, differ;
  while (std::getline(lines, line))
    if (line.find(" ./") == std::string::npos) differ += line + "\n";
  EXPECT_EQ("", differ);
  const RunResult acl = RunProgram({"getfacl", "-p", to + "/d"});
  EXPECT_NE(std::string::npos, acl.out.find("default:group:55:r-x")) << acl.out;
}

}  // namespace
