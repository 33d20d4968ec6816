// put and mkdir through the host on ext3, FAT and NTFS volumes whose
// bitmaps, tables or counts lie (made by the real tools, then damaged by
// debugfs or patched here): each change either refuses, naming the checker
// the volume needs, or leaves that checker reporting no more problems than
// before; the volume still lists and its old file reads back whole. A
// sound volume of each kind takes every change and stays clean.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Selects the tools that make, damage and check a volume. The two FAT kinds share fsck.fat and
// differ in the width and cluster size given to mkfs.fat.
enum class Kind { kExt3, kFat16, kFat32, kNtfs };

// getline drops the newline, so text that ends in one gives no extra empty line, while a blank
// line inside it comes back as "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines a checker printed that `quiet` does not match.
int LinesBeyond(const RunResult& r, const std::regex& quiet) {
  int n = 0;
  // regex_match must cover the whole line, so a quiet phrase with anything more around it still
  // counts.
  for (const std::string& line : Lines(r.out + r.err))
    if (!std::regex_match(line, quiet)) ++n;
  return n;
}

// What each checker calls wrong: every prompt e2fsck answers "no" to (and
// each block or inode a "differences" line lists), every line fsck.fat
// prints beyond its banner and summary, every line ntfsfix prints beyond
// its passes. A checker that cannot run at all counts high.
int Problems(Kind kind, const std::string& image) {
  int n = 0;
  if (kind == Kind::kExt3) {
    const RunResult r = RunProgram({"e2fsck", "-fn", image});
    // Status 4, errors left uncorrected, is what -n gives on a damaged volume and is counted
    // below; 8 and up mean the check itself failed. Against a smaller count taken before, 1000
    // fails the comparison.
    if (r.status >= 8) return 1000;
    for (const std::string& line : Lines(r.out + r.err)) {
      // The length test comes first because size() - 4 would wrap on a shorter line.
      if (line.size() >= 4 && line.compare(line.size() - 4, 4, "? no") == 0) ++n;
      const size_t at = line.find("differences:");
      if (at != std::string::npos) {
        // "differences:" is 12 characters long. Each word after it counts as one, so " -24 -25"
        // adds 2 and a range written as one word adds 1.
        std::istringstream items(line.substr(at + 12));
        for (std::string item; items >> item;) ++n;
      }
    }
    return n;
  }
  if (kind == Kind::kNtfs) {
    // The empty alternative at the end lets blank lines pass. Being static, the pattern is
    // compiled once.
    static const std::regex quiet(
        "Mounting volume\\.\\.\\. OK|Processing of \\$MFT and \\$MFTMirr completed successfully\\.|"
        "Checking the alternate boot sector\\.\\.\\. OK|NTFS volume version is .*|NTFS partition .* was processed "
        "successfully\\.|");
    const RunResult r = RunProgram({"ntfsfix", "-n", image});
    // A failing status adds one, so a run that fails with only quiet lines still does not count as
    // 0.
    return LinesBeyond(r, quiet) + (r.status != 0 ? 1 : 0);
  }
  static const std::regex quiet(
      "fsck\\.fat .*|Checking we can access the last sector of the filesystem|Leaving filesystem unchanged\\.|"
      "  Auto-correcting\\.|Starting check/repair pass\\.|Starting verification pass\\.|.*: \\d+ files, \\d+/\\d+ "
      "clusters|");
  return LinesBeyond(RunProgram({"fsck.fat", "-n", image}), quiet);
}

// The name expected in the host's refusal, not always the tool run here: an NTFS refusal must name
// chkdsk, while Problems runs ntfsfix.
std::string Checker(Kind kind) {
  switch (kind) {
    case Kind::kExt3:
      return "e2fsck";
    case Kind::kNtfs:
      return "chkdsk";
    default:
      return "fsck.fat";
  }
}

// The seed fixes the bytes, so a file is the same on every run, and different seeds keep one file
// from passing for another. The temporary stream closes at the end of its statement, so the tools
// that run next see the whole file.
void Write(const std::string& path, size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Base 0 takes both decimal and 0x numbers. Leading blanks are skipped and reading stops at the
// first character that does not fit, so "130, offset" gives 130; text with no number throws.
uint64_t Number(const std::string& text) { return std::stoull(text, nullptr, 0); }

// ASSERT_EQ needs a void function and returns from this one alone: after a failed tool the caller
// carries on, with the test already marked as failed.
void Tool(const std::vector<std::string>& argv) {
  const RunResult r = RunProgram(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
}

void Debugfs(const std::string& image, const std::string& request) { Tool({"debugfs", "-w", "-R", request, image}); }

// The first number debugfs prints after `after` for `request`.
uint64_t DebugfsNumber(const std::string& image, const std::string& request, const std::string& after) {
  const RunResult r = RunProgram({"debugfs", "-R", request, image});
  // An empty `after` is found at 0, so the number is then read from the start of the output.
  const size_t at = r.out.find(after);
  if (at == std::string::npos) ADD_FAILURE() << request << ": " << r.out << r.err;
  return at == std::string::npos ? 0 : Number(r.out.substr(at + after.size()));
}

// ---- FAT fields, read and patched by offset ----

struct FatLayout {
  // The path is kept rather than an open stream. Read and Put each open the file anew, so a Read
  // after a Put sees the patched bytes.
  std::string image;
  uint32_t bytesPerSector = 0, sectorsPerCluster = 0, reserved = 0, fats = 0, sectorsPerFat = 0, rootSectors = 0;
  uint32_t rootCluster = 0, fsInfo = 0;
  bool fat32 = false;

  explicit FatLayout(const std::string& path) : image(path) {
    const std::string b = Read(0, 512);
    // Little-endian, built from the highest byte down: the bytes 00 02 give 0x0200, or 512. The
    // cast keeps a char above 0x7F from being sign-extended.
    auto le = [&](size_t at, int n) {
      uint32_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
      return v;
    };
    bytesPerSector = le(11, 2);
    sectorsPerCluster = le(13, 1);
    reserved = le(14, 2);
    fats = le(16, 1);
    sectorsPerFat = le(22, 2);
    // FAT32 leaves the 16-bit table size at 0 and keeps a 32-bit one at offset 36, so the zero
    // tells the two widths apart.
    fat32 = sectorsPerFat == 0;
    if (fat32) sectorsPerFat = le(36, 4);
    // Rounded up to whole sectors: 512 entries of 32 bytes in 512-byte sectors give (16384 + 511)
    // / 512 = 32. FAT32 has 0 entries here and gets 0 sectors, its root being a cluster chain.
    rootSectors = (le(17, 2) * 32 + bytesPerSector - 1) / bytesPerSector;
    rootCluster = fat32 ? le(44, 4) : 0;
    fsInfo = fat32 ? le(48, 2) : 0;
  }
  std::string Read(uint64_t at, size_t n) const {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    // The buffer starts zeroed, so a read past the end of the image leaves zeros, not a shorter
    // string.
    std::string bytes(n, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(n));
    return bytes;
  }
  void Put(uint64_t at, uint32_t value, int n) const {
    // Opening with both in and out keeps the contents; out alone would truncate the image.
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at));
    for (int i = 0; i < n; ++i) out.put(static_cast<char>(value >> (8 * i)));
  }
  uint32_t EntryBytes() const { return fat32 ? 4 : 2; }
  uint32_t Entry(uint32_t cluster) const {
    // Reads the first FAT only. With 32 reserved sectors of 512 bytes, FAT32 cluster 5 is at 32 *
    // 512 + 5 * 4 = 16404. The top four bits of a FAT32 entry are reserved and masked off below.
    const std::string e = Read(uint64_t{reserved} * bytesPerSector + uint64_t{cluster} * EntryBytes(), EntryBytes());
    uint32_t v = 0;
    for (int i = static_cast<int>(EntryBytes()) - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(e[i]);
    return fat32 ? v & 0x0FFFFFFF : v;
  }
  // Marks the cluster free in every FAT, as a table that lies has it.
  void MarkFree(uint32_t cluster) const {
    // Clearing each copy keeps the tables in agreement, so the lie is a free cluster still in use
    // and not a mismatch between copies. The entry's link goes too, so a chain must be followed
    // before this call.
    for (uint32_t f = 0; f < fats; ++f)
      Put((uint64_t{reserved} + uint64_t{f} * sectorsPerFat) * bytesPerSector + uint64_t{cluster} * EntryBytes(), 0,
          static_cast<int>(EntryBytes()));
  }
  // The first cluster of the root entry with this 8.3 name (space-padded).
  uint32_t FirstCluster(const std::string& name) const {
    const uint64_t data = uint64_t{reserved} + uint64_t{fats} * sectorsPerFat + rootSectors;
    // Data clusters are numbered from 2, hence the subtraction for FAT32. The FAT16 root is a
    // fixed area just before the data. For FAT32 only the root's first cluster is read: 16 entries
    // at the 512 bytes Make uses.
    const uint64_t root = fat32 ? data + uint64_t{rootCluster - 2} * sectorsPerCluster : data - rootSectors;
    const std::string entries = Read(root * bytesPerSector, fat32 ? sectorsPerCluster * bytesPerSector
                                                                   : rootSectors * bytesPerSector);
    for (size_t at = 0; at + 32 <= entries.size(); at += 32) {
      if (entries.compare(at, 11, name) != 0) continue;
      auto le16 = [&](size_t o) { return uint32_t{static_cast<uint8_t>(entries[at + o])} |
                                         uint32_t{static_cast<uint8_t>(entries[at + o + 1])} << 8; };
      // The low half of the cluster is at offset 26. FAT32 keeps the high half at 20, so 5 below
      // and 1 above give 0x10005; FAT16 ignores those bytes.
      return le16(26) | (fat32 ? le16(20) << 16 : 0);
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
  uint32_t LastCluster(uint32_t cluster) const {
    // Stops at an end mark or at an entry below 2, which links to nothing. A chain 5, 6 whose
    // entry for 6 is 0xFFFF returns 6.
    for (uint32_t next; (next = Entry(cluster)) >= 2 && next < (fat32 ? 0x0FFFFFF8u : 0xFFF8u);) cluster = next;
    return cluster;
  }
};

// ---- NTFS: where ntfsinfo says the runs lie ----

// The first LCN of the attribute's runs in record `record`.
uint64_t FirstLcn(const std::string& image, int record, const std::string& attribute) {
  const RunResult r = RunProgram({"ntfsinfo", "-v", "-i", std::to_string(record), image});
  // The space after the name keeps a longer attribute name from matching. The search for the run
  // list then starts at this heading, so an earlier attribute's runs are not taken.
  const size_t at = r.out.find("Dumping attribute " + attribute + " ");
  const size_t runs = at == std::string::npos ? at : r.out.find("Runlist:", at);
  if (runs == std::string::npos) {
    ADD_FAILURE() << "no runs of " << attribute << " in record " << record << ": " << r.out << r.err;
    return 0;
  }
  // The first row under the heading holds the VCN and then the LCN. The VCN is read only to step
  // over it.
  std::istringstream row(r.out.substr(r.out.find('\n', runs) + 1));
  std::string vcn, lcn;
  row >> vcn >> lcn;
  return Number(lcn);
}

uint64_t ClusterBytes(const std::string& image) {
  const RunResult r = RunProgram({"ntfsinfo", "-m", image});
  const size_t at = r.out.find("Cluster Size:");
  return at == std::string::npos ? 4096 : Number(r.out.substr(at + 13));
}

// Bits count from the lowest of each byte: bit 25 is bit 1 of byte 3, so the mask clears 0x02 and
// keeps its neighbours.
void ClearBit(const std::string& image, uint64_t bitmapAt, uint64_t bit) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(bitmapAt + bit / 8));
  const int byte = f.get();
  // The read moved the position on by one, and a file stream also needs a seek between reading and
  // writing.
  f.seekp(static_cast<std::streamoff>(bitmapAt + bit / 8));
  f.put(static_cast<char>(byte & ~(1 << (bit % 8))));
}

// Clears the bits of the NTFS $Bitmap (clusters) or of $MFT's record bitmap.
void ClearClusterBit(const std::string& image, uint64_t cluster) {
  // Record 6 is $Bitmap. Its first run's start in bytes is the base, so the bit must lie in that
  // run.
  ClearBit(image, FirstLcn(image, 6, "$DATA") * ClusterBytes(image), cluster);
}
// Record 0 is $MFT, whose $BITMAP attribute has one bit for each file record.
void ClearRecordBit(const std::string& image, uint64_t record) {
  ClearBit(image, FirstLcn(image, 0, "$BITMAP") * ClusterBytes(image), record);
}

// gtest builds a new fixture for each test, so a volume called "v" in one has its own folder and
// tests can run side by side.
class LyingMaps : public ::testing::Test {
 protected:
  RunResult Host(const std::string& image, std::vector<std::string> args) {
    // The options go in after the verb, before the program is put in front: {"ls", "/"} ends as
    // the host and its image, then ls --disk 0 --partition 1 /. `args` must hold at least the
    // verb.
    args.insert(args.begin() + 1, {"--disk", "0", "--partition", "1"});
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image});
    return RunProgram(args);
  }

  // A volume of `kind` holding /f1, /f2, /d and /d/f3.
  std::string Make(Kind kind, const std::string& name) {
    const std::string image = dir_ / (name + ".img");
    const std::string src = dir_ / (name + "-src");
    mkdir(src.c_str(), 0755);
    mkdir((src + "/d").c_str(), 0755);
    Write(src + "/f1", 30000, 1);
    Write(src + "/f2", 30000, 2);
    Write(src + "/d/f3", 3000, 3);
    std::ofstream(image).close();
    switch (kind) {
      case Kind::kExt3:
        Tool({"truncate", "-s", "32M", image});
        // -d fills the volume from the folder without mounting it. Blocks of 1 KiB make 32768
        // blocks in groups of 8192, so the cases' 40000 free blocks in all and 9000 in group 1
        // cannot be true.
        Tool({"mkfs.ext3", "-q", "-F", "-b", "1024", "-d", src, image});
        break;
      case Kind::kFat16:
      case Kind::kFat32:
        Tool({"truncate", "-s", "40M", image});
        // The cluster size keeps the count in each width's range: 40 MiB holds at most 40960
        // clusters of 1 KiB, under FAT16's limit of 65524, and about 80000 of 512 bytes, enough
        // for FAT32.
        Tool({"mkfs.fat", "-F", kind == Kind::kFat16 ? "16" : "32", "-s", kind == Kind::kFat16 ? "2" : "1", "-S",
             "512", image});
        Tool({"mmd", "-i", image, "::/d"});
        Tool({"mcopy", "-i", image, src + "/f1", src + "/f2", "::/"});
        Tool({"mcopy", "-i", image, src + "/d/f3", "::/d/"});
        break;
      case Kind::kNtfs:
        Tool({"truncate", "-s", "16M", image});
        Tool({"mkntfs", "-F", "-f", "-q", image});
        // Only the two root files are copied to NTFS; its cases change the root alone.
        Tool({"ntfscp", "-q", image, src + "/f1", "/f1"});
        Tool({"ntfscp", "-q", image, src + "/f2", "/f2"});
        break;
    }
    return image;
  }

  TestSupport::TempDir dir_{"lying-maps"};
};

// A null `damage` also tells the test that the volume is sound: it must then start with no
// problems and take each change.
struct Case {
  // gtest builds the test's name from it, so it must be unique and hold only letters, digits and
  // underscores.
  const char* id;  // the test's name
  const char* name;
  Kind kind;
  // Damages the image; none for a sound volume.
  std::function<void(const std::string&)> damage;
  // Host changes, run in turn; "SRC" stands for a local file.
  std::vector<std::vector<std::string>> changes;
  // The first change must be refused: the lie is met before anything is written.
  bool refused;
};

// The cases, each a test of its own: each makes its volume and runs the
// host several times over it, so that side by side they take a fraction
// of the time in turn.
const std::vector<Case>& LyingCases() {
  // put comes first in each list, so it is the change that `refused` speaks of.
  const std::vector<std::vector<std::string>> rootChanges = {{"put", "SRC", "/new"}, {"mkdir", "/nd"}};
  const std::vector<std::vector<std::string>> dChanges = {{"put", "SRC", "/d/new"}, {"mkdir", "/d/nd"}};
  // Static, so the returned reference stays valid, and built on first use, so the suite can be
  // instantiated from it during static initialization.
  static const std::vector<Case> cases = {
      {"ext3_sound", "ext3, sound", Kind::kExt3, nullptr, rootChanges, false},
      {"ext3_lost_found_inode_free", "ext3, lost+found's inode free", Kind::kExt3,
       [](const std::string& i) { Debugfs(i, "freei <11>"); }, rootChanges, true},
      {"ext3_root_block_free", "ext3, the root directory's block free", Kind::kExt3,
       [](const std::string& i) { Debugfs(i, "freeb " + std::to_string(DebugfsNumber(i, "blocks /", ""))); },
       rootChanges, true},
      {"ext3_inode_table_block_free", "ext3, a block of the inode table free", Kind::kExt3,
       [](const std::string& i) {
         // One past the block that holds inode 11: if imap says 130, block 131 is freed, and
         // lost+found's own inode block stays marked in use.
         Debugfs(i, "freeb " + std::to_string(DebugfsNumber(i, "imap <11>", "located at block ") + 1));
       },
       rootChanges, true},
      {"ext3_journal_block_free", "ext3, a block of the journal free", Kind::kExt3,
       [](const std::string& i) { Debugfs(i, "freeb " + std::to_string(DebugfsNumber(i, "blocks <8>", ""))); },
       rootChanges, true},
      {"ext3_group0_fewer_free_blocks", "ext3, group 0 counting fewer free blocks than its bitmap", Kind::kExt3,
       [](const std::string& i) { Debugfs(i, "set_bg 0 free_blocks_count 500"); }, rootChanges, true},
      {"ext3_group0_fewer_free_inodes", "ext3, group 0 counting fewer free inodes than its bitmap", Kind::kExt3,
       [](const std::string& i) { Debugfs(i, "set_bg 0 free_inodes_count 2000"); }, rootChanges, true},
      {"ext3_group1_more_free_blocks", "ext3, group 1 counting more free blocks than it has", Kind::kExt3,
       [](const std::string& i) { Debugfs(i, "set_bg 1 free_blocks_count 9000"); }, rootChanges, true},
      {"ext3_free_blocks_past_blocks", "ext3, more free blocks than blocks", Kind::kExt3,
       [](const std::string& i) { Debugfs(i, "ssv free_blocks_count 40000"); }, rootChanges, true},
      {"ext3_free_inodes_past_inodes", "ext3, more free inodes than inodes", Kind::kExt3,
       [](const std::string& i) { Debugfs(i, "ssv free_inodes_count 9000"); }, rootChanges, true},
      {"fat16_sound", "FAT16, sound", Kind::kFat16, nullptr, rootChanges, false},
      {"fat32_sound", "FAT32, sound", Kind::kFat32, nullptr, rootChanges, false},
      {"fat32_root_cluster_free", "FAT32, the root directory's cluster free", Kind::kFat32,
       [](const std::string& i) {
         const FatLayout fat(i);
         fat.MarkFree(fat.rootCluster);
       },
       rootChanges, true},
      {"fat32_written_directory_cluster_free", "FAT32, the cluster of the directory written to free", Kind::kFat32,
       [](const std::string& i) {
         const FatLayout fat(i);
         // Names are compared over 11 bytes, so "D" carries ten spaces.
         fat.MarkFree(fat.FirstCluster("D          "));
       },
       dChanges, true},
      {"fat16_directory_first_cluster_free", "FAT16, the first cluster of a directory beside the new entries free",
       Kind::kFat16,
       [](const std::string& i) {
         const FatLayout fat(i);
         fat.MarkFree(fat.FirstCluster("D          "));
       },
       rootChanges, true},
      {"fat16_file_last_cluster_free", "FAT16, the last cluster of a file beside the new entries free", Kind::kFat16,
       [](const std::string& i) {
         const FatLayout fat(i);
         // The last cluster is found while the chain is whole, then freed. At 1 KiB a cluster the
         // 30000-byte file has 30, so the lie sits far from its directory entry.
         fat.MarkFree(fat.LastCluster(fat.FirstCluster("F2         ")));
       },
       rootChanges, true},
      {"fat32_file_middle_cluster_free", "FAT32, a middle cluster of the file written over free", Kind::kFat32,
       [](const std::string& i) {
         const FatLayout fat(i);
         // 30000 bytes take 59 clusters of 512, so first + 3 is inside the file as long as mcopy
         // laid it out in one piece, as it does on a fresh volume.
         fat.MarkFree(fat.FirstCluster("F2         ") + 3);
       },
       {{"put", "SRC", "/f2"}, {"mkdir", "/nd"}}, true},
      {"fat32_fsinfo_count_past_clusters", "FAT32, an FSInfo free count past the clusters", Kind::kFat32,
       [](const std::string& i) {
         const FatLayout fat(i);
         // The free count is at offset 488 of the FSInfo sector. The value is far past the roughly
         // 80000 clusters, yet is not 0xFFFFFFFF, which would mean that the count is unknown.
         fat.Put(uint64_t{fat.fsInfo} * fat.bytesPerSector + 488, 0x7FFFFFF0u, 4);
       },
       rootChanges, true},
      {"ntfs_sound", "NTFS, sound", Kind::kNtfs, nullptr, rootChanges, false},
      {"ntfs_mft_cluster_free", "NTFS, a cluster of the MFT free", Kind::kNtfs,
       [](const std::string& i) { ClearClusterBit(i, FirstLcn(i, 0, "$DATA") + 2); }, rootChanges, true},
      {"ntfs_boot_cluster_free", "NTFS, the boot cluster free", Kind::kNtfs,
       [](const std::string& i) { ClearClusterBit(i, 0); }, rootChanges, true},
      {"ntfs_root_index_cluster_free", "NTFS, the root index's cluster free", Kind::kNtfs,
       [](const std::string& i) { ClearClusterBit(i, FirstLcn(i, 5, "$INDEX_ALLOCATION")); }, rootChanges,
       false},
      {"ntfs_extension_records_free", "NTFS, records of the extension files free", Kind::kNtfs,
       [](const std::string& i) {
         // The first free record is kept aside for the table itself; the next goes to the new file.
         ClearRecordBit(i, 24);
         // Records 24 and 25 are bits 0 and 1 of byte 3. Each call reads the byte again, so the
         // second keeps what the first cleared.
         ClearRecordBit(i, 25);
       },
       rootChanges, true},
  };
  return cases;
}

// The parameter is an index into LyingCases(), which the test body and the name generator both
// look up.
class LyingMapCases : public LyingMaps, public ::testing::WithParamInterface<size_t> {};

TEST_P(LyingMapCases, ChangesRefuseNamingTheCheckOrLeaveNoMoreProblems) {
  const std::string local = dir_ / "local.bin";
  Write(local, 20000, 9);
  const Case& c = LyingCases()[GetParam()];
  SCOPED_TRACE(c.name);
  const std::string image = Make(c.kind, "v");
  const std::string f1 = dir_ / "v-src/f1";
  if (c.damage) c.damage(image);
  // Counted after the damage and before the host runs, and not updated between changes, so a later
  // change cannot hide behind problems an earlier one added.
  const int before = Problems(c.kind, image);
  if (!c.damage) {
    // With 0 here, the comparison after each change demands 0 as well.
    ASSERT_EQ(before, 0);
  }
  const std::string named = "the volume needs a check (" + Checker(c.kind) + ")";
  for (size_t k = 0; k < c.changes.size(); ++k) {
    std::vector<std::string> change = c.changes[k];
    for (std::string& arg : change)
      if (arg == "SRC") arg = local;
    change.push_back("--commit");
    // --commit is already last, so size() - 2 is the target path.
    SCOPED_TRACE(change[0] + " " + change[change.size() - 2]);
    const RunResult r = Host(image, change);
    if (!c.damage) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else if (r.status != 0) {
      EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    } else {
      // Only the first change is held to `refused`. Later ones may pass or be refused, as long as
      // a refusal names the checker.
      EXPECT_FALSE(c.refused && k == 0) << "the first change went through";
    }
    EXPECT_LE(Problems(c.kind, image), before);
    const RunResult ls = Host(image, {"ls", "/", "-R"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    const RunResult cat = Host(image, {"cat", "/f1"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 30000 random bytes, as EXPECT_EQ
    // would.
    EXPECT_TRUE(cat.out == TestSupport::FileBytes(f1)) << "/f1 reads back changed";
  }
  if (!c.damage) {
    // Read only on a sound volume, since on a damaged one the put may have been refused.
    const RunResult cat = Host(image, {"cat", "/new"});
    EXPECT_TRUE(cat.out == TestSupport::FileBytes(local)) << cat.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LyingMapCases, ::testing::Range<size_t>(0, LyingCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return LyingCases()[info.param].id; });

}  // namespace
