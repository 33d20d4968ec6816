// The host's walks over hostile and unusual trees, end to end over the real
// plug-in. Four volumes whose directories loop, made by the real tools and
// patched from the formats (ext2: a directory linked into its own subtree
// by debugfs; FAT32: a subdirectory naming its parent's cluster; NTFS: an
// index entry naming its own directory's record; HFS+: a folder whose
// thread makes it its own ancestor): ls -R, cp-out and rm of the tree end
// (each run under a timeout that kills it), fail naming the looping
// directory, write nothing outside the copy's folder and nothing on the
// volume. An ext3 volume holding a FIFO, devices and a socket lists their
// kinds and device numbers as debugfs does, with directory sizes, and
// cp-out makes each as cp -a does. Symbolic links on ext3, NTFS and HFS+
// list as links with the target debugfs, ntfsinfo and 7-Zip read. A FAT
// name cut short by a NUL is refused, not taken for another entry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 80000;
// Far beyond what a sound walk of these small trees takes, even under the
// sanitizers; a walk without end is killed there and fails the test.
constexpr const char* kBound = "120";

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16; }
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) { return Le32(b, at) | static_cast<uint64_t>(Le32(b, at + 4)) << 32; }
void PutLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutLe64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

void WriteAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class HostTreeWalk : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    src_ = dir_ / "src";
  }

  void Layout(const char* type) {
    const RunResult laid =
        RunProgram({"sfdisk", "-q", "--no-reread", image_},
                   "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kSectors) +
                       ", type=" + type + "\n");
    ASSERT_EQ(laid.status, 0) << laid.err;
  }

  void Put(const std::string& path, const std::string& data) {
    const std::filesystem::path at = std::filesystem::path(src_) / path;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << data;
  }

  // A volume file the size of the partition, written into it once made.
  std::string Volume() {
    const std::string volume = dir_ / "volume.img";
    EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(kSectors * 512), volume}).status, 0);
    return volume;
  }
  void Place(const std::string& volume) {
    ASSERT_EQ(RunProgram({"dd", "if=" + volume, "of=" + image_, "bs=512", "seek=" + std::to_string(kStart),
                          "conv=notrunc,sparse", "status=none"})
                  .status,
              0);
  }

  RunResult Bounded(std::vector<std::string> args) {
    args.insert(args.begin(), {"timeout", "-s", "KILL", kBound, CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN,
                               "--image", image_});
    return RunProgram(args);
  }
  RunResult Files(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {command, "--disk", "0", "--partition", partition_});
    return Bounded(args);
  }

  // The looping volumes, one a kind, each laid out in the image.
 public:
  // ext2: /dir1/sub/up is /dir1 again.
  void MakeExtLoop() {
    Layout("83");
    Put("dir1/sub/f", "in the loop\n");
    Put("top.txt", "top\n");
    const std::string volume = Volume();
    ASSERT_EQ(RunProgram({"mkfs.ext2", "-q", "-F", "-d", src_, volume}).status, 0);
    const RunResult linked = RunProgram({"debugfs", "-w", "-R", "link /dir1 /dir1/sub/up", volume});
    ASSERT_EQ(linked.status, 0) << linked.err;
    ASSERT_NE(RunProgram({"debugfs", "-R", "ls /dir1/sub", volume}).out.find("up"), std::string::npos);
    Place(volume);
  }

  // FAT32: the entry of /a/b names the first cluster of /a.
  void MakeFatLoop() {
    Layout("c");
    Put("a/b/f", "in the loop\n");
    Put("top.txt", "top\n");
    const std::string volume = Volume();
    ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-s", "1", volume}).status, 0);
    const RunResult copied = RunProgram(
        {"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-s", "-i", volume, src_ + "/a", src_ + "/top.txt", "::/"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    const std::vector<uint8_t> boot = ReadAt(volume, 0, 512);
    const uint64_t bytesPerSector = Le16(boot, 11), perCluster = boot[13];
    const uint64_t dataStart = (Le16(boot, 14) + boot[16] * static_cast<uint64_t>(Le32(boot, 36))) * bytesPerSector;
    const auto clusterAt = [&](uint32_t c) { return dataStart + (c - 2) * perCluster * bytesPerSector; };
    // The directory entry of `name11` in the first cluster of directory `in`.
    const auto find = [&](uint32_t in, const char* name11, uint64_t& at) {
      const std::vector<uint8_t> dir = ReadAt(volume, clusterAt(in), perCluster * bytesPerSector);
      for (size_t e = 0; e + 32 <= dir.size(); e += 32)
        if (std::memcmp(dir.data() + e, name11, 11) == 0 && (dir[e + 11] & 0x10)) {
          at = clusterAt(in) + e;
          return static_cast<uint32_t>(Le16(dir, e + 26) | Le16(dir, e + 20) << 16);
        }
      ADD_FAILURE() << "no directory " << name11;
      return 0u;
    };
    uint64_t aEntry = 0, bEntry = 0;
    const uint32_t a = find(Le32(boot, 44), "A          ", aEntry);
    find(a, "B          ", bEntry);
    std::vector<uint8_t> entry = ReadAt(volume, bEntry, 32);
    PutLe16(entry, 26, static_cast<uint16_t>(a));
    PutLe16(entry, 20, static_cast<uint16_t>(a >> 16));
    WriteAt(volume, bEntry, entry);
    Place(volume);
  }

  // NTFS: the index entry of /a/b in /a names /a's own record.
  void MakeNtfsLoop() {
    Layout("7");
    Put("a/b/f", "in the loop\n");
    Put("top.txt", "top\n");
    const std::string volume = Volume();
    ASSERT_EQ(RunProgram({"mkntfs", "-q", "-F", "-f", volume}).status, 0);
    const std::string wim = dir_ / "tree.wim";
    ASSERT_EQ(RunProgram({"wimcapture", src_, wim}).status, 0);
    const RunResult applied = RunProgram({"wimapply", wim, volume});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const std::vector<uint8_t> boot = ReadAt(volume, 0, 512);
    const uint64_t cluster = static_cast<uint64_t>(Le16(boot, 11)) * boot[13];
    const int8_t perRecord = static_cast<int8_t>(boot[0x40]);
    const uint64_t recordBytes = perRecord > 0 ? perRecord * cluster : uint64_t{1} << -perRecord;
    const uint64_t mft = Le64(boot, 0x30) * cluster;
    bool patched = false;
    for (uint64_t n = 16; n < 256 && !patched; ++n) {
      std::vector<uint8_t> r = ReadAt(volume, mft + n * recordBytes, recordBytes);
      if (std::memcmp(r.data(), "FILE", 4) != 0) continue;
      // The update sequence: the last two bytes of each 512 hold its number.
      const uint16_t usa = Le16(r, 4), count = Le16(r, 6);
      for (uint16_t i = 1; i < count; ++i) PutLe16(r, i * 512 - 2, Le16(r, usa + 2 * i));
      for (size_t at = Le16(r, 0x14); at + 8 < r.size() && Le32(r, at) != 0xFFFFFFFFu; at += Le32(r, at + 4)) {
        if (Le32(r, at) != 0x90 || Le32(r, at + 4) == 0) {
          if (Le32(r, at + 4) == 0) break;
          continue;
        }
        const size_t header = at + Le16(r, at + 0x14) + 16;
        for (size_t e = header + Le32(r, header); e + 16 < r.size(); e += Le16(r, e + 8)) {
          if (Le16(r, e + 12) & 2) break;
          const size_t key = e + 16;
          if (r[key + 0x40] == 1 && Le16(r, key + 0x42) == u'b') {
            PutLe64(r, e, n | static_cast<uint64_t>(Le16(r, 0x10)) << 48);
            patched = true;
            break;
          }
          if (Le16(r, e + 8) == 0) break;
        }
      }
      if (!patched) continue;
      for (uint16_t i = 1; i < count; ++i) {
        PutLe16(r, usa + 2 * i, Le16(r, i * 512 - 2));
        PutLe16(r, i * 512 - 2, Le16(r, usa));
      }
      WriteAt(volume, mft + n * recordBytes, r);
    }
    ASSERT_TRUE(patched) << "no index entry of b";
    Place(volume);
  }

  // HFS+: /a/b/up is /a, whose thread now names b as its parent: /a is
  // its own ancestor, and the folder refused.
  void MakeHfsLoop() {
    Layout("af");
    Put("a/b/f", "in the loop\n");
    Put("top.txt", "top\n");
    const std::string iso = dir_ / "hfs.iso";
    const RunResult made = RunProgram(
        {"bash", "-c", "set -o pipefail; xorriso -as mkisofs -hfsplus -V LOOP " + src_ +
                           " 2>/dev/null | cp --sparse=always /dev/stdin " + iso});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<uint8_t> map = ReadAt(iso, 0, 65536);
    uint64_t offset = 0, length = 0;
    ASSERT_TRUE(HfsChecker::FindApmPartition(map, "Apple_HFS", offset, length));
    const std::string volume = Volume();
    ASSERT_EQ(RunProgram({"dd", "if=" + iso, "of=" + volume, "bs=1M", "iflag=skip_bytes,count_bytes",
                          "skip=" + std::to_string(offset), "count=" + std::to_string(length),
                          "conv=sparse,notrunc", "status=none"})
                  .status,
              0);
    const std::vector<uint8_t> header = ReadAt(volume, 1024, 512);
    const uint64_t blockSize = HfsChecker::Be32(header.data() + 40), blocks = HfsChecker::Be32(header.data() + 44);
    HfsChecker::VolumeEditor editor(volume);
    editor.FreeUnowned();
    editor.Grow(static_cast<uint32_t>(kSectors * 512 / blockSize - blocks));
    const uint32_t a = editor.FolderId("a"), b = editor.FolderId("a/b");
    std::vector<HfsChecker::Record>& records = editor.CatalogRecords();
    const size_t before = records.size();
    // a's own thread goes; the one AddItem writes for "up" takes its place.
    for (size_t i = 0; i < records.size(); ++i) {
      const std::vector<uint8_t>& key = records[i].key;
      if (HfsChecker::Be32(key.data() + 2) == a && key[6] == 0 && key[7] == 0) {
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    ASSERT_EQ(records.size(), before - 1);
    editor.AddItem(b, "up", true, 040755, "", "", 0, a);
    editor.Save();
    Place(volume);
  }

 protected:
  std::string src_;
  std::string partition_ = "1";
  // A link's target and size as the kind's own tool reads them.
  std::string oracle_, oracleSize_;
};

TEST_F(HostTreeWalk, LoopingTreesEndNamingTheDirectoryAndWriteNothing) {
  const struct {
    const char* kind;
    void (HostTreeWalk::*make)();
    const char* top;      // the tree removed
    const char* looping;  // the directory met again, below the root
  } cases[] = {
      {"ext2", &HostTreeWalk::MakeExtLoop, "/dir1", "dir1/sub/up"},
      {"FAT32", &HostTreeWalk::MakeFatLoop, "/a", "a/b"},
      {"NTFS", &HostTreeWalk::MakeNtfsLoop, "/a", "a/b"},
      {"HFS+", &HostTreeWalk::MakeHfsLoop, "/a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
    std::filesystem::remove_all(src_);
    (this->*c.make)();
    if (HasFatalFailure()) return;
    const std::string before = Sha256();
    const std::string looping = c.looping;

    const RunResult listed = Files("ls", {"/", "-R"});
    EXPECT_EQ(listed.status, 1) << listed.out << listed.err;
    EXPECT_NE(listed.err.find("/" + looping + ":"), std::string::npos) << listed.err;
    // Each entry before the loop once: the top file, the loop's own file.
    EXPECT_NE(listed.out.find("/top.txt\n"), std::string::npos) << listed.out;
    EXPECT_LT(listed.out.size(), 400u) << listed.out;

    // The copy: below DEST only, and nothing of the loop's second round.
    const std::string place = dir_ / (std::string("copy-") + c.kind);
    std::filesystem::create_directories(place);
    const RunResult copied = Files("cp-out", {"/", place + "/dest"});
    EXPECT_EQ(copied.status, 1) << copied.err;
    EXPECT_NE(copied.err.find("dest/" + looping + ":"), std::string::npos) << copied.err;
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::recursive_directory_iterator(place))
      made.push_back(e.path().lexically_relative(place).string());
    for (const std::string& path : made) {
      EXPECT_EQ(path.rfind("dest", 0), 0u) << path;
      EXPECT_LE(std::count(path.begin(), path.end(), '/'), 4) << path;
    }
    EXPECT_TRUE(std::filesystem::exists(place + "/dest/top.txt"));
    EXPECT_FALSE(std::filesystem::exists(place + "/dest/" + looping));

    const RunResult removed = Files("rm", {c.top, "--commit"});
    EXPECT_EQ(removed.status, 1) << removed.err;
    EXPECT_NE(removed.err.find(looping + ":"), std::string::npos) << removed.err;
    EXPECT_EQ(Sha256(), before) << "a refused walk wrote on the volume";
  }
}

// Makes a socket at `path` as a program listening there would.
void MakeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  close(fd);
}

TEST_F(HostTreeWalk, SpecialFilesListWithTheirKindsAndCopyOutAsCpMakesThem) {
  Layout("83");
  Put("d/file", "hello\n");
  Put("d/more/inner.txt", std::string(5000, 'z'));
  std::filesystem::create_symlink("d/file", src_ + "/lnk");
  MakeSocket(src_ + "/d/sock");
  const std::string volume = Volume();
  ASSERT_EQ(RunProgram({"mkfs.ext3", "-q", "-F", "-d", src_, volume}).status, 0);
  const RunResult nodes =
      RunProgram({"debugfs", "-w", "-f", "-", volume}, "cd /d\nmknod fifo p\nmknod null c 1 3\nmknod loop b 7 0\n");
  ASSERT_EQ(nodes.status, 0) << nodes.err;
  const RunResult check = RunProgram({"e2fsck", "-fn", volume});
  ASSERT_EQ(check.status, 0) << check.out;
  // debugfs's sizes of the directories, as ls -l must show them.
  const auto debugfsSize = [&](const std::string& in, const std::string& name) {
    std::istringstream lines(RunProgram({"debugfs", "-R", "ls -l " + in, volume}).out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word;) w.push_back(word);
      if (w.size() >= 7 && w.back() == name) return w[5];
    }
    return std::string("?");
  };
  const std::string dSize = debugfsSize("/", "d"), lostSize = debugfsSize("/", "lost+found");
  const std::string moreSize = debugfsSize("/d", "more");
  Place(volume);

  const RunResult listed = Files("ls", {"/", "-R", "-l"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The kind, then the size or "major, minor", each as the first two words.
  const struct {
    const char* path;
    std::string kindAndSize;
    const char* tail;  // after the path
  } lines[] = {
      {"/d", "d " + dSize, ""},
      {"/lost+found", "d " + lostSize, ""},
      {"/d/more", "d " + moreSize, ""},
      {"/lnk", "l 6", " -> d/file"},
      {"/d/file", "- 6", ""},
      {"/d/fifo", "p 0", ""},
      {"/d/sock", "s 0", ""},
      {"/d/null", "c 1, 3", ""},
      {"/d/loop", "b 7, 0", ""},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.path);
    std::istringstream out(listed.out);
    std::string line, found;
    while (std::getline(out, line))
      if (line.size() > std::strlen(l.path) &&
          line.compare(line.size() - std::strlen(l.path) - std::strlen(l.tail), std::string::npos,
                       std::string(l.path) + l.tail) == 0 &&
          line[line.size() - std::strlen(l.path) - std::strlen(l.tail) - 1] == ' ')
        found = line;
    ASSERT_FALSE(found.empty()) << listed.out;
    std::istringstream words(found);
    std::string kind, size, second;
    words >> kind >> size;
    if (size.back() == ',') {
      words >> second;
      size += " " + second;
    }
    EXPECT_EQ(kind + " " + size, l.kindAndSize) << found;
  }

  const std::string dest = dir_ / "out";
  const RunResult copied = Files("cp-out", {"/", dest});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const struct {
    const char* path;
    mode_t type;
    unsigned major, minor;
  } made[] = {{"d/fifo", S_IFIFO, 0, 0},
              {"d/sock", S_IFSOCK, 0, 0},
              {"d/null", S_IFCHR, 1, 3},
              {"d/loop", S_IFBLK, 7, 0},
              {"d/file", S_IFREG, 0, 0},
              {"d/more/inner.txt", S_IFREG, 0, 0},
              {"lnk", S_IFLNK, 0, 0}};
  for (const auto& m : made) {
    SCOPED_TRACE(m.path);
    struct stat st {};
    ASSERT_EQ(lstat((dest + "/" + m.path).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode & S_IFMT, m.type);
    if (m.type == S_IFCHR || m.type == S_IFBLK) {
      EXPECT_EQ(major(st.st_rdev), m.major);
      EXPECT_EQ(minor(st.st_rdev), m.minor);
    }
  }
  EXPECT_EQ(RunProgram({"cmp", dest + "/d/file", src_ + "/d/file"}).status, 0);
  EXPECT_EQ(RunProgram({"cmp", dest + "/d/more/inner.txt", src_ + "/d/more/inner.txt"}).status, 0);
  EXPECT_EQ(std::filesystem::read_symlink(dest + "/lnk").string(), "d/file");
  // Each on its own, as DEST.
  for (const auto& m : made) {
    if (m.type == S_IFREG || m.type == S_IFLNK) continue;
    SCOPED_TRACE(m.path);
    const std::string one = dir_ / "one";
    std::filesystem::remove(one);
    const RunResult single = Files("cp-out", {std::string("/") + m.path, one});
    ASSERT_EQ(single.status, 0) << single.err;
    struct stat st {};
    ASSERT_EQ(lstat(one.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, m.type);
    if (m.type == S_IFCHR || m.type == S_IFBLK) EXPECT_EQ(st.st_rdev, makedev(m.major, m.minor));
  }
}

TEST_F(HostTreeWalk, AFatNameCutShortByNulIsRefusedNotTakenForAnother) {
  Layout("c");
  Put("x", "the real x\n");
  Put("xay", "the cut one\n");
  const std::string volume = Volume();
  ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-s", "1", volume}).status, 0);
  ASSERT_EQ(
      RunProgram({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", volume, src_ + "/x", src_ + "/xay", "::/"}).status, 0);
  const std::vector<uint8_t> boot = ReadAt(volume, 0, 512);
  const uint64_t bytesPerSector = Le16(boot, 11);
  const uint64_t root = (Le16(boot, 14) + boot[16] * static_cast<uint64_t>(Le32(boot, 36))) * bytesPerSector +
                        (Le32(boot, 44) - 2) * boot[13] * bytesPerSector;
  std::vector<uint8_t> dir = ReadAt(volume, root, bytesPerSector);
  bool cut = false;
  for (size_t e = 0; e + 32 <= dir.size(); e += 32)
    if (std::memcmp(dir.data() + e, "XAY        ", 11) == 0) {
      dir[e + 1] = 0;
      cut = true;
    }
  ASSERT_TRUE(cut);
  WriteAt(volume, root, dir);
  Place(volume);
  const std::string before = Sha256();

  const RunResult listed = Files("ls", {"/"});
  EXPECT_EQ(listed.status, 1) << listed.out;
  EXPECT_NE(listed.err.find("corrupt"), std::string::npos) << listed.err;
  const std::string dest = dir_ / "out";
  const RunResult copied = Files("cp-out", {"/", dest});
  EXPECT_EQ(copied.status, 1);
  // Whatever was copied before the refusal, x holds the real x.
  std::ifstream x(dest + "/x");
  std::string text((std::istreambuf_iterator<char>(x)), std::istreambuf_iterator<char>());
  if (!text.empty()) EXPECT_EQ(text, "the real x\n");
  // The real x still answers by name, the cut entry never does.
  const RunResult cat = Files("cat", {"/x"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "the real x\n");
  EXPECT_EQ(Sha256(), before);
}

// The UTF-16LE text of the hex digits `hex` from byte `at`, `bytes` long.
std::string Utf16Hex(const std::string& hex, size_t at, size_t bytes) {
  std::string text;
  for (size_t i = at; i + 1 < at + bytes && 4 * i / 2 + 4 <= hex.size(); i += 2)
    text += static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return text;
}

// A symbolic link lists as `l`, its size that of the target's text, and
// "-> target" as each kind's own tool reads it: debugfs, ntfsinfo, 7-Zip.
TEST_F(HostTreeWalk, SymbolicLinksListAsLinksWithTheTargetTheToolsRead) {
  const struct {
    const char* kind;
    std::function<void()> make;
  } cases[] = {
      {"ext3",
       [this] {
         Layout("83");
         const std::string volume = Volume();
         ASSERT_EQ(RunProgram({"mkfs.ext3", "-q", "-F", "-d", src_, volume}).status, 0);
         const std::string stat = RunProgram({"debugfs", "-R", "stat /lnk", volume}).out;
         const size_t at = stat.find("Fast link dest: \"");
         ASSERT_NE(at, std::string::npos) << stat;
         oracle_ = stat.substr(at + 17, stat.find('"', at + 17) - at - 17);
         std::istringstream listed(RunProgram({"debugfs", "-R", "ls -l /", volume}).out);
         for (std::string line; std::getline(listed, line);) {
           std::istringstream words(line);
           std::vector<std::string> w;
           for (std::string word; words >> word;) w.push_back(word);
           if (w.size() >= 7 && w.back() == "lnk") oracleSize_ = w[5];
         }
         Place(volume);
       }},
      {"NTFS",
       [this] {
         Layout("7");
         const std::string volume = Volume();
         ASSERT_EQ(RunProgram({"mkntfs", "-q", "-F", "-f", volume}).status, 0);
         const std::string wim = dir_ / "links.wim";
         ASSERT_EQ(RunProgram({"wimcapture", src_, wim}).status, 0);
         ASSERT_EQ(RunProgram({"wimapply", wim, volume}).status, 0);
         // The reparse point's data: name offsets and lengths, flags, names.
         const std::string info = RunProgram({"ntfsinfo", "-F", "/lnk", volume}).out;
         ASSERT_NE(info.find("(symlink)"), std::string::npos) << info;
         const size_t data = info.find("Data:");
         ASSERT_NE(data, std::string::npos) << info;
         const size_t hexAt = info.find("0x", data) + 2;
         const std::string hex = info.substr(hexAt, info.find_first_not_of("0123456789abcdef", hexAt) - hexAt);
         const auto word = [&](size_t at) {
           return static_cast<size_t>(std::stoi(hex.substr(2 * at + 2, 2) + hex.substr(2 * at, 2), nullptr, 16));
         };
         oracle_ = Utf16Hex(hex, 12 + word(0), word(2));
         // ntfsls gives the size of the unnamed data: none for a link.
         std::istringstream listed(RunProgram({"ntfsls", "-l", volume}).out);
         for (std::string line; std::getline(listed, line);)
           if (line.size() > 4 && line.compare(line.size() - 4, 4, " lnk") == 0) std::istringstream(line) >> oracleSize_;
         Place(volume);
       }},
      {"HFS+",
       [this] {
         // xorriso's image is the disk: its Apple map holds the volume.
         const std::string iso = dir_ / "links.iso";
         ASSERT_EQ(RunProgram({"bash", "-c", "set -o pipefail; xorriso -as mkisofs -hfsplus -V LINKS " + src_ +
                                                 " 2>/dev/null | cp --sparse=always /dev/stdin " + iso})
                       .status,
                   0);
         const std::string out = dir_ / "7z";
         ASSERT_EQ(RunProgram({"7z", "x", "-snl", "-thfs", "-o" + out, iso}).status, 0);
         oracle_ = std::filesystem::read_symlink(out + "/LINKS/lnk").string();
         std::istringstream listed(RunProgram({"7z", "l", "-slt", "-thfs", iso}).out);
         bool at = false;
         for (std::string line; std::getline(listed, line);) {
           if (line.rfind("Path = ", 0) == 0) at = line == "Path = LINKS/lnk";
           if (at && line.rfind("Size = ", 0) == 0) oracleSize_ = line.substr(7);
         }
         image_ = iso;
         partition_ = "2";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove_all(src_);
    Put("top.txt", "the target\n");
    std::filesystem::create_symlink("top.txt", src_ + "/lnk");
    image_ = dir_ / (std::string("links-") + c.kind + ".img");
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), image_}).status, 0);
    partition_ = "1";
    oracleSize_.clear();
    c.make();
    if (HasFatalFailure()) return;
    EXPECT_EQ(oracle_, "top.txt");
    const RunResult listed = Files("ls", {"/", "-l"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    std::string line, found;
    while (std::getline(lines, line))
      if (line.find(" /lnk -> ") != std::string::npos) found = line;
    ASSERT_FALSE(found.empty()) << listed.out;
    EXPECT_EQ(found.substr(0, 2), "l ") << found;
    EXPECT_EQ(found.substr(found.find(" -> ") + 4), oracle_) << found;
    std::istringstream words(found);
    std::string kind, size;
    words >> kind >> size;
    EXPECT_EQ(size, oracleSize_) << found;
  }
}

}  // namespace
