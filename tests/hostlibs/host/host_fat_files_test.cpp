// The host's file commands on FAT partitions end to end over the real
// plug-in: an sfdisk image holds a FAT16 and a FAT32 volume mkfs.fat made
// at their offsets and mcopy filled. ls -R lists what mdir lists, cat gives
// mtype's bytes, cp-out a tree diff -r finds equal to mcopy -s's, and none
// of them changes a byte. put, mkdir, mv and rm write nothing without
// --commit; with it mdir and mtype read the change and fsck.fat -n -v finds
// nothing wrong. A damaged directory fails naming its path, writing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/test_utf8.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

struct Part {
  int number;
  const char* fs;
  uint64_t start;
  uint64_t sectors;
};
const Part kParts[] = {{1, "16", 2048, 40960}, {2, "32", 43008, 80000}};

class HostFatFiles : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    const RunResult laid = RunProgram({"sfdisk", "-q", "--no-reread", image_},
                                      "label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=80000, type=c\n");
    ASSERT_EQ(laid.status, 0) << laid.err;
    src_ = dir_ / "src";
    Put("Readme.TXT", "read me\n");
    Put("a long name with spaces.text", std::string(5000, 'x'));
    // Non-ASCII names in long names only: mtools lists a short name with
    // "Ü" in it upper-case where the case flag asks for lower case.
    Put("gr\xC3\xBC\xC3\x9F" "e with a long name.txt", "umlaut\n");
    Put("empty", "");
    Put("Sub Dir/inner file.bin", std::string(70000, 'y'));
    Put("Sub Dir/Deeper/last.txt", "last\n");
    for (const Part& p : kParts) {
      const RunResult made = RunProgram({"mkfs.fat", "-F", p.fs, "--offset", std::to_string(p.start), image_,
                                         std::to_string(p.sectors / 2)});
      ASSERT_EQ(made.status, 0) << made.err;
      std::vector<std::string> args{"-s"};
      for (const auto& e : std::filesystem::directory_iterator(src_)) args.push_back(e.path().string());
      args.push_back("::/");
      const RunResult copied = Mtool(p, "mcopy", args);
      ASSERT_EQ(copied.status, 0) << copied.err;
    }
  }

  void Put(const std::string& path, const std::string& data) {
    const std::filesystem::path at = std::filesystem::path(src_) / path;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << data;
  }

  RunResult Mtool(const Part& p, const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1", tool, "-i",
                                  image_ + "@@" + std::to_string(p.start * 512)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  RunResult Files(const Part& p, const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {command, "--disk", "0", "--partition", std::to_string(p.number)});
    return Host(args);
  }

  // fsck.fat -n -v over a copy of the partition: the words that name a problem.
  std::string FsckComplaints(const Part& p) {
    const std::string part = dir_ / "part.img";
    const RunResult cut = RunProgram({"dd", "if=" + image_, "of=" + part, "bs=512", "skip=" + std::to_string(p.start),
                                      "count=" + std::to_string(p.sectors), "status=none"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    const RunResult r = RunProgram({"fsck.fat", "-n", "-v", part});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string found;
    for (const char* w : {"differ", "Free cluster summary wrong", "lost", "Reclaim", "Bad", "bad", "shared",
                          "Perform changes", "Leaving filesystem unchanged"})
      if (TestSupport::WithoutPath(r.out + r.err, part).find(w) != std::string::npos) found += std::string(w) + "; ";
    return found;
  }

  // Paths below the root as mdir -/ -a lists them.
  std::set<std::string> MdirPaths(const Part& p) {
    const RunResult r = Mtool(p, "mdir", {"-/", "-a", "-b", "::/"});
    std::set<std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("::/", 0) != 0) continue;
      std::string path = line.substr(3);
      while (!path.empty() && path.back() == '/') path.pop_back();
      if (!path.empty()) out.insert(path);
    }
    return out;
  }

  std::set<std::string> ListedPaths(const Part& p) {
    const RunResult r = Files(p, "ls", {"/", "-R", "-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t slash = line.find(" /");
      if (slash != std::string::npos) out.insert(line.substr(slash + 2));
    }
    return out;
  }

  // The image's bytes, digested in the process: cheaper than sha256sum
  // for the checks made between each pair of runs.
  size_t Digest() {
    std::ifstream in(image_, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return std::hash<std::string>()(bytes);
  }

  std::string src_;
};

TEST_F(HostFatFiles, ViewListCatAndCopyOutMatchMtoolsAndChangeNothing) {
  const std::string before = Sha256();
  const RunResult view = Host({"view", "--json"});
  ASSERT_EQ(view.status, 0) << view.err;
  const std::map<int, HostTest::ViewedFileSystem> viewed = HostTest::ViewedFileSystems(view.out);
  ASSERT_EQ(viewed.count(1) + viewed.count(2), 2u) << view.out;
  EXPECT_EQ(viewed.at(1).filesystem, "FS_FAT16");
  EXPECT_EQ(viewed.at(2).filesystem, "FS_FAT32");
  for (const Part& p : kParts) {
    SCOPED_TRACE(p.fs);
    EXPECT_EQ(ListedPaths(p), MdirPaths(p));
    for (const char* file : {"/Readme.TXT", "/Sub Dir/inner file.bin", "/gr\xC3\xBC\xC3\x9F" "e with a long name.txt", "/empty"}) {
      const RunResult ours = Files(p, "cat", {file});
      EXPECT_EQ(ours.status, 0) << ours.err;
      const RunResult theirs = Mtool(p, "mtype", {std::string("::") + file});
      EXPECT_TRUE(ours.out == theirs.out) << file;
    }
    const std::string ours = dir_ / (std::string("ours") + p.fs);
    const std::string theirs = dir_ / (std::string("theirs") + p.fs);
    const RunResult out = Files(p, "cp-out", {"/", ours});
    ASSERT_EQ(out.status, 0) << out.err;
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(Mtool(p, "mcopy", {"-s", "-n", "::/*", theirs}).status, 0);
    const RunResult diff = RunProgram({"diff", "-r", ours, theirs});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(RunProgram({"diff", "-r", ours, src_}).status, 0);
  }
  EXPECT_EQ(Sha256(), before);
}

TEST_F(HostFatFiles, ChangesLandOnlyWithCommitAndLeaveASoundVolume) {
  const std::string local = dir_ / "local.bin";
  std::ofstream(local, std::ios::binary) << std::string(123457, 'L');
  for (const Part& p : kParts) {
    SCOPED_TRACE(p.fs);
    const std::vector<std::vector<std::string>> changes = {
        {"put", local, "/Sub Dir/Put File.bin"},
        {"mkdir", "/New Folder"},
        {"mv", "/Readme.TXT", "/New Folder/Moved Readme.txt"},
        {"rm", "/a long name with spaces.text"},
    };
    for (const std::vector<std::string>& change : changes) {
      SCOPED_TRACE(change[0]);
      const size_t before = Digest();
      std::vector<std::string> args(change.begin() + 1, change.end());
      const RunResult dry = Files(p, change[0], args);
      EXPECT_EQ(dry.status, 0) << dry.err;
      EXPECT_EQ(Digest(), before);
      args.push_back("--commit");
      const RunResult done = Files(p, change[0], args);
      EXPECT_EQ(done.status, 0) << done.err;
      EXPECT_NE(Digest(), before);
    }
    EXPECT_EQ(Mtool(p, "mtype", {"::/Sub Dir/Put File.bin"}).out, std::string(123457, 'L'));
    EXPECT_EQ(Mtool(p, "mtype", {"::/New Folder/Moved Readme.txt"}).out, "read me\n");
    const std::set<std::string> paths = MdirPaths(p);
    EXPECT_EQ(paths.count("Readme.TXT"), 0u);
    EXPECT_EQ(paths.count("a long name with spaces.text"), 0u);
    EXPECT_EQ(paths.count("New Folder"), 1u);
    EXPECT_EQ(FsckComplaints(p), "");
  }
}

TEST_F(HostFatFiles, ADamagedDirectoryFailsNamingItsPath) {
  const Part& p = kParts[0];
  // The subdirectory's entry made to name cluster 0, the root's alias.
  const RunResult found = Mtool(p, "mdir", {"-a", "::/"});
  ASSERT_EQ(found.status, 0);
  std::vector<uint8_t> boot(512);
  {
    std::ifstream in(image_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(p.start * 512));
    in.read(reinterpret_cast<char*>(boot.data()), 512);
  }
  const uint64_t reserved = boot[14] | boot[15] << 8, fats = boot[16], spf = boot[22] | boot[23] << 8;
  const uint64_t root = (p.start + reserved + fats * spf) * 512;
  std::fstream io(image_, std::ios::binary | std::ios::in | std::ios::out);
  bool patched = false;
  for (uint64_t at = root; at < root + 512 * 32 && !patched; at += 32) {
    char e[32];
    io.seekg(static_cast<std::streamoff>(at));
    io.read(e, 32);
    if (std::string(e, 11) == "SUBDIR~1   ") {
      io.seekp(static_cast<std::streamoff>(at + 26));
      io.write("\0\0", 2);
      patched = true;
    }
  }
  io.close();
  ASSERT_TRUE(patched);
  const std::string before = Sha256();
  for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
           {"ls", "/Sub Dir", "-l"}, {"cat", "/Sub Dir/inner file.bin"}, {"cp-out", "/", dir_ / "out"}}) {
    SCOPED_TRACE(run[0]);
    const RunResult r = Files(p, run[0], std::vector<std::string>(run.begin() + 1, run.end()));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Sub Dir"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("corrupted"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Sha256(), before);
}

// ---- names the OEM code page cannot hold, case, and short-name collisions

// One entry of a directory as the test reads it from the FAT format itself:
// the 11 short-name bytes and the long name its pieces carry (empty when
// there is none or the pieces do not check out).
struct ReadEntry {
  std::string shortName;
  std::u16string longName;
  uint8_t attributes = 0;
  uint8_t caseFlags = 0;
  uint32_t cluster = 0;
};


// A FAT12/16/32 volume read from its bytes: the boot sector's fields, the
// FAT and the directory chains. Written from the format, not from the driver.
class FatReader {
 public:
  FatReader(const std::string& image, uint64_t offset, uint64_t bytes) : bytes_(bytes, '\0') {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(&bytes_[0], static_cast<std::streamsize>(bytes));
    sectorSize_ = U16(11);
    perCluster_ = U8(13);
    const uint32_t reserved = U16(14), fats = U8(16), rootEntries = U16(17);
    const uint32_t fatSectors = U16(22) != 0 ? U16(22) : U32(36);
    fat32_ = rootEntries == 0;
    fatStart_ = reserved * sectorSize_;
    rootStart_ = fatStart_ + fats * fatSectors * sectorSize_;
    rootBytes_ = rootEntries * 32;
    dataStart_ = rootStart_ + (rootBytes_ + sectorSize_ - 1) / sectorSize_ * sectorSize_;
    rootCluster_ = fat32_ ? U32(44) : 0;
  }

  std::vector<ReadEntry> Root() const {
    return Entries(fat32_ ? Chain(rootCluster_) : bytes_.substr(rootStart_, rootBytes_));
  }

  // The entries of the directory at `path` below the root, each step found
  // by its long name; none when a step is missing.
  std::vector<ReadEntry> Dir(const std::vector<std::u16string>& path) const {
    std::vector<ReadEntry> here = Root();
    for (const std::u16string& step : path) {
      auto found = std::find_if(here.begin(), here.end(),
                                [&](const ReadEntry& e) { return e.longName == step && (e.attributes & 0x10); });
      if (found == here.end()) return {};
      here = Entries(Chain(found->cluster));
    }
    return here;
  }

 private:
  uint32_t U8(size_t at) const { return static_cast<uint8_t>(bytes_[at]); }
  uint32_t U16(size_t at) const { return U8(at) | U8(at + 1) << 8; }
  uint32_t U32(size_t at) const { return U16(at) | U16(at + 2) << 16; }

  uint32_t FirstCluster(const std::string& e) const {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(e[i])); };
    return (b(26) | b(27) << 8) | (fat32_ ? (b(20) | b(21) << 8) << 16 : 0);
  }

  uint32_t Next(uint32_t cluster) const {
    return fat32_ ? U32(fatStart_ + cluster * 4) & 0x0FFFFFFF : U16(fatStart_ + cluster * 2);
  }

  std::string Chain(uint32_t cluster) const {
    std::string out;
    const uint32_t clusterBytes = sectorSize_ * perCluster_;
    const uint32_t end = fat32_ ? 0x0FFFFFF8 : 0xFFF8;
    for (uint32_t n = 0; cluster >= 2 && cluster < end && n < 1u << 20; ++n) {
      out += bytes_.substr(dataStart_ + static_cast<size_t>(cluster - 2) * clusterBytes, clusterBytes);
      cluster = Next(cluster);
    }
    return out;
  }

  static uint8_t Sum(const std::string& name11) {
    uint8_t sum = 0;
    for (char c : name11) sum = static_cast<uint8_t>(((sum >> 1) | (sum << 7)) + static_cast<uint8_t>(c));
    return sum;
  }

  // Visible entries in order, each with the long name of the pieces just
  // before it when their ordinals and checksums are right.
  std::vector<ReadEntry> Entries(const std::string& dir) const {
    std::vector<ReadEntry> out;
    std::vector<std::string> pieces;
    for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
      const std::string e = dir.substr(at, 32);
      const uint8_t first = static_cast<uint8_t>(e[0]), attributes = static_cast<uint8_t>(e[11]);
      if (first == 0) break;
      if (first == 0xE5) {
        pieces.clear();
        continue;
      }
      if (attributes == 0x0F) {
        pieces.push_back(e);
        continue;
      }
      ReadEntry entry;
      entry.shortName = e.substr(0, 11);
      entry.attributes = attributes;
      entry.cluster = FirstCluster(e);
      entry.caseFlags = static_cast<uint8_t>(e[12]);
      const uint8_t sum = Sum(entry.shortName);
      bool whole = !pieces.empty() && (static_cast<uint8_t>(pieces.front()[0]) & 0x40);
      std::u16string name;
      for (size_t k = 0; whole && k < pieces.size(); ++k) {
        const std::string& piece = pieces[pieces.size() - 1 - k];
        whole = (static_cast<uint8_t>(piece[0]) & 0x3F) == k + 1 && static_cast<uint8_t>(piece[13]) == sum;
        for (size_t o : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
          name.push_back(static_cast<char16_t>(static_cast<uint8_t>(piece[o]) | static_cast<uint8_t>(piece[o + 1]) << 8));
      }
      if (whole) entry.longName = name.substr(0, name.find(u'\0'));
      pieces.clear();
      if (first == '.' || (attributes & 0x08)) continue;
      out.push_back(entry);
    }
    return out;
  }

  std::string bytes_;
  uint32_t sectorSize_ = 512, perCluster_ = 1;
  bool fat32_ = false;
  size_t fatStart_ = 0, rootStart_ = 0, rootBytes_ = 0, dataStart_ = 0;
  uint32_t rootCluster_ = 0;
};

// Why these 11 bytes are no valid stored short name; empty when they are.
std::string ShortNameFault(const std::string& name11) {
  if (name11.size() != 11) return "not 11 bytes";
  if (name11[0] == ' ') return "starts with a space";
  for (size_t i = 0; i < 11; ++i) {
    const uint8_t b = static_cast<uint8_t>(name11[i]);
    if (b == 0x05 && i == 0) continue;
    if (b < 0x20 || b == 0x7F) return "control byte " + std::to_string(b);
    if (std::string("\"*+,./:;<=>?[\\]|").find(static_cast<char>(b)) != std::string::npos)
      return std::string("reserved character ") + static_cast<char>(b);
    if (b >= 'a' && b <= 'z') return "lower case";
  }
  return std::string();
}

// The name an entry shows: its long name, else its short name with the
// case flags (ASCII only here: so are the table's short-only names).
std::string ShownName(const ReadEntry& e) {
  if (!e.longName.empty()) return TestSupport::Utf8(e.longName);
  auto trim = [](std::string t, bool lower) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (lower) std::transform(t.begin(), t.end(), t.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return t;
  };
  const std::string base = trim(e.shortName.substr(0, 8), e.caseFlags & 0x08);
  const std::string ext = trim(e.shortName.substr(8), e.caseFlags & 0x10);
  return ext.empty() ? base : base + "." + ext;
}

// The table of names: past the code page (CJK, one of two characters,
// emoji), accented Latin, 8 and 9 characters, case, reserved characters,
// leading dots and spaces, and eleven names that shorten alike (the nine
// numeric tails, then the hexadecimal form).
std::vector<std::string> NameTable() {
  std::vector<std::string> names = {
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",                          // 日本語
      "\xE6\x97\xA5\xE6\x9C\xAC",                                      // 日本
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x90\x8D.txt",  // 日本語の名.txt
      "caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9.txt",                          // café résumé.txt
      "\xC3\x89T\xC3\x89.TXT",                                         // ÉTÉ.TXT
      "\xF0\x9F\x98\x80 smile.txt",                                    // 😀 smile.txt
      "ABCDEFGH", "eightchr", "ABCDEFGHI", "ninechars.txt",
      "MixedCase.Txt", "lower.txt", "UPPER.TXT",
      "a+b,c;d=e[f].txt", " leading space.txt", ".leading dot", "..two dots.txt",
  };
  for (int i = 1; i <= 11; ++i) names.push_back("Collide Name " + std::to_string(i) + ".txt");
  return names;
}

// What each file of the table holds.
std::string Content(const std::string& name) { return "the file named " + name + "\n"; }

// mtools 4.0.32 keeps a long name's characters in 16 bits: it cannot show
// (or write) one past U+FFFF, so such a name is read back by its short name
// and its long name checked from the pieces alone.
bool MtoolsShows(const std::string& name) { return name.find('\xF0') == std::string::npos; }

// mtools takes "[" as a wildcard: such a name is fetched by its short name.
bool MtoolsFetches(const std::string& name) { return MtoolsShows(name) && name.find('[') == std::string::npos; }

std::string ShortShown(const std::string& name11) {
  std::string base = name11.substr(0, 8), ext = name11.substr(8);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

// The whole table goes in by put -R (a file of each name in /Tree, a folder
// of each name in /Tree/Folders); a few go into the root, FAT16's fixed one
// too, by put and mkdir. Every directory's stored entries must have valid,
// unique short names and show every name exactly; fsck.fat, mdir and mcopy
// and the host's own ls agree.
TEST_F(HostFatFiles, NamesPastTheCodePageAndCaseGetValidShortNamesAndTheirLongNames) {
  const std::vector<std::string> names = NameTable();
  const std::string tree = dir_ / "tree";
  std::filesystem::create_directories(std::filesystem::path(tree) / "Folders");
  for (const std::string& name : names) {
    std::ofstream(std::filesystem::path(tree) / name, std::ios::binary) << Content(name);
    std::filesystem::create_directory(std::filesystem::path(tree) / "Folders" / name);
  }
  const std::vector<std::string> rootFiles = {names[0], names[5], "Collide Name 1.txt", "Collide Name 2.txt"};
  const std::vector<std::string> rootFolders = {names[1], names[3], "MixedCase.Txt"};
  const std::set<std::string> before{"Readme.TXT", "a long name with spaces.text",
                                     "gr\xC3\xBC\xC3\x9F" "e with a long name.txt", "empty", "Sub Dir"};
  for (const Part& p : kParts) {
    SCOPED_TRACE(p.fs);
    const RunResult put = Files(p, "put", {"-R", tree, "/Tree", "--commit"});
    ASSERT_EQ(put.status, 0) << put.err;
    for (const std::string& name : rootFiles) {
      const std::string local = dir_ / "one";
      std::ofstream(local, std::ios::binary) << Content(name);
      const RunResult r = Files(p, "put", {local, "/" + name, "--commit"});
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    for (const std::string& name : rootFolders) {
      const RunResult r = Files(p, "mkdir", {"/" + name, "--commit"});
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    EXPECT_EQ(FsckComplaints(p), "");

    // The entries as stored, directory by directory.
    const FatReader reader(image_, p.start * 512, p.sectors * 512);
    std::set<std::string> inRoot(before.begin(), before.end());
    inRoot.insert("Tree");
    inRoot.insert(rootFiles.begin(), rootFiles.end());
    inRoot.insert(rootFolders.begin(), rootFolders.end());
    std::set<std::string> inTree(names.begin(), names.end());
    inTree.insert("Folders");
    const std::set<std::string> inFolders(names.begin(), names.end());
    std::map<std::string, std::string> shortInTree;
    const struct {
      const char* shown;
      std::vector<std::u16string> path;
      const std::set<std::string>& expected;
    } dirs[] = {{"/", {}, inRoot}, {"/Tree", {u"Tree"}, inTree}, {"/Tree/Folders", {u"Tree", u"Folders"}, inFolders}};
    for (const auto& d : dirs) {
      SCOPED_TRACE(d.shown);
      std::set<std::string> shortNames, shown;
      for (const ReadEntry& e : reader.Dir(d.path)) {
        EXPECT_EQ(ShortNameFault(e.shortName), "") << ShownName(e);
        EXPECT_TRUE(shortNames.insert(e.shortName).second) << "short name twice: " << e.shortName;
        shown.insert(ShownName(e));
        if (d.path.size() == 1) shortInTree[ShownName(e)] = e.shortName;
      }
      EXPECT_EQ(shown, d.expected);
    }
    // Only the names that are their own 8.3 name go without a long name.
    for (const auto& [name, stored] : shortInTree)
      EXPECT_EQ(ShortShown(stored) == name, name == "ABCDEFGH" || name == "UPPER.TXT") << name;

    // mdir lists the long names; mcopy reads every file back.
    const std::set<std::string> listed = MdirPaths(p);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      if (MtoolsShows(name)) {
        EXPECT_EQ(listed.count("Tree/" + name), 1u);
        EXPECT_EQ(listed.count("Tree/Folders/" + name), 1u);
      }
      const std::string asked = MtoolsFetches(name) ? name : ShortShown(shortInTree[name]);
      const std::string back = dir_ / "back";
      std::remove(back.c_str());
      const RunResult copied = Mtool(p, "mcopy", {"-n", "::/Tree/" + asked, back});
      EXPECT_EQ(copied.status, 0) << copied.err;
      std::ifstream in(back, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), Content(name));
    }
    for (const std::string& name : rootFolders) EXPECT_EQ(listed.count(name), 1u) << name;
    for (const std::string& name : rootFiles)
      if (MtoolsShows(name)) EXPECT_EQ(Mtool(p, "mtype", {"::/" + name}).out, Content(name)) << name;

    // The host's own ls names each entry as it was given.
    const std::set<std::string> ours = ListedPaths(p);
    for (const std::string& name : names) {
      EXPECT_EQ(ours.count("Tree/" + name), 1u) << name;
      EXPECT_EQ(ours.count("Tree/Folders/" + name), 1u) << name;
    }
    for (const std::string& name : rootFiles) EXPECT_EQ(ours.count(name), 1u) << name;
    for (const std::string& name : rootFolders) EXPECT_EQ(ours.count(name), 1u) << name;
  }
}

// short-name takes only what a short entry may hold: characters past the
// code page, reserved ones and a leading space are refused with nothing
// written; a valid name lands where mshortname reads it. The rule is the
// same on every FAT width: FAT32 alone.
TEST_F(HostFatFiles, ShortNamesTheVolumeCannotHoldAreRefused) {
  const Part& p = kParts[1];
  for (const char* bad : {"\xE6\x97\xA5\xE6\x9C\xAC.TXT", "A+B.TXT", "A[1].TXT", " LEAD.TXT", "A\x7F" "B"}) {
    SCOPED_TRACE(bad);
    const size_t before = Digest();
    const RunResult r = Files(p, "short-name", {"/a long name with spaces.text", bad, "--commit"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Digest(), before);
  }
  const RunResult good = Files(p, "short-name", {"/a long name with spaces.text", "CHOSEN.TXT", "--commit"});
  EXPECT_EQ(good.status, 0) << good.err;
  const RunResult shown = Mtool(p, "mshortname", {"::/a long name with spaces.text"});
  EXPECT_NE(shown.out.find("CHOSEN.TXT"), std::string::npos) << shown.out << shown.err;
  EXPECT_EQ(FsckComplaints(p), "");
}

}  // namespace
