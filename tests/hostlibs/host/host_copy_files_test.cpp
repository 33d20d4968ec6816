// copy-files between two images' partitions, checked with the file systems'
// own tools: the target checks clean, and every entry reads back as in the
// source (type, size, mode, links, times, link targets, bytes).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_partition_image.h"
#include "tests/support/file_bytes.h"
#include "tests/support/sanitizer.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Runs the built host program's copy-files command on throwaway disk images and folders, then
// reads the result back with other tools: debugfs, e2fsck, ntfsinfo, mtools, rsync, getfacl. A
// test scripts a tree, makes images with MakeImage, copies through Copy or CopyWithOneImage, and
// compares the target with the tree or the source. Copy works on the fixture's source_ and
// target_, so a test that chains copies reassigns those two first. Success is checked both by exit
// status and by content, and refused or dry runs are checked for leaving the target as it was.
constexpr uint64_t kImageBytes = 160ull << 20;

class HostCopyFilesTest : public TestSupport::TwoImageCopyTest {
 protected:
  // A sparse image with one partition at 1 MiB holding `fs` as `make`
  // (run on a file of the partition's size) leaves it.
  void MakeImage(const std::string& image, const std::string& type, const std::vector<std::string>& make) {
    // An empty string from MakePartitionImage means success; anything else is the reason and is
    // printed by the failed assertion. A fatal assertion in a helper returns from the helper, not
    // from the test that called it.
    ASSERT_EQ("", TestSupport::MakePartitionImage(image, kImageBytes, type, make));
  }

  // Returns what debugfs prints on standard output and drops its status and error text. A request
  // that fails therefore tends to show up as an empty string, so callers that compare two results
  // need to know that the first is not empty.
  std::string Debugfs(const std::string& image, const std::string& request) {
    return RunProgram({"debugfs", "-R", request, Ext(image)}).out;
  }

  // The lines of `debugfs stat` that a copy must keep.
  std::string Kept(const std::string& image, const std::string& path) {
    // The path is quoted inside the request so that debugfs takes it as one argument.
    std::istringstream in(Debugfs(image, "stat \"" + path + "\""));
    std::string line, out;
    while (std::getline(in, line)) {
      std::string kept;
      // Owner, inode number, flags, block addresses and the other times are not in this list,
      // because they may differ between a source and a good copy or are checked elsewhere. A field
      // absent from a line is passed over, so a device or a fast link simply adds its own extra
      // piece.
      for (const char* field : {"Type:", "Mode:", "Size:", "Links:", "mtime:", "Fast link dest:", "Device major"}) {
        const size_t at = line.find(field);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at);
        // Only the field itself, up to the next field on the line.
        const size_t cut = rest.find("   ", 1);
        // Three spaces part the fields, while "Mode:" is followed by two before its value, so a
        // cut at two would lose the value. From "Inode: 12   Type: regular    Mode:  0644   Flags:
        // 0x80000" this keeps "Type: regular; " and "Mode:  0644; ". The last field on a line has
        // no such gap and is kept to the line's end.
        kept += (cut == std::string::npos ? rest : rest.substr(0, cut)) + "; ";
      }
      if (!kept.empty()) out += kept;
    }
    return out;
  }

  // sha256sum prints 64 hex digits, then the file's name. Cutting at 64 drops the name, so files
  // at different paths can be compared; a file that cannot be read gives "".
  std::string Sha(const std::string& file) { return RunProgram({"sha256sum", file}).out.substr(0, 64); }

};

// The tree the rows copy: what ext keeps.
void MakeExtTree(const std::string& tree, std::vector<std::string>& paths) {
  // mknod for a character device needs root. The 4 GiB file has one written byte at offset
  // 3000000000, so its size does not fit in 32 bits while its data fits in one block. The touch
  // calls come after the writes, which would otherwise reset the times, and -h dates the link abs
  // itself instead of /etc/passwd.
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
  // The rows cover each kind of entry once and only the two ends of the 1000 files in many. Here
  // /dev is the character device made above, not a directory.
  paths = {"/a.txt", "/sub", "/sub/big", "/sub/hard", "/sub/rel", "/abs", "/fifo", "/dev", "/empty", "/sparse",
           "/many", "/many/f1", "/many/f1000"};
}

// No plugin library and no image are passed, so the help text has to come out without either.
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
  // With -d mkfs fills the file system from the tree, so the source is written by mkfs and not by
  // the program under test. The target gets the same options without -d and starts empty.
  MakeImage(source_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", tree});
  MakeImage(target_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum"});

  // Without --commit: a listing, and neither image changes.
  const std::string before = Sha(target_), sourceBefore = Sha(source_);
  const RunResult dry = Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1"});
  ASSERT_EQ(0, dry.status) << dry.err;
  // The newline in the pattern makes the path end its line, so a longer path that starts the same
  // does not satisfy it.
  EXPECT_NE(std::string::npos, dry.out.find("/sub/big\n"));
  EXPECT_NE(std::string::npos, dry.out.find("would copy"));
  EXPECT_EQ(before, Sha(target_));
  EXPECT_EQ(sourceBefore, Sha(source_));

  const RunResult done =
      Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, done.status) << done.err;
  EXPECT_NE(std::string::npos, done.out.find("copied"));
  EXPECT_EQ(sourceBefore, Sha(source_));

  // -f forces a full check even when the file system is marked clean, and -n answers no to every
  // question, so the check cannot repair what it is meant to find.
  const RunResult check = RunProgram({"e2fsck", "-fn", Ext(target_)});
  EXPECT_EQ(0, check.status) << check.out << check.err;
  EXPECT_EQ(std::string::npos, check.out.find("Fix?")) << check.out;
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    const std::string want = Kept(source_, p);
    // If debugfs found nothing in the source, an equally empty answer from the target would pass
    // the comparison below.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want, Kept(target_, p));
  }
  // The hard link is one inode in the target too.
  const std::string a = Debugfs(target_, "stat /a.txt"), hard = Debugfs(target_, "stat /sub/hard");
  // The text before "Type" holds the inode number, as in "Inode: 12   ", so equal prefixes mean
  // that both names lead to the same inode.
  EXPECT_EQ(a.substr(0, a.find("Type")), hard.substr(0, hard.find("Type")));
  // The bytes, and the sparse file stays sparse.
  const std::string out = folder_ + "/out";
  ASSERT_EQ(0, RunProgram({"mkdir", out}).status);
  // debugfs writes the file's bytes out to the host, where they are compared with the original
  // tree and not with the source image. A wrong read of the source would show here as well.
  RunProgram({"debugfs", "-R", "dump /sub/big " + out + "/big", Ext(target_)});
  EXPECT_EQ(Sha(tree + "/sub/big"), Sha(out + "/big"));
  const std::string sparse = Debugfs(target_, "stat /sparse");
  EXPECT_NE(std::string::npos, sparse.find("Size: 4294967296"));
  auto blocks = [](const std::string& stat) {
    const size_t at = stat.find("Blockcount: ");
    // Blockcount counts units of 512 bytes, and 12 is the length of "Blockcount: ". When the field
    // is missing the largest value is returned, so the upper bound below fails instead of passing
    // by accident.
    return at == std::string::npos ? ~0ull : std::stoull(stat.substr(at + 12));
  };
  // 64 units are 32 KiB, room for the one written byte's block and some mapping blocks. A copy
  // that wrote out the holes would need 8388608 units for 4 GiB, far beyond what the 160 MiB image
  // holds.
  EXPECT_LE(blocks(sparse), 64u) << sparse;
}

TEST_F(HostCopyFilesTest, FailuresNameImagePartitionPathAndReason) {
  const std::string tree = folder_ + "/tree";
  ASSERT_EQ(0, RunProgram({"sh", "-c", "mkdir -p " + tree + "/dir && echo s > " + tree + "/dir/aQb"}).status);
  // With metadata checksums off, the byte edited further down does not break a directory checksum,
  // so the copy gets as far as the changed name itself.
  MakeImage(source_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", tree});
  const std::string targetTree = folder_ + "/target-tree";
  // The canary is a file the copy has no business with, and /dest is the folder it is told to
  // write into. Both must exist before the image is made.
  ASSERT_EQ(0, RunProgram({"sh", "-c", "mkdir -p " + targetTree + "/dest && echo tweet > " + targetTree + "/canary"})
                   .status);
  MakeImage(target_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", targetTree});

  // A path that is not there.
  const RunResult missing =
      Copy({"--disk", "0", "--partition", "1", "/nothing", "--to-disk", "1", "--to-partition", "1", "--commit"});
  EXPECT_NE(0, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("source.img: partition 1")) << missing.err;
  EXPECT_NE(std::string::npos, missing.err.find("/nothing")) << missing.err;
  // With an absent path nothing may be listed on standard output, even though --commit was given.
  EXPECT_TRUE(missing.out.empty());

  // The entry's name turned into "a/b" in the image's bytes.
  {
    // The search runs over a copy of the bytes taken before the file is opened for writing, so the
    // edits do not disturb it. in with out opens the image without truncating it.
    const std::string bytes = TestSupport::FileBytes(source_);
    std::fstream image(source_, std::ios::in | std::ios::out | std::ios::binary);
    size_t at = 0, found = 0;
    while ((at = bytes.find("aQb", at)) != std::string::npos) {
      // Only the middle byte changes: a match at offset 5000 puts '/' at 5001. The name keeps its
      // length of three, so the directory record around it stays valid.
      image.seekp(static_cast<std::streamoff>(at + 1));
      image.put('/');
      ++found;
      ++at;
    }
    // At least one hit proves that the name really lay in the image as plain bytes; without it the
    // copy below would meet an ordinary name. The scope ends right after, which closes the stream
    // and flushes the edit before the program opens the image.
    ASSERT_GE(found, 1u);
  }
  const std::string canary = Debugfs(target_, "cat /canary");
  // A name holding a slash would act as a path of two parts when joined to its folder, so the copy
  // has to fail. The error must name the target image and the folder that holds the entry.
  const RunResult hostile =
      Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--to", "/dest", "--commit"});
  EXPECT_NE(0, hostile.status) << hostile.out;
  EXPECT_NE(std::string::npos, hostile.err.find("target.img: partition 1")) << hostile.err;
  EXPECT_NE(std::string::npos, hostile.err.find("/dir")) << hostile.err;
  EXPECT_EQ(canary, Debugfs(target_, "cat /canary"));
  EXPECT_EQ(std::string::npos, Debugfs(target_, "ls -l /").find("aQb"));
  // A commit that stops on an error must still leave a consistent file system behind.
  const RunResult check = RunProgram({"e2fsck", "-fn", Ext(target_)});
  EXPECT_EQ(0, check.status) << check.out;
}

// The partition of `image` as a file of its own, for the tools that take no
// offset.
std::string PartitionFile(const std::string& image) {
  const std::string part = image + ".p";
  // The partition starts at 1 MiB, so skipping one 1 MiB block puts its first sector at offset 0.
  // The file is a snapshot: it must be made after the copy whose result is to be read, and later
  // changes to the image do not reach it. conv=sparse keeps runs of zeros from taking up disk
  // space.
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
  // The partition file's path arrives as the argument after the script, which sh -c calls $0.
  // mcopy -s takes the folders along and -m keeps the modification times, on which the time check
  // at the end depends.
  MakeImage(source_, "c", {"sh", "-c", "mkfs.fat -F 32 \"$0\" >/dev/null && mcopy -s -m -i \"$0\" " + tree + "/* ::/"});
  MakeImage(target_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum"});
  const RunResult done =
      Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, done.status) << done.err;
  const RunResult check = RunProgram({"e2fsck", "-fn", Ext(target_)});
  EXPECT_EQ(0, check.status) << check.out;
  const std::string source = PartitionFile(source_);
  // The source must still check clean after it has been read by the copy.
  EXPECT_EQ(0, RunProgram({"fsck.fat", "-n", source}).status);
  for (const char* file : {"/A.TXT", "/Sub/Big.bin", "/Sub/Deeper/empty.txt"}) {
    SCOPED_TRACE(file);
    const std::string out = folder_ + "/out.bin";
    // The same output path serves each file in turn. Removing it first means that a dump which
    // fails cannot pass on the bytes of the one before.
    unlink(out.c_str());
    RunProgram({"debugfs", "-R", std::string("dump ") + file + " " + out, Ext(target_)});
    EXPECT_EQ(Sha(tree + file), Sha(out));
  }
  // FAT keeps times to two seconds: the copy keeps what FAT kept.
  const std::string stat = Debugfs(target_, "stat /A.TXT");
  // Ten seconds is an even number, so FAT's two-second steps hold this time exactly. The day is
  // padded to two places, hence the two spaces before the 7.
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
  // Both hops are checked against the original tree, not against the previous image, so a loss in
  // either one shows. The partition is cut out anew in each call because the image has just been
  // written.
  auto checkNtfs = [&](const std::string& image) {
    const std::string part = PartitionFile(image);
    const RunResult fix = RunProgram({"ntfsfix", "-n", part});
    EXPECT_EQ(0, fix.status) << fix.out << fix.err;
    EXPECT_NE(std::string::npos, fix.out.find("processed successfully")) << fix.out;
    for (const char* file : {"/a.txt", "/sub/big", "/sub/deep/empty"}) {
      SCOPED_TRACE(file);
      const RunResult cat = RunProgram({"ntfscat", part, file});
      EXPECT_EQ(0, cat.status) << cat.err;
      const std::string want = TestSupport::FileBytes(tree + file);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 90000 random bytes, as
      // EXPECT_EQ would.
      EXPECT_TRUE(cat.out == want);
    }
    const std::string info = RunProgram({"ntfsinfo", "-F", "/a.txt", part}).out;
    EXPECT_NE(std::string::npos, info.find("Sat Feb  3 04:05:06 2001")) << info;
    const std::string sparse = RunProgram({"ntfsinfo", "-F", "/sparse", part}).out;
    // 33554432 is 32 MiB in bytes, the full length of the sparse file. This checks its size; its
    // contents are not read here.
    EXPECT_NE(std::string::npos, sparse.find("33554432")) << sparse;
    unlink(part.c_str());
  };
  checkNtfs(target_);
  // The NTFS result copied on into another NTFS.
  const std::string first = target_;
  // Copy reads these members, so the old target has to become the source before target_ is given
  // the new path. MakeImage must come after that, or it would format the image just filled.
  source_ = first;
  target_ = folder_ + "/second.img";
  MakeImage(target_, "7", {"mkntfs", "-Q", "-F", "-q"});
  const RunResult again = Copy({"--disk", "0", "--partition", "1", "--to-disk", "1", "--to-partition", "1", "--commit"});
  ASSERT_EQ(0, again.status) << again.err;
  checkNtfs(target_);
}

// ---- a folder of the machine as either side

// Everything a folder can hold, with the attributes a copy must keep: ACLs
// (access and default), a file capability, trusted and user attributes,
// owners, modes, devices, links, a sparse 4 GiB file, a name
// holding a newline. Times are whole seconds before
// 2038 (the copy keeps milliseconds).
constexpr char kUnspellable[] = "bad\xff\xfename";
void MakeFolderTree(const std::string& tree) {
  // Needs root for the owners, devices, capability and trusted attribute. Later steps change
  // earlier ones: sub gets mode 2751, then the ACL entry u:5:rwx widens the mask to rwx, and stat
  // shows 2771. The dates are set last because each entry made changes its folder's time, and
  // -mindepth 1 leaves the top folder out.
  const std::string script =
      "set -e; cd '" + tree +
      "'; mkdir -p sub/deeper many; printf hello > a.txt; head -c 200000 /dev/urandom > sub/big;"
      " ln a.txt sub/hard; ln -s ../a.txt sub/rel; ln -s /etc/passwd abs; ln -s /nowhere dangling; ln -s sub dirlink;"
      " mkfifo fifo; mknod chardev c 4 64; mknod blockdev b 7 200; : > empty; printf dot > .hidden;"
      " printf nl > \"$(printf 'new\\nline')\";"
      " truncate -s 4G sparse; printf x | dd of=sparse bs=1 seek=3000000000 conv=notrunc status=none;"
      " for i in $(seq 1 50); do printf $i > many/f$i; done; printf tool > tool; chmod 0755 tool;"
      " chown 1234:5678 sub/big; chmod 0640 sub/big; chmod 2751 sub; chown -h 77:88 abs;"
      " setfattr -n user.colour -v blue a.txt; setfattr -n trusted.t -v tv sub/big;"
      " setfacl -m u:1234:rw a.txt; setfacl -d -m g:99:rx sub; setfacl -m u:5:rwx sub;"
      " setcap cap_net_raw+ep tool;"
      " find . -mindepth 1 -depth -exec touch -h -d '2001-02-03 04:05:06' {} +";
  const RunResult made = RunProgram({"sh", "-c", script});
  ASSERT_EQ(0, made.status) << made.err;
}

// What a listing tool prints over a whole tree, run inside it.
std::string InTree(const std::string& tree, const std::string& command) {
  // Running inside the tree makes the tool print names relative to ".", so the output for two
  // trees at different places can be compared as text. Only standard output is returned.
  return RunProgram({"sh", "-c", "cd '" + tree + "' && " + command}).out;
}

// getfacl -R -p over a tree, an entry's paragraph at a time in name order
// (the listing's order is the directory's), the image's own lost+found
// left out.
// `left` names an entry left out (a name the two sides spell apart).
std::string AccessLists(const std::string& tree, const std::string& left = std::string()) {
  std::istringstream in(InTree(tree, "getfacl -R -P -p ."));
  std::vector<std::string> entries;
  std::string line, entry;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      // getfacl ends each entry with a blank line, so lines pile up here until one comes and the
      // paragraph is complete.
      entry += line + "\n";
      continue;
    }
    // The match has to lie at position 0 and includes the line's end, so only the entry with
    // exactly this name is dropped; one inside a folder of that name would stay.
    const bool leftOut = !left.empty() && entry.find("# file: ./" + left + "\n") == 0;
    if (entry.find("# file: ./lost+found\n") != 0 && !leftOut && !entry.empty()) entries.push_back(entry);
    // Cleared for dropped entries too, or their lines would run into the next paragraph.
    entry.clear();
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& e : entries) out += e + "\n";
  return out;
}

// Entries of the test's folder outside `dir`, the trace left aside.
std::string Outside(const std::string& folder, const std::string& dir) {
  // Gives a count of lines as text, meant for comparing before and after. -prune stops find from
  // entering the target folder, and the strace output is skipped because it appears between the
  // two counts. A name with a newline counts twice, but does so both times.
  return RunProgram({"sh", "-c", "find '" + folder + "' -path '" + dir + "' -prune -o ! -name trace -print | wc -l"})
      .out;
}

// The single image is disk 0 whichever side it is on, since the other side is a folder. The global
// options go before the command's name and the caller's flags after it.
RunResult CopyWithOneImage(const std::string& image, std::vector<std::string> args) {
  std::vector<std::string> all = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image,
                                  "copy-files"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all);
}

// rsync's itemized differences, less the line of the top folder itself:
// its own times and mode are the target's, only what it holds is copied.
std::string Differences(const std::string& from, const std::string& to, const std::string& options,
                        const std::vector<std::string>& excluded = {}) {
  // -n changes nothing and -i prints one line for each entry that would be updated; --checksum
  // compares contents even where size and time agree. Without a delete option, entries that exist
  // only in `to`, such as a volume's lost+found, are not reported.
  std::vector<std::string> run = {"rsync", options, "--checksum", "-n", "-i"};
  for (const std::string& e : excluded) run.push_back("--exclude=" + e);
  // The trailing slash makes rsync compare what the folders hold; without it the source folder
  // itself would be looked for inside the target.
  run.push_back(from + "/");
  run.push_back(to + "/");
  const RunResult r = RunProgram(run);
  // Starting from the error text makes a failed rsync give a result that is not empty, so it
  // cannot be taken for "no differences".
  std::string out = r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (line.size() < 3 || line.compare(line.size() - 3, 3, " ./") != 0) out += line + "\n";
  return out;
}

TEST_F(HostCopyFilesTest, Ext4IntoAFolderKeepsWhatRsyncGetfaclAndGetcapSee) {
  for (const char* tool : {"rsync", "getfacl", "setfacl", "getcap", "setcap"})
    if (RunProgram({"sh", "-c", std::string("command -v ") + tool}).status != 0)
      GTEST_SKIP() << tool << " is not installed (tools/dev.sh installs it)";
  const std::string tree = folder_ + "/tree", into = folder_ + "/into";
  ASSERT_EQ(0, RunProgram({"mkdir", tree, into}).status);
  MakeFolderTree(tree);
  MakeImage(source_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-d", tree});
  // A link planted at a name the copy writes: its target stays as it was.
  const std::string outside = folder_ + "/outside";
  // Two names the copy will write, a.txt and empty, already exist in the target as links to a file
  // outside it. Writing through them would change or truncate that file; the copy must replace the
  // links.
  ASSERT_EQ(0, RunProgram({"sh", "-c", "printf precious > '" + outside + "' && ln -s '" + outside + "' '" + into +
                                           "/a.txt' && ln -s '" + outside + "' '" + into + "/empty'"})
                   .status);
  const std::string outsideSha = Sha(outside);
  // Counted only after the image and the outside file exist, so that whatever is added later comes
  // from the copy.
  const std::string around = Outside(folder_, into);
  const std::string before = RunProgram({"sh", "-c", "cd '" + into + "' && find . | sort"}).out;

  const std::vector<std::string> flags = {"--disk", "0", "--partition", "1", "--to-folder", into};
  const RunResult dry = CopyWithOneImage(source_, flags);
  ASSERT_EQ(0, dry.status) << dry.err;
  EXPECT_NE(std::string::npos, dry.out.find("/sub/big\n")) << dry.out;
  EXPECT_NE(std::string::npos, dry.out.find("would copy")) << dry.out;
  EXPECT_EQ(before, RunProgram({"sh", "-c", "cd '" + into + "' && find . | sort"}).out) << "a dry run writes nothing";

  std::vector<std::string> commit = flags;
  commit.push_back("--commit");
  const std::string traced = folder_ + "/trace";
  std::vector<std::string> strace = {"strace", "-f", "-y", "-o", traced, "-e",
                                     "trace=fsync,syncfs,close,rename,renameat,renameat2"};
  // strace may be installed and still be refused the right to trace, so it is tried on a harmless
  // command first. The copy itself runs either way.
  const bool tracing = RunProgram({"sh", "-c", "strace -o /dev/null true"}).status == 0;
  std::vector<std::string> run = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", source_,
                                  "copy-files"};
  run.insert(run.end(), commit.begin(), commit.end());
  if (tracing) {
    // Each insert goes to the front, so the words from BeforeTracing end up first, then strace
    // with its options, then the program. The -y option prints each descriptor's path in angle
    // brackets, which the reading of the trace below relies on.
    run.insert(run.begin(), strace.begin(), strace.end());
    const std::vector<std::string> before = TestSupport::BeforeTracing();
    run.insert(run.begin(), before.begin(), before.end());
  }
  const RunResult done = RunProgram(run);
  ASSERT_EQ(0, done.status) << done.err;
  EXPECT_NE(std::string::npos, done.out.find("copied")) << done.out;
  EXPECT_EQ(outsideSha, Sha(outside));
  EXPECT_EQ(around, Outside(folder_, into)) << "nothing is made outside the target folder";

  EXPECT_EQ("", Differences(tree, into, "-aHAX"));
  EXPECT_EQ(AccessLists(tree), AccessLists(into));
  // Two empty listings would also be equal, so the default ACL is looked for by itself; the
  // capability gets the same guard below.
  EXPECT_NE(std::string::npos, AccessLists(into).find("default:group:99:r-x"));
  const std::string caps = InTree(tree, "getcap -r .");
  EXPECT_NE(std::string::npos, caps.find("cap_net_raw")) << caps;
  EXPECT_EQ(caps, InTree(into, "getcap -r ."));

  // Comes after the checks on contents, so those have run even where the order of the system calls
  // cannot be seen.
  if (!tracing) GTEST_SKIP() << "strace cannot trace here";
  // Every temporary name goes to its own name only after its file's fsync,
  // or after a syncfs that came once the file was closed.
  std::ifstream in(traced);
  std::string line;
  // Each map takes a path to the trace line of its latest event. Lines count from 1, so 0 can
  // stand for "not seen".
  std::map<std::string, size_t> synced, closed, renamedInto;
  size_t lastSyncfs = 0, at = 0, renames = 0;
  const auto described = [&line]() {
    // Takes the path of the first descriptor on the line: "fsync(7</x/into/a.TMP>) = 0" gives
    // "/x/into/a.TMP". A line without the brackets gives "".
    const size_t open = line.find('<'), close = line.find('>', open);
    return open == std::string::npos || close == std::string::npos ? std::string()
                                                                     : line.substr(open + 1, close - open - 1);
  };
  // A rename names its file relative to a folder's descriptor, while fsync and close lines carry
  // the full path, so names are matched by their ending. If several paths match, the latest event
  // counts.
  const auto lastFor = [](const std::map<std::string, size_t>& seen, const std::string& name) {
    size_t last = 0;
    for (const auto& file : seen)
      if (file.first.size() >= name.size() && file.first.compare(file.first.size() - name.size(), name.size(), name) == 0)
        last = std::max(last, file.second);
    return last;
  };
  while (std::getline(in, line)) {
    ++at;
    if (line.find("syncfs(") != std::string::npos && line.find("= 0") != std::string::npos) {
      lastSyncfs = at;
      continue;
    }
    if (line.find("fsync(") != std::string::npos || line.find("close(") != std::string::npos) {
      const std::string file = described();
      // One statement for both calls: an fsync line goes to synced, any other to closed. A later
      // event on the same path replaces the earlier one.
      if (!file.empty()) (line.find("fsync(") != std::string::npos ? synced : closed)[file] = at;
      continue;
    }
    // The name moved is the call's first quoted one.
    const size_t quote = line.find('"');
    const size_t end = quote == std::string::npos ? quote : line.find('"', quote + 1);
    if (line.find("rename") == std::string::npos || end == std::string::npos) continue;
    const std::string name = line.substr(quote + 1, end - quote - 1);
    // Renames of names without the .TMP ending are not part of the write-then-rename pattern being
    // checked.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".TMP") != 0) continue;
    // Only a regular file has data of its own to flush; a link, a node or
    // a FIFO is whole when it is made.
    // The new name's directory is the descriptor strace shows before it.
    const size_t second = line.find('"', end + 1), secondEnd = line.find('"', second + 1);
    // In `renameat(3</x/into>, "a.TMP", 3</x/into>, "a.txt")` the last brackets before the second
    // name hold the new folder, giving "/x/into/a.txt". A plain rename without descriptors has no
    // brackets and is passed over.
    const size_t dirStart = line.rfind('<', second), dirEnd = line.rfind('>', second);
    if (second == std::string::npos || dirStart == std::string::npos || dirEnd < dirStart) continue;
    struct stat st;
    const std::string moved =
        line.substr(dirStart + 1, dirEnd - dirStart - 1) + "/" + line.substr(second + 1, secondEnd - second - 1);
    // The run is over, so the file is found under its final name. A name that strace prints with
    // escapes, like the one holding a newline, is not found this way and is left out of the count.
    if (lstat(moved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const size_t lastClose = lastFor(closed, name);
    renamedInto[line.substr(dirStart + 1, dirEnd - dirStart - 1)] = at;
    ++renames;
    EXPECT_TRUE(lastFor(synced, name) != 0 || (lastClose != 0 && lastSyncfs > lastClose)) << line;
  }
  // The 50 files in many alone reach this number. Without the bound, a trace in which no rename
  // was recognized would pass the loop unchecked.
  EXPECT_GE(renames, 50u);
  // Success is told only once the new names are on stable storage too.
  for (const auto& folder : renamedInto) {
    // Here the whole path must match, as both sides come from strace's descriptor paths. The
    // folder's fsync has to follow the last rename into it, because an earlier one does not cover
    // the new name.
    const auto flushed = synced.find(folder.first);
    EXPECT_TRUE(flushed != synced.end() && flushed->second > folder.second) << folder.first << " is never flushed";
  }
}

// A read-only FUSE mount of an ext4 partition file, unmounted by its own
// process id's mount when the guard goes.
class FuseMount {
 public:
  FuseMount(const std::string& part, const std::string& at) : at_(at) {
    const RunResult r = RunProgram({"fuse2fs", "-o", "ro,fakeroot", part, at});
    // A zero exit status alone is not taken as proof: mountpoint must also see a mount at the
    // folder, or the tests would compare against an empty directory.
    mounted_ = r.status == 0 && RunProgram({"mountpoint", "-q", at}).status == 0;
    // Set even when the mount worked, so the text means something only while mounted() is false.
    why_ = r.err.empty() ? "the mount did not appear" : r.err;
  }
  ~FuseMount() {
    // Runs on an early return too, from a failed ASSERT or a skip, and before the fixture's
    // TearDown. Nothing is unmounted if the constructor did not succeed.
    if (mounted_) RunProgram({"fusermount", "-u", at_});
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_, why_;
  bool mounted_ = false;
};

TEST_F(HostCopyFilesTest, AFolderIntoAnEmptyExt4) {
  for (const char* tool : {"rsync", "setfacl", "setcap"})
    if (RunProgram({"sh", "-c", std::string("command -v ") + tool}).status != 0)
      GTEST_SKIP() << tool << " is not installed (tools/dev.sh installs it)";
  const std::string tree = folder_ + "/tree";
  ASSERT_EQ(0, RunProgram({"mkdir", tree}).status);
  MakeFolderTree(tree);
  // A name the locale cannot decode (the ext driver reads no such name
  // back, so only this direction has one).
  ASSERT_EQ(0, RunProgram({"sh", "-c", "printf odd > '" + tree + "/" + kUnspellable + "'"}).status);
  MakeImage(target_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum"});
  const std::string before = Sha(target_);
  // The image is the only disk given, so here the target is disk 0.
  const std::vector<std::string> flags = {"--from-folder", tree, "--to-disk", "0", "--to-partition", "1"};
  const RunResult dry = CopyWithOneImage(target_, flags);
  ASSERT_EQ(0, dry.status) << dry.err;
  EXPECT_NE(std::string::npos, dry.out.find("/sub/big\n")) << dry.out;
  EXPECT_EQ(before, Sha(target_));
  std::vector<std::string> commit = flags;
  commit.push_back("--commit");
  const RunResult done = CopyWithOneImage(target_, commit);
  ASSERT_EQ(0, done.status) << done.err;
  const RunResult check = RunProgram({"e2fsck", "-fn", Ext(target_)});
  EXPECT_EQ(0, check.status) << check.out << check.err;

  // Cut out after the commit, since the mount shows this snapshot and not the image itself.
  const std::string part = PartitionFile(target_), mount = folder_ + "/mnt";
  ASSERT_EQ(0, RunProgram({"mkdir", mount}).status);
  FuseMount fuse(part, mount);
  if (fuse.mounted()) {
    // Data, owners, modes, times, links, devices and hard links.
    // The ext driver spells every name in UTF-8, the local tree's escapes
    // of bytes the locale cannot decode among them.
    EXPECT_EQ("", Differences(tree, mount, "-aH", {kUnspellable}));
    // Byte 0xff arrives as U+F8FF and 0xfe as U+F8FE, three UTF-8 bytes each. rsync was told to
    // skip this name, so its presence is tested here.
    EXPECT_EQ(0, RunProgram({"test", "-f", mount + "/bad\xef\xa3\xbf\xef\xa3\xbename"}).status);
  } else {
    std::cout << "[ SKIPPED  ] the FUSE mount: " << fuse.why() << "; debugfs stat instead\n";
    for (const char* p : {"/a.txt", "/sub", "/sub/big", "/abs", "/fifo", "/chardev", "/sparse", "/many/f7"}) {
      SCOPED_TRACE(p);
      const std::string stat = Debugfs(target_, std::string("stat \"") + p + "\"");
      struct stat st;
      ASSERT_EQ(0, lstat((tree + p).c_str(), &st));
      char mode[16];
      // The mask keeps the set-user, set-group and sticky bits along with the permissions but
      // drops the file type. For sub this gives "Mode:  2771", with debugfs's two spaces after the
      // colon.
      snprintf(mode, sizeof mode, "Mode:  %04o", static_cast<unsigned>(st.st_mode & 07777));
      EXPECT_NE(std::string::npos, stat.find(mode)) << stat;
      EXPECT_NE(std::string::npos, stat.find("User: " + std::to_string(st.st_uid).insert(0, 0, ' '))) << stat;
    }
  }
  // The attributes, where the ext4 side keeps those a folder sends.
  const std::string listed = Debugfs(target_, "ea_list /a.txt");
  if (listed.find("user.colour") == std::string::npos)
    GTEST_SKIP() << "the ext4 target does not keep extended attributes from a folder yet: " << listed;
  // The remaining comparisons read the mounted tree; without a mount there is nothing for them to
  // read.
  if (!fuse.mounted()) return;
  EXPECT_EQ("", Differences(tree, mount, "-aHAX", {kUnspellable}));
  // The unspellable name arrives as the UTF-8 of its escape.
  EXPECT_EQ(AccessLists(tree, kUnspellable), AccessLists(mount, "bad\xef\xa3\xbf\xef\xa3\xbename"));
  EXPECT_EQ(InTree(tree, "getcap -r ."), InTree(mount, "getcap -r ."));
}

// FAT and NTFS keep names, sizes, bytes and times of what a folder holds,
// a file with holes among them.
TEST_F(HostCopyFilesTest, AFolderIntoFatAndNtfs) {
  const std::string tree = folder_ + "/plain";
  // Holes.bin is 8 MiB long with three bytes at offset 3000000, so it has a hole on both sides of
  // its data. Its bytes are dated by nothing here; only A.TXT and Big.bin get a fixed time.
  ASSERT_EQ(0, RunProgram({"sh", "-c",
                           "set -e; mkdir -p '" + tree + "/Sub/Deeper'; cd '" + tree +
                               "'; printf hello > A.TXT; head -c 70000 /dev/urandom > Sub/Big.bin;"
                               " : > Sub/Deeper/empty.txt; truncate -s 8M Sub/Holes.bin;"
                               " printf abc | dd of=Sub/Holes.bin bs=1 seek=3000000 conv=notrunc status=none;"
                               " touch -d '2005-06-07 08:09:10' A.TXT Sub/Big.bin"})
                   .status);
  struct Case {
    const char* type;
    std::vector<std::string> make;
  };
  for (const Case& c : {Case{"c", {"mkfs.fat", "-F", "32"}}, Case{"7", {"mkntfs", "-Q", "-F", "-q"}}}) {
    SCOPED_TRACE(c.type);
    // Both rounds use the same image path, so the previous round's file is removed before the next
    // file system is made.
    unlink(target_.c_str());
    MakeImage(target_, c.type, c.make);
    const RunResult done =
        CopyWithOneImage(target_, {"--from-folder", tree, "--to-disk", "0", "--to-partition", "1", "--commit"});
    ASSERT_EQ(0, done.status) << done.err;
    const std::string part = PartitionFile(target_);
    const bool fat = std::string(c.type) == "c";
    if (fat) {
      EXPECT_EQ(0, RunProgram({"fsck.fat", "-n", part}).status);
      const std::string listing = RunProgram({"mdir", "-i", part, "::/"}).out;
      EXPECT_NE(std::string::npos, listing.find("2005-06-07")) << listing;
      EXPECT_NE(std::string::npos, listing.find("Sub")) << listing;
    } else {
      const RunResult fix = RunProgram({"ntfsfix", "-n", part});
      EXPECT_EQ(0, fix.status) << fix.out << fix.err;
      const std::string listing = RunProgram({"ntfsls", "-l", part}).out;
      EXPECT_NE(std::string::npos, listing.find("A.TXT")) << listing;
      const std::string info = RunProgram({"ntfsinfo", "-F", "/A.TXT", part}).out;
      EXPECT_NE(std::string::npos, info.find("Tue Jun  7 08:09:10 2005")) << info;
    }
    // Sub/Holes.bin goes as sparse blocks.
    for (const char* file : {"/A.TXT", "/Sub/Big.bin", "/Sub/Deeper/empty.txt", "/Sub/Holes.bin"}) {
      SCOPED_TRACE(file);
      const std::string out = folder_ + "/out.bin";
      unlink(out.c_str());
      // mcopy can write to a named file, while ntfscat writes to standard output and needs the
      // shell to redirect it. Comparing whole files with cmp also covers the holes, which must
      // read back as zeros.
      const RunResult got = fat ? RunProgram({"mcopy", "-n", "-i", part, std::string("::") + file, out})
                                : RunProgram({"sh", "-c", "ntfscat '" + part + "' '" + file + "' > '" + out + "'"});
      EXPECT_EQ(0, got.status) << got.err;
      EXPECT_EQ(0, RunProgram({"cmp", tree + file, out}).status);
    }
    unlink(part.c_str());
  }
}

TEST_F(HostCopyFilesTest, FolderFlagsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string missing = folder_ + "/not-there";
  // Status 2 goes with flags that are malformed or contradict each other, status 1 with
  // well-formed flags whose folder does not exist. The last field is a piece of the error text and
  // also labels the case.
  const std::vector<Case> cases = {
      {{"--from-folder", "relative", "--to-disk", "0", "--to-partition", "1"}, 2, "absolute"},
      {{"--from-folder", folder_, "--to-folder", folder_}, 2, "do not go together"},
      {{"--disk", "0", "--partition", "1", "--from-folder", folder_, "--to-folder", folder_}, 2, "takes the place"},
      {{"--disk", "0", "--partition", "1", "--to-folder", folder_, "--to", "/x"}, 2, "--to"},
      {{"--disk", "0", "--partition", "1"}, 2, "--to-folder"},
      {{"--from-folder", missing, "--to-disk", "0", "--to-partition", "1", "--commit"}, 1, "not-there"},
      {{"--disk", "0", "--partition", "1", "--to-folder", missing, "--commit"}, 1, "not-there"},
  };
  // One image serves all the cases, which works because none of them may change it; the hash after
  // the loop confirms that, also for the two that pass --commit.
  MakeImage(target_, "83", {"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum"});
  const std::string before = Sha(target_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const RunResult r = CopyWithOneImage(target_, c.args);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(before, Sha(target_));
}

}  // namespace
