// The host's ls, cat and cp-out on HFS+ and HFSX partitions end to end over
// the real plug-in: xorriso's volume cut out of its Apple map and placed in
// a dos partition of type AF lists, reads and copies out as 7-Zip reads it;
// no command changes a byte of the image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/fsdrivers/hfsplus/compact_volumes.h"
#include "tests/fsdrivers/hfsplus/hard_link_check.h"
#include "tests/fsdrivers/hfsplus/journaled_volumes.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// One MiB, which is sector 2048 of 512 bytes. The partition entry, the dd offsets and sfdisk's
// start value must agree on it, so a change here moves them together.
constexpr uint64_t kPartitionByte = 1 << 20;

// sha256sum prints 64 hex digits and then the path. Cutting the path off lets two files with
// different names compare equal when their bytes do.
std::string Sha256(const std::string& path) { return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64); }

// Splits at newlines and keeps empty lines, but drops text after the last newline: "a\n\nb" gives
// "a" and "". Output to be split here must therefore end its last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// 7-Zip shows a stored '/' as '_', the driver as ':'.
std::string SevenZipName(std::string path) {
  // Applied to names that come from the host, so that they match the keys and file names 7-Zip
  // gives: "a:b" becomes "a_b". A folder holding both names would fold them into one key.
  std::replace(path.begin(), path.end(), ':', '_');
  return path;
}

// Fixture for the host program's tests. A test makes a bare volume file, Disk() wraps it in a
// partitioned image, Host() runs one command on that image, and CutOut() takes the volume back out
// for the checker and 7-Zip. Each test gets its own temporary folder and counter.
class HfsPlusHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing tool fails here, and googletest then skips the test body, so the tests don't fail
    // later with less telling errors. "command -v" is built into the shell, hence the sh -c.
    for (const char* tool : {"xorriso", "7z"})
      ASSERT_EQ(RunProgram({"sh", "-c", std::string("command -v ") + tool}).status, 0) << tool << " is needed";
  }
  // A disk holding the volume in its one partition, from 1 MiB on.
  std::string Disk(const std::string& volume) {
    const std::string image = dir_ / ("disk" + std::to_string(++images_) + ".img");
    // The image is the volume plus 2 MiB: one in front for the partition table and one behind. An
    // 8 MiB volume gives a 10 MiB image whose partition starts at sector 2048 and has 16384
    // sectors. The file starts as one hole.
    const uint64_t bytes = HfsChecker::ReadFile(volume).size();
    EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(bytes + 2 * kPartitionByte), image}).status, 0);
    std::vector<uint8_t> mbr(512, 0);
    // The first of the four 16-byte partition entries in a dos table starts at byte 446. Byte 4 is
    // the type, bytes 8 to 11 the first sector and 12 to 15 the sector count, both little-endian.
    // The older cylinder fields stay zero.
    uint8_t* entry = &mbr[446];
    entry[4] = 0xAF;
    Common::PutLE32(entry + 8, static_cast<uint32_t>(kPartitionByte / 512));
    // The count is in whole 512-byte sectors, so a volume whose length is no multiple of 512 would
    // lose its tail from the partition.
    Common::PutLE32(entry + 12, static_cast<uint32_t>(bytes / 512));
    // The disk signature lies just before the entries. It is a constant, so the same volume gives
    // the same image bytes each time.
    Common::PutLE32(&mbr[440], 0x48F5A001);
    // Without these two closing bytes the sector does not count as a partition table.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, mbr.data(), mbr.size(), 0), 512);
    close(fd);
    // seek_bytes makes the seek value count bytes although the block size is 1 MiB. notrunc keeps
    // the image's length and its first sector. sparse skips blocks of zeros, which is right here
    // because the target area is still a hole and reads as zeros anyway.
    TestSupport::ToolOutput({"dd", "if=" + volume, "of=" + image, "bs=1M", "oflag=seek_bytes", "conv=notrunc,sparse",
                             "seek=" + std::to_string(kPartitionByte), "status=none"});
    return image;
  }
  // The compact volume without xorriso's lock, with room to change.
  bool UnlockedWithRoom(const std::string& volume) {
    // The shared volume also serves other tests, so its bytes are copied to the caller's own path
    // and changed there. An empty path means there is no volume, and the caller gets false.
    const std::string source = HfsCompact::Shared().Get(512);
    if (source.empty()) return false;
    std::vector<uint8_t> bytes = HfsChecker::ReadFile(source);
    // HFS+ keeps its volume header at byte 1024 and a second copy 1024 bytes before the end. The
    // lock is a bit in the big-endian attributes at offset 4, and it is cleared in both so that
    // the copies still agree.
    for (const size_t at : {size_t(1024), bytes.size() - 1024})
      Common::PutBE32(&bytes[at + 4], Common::GetBE32(&bytes[at + 4]) & ~0x8000u);
    HfsChecker::WriteFile(volume, bytes);
    HfsChecker::VolumeEditor editor(volume);
    // Growth is counted in allocation blocks: 2048 blocks of 512 bytes add 1 MiB, enough for the
    // files the tests put there.
    editor.Grow(2048);
    editor.Save();
    return true;
  }
  // The volume as it lies in the partition of `image` now.
  std::string CutOut(const std::string& image, uint64_t volumeBytes) {
    const std::string volume = dir_ / ("cut" + std::to_string(++images_));
    // The length has to be that of the original volume. The partition is followed by 1 MiB of
    // padding, and the second volume header is looked for relative to the end, so a longer cut
    // would hide it.
    TestSupport::ToolOutput({"dd", "if=" + image, "of=" + volume, "bs=1M", "iflag=skip_bytes,count_bytes",
                             "skip=" + std::to_string(kPartitionByte), "count=" + std::to_string(volumeBytes),
                             "status=none", "conv=sparse"});
    return volume;
  }
  RunResult Host(const std::string& image, std::vector<std::string> args) {
    // The disk and partition options go right behind the command word, so args must hold at least
    // that word. This insert comes before the next one, which shifts the command away from the
    // front.
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", "1"});
    // {"rm", "/empty", "--commit"} ends up as: host --lib plug-in --image disk1.img:512 rm --disk
    // 0 --partition 1 /empty --commit.
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image + ":512"});
    return RunProgram(args);
  }

  TestSupport::TempDir dir_{"hfsplus-host"};
  // Shared by Disk() and CutOut() and raised before each use, so no two images or cuts of one test
  // get the same name. Tests also read it to number their output folders.
  int images_ = 0;
};

// Runs the reading commands on one HFS+ and one HFSX volume and compares each answer with 7-Zip's
// view of the bare volume file. The image is hashed before the first command and after the last.
TEST_F(HfsPlusHost, ListsReadsAndCopiesOutAsSevenZipReadsTheVolume) {
  const std::string tree = HfsCompact::MakeTree(dir_);
  struct Case {
    uint32_t blockSize;
    bool hfsx;
  } cases[] = {{512, false}, {2048, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blockSize) + (c.hfsx ? " HFSX" : " HFS+"));
    const std::string volume = dir_ / ("vol" + std::to_string(c.blockSize));
    ASSERT_TRUE(HfsImages::MakeVolume(dir_, tree, c.blockSize, "HOSTED", volume));
    {
      // The editor works on the file, and Save() has to come before 7-Zip lists or extracts it and
      // before Disk() copies it, or these would see the volume without the edits.
      HfsChecker::VolumeEditor editor(volume);
      // Dividing by the block size gives both cases the same 8 MiB of room: 16384 blocks of 512
      // bytes or 4096 of 2048.
      editor.Grow(8u * 1024 * 1024 / c.blockSize);
      editor.Fragment(HfsImages::kFragmentedFile, 12);
      if (c.hfsx) editor.MakeHfsx(false);
      editor.Save();
    }
    // Maps each path below the label to its size, with a negative value for folders.
    const std::map<std::string, int64_t> listed = HfsImages::SevenZipListing(volume, "HOSTED");
    const std::string extracted = volume + ".x";
    // Reads the volume file itself, not the disk image, so the reference does not depend on the
    // partition table. The tree lands under a folder named after the label.
    ASSERT_EQ(RunProgram({"7z", "x", "-y", "-thfs", "-o" + extracted, volume}).status, 0);
    const std::string image = Disk(volume);
    const std::string before = Sha256(image);

    // ls -R: every entry once, folders marked.
    const RunResult ls = Host(image, {"ls", "/", "-R"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::map<std::string, int64_t> shown;
    for (const std::string& line : Lines(ls.out)) {
      const bool folder = !line.empty() && line.back() == '/';
      // Drops the leading slash and, for a folder, the trailing one: "/d1/" has four characters,
      // so two are kept from index 1 and the key is "d1".
      std::string path = line.substr(1, line.size() - 1 - (folder ? 1 : 0));
      shown[SevenZipName(path)] = folder ? -1 : 0;
    }
    std::map<std::string, int64_t> names = listed;
    // The short listing shows no sizes, so 7-Zip's are flattened to 0 for files and -1 for folders
    // before the maps are compared.
    for (auto& e : names) e.second = e.second < 0 ? -1 : 0;
    EXPECT_EQ(shown, names);
    // ls -l: sizes, times as 7-Zip shows them (in UTC) and the link's target.
    const RunResult ll = Host(image, {"ls", "/", "-R", "-l"});
    ASSERT_EQ(ll.status, 0) << ll.err;
    {
      // 7-Zip prints local time; setting the zone to UTC makes its times comparable on a machine
      // in any zone.
      const RunResult slt = RunProgram({"env", "TZ=UTC", "7z", "l", "-slt", "-thfs", volume});
      std::map<std::string, std::string> theirs, ours;
      std::string path;
      for (const std::string& line : Lines(slt.out)) {
        // The prefix with the label and its slash is 14 characters. The label's own folder has no
        // slash behind it and does not match, so a time shown before the first real entry meets an
        // empty path and is left out.
        if (line.rfind("Path = HOSTED/", 0) == 0) path = line.substr(14);
        // Keeps the 19 characters of "YYYY-MM-DD hh:mm:ss" and drops any fraction of a second
        // behind them.
        if (line.rfind("Modified = ", 0) == 0 && !path.empty()) theirs[path] = line.substr(11, 19);
      }
      for (const std::string& line : Lines(ll.out)) {
        // kind, size, date, time, path
        const size_t slash = line.find(" /");
        ASSERT_NE(slash, std::string::npos) << line;
        std::string shownPath = line.substr(slash + 2);
        // Cuts off a link's target. Without an arrow find() gives npos, and the whole path stays.
        shownPath = shownPath.substr(0, shownPath.find(" -> "));
        ours[SevenZipName(shownPath)] = line.substr(slash - 19, 19);
      }
      EXPECT_EQ(ours, theirs);
    }
    EXPECT_NE(ll.out.find("/link -> d1/d2"), std::string::npos) << ll.out;
    EXPECT_NE(ll.out.find(std::to_string(HfsImages::kFragmentedBytes) + " "), std::string::npos) << ll.out;

    // cat: bytes as 7-Zip extracts them; a folder and a missing path fail.
    for (const char* path : {"frag.bin", "many/f1006", "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/leaf.txt", "a:b",
                             "empty", "\x41\xCC\x88rger"}) {
      SCOPED_TRACE(path);
      const RunResult cat = Host(image, {"cat", std::string("/") + path});
      EXPECT_EQ(cat.status, 0) << cat.err;
      // The paths cover a file in many pieces, one in a crowded folder, one twelve folders deep, a
      // name with a stored slash, an empty file and a name with a combining accent. Only 7-Zip's
      // side needs the name translated.
      const std::vector<uint8_t> want = HfsChecker::ReadFile(extracted + "/HOSTED/" + SevenZipName(path));
      // Compared as a plain truth value, so a failure prints the size and not the whole contents
      // of both files.
      EXPECT_TRUE(std::vector<uint8_t>(cat.out.begin(), cat.out.end()) == want) << cat.out.size();
    }
    // A folder, a name missing from the root and a name missing from an existing folder: each has
    // to give a non-zero status and some text on the error stream.
    for (const char* path : {"/many", "/absent", "/many/absent"}) {
      const RunResult bad = Host(image, {"cat", path});
      EXPECT_NE(bad.status, 0) << path;
      EXPECT_FALSE(bad.err.empty()) << path;
    }

    // cp-out: the whole tree, every file's bytes.
    const std::string dest = dir_ / ("out" + std::to_string(images_));
    const RunResult cp = Host(image, {"cp-out", "/", dest});
    ASSERT_EQ(cp.status, 0) << cp.err;
    size_t files = 0;
    // A link is made as a link, as 7-Zip makes it.
    EXPECT_TRUE(std::filesystem::is_symlink(dest + "/link"));
    EXPECT_EQ(TestSupport::ToolOutput({"readlink", dest + "/link"}), "d1/d2\n");
    EXPECT_EQ(TestSupport::ToolOutput({"readlink", extracted + "/HOSTED/link"}), "d1/d2\n");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
      // Links are tested first because is_directory() follows them: "link" points to the folder
      // d1/d2 and would count as one. The iterator itself does not descend through links.
      if (e.is_symlink() || e.is_directory()) continue;
      const std::string relative = std::filesystem::relative(e.path(), dest).string();
      const std::string theirs = extracted + "/HOSTED/" + SevenZipName(relative);
      // A file without a counterpart is reported by name and not counted, so the total below falls
      // short as well.
      if (!std::filesystem::is_regular_file(theirs)) {
        ADD_FAILURE() << relative << " has no extracted counterpart";
        continue;
      }
      EXPECT_TRUE(HfsChecker::ReadFile(e.path().string()) ==
                  HfsChecker::ReadFile(extracted + "/HOSTED/" + SevenZipName(relative)))
          << relative;
      ++files;
    }
    // The loop walks the copy, so it cannot notice files that were never copied. The fixed count
    // catches those, and an empty copy too.
    EXPECT_EQ(files, 48u);
    std::filesystem::remove_all(dest);
    EXPECT_EQ(Sha256(image), before);
  }
}

// Uses the compact volume with its lock still set and runs one command of each changing kind with
// --commit. All must fail with "read-only" in the error text, for resource forks as well as plain
// files.
TEST_F(HfsPlusHost, ChangesAreRefusedAsReadOnlyAndWriteNothing) {
  const std::string volume = HfsCompact::Shared().Get(512);
  ASSERT_FALSE(volume.empty());
  const std::string image = Disk(volume);
  const std::string before = Sha256(image);
  const std::string local = dir_ / "local.txt";
  HfsChecker::WriteFile(local, std::vector<uint8_t>(3, 'y'));
  const std::vector<std::vector<std::string>> runs = {
      {"put", local, "/new.txt", "--commit"},
      {"mkdir", "/new", "--commit"},
      {"rm", "/empty", "--commit"},
      {"mv", "/empty", "/many/empty", "--commit"},
      {"ln", "-s", "empty", "/sym", "--commit"},
      {"ln", "/empty", "/hard", "--commit"},
      {"chmod", "600", "/empty", "--commit"},
      {"chown", "1:1", "/empty", "--commit"},
      {"touch", "/empty", "--commit"},
      {"put", "--fork", "rsrc", local, "/empty", "--commit"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run[0] + " " + run[1]);
    const RunResult r = Host(image, run);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
    // Hashed after each command, not once at the end, so a write is pinned to the command that
    // made it.
    EXPECT_EQ(Sha256(image), before);
  }
}

// On an unlocked volume with room, folders are made, entries removed and
// moved; the checker finds the cut-out volume sound and 7-Zip lists the
// change; a file put there reads back through 7-Zip.
TEST_F(HfsPlusHost, FolderChangesAreCommitted) {
  const std::string volume = dir_ / "unlocked";
  ASSERT_TRUE(UnlockedWithRoom(volume));
  // Taken before any command runs. The test later makes the same changes to this map as the
  // commands make to the volume, and the two must then agree.
  std::map<std::string, int64_t> expected = HfsImages::SevenZipListing(volume, "COMPACT");
  const uint64_t volumeBytes = HfsChecker::ReadFile(volume).size();
  const std::string image = Disk(volume);
  // A name already taken, by a folder (in other letter case too) or a
  // file: refused naming the image and the reason, nothing written.
  const std::string untouched = Sha256(image);
  for (const char* taken : {"/many", "/MANY", "/empty"}) {
    SCOPED_TRACE(taken);
    const RunResult r = Host(image, {"mkdir", taken, "--commit"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(image), std::string::npos) << r.err;
    // The message has to repeat the path as it was typed, so "/MANY" is expected and not the
    // stored "many".
    EXPECT_NE(r.err.find(std::string(taken) + ": exists already"), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(image), untouched);
  }
  // The order matters: /new must exist before a file is moved into it, and /empty must be gone
  // before the second removal below is tried.
  const std::vector<std::vector<std::string>> runs = {
      {"mkdir", "/new", "--commit"},
      {"rm", "/empty", "--commit"},
      {"mv", "/many/f1000", "/new/moved", "--commit"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run[0]);
    const RunResult r = Host(image, run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // Removing what is gone names the path as missing and writes nothing.
  {
    const std::string now = Sha256(image);
    const RunResult r = Host(image, {"rm", "/empty", "--commit"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(image), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("partition 1: /empty: no such entry"), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(image), now);
  }
  // A file over several blocks and a partial last one, into a new folder.
  const std::string local = dir_ / "local.txt";
  // With 512-byte blocks this is 136 full blocks and 369 bytes in a 137th, so both the block chain
  // and the cut at the end are tested.
  std::vector<uint8_t> content(70001);
  // i * 131 alone repeats every 256 bytes and would make all 512-byte blocks alike. The i / 7 part
  // makes neighbouring blocks differ, so a block written to the wrong place changes the hash.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + i / 7);
  HfsChecker::WriteFile(local, content);
  const RunResult put = Host(image, {"put", local, "/new/put.bin", "--commit"});
  EXPECT_EQ(put.status, 0) << put.out << put.err;
  expected["new/put.bin"] = static_cast<int64_t>(content.size());
  expected["new"] = -1;
  expected.erase("empty");
  // The size is read from the old key, so this has to come before that key is erased.
  expected["new/moved"] = expected["many/f1000"];
  expected.erase("many/f1000");
  const std::string after = dir_ / "after";
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + after, "bs=1M", "iflag=skip_bytes,count_bytes",
                           "skip=" + std::to_string(kPartitionByte), "count=" + std::to_string(volumeBytes), "status=none"});
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(after);
  // The text behind << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  // Compares the full maps, so an entry that changed without being asked to fails the test just
  // like one that is missing.
  EXPECT_EQ(HfsImages::SevenZipListing(after, "COMPACT"), expected);
  const std::string out = dir_ / "extracted";
  const RunResult x = TestSupport::RunProgram({"7z", "x", "-y", "-thfs", "-o" + out, after});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(Sha256(out + "/COMPACT/new/put.bin"), Sha256(local));
  // 7-Zip's test also takes a whole block past a fork's size as damage.
  const RunResult t = TestSupport::RunProgram({"7z", "t", "-thfs", after});
  EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << t.out << t.err;
}

// Entries made elsewhere go through rm: a hard link pair (the shared file
// stays with the first, goes with the second), a symbolic link, a file
// with attributes in a fork of their own and one with a resource fork. The
// checker finds the volume sound and no attribute or shared file is left.
TEST_F(HfsPlusHost, LinksAndFilesWithForksAndAttributesAreRemoved) {
  const std::string volume = dir_ / "unlocked";
  ASSERT_TRUE(UnlockedWithRoom(volume));
  uint32_t inode = 0;
  // 7-Zip reads no attribute forks: what it shows of the volume before they
  // are added.
  std::map<std::string, int64_t> expected = HfsImages::SevenZipListing(volume, "COMPACT");
  {
    HfsChecker::VolumeEditor e(volume);
    // 2 is the ID of the root folder. The name starts with four NUL bytes, so its length of 21 (4
    // + 17) is given; without it the string would end at the first NUL and be empty. Mode 0x41ED
    // is octal 040755, a folder.
    const uint32_t hidden = e.AddItem(2, std::string("\0\0\0\0HFS+ Private Data", 21), true, 0x41ED);
    // Offset 64 of the volume header at byte 1024 holds the next free catalog ID. The file has not
    // been saved yet, so it still shows the ID the private folder has just taken, and the shared
    // file gets the one after it.
    const uint32_t next = Common::GetBE32(HfsChecker::ReadFile(volume).data() + 1024 + 64) + 1;
    uint32_t start = 0;
    // A shared file is found by the number in its name, so the name must match the ID it gets; the
    // check below confirms that. Three blocks of 512 bytes give the 1536 bytes that ls has to show
    // later.
    inode = e.AddFileWithBlocks(hidden, "iNode" + std::to_string(next), "", 3, start);
    EXPECT_EQ(inode, next);
    // The type "hlnk" and creator "hfs+" mark a catalog file as a hard link, and the inode number
    // names the shared file it stands for. 0x81A4 is octal 0100644, a regular file.
    e.AddItem(2, "hardlink", false, 0x81A4, "hlnk", "hfs+", inode);
    e.AddItem(e.FolderId("many"), "second", false, 0x81A4, "hlnk", "hfs+", inode);
    // Finds the shared file's own record: at least 248 bytes long, of type 2 (a file) and with the
    // ID at offset 8. The length is tested first so that shorter records are not read past their
    // end.
    for (HfsChecker::Record& r : e.CatalogRecords())
      if (r.data.size() >= 248 && Common::GetBE16(r.data.data()) == 2 && Common::GetBE32(r.data.data() + 8) == inode) {
        // Offset 44 is the link count, which must equal the two links just added: rm relies on it
        // to know when the last one goes. Offset 42 is the file mode.
        Common::PutBE32(r.data.data() + 44, 2);
        Common::PutBE16(r.data.data() + 42, 0100640);
      }
    // One large attribute of 20000 bytes and, on the hard link, one of 12 bytes, so that removal
    // meets both sizes. The walk at the end expects neither to be left.
    e.AddAttribute("frag.bin", "com.example.big", HfsImages::Pattern(20000, 3), true, 10);
    e.AddAttribute("hardlink", "com.example.own", std::vector<uint8_t>(12, 'o'), false);
    e.AddResourceFork("Readme.TXT_", HfsImages::Pattern(9000, 4), 3);
    e.Save();
  }
  const HfsChecker::Walk before = HfsChecker::WalkVolume(volume);
  // Stops here if the prepared volume itself is unsound, so that problems found later come from
  // the commands.
  ASSERT_TRUE(before.problems.empty()) << before.problems.front();
  const uint64_t volumeBytes = HfsChecker::ReadFile(volume).size();
  const std::string image = Disk(volume);
  // A link shows its shared file's size.
  const RunResult ls = Host(image, {"ls", "-l", "/"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  bool shown = false;
  // A link's own record holds no data, so a size of 1536 on its line can only come from the shared
  // file. If the line is missing, shown stays false and the check fails.
  for (const std::string& line : Lines(ls.out))
    if (line.find("/hardlink") != std::string::npos) shown = line.find(" 1536 ") != std::string::npos;
  EXPECT_TRUE(shown) << ls.out;
  // /many/second is left alone here, so the shared file still has one link and must survive the
  // first removal.
  for (const char* path : {"/hardlink", "/link", "/frag.bin", "/Readme.TXT_"}) {
    const RunResult r = Host(image, {"rm", path, "--commit"});
    EXPECT_EQ(r.status, 0) << path << ": " << r.out << r.err;
  }
  const std::string after = dir_ / "after";
  // Called twice with the same target. dd cuts an existing output file short by default, so the
  // second call replaces the first one's volume, and the listing at the end sees the final state.
  const auto cutOut = [&] {
    TestSupport::ToolOutput({"dd", "if=" + image, "of=" + after, "bs=1M", "iflag=skip_bytes,count_bytes",
                             "skip=" + std::to_string(kPartitionByte), "count=" + std::to_string(volumeBytes),
                             "status=none"});
    return HfsChecker::WalkVolume(after);
  };
  const HfsChecker::Walk middle = cutOut();
  EXPECT_TRUE(middle.problems.empty()) << middle.problems.front();
  bool sharedKept = false;
  // Looks for the shared file by its catalog ID among all items, and the result stays true once it
  // is found.
  for (const HfsChecker::Item& item : middle.items) sharedKept |= item.id == inode;
  EXPECT_TRUE(sharedKept) << "the shared file went with its first link";
  const RunResult last = Host(image, {"rm", "/many/second", "--commit"});
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  const HfsChecker::Walk walk = cutOut();
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  for (const HfsChecker::Item& item : walk.items) {
    EXPECT_NE(item.id, inode) << "the shared file stayed after its last link";
    EXPECT_TRUE(item.attributes.empty()) << item.path;
  }
  // Compares the free blocks the walk found with the number stored in the volume header. They
  // differ if a removal released blocks without counting them, or the other way round.
  EXPECT_EQ(walk.freeBlocks, walk.header.freeBlocks);
  for (const char* gone : {"hardlink", "link", "frag.bin", "Readme.TXT_", "many/second"}) expected.erase(gone);
  std::map<std::string, int64_t> listed = HfsImages::SevenZipListing(after, "COMPACT");
  // The private folder itself stays after the last link is gone, and it was not in the map taken
  // before it was added. Erasing it also proves it is there; a shared file left inside would still
  // upset the comparison below.
  EXPECT_EQ(listed.erase("[HFS+ Private Data]"), 1u);
  EXPECT_EQ(listed, expected);
}

// Hostile catalogs: a folder holding its own ancestor, entries shown as "..",
// with a '/' (stored ':') or a NUL. Each command
// fails naming what it met and nothing is written, nor made outside DEST.
TEST_F(HfsPlusHost, HostileEntriesStopTheCommandAndWriteNothing) {
  const std::string source = HfsCompact::Shared().Get(512);
  ASSERT_FALSE(source.empty());
  struct Case {
    const char* what;
    std::function<void(HfsChecker::VolumeEditor&)> edit;
    std::vector<std::string> failing;  // paths whose commands fail
  } cases[] = {
      {"folder cycle",
       [](HfsChecker::VolumeEditor& e) {
         // The last argument gives the new folder the ID of d1, which is its own grandparent. A
         // recursive walk would go d1, d2, loop, d1 and so on, so the commands that descend have
         // to notice it.
         e.AddItem(e.FolderId("d1/d2"), "loop", true, 0x41ED, "", "", 0, e.FolderId("d1"));
       },
       {"ls -R", "cp-out"}},
      {"dot-dot name", [](HfsChecker::VolumeEditor& e) { e.AddItem(2, "..", false, 0x81A4); }, {"cp-out"}},
      {"stored colon", [](HfsChecker::VolumeEditor& e) { e.AddItem(e.FolderId("many"), "x:y", false, 0x81A4); },
       {"cp-out"}},
      {"NUL in a name",
       [](HfsChecker::VolumeEditor& e) { e.AddItem(2, std::string("n\0ul", 4), false, 0x81A4); }, {"cp-out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Disk() raises the counter only further down, so the names run hostile0, hostile1 and on, one
    // for each case.
    const std::string volume = dir_ / ("hostile" + std::to_string(images_));
    TestSupport::ToolOutput({"cp", "--sparse=always", source, volume});
    {
      HfsChecker::VolumeEditor editor(volume);
      // Adds 4 MiB in blocks of 512 bytes before the case makes its edit, on a private copy of the
      // shared volume.
      editor.Grow(8192);
      c.edit(editor);
      editor.Save();
    }
    const std::string image = Disk(volume);
    const std::string before = Sha256(image);
    const std::string dest = dir_ / ("dest" + std::to_string(images_));
    // The copy goes to "inside" within this folder. An entry that climbs out of the copy by one
    // level lands here and is seen by the count below.
    TestSupport::ToolOutput({"mkdir", "-p", dest});
    for (const std::string& command : c.failing) {
      SCOPED_TRACE(command);
      std::vector<std::string> run;
      // The names in the table are short labels; these lines turn each into the arguments it
      // stands for.
      if (command == "ls -R") run = {"ls", "/", "-R"};
      if (command == "ls -l") run = {"ls", "/", "-l"};
      if (command == "cp-out") run = {"cp-out", "/", dest + "/inside"};
      const RunResult r = Host(image, run);
      EXPECT_NE(r.status, 0) << r.out.substr(0, 2000) << r.err;
      EXPECT_FALSE(r.err.empty());
      EXPECT_EQ(Sha256(image), before);
      // Nothing beside the copy's own folder.
      size_t outside = 0;
      for (const auto& e : std::filesystem::directory_iterator(dest)) outside += e.path().filename() != "inside";
      EXPECT_EQ(outside, 0u);
    }
  }
}

// xorriso's image as it stands: the engine finds the volume through the
// Apple map, view shows it with its label, and ls and cat read it there.
TEST_F(HfsPlusHost, TheVolumeIsReadThroughItsAppleMap) {
  const std::string tree = dir_ / "small";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/sub"});
  HfsChecker::WriteFile(tree + "/sub/file.txt", std::vector<uint8_t>(5000, 'q'));
  const std::string iso = dir_ / "apple.iso";
  // In this mode xorriso writes the image to its standard output, so a shell is needed to redirect
  // it to a file.
  ASSERT_EQ(RunProgram({"sh", "-c", "xorriso -as mkisofs -hfsplus -V APPLEMAP " + tree + " > " + iso + " 2>/dev/null"})
                .status,
            0);
  const std::string before = Sha256(iso);
  const RunResult view =
      RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", iso + ":512", "view", "--json"});
  ASSERT_EQ(view.status, 0) << view.err;
  const size_t hfs = view.out.find("\"type\": \"Apple_HFS\"");
  ASSERT_NE(hfs, std::string::npos) << view.out;
  // rfind() goes back from the type to the brace that opens its JSON object, and the number is
  // looked for from there on. Otherwise the number of an earlier partition could match.
  EXPECT_NE(view.out.find("\"number\": 2", view.out.rfind("{", hfs)), std::string::npos);
  EXPECT_NE(view.out.find("\"filesystem\": \"FS_HFSPLUS\""), std::string::npos);
  EXPECT_NE(view.out.find("\"label\": \"APPLEMAP\""), std::string::npos);
  // Does the work of Host(), but for partition 2 of the image as xorriso wrote it, without a dos
  // table around it.
  auto host = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", "2"});
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", iso + ":512"});
    return RunProgram(args);
  };
  const RunResult ls = host({"ls", "/", "-R"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  // The full output is compared, so the folder must come before its contents, carry the trailing
  // slash, and nothing else may be listed.
  EXPECT_EQ(ls.out, "/sub/\n/sub/file.txt\n");
  const RunResult cat = host({"cat", "/sub/file.txt"});
  ASSERT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, std::string(5000, 'q'));
  const RunResult folder = host({"cat", "/sub"});
  EXPECT_NE(folder.status, 0);
  EXPECT_NE(folder.err.find("/sub"), std::string::npos) << folder.err;
  EXPECT_EQ(Sha256(iso), before);
}

// The whole test tree: deep folders, 1,000 and 10,000 files in a folder,
// case-only and non-ASCII names, an empty, a 1 MiB + 1 and a 64 MiB + 1
// byte file, links (one dangling).
std::string FullTree(const TestSupport::TempDir& dir) {
  const std::string tree = HfsImages::MakeTree(dir, false);
  TestSupport::ToolOutput({"mkdir", tree + "/tenk"});
  for (int i = 0; i < 10000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "g%05d", i);
    // Sizes go from 0 to 370 bytes in steps of 37: file 0 is empty, file 10 has 370 bytes and file
    // 11 is empty again. The number also goes into the pattern.
    HfsChecker::WriteFile(tree + "/tenk/" + name, HfsImages::Pattern(static_cast<size_t>(i % 11) * 37, i));
  }
  // One byte over a round size, so that a reader working in round pieces has a last piece of a
  // single byte.
  HfsChecker::WriteFile(tree + "/mib1", HfsImages::Pattern(1024 * 1024 + 1, 3));
  const std::string big = tree + "/big64";
  // Sets the length without writing data. Only the two ends are filled in below, so the big file
  // costs little room in the source tree.
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(64 * 1024 * 1024 + 1), big});
  // Bytes at both ends, the rest a hole.
  const std::vector<uint8_t> head = HfsImages::Pattern(4099, 5), tail = HfsImages::Pattern(777, 6);
  const int fd = open(big.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // Starts 777 bytes before the end, so the last byte written is the last byte of the file, the
  // one past 64 MiB.
  EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), 64 * 1024 * 1024 + 1 - 777), 777);
  close(fd);
  TestSupport::ToolOutput({"ln", "-s", "Readme.TXT", tree + "/link"});
  TestSupport::ToolOutput({"ln", "-s", "d1/d2/d3", tree + "/deeplink"});
  // No "nowhere" is made in the tree, so this link has no target and must be copied as a link,
  // without being followed.
  TestSupport::ToolOutput({"ln", "-s", "nowhere", tree + "/dangling"});
  return tree;
}

// path -> "<d|l|-> <size> <modified>" as `7z l -slt` shows the volume in UTC.
std::map<std::string, std::string> SevenZipLongListing(const std::string& volume, const std::string& label) {
  const RunResult slt = RunProgram({"env", "TZ=UTC", "7z", "l", "-slt", "-thfs", volume});
  EXPECT_EQ(slt.status, 0) << slt.err;
  std::map<std::string, std::string> listing;
  // These live outside the loop because one entry's values are spread over several lines. An entry
  // is stored at its mode line, by which time the path, folder flag, size and time have been read.
  std::string path, folder, size, modified;
  for (const std::string& line : Lines(slt.out)) {
    if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
    if (line.rfind("Folder = ", 0) == 0) folder = line.substr(9);
    // rfind() with position 0 tests for a prefix, so a line such as "Packed Size = " does not
    // match.
    if (line.rfind("Size = ", 0) == 0) size = line.substr(7);
    if (line.rfind("Modified = ", 0) == 0) modified = line.substr(11, 19);
    // The mode comes after the time: a link's is "lrwx...".
    if (line.rfind("Mode = ", 0) == 0 && path.rfind(label + "/", 0) == 0)
      listing[path.substr(label.size() + 1)] =
          folder == "+" ? "d 0 " + modified : std::string(line.compare(7, 1, "l") == 0 ? "l " : "- ") + size + " " + modified;
  }
  return listing;
}

// The host's `ls -R -l` in the same form.
std::map<std::string, std::string> HostLongListing(const std::string& out) {
  std::map<std::string, std::string> listing;
  for (const std::string& line : Lines(out)) {
    // kind, size, date, time, path [-> target]
    const size_t slash = line.find(" /");
    // The columns in front of the path need at least 20 characters: the 19 of the time and the
    // space before it. Shorter lines would make the subtraction below wrap round, so they are
    // reported and skipped.
    if (slash == std::string::npos || slash < 20) {
      ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    std::string path = line.substr(slash + 2);
    path = path.substr(0, path.find(" -> "));
    // In "-  5000 2023-11-14 22:13:20 /x" the space before the slash is at 27, so the size ends at
    // 7. The search from index 1 skips the padding and finds its start at 3, which leaves "5000".
    const size_t sizeEnd = slash - 20;
    const size_t sizeStart = line.find_first_not_of(' ', 1);
    listing[path] = line.substr(0, 1) + " " + line.substr(sizeStart, sizeEnd - sizeStart) + " " +
                    line.substr(slash - 19, 19);
  }
  return listing;
}

// xorriso volumes of the whole tree: 512-byte blocks cut out of a
// 2048-byte Apple map into a partition sfdisk made, and 2048-byte blocks
// made HFSX in place in xorriso's image, read behind its own map. view shows the volume and
// its label as blkid reads it; `ls -R -l` gives 7-Zip's names, sizes and
// times; cat gives 7-Zip's bytes; cp-out's tree, durable or left to the
// page cache, is `diff -r` clean against 7-Zip's, links made as links; a
// missing path and a folder given to cat fail with the engine's text; the
// image keeps its sha256 throughout.
TEST_F(HfsPlusHost, TheWholeTreeReadsAsBlkidAndSevenZipReadIt) {
  const std::string tree = FullTree(dir_);
  struct Case {
    uint32_t blockSize, apmBlockSize;
    // The first case goes through a dos partition table made by sfdisk, the second stays in
    // xorriso's own image, and the partition number follows from that.
    bool hfsx, inTheAppleImage;
  } cases[] = {{512, 2048, false, false}, {2048, 0, true, true}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.blockSize) + (c.hfsx ? "x" : "") + (c.inTheAppleImage ? "apm" : "");
    SCOPED_TRACE(name);
    const std::string volume = dir_ / ("whole" + name);
    std::string image = volume + ".img";
    std::string partition = "1";
    if (c.inTheAppleImage) {
      // A pipeline normally returns the status of its last command, here cp. pipefail makes a
      // failing xorriso count as well, and needs bash. cp turns runs of zeros into holes.
      const RunResult made = RunProgram(
          {"bash", "-c", "set -o pipefail; xorriso -as mkisofs -hfsplus -hfsplus-block-size " +
                             std::to_string(c.blockSize) + " -V WHOLE '" + tree + "' | cp --sparse=always /dev/stdin '" +
                             image + "'"});
      ASSERT_EQ(made.status, 0) << made.err;
      // The partition map lies at the start of the image, so the first 64 KiB are enough to find
      // the volume's offset and length in bytes.
      const RunResult head = RunProgram({"head", "-c", "65536", image});
      uint64_t offset = 0, length = 0;
      ASSERT_TRUE(HfsChecker::FindApmPartition(std::vector<uint8_t>(head.out.begin(), head.out.end()), "Apple_HFS",
                                               offset, length));
      // The volume is also needed as a file of its own: the editor, blkid and 7-Zip all work on
      // this cut, while the host reads the image.
      TestSupport::ToolOutput({"dd", "if=" + image, "of=" + volume, "bs=1M", "iflag=skip_bytes,count_bytes",
                               "skip=" + std::to_string(offset), "count=" + std::to_string(length), "conv=sparse",
                               "status=none"});
      if (c.hfsx) {
        HfsChecker::VolumeEditor editor(volume);
        editor.MakeHfsx(false);
        editor.Save();
        // Back into its place in the image.
        TestSupport::ToolOutput({"dd", "if=" + volume, "of=" + image, "bs=1M", "oflag=seek_bytes", "conv=notrunc,sparse",
                                 "seek=" + std::to_string(offset), "status=none"});
      }
      partition = "2";
    } else {
      ASSERT_TRUE(HfsImages::MakeVolume(dir_, tree, c.blockSize, "WHOLE", volume, c.apmBlockSize));
      if (c.hfsx) {
        HfsChecker::VolumeEditor editor(volume);
        editor.MakeHfsx(false);
        editor.Save();
      }
      const uint64_t bytes = HfsChecker::ReadFile(volume).size();
      // sfdisk is given 512-byte sectors, so a remainder would silently be lost from the
      // partition.
      ASSERT_EQ(bytes % 512, 0u);
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(bytes + 2 * kPartitionByte), image}).status, 0);
      // The second argument is the script sfdisk reads from its input: a dos label and one
      // partition that starts at sector 2048. It is written before the volume is copied in behind
      // it.
      const RunResult sfdisk =
          RunProgram({"sfdisk", "-q", "--no-reread", image},
                     "label: dos\nstart=" + std::to_string(kPartitionByte / 512) + ", size=" + std::to_string(bytes / 512) +
                         ", type=af\n");
      ASSERT_EQ(sfdisk.status, 0) << sfdisk.err;
      TestSupport::ToolOutput({"dd", "if=" + volume, "of=" + image, "bs=1M", "oflag=seek_bytes", "conv=notrunc,sparse",
                               "seek=" + std::to_string(kPartitionByte), "status=none"});
    }
    EXPECT_EQ(HfsImages::BlkidLabel(volume), "WHOLE");
    const std::string extracted = volume + ".x";
    ASSERT_EQ(RunProgram({"7z", "x", "-y", "-thfs", "-o" + extracted, volume}).status, 0);
    const std::string before = Sha256(image);
    // Like Host(), but with this case's partition number. It refers to the image and partition of
    // this round, so both must be settled before it is called.
    auto host = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, {"--disk", "0", "--partition", partition});
      args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image + ":512"});
      return RunProgram(args);
    };

    const RunResult view =
        RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image + ":512", "view", "--json"});
    ASSERT_EQ(view.status, 0) << view.err;
    const size_t shown = view.out.find(c.hfsx ? "\"filesystem\": \"FS_HFSX\"" : "\"filesystem\": \"FS_HFSPLUS\"");
    ASSERT_NE(shown, std::string::npos) << view.out;
    // Goes back to the start of the JSON object that names the file system, so the label and
    // number are looked for from that partition on.
    const size_t object = view.out.rfind('{', shown);
    EXPECT_NE(view.out.find("\"label\": \"WHOLE\"", object), std::string::npos) << view.out;
    EXPECT_NE(view.out.find("\"number\": " + partition, object), std::string::npos) << view.out;

    const RunResult ll = host({"ls", "/", "-R", "-l"});
    ASSERT_EQ(ll.status, 0) << ll.err;
    const std::map<std::string, std::string> ours = HostLongListing(ll.out), theirs = SevenZipLongListing(volume, "WHOLE");
    // Equal counts, together with every one of 7-Zip's entries being found below, mean that the
    // host lists nothing extra.
    EXPECT_EQ(ours.size(), theirs.size());
    // The folders with 10,000 and 1,000 files already give 11,000 entries. The lower bound keeps
    // two listings that are both empty from passing.
    EXPECT_GT(ours.size(), 11000u);
    for (const auto& e : theirs) {
      const auto it = ours.find(e.first);
      if (it == ours.end()) {
        ADD_FAILURE() << e.first << " not listed";
        continue;
      }
      EXPECT_EQ(it->second, e.second) << e.first;
    }
    EXPECT_NE(ll.out.find(" /dangling -> nowhere\n"), std::string::npos);

    for (const char* path : {"big64", "mib1", "tenk/g09999", "tenk/g00000", "many/f0999",
                             "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/leaf.txt", "empty", "\x41\xCC\x88rger"}) {
      SCOPED_TRACE(path);
      const RunResult cat = host({"cat", std::string("/") + path});
      ASSERT_EQ(cat.status, 0) << cat.err;
      // The path is used for 7-Zip's tree as it stands, without SevenZipName(), so names with a
      // ':' don't belong in this list.
      EXPECT_TRUE(std::vector<uint8_t>(cat.out.begin(), cat.out.end()) ==
                  HfsChecker::ReadFile(extracted + "/WHOLE/" + path));
    }
    struct Refusal {
      const char* path;
      const char* text;
    } refusals[] = {{"/absent", "/absent: The specified file does not exist."},
                    {"/tenk/absent", "/tenk/absent: The specified file does not exist."},
                    {"/tenk", "/tenk: Error occurred while opening the file."}};
    for (const Refusal& r : refusals) {
      const RunResult bad = host({"cat", r.path});
      EXPECT_NE(bad.status, 0) << r.path;
      // A refused cat must leave its output empty, so a script reading it cannot take an error for
      // data.
      EXPECT_EQ(bad.out, "") << r.path;
      EXPECT_NE(bad.err.find(image + ": partition " + partition + ": " + r.text), std::string::npos) << bad.err;
    }

    // Both rounds copy to the same folder, which is removed at the end of each, so the second one
    // starts from nothing as well.
    for (const bool durable : {true, false}) {
      SCOPED_TRACE(durable ? "cp-out" : "cp-out --no-sync");
      const std::string dest = volume + ".out";
      std::vector<std::string> cpOut = {"cp-out", "/", dest};
      if (!durable) cpOut.push_back("--no-sync");
      const RunResult cp = host(cpOut);
      ASSERT_EQ(cp.status, 0) << cp.err;
      // Links as 7-Zip makes them: diff compares their targets.
      size_t links = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(extracted))
        if (e.is_symlink()) {
          // lexically_relative() works on the text of the path. std::filesystem::relative() would
          // resolve the link first and return the place of its target.
          const std::string relative = e.path().lexically_relative(extracted + "/WHOLE").string();
          EXPECT_TRUE(std::filesystem::is_symlink(dest + "/" + relative)) << relative;
          EXPECT_EQ(TestSupport::ToolOutput({"readlink", dest + "/" + relative}),
                    TestSupport::ToolOutput({"readlink", e.path().string()}));
          ++links;
        }
      // The loop would pass without checking anything if 7-Zip had extracted no links, so a
      // minimum number is asked for.
      EXPECT_GE(links, 2u);
      // With --no-dereference links are compared by their targets. Otherwise diff would follow
      // them and fail on the dangling one.
      const RunResult diff = RunProgram({"diff", "-r", "--no-dereference", dest, extracted + "/WHOLE"});
      EXPECT_EQ(diff.status, 0) << diff.out.substr(0, 2000) << diff.err;
      EXPECT_EQ(diff.out, "");
      EXPECT_EQ(Sha256(image), before);
      std::filesystem::remove_all(dest);
    }
    std::filesystem::remove_all(extracted);
  }
}

// The same commands on a journaled volume: the journal stays empty and
// untouched, the changes go to their places, and the volume is sound.
TEST_F(HfsPlusHost, JournaledVolumesTakeChanges) {
  const std::string volume = dir_ / "journaled";
  // An offset of 0 is how the helper reports that there is no volume.
  ASSERT_NE(hfsplus_test::MakeJournaled(volume, 512, 2048).offset, 0u) << "xorriso made no volume";
  std::map<std::string, int64_t> expected = HfsImages::SevenZipListing(volume, "COMPACT");
  const uint64_t volumeBytes = HfsChecker::ReadFile(volume).size();
  // Read before any command, because the position stored in the journal header is compared with
  // the one found afterwards.
  const hfsplus_test::JournalHeader before = hfsplus_test::ReadJournalHeader(volume);
  const std::string image = Disk(volume);
  const std::string local = dir_ / "journaled.txt";
  std::vector<uint8_t> content(70001);
  // As in the test above, the division keeps the pattern from being the same in each 512-byte
  // block.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 13);
  HfsChecker::WriteFile(local, content);
  const std::vector<std::vector<std::string>> runs = {
      {"mkdir", "/new", "--commit"},
      {"rm", "/empty", "--commit"},
      {"mv", "/many/f1000", "/new/moved", "--commit"},
      {"put", local, "/new/put.bin", "--commit"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run[0]);
    const RunResult r = Host(image, run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  expected["new"] = -1;
  expected.erase("empty");
  expected["new/moved"] = expected["many/f1000"];
  expected.erase("many/f1000");
  expected["new/put.bin"] = static_cast<int64_t>(content.size());
  const std::string after = dir_ / "journaled-after";
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + after, "bs=1M", "iflag=skip_bytes,count_bytes",
                           "skip=" + std::to_string(kPartitionByte), "count=" + std::to_string(volumeBytes), "status=none"});
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(after);
  EXPECT_TRUE(walk.problems.empty()) << walk.problems.front();
  // The bit that marks the volume as journaled must still be set: the changes may not be made by
  // switching the journal off.
  EXPECT_NE(walk.header.attributes & 0x2000u, 0u);
  const hfsplus_test::JournalHeader journal = hfsplus_test::ReadJournalHeader(after);
  EXPECT_TRUE(journal.present);
  // Equal start and end mean an empty journal. That alone would also hold after a transaction had
  // been logged and played back, so the next check asks that the end has not moved either.
  EXPECT_EQ(journal.start, journal.end);
  EXPECT_EQ(journal.end, before.end) << "the journal took the changes";
  EXPECT_EQ(HfsImages::SevenZipListing(after, "COMPACT"), expected);
  const std::string out = dir_ / "journaled-extracted";
  const RunResult x = TestSupport::RunProgram({"7z", "x", "-y", "-thfs", "-o" + out, after});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(Sha256(out + "/COMPACT/new/put.bin"), Sha256(local));
  // 7-Zip's test also takes a whole block past a fork's size as damage.
  const RunResult t = TestSupport::RunProgram({"7z", "t", "-thfs", after});
  EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << t.out << t.err;
}

}  // namespace

namespace {

// 7-Zip's technical listing of a volume, with resource forks as streams.
std::string SevenZipDetails(const std::string& volume) {
  return TestSupport::RunProgram({"env", "TZ=UTC", "7z", "l", "-slt", "-thfs", "-sns", volume}).out;
}

// The block of that listing for one path.
std::string DetailsOf(const std::string& listing, const std::string& path) {
  // The newlines on both sides make the whole line match, so "COMPACT/many" does not find
  // "COMPACT/many/hard". The block returned starts at "Path = " and stops before the blank line,
  // so its last line carries no newline.
  const size_t at = listing.find("\nPath = " + path + "\n");
  // An unknown path gives an empty block, so a search for any text in it fails.
  if (at == std::string::npos) return "";
  const size_t end = listing.find("\n\n", at + 1);
  return listing.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// Returns the extracted volume's top folder with a slash at the end, so callers can append a path
// directly. With -sns a resource fork comes out as a file of its own, such as "frag.bin:rsrc".
std::string Extract(const std::string& volume, const std::string& out) {
  const RunResult x = RunProgram({"7z", "x", "-y", "-thfs", "-sns", "-o" + out, volume});
  EXPECT_EQ(x.status, 0) << x.err;
  return out + "/COMPACT/";
}

// HFS+ counts seconds from 1904 and Unix from 1970, which is 2082844800 seconds later. Unix time
// 1500000000 becomes 3582844800, which still fits in 32 bits.
uint32_t HfsSeconds(uint64_t unixSeconds) { return static_cast<uint32_t>(unixSeconds + 2082844800u); }

}  // namespace

// ln, chmod, chown, touch and put --fork: a dry run says what it would do
// and writes nothing; the commit lands as 7-Zip shows it (modes, times,
// link targets, fork streams and bytes), the owner in the records, and the
// checker and the hard-link check find the volume sound after every step.
TEST_F(HfsPlusHost, LinksModesOwnersTimesAndForksAreCommitted) {
  const std::string volume = dir_ / "unlocked";
  ASSERT_TRUE(UnlockedWithRoom(volume));
  const uint64_t volumeBytes = HfsChecker::ReadFile(volume).size();
  const std::string image = Disk(volume);
  const std::string fork = dir_ / "fork.bin", smaller = dir_ / "smaller.bin";
  HfsChecker::WriteFile(fork, HfsImages::Pattern(9001, 5));
  HfsChecker::WriteFile(smaller, HfsImages::Pattern(700, 6));
  // Read before the first step, because README.txt later becomes a hard link and its bytes must
  // come out the same through either name.
  const std::vector<uint8_t> readme = HfsChecker::ReadFile(Extract(volume, dir_ / "before") + "README.txt");
  // A lower limit for the times that touch sets when it is given none. It is taken before any step
  // runs, so the time stored must be at least this.
  const uint32_t startedAt = HfsSeconds(static_cast<uint64_t>(time(nullptr)));
  const std::string pastLink(1500, 'x');
  // The steps run in this order on one image and build on each other: /sym is made before its mode
  // is set, ":99" keeps the owner 1234 from the step before, and the bare touch must keep the
  // creation time set just ahead of it.
  struct Step {
    std::vector<std::string> run;
    std::string would;  // how the dry run's answer starts
    // What 7-Zip's listing shows of a path afterwards.
    std::vector<std::pair<std::string, std::string>> shown;
    // Null where the listing alone is enough. Otherwise it gets the walk of the volume after the
    // commit and the folder 7-Zip extracted it to.
    std::function<void(const HfsChecker::Walk&, const std::string& extracted)> check;
  } steps[] = {
      {{"ln", "-s", "d1/d2/d3", "/sym"},
       "would make /sym a symbolic link to d1/d2/d3",
       {{"COMPACT/sym", "Mode = lrw-r--r--"}},
       [](const HfsChecker::Walk&, const std::string& x) {
         EXPECT_EQ(TestSupport::ToolOutput({"readlink", x + "sym"}), "d1/d2/d3\n");
       }},
      {{"ln", "-s", "Caf\xC3\xA9 \xE2\x82\xAC/x", "/many/sym2"},
       "would make /many/sym2 a symbolic link to Caf\xC3\xA9 \xE2\x82\xAC/x",
       {},
       [](const HfsChecker::Walk&, const std::string& x) {
         // The target must come back byte for byte: accents and the euro sign in it may not be
         // normalized the way names are.
         EXPECT_EQ(TestSupport::ToolOutput({"readlink", x + "many/sym2"}), "Caf\xC3\xA9 \xE2\x82\xAC/x\n");
       }},
      {{"ln", "/README.txt", "/many/hard"},
       "would make /many/hard a hard link to /README.txt",
       {},
       [&](const HfsChecker::Walk&, const std::string& x) {
         // Cuts a fresh copy, because the step's walk and extracted tree do not give the link
         // counts.
         const hfsplus_test::LinkCheck links = hfsplus_test::CheckHardLinks(CutOut(image, volumeBytes));
         EXPECT_EQ(links.problem, "");
         // Must hold before begin() is used below. An ASSERT inside a lambda leaves only the
         // lambda, and the loop over the steps goes on.
         ASSERT_EQ(links.counts.size(), 1u);
         // README.txt itself turned into a link when the second name was made, so the shared file
         // counts two.
         EXPECT_EQ(links.counts.begin()->second, 2u);
         // 7-Zip shows the shared file in the private folder; both links
         // read it.
         const std::string shared = "[HFS+ Private Data]/iNode" + std::to_string(links.counts.begin()->first);
         EXPECT_TRUE(HfsChecker::ReadFile(x + shared) == readme) << shared;
         for (const char* link : {"/many/hard", "/README.txt"}) {
           const RunResult cat = Host(image, {"cat", link});
           EXPECT_EQ(cat.status, 0) << cat.err;
           EXPECT_TRUE(std::vector<uint8_t>(cat.out.begin(), cat.out.end()) == readme) << link;
         }
       }},
      {{"chmod", "640", "/Readme.TXT_"}, "would set the mode of /Readme.TXT_ to 0640",
       {{"COMPACT/Readme.TXT_", "Mode = -rw-r-----"}}, nullptr},
      {{"chmod", "0700", "/many"}, "would set the mode of /many to 0700", {{"COMPACT/many", "Mode = drwx------"}},
       nullptr},
      {{"chmod", "4755", "/sym"}, "would set the mode of /sym to 4755", {},
       [](const HfsChecker::Walk& w, const std::string&) { EXPECT_EQ(w.Find("sym")->fileMode, 0124755); }},
      {{"chown", "1234:5678", "/Readme.TXT_"}, "would set the owner of /Readme.TXT_ to 1234:5678", {},
       [](const HfsChecker::Walk& w, const std::string&) {
         EXPECT_EQ(w.Find("Readme.TXT_")->owner, 1234u);
         EXPECT_EQ(w.Find("Readme.TXT_")->group, 5678u);
       }},
      {{"chown", ":99", "/Readme.TXT_"}, "would set the owner of /Readme.TXT_ to 1234:99", {},
       [](const HfsChecker::Walk& w, const std::string&) {
         // The owner was set one step earlier. A value that starts with a colon changes the group
         // alone.
         EXPECT_EQ(w.Find("Readme.TXT_")->owner, 1234u);
         EXPECT_EQ(w.Find("Readme.TXT_")->group, 99u);
       }},
      {{"chown", "77", "/many"}, "would set the owner of /many to 77:", {},
       [](const HfsChecker::Walk& w, const std::string&) { EXPECT_EQ(w.Find("many")->owner, 77u); }},
      {{"touch", "/Readme.TXT_", "--mtime", "2023-11-14T22:13:20Z", "--atime", "1600000000", "--crtime",
        "2001-02-03 04:05:06.789"},
       "would set the times of /Readme.TXT_",
       {{"COMPACT/Readme.TXT_", "Modified = 2023-11-14 22:13:20"},
        {"COMPACT/Readme.TXT_", "Accessed = 2020-09-13 12:26:40"},
        {"COMPACT/Readme.TXT_", "Created = 2001-02-03 04:05:06"}},
       nullptr},
      {{"touch", "/many", "--mtime", "2010-06-01"}, "would set the times of /many",
       {{"COMPACT/many", "Modified = 2010-06-01 00:00:00"}}, nullptr},
      {{"touch", "/empty", "--mtime", "1000000000", "--atime", "1000000000", "--crtime", "1000000000"},
       "would set the times of /empty", {{"COMPACT/empty", "Accessed = 2001-09-09 01:46:40"}}, nullptr},
      // Without a time: modification and access now, creation kept.
      {{"touch", "/empty"}, "would set the times of /empty", {{"COMPACT/empty", "Created = 2001-09-09 01:46:40"}},
       [&](const HfsChecker::Walk& w, const std::string&) {
         const HfsChecker::Item* e = w.Find("empty");
         // Entry 1 of the dates is the content modification and entry 3 the access time, in the
         // order HFS+ stores them.
         EXPECT_GE(e->dates[1], startedAt);
         EXPECT_GE(e->dates[3], startedAt);
       }},
      // Through a hard link the shared file changes.
      {{"touch", "/many/hard", "--mtime", "1500000000"}, "would set the times of /many/hard", {},
       [](const HfsChecker::Walk& w, const std::string&) {
         ASSERT_NE(hfsplus_test::SharedFile(w), nullptr);
         // The command named the link, but the new time has to be found on the shared file that
         // both names lead to.
         EXPECT_EQ(hfsplus_test::SharedFile(w)->dates[1], HfsSeconds(1500000000));
       }},
      {{"put", "--fork", "rsrc", fork, "/frag.bin"}, "would copy " + fork + " to /frag.bin (fork rsrc)",
       {{"COMPACT/frag.bin:rsrc", "Size = 9001"}},
       [&](const HfsChecker::Walk& w, const std::string& x) {
         EXPECT_EQ(w.Find("frag.bin")->dataSize, HfsImages::kFragmentedBytes) << "the data fork changed";
         EXPECT_TRUE(HfsChecker::ReadFile(x + "frag.bin:rsrc") == HfsChecker::ReadFile(fork));
       }},
      {{"put", "--fork", "rsrc", smaller, "/frag.bin"}, "would copy " + smaller + " to /frag.bin (fork rsrc)",
       {{"COMPACT/frag.bin:rsrc", "Size = 700"}},
       [&](const HfsChecker::Walk&, const std::string& x) {
         // The new fork is shorter than the one it replaces, 700 bytes against 9001, so nothing of
         // the old tail may remain.
         EXPECT_TRUE(HfsChecker::ReadFile(x + "frag.bin:rsrc") == HfsChecker::ReadFile(smaller));
       }},
      // A missing file is made empty for its fork.
      {{"put", "--fork", "rsrc", fork, "/many/forked"}, "would copy " + fork + " to /many/forked (fork rsrc)",
       {{"COMPACT/many/forked", "Size = 0"}, {"COMPACT/many/forked:rsrc", "Size = 9001"}}, nullptr},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.run[0] + " " + step.run.back());
    const std::string before = Sha256(image);
    const RunResult dry = Host(image, step.run);
    EXPECT_EQ(dry.status, 0) << dry.err;
    // Only the start is compared, since the answer can go on with details the table does not list.
    EXPECT_EQ(dry.out.substr(0, step.would.size()), step.would) << dry.out;
    const std::string tail = " (nothing written; add --commit)\n";
    // The length is tested first, or the subtraction would wrap round for an answer shorter than
    // the expected ending.
    EXPECT_TRUE(dry.out.size() > tail.size() && dry.out.substr(dry.out.size() - tail.size()) == tail) << dry.out;
    EXPECT_EQ(Sha256(image), before) << "the dry run wrote";
    std::vector<std::string> commit = step.run;
    commit.push_back("--commit");
    const RunResult r = Host(image, commit);
    // Stops the test at a failed commit, because the later steps depend on what this one should
    // have made.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // Each step gets a newly numbered cut, so the walk, the link check, the listing and the
    // extraction all look at the same state.
    const std::string now = CutOut(image, volumeBytes);
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(now);
    ASSERT_TRUE(walk.problems.empty()) << walk.problems.front();
    EXPECT_EQ(hfsplus_test::CheckHardLinks(now).problem, "");
    const std::string listing = SevenZipDetails(now);
    for (const auto& s : step.shown)
      EXPECT_NE(DetailsOf(listing, s.first).find(s.second + "\n"), std::string::npos)
          << s.first << ": " << s.second << "\n" << DetailsOf(listing, s.first);
    // The slower extraction is done only for steps with a check of their own, into a new folder
    // beside the cut.
    if (step.check) step.check(walk, Extract(now, now + ".x"));
  }
  // cat --fork reads the fork back, plain cat the data.
  const RunResult cat = Host(image, {"cat", "--fork", "rsrc", "/many/forked"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_TRUE(std::vector<uint8_t>(cat.out.begin(), cat.out.end()) == HfsChecker::ReadFile(fork));
  const RunResult data = Host(image, {"cat", "/many/forked"});
  EXPECT_EQ(data.status, 0) << data.err;
  // The file was made only to carry its fork, so its data must be empty while the command still
  // succeeds.
  EXPECT_EQ(data.out, "");
  // ls -l shows the new links' targets.
  const RunResult ll = Host(image, {"ls", "-l", "/"});
  EXPECT_NE(ll.out.find(" /sym -> d1/d2/d3\n"), std::string::npos) << ll.out;

  // Refusals: each exits non-zero naming the image and the reason, with and
  // without --commit, and writes nothing.
  const struct {
    std::vector<std::string> run;
    const char* reason;
  } refusals[] = {
      {{"ln", "-s", "x", "/README.txt"}, "/README.txt: exists already"},
      {{"ln", "/empty", "/many/hard"}, "/many/hard: exists already"},
      {{"ln", "/absent", "/new"}, "/absent: no such entry"},
      {{"ln", "/many", "/new"}, "/many: is a directory"},
      {{"ln", "/README.txt", "/absent/new"}, "/absent: "},
      {{"ln", "/absent/x", "/new"}, "/absent: "},
      {{"chmod", "644", "/empty/x"}, "/empty: is not a directory"},
      {{"mkdir", "/absent/new"}, "/absent: "},
      {{"put", fork, "/absent/new"}, "/absent: "},
      {{"put", fork, "/README.txt/new"}, "/README.txt: is not a directory"},
      {{"chmod", "9", "/empty"}, "the mode 9 is not octal"},
      {{"chmod", "17777", "/empty"}, "the mode 17777 is not octal"},
      {{"chmod", "u+x", "/empty"}, "the mode u+x is not octal"},
      {{"chmod", "644", "/absent"}, "/absent: no such entry"},
      {{"chown", "alice", "/empty"}, "the owner alice is not"},
      {{"chown", "1:2:3", "/empty"}, "the owner 1:2:3 is not"},
      {{"chown", "4294967295:0", "/empty"}, "is not"},
      {{"chown", "1:1", "/absent"}, "/absent: no such entry"},
      {{"touch", "/empty", "--mtime", "2023-02-29"}, "--mtime 2023-02-29: not a time"},
      {{"touch", "/empty", "--atime", "1969-12-31T23:59:59Z"}, "not a time"},
      {{"touch", "/empty", "--crtime", "yesterday"}, "not a time"},
      {{"touch", "/absent"}, "/absent: no such entry"},
      {{"cat", "--fork", "data", "/README.txt"}, "/README.txt: "},
      {{"cat", "--fork", "rsrc", "/many"}, "/many: "},
      {{"cat", "--fork", "rsrc", "/absent"}, "/absent: "},
      {{"put", "--fork", "", fork, "/empty"}, "--fork needs the fork's name"},
      {{"put", "--fork", "rsrc", fork, "/many"}, "/many: is a directory"},
  };
  // One hash serves for the whole table: since no refusal may write, each later state must still
  // equal this one.
  const std::string untouched = Sha256(image);
  for (const auto& refusal : refusals) {
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(refusal.run[0] + " " + refusal.run[1] + (commit ? " --commit" : ""));
      // cat changes nothing and takes no --commit, so it runs just once.
      if (commit && refusal.run[0] == "cat") continue;
      std::vector<std::string> run = refusal.run;
      if (commit) run.push_back("--commit");
      const RunResult r = Host(image, run);
      // Asks for exactly 1, the status of a reported error, so a crash or a signal does not pass
      // for a refusal.
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(image + ": partition 1: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(refusal.reason), std::string::npos) << r.err;
      EXPECT_EQ(Sha256(image), untouched);
    }
  }
  // What only the driver refuses, with the engine's text: a fork it keeps
  // none of, and a link target longer than a link may hold.
  const struct {
    std::vector<std::string> run;
    const char* code;
  } driverRefusals[] = {
      {{"put", "--fork", "data", fork, "/empty", "--commit"}, "/empty: The operation is not supported."},
      {{"ln", "-s", pastLink, "/long", "--commit"}, "/long: Error occurred while creating the file."},
  };
  for (const auto& refusal : driverRefusals) {
    SCOPED_TRACE(refusal.run[0]);
    // These entries carry --commit in the table, so they are run as they stand. The hash below
    // shows that a command the driver turned down left nothing half done.
    const RunResult r = Host(image, refusal.run);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(image + ": partition 1: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(refusal.code), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(image), untouched);
  }
}
