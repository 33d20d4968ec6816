// The host's ls, cat and cp-out on ext partitions end to end over the real
// plug-in, against the tree mkfs copied in; on a volume that opens
// read-only every change names "The file is read-only." and keeps the
// image as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace {

using namespace ExtfsTest;
using TestSupport::RunProgram;
using TestSupport::RunResult;

std::string FileText(const std::string& path) { return TestSupport::FileBytes(path); }

class ExtfsHost : public ::testing::Test {
 protected:
  // Builds the whole command line around the verb in args[0], so args must not be empty. {"ls",
  // "/", "-R"} becomes the host program, --lib, --image, then ls --disk 0 --partition 1 / -R.
  RunResult Host(const std::string& image, std::vector<std::string> args) {
    // This insert has to come first: begin() + 1 is the place behind the verb only until the next
    // line puts the program and its options in front.
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", "1"});
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image});
    return RunProgram(args);
  }
  TestSupport::TempDir dir_{"extfs-host"};
};

TEST_F(ExtfsHost, ListsReadsAndCopiesOutAndRefusesChangesWhenReadOnly) {
  const std::string src = dir_ / "src";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/docs").c_str(), 0755);
  mkdir((src + "/docs/deeper").c_str(), 0755);
  WriteAt(src + "/a.txt", Random(1000, 1), 0);
  WriteAt(src + "/docs/b.bin", Random(200000, 2), 0);
  WriteAt(src + "/docs/deeper/holes", Random(3000, 3), 0);
  // The second write starts at 2 MiB and leaves the first 3000 bytes alone, so the file has a long
  // hole that cp-out has to bring back as zeros.
  WriteAt(src + "/docs/deeper/holes", Random(100, 4), 2 << 20, false);
  WriteAt(src + "/empty", {}, 0);
  // Directories are listed with a trailing slash. lost+found is not in the source tree; mkfs adds
  // it. Being a set, this leaves the order of the listing open.
  const std::set<std::string> expected = {"/a.txt", "/docs/", "/docs/b.bin", "/docs/deeper/",
                                          "/docs/deeper/holes", "/empty", "/lost+found/"};
  const struct {
    const char* mkfs;
    const char* features;
    // Set for the volume whose changes must be refused. mkfs.ext4 with its own defaults is that
    // case; the same tool with metadata_csum switched off is not.
    bool readOnly;
  } volumes[] = {{"mkfs.ext4", nullptr, true}, {"mkfs.ext2", nullptr, false},
                 {"mkfs.ext4", "^metadata_csum", false}};
  // All volumes share one temporary directory, so the counter keeps their images and cp-out
  // targets apart.
  int n = 0;
  for (const auto& v : volumes) {
    SCOPED_TRACE(std::string(v.mkfs) + (v.features ? v.features : ""));
    const std::string image = dir_ / ("disk" + std::to_string(++n) + ".img");
    // 66 MiB hold 1 MiB in front of the partition, the 64 MiB partition (131072 sectors of 512
    // bytes) and 1 MiB behind it.
    ASSERT_EQ(RunProgram({"truncate", "-s", "66M", image}).status, 0);
    const RunResult laid =
        RunProgram({"sfdisk", "-q", "--no-reread", image}, std::string("label: dos\nstart=2048, size=131072, type=83\n"));
    ASSERT_EQ(laid.status, 0) << laid.err;
    // The offset is the partition's start in bytes, 2048 * 512 = 1048576, so mkfs formats inside
    // the disk image and leaves the partition table in place.
    std::vector<std::string> mkfs = {v.mkfs, "-q", "-F", "-E", "offset=1048576", "-d", src};
    if (v.features) mkfs.insert(mkfs.end(), {"-O", v.features});
    // Image and size are positional and go last, after the optional -O. 65536k is exactly the
    // partition's 64 MiB; without it the file system could run past the partition's end.
    mkfs.insert(mkfs.end(), {image, "65536k"});
    const RunResult made = RunProgram(mkfs);
    ASSERT_EQ(made.status, 0) << made.err;
    // Taken before the host first opens the image, so the comparison at the end of the round
    // covers the reading commands as well as the refused changes.
    const std::string before = Digest(image);

    const RunResult ls = Host(image, {"ls", "/", "-R"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::set<std::string> lines;
    // Takes one entry per newline; text after the last newline would be dropped, so the listing
    // has to end with one.
    for (size_t at = 0, end; (end = ls.out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.insert(ls.out.substr(at, end - at));
    EXPECT_EQ(lines, expected) << ls.out;

    const RunResult cat = Host(image, {"cat", "/docs/b.bin"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, FileText(src + "/docs/b.bin"));

    const std::string out = dir_ / ("out" + std::to_string(n));
    const RunResult cp = Host(image, {"cp-out", "/docs", out});
    ASSERT_EQ(cp.status, 0) << cp.err;
    // diff exits with 0 only when both trees have the same names and contents. Comparing with out
    // itself, not out/docs, also pins down that cp-out writes the directory's contents straight
    // into the target.
    const RunResult diff = RunProgram({"diff", "-r", src + "/docs", out});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;

    if (v.readOnly) {
      const std::string local = dir_ / "local.txt";
      WriteAt(local, Random(10, 5), 0);
      // Each change carries --commit, so it is a real attempt to write and not a dry run. The
      // sources exist and the targets are new, which leaves the read-only volume as the reason to
      // refuse.
      const std::vector<std::vector<std::string>> changes = {{"put", local, "/new.txt", "--commit"},
                                                             {"mkdir", "/d", "--commit"},
                                                             {"rm", "/a.txt", "--commit"},
                                                             {"mv", "/a.txt", "/docs/a.txt", "--commit"}};
      for (const auto& change : changes) {
        SCOPED_TRACE(change[0]);
        const RunResult r = Host(image, change);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.err.find("The file is read-only."), std::string::npos) << r.err;
      }
    }
    // Stands outside the branch above, so it runs for each volume: on the two writable ones it
    // shows that ls, cat and cp-out wrote nothing.
    EXPECT_EQ(Digest(image), before);
  }
}

}  // namespace

namespace {

// A transaction left committed in the journal: cat shows the block as the
// journal has it, and the image keeps every byte.
TEST_F(ExtfsHost, CatShowsAJournalledBlockReplayed) {
  // The file system is first built in a file of its own, because the debugfs calls below expect it
  // at offset 0; it is copied into a partitioned disk afterwards.
  const std::string volume = dir_ / "volume.img";
  // ext3 brings the journal, and blocks of 1024 bytes make the logged data exactly one block.
  Make(volume, 32ull << 20, {"mkfs.ext3", "-b", "1024", "-I", "128"});
  const Bytes content = Random(20000, 1), logged = Random(1024, 2);
  WriteAt(dir_ / "f", content, 0);
  WriteAt(dir_ / "logged", logged, 0);
  Debugfs(volume, "write " + (dir_ / "f") + " f", true);
  // debugfs prints the file's block numbers separated by spaces and stoull stops at the first
  // space, so this is the block holding bytes 0 to 1023 of /f.
  const uint64_t block = std::stoull(Debugfs(volume, "blocks /f"));
  // jo opens the journal, jw logs the new contents for that block and jc closes it. The block in
  // its home place keeps the old bytes, so only a reader that honours the journal sees the new
  // ones.
  const std::string script = "jo\njw -b " + std::to_string(block) + " " + (dir_ / "logged") + "\njc\n";
  WriteAt(dir_ / "script", Bytes(script.begin(), script.end()), 0);
  ASSERT_EQ(RunProgram({"debugfs", "-w", "-f", dir_ / "script", volume}).status, 0);
  const std::string image = dir_ / "disk.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "34M", image}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image}, std::string("label: dos\nstart=2048, size=65536, type=83\n")).status, 0);
  // seek=1 puts the volume at 1 MiB, where the partition starts. notrunc keeps the partition table
  // and the image's length; sparse may skip zero blocks because the fresh image already reads as
  // zeros there.
  ASSERT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"}).status, 0);
  const std::string before = Digest(image);
  const RunResult cat = Host(image, {"cat", "/f"});
  ASSERT_EQ(cat.status, 0) << cat.err;
  // Has to be an ASSERT: the slices below step 1024 bytes into the output and would run out of
  // range on a shorter one.
  ASSERT_EQ(cat.out.size(), content.size());
  // The first 1024 bytes come from the journal, the remaining 18976 from the file's own blocks.
  // Getting the old first block here would mean the journal was ignored.
  EXPECT_EQ(Bytes(cat.out.begin(), cat.out.begin() + 1024), logged);
  EXPECT_EQ(Bytes(cat.out.begin() + 1024, cat.out.end()), Bytes(content.begin() + 1024, content.end()));
  // Even with --commit the volume refuses changes while the transaction waits in its journal, and
  // the digest below shows that nothing was replayed onto the disk.
  const RunResult put = Host(image, {"put", dir_ / "f", "/g", "--commit"});
  EXPECT_NE(put.status, 0);
  EXPECT_NE(put.err.find("The file is read-only."), std::string::npos) << put.err;
  EXPECT_EQ(Digest(image), before);
}

}  // namespace

namespace {

// The partition's bytes as an image of their own, for e2fsck and debugfs.
std::string Partition(const std::string& image, const std::string& out) {
  // Skips the 1 MiB before the partition and stops after its 64 MiB. Without notrunc dd empties an
  // existing output first, so a file can be reused and its skipped zero blocks still read as
  // zeros.
  const RunResult r = RunProgram({"dd", "if=" + image, "of=" + out, "bs=1M", "skip=1", "count=64", "conv=sparse",
                                  "status=none"});
  // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a function
  // that returns a string.
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// put, mkdir, rm and mv on ext2, ext3 and ext4 without metadata checksums:
// without --commit nothing changes; with it e2fsck finds nothing and
// debugfs reads the changed tree.
TEST_F(ExtfsHost, ChangesCommitOnWritableVolumesAndLeaveE2fsckClean) {
  const std::string src = dir_ / "tree";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/docs").c_str(), 0755);
  WriteAt(src + "/a.txt", Random(1000, 1), 0);
  WriteAt(src + "/gone.txt", Random(5000, 2), 0);
  const std::string local = dir_ / "put.bin";
  WriteAt(local, Random(300000, 3), 0);
  const std::vector<std::vector<std::string>> mkfsList = {
      {"mkfs.ext2"}, {"mkfs.ext3"}, {"mkfs.ext4", "-O", "^metadata_csum"}};
  int n = 0;
  for (const auto& kind : mkfsList) {
    SCOPED_TRACE(kind.back());
    const std::string image = dir_ / ("w" + std::to_string(++n) + ".img");
    ASSERT_EQ(RunProgram({"truncate", "-s", "66M", image}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image}, std::string("label: dos\nstart=2048, size=131072, type=83\n"))
                  .status,
              0);
    std::vector<std::string> mkfs = kind;
    // The common options go right behind the program name, so a kind's own -O stays after them and
    // image and size can still be appended last.
    mkfs.insert(mkfs.begin() + 1, {"-q", "-F", "-E", "offset=1048576", "-d", src});
    mkfs.insert(mkfs.end(), {image, "65536k"});
    ASSERT_EQ(RunProgram(mkfs).status, 0);
    // The order matters once committed: mv needs the /newdir that mkdir made before it.
    const std::vector<std::vector<std::string>> changes = {{"put", local, "/docs/put.bin"},
                                                           {"mkdir", "/newdir"},
                                                           {"rm", "/gone.txt"},
                                                           {"mv", "/a.txt", "/newdir/a.txt"}};
    const std::string before = Digest(image);
    for (const auto& change : changes) {
      const RunResult dry = Host(image, change);
      // Only the image is checked here, not the exit status: no dry run creates /newdir, so mv
      // names a directory that is not there yet.
      EXPECT_EQ(Digest(image), before) << change[0] << ": " << dry.err;
    }
    // Copies each change, because --commit is added to it and the list itself is const.
    for (auto change : changes) {
      change.push_back("--commit");
      const RunResult r = Host(image, change);
      EXPECT_EQ(r.status, 0) << change[0] << ": " << r.err;
    }
    const std::string part = Partition(image, dir_ / ("p" + std::to_string(n) + ".img"));
    EXPECT_EQ(FsckProblems(part), "");
    EXPECT_EQ(Debugfs(part, "cat /docs/put.bin"), FileText(local));
    EXPECT_EQ(Debugfs(part, "cat /newdir/a.txt"), FileText(src + "/a.txt"));
    // Run directly instead of through Debugfs because the message wanted is on debugfs's error
    // output.
    const RunResult gone = RunProgram({"debugfs", "-R", "stat /gone.txt", part});
    EXPECT_NE(gone.err.find("File not found"), std::string::npos) << gone.err;
    // The move must also have removed the old name, not just added the new one.
    const RunResult old = RunProgram({"debugfs", "-R", "stat /a.txt", part});
    EXPECT_NE(old.err.find("File not found"), std::string::npos) << old.err;
  }
}

}  // namespace

namespace {

// ln, chmod, chown and touch reach the ext driver as they reach HFS+:
// debugfs shows the link targets and counts, modes, owners and times, and
// e2fsck finds nothing; a resource fork, which ext keeps none of, is
// refused with the driver's text and nothing written.
TEST_F(ExtfsHost, LinksModesOwnersAndTimesCommitAndLeaveE2fsckClean) {
  const std::string src = dir_ / "tree";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/docs").c_str(), 0755);
  WriteAt(src + "/a.txt", Random(1000, 1), 0);
  const std::string image = dir_ / "links.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "66M", image}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image}, std::string("label: dos\nstart=2048, size=131072, type=83\n"))
                .status,
            0);
  ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", "-O", "^metadata_csum", "-E", "offset=1048576", "-d", src, image,
                        "65536k"})
                .status,
            0);
  // The link comes before chmod and touch, so /a.txt already has two names when its mode and times
  // change. touch is given one time as a UTC date and one as seconds since 1970.
  const std::vector<std::vector<std::string>> changes = {
      {"ln", "-s", "docs/../a.txt", "/sym"},
      {"ln", "/a.txt", "/docs/hard"},
      {"chmod", "4750", "/a.txt"},
      {"chown", "1234:5678", "/docs"},
      {"touch", "/a.txt", "--mtime", "2023-11-14T22:13:20Z", "--atime", "1600000000"},
  };
  const std::string before = Digest(image);
  for (const auto& change : changes) {
    const RunResult dry = Host(image, change);
    EXPECT_EQ(dry.status, 0) << change[0] << ": " << dry.err;
    EXPECT_EQ(Digest(image), before) << change[0] << ": " << dry.err;
  }
  for (auto change : changes) {
    change.push_back("--commit");
    const RunResult r = Host(image, change);
    EXPECT_EQ(r.status, 0) << change[0] << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  const std::string part = Partition(image, dir_ / "links-part.img");
  EXPECT_EQ(FsckProblems(part), "");
  const std::string sym = Debugfs(part, "stat /sym");
  EXPECT_NE(sym.find("Type: symlink"), std::string::npos) << sym;
  // The target is stored as typed; docs/../a.txt is not shortened to a.txt.
  EXPECT_NE(sym.find("\"docs/../a.txt\""), std::string::npos) << sym;
  const std::string file = Debugfs(part, "stat /a.txt");
  EXPECT_NE(file.find("Mode:  04750"), std::string::npos) << file;
  EXPECT_NE(file.find("Links: 2"), std::string::npos) << file;
  // 2023-11-14T22:13:20Z is 1700000000 seconds, 0x6553f100 in hex; the access time 1600000000 is
  // 0x5f5e1000.
  EXPECT_NE(file.find(" mtime: 0x6553f100"), std::string::npos) << file;
  EXPECT_NE(file.find(" atime: 0x5f5e1000"), std::string::npos) << file;
  const std::string docs = Debugfs(part, "stat /docs");
  EXPECT_NE(docs.find("User:  1234   Group:  5678"), std::string::npos) << docs;
  EXPECT_EQ(Debugfs(part, "cat /docs/hard"), FileText(src + "/a.txt"));

  const std::string local = dir_ / "fork.bin";
  WriteAt(local, Random(100, 4), 0);
  // Taken once before both rounds, so the comparison in the committed round would also reveal a
  // write by the dry run.
  const std::string after = Digest(image);
  for (const bool commit : {false, true}) {
    std::vector<std::string> run = {"put", "--fork", "rsrc", local, "/a.txt"};
    if (commit) run.push_back("--commit");
    const std::vector<std::vector<std::string>> refused = {run, {"cat", "--fork", "rsrc", "/a.txt"}};
    for (const auto& r : refused) {
      // cat has no dry run and never gets --commit here, so one pass, in the committed round, is
      // enough.
      if (!commit && r[0] == "cat") continue;
      const RunResult out = Host(image, r);
      if (!commit && r[0] == "put") {
        // The dry run cannot ask the driver: it says what it would try.
        EXPECT_EQ(out.status, 0) << out.err;
        continue;
      }
      EXPECT_EQ(out.status, 1) << out.out << out.err;
      // The message names the image, the partition and the path before the driver's text, so a
      // user can tell which entry was refused.
      EXPECT_NE(out.err.find(image + ": partition 1: /a.txt: The operation is not supported."), std::string::npos)
          << out.err;
      EXPECT_EQ(Digest(image), after);
    }
  }
}

}  // namespace

namespace {

// The partition image's bytes back in place, after a tool changed them.
void PutPartitionBack(const std::string& part, const std::string& image) {
  // notrunc is needed to keep the rest of the disk image, with the partition table in its first
  // MiB; seek=1 matches the skip=1 used when the partition is taken out.
  const RunResult r = RunProgram({"dd", "if=" + part, "of=" + image, "bs=1M", "seek=1", "conv=sparse,notrunc",
                                  "status=none"});
  EXPECT_EQ(r.status, 0) << r.err;
}

bool HashIndexed(const std::string& part, const std::string& dir) {
  // debugfs prints a root node dump only for a directory that has an index; for a plain one it
  // prints a message without these words.
  return Debugfs(part, "htree_dump " + dir).find("Root node dump") != std::string::npos;
}

// cat, ls, rm, put, mkdir and mv --commit in a directory e2fsck indexed: a
// removal keeps the index, the first entry added drops it, e2fsck -fn finds
// nothing after either, and once e2fsck -fD indexes it again the host reads
// every name through it.
TEST_F(ExtfsHost, ChangesInAHashedDirectoryLeaveE2fsckCleanAndReadThroughANewIndex) {
  const std::string src = dir_ / "tree";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/docs").c_str(), 0755);
  // File i holds i % 7 bytes: entry 6 has six bytes, entry 7 is empty and entry 8 has one. The
  // long names make the directory span several blocks, so that there is something to index.
  for (int i = 0; i < 600; ++i) WriteAt(src + "/docs/entry-with-a-long-name-" + std::to_string(i), Random(i % 7, i), 0);
  const std::string local = dir_ / "put.bin";
  WriteAt(local, Random(30000, 3), 0);
  const std::string part = dir_ / "part.img", image = dir_ / "disk.img";
  Make(part, 64ull << 20, {"mkfs.ext4", "-O", "^metadata_csum", "-d", src});
  // -D makes e2fsck rebuild and index directories. Exit status 1 means it corrected something,
  // which is expected here; anything higher is a failure.
  ASSERT_LE(RunProgram({"e2fsck", "-fyD", part}).status, 1);
  // A precondition: without an index the steps below would pass without testing anything about
  // hashed directories.
  ASSERT_TRUE(HashIndexed(part, "/docs"));
  ASSERT_EQ(RunProgram({"truncate", "-s", "66M", image}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image}, std::string("label: dos\nstart=2048, size=131072, type=83\n"))
                .status,
            0);
  PutPartitionBack(part, image);
  const RunResult cat = Host(image, {"cat", "/docs/entry-with-a-long-name-6"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, FileText(src + "/docs/entry-with-a-long-name-6"));
  // Names run from 0 to 599, so 600 is the first one that does not exist.
  const RunResult missing = Host(image, {"cat", "/docs/entry-with-a-long-name-600"});
  EXPECT_NE(missing.status, 0);
  const RunResult rm = Host(image, {"rm", "/docs/entry-with-a-long-name-7", "--commit"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  // Overwrites part with the current state of the disk; the checks below would otherwise look at
  // the volume as it was before the removal.
  Partition(image, part);
  EXPECT_EQ(FsckProblems(part), "");
  EXPECT_TRUE(HashIndexed(part, "/docs"));
  const std::vector<std::vector<std::string>> changes = {{"put", local, "/docs/put.bin", "--commit"},
                                                         {"mkdir", "/docs/made", "--commit"},
                                                         {"mv", "/docs/entry-with-a-long-name-8", "/docs/moved", "--commit"}};
  for (const auto& change : changes) {
    const RunResult r = Host(image, change);
    EXPECT_EQ(r.status, 0) << change[0] << ": " << r.err;
  }
  Partition(image, part);
  EXPECT_EQ(FsckProblems(part), "");
  EXPECT_FALSE(HashIndexed(part, "/docs"));
  EXPECT_EQ(Debugfs(part, "cat /docs/put.bin"), FileText(local));
  ASSERT_LE(RunProgram({"e2fsck", "-fyD", part}).status, 1);
  ASSERT_TRUE(HashIndexed(part, "/docs"));
  // e2fsck worked on the separate partition file, so the new index reaches the host only after
  // this copy.
  PutPartitionBack(part, image);
  const RunResult again = Host(image, {"cat", "/docs/put.bin"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, FileText(local));
  const RunResult ls = Host(image, {"ls", "/docs/made"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(Host(image, {"cat", "/docs/moved"}).out, FileText(src + "/docs/entry-with-a-long-name-8"));
  EXPECT_NE(Host(image, {"cat", "/docs/entry-with-a-long-name-8"}).status, 0);
  const RunResult listed = Host(image, {"ls", "/docs"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> names;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("entry-with-a-long-name-") != std::string::npos) names.insert(line);
  // Of 600 names, entry 7 was removed and entry 8 renamed, which leaves 598. put.bin, made and
  // moved do not contain the prefix and are not counted.
  EXPECT_EQ(names.size(), 598u) << listed.out.substr(0, 300);
}

}  // namespace
