// drive-ls and drive-cat end to end over the real plug-in: one sfdisk image
// holds a FAT16, an ext2 and an NTFS volume, which the drive tree shows as
// C:, D: and E:. What the listings show is what mdir, debugfs and ntfsls
// show of the same volumes, name by name with sizes and kinds; what
// drive-cat prints is byte for byte what mtype, debugfs and ntfscat print.
// Bad paths fail naming themselves, and no command changes a byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"
#include "tests/mount/drivetree/drive_oracles.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Starts and lengths count 512-byte sectors, and each volume begins where the one before ends:
// 2048 + 40960 = 43008, then 43008 + 40960 = 83968. The last ends at 124928, inside the 147456
// sectors of the 72M image. The sfdisk script in SetUp repeats these numbers as text, so both must
// change together.
constexpr uint64_t kFatStart = 2048, kFatSectors = 40960;
constexpr uint64_t kExtStart = 43008, kExtSectors = 40960;
constexpr uint64_t kNtfsStart = 83968, kNtfsSectors = 40960;

using DriveOracles::Listing;

class DriveCommands : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    // The letters alone: "net" follows them only with a network.
    setenv("MESKIV_NETWORK", "0", 1);
    ASSERT_EQ(RunProgram({"truncate", "-s", "72M", image_}).status, 0);
    const RunResult laid = RunProgram({"sfdisk", "-q", "--no-reread", image_},
                                      "label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=40960, "
                                      "type=83\nstart=83968, size=40960, type=7\n");
    ASSERT_EQ(laid.status, 0) << laid.err;
    // FAT16 with a tree.
    ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "16", "--offset", std::to_string(kFatStart), image_,
                          std::to_string(kFatSectors / 2)})
                  .status,
              0);
    const std::string src = dir_ / "src";
    Put(src + "/Readme.TXT", "read me\n");
    // 70000 bytes exceed even a 64 KiB cluster, so the file needs a chain of at least two clusters
    // whatever cluster size mkfs.fat picks.
    Put(src + "/Sub Dir/inner file.bin", std::string(70000, 'y'));
    Put(src + "/Sub Dir/Deeper/last.txt", "last\n");
    Put(src + "/empty", "");
    // The entries of src are passed one by one, so they land in the root of the volume and no
    // "src" directory appears there; -s makes mcopy descend into "Sub Dir".
    std::vector<std::string> copy{"-s"};
    for (const auto& e : std::filesystem::directory_iterator(src)) copy.push_back(e.path().string());
    copy.push_back("::/");
    ASSERT_EQ(Mtool("mcopy", copy).status, 0);
    // ext2 with a tree, written by debugfs.
    ASSERT_EQ(RunProgram({"mkfs.ext2", "-q", "-F", "-E", "offset=" + std::to_string(kExtStart * 512), image_,
                          std::to_string(kExtSectors / 2) + "k"})
                  .status,
              0);
    Put(dir_ / "big.bin", Pattern(300000));
    // With "-f -" debugfs takes its commands from standard input, which is where the second
    // argument goes. Its symlink command names the link first and the target second.
    const RunResult filled =
        Debugfs({"-w", "-f", "-"}, "mkdir /docs\nmkdir /docs/old\nwrite " + (dir_ / "big.bin") +
                                       " /docs/big.bin\nwrite " + (src + "/Readme.TXT") +
                                       " /notes.txt\nsymlink /link /docs/big.bin\n");
    ASSERT_EQ(filled.status, 0) << filled.err;
    // NTFS, flat.
    const std::string ntfs = dir_ / "ntfs.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kNtfsSectors * 512), ntfs}).status, 0);
    ASSERT_EQ(RunProgram({"mkntfs", "-q", "-F", "-f", ntfs}).status, 0);
    for (const char* name : {"one.txt", "two.bin"}) {
      // "one.txt" gets the few bytes of Readme.TXT and "two.bin" the 300000 bytes of the pattern.
      ASSERT_EQ(RunProgram({"ntfscp", "-q", ntfs, name[0] == 'o' ? src + "/Readme.TXT" : dir_ / "big.bin",
                            std::string("/") + name})
                    .status,
                0);
    }
    // seek counts blocks of 512 bytes, so the volume lands on its partition's first sector.
    // Without conv=notrunc dd would cut the image at that point first, and it would end with the
    // NTFS volume instead of keeping its 72M.
    ASSERT_EQ(RunProgram({"dd", "if=" + ntfs, "of=" + image_, "bs=512", "seek=" + std::to_string(kNtfsStart),
                          "conv=notrunc", "status=none"})
                  .status,
              0);
  }

  // Neighbouring 4096-byte blocks differ, so blocks read in the wrong order show in a comparison:
  // index 0 gives 'a', index 4096 gives 'a' + 28673 % 26 = 'v'.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
  }
  static void Put(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  // Runs an mtools program on the FAT volume inside the image. The number after "@@" is in bytes,
  // 2048 * 512 = 1048576, and the image option stands before the caller's arguments.
  RunResult Mtool(const std::string& tool, std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1", tool, "-i",
                                  image_ + "@@" + std::to_string(kFatStart * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
  // The image comes last, after the caller's options, with the ext2 volume's start in bytes.
  // `input` matters for calls that pass "-f -"; the others give their command with -R.
  RunResult Debugfs(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv{"debugfs"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(image_ + "?offset=" + std::to_string(kExtStart * 512));
    return RunProgram(argv, input);
  }
  // Copies the NTFS volume out to a file where it starts at byte 0, as the ntfs tools are given no
  // offset. A later call overwrites the same file, so the returned path always names the latest
  // copy.
  std::string CutNtfs() {
    const std::string part = dir_ / "cut.img";
    EXPECT_EQ(RunProgram({"dd", "if=" + image_, "of=" + part, "bs=512", "skip=" + std::to_string(kNtfsStart),
                          "count=" + std::to_string(kNtfsSectors), "status=none"})
                  .status,
              0);
    return part;
  }

  // Our listing of one drive.
  Listing Listed(const std::string& drive) {
    const RunResult r = Host({"drive-ls", "-l", "-R", drive + ":\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    return DriveOracles::ParseListed(r.out, drive);
  }

  void DebugfsTree(const std::string& dir, Listing& out) {
    DriveOracles::DebugfsTree([this](const std::vector<std::string>& a) { return Debugfs(a); }, dir, out);
  }
};

TEST_F(DriveCommands, ListingsAndFilesMatchTheRealTools) {
  const std::string sha = Sha256();
  const RunResult drives = Host({"drive-ls"});
  ASSERT_EQ(drives.status, 0) << drives.err;
  EXPECT_EQ(drives.out, "C: fixed\nD: fixed\nE: fixed\n");

  // FAT: mdir's paths; each file's size from mdir's own listing.
  const Listing fat = DriveOracles::MdirListing([this](const std::vector<std::string>& a) {
    // The oracle hands over a whole command line; its first word is the tool, and Mtool has to put
    // the image option between that word and the rest.
    return Mtool(a[0], std::vector<std::string>(a.begin() + 1, a.end()));
  });
  EXPECT_EQ(Listed("C"), fat);
  // Two empty listings would also be equal, so the count is pinned: Readme.TXT, empty, Sub Dir,
  // its inner file, Deeper and last.txt.
  EXPECT_EQ(fat.size(), 6u);

  Listing ext;
  DebugfsTree("", ext);
  EXPECT_EQ(Listed("D"), ext);
  EXPECT_EQ(ext.count("docs/big.bin"), 1u);
  EXPECT_EQ(ext["link"].first, 'l');

  // NTFS: ntfsls -l of the volume cut out, its system files left out.
  const Listing ntfs = DriveOracles::NtfsListing(CutNtfs());
  EXPECT_EQ(DriveOracles::WithoutSystemFiles(Listed("E")), ntfs);
  EXPECT_EQ(ntfs.size(), 2u);

  // The paths mix both slashes and a lower-case drive letter, so the spelling of a path is tested
  // along with the contents.
  struct Cat {
    std::string path;
    std::string expected;
  } cats[] = {
      {"C:\\Sub Dir\\inner file.bin", Mtool("mtype", {"::/Sub Dir/inner file.bin"}).out},
      {"C:/Readme.TXT", Mtool("mtype", {"::/Readme.TXT"}).out},
      {"D:\\docs\\big.bin", Debugfs({"-R", "cat /docs/big.bin"}).out},
      {"d:/notes.txt", Debugfs({"-R", "cat /notes.txt"}).out},
      {"E:\\two.bin", RunProgram({"ntfscat", CutNtfs(), "/two.bin"}).out},
  };
  for (const Cat& c : cats) {
    const RunResult r = Host({"drive-cat", c.path});
    EXPECT_EQ(r.status, 0) << c.path << ": " << r.err;
    EXPECT_EQ(r.out.size(), c.expected.size()) << c.path;
    // Compared as a bool so that a mismatch does not print up to 300000 bytes of both strings.
    EXPECT_TRUE(r.out == c.expected) << c.path;
  }
  // Ties the reference output to the bytes put on the volume; otherwise a debugfs that printed
  // nothing would agree with a drive-cat that printed nothing.
  EXPECT_EQ(cats[2].expected, Pattern(300000));
  EXPECT_EQ(Sha256(), sha) << "looking changed the image";
}

TEST_F(DriveCommands, BadPathsFailNamingThemselves) {
  const std::string sha = Sha256();
  struct Bad {
    std::vector<std::string> args;
    std::string named;
  } bad[] = {
      {{"drive-ls", "C:\\a:b"}, "C:\\a:b"},
      {{"drive-ls", "\\\\?\\"}, "\\\\?\\"},
      {{"drive-ls", "Q:\\"}, "Q:\\"},
      {{"drive-cat", "Q:\\x"}, "Q:\\x"},
      {{"drive-cat", "C:\\Read\x01me"}, "C:\\Read\x01me"},
      {{"drive-cat", "C:\\missing.txt"}, "C:\\missing.txt"},
      {{"drive-ls", "D:\\notes.txt"}, "D:\\notes.txt"},
      {{"drive-cat", "C:\\"}, "C:\\"},
  };
  for (const Bad& b : bad) {
    const RunResult r = Host(b.args);
    EXPECT_EQ(r.status, 1) << b.named << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "") << b.named;
    // The path must come back exactly as typed, control character included, between the command
    // and the reason, as in "corvane_host: drive-cat: C:\missing.txt: ". The reason itself is
    // pinned below for the missing drive alone.
    EXPECT_NE(r.err.find("corvane_host: " + b.args[0] + ": " + b.named + ": "), std::string::npos)
        << b.named << ": " << r.err;
  }
  EXPECT_NE(Host({"drive-cat", "Q:\\x"}).err.find(": Q:\\x: no drive Q:\n"), std::string::npos);
  EXPECT_EQ(Sha256(), sha);
}

}  // namespace
