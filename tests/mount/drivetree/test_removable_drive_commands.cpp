// drive-ls and drive-cat end to end over removable and optical images: the
// letters after the fixed volume's, "net" while a network is up, each
// removable medium's listing and files as mdir, ntfsls and debugfs show
// them, a medium no driver takes, and no image changed by any command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"
#include "tests/mount/drivetree/drive_oracles.h"
#include "tests/mount/drivetree/removable_rig.h"
#include "tests/support/sanitizer.h"

namespace RemovableCommandsTest {

using DriveOracles::Listing;
using TestSupport::RunProgram;
using TestSupport::RunResult;

class RemovableCommands : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    const std::string refused = RemovableRig::DirectRefusal(dir_.Path());
    if (!refused.empty()) GTEST_SKIP() << refused;
    setenv("MESKIV_NETWORK", "0", 1);
    // The fixed disk: one FAT volume, C:.
    ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image_},
                         "label: dos\nstart=2048, size=20480, type=6\n")
                  .status,
              0);
    ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "16", "--offset", "2048", image_, "10240"}).status, 0);
  }
  void TearDown() override {
    unsetenv("MESKIV_NETWORK");
    HostImageTest::TearDown();
  }
  // The host with the images served as removable disks or optical drives.
  RunResult With(const std::vector<std::string>& served, std::vector<std::string> args) {
    std::vector<std::string> all;
    for (const std::string& s : served) {
      all.push_back("--image");
      all.push_back(s);
    }
    all.insert(all.end(), args.begin(), args.end());
    return Host(all);
  }
  static void Write(const std::string& path, const std::string& data) { RemovableRig::Media::Write(path, data); }
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 13 + i / 977) % 26);
    return s;
  }
};

TEST_F(RemovableCommands, TheLettersShowEachKindThenTheNetwork) {
  const std::string cd = dir_ / "disc.iso", stick = dir_ / "stick.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "4M", cd}).status, 0);
  ASSERT_EQ(RunProgram({"mkfs.fat", "-C", stick, "4096"}).status, 0);
  const std::vector<std::string> served = {cd + ":2048:cdrom", stick + ":removable"};
  const std::string before = TestSupport::FileSha256(stick) + TestSupport::FileSha256(cd) + Sha256();
  struct Row {
    const char* network;
    std::string want;
  };
  const Row rows[] = {{"1", "C: fixed\nD: cdrom\nE: removable\nnet network\n"},
                      {"0", "C: fixed\nD: cdrom\nE: removable\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.network);
    setenv("MESKIV_NETWORK", row.network, 1);
    const RunResult r = With(served, {"drive-ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.want);
    // -R walks the drives, never the network.
    const RunResult walked = With({stick + ":removable"}, {"drive-ls", "-R"});
    EXPECT_EQ(walked.status, 0) << walked.err;
  }
  // The network's top: the workgroups, and "NFS".
  setenv("MESKIV_NETWORK", "1", 1);
  const RunResult net = With(served, {"drive-ls", "net"});
  EXPECT_EQ(net.status, 0) << net.err;
  EXPECT_NE(net.out.find("net/NFS"), std::string::npos) << net.out;
  EXPECT_EQ(TestSupport::FileSha256(stick) + TestSupport::FileSha256(cd) + Sha256(), before);
}

TEST_F(RemovableCommands, RemovableMediaReadAsTheRealToolsReadThem) {
  const std::string big = dir_ / "big.bin";
  Write(big, Pattern(200000));
  const std::string note = dir_ / "note.txt";
  Write(note, "a note\n");
  struct Medium {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<Listing(const std::string&)> oracle;
    std::map<std::string, std::function<std::string(const std::string&)>> cats;  // D: path -> tool's bytes
  };
  const auto mtool = [](const std::string& img) {
    return [img](const std::vector<std::string>& a) {
      std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", a[0], "-i", img};
      argv.insert(argv.end(), a.begin() + 1, a.end());
      return RunProgram(argv);
    };
  };
  const auto debugfs = [](const std::string& img) {
    return [img](const std::vector<std::string>& a) {
      std::vector<std::string> argv{"debugfs"};
      argv.insert(argv.end(), a.begin(), a.end());
      argv.push_back(img);
      return RunProgram(argv);
    };
  };
  const Medium media[] = {
      {"FAT over the whole medium",
       [&](const std::string& img) {
         ASSERT_EQ(RunProgram({"mkfs.fat", "-C", img, "8192"}).status, 0);
         ASSERT_EQ(mtool(img)({"mmd", "::/Docs"}).status, 0);
         ASSERT_EQ(mtool(img)({"mcopy", big, "::/Docs/big.bin"}).status, 0);
         ASSERT_EQ(mtool(img)({"mcopy", note, "::/Note.TXT"}).status, 0);
       },
       [&](const std::string& img) { return DriveOracles::MdirListing(mtool(img)); },
       {{"D:\\Docs\\big.bin", [&](const std::string& img) { return mtool(img)({"mtype", "::/Docs/big.bin"}).out; }},
        {"D:/Note.TXT", [&](const std::string& img) { return mtool(img)({"mtype", "::/Note.TXT"}).out; }}}},
      {"NTFS over the whole medium",
       [&](const std::string& img) {
         ASSERT_EQ(RunProgram({"truncate", "-s", "16M", img}).status, 0);
         ASSERT_EQ(RunProgram({"mkntfs", "-q", "-F", "-f", img}).status, 0);
         ASSERT_EQ(RunProgram({"ntfscp", "-q", img, big, "/big.bin"}).status, 0);
         ASSERT_EQ(RunProgram({"ntfscp", "-q", img, note, "/note.txt"}).status, 0);
       },
       [](const std::string& img) { return DriveOracles::NtfsListing(img); },
       {{"D:\\big.bin", [](const std::string& img) { return RunProgram({"ntfscat", img, "/big.bin"}).out; }}}},
      {"ext2 over the whole medium",
       [&](const std::string& img) {
         ASSERT_EQ(RunProgram({"truncate", "-s", "8M", img}).status, 0);
         ASSERT_EQ(RunProgram({"mkfs.ext2", "-q", "-F", img}).status, 0);
         const RunResult filled = RunProgram({"debugfs", "-w", "-f", "-", img},
                                             "mkdir /docs\nwrite " + big + " /docs/big.bin\nwrite " + note +
                                                 " /note.txt\nsymlink /link /docs/big.bin\n");
         ASSERT_EQ(filled.status, 0) << filled.err;
       },
       [&](const std::string& img) {
         Listing ext;
         DriveOracles::DebugfsTree(debugfs(img), "", ext);
         return ext;
       },
       {{"D:\\docs\\big.bin", [&](const std::string& img) { return debugfs(img)({"-R", "cat /docs/big.bin"}).out; }},
        {"d:/note.txt", [&](const std::string& img) { return debugfs(img)({"-R", "cat /note.txt"}).out; }}}},
  };
  for (const Medium& m : media) {
    SCOPED_TRACE(m.name);
    const std::string img = dir_ / "medium.img";
    unlink(img.c_str());
    m.make(img);
    const std::string sha = TestSupport::FileSha256(img);
    const std::vector<std::string> served = {img + ":removable"};
    const RunResult letters = With(served, {"drive-ls"});
    EXPECT_EQ(letters.out, "C: fixed\nD: removable\n") << letters.err;
    const RunResult listed = With(served, {"drive-ls", "-l", "-R", "D:\\"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    Listing ours = DriveOracles::WithoutSystemFiles(DriveOracles::ParseListed(listed.out, "D"));
    ours.erase("lost+found");
    Listing theirs = m.oracle(img);
    theirs.erase("lost+found");
    EXPECT_EQ(ours, theirs);
    EXPECT_FALSE(theirs.empty());
    for (const auto& cat : m.cats) {
      const RunResult r = With(served, {"drive-cat", cat.first});
      EXPECT_EQ(r.status, 0) << cat.first << ": " << r.err;
      const std::string expected = cat.second(img);
      EXPECT_EQ(r.out.size(), expected.size()) << cat.first;
      EXPECT_TRUE(r.out == expected) << cat.first;
    }
    EXPECT_EQ(TestSupport::FileSha256(img), sha) << "looking changed the medium";
  }
}

// Clears the next-free hint of a FAT32 volume's information sector (sector
// 1, as mkfs.fat puts it), so that mtools allocates from the volume's start
// and fills the holes there.
void ClearNextFreeHint(const std::string& img) {
  std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(512 + 0x1EC);
  const char unknown[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
  f.write(unknown, 4);
  ASSERT_TRUE(f.good());
}

// Files of odd sizes, whole or in pieces over the holes deleted files left,
// come out of drive-cat as mtype prints them: the last partial sector, the
// host's MiB reads and the long reads sent in pieces cut anywhere.
TEST_F(RemovableCommands, DriveCatGivesMtypesBytesForOddSizesAndFragmentedFiles) {
  const std::string img = dir_ / "stick.img";
  // 512-byte clusters, so that small deleted files leave many holes.
  ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-s", "1", "-C", img, "65536"}).status, 0);
  const auto mtool = [&](std::vector<std::string> a) {
    a.insert(a.begin() + 1, {"-i", img});
    a.insert(a.begin(), {"env", "MTOOLS_SKIP_CHECK=1"});
    return RunProgram(a);
  };
  const std::string source = dir_ / "source.bin";
  // Holes: every other one of 64 files of 3, 5 or 11 clusters.
  for (int i = 0; i < 64; ++i) {
    Write(source, Pattern(512 * (i % 3 == 0 ? 3 : i % 3 == 1 ? 5 : 11)));
    ASSERT_EQ(mtool({"mcopy", source, "::/F" + std::to_string(i)}).status, 0);
  }
  for (int i = 0; i < 64; i += 2) ASSERT_EQ(mtool({"mdel", "::/F" + std::to_string(i)}).status, 0);
  struct Case {
    const char* name;
    size_t size;
    bool fragmented;  // copied while the holes are free
  };
  const Case cases[] = {
      {"FRAG1.BIN", 20000, true},          {"FRAG2.BIN", (5u << 20) + 77, true},
      {"EMPTY.BIN", 0, false},              {"ONE.BIN", 1, false},
      {"S511.BIN", 511, false},             {"S512.BIN", 512, false},
      {"S513.BIN", 513, false},             {"MIBLESS1.BIN", (1u << 20) - 1, false},
      {"MIBODD.BIN", (1u << 20) + 513, false}, {"LONG.BIN", (4u << 20) + 7, false},
      {"LONGER.BIN", (9u << 20) + 511, false},
  };
  for (const Case& c : cases) {
    // A pattern of its own for each, so that a piece of another file shows.
    std::string data = Pattern(c.size + c.name[1]).substr(c.name[1]);
    Write(source, data);
    if (c.fragmented) ClearNextFreeHint(img);
    ASSERT_EQ(mtool({"mcopy", source, std::string("::/") + c.name}).status, 0) << c.name;
  }
  const std::string sha = TestSupport::FileSha256(img);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain as mshowfat prints it: "<2-4><9-12>" is two runs.
    const RunResult chain = mtool({"mshowfat", std::string("::/") + c.name});
    ASSERT_EQ(chain.status, 0) << chain.err;
    size_t runs = 0;
    for (char ch : chain.out) runs += ch == '<';
    if (c.fragmented) EXPECT_GT(runs, 3u) << chain.out;
    else if (c.size > 0) EXPECT_EQ(runs, 1u) << chain.out;
    const RunResult theirs = mtool({"mtype", std::string("::/") + c.name});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    ASSERT_EQ(theirs.out.size(), c.size);
    const RunResult ours = With({img + ":removable"}, {"drive-cat", std::string("D:\\") + c.name});
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.err.find("corvane_host:"), std::string::npos) << ours.err;
    EXPECT_EQ(ours.out.size(), theirs.out.size());
    EXPECT_TRUE(ours.out == theirs.out);
  }
  EXPECT_EQ(TestSupport::FileSha256(img), sha) << "looking changed the medium";
}

// A file laid over the holes that deleted files of many sizes left: its
// runs, long and short, reach the medium as long reads, some following the
// one before (read ahead), some not (what was read ahead is passed by),
// some longer than what was read ahead of them. drive-cat gives the bytes
// written and mtype's.
TEST_F(RemovableCommands, AFileOverHolesOfManySizesReadsBackWholeThroughTheReadAhead) {
  constexpr size_t kKib = 1024, kMib = kKib * kKib;
  const std::string img = dir_ / "holes.img";
  // 96 MiB of 512-byte clusters: FAT32 wants many.
  ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-s", "1", "-C", img, std::to_string(96 * kKib)}).status, 0);
  const auto mtool = [&](std::vector<std::string> a) {
    a.insert(a.begin() + 1, {"-i", img});
    a.insert(a.begin(), {"env", "MTOOLS_SKIP_CHECK=1"});
    return RunProgram(a);
  };
  const std::string source = dir_ / "source.bin";
  // Files kept (a MiB each) between the holes: ones of 1.5, 13.5, 3, 4 MiB
  // and 4 KiB, 8.8, 2 and 5 MiB.
  const size_t holes[] = {1536 * kKib, 13 * kMib + 512 * kKib, 3 * kMib, 4 * kMib + 4 * kKib,
                          9000 * kKib, 2 * kMib, 5 * kMib};
  size_t holeBytes = 0;
  for (size_t i = 0; i < sizeof holes / sizeof holes[0]; ++i) {
    Write(source, Pattern(holes[i] + i).substr(i));
    ASSERT_EQ(mtool({"mcopy", source, "::/GONE" + std::to_string(i)}).status, 0);
    Write(source, Pattern(kMib + 2 * i).substr(2 * i));
    ASSERT_EQ(mtool({"mcopy", source, "::/KEPT" + std::to_string(i)}).status, 0);
    holeBytes += holes[i];
  }
  for (size_t i = 0; i < sizeof holes / sizeof holes[0]; ++i)
    ASSERT_EQ(mtool({"mdel", "::/GONE" + std::to_string(i)}).status, 0);
  // Over every hole and on past the last kept file, ending inside a cluster.
  const std::string data = Pattern(holeBytes + 6 * kMib + 333 + 5).substr(5);
  Write(source, data);
  ClearNextFreeHint(img);
  ASSERT_EQ(mtool({"mcopy", source, "::/BIG.BIN"}).status, 0);
  const RunResult chain = mtool({"mshowfat", "::/BIG.BIN"});
  ASSERT_EQ(chain.status, 0) << chain.err;
  EXPECT_EQ(std::count(chain.out.begin(), chain.out.end(), '<'), 8) << "not a run for each hole and one after: "
                                                                      << chain.out;
  const std::string sha = TestSupport::FileSha256(img);
  const RunResult theirs = mtool({"mtype", "::/BIG.BIN"});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  ASSERT_TRUE(theirs.out == data) << "mtype gave " << theirs.out.size() << " bytes";
  const RunResult ours = With({img + ":removable"}, {"drive-cat", "D:\\BIG.BIN"});
  EXPECT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(ours.err.find("corvane_host:"), std::string::npos) << ours.err;
  EXPECT_EQ(ours.out.size(), data.size());
  EXPECT_TRUE(ours.out == theirs.out) << "drive-cat's bytes differ from mtype's";
  // The kept files between the holes come out as written.
  for (size_t i = 0; i < sizeof holes / sizeof holes[0]; ++i) {
    const RunResult kept = With({img + ":removable"}, {"drive-cat", "D:\\KEPT" + std::to_string(i)});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(kept.out == Pattern(kMib + 2 * i).substr(2 * i)) << "KEPT" << i;
  }
  EXPECT_EQ(TestSupport::FileSha256(img), sha) << "looking changed the medium";
}

// A medium whose sector inside a file cannot be read, or that ends inside
// the file once it was listed: drive-cat exits 1 naming the medium and the
// reason, and what it printed is only the file's start, whether the read
// that fails is a short one through the window, a long one sent in pieces
// or one read ahead and then asked for. A failure only a read ahead met,
// past the file, is nobody's: the file comes out whole.
TEST_F(RemovableCommands, AReadFailingMidFileExitsNamingTheMedium) {
  constexpr size_t kMib = size_t(1) << 20;
  const char* const kBadSector = "Input/output error";
  const char* const kEnded = "the medium ends before the read does";
  const struct {
    const char* name;
    size_t size;
    size_t badAt;        // the byte of the file that cannot be read
    bool ends;           // the medium ends there rather than failing
    const char* reason;  // null: the file is read whole
  } cases[] = {
      {"short read", 300000, 150016, false, kBadSector},
      {"long read", 6 * kMib, 2 * kMib + 4096, false, kBadSector},
      {"the last partial sector", 3 * kMib + 100, 3 * kMib + 50, false, kBadSector},
      {"a run read ahead", 14 * kMib, 10 * kMib + 4096, false, kBadSector},
      {"the medium ending inside a long read", 6 * kMib, 2 * kMib + 4096, true, kEnded},
      {"the medium ending inside a run read ahead", 14 * kMib + 9, 10 * kMib + 4096, true, kEnded},
      {"a bad sector read ahead past the file", 12 * kMib, 12 * kMib + 4096, false, nullptr},
  };
  const std::string img = dir_ / "bad.img";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new volume each time: the file's bytes are found where they are, not
    // where an earlier one's were.
    std::remove(img.c_str());
    ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-C", img, "40000"}).status, 0);
    const std::string data = Pattern(c.size + 7).substr(7);
    const std::string source = dir_ / "source.bin";
    Write(source, data);
    ASSERT_EQ(RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-o", "-i", img, source, "::/DATA.BIN"}).status, 0);
    // The file is the volume's only one, in one run: where its bytes start.
    const std::string bytes = TestSupport::FileBytes(img);
    const size_t at = bytes.find(data.substr(0, 4096));
    ASSERT_NE(at, std::string::npos);
    ASSERT_LT(at + c.badAt, bytes.size()) << "the byte that fails is past the medium";
    const std::string sha = TestSupport::FileSha256(img);
    std::vector<std::string> argv{"env", std::string("LD_PRELOAD=") + CORVANE_TEST_FAILING_READ,
                                  "CORVANE_FAIL_READ_FILE=" + img, "CORVANE_FAIL_READ_AT=" + std::to_string(at + c.badAt),
                                  std::string("CORVANE_FAIL_READ_ENDS=") + (c.ends ? "1" : "0")};
    const char* asan = std::getenv("ASAN_OPTIONS");
    argv.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0");
    for (const char* word : {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image"}) argv.push_back(word);
    for (const std::string& word : {image_, std::string("--image"), img + ":removable", std::string("drive-cat"),
                                    std::string("D:\\DATA.BIN")})
      argv.push_back(word);
    const RunResult r = RunProgram(argv);
    if (c.reason == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == data) << "drive-cat gave " << r.out.size() << " bytes";
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_LT(r.out.size(), c.badAt);
      EXPECT_TRUE(data.compare(0, r.out.size(), r.out) == 0) << "what came out is not the file's start";
      EXPECT_NE(r.err.find("corvane_host: drive-cat: D:\\DATA.BIN: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(img), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    // The same medium read whole once the sector reads again.
    const RunResult whole = With({img + ":removable"}, {"drive-cat", "D:\\DATA.BIN"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(whole.out == data);
    EXPECT_EQ(TestSupport::FileSha256(img), sha);
  }
}

// A long file in one run reaches the medium, read with direct transfers,
// as reads of a MiB each that cover its bytes once: a device waits about
// as long for a small request as for a large one, so quarter-MiB pieces
// left it idle three quarters of the time. strace shows each read of the
// image the host makes.
TEST_F(RemovableCommands, ALongFileReachesTheMediumAsMibReadsCoveringItOnce) {
  if (RunProgram({"sh", "-c", "strace -o /dev/null true"}).status != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::string img = dir_ / "long.img";
  ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-C", img, "40000"}).status, 0);
  const uint64_t kMib = 1u << 20, size = 12 * kMib;
  const std::string data = Pattern(size + 3).substr(3);
  const std::string source = dir_ / "source.bin";
  Write(source, data);
  ASSERT_EQ(RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", img, source, "::/BIG.BIN"}).status, 0);
  const RunResult chain = RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mshowfat", "-i", img, "::/BIG.BIN"});
  ASSERT_EQ(std::count(chain.out.begin(), chain.out.end(), '<'), 1) << "not one run: " << chain.out;
  const std::string bytes = TestSupport::FileBytes(img);
  const size_t at = bytes.find(data.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(at % kMib, 0u) << "the file starts at a whole MiB: its reads would look like the read-ahead's";
  const std::string sha = TestSupport::FileSha256(img);

  const std::string traced = dir_ / "reads.trace";
  std::vector<std::string> argv = TestSupport::BeforeTracing();
  for (const std::string& word : {std::string("strace"), std::string("-f"), std::string("-qq"), std::string("-o"),
                                  traced, std::string("-e"), std::string("trace=pread64"), std::string("-P"), img})
    argv.push_back(word);
  for (const std::string& word : {std::string(CORVANE_TEST_HOST), std::string("--lib"),
                                  std::string(CORVANE_TEST_REAL_PLUGIN), std::string("--image"), image_,
                                  std::string("--image"), img + ":removable", std::string("drive-cat"),
                                  std::string("D:\\BIG.BIN")})
    argv.push_back(word);
  const RunResult r = RunProgram(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == data) << "drive-cat gave " << r.out.size() << " bytes";

  // "pread64(5, ..., 1048576, 4194304) = 1048576", or its resumed half
  // when threads' reads overlap: the length and offset end the arguments.
  std::map<uint64_t, uint64_t> inFile;  // offset -> length, the reads of the file's bytes
  std::ifstream in(traced);
  std::string line;
  size_t reads = 0;
  while (std::getline(in, line)) {
    const size_t end = line.rfind(") = ");
    if (line.find("pread64") == std::string::npos && line.find("resumed>") == std::string::npos) continue;
    if (end == std::string::npos) continue;
    const size_t comma = line.rfind(", ", end), before = line.rfind(", ", comma - 1);
    ASSERT_TRUE(comma != std::string::npos && before != std::string::npos) << line;
    const uint64_t length = std::stoull(line.substr(before + 2, comma - before - 2));
    const uint64_t offset = std::stoull(line.substr(comma + 2, end - comma - 2));
    ++reads;
    if (offset + length <= at || offset >= at + size) continue;
    EXPECT_EQ(length, kMib) << line;
    // The tables' read-ahead reaches into the file too, at whole MiBs of
    // the medium; the file's own reads go on from its first byte.
    if ((offset - at) % kMib != 0 || offset < at) continue;
    EXPECT_TRUE(inFile.emplace(offset, length).second) << "read twice: " << line;
  }
  ASSERT_GT(reads, 0u) << "no read of the image traced";
  uint64_t next = at;
  for (const auto& [offset, length] : inFile) {
    EXPECT_EQ(offset, next) << "a gap or an overlap before " << offset;
    next = offset + length;
  }
  EXPECT_EQ(next, at + size);
  EXPECT_EQ(TestSupport::FileSha256(img), sha);
}

TEST_F(RemovableCommands, AMediumNoDriverTakesFailsNamingTheDrive) {
  const std::string blank = dir_ / "blank.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "4M", blank}).status, 0);
  const std::string sha = TestSupport::FileSha256(blank);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"drive-ls", "D:\\"}, std::vector<std::string>{"drive-cat", "D:\\x.txt"}}) {
    const RunResult r = With({blank + ":removable"}, args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("corvane_host: " + args[0] + ": " + args[1] + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error occurred while opening the file."), std::string::npos) << r.err;
  }
  EXPECT_EQ(TestSupport::FileSha256(blank), sha);
}

TEST_F(RemovableCommands, AnIsoDiscListsAsTheImageToolListsIt) {
  std::ifstream known("/proc/filesystems");
  const std::string text((std::istreambuf_iterator<char>(known)), std::istreambuf_iterator<char>());
  if (text.find("iso9660") == std::string::npos)
    GTEST_SKIP() << "the kernel lists no iso9660 in /proc/filesystems: the disc cannot be mounted here";
  if (access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "loop devices are not permitted here";
  const std::string tree = dir_ / "tree", iso = dir_ / "disc.iso";
  Write(tree + "-a.txt", "on the disc\n");
  ASSERT_EQ(RunProgram({"mkdir", "-p", tree + "/sub"}).status, 0);
  ASSERT_EQ(RunProgram({"cp", tree + "-a.txt", tree + "/sub/a.txt"}).status, 0);
  ASSERT_EQ(RunProgram({"xorriso", "-as", "mkisofs", "-R", "-o", iso, tree}).status, 0);
  const RunResult ours = With({iso + ":2048:cdrom"}, {"drive-ls", "-l", "-R", "D:\\"});
  ASSERT_EQ(ours.status, 0) << ours.err;
  const RunResult theirs = RunProgram({"xorriso", "-indev", iso, "-find", "/", "-exec", "lsdl"});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  // "MODE LINKS UID GID SIZE MONTH DAY TIME '/path'"
  Listing listed;
  std::istringstream lines(theirs.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t quote = line.find(" '/");
    if (quote == std::string::npos || line.back() != '\'') continue;
    const std::string path = line.substr(quote + 3, line.size() - quote - 4);
    if (path.empty()) continue;
    std::istringstream fields(line);
    std::string mode, links, uid, gid;
    uint64_t size = 0;
    fields >> mode >> links >> uid >> gid >> size;
    listed[path] = {mode[0] == 'd' ? 'd' : '-', mode[0] == 'd' ? 0 : size};
  }
  EXPECT_EQ(DriveOracles::ParseListed(ours.out, "D"), listed);
  EXPECT_EQ(listed.count("sub/a.txt"), 1u);
}

}  // namespace RemovableCommandsTest
