// The read layer over volumes made by mkntfs and filled through ntfs-3g,
// checked against ntfsinfo, ntfscat and icat.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/upcase.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using NtfsTest::Sha256;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;

// One volume shape, all in bytes. The sector and cluster sizes together name the image file, so
// two layouts that differ in size alone would share one path.
struct Layout {
  uint32_t sector;
  uint32_t cluster;
  uint64_t size;
};

// Returns the path of a freshly formatted image. Any earlier image of the same name is removed
// first, so no old contents show through the quick format, which leaves unused clusters as they
// are.
std::string MakeVolume(const TempDir& dir, const Layout& l) {
  const std::string image = dir / ("v" + std::to_string(l.sector) + "-" + std::to_string(l.cluster) + ".img");
  std::filesystem::remove(image);
  // With the file just removed, truncate normally fails here and fopen creates the empty file. The
  // second truncate then extends it as one hole, so even a 64 GiB image takes almost no disk space
  // until something is written.
  if (truncate(image.c_str(), 0) != 0) {
    FILE* f = std::fopen(image.c_str(), "w");
    if (f) std::fclose(f);
  }
  EXPECT_EQ(truncate(image.c_str(), static_cast<off_t>(l.size)), 0);
  const auto r = RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(l.sector), "-c", std::to_string(l.cluster),
                             image});
  EXPECT_EQ(r.status, 0) << r.err;
  return image;
}

// ntfs-3g needs FUSE; the answer says why when it cannot mount.
std::optional<std::string> Mount(const std::string& image, const std::string& at) {
  // An empty result means the volume is mounted. The xattr stream interface makes a "user.NAME"
  // attribute a named stream, which FillMounted depends on, and the compression option lets files
  // created in a compressed directory be stored compressed.
  std::filesystem::create_directories(at);
  const auto r = RunProgram({"ntfs-3g", "-o", "compression,streams_interface=xattr", image, at});
  if (r.status != 0) return "ntfs-3g cannot mount here: " + r.err;
  return std::nullopt;
}

// The mount has to be gone before the image is read directly or changed by other tools. Where
// umount is refused, as it may be for an ordinary user, fusermount is tried, and only the result
// of the last attempt counts.
void Unmount(const std::string& at) {
  auto r = RunProgram({"umount", at});
  if (r.status != 0) r = RunProgram({"fusermount", "-u", at});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The same arguments give the same bytes. Compressible data repeats each letter of a 20-character
// phrase three times, so it recurs every 60 bytes: with seed 5 the first three bytes are all
// phrase[5], 'u'. Otherwise the bytes come from the seeded generator and hardly compress.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed, bool compressible) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = compressible ? static_cast<uint8_t>("the quick brown fox "[(i / 3 + seed) % 20]) : static_cast<uint8_t>(rng());
  return b;
}

// A failed assertion returns from this helper alone, so the caller carries on with the rest of its
// tree. setfattr takes a value starting with 0x as hexadecimal bytes, not as text.
void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(RunProgram({"setfattr", "-n", name, "-v", value, path}).status, 0) << path << " " << name;
}

// The test tree, written through a mount: names, links, streams, sparse,
// fragmented and compressed files.
void FillMounted(const std::string& m) {
  using NtfsTest::WriteWholeFile;
  WriteWholeFile(m + "/small.txt", {'h', 'e', 'l', 'l', 'o'});
  WriteWholeFile(m + "/rand.bin", Pattern(200000, 1, false));
  std::filesystem::create_directories(m + "/names");
  // The letters c and d are written as \x63 and \x64 because a hex escape takes every hex digit
  // that follows: a plain c after \xaf would be read as part of that escape.
  WriteWholeFile(m + "/names/\xc3\xbcn\xc3\xaf\x63\xc3\xb6\x64\xc3\xa9-\xe5\x90\x8d\xe5\x89\x8d.txt", Pattern(3000, 2, true));
  // 255 characters is the longest name NTFS allows.
  WriteWholeFile(m + "/names/" + std::string(255, 'L'), Pattern(5000, 3, false));
  // Both names lead to one file record, which then holds more than one $FILE_NAME attribute with
  // the same type and an empty attribute name. The key comparison in CheckAgainstTools has to cope
  // with such repeats.
  ASSERT_EQ(link((m + "/rand.bin").c_str(), (m + "/names/hardlink").c_str()), 0);
  // Sparse: a hole, a few bytes, a longer hole.
  {
    FILE* f = std::fopen((m + "/sparse.bin").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The six bytes at 700000 fall inside a single cluster at each cluster size used here; with 4
    // KiB clusters it is the one starting at 696320. Everything before it and up to 3 MiB is never
    // written.
    std::fseek(f, 700000, SEEK_SET);
    std::fwrite("island", 1, 6, f);
    std::fclose(f);
    ASSERT_EQ(truncate((m + "/sparse.bin").c_str(), 3 << 20), 0);
  }
  SetXattr(m + "/sparse.bin", "user.stream1", "hello");
  // Fragmented: two files grown in turns.
  {
    FILE* a = std::fopen((m + "/frag1").c_str(), "w");
    FILE* b = std::fopen((m + "/frag2").c_str(), "w");
    ASSERT_TRUE(a && b);
    // The flush and fsync after each 8 KiB push one file's data out before the other file grows.
    // Without them buffering could join the writes into long runs. Each file ends at 48 * 8192 =
    // 393216 bytes, and the seeds 10 to 57 and 100 to 147 never overlap.
    for (int i = 0; i < 48; ++i) {
      const auto pa = Pattern(8192, 10 + i, false), pb = Pattern(8192, 100 + i, false);
      std::fwrite(pa.data(), 1, pa.size(), a);
      std::fflush(a);
      fsync(fileno(a));
      std::fwrite(pb.data(), 1, pb.size(), b);
      std::fflush(b);
      fsync(fileno(b));
    }
    std::fclose(a);
    std::fclose(b);
  }
  // Enough named streams to push attributes into extension records.
  WriteWholeFile(m + "/many", Pattern(100, 4, true));
  // The values alone come to 120 * 60 = 7200 bytes, more than a 1 KiB or 4 KiB file record can
  // hold, so the file needs an attribute list. The later check for at least one such list rests on
  // this.
  for (int i = 0; i < 120; ++i) SetXattr(m + "/many", "user.s" + std::to_string(i), std::string(60, 'a' + i % 26));
  // Compressed: everything created in a directory marked compressed.
  std::filesystem::create_directories(m + "/c");
  SetXattr(m + "/c", "system.ntfs_attrib_be", "0x00000800");
  WriteWholeFile(m + "/c/text.txt", Pattern(300000, 5, true));
  WriteWholeFile(m + "/c/random.bin", Pattern(70000, 6, false));
  WriteWholeFile(m + "/c/tiny", Pattern(10, 7, true));
  {
    FILE* f = std::fopen((m + "/c/holes").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // With 4 KiB clusters a compression unit is 16 clusters, or 65536 bytes. The data lies in unit
    // 0 and, from offset 400000, in unit 6, so units 1 to 5 are pure holes between compressed
    // ones.
    const auto p = Pattern(20000, 8, true);
    std::fwrite(p.data(), 1, p.size(), f);
    std::fseek(f, 400000, SEEK_SET);
    std::fwrite(p.data(), 1, p.size(), f);
    std::fclose(f);
  }
}

// Without a mount: the plain files and streams through ntfscp.
void FillWithNtfscp(const TempDir& dir, const std::string& image) {
  // One local file is rewritten before each kind of copy, so the order matters: "/small.txt" and
  // the unnamed stream of "/many" both receive "hello", and the 60-byte pattern then goes into the
  // 120 named streams.
  const std::string local = dir / "local";
  NtfsTest::WriteWholeFile(local, Pattern(200000, 1, false));
  ASSERT_EQ(RunProgram({"ntfscp", "-f", image, local, "/rand.bin"}).status, 0);
  NtfsTest::WriteWholeFile(local, {'h', 'e', 'l', 'l', 'o'});
  ASSERT_EQ(RunProgram({"ntfscp", "-f", image, local, "/small.txt"}).status, 0);
  ASSERT_EQ(RunProgram({"ntfscp", "-f", image, local, "/many"}).status, 0);
  NtfsTest::WriteWholeFile(local, Pattern(60, 9, true));
  for (int i = 0; i < 120; ++i)
    ASSERT_EQ(RunProgram({"ntfscp", "-f", "-N", "s" + std::to_string(i), image, local, "/many"}).status, 0);
}

// Two files grown in turns by ntfsfallocate (fragmented, initialized size
// 0), the first then given a far range (sparse before it).
void FragmentWithFallocate(const TempDir& dir, const std::string& image) {
  NtfsTest::WriteWholeFile(dir / "empty", {});
  for (const char* name : {"/alloc1", "/alloc2"})
    ASSERT_EQ(RunProgram({"ntfscp", "-f", image, dir / "empty", name}).status, 0);
  // Taking turns in 64 KiB steps keeps the two files from growing in one piece each. After six
  // rounds each covers 393216 bytes.
  for (int i = 0; i < 6; ++i)
    for (const char* name : {"/alloc1", "/alloc2"})
      ASSERT_EQ(RunProgram({"ntfsfallocate", "-f", "-o", std::to_string(i * 65536), "-l", "65536", image, name}).status,
                0);
  // The range starts at 1000000, well past the 393216 bytes already allocated, and so leaves a
  // gap. Without a mount this is the file that supplies the sparse value CheckAgainstTools insists
  // on.
  ASSERT_EQ(RunProgram({"ntfsfallocate", "-f", "-o", "1000000", "-l", "4096", image, "/alloc1"}).status, 0);
}

// Sizes are in bytes. compressedSize stays 0 when the tool prints no such line for the attribute.
struct ToolAttribute {
  uint32_t type;
  std::string name;
  bool resident;
  uint64_t size;
  uint64_t compressedSize;
};

// The first listing of each attribute in ntfsinfo -i N.
std::vector<ToolAttribute> ToolAttributes(const std::string& image, uint64_t n) {
  const std::string out = ToolOutput({"ntfsinfo", "-f", "-i", std::to_string(n), image});
  std::vector<ToolAttribute> list;
  std::istringstream in(out);
  std::string line;
  // The patterns are static so that they are compiled once, though this runs for each record
  // checked. The two size patterns are tied to the start of the line, so a label that merely
  // contains the same words does not match.
  static const std::regex dump(R"(^Dumping attribute \S+ \(0x([0-9a-fA-F]+)\))");
  static const std::regex name(R"(Attribute name:\s+'(.*)'$)");
  static const std::regex size(R"(^\s+Data size:\s+(\d+))");
  static const std::regex packed(R"(^\s+Compressed size:\s+(\d+))");
  std::smatch m;
  // A "Dumping attribute" line opens a new entry, and the lines after it fill in the latest entry.
  // Lines before the first attribute describe the record itself and are skipped. The type is
  // parsed as hexadecimal: "(0x80)" gives 128.
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, dump)) {
      list.push_back({static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)), "", false, 0, 0});
    } else if (list.empty()) {
      continue;
    } else if (std::regex_search(line, m, name)) {
      list.back().name = m[1];
    } else if (line.find("Resident:") != std::string::npos) {
      list.back().resident = line.find("Yes") != std::string::npos;
    } else if (std::regex_search(line, m, size)) {
      list.back().size = std::stoull(m[1]);
    } else if (std::regex_search(line, m, packed)) {
      list.back().compressedSize = std::stoull(m[1]);
    }
  }
  return list;
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  Common::Utf16ToUtf8(out, s);
  return out;
}

// Reads the whole value in one call. The length is passed as 32 bits, so the value must be smaller
// than 4 GiB. A short read is reported as a failure, but the buffer is still returned at full
// size.
std::vector<uint8_t> ReadAll(ntfs::ClusterSource& volume, const ntfs::AttributeValue& a) {
  std::vector<uint8_t> out(static_cast<size_t>(a.Size()));
  EXPECT_EQ(a.Read(volume, 0, out.data(), static_cast<uint32_t>(out.size())), out.size());
  return out;
}

// The order of the members matters: each is built on the one before, and they are destroyed in
// reverse, the MFT first and the disk last. Moving the struct is fine, since the objects on the
// heap keep their addresses.
struct Opened {
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  std::unique_ptr<ntfs::DiskClusterSource> volume;
  std::unique_ptr<ntfs::Mft> mft;
};

// The sector size must be the one the image was formatted with, so callers pass it from the same
// Layout.
Opened Open(const std::string& image, uint32_t sector) {
  Opened o;
  TestSupport::FileSimpleDisk::Options options;
  options.sectorSize = sector;
  options.logRequests = false;
  o.disk = std::make_unique<TestSupport::FileSimpleDisk>(image, options);
  o.volume = std::make_unique<ntfs::DiskClusterSource>(o.disk.get(), 0);
  o.mft = std::make_unique<ntfs::Mft>(*o.volume);
  return o;
}

// Every in-use base record: attributes as ntfsinfo lists them, $DATA
// streams as ntfscat (and icat for user files) prints them.
void CheckAgainstTools(const std::string& image, const Layout& l, bool compressedExpected) {
  Opened o = Open(image, l.sector);
  EXPECT_EQ(o.volume->Geometry().clusterSize, l.cluster);
  // These counters are tested after the loop, so a volume that lacks attribute lists, sparse
  // values or fragmented files fails instead of passing with nothing checked.
  uint32_t files = 0, withList = 0, compressed = 0, sparse = 0, fragmented = 0;
  std::mt19937 rng(l.cluster);
  for (uint64_t n = 0; n < o.mft->RecordCount(); ++n) {
    // The handle is kept in a variable for the whole iteration because raw refers to the bytes
    // behind it.
    const ntfs::RecordBytes held = o.mft->Record(n);
    const std::vector<uint8_t>& raw = *held;
    // Free records are passed over, and so are extension records, which have a non-zero base
    // reference; their attributes are checked as part of the base record.
    if (!(ntfs::RecordFlags(raw.data()) & ntfs::kRecordInUse) || ntfs::RecordBaseReference(raw.data()) != 0) continue;
    if (n >= 12 && n < 16) continue;  // reserved, unused records
    ntfs::FileRecord file(*o.mft, n);
    ++files;
    withList += file.HasAttributeList();
    const std::vector<ToolAttribute> tool = ToolAttributes(image, n);
    std::map<std::pair<uint32_t, std::string>, ToolAttribute> byKey;
    // emplace keeps the first entry when a key repeats, as with the $FILE_NAME attributes of a
    // hard-linked file. toolKeys below keeps the repeats, so their number is still compared.
    for (const ToolAttribute& t : tool) byKey.emplace(std::make_pair(t.type, t.name), t);
    const std::vector<ntfs::AttributeInfo> streams = file.Streams();
    std::vector<std::pair<uint32_t, std::string>> mineKeys, toolKeys;
    for (const ToolAttribute& t : tool) toolKeys.push_back({t.type, t.name});
    for (const ntfs::AttributeInfo& s : streams) mineKeys.push_back({s.type, Utf8(s.name)});
    // The two sides may list attributes in different orders. Sorting leaves duplicates in place,
    // so a missing or extra one still shows up.
    std::sort(mineKeys.begin(), mineKeys.end());
    std::sort(toolKeys.begin(), toolKeys.end());
    EXPECT_EQ(mineKeys, toolKeys) << "record " << n;
    for (const ntfs::AttributeInfo& s : streams) {
      const std::string name = Utf8(s.name);
      auto t = byKey.find({s.type, name});
      ASSERT_NE(t, byKey.end()) << "record " << n << " type " << s.type << " " << name;
      auto value = file.GetAttribute(s.type, s.name);
      ASSERT_TRUE(value) << n;
      EXPECT_EQ(value->Resident(), t->second.resident) << n << " " << s.type;
      EXPECT_EQ(value->Size(), t->second.size) << n << " " << s.type << " " << name;
      // $BadClus:$Bad spans the whole volume; its size is checked above.
      if (s.type != ntfs::kAttrData || value->Size() > (8u << 20)) continue;
      compressed += value->Compressed();
      fragmented += value->Runs().Runs().size() > 2;
      const std::vector<uint8_t> mine = ReadAll(*o.volume, *value);
      std::vector<std::string> cat = {"ntfscat", "-f", "-i", std::to_string(n)};
      if (!s.name.empty()) cat.insert(cat.end(), {"-a", "0x80", "-n", name});
      cat.push_back(image);
      // ntfscat shows the records of $MFT and $MFTMirr with their update
      // sequence undone; icat shows the stored bytes, as this layer does.
      if (n < 2) cat = {"icat", image, std::to_string(n)};
      EXPECT_EQ(Sha256(mine), Sha256(ToolOutput(cat))) << "record " << n << " " << name;
      // For unnamed data of records from 64 up, icat serves as a second reader independent of
      // ntfscat.
      if (n >= 64 && s.name.empty()) {
        EXPECT_EQ(Sha256(mine), Sha256(ToolOutput({"icat", image, std::to_string(n)}))) << "record " << n;
      }
      // Random pieces read the same as the whole.
      for (int k = 0; k < 8 && !mine.empty(); ++k) {
        const uint64_t at = rng() % mine.size();
        // The length runs from 0 up to exactly the rest of the value: for 5 bytes and a start at 3
        // it is 0, 1 or 2. Empty reads are thus covered too, and an empty value skips the loop,
        // which would otherwise divide by zero.
        const uint32_t len = static_cast<uint32_t>(rng() % (mine.size() - at + 1));
        std::vector<uint8_t> part(len);
        ASSERT_EQ(value->Read(*o.volume, at, part.data(), len), len);
        ASSERT_TRUE(std::equal(part.begin(), part.end(), mine.begin() + static_cast<std::ptrdiff_t>(at)));
      }
      // The data ranges hold every non-zero byte and, for a sparse value,
      // exactly the clusters it stores.
      const auto ranges = value->GetDataRanges();
      std::vector<bool> covered(mine.size(), false);
      uint64_t total = 0;
      for (const auto& r : ranges) {
        for (uint64_t i = r.offset; i < r.offset + r.length; ++i) covered[i] = true;
        total += r.length;
      }
      for (size_t i = 0; i < mine.size(); ++i)
        if (mine[i] != 0) {
          ASSERT_TRUE(covered[i]) << n << " byte " << i;
        }
      if ((value->Flags() & ntfs::kAttrFlagSparse) && !value->Compressed()) {
        ++sparse;
        // The last range may stop at the value's end, inside a cluster, while ntfsinfo counts
        // whole clusters. With 4096-byte clusters a total of 4196 becomes 8192. Compressed values
        // are left out because their compressed size counts packed clusters.
        const uint64_t rounded = (total + l.cluster - 1) / l.cluster * l.cluster;
        EXPECT_EQ(rounded, t->second.compressedSize) << n;
        EXPECT_LT(total, value->Size()) << n;
      }
    }
  }
  EXPECT_GT(files, 16u);
  EXPECT_GE(withList, 1u) << "no file with an attribute list";
  if (compressedExpected) EXPECT_GE(compressed, 2u);
  EXPECT_GE(sparse, 1u);
  EXPECT_GE(fragmented, 1u);

  // $UpCase and $AttrDef load from their records and match the tools.
  ntfs::FileRecord upcaseFile(*o.mft, 10);
  const auto upcase = ReadAll(*o.volume, *upcaseFile.GetAttribute(ntfs::kAttrData, u""));
  EXPECT_EQ(Sha256(upcase), Sha256(ToolOutput({"ntfscat", "-f", "-i", "10", image})));
  ntfs::UpcaseTable table;
  table.Load(upcaseFile, *o.volume);
  // One entry for each 16-bit code unit, two bytes apiece, makes $UpCase 131072 bytes long.
  EXPECT_EQ(table.Count(), 65536u);
  EXPECT_EQ(table['q'], 'Q');
  ntfs::FileRecord attrDefFile(*o.mft, 4);
  const auto attrDef = ReadAll(*o.volume, *attrDefFile.GetAttribute(ntfs::kAttrData, u""));
  EXPECT_EQ(Sha256(attrDef), Sha256(ToolOutput({"ntfscat", "-f", "-i", "4", image})));
  ntfs::AttrDefTable defs;
  defs.Load(attrDefFile, *o.volume);
  ASSERT_NE(defs.Find(ntfs::kAttrFileName), nullptr);
  EXPECT_EQ(defs.Find(ntfs::kAttrFileName)->name, u"$FILE_NAME");
}

class NtfsVolumes : public ::testing::TestWithParam<Layout> {};

TEST_P(NtfsVolumes, EveryRecordAndStreamMatchesTheTools) {
  const Layout l = GetParam();
  TempDir dir("ntfs-read");
  const std::string image = MakeVolume(dir, l);
  const std::string at = dir / "mnt";
  const std::optional<std::string> refused = Mount(image, at);
  if (!refused) {
    // A fatal assertion inside FillMounted returns only from that function, so the volume is still
    // unmounted afterwards.
    FillMounted(at);
    Unmount(at);
  } else {
    FillWithNtfscp(dir, image);
  }
  FragmentWithFallocate(dir, image);
  // Taken once every writing tool is done and the mount is gone, so any later difference comes
  // from the reading.
  const std::string before = Sha256(NtfsTest::ReadWholeFile(image));
  // The file system compresses only with clusters up to 4 KiB.
  CheckAgainstTools(image, l, !refused && l.cluster <= 4096);
  // Looking never writes.
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), before);
  // The skip comes last, so all the checks have run by then. A failure recorded earlier still
  // makes the test fail.
  if (refused) GTEST_SKIP() << *refused << "; the ntfscp files were checked, no compressed, written-sparse or linked file was made";
}

INSTANTIATE_TEST_SUITE_P(Layouts, NtfsVolumes,
                         ::testing::Values(Layout{512, 512, 16 << 20}, Layout{512, 4096, 16 << 20},
                                           Layout{512, 65536, 64 << 20}, Layout{4096, 4096, 16 << 20},
                                           Layout{4096, 65536, 64 << 20}),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                           // Gives names such as s512c4096. Test names must be unique and made of
                           // letters, digits and underscores, so two layouts with the same sector
                           // and cluster sizes would clash.
                           return "s" + std::to_string(i.param.sector) + "c" + std::to_string(i.param.cluster);
                         });

// Big volumes are only mapped, not filled: the geometry and the system
// files must read.
TEST(NtfsVolumesLarge, GeometryAndSystemFilesOfLargeVolumes) {
  TempDir dir("ntfs-large");
  for (const Layout l : {Layout{512, 4096, uint64_t{1} << 30}, Layout{4096, 65536, uint64_t{64} << 30}}) {
    const std::string image = MakeVolume(dir, l);
    Opened o = Open(image, l.sector);
    const auto& g = o.volume->Geometry();
    EXPECT_EQ(g.clusterSize, l.cluster);
    // NTFS keeps the last sector for the backup boot sector. For 1 GiB with 512-byte sectors and 4
    // KiB clusters, 2097151 sectors remain, which is 262143 whole clusters and not 262144.
    EXPECT_EQ(g.clusterCount, (l.size / l.sector - 1) * l.sector / l.cluster);
    ntfs::FileRecord bitmap(*o.mft, 6);
    const auto bits = ReadAll(*o.volume, *bitmap.GetAttribute(ntfs::kAttrData, u""));
    EXPECT_EQ(Sha256(bits), Sha256(ToolOutput({"ntfscat", "-f", "-i", "6", image})));
    // The bitmap is a whole number of bytes and may be padded further, so it can have more bits
    // than there are clusters: 262143 clusters need at least 32768 bytes, or 262144 bits.
    EXPECT_GE(bits.size() * 8, g.clusterCount);
    std::filesystem::remove(image);
  }
}

}  // namespace

namespace {

// A tree applied by wimapply: 2,000 files in one directory, hard links
// and a named stream; the directory's index and a sample of the files
// against ntfsinfo and ntfscat.
TEST(NtfsVolumesWimapply, LargeDirectoryAndSampledFiles) {
  TempDir dir("ntfs-wimapply");
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/big");
  // Sizes cycle through 0, 900 and so on up to 5400 bytes, from empty files to ones larger than a
  // 4 KiB cluster. Odd numbers get compressible text and even ones random bytes.
  for (int i = 0; i < 2000; ++i)
    NtfsTest::WriteWholeFile(tree + "/big/entry-" + std::to_string(i), Pattern(static_cast<size_t>(i % 7) * 900, i, i % 2));
  ASSERT_EQ(link((tree + "/big/entry-5").c_str(), (tree + "/linked").c_str()), 0);
  const std::string wim = dir / "tree.wim";
  ASSERT_EQ(RunProgram({"wimcapture", tree, wim}).status, 0);
  const Layout l{512, 4096, 64 << 20};
  const std::string image = MakeVolume(dir, l);
  const auto applied = RunProgram({"wimapply", wim, "1", image});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const std::string before = Sha256(NtfsTest::ReadWholeFile(image));

  Opened o = Open(image, l.sector);
  const uint64_t big = NtfsTest::InodeOf(image, "big");
  ntfs::FileRecord directory(*o.mft, big);
  auto index = directory.GetAttribute(ntfs::kAttrIndexAllocation, u"$I30");
  ASSERT_TRUE(index);
  // An entry takes at least 96 bytes: 16 of entry header, 66 of fixed $FILE_NAME fields and 14 for
  // a seven-character name. The 2000 files therefore need some 192000 bytes, far beyond what the
  // index root could hold.
  EXPECT_GT(index->Size(), 100000u);
  // ntfscat shows index blocks with their update sequence undone; icat
  // shows them as stored, as this layer reads them.
  uint16_t instance = 0;
  // icat addresses an attribute as record-type-id. The type is 160, decimal for 0xA0, and the id
  // has to be looked up because it depends on how the directory was written.
  for (const auto& s : directory.Streams())
    if (s.type == ntfs::kAttrIndexAllocation) instance = s.instance;
  EXPECT_EQ(Sha256(ReadAll(*o.volume, *index)),
            Sha256(ToolOutput({"icat", image, std::to_string(big) + "-160-" + std::to_string(instance)})));
  std::vector<std::pair<uint32_t, std::string>> mine, tool;
  for (const auto& s : directory.Streams()) mine.push_back({s.type, Utf8(s.name)});
  for (const auto& t : ToolAttributes(image, big)) tool.push_back({t.type, t.name});
  std::sort(mine.begin(), mine.end());
  std::sort(tool.begin(), tool.end());
  EXPECT_EQ(mine, tool);

  std::mt19937 rng(2000);
  uint32_t checked = 0;
  for (int k = 0; k < 40; ++k) {
    // Picks a record from 64 up to the last one, and may pick the same one twice. The 2000 files
    // guarantee more than 64 records, without which the modulo would not work.
    const uint64_t n = 64 + rng() % (o.mft->RecordCount() - 64);
    const ntfs::RecordBytes held = o.mft->Record(n);
    const std::vector<uint8_t>& raw = *held;
    if (!(ntfs::RecordFlags(raw.data()) & ntfs::kRecordInUse) || ntfs::RecordBaseReference(raw.data()) != 0) continue;
    ntfs::FileRecord file(*o.mft, n);
    auto data = file.GetAttribute(ntfs::kAttrData, u"");
    // Directories have no unnamed $DATA. They, free records and extension records use up a draw
    // without being counted, which is why fewer than 40 checks are accepted below.
    if (!data) continue;
    ++checked;
    EXPECT_EQ(Sha256(ReadAll(*o.volume, *data)), Sha256(ToolOutput({"ntfscat", "-f", "-i", std::to_string(n), image})))
        << n;
  }
  EXPECT_GT(checked, 20u);
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), before);
}

}  // namespace
