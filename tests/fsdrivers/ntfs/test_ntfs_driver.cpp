// The NTFS driver over volumes made by mkntfs and filled by wimapply from a
// test tree: every entry's name, kind, record, size and link count against
// fls, ntfsls and ntfsinfo, every file's bytes against ntfscat; the mount
// checks, link targets and entry kinds as tables.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <ctime>

#include "common/endian.h"
#include "common/mutex.h"
#include "common/text.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_reparse.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/fsdrivers/refs/support/sparse_digest.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/test_utf8.h"

namespace {

using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;

using TestSupport::Utf8;

// The generator is seeded, so a given size and seed yield the same bytes on each run. About one
// byte in seven is random and the others repeat one letter chosen by the seed: seed 1 gives 'b',
// and seed 27 gives 'b' again.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 'a' + seed % 26);
  return b;
}

// The test tree: names beyond ASCII and of 255 units, names equal but for
// case in separate folders, hard and symbolic links, a sparse file and,
// with `bulk`, 5,000 files in one folder.
void MakeTree(const std::string& t, bool bulk) {
  namespace fs = std::filesystem;
  // The folders come first, because the files below are written straight into them. "upper/Case"
  // and "lower/CASE" need separate parents, so that the tree holds no two names in one folder that
  // differ in case alone.
  fs::create_directories(t + "/names");
  fs::create_directories(t + "/upper");
  fs::create_directories(t + "/lower/deeper");
  NtfsTest::WriteWholeFile(t + "/small.txt", {'h', 'i'});
  NtfsTest::WriteWholeFile(t + "/random.bin", Pattern(300000, 1));
  NtfsTest::WriteWholeFile(t + "/names/caf\xc3\xa9", Pattern(10, 2));
  NtfsTest::WriteWholeFile(t + "/names/\xe5\x90\x8d\xe5\x89\x8d", Pattern(5000, 3));
  // This character lies outside the basic plane, so its four UTF-8 bytes become a surrogate pair,
  // two units, in an NTFS name.
  NtfsTest::WriteWholeFile(t + "/names/smile-\xf0\x9f\x98\x80", Pattern(700, 4));
  NtfsTest::WriteWholeFile(t + "/names/" + std::string(255, 'L'), Pattern(9000, 5));
  NtfsTest::WriteWholeFile(t + "/upper/Case", Pattern(100, 6));
  NtfsTest::WriteWholeFile(t + "/lower/CASE", Pattern(200, 7));
  NtfsTest::WriteWholeFile(t + "/lower/deeper/empty", {});
  // The assertions here end MakeTree alone, and a caller goes on after a failure. The hard link
  // gives "random.bin" a second name, which the link count check expects as 2.
  ASSERT_EQ(link((t + "/random.bin").c_str(), (t + "/names/hard").c_str()), 0);
  ASSERT_EQ(symlink("small.txt", (t + "/link").c_str()), 0);
  {
    FILE* f = std::fopen((t + "/sparse").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Seeking past the end before writing leaves a hole of 3 MiB, then six bytes. The truncate
    // below extends the file to 6 MiB, so there is a second hole after the data.
    std::fseek(f, 3 << 20, SEEK_SET);
    std::fwrite("island", 1, 6, f);
    std::fclose(f);
    ASSERT_EQ(truncate((t + "/sparse").c_str(), 6 << 20), 0);
  }
  if (bulk) {
    fs::create_directories(t + "/bulk");
    // Sizes cycle through 0, 100, 200, 300 and 400 bytes, so file-0 is empty and file-4 has 400
    // bytes. The index is the seed too, which makes neighbours differ in content.
    for (int i = 0; i < 5000; ++i)
      NtfsTest::WriteWholeFile(t + "/bulk/file-" + std::to_string(i), Pattern(static_cast<size_t>(i % 5) * 100, i));
  }
}

// One volume to make. Sector, cluster and size are all in bytes, as mkntfs and truncate take them;
// the initializer of `filler` lets a layout leave it out.
struct Layout {
  uint32_t sector;
  uint32_t cluster;
  uint64_t size;
  bool bulk;
  // Bytes of a file that leaves the volume nearly full.
  uint64_t filler = 0;
};

// A bare volume, filled from the tree.
std::string MakeImage(const TempDir& dir, const Layout& l, const std::string& label = "") {
  // Tree, archive and image are named by sector and cluster, so two layouts that share both need
  // separate temporary folders.
  const std::string name = std::to_string(l.sector) + "-" + std::to_string(l.cluster);
  const std::string tree = dir / ("tree" + name);
  MakeTree(tree, l.bulk);
  if (l.filler) NtfsTest::WriteWholeFile(tree + "/filler", Pattern(static_cast<size_t>(l.filler), 12));
  const std::string wim = dir / (name + ".wim");
  // The checks are EXPECT and not ASSERT because this function returns a value, and a fatal
  // assertion can only return from a void function. A failed tool is reported and the path still
  // comes back.
  EXPECT_EQ(RunProgram({"wimcapture", tree, wim}).status, 0);
  const std::string image = dir / (name + ".img");
  // truncate makes a file of holes, so even the 64 GiB layout takes up little space on the host.
  EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(l.size), image}).status, 0);
  std::vector<std::string> mk = {"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(l.sector), "-c",
                                 std::to_string(l.cluster)};
  if (!label.empty()) mk.insert(mk.end(), {"-L", label});
  // The image path goes in after the options, since mkntfs reads a further plain argument after
  // the device as a sector count.
  mk.push_back(image);
  const auto made = RunProgram(mk);
  EXPECT_EQ(made.status, 0) << made.err;
  // wimapply writes image 1 of the archive straight into the unmounted volume, so this step needs
  // neither FUSE nor root rights.
  const auto applied = RunProgram({"wimapply", wim, "1", image});
  EXPECT_EQ(applied.status, 0) << applied.err;
  return image;
}

// The driver over a file; every call holds its object mutex as the
// framework does.
struct Mounted {
  Mounted(const std::string& image, uint32_t sector, bool writable = false) {
    TestSupport::FileSimpleDisk::Options o;
    o.sectorSize = sector;
    o.writable = writable;
    o.logRequests = false;
    disk = std::make_unique<TestSupport::FileSimpleDisk>(image, o);
    // The driver is given its length in sectors of the size passed in, so `sector` has to match
    // the one mkntfs used. A partial sector at the end is dropped by the division.
    const uint64_t sectors = std::filesystem::file_size(image) / sector;
    driver = new ntfs::NTFSDriver(disk.get(), 0, sectors, 0x81A, nullptr, nullptr, 0);
    // This reference is the one the destructor gives back.
    driver->AddRef();
  }
  // The body runs before the members are destroyed, so the driver is released while the disk it
  // was given still exists. Locks and objects taken from the driver must be gone by then; tests
  // get this by declaring them after the Mounted.
  ~Mounted() {
    driver->Release();
  }
  // The cast yields null when the driver hands back nothing or an object of another class, so Walk
  // checks the result before using it.
  ntfs::NTFSDirectory* Dir(const std::u16string& path) {
    return dynamic_cast<ntfs::NTFSDirectory*>(driver->GetDirectoryObject(path));
  }
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  ntfs::NTFSDriver* driver;
};

// What the driver's listing says of one entry. `record` is the bare record number, `modification`
// is in milliseconds, and `parent` and `leaf` keep the UTF-16 names so that ReadFile can open the
// entry again.
struct Listed {
  uint64_t record;
  bool directory;
  uint64_t size;
  uint32_t links;
  uint32_t kind;
  uint64_t modification;
  std::u16string parent, leaf;
};

// Fills `out` depth first, keyed by full UTF-8 path. The failed assertion for a folder that cannot
// be had returns from that level only, and the walk of its siblings continues.
void Walk(Mounted& m, const std::u16string& path, std::map<std::string, Listed>& out) {
  ntfs::NTFSDirectory* d = m.Dir(path);
  ASSERT_NE(d, nullptr);
  DirectoryUse use(d);
  std::unique_ptr<FileSystemDriver::IteratorObject> it(d->CreateIterator());
  std::vector<std::u16string> children;
  // A new iterator already stands on its first entry, so Next comes after the body. A null
  // iterator means a folder without entries.
  for (bool more = it != nullptr; more; more = it->Next()) {
    const std::u16string name = it->GetName();
    // The root is a special case so that its children become "/names" and not "//names".
    const std::u16string full = (path == u"/" ? u"/" : path + u"/") + name;
    // Kinds from 0x80 up count as folders. The symbolic link in the tree has kind 5, so the walk
    // lists it and does not descend.
    const bool directory = it->GetKind() >= 0x80;
    // A file id carries a sequence number above the record number. The mask removes it, because
    // the tools are asked by record number and fls is compared on it.
    out[Utf8(full)] = {it->GetFileId() & ntfs::kRecordNumberMask, directory, it->GetSize(), it->GetLinkCount(),
                       it->GetKind(), it->GetModificationTime(), path, name};
    if (directory) children.push_back(full);
  }
  // Subfolders are gathered first and the iterator is freed before the recursion, so no iterator
  // stays open at the levels above.
  it.reset();
  for (const auto& c : children) Walk(m, c, out);
}

// Reads a whole file through the driver. The file object is declared after the DirectoryUse and so
// is destroyed before it.
std::vector<uint8_t> ReadFile(Mounted& m, const std::u16string& dir, const std::u16string& leaf) {
  ntfs::NTFSDirectory* d = m.Dir(dir);
  DirectoryUse use(d);
  std::unique_ptr<FileSystemDriver::FileObject> f(d->OpenFile(leaf));
  std::vector<uint8_t> bytes(static_cast<size_t>(f->GetSize()));
  // Odd piece sizes cross clusters and compression units.
  for (uint64_t at = 0; at < bytes.size();) {
    uint32_t done = 0;
    // A file of 300,000 bytes is read as three pieces of 77,777 and a last one of 66,669. An empty
    // file never enters the loop.
    f->ReadAt(bytes.data() + at, at, static_cast<uint32_t>(std::min<uint64_t>(77777, bytes.size() - at)), &done);
    EXPECT_GT(done, 0u);
    // Without this a read that returns nothing would loop forever. The rest of the buffer stays
    // zero.
    if (done == 0) break;
    at += done;
  }
  return bytes;
}

class NtfsDriverImages : public ::testing::TestWithParam<Layout> {};

TEST_P(NtfsDriverImages, ListingsAndContentsMatchTheTools) {
  const Layout l = GetParam();
  TempDir dir("ntfs-driver");
  const std::string image = MakeImage(dir, l, "TESTVOL");
  // The digest is taken before the mount and compared after the driver is gone, so a write made
  // while listing, reading or unmounting would show.
  const std::string before = RefsTestImage::SparseDigest(image);
  // Declared outside the block because the bulk check at the end uses it after the driver has been
  // released.
  std::map<std::string, Listed> mine;
  {
    Mounted m(image, l.sector);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    Walk(m, u"/", mine);

    // fls: every entry with its record and kind (system files and the
    // orphan folder are not entries of the tree).
    std::istringstream fls(ToolOutput({"fls", "-r", "-p", "-b", std::to_string(l.sector), image}));
    std::map<std::string, std::pair<uint64_t, bool>> tool;
    // Matches lines such as "r/r 64-128-1:", a tab and "small.txt". Group 1 is the entry's type,
    // group 3 the record and group 4 the path. A line whose number lacks the three parts is passed
    // over.
    const std::regex line(R"(^(\S)/(\S) \*? ?(\d+)-\d+-\d+:\t(.*)$)");
    for (std::string s; std::getline(fls, s);) {
      std::smatch mt;
      if (!std::regex_match(s, mt, line)) continue;
      const std::string path = "/" + mt[4].str();
      // Paths starting with "/$" are system files, and a colon marks a named stream, which fls
      // prints as a line of its own. The driver lists neither.
      if (path.rfind("/$", 0) == 0 || path.find(':') != std::string::npos) continue;
      tool[path] = {std::stoull(mt[3]), mt[1] == "d"};
    }
    // Equal counts together with a match for each fls entry prove that both sets are the same, so
    // no search in the other direction is needed.
    ASSERT_EQ(mine.size(), tool.size());
    for (const auto& t : tool) {
      auto it = mine.find(t.first);
      ASSERT_NE(it, mine.end()) << t.first;
      EXPECT_EQ(it->second.record, t.second.first) << t.first;
      EXPECT_EQ(it->second.directory, t.second.second) << t.first;
    }

    // ntfsls: sizes per folder.
    std::istringstream ls(ToolOutput({"env", "TZ=UTC", "ntfsls", "-R", "-l", "-a", "-p", "/", image}));
    std::string folder;
    uint32_t sized = 0;
    for (std::string s; std::getline(ls, s);) {
      // A line ending in a colon names the folder to which the rows after it belong.
      if (!s.empty() && s.back() == ':') {
        folder = s.substr(0, s.size() - 1);
        continue;
      }
      std::istringstream row(s);
      uint64_t size;
      std::string month, day, time, year, name;
      // The name is taken as the rest of the line, so spaces within it survive. Lines that do not
      // start with a size and a date are skipped.
      if (!(row >> size >> month >> day >> time >> year) || !std::getline(row >> std::ws, name)) continue;
      if (name == "." || name == "..") continue;
      const std::string path = (folder == "/" ? "/" : folder + "/") + name;
      auto it = mine.find(path);
      if (it == mine.end()) continue;
      ++sized;
      // Folder sizes are left out of the comparison; the time below is checked for folders as
      // well.
      if (!it->second.directory) EXPECT_EQ(it->second.size, size) << path;
      // The modification time to the minute, as ntfsls prints it.
      const time_t seconds = static_cast<time_t>(it->second.modification / 1000);
      struct tm utc {};
      gmtime_r(&seconds, &utc);
      char shown[32];
      std::strftime(shown, sizeof shown, "%b %d %H:%M %Y", &utc);
      char theirs[32];
      // The day passes through a number so that "5" and "05" both become "05", the form %d has in
      // strftime.
      std::snprintf(theirs, sizeof theirs, "%s %02d %s %s", month.c_str(), std::stoi(day), time.c_str(), year.c_str());
      EXPECT_EQ(std::string(shown), std::string(theirs)) << path;
    }
    // Guards against a parser that matches nothing, which would let the loop pass without a
    // comparison. At most ten listed entries may go without a row.
    EXPECT_GE(sized + 10, mine.size());

    // Link counts and times of the files outside the bulk folder.
    for (const auto& e : mine) {
      // The tool is started once per file, so the 5,000 bulk files are left out.
      if (e.second.directory || e.first.rfind("/bulk/", 0) == 0) continue;
      const std::string info = ToolOutput({"ntfsinfo", "-i", std::to_string(e.second.record), image});
      std::smatch mt;
      ASSERT_TRUE(std::regex_search(info, mt, std::regex(R"(Number of Hard Links:\s+(\d+))"))) << e.first;
      EXPECT_EQ(e.second.links, std::stoul(mt[1])) << e.first;
    }
    // "random.bin" has its own name and "names/hard". The symbolic link must come out as kind 5,
    // the value by which the content loop skips it.
    EXPECT_EQ(mine.at("/random.bin").links, 2u);
    EXPECT_EQ(mine.at("/link").kind, 5u);

    // Contents: every file outside the bulk folder, a sample inside it.
    std::mt19937 rng(l.cluster);
    for (const auto& e : mine) {
      if (e.second.directory || e.second.kind == 5) continue;
      // The draw happens for bulk files alone, thanks to the short circuit, and keeps about one in
      // 200, some 25 of the 5,000.
      if (e.first.rfind("/bulk/", 0) == 0 && rng() % 200 != 0) continue;
      // This `mine` hides the map inside the loop body; the loop already holds its reference to
      // the map. Comparing digests keeps a failure message short.
      const std::string mine = Sha256(ReadFile(m, e.second.parent, e.second.leaf));
      EXPECT_EQ(mine, Sha256(ToolOutput({"ntfscat", "-f", "-i", std::to_string(e.second.record), image}))) << e.first;
      // icat gives a second, independent reading of the same record for files outside the bulk
      // folder, apart from the sparse one.
      if (e.first.rfind("/bulk/", 0) != 0 && e.first != "/sparse")
        EXPECT_EQ(mine, Sha256(ToolOutput({"icat", "-b", std::to_string(l.sector), image,
                                           std::to_string(e.second.record)})))
            << e.first;
    }

    // Label and free space as ntfsinfo -m gives them.
    char16_t label[64];
    m.driver->GetVolumeLabel(label, 64);
    EXPECT_EQ(Utf8(label), "TESTVOL");
    const std::string volume = ToolOutput({"ntfsinfo", "-m", image});
    std::smatch mt;
    ASSERT_TRUE(std::regex_search(volume, mt, std::regex(R"(Free Clusters:\s+(\d+))")));
    uint64_t total = 0, free = 0, available = 0;
    m.driver->GetSpaceInfo(&total, &free, &available);
    // ntfsinfo counts clusters and the driver counts bytes: 100 free clusters of 4096 are 409,600
    // bytes.
    EXPECT_EQ(free, std::stoull(mt[1]) * l.cluster);
    EXPECT_EQ(available, free);
    // The 10 MiB filler on the 16 MiB volume must leave less than a fifth free, about 3.2 MiB,
    // which proves that the volume really is nearly full.
    if (l.filler) EXPECT_LT(free, total / 5);
    // The disk was opened with `writable` off, so this flag does not simply mirror that option.
    EXPECT_FALSE(m.driver->ReadOnly());
  }
  if (l.bulk) {
    EXPECT_EQ(mine.count("/bulk/file-4999"), 1u);
  }
  EXPECT_EQ(RefsTestImage::SparseDigest(image), before);
}

// The first layout has the filler and the second the bulk folder. The others vary sector and
// cluster, up to 64 GiB, where byte offsets need more than 32 bits. That size needs the `ull`
// suffix, as 64 << 30 overflows an int.
INSTANTIATE_TEST_SUITE_P(Layouts, NtfsDriverImages,
                         ::testing::Values(Layout{512, 512, 16 << 20, false, 10 << 20}, Layout{512, 4096, 64 << 20, true},
                                           Layout{512, 65536, 64 << 20, false},
                                           Layout{4096, 4096, 64 << 20, false},
                                           Layout{4096, 65536, 1ull << 30, false},
                                           Layout{512, 4096, 64ull << 30, false}));

// ---- the mount's checks, on the boot sector of a real volume

TEST(NtfsDriverMount, BootSectorCases) {
  TempDir dir("ntfs-boot");
  const std::string image = dir / "boot.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  const std::vector<uint8_t> disk = NtfsTest::ReadWholeFile(image);
  const std::vector<uint8_t> boot(disk.begin(), disk.begin() + 512);
  const uint64_t region = disk.size() / 512;
  // One change to the boot sector: `bytes` overwrite it from offset `at`, and `regionCut` shortens
  // the region by that many sectors. No bytes and no cut leave it as made.
  struct Case {
    const char* what;
    uint32_t at;
    std::vector<uint8_t> bytes;
    uint64_t regionCut;
    uint32_t recordSize;  // 0: refused
  };
  // The size bytes at 0x40 and 0x44 are signed: a positive value counts clusters, a negative one
  // is a power of two. 0xF6 is -10, so 1024 bytes; 0x01 is one cluster, 4096; 0xDF is -33, so
  // 2^33. In "table past 2^32 clusters" the low 32 bits are 4, so a value cut to 32 bits would
  // look plausible.
  const Case cases[] = {
      {"as made", 0, {}, 0, 1024},
      {"records of 2^10", 0x40, {0xF6}, 0, 1024},
      {"records of 2^9", 0x40, {0xF7}, 0, 512},
      {"records of 2^16", 0x40, {0xF0}, 0, 65536},
      {"records of 2^8", 0x40, {0xF8}, 0, 0},
      {"records byte 0", 0x40, {0x00}, 0, 0},
      {"records of one cluster", 0x40, {0x01}, 0, 4096},
      {"3 sectors per cluster", 0x0D, {3}, 0, 0},
      {"0 sectors per cluster", 0x0D, {0}, 0, 0},
      {"equal tables", 0x38, {4, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"no mirror", 0x38, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"table past the volume", 0x30, {0, 0, 0, 0, 1, 0, 0, 0}, 0, 0},
      {"table past 2^32 clusters", 0x30, {4, 0, 0, 0, 0, 1, 0, 0}, 0, 0},
      {"region one sector short", 0, {}, 1, 0},
      {"index buffer byte 0", 0x44, {0}, 0, 0},
      {"index buffer below a sector", 0x44, {0xF8}, 0, 0},
      {"index buffer beyond 32 bits", 0x44, {0xDF}, 0, 0},
      {"index buffer of one cluster", 0x44, {0x01}, 0, 1024},
      {"signature", 0x1FE, {0x55, 0x55}, 0, 0},
      {"signature byte swapped", 0x1FE, {0xAA, 0x55}, 0, 0},
      {"OEM name", 3, {'N', 'T', 'F', 'X'}, 0, 0},
      {"OEM name lower case", 3, {'N', 'T', 'F', 's'}, 0, 0},
      {"OEM name without its padding", 7, {0}, 0, 0},
  };
  TestSupport::FileSimpleDisk device(image, 512, false);
  uint32_t key = 0x6E7B0000;
  // The whole clusters the volume must hold.
  const uint64_t held = Common::GetLE64(boot.data() + 0x28) / 8 * 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so changes do not add up.
    std::vector<uint8_t> b = boot;
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.at);
    const uint64_t length = c.regionCut ? held - c.regionCut : region;
    if (c.recordSize == 0) {
      // The check throws its error code while the factory, called outside CodeOf, has to answer
      // with null. Each Create gets a new key.
      EXPECT_EQ(CodeOf([&] { ntfs::CheckBootSector(b.data(), 512, length); }), 0x4000Du);
      // The probe's factory over the intact volume goes by the sector given.
      EXPECT_EQ(ntfs::NTFSDriver::Create(&device, 0, length, ++key, b.data(), nullptr, 0), nullptr);
    } else {
      EXPECT_EQ(ntfs::CheckBootSector(b.data(), 512, length).recordSize, c.recordSize);
    }
  }
  // A region longer than the volume is accepted, and the driver mounts.
  EXPECT_EQ(ntfs::CheckBootSector(boot.data(), 512, region * 2).recordSize, 1024u);
  FileSystemMountHandler* taken = ntfs::NTFSDriver::Create(&device, 0, region, ++key, boot.data(), nullptr, 0);
  ASSERT_NE(taken, nullptr);
  taken->AddRef();
  taken->Release();
  Mounted m(image, 512);
  EXPECT_EQ(std::string(m.driver->GetFileSystemName()), "NTFS");
  EXPECT_FALSE(m.driver->ReadOnly());
  // A label asked with room for the terminator only is empty.
  char16_t one[1] = {u'x'};
  // The size counts units including the terminator. The 'x' put there beforehand shows that the
  // call really wrote.
  m.driver->GetVolumeLabel(one, 1);
  EXPECT_EQ(one[0], u'\0');
}

TEST(NtfsDriverMount, SystemFilesHiddenUntilTheFlagClears) {
  TempDir dir("ntfs-sypr");
  const Layout l{512, 4096, 16 << 20, false};
  const std::string image = MakeImage(dir, l);
  Mounted m(image, 512);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  ntfs::NTFSDirectory* root = m.Dir(u"/");
  DirectoryUse use(root);
  // Byte 4 of the request tells asking (0) from setting (1), and byte 5 holds the flag, 1 meaning
  // that system files are hidden.
  uint32_t request[4] = {0x52505953, 0, 0, 0};  // "SYPR", asking
  m.driver->Control(request);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(request)[5], 1);
  // The caller owns what OpenFile returns, so the delete frees it if the call does not throw. A
  // hidden file gives the same code as a missing name, 0x40011.
  EXPECT_EQ(CodeOf([&] { delete root->OpenFile(u"$MFT"); }), 0x40011u);
  // The listing never shows system files, whatever the flag.
  std::set<std::u16string> names;
  std::unique_ptr<FileSystemDriver::IteratorObject> it(root->CreateIterator());
  for (bool more = it != nullptr; more; more = it->Next()) names.insert(it->GetName());
  EXPECT_EQ(names.count(u"$MFT"), 0u);
  EXPECT_EQ(names.count(u"small.txt"), 1u);
  reinterpret_cast<uint8_t*>(request)[4] = 1;
  // Byte 5 still holds the 1 from the answer, so it is cleared to make this request switch the
  // hiding off.
  reinterpret_cast<uint8_t*>(request)[5] = 0;
  m.driver->Control(request);
  std::unique_ptr<FileSystemDriver::FileObject> mft(root->OpenFile(u"$MFT"));
  EXPECT_GT(mft->GetSize(), 16u * 1024);
  // Opening the same file again gives the same object.
  FileSystemDriver::FileObject* again = root->OpenFile(u"$MFT");
  EXPECT_EQ(again, mft.get());
  // A file is not a folder, a missing name is missing, both case-blind.
  EXPECT_EQ(CodeOf([&] { root->LookupDirectory(u"small.txt"); }), 0x40007u);
  EXPECT_EQ(CodeOf([&] { root->LookupDirectory(u"absent"); }), 0x40011u);
  EXPECT_NE(root->LookupDirectory(u"NAMES"), 0u);
}

// ---- tables of the pure parts

TEST(NtfsDriverEntries, KindsAndLinkTargets) {
  // Attribute 0x10000000 marks a folder and 0x400 a reparse point. The same symbolic link tag
  // gives 5 on a file and 151 on a folder, while tag 0x80000017 leaves the plain kinds 0 and 128.
  struct Kind {
    uint32_t attributes, tag, kind;
  } kinds[] = {
      {0, 0, 0},
      {0x10000000, 0, 128},
      {0x400, 0xA000000C, 5},
      {0x10000400, 0xA000000C, 151},
      {0x10000400, 0xA0000003, 150},
      {0x400, 0x80000009, 154},
      {0x10000400, 0x80000017, 128},
      {0x400, 0x80000017, 0},
  };
  for (const Kind& k : kinds) EXPECT_EQ(ntfs::EntryKind(k.attributes, k.tag), k.kind) << std::hex << k.tag;

  // Reparse data: tag, data length, then offsets of the substitute and print
  // names and (for symbolic links) the flags before the path buffer.
  auto data = [](uint32_t tag, const std::u16string& name, uint32_t flags, int32_t offsetShift = 0,
                 int32_t lengthShift = 0) {
    // A symbolic link has four bytes of flags before its path buffer, hence 20 and not 16.
    const uint32_t pathAt = tag == ntfs::kTagSymbolicLink ? 20 : 16;
    std::vector<uint8_t> d(pathAt + name.size() * 2, 0);
    Common::PutLE32(d.data(), tag);
    Common::PutLE16(d.data() + 4, static_cast<uint16_t>(d.size() - 8));
    Common::PutLE16(d.data() + 8, static_cast<uint16_t>(offsetShift));
    // Offset and length are in bytes, the offset counted from the path buffer. A shift of 2
    // reaches one unit past the data, and a shift of -1 makes the length odd. The print name's
    // fields stay zero.
    Common::PutLE16(d.data() + 10, static_cast<uint16_t>(name.size() * 2 + lengthShift));
    if (tag == ntfs::kTagSymbolicLink) Common::PutLE32(d.data() + 16, flags);
    for (size_t i = 0; i < name.size(); ++i) Common::PutLE16(d.data() + pathAt + 2 * i, name[i]);
    return d;
  };
  struct Target {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t code;
    std::u16string text;
  } targets[] = {
      {"junction to a folder", data(ntfs::kTagMountPoint, u"\\??\\C:\\data", 0), 0, u"C:\\data"},
      {"junction to a drive", data(ntfs::kTagMountPoint, u"\\??\\D:", 0), 0, u"D:\\"},
      {"junction to a volume", data(ntfs::kTagMountPoint, u"\\??\\Volume{1}\\", 0), 0, u"\\\\?\\Volume{1}\\"},
      {"absolute link", data(ntfs::kTagSymbolicLink, u"\\??\\C:\\a.txt", 0), 0, u"C:\\a.txt"},
      {"relative link", data(ntfs::kTagSymbolicLink, u"..\\a.txt", 1), 0, u"..\\a.txt"},
      {"absolute without its prefix", data(ntfs::kTagSymbolicLink, u"C:\\a", 0), 0x40007, u""},
      {"another tag", data(0x80000017, u"xx", 0), 0x40007, u""},
      {"name past the data", data(ntfs::kTagMountPoint, u"\\??\\C:\\", 0, 0, 2), 0x4000D, u""},
      {"name offset past the data", data(ntfs::kTagMountPoint, u"\\??\\C:\\", 0, 0x7FF0), 0x4000D, u""},
      {"odd length", data(ntfs::kTagSymbolicLink, u"\\??\\C:\\", 0, 0, -1), 0x4000D, u""},
      {"shorter than its header", std::vector<uint8_t>(10, 0), 0x4000D, u""},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.what);
    // The text starts non-empty so that the failing cases, which expect "", also prove that old
    // content is cleared on an error.
    std::u16string text = u"before";
    EXPECT_EQ(CodeOf([&] { ntfs::ParseLinkTarget(t.data.data(), static_cast<uint32_t>(t.data.size()), text); }),
              t.code);
    EXPECT_EQ(Utf8(text), Utf8(t.text));
  }
}

}  // namespace

namespace {

// ---- data forms: LZNT1 units, named streams and WOF chunks

TEST(NtfsDriverData, CompressedFilesAndNamedStreams) {
  TempDir dir("ntfs-driver-lznt1");
  const std::string image = dir / "c.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "32M", image}).status, 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  const std::string at = dir / "mnt";
  std::filesystem::create_directories(at);
  // With the xattr interface an attribute "user.side" set on a file becomes a named stream "side",
  // which the steps below rely on.
  const auto mounted = RunProgram({"ntfs-3g", "-o", "compression,streams_interface=xattr", image, at});
  if (mounted.status != 0) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << mounted.err;
  std::filesystem::create_directories(at + "/c");
  // 0x800 is the compressed attribute. It is set on the folder before the files are made, since
  // new files take it over from their folder.
  EXPECT_EQ(RunProgram({"setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00000800", at + "/c"}).status, 0);
  std::vector<uint8_t> text(200000);
  // The phrase has 18 characters, so the index never reaches its terminator.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("compressible text "[i % 18]);
  NtfsTest::WriteWholeFile(at + "/c/text", text);
  NtfsTest::WriteWholeFile(at + "/c/noise", Pattern(50000, 9));
  NtfsTest::WriteWholeFile(at + "/streams", {'m', 'a', 'i', 'n'});
  EXPECT_EQ(RunProgram({"setfattr", "-n", "user.side", "-v", "side stream", at + "/streams"}).status, 0);
  // A long name with a DOS name beside it: two names, one link.
  NtfsTest::WriteWholeFile(at + "/A long file name.txt", {'x'});
  const auto dos = RunProgram({"setfattr", "-n", "system.ntfs_dos_name", "-v", "ALONGF~1.TXT", at + "/A long file name.txt"});
  EXPECT_EQ(dos.status, 0) << dos.err;
  // The volume must be unmounted before the digest and the driver's mount, or data still held by
  // ntfs-3g could be missing from the image.
  auto un = RunProgram({"umount", at});
  if (un.status != 0) un = RunProgram({"fusermount", "-u", at});
  ASSERT_EQ(un.status, 0) << un.err;
  const std::string before = RefsTestImage::SparseDigest(image);
  Mounted m(image, 512);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  // Confirms that the file really was stored compressed; otherwise the read below would pass
  // without touching LZNT1.
  EXPECT_NE(ToolOutput({"ntfsinfo", "-F", "/c/text", image}).find("COMPRESSED"), std::string::npos);
  EXPECT_EQ(ReadFile(m, u"/c", u"text"), text);
  EXPECT_EQ(Sha256(ReadFile(m, u"/c", u"noise")),
            Sha256(ToolOutput({"ntfscat", "-f", image, "/c/noise"})));
  // A named stream is neither the file's data nor an entry of the folder.
  EXPECT_EQ(ReadFile(m, u"/", u"streams"), (std::vector<uint8_t>{'m', 'a', 'i', 'n'}));
  std::map<std::string, Listed> listed;
  Walk(m, u"/", listed);
  // The DOS name is no entry of its own.
  EXPECT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed.at("/A long file name.txt").links, 1u);
  // Shows that the DOS name is on the volume, so its absence from the listing is the driver's
  // doing.
  const std::string tool = ToolOutput({"ntfsls", "-x", "-p", "/", image});
  EXPECT_NE(tool.find("ALONGF~1.TXT"), std::string::npos) << tool;
  {
    ntfs::NTFSDirectory* root = m.Dir(u"/");
    DirectoryUse use(root);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetEntryIterator(u"a LONG file name.txt"));
    ASSERT_NE(it->GetShortName(), nullptr);
    EXPECT_EQ(Utf8(it->GetShortName()), "ALONGF~1.TXT");
    EXPECT_EQ(Utf8(it->GetName()), "A long file name.txt");
    std::unique_ptr<FileSystemDriver::IteratorObject> plain(root->GetEntryIterator(u"streams"));
    // An entry without a DOS name gives null and not an empty string.
    EXPECT_EQ(plain->GetShortName(), nullptr);
  }
  EXPECT_EQ(RefsTestImage::SparseDigest(image), before);
}

// A WOF file as the overlay leaves it: the unnamed stream sized but empty,
// the chunks in "WofCompressedData" (each stored as is, which a chunk that
// does not shrink is), and the provider's reparse data.
TEST(NtfsDriverData, WofFilesReadTheirChunksAndRefuseChanges) {
  TempDir dir("ntfs-driver-wof");
  const std::string image = dir / "w.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  const std::vector<uint8_t> original = Pattern(10000, 11);
  // 10,000 bytes make chunks of 4096, 4096 and 1808. The table stores where the second and third
  // start, counted from the table's end; the first is at 0 and has no entry, so two 4-byte offsets
  // are enough.
  std::vector<uint8_t> chunks(8, 0);
  Common::PutLE32(chunks.data(), 4096);
  Common::PutLE32(chunks.data() + 4, 8192);
  chunks.insert(chunks.end(), original.begin(), original.end());
  std::vector<uint8_t> reparse(24, 0);
  Common::PutLE32(reparse.data(), 0x80000017);
  // The length counts the 16 bytes after the header: four 32-bit fields, the last left 0, which
  // stands for the algorithm with 4096-byte chunks that the table above assumes.
  Common::PutLE16(reparse.data() + 4, 16);
  Common::PutLE32(reparse.data() + 8, 1);
  Common::PutLE32(reparse.data() + 12, 2);
  Common::PutLE32(reparse.data() + 16, 1);
  // The unnamed stream has the right size but holds zeros, so a read that took it in place of the
  // chunks would not match the pattern.
  NtfsTest::WriteWholeFile(dir / "sized", std::vector<uint8_t>(original.size(), 0));
  NtfsTest::WriteWholeFile(dir / "chunks", chunks);
  NtfsTest::WriteWholeFile(dir / "reparse", reparse);
  // This copy creates "/wof"; the next two add a stream and the reparse attribute, type 0xC0, to
  // that file, so it has to come first.
  ASSERT_EQ(RunProgram({"ntfscp", "-f", image, dir / "sized", "/wof"}).status, 0);
  ASSERT_EQ(RunProgram({"ntfscp", "-f", "-N", "WofCompressedData", image, dir / "chunks", "/wof"}).status, 0);
  ASSERT_EQ(RunProgram({"ntfscp", "-f", "-a", "0xC0", image, dir / "reparse", "/wof"}).status, 0);
  // A reparse point of another kind, without chunks: its data is unreachable.
  std::vector<uint8_t> link(24, 0);
  Common::PutLE32(link.data(), ntfs::kTagSymbolicLink);
  ASSERT_EQ(RunProgram({"ntfscp", "-f", image, dir / "sized", "/other"}).status, 0);
  NtfsTest::WriteWholeFile(dir / "link", link);
  ASSERT_EQ(RunProgram({"ntfscp", "-f", "-a", "0xC0", image, dir / "link", "/other"}).status, 0);
  TestSupport::FileSimpleDisk::Options o;
  // The disk accepts writes, so the refusals below come from the kind of file and not from a
  // read-only disk.
  o.writable = true;
  o.logRequests = false;
  auto disk = std::make_unique<TestSupport::FileSimpleDisk>(image, o);
  auto* driver = new ntfs::NTFSDriver(disk.get(), 0, (16u << 20) / 512, 0x81F, nullptr, nullptr, 0);
  driver->AddRef();
  {
    Common::MutexGuard lock(driver->ObjectMutex());
    auto* root = driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"wof"));
    ASSERT_EQ(f->GetSize(), original.size());
    // The buffer is 100 bytes too long on purpose: the read must stop at the file's end and report
    // 10,000.
    std::vector<uint8_t> back(original.size() + 100);
    uint32_t done = 0;
    f->ReadAt(back.data(), 0, static_cast<uint32_t>(back.size()), &done);
    ASSERT_EQ(done, original.size());
    back.resize(done);
    EXPECT_EQ(back, original);
    // Offset 5000 lies 904 bytes into the second chunk, so this read depends on the chunk table
    // and on a start within a chunk.
    f->ReadAt(back.data(), 5000, 100, &done);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, original.begin() + 5000));
    EXPECT_EQ(CodeOf([&] { f->WriteAt(back.data(), 0, 1, &done); }), 0x40021u);
    EXPECT_EQ(CodeOf([&] { f->SetSize(1); }), 0x40021u);
    EXPECT_EQ(CodeOf([&] { f->SetTimes(1, 2, 3); }), 0x40021u);
    std::unique_ptr<FileSystemDriver::FileObject> other(root->OpenFile(u"other"));
    // Opening the file works; the refusal comes when its size is asked for.
    EXPECT_EQ(CodeOf([&] { other->GetSize(); }), 0x40021u);
  }
  driver->Release();
}

}  // namespace

namespace {

// The descriptor of an entry: its own attribute (wimapply's files), or by
// its security id through "$SII" (the system files mkntfs made), against
// the bytes ntfscat shows of the attribute and of "$SDS".
TEST(NtfsDriverEntries, SecurityDescriptorsAsStored) {
  TempDir dir("ntfs-driver-security");
  const std::string image = MakeImage(dir, Layout{512, 4096, 16 << 20, false});
  Mounted m(image, 512);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  ntfs::NTFSDirectory* root = m.Dir(u"/");
  DirectoryUse use(root);
  std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetEntryIterator(u"small.txt"));
  void* record = nullptr;
  const uint32_t size = it->GetSecurity(&record);
  // GetSecurity hands the buffer over to the caller, who frees it as an array.
  std::unique_ptr<uint8_t[]> owned(static_cast<uint8_t*>(record));
  // 20 bytes is the fixed header of a self-relative descriptor, so more than that means it has an
  // owner, a group or a list behind it.
  ASSERT_GT(size, 20u);
  const std::string own =
      ToolOutput({"ntfscat", "-f", "-a", "0x50", "-i", std::to_string(it->GetFileId() & 0xFFFFFFFFFFFFull), image});
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), size), own);

  // Record 11 carries an id; its descriptor is the "$SDS" entry of that id.
  const std::string info = ToolOutput({"ntfsinfo", "-i", "11", image});
  std::smatch mt;
  ASSERT_TRUE(std::regex_search(info, mt, std::regex(R"(Security ID:\s+(\d+))")));
  const uint32_t id = static_cast<uint32_t>(std::stoul(mt[1]));
  ASSERT_NE(id, 0u);
  const std::string sds = ToolOutput({"ntfscat", "-f", "-a", "0x80", "-n", "$SDS", "-i", "9", image});
  std::string expected;
  // Entries in "$SDS" start on 16-byte boundaries with a 20-byte header: id at 4, own offset at 8,
  // length at 16. Requiring the offset to equal the position rejects chance matches inside a
  // descriptor. An entry of length 120 yields the 100 bytes after its header.
  for (size_t at = 0; at + 20 <= sds.size() && expected.empty(); at += 16) {
    const auto* h = reinterpret_cast<const uint8_t*>(sds.data() + at);
    const uint32_t length = Common::GetLE32(h + 16);
    if (Common::GetLE32(h + 4) == id && Common::GetLE64(h + 8) == at && length > 20 && at + length <= sds.size())
      expected = sds.substr(at + 20, length - 20);
  }
  // An empty result means that the scan found no entry, and the comparison below would then have
  // nothing to stand on.
  ASSERT_FALSE(expected.empty());
  // The file object is built directly from the record number, without a folder lookup, because the
  // driver hides system files by default.
  ntfs::NTFSFileObject extension(m.driver, m.driver->OpenFileRecord(11, false));
  const std::vector<uint8_t> got = extension.GetSecurityDescriptor();
  EXPECT_EQ(std::string(got.begin(), got.end()), expected);
  // An id that is not on the volume gives the code used for a missing name.
  EXPECT_EQ(CodeOf([&] { m.driver->GetSecurityDescriptor(0x7FFFFFF0); }), 0x40011u);
}

}  // namespace
