// FAT directories and files read through the probe and the Windows-style
// adaptor: trees that mcopy put on volumes mkfs.fat made over a table of
// layouts (widths, sector and cluster sizes, FAT counts, root sizes, labels)
// read back with the names, kinds, sizes and bytes of the local tree, and
// the short names and attributes mdir and mattrib show; entries that would
// alias the root, a missing ".", a looping chain and a size beyond the
// chain are refused as corrupted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"

namespace {

using FatTree::Mounted;
using FatTree::Tree;
using TestSupport::RunResult;

using FatTree::ShortNameOf;
using FatTree::Volume;

// Each row gives a trace name, the mkfs.fat options, the volume size in KiB, the sector size and
// whether the tree gets its deep chain. The sector size stands twice: the value after -S shapes
// the volume and the fourth field tells ReadLayout and Mounted how to read it, so the two must
// stay equal.
const Volume kLayouts[] = {
    {"FAT12 512 s1 label", {"-F", "12", "-S", "512", "-s", "1", "-n", "SMALL12"}, 2000, 512, false},
    {"FAT12 4096 s8", {"-F", "12", "-S", "4096", "-s", "8"}, 40000, 4096, false},
    {"FAT16 512 s2 one FAT", {"-F", "16", "-S", "512", "-s", "2", "-f", "1"}, 40000, 512, true},
    {"FAT16 4096 s2 root 1024", {"-F", "16", "-S", "4096", "-s", "2", "-r", "1024"}, 300000, 4096, false},
    {"FAT16 512 s64", {"-F", "16", "-S", "512", "-s", "64", "-n", "BIG16"}, 300000, 512, false},
    {"FAT32 512 s1", {"-F", "32", "-S", "512", "-s", "1"}, 40000, 512, true},
    // mtools takes the width from the cluster count: FAT32 volumes here hold
    // more than 65,525 clusters.
    {"FAT32 4096 s8 one FAT", {"-F", "32", "-S", "4096", "-s", "8", "-f", "1", "-n", "VOL32"}, 2200000, 4096, false},
    {"FAT32 512 s128", {"-F", "32", "-S", "512", "-s", "128"}, 4400000, 512, false},
    {"FAT16 512 s128", {"-F", "16", "-S", "512", "-s", "128"}, 1000000, 512, false},
};

// A tree with long, non-ASCII and case-only-different names, empty files,
// a deep chain of directories, and one file fragmented by a deletion.
struct Source {
  std::filesystem::path local;
  // Taken from the local disk, not from the image, so the reader under test has no part in making
  // it.
  Tree expected;
};

// `cluster` is in bytes, because several file sizes are picked around cluster edges. The local
// tree is copied to the image first; the later mtools edits are then repeated by hand on the local
// side, and only after that is the expected tree read. A new edit on one side needs its twin on
// the other.
Source MakeContents(const std::string& image, const std::filesystem::path& base, bool deep, uint32_t cluster) {
  Source s;
  s.local = base / "src";
  const std::filesystem::path& l = s.local;
  auto text = FatTree::Text;
  FatTree::PutFile(l / "Readme.TXT", text(100, 1));
  // One byte over a cluster needs a second cluster for that byte, while the three full clusters of
  // the next file leave no slack, so its chain and its data end together.
  FatTree::PutFile(l / "lower.txt", text(cluster + 1, 2));
  FatTree::PutFile(l / "UPPER.TXT", text(3 * cluster, 3));
  FatTree::PutFile(l / "MiXeD CaSe Name.text", text(700, 4));
  FatTree::PutFile(l / "a very long file name that goes well past thirteen characters.data", text(5000, 5));
  // The literal is split because a hex escape swallows every hex digit that follows: unsplit, the
  // "e" would become part of \x9F.
  FatTree::PutFile(l / "gr\xC3\xBC\xC3\x9F" "e-long-name.txt", text(10, 6));
  FatTree::PutFile(l / "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", text(20, 7));
  FatTree::PutFile(l / "empty", "");
  // A short name only, stored with characters upper-casing does not give back.
  FatTree::PutFile(l / "gr\xC3\xBC\xC3\x9F" "e.txt", text(12, 14));
  FatTree::PutFile(l / "Sub Dir" / "zero length.bin", "");
  FatTree::PutFile(l / "Sub Dir" / "Inner File.txt", text(2 * cluster + 3, 8));
  std::filesystem::create_directories(l / "Empty Dir");
  if (deep) {
    std::filesystem::path d = l;
    for (int i = 1; i <= 40; ++i) d /= "L" + std::to_string(i);
    FatTree::PutFile(d / "bottom.txt", text(33, 9));
  }
  std::vector<std::string> items;
  // The top-level items are passed one by one, since passing src itself would put everything below
  // a src directory on the image. The iterator's order is unspecified, so nothing may rely on the
  // order of the root entries.
  for (const auto& e : std::filesystem::directory_iterator(l)) items.push_back(e.path().string());
  std::vector<std::string> args{"-s"};
  args.insert(args.end(), items.begin(), items.end());
  args.push_back("::/");
  RunResult r = FatTree::Mtool("mcopy", image, args);
  EXPECT_EQ(r.status, 0) << r.err;
  // Fragmented: a gap left by a deletion takes the head of a larger file.
  const std::filesystem::path frag = base / "frag";
  FatTree::PutFile(frag / "f1.bin", text(cluster, 10));
  FatTree::PutFile(frag / "f2.bin", text(2 * cluster, 11));
  FatTree::PutFile(frag / "f3.bin", text(cluster, 12));
  FatTree::PutFile(frag / "fragmented.bin", text(5 * cluster + 17, 13));
  // The order f1, f2, f3 matters: deleting f2 then leaves a hole of two clusters with f3 behind
  // it. fragmented.bin, at five clusters and 17 bytes, needs six, so it cannot fit into that hole
  // in one run.
  for (const char* f : {"f1.bin", "f2.bin", "f3.bin"}) {
    r = FatTree::Mtool("mcopy", image, {(frag / f).string(), "::/Sub Dir/"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  r = FatTree::Mtool("mdel", image, {"::/Sub Dir/f2.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = FatTree::Mtool("mcopy", image, {(frag / "fragmented.bin").string(), "::/Sub Dir/"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Mirrors the mdel above. The remaining files join the local tree only now; had they been in it
  // earlier, the first mcopy would have taken them along and the hole could not be staged.
  std::filesystem::remove(frag / "f2.bin");
  for (const auto& e : std::filesystem::directory_iterator(frag))
    std::filesystem::copy_file(e.path(), l / "Sub Dir" / e.path().filename());
  s.expected = FatTree::LocalTree(l);
  return s;
}

TEST(FatDirectories, TreesMcopyMadeReadBackOverTheLayoutTable) {
  for (const Volume& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    TestSupport::TempDir dir;
    const std::string image = dir / "fat.img";
    FatTest::MakeFat(image, layout.options, layout.kib);
    const FatTest::Layout l = FatTest::ReadLayout(image, layout.sector);
    // The cluster size comes from the volume as made: 8 sectors of 4096 bytes give 32768, for
    // example.
    const Source source = MakeContents(image, dir.Path(), layout.deep, l.spc * l.sector);
    Mounted m(image, layout.sector, false);
    ASSERT_NE(m.Root(), nullptr);
    Tree got;
    std::string why;
    ASSERT_TRUE(FatTree::Walk(*m.Root(), "", got, why)) << why;
    FatTree::ExpectSameTree(source.expected, got);
    // Every file opens by its path too.
    for (const auto& kv : got) {
      // Tree keys use "/" while the adaptor takes "\", so "Sub Dir/Inner File.txt" is opened as
      // "Sub Dir\Inner File.txt" straight from the root.
      if (kv.second.directory) continue;
      std::string path = kv.first;
      std::replace(path.begin(), path.end(), '/', '\\');
      std::unique_ptr<ri_file> f(m.Root()->OpenFile(FatTree::Wide(path).c_str(), false));
      ASSERT_NE(f, nullptr) << kv.first << " " << m.Root()->LastError().Code();
      // Compared inside EXPECT_TRUE so that a mismatch prints the path and not the contents of
      // both buffers.
      EXPECT_TRUE(FatTree::ReadAll(*f) == kv.second.data) << kv.first;
    }
    // Short names as mshortname gives them, for entries that carry a long
    // name and whose short name is plain ASCII.
    for (const auto& kv : got) {
      // A key with a slash lies below the root, so only root entries are compared here.
      if (kv.first.find('/') != std::string::npos || kv.second.shortName.empty()) continue;
      const std::string& ours = kv.second.shortName;
      // The cast is needed where char is signed: a byte such as 0xFC would be negative there and
      // never exceed 127.
      if (std::any_of(ours.begin(), ours.end(), [](char c) { return static_cast<unsigned char>(c) > 127; })) continue;
      EXPECT_EQ(ours, ShortNameOf(image, kv.first)) << kv.first;
    }
    EXPECT_EQ(got.at("Sub Dir").attributes & 0x10, 0x10u);
  }
}

// The byte offset of the root entry named `name11` on a fresh volume (its
// root in one run), from the format alone.
uint64_t RootEntryOffset(const std::string& image, const FatTest::Layout& l, uint32_t bits, const std::string& name11) {
  // The index of an entry is turned into an offset below, so this list has to start at the root's
  // first slot and keep every slot before the match.
  const std::vector<std::vector<uint8_t>> entries = FatTest::RootEntries(image, l, bits);
  // A root cluster of 0 means a fixed root, which ends where the data area begins. Otherwise the
  // root is a cluster, and as numbering starts at 2, root cluster 2 lies exactly at the start of
  // the data area.
  const uint64_t start = l.rootCluster == 0 ? (l.data - l.rootSectors) * l.sector
                                            : (l.data + static_cast<uint64_t>(l.rootCluster - 2) * l.spc) * l.sector;
  for (size_t i = 0; i < entries.size(); ++i)
    if (std::string(entries[i].begin(), entries[i].begin() + 11) == name11) return start + i * 32;
  ADD_FAILURE() << "no entry " << name11;
  return 0;
}

// Low byte first, cut to `bytes` bytes: Le(40000, 4) gives 40 9C 00 00 in hexadecimal.
std::vector<uint8_t> Le(uint64_t value, int bytes) {
  std::vector<uint8_t> out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

TEST(FatDirectories, DamagedStructuresAreRefusedAsCorruptedAndNothingIsWritten) {
  enum class Damage { kCluster, kNoDot, kSizeBeyondChain, kFileLoop, kDirectoryLoop };
  struct Case {
    const char* what;
    Damage damage;
    // Signed for the sake of the two markers, and read only for kCluster; the other kinds ignore
    // it.
    int64_t cluster;  // -1: the root cluster, -2: one past the last
    bool fat32;
  } cases[] = {
      {"subdirectory at cluster 0", Damage::kCluster, 0, false},
      {"subdirectory at cluster 1", Damage::kCluster, 1, false},
      {"subdirectory past the last cluster", Damage::kCluster, -2, false},
      {"subdirectory at the FAT32 root cluster", Damage::kCluster, -1, true},
      {"subdirectory at cluster 0 on FAT32", Damage::kCluster, 0, true},
      {"a missing dot entry", Damage::kNoDot, 0, false},
      {"a size beyond the chain", Damage::kSizeBeyondChain, 0, true},
      {"a file chain looping on itself", Damage::kFileLoop, 0, false},
      {"a file chain looping on FAT32", Damage::kFileLoop, 0, true},
      {"a directory chain looping", Damage::kDirectoryLoop, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    const std::string image = dir / "fat.img";
    // With one 512-byte sector per cluster the sizes settle the width: 20000 KiB is 40000 sectors,
    // within FAT16's range, and 40000 KiB is 80000 sectors, enough to stay above 65,525 clusters
    // after the FATs are taken off.
    FatTest::MakeFat(image, {"-F", c.fat32 ? "32" : "16", "-S", "512", "-s", "1"}, c.fat32 ? 40000 : 20000);
    const std::filesystem::path src = std::filesystem::path(dir.Path()) / "src";
    // Upper-case 8.3 names keep the 11 name bytes predictable, padded with spaces and without a
    // dot, for the RootEntryOffset calls below.
    FatTree::PutFile(src / "SUB" / "INNER.TXT", std::string(700, 'i'));
    FatTree::PutFile(src / "FILE.BIN", std::string(1400, 'f'));
    ASSERT_EQ(FatTree::Mtool("mcopy", image, {"-s", (src / "SUB").string(), (src / "FILE.BIN").string(), "::/"}).status, 0);
    const FatTest::Layout l = FatTest::ReadLayout(image, 512);
    const uint32_t bits = c.fat32 ? 32 : 16;
    const uint64_t sub = RootEntryOffset(image, l, bits, "SUB        ");
    const uint64_t file = RootEntryOffset(image, l, bits, "FILE    BIN");
    auto firstCluster = [&](uint64_t at) {
      const std::vector<uint8_t> e = FatTest::ReadBytes(image, at, 32);
      // The low half of the first cluster is at byte 26 of the entry. The high half at byte 20
      // counts on FAT32 only.
      return static_cast<uint32_t>(Common::GetLE16(&e[26]) | (c.fat32 ? Common::GetLE16(&e[20]) << 16 : 0));
    };
    auto loop = [&](uint32_t cluster) {
      // Makes the FAT entry of `cluster` point to itself in every FAT copy, so the copies still
      // agree. On FAT16 an entry has 2 bytes: cluster 5 gets the value 5 at byte 10 of each copy.
      // Whole-byte entries are assumed, so this does not fit FAT12.
      for (uint32_t copy = 0; copy < l.fats; ++copy)
        FatTest::PatchBytes(image, (l.reserved + static_cast<uint64_t>(copy) * l.spf) * 512 + cluster * (bits / 8),
                            Le(cluster, bits / 8));
    };
    // Tells which item is damaged: true for SUB, false for FILE.BIN. The other one must still read
    // afterwards.
    bool listSub = false;
    switch (c.damage) {
      case Damage::kCluster: {
        // Clusters are numbered from 2, so the last one is clusters + 1 and clusters + 2 is the
        // first number out of range.
        const uint64_t to = c.cluster == -1 ? l.rootCluster : c.cluster == -2 ? l.clusters + 2 : c.cluster;
        FatTest::PatchBytes(image, sub + 26, Le(to & 0xFFFF, 2));
        FatTest::PatchBytes(image, sub + 20, Le(c.fat32 ? to >> 16 : 0, 2));
        listSub = true;
        break;
      }
      case Damage::kNoDot:
        // A subdirectory's first cluster opens with its "." entry, so this single byte turns that
        // name into "X".
        FatTest::PatchBytes(image, (l.data + static_cast<uint64_t>(firstCluster(sub) - 2) * l.spc) * 512, {'X'});
        listSub = true;
        break;
      case Damage::kSizeBeyondChain:
        // 1400 bytes occupy three clusters, 1536 bytes, far short of the 40000 now claimed.
        FatTest::PatchBytes(image, file + 28, Le(40000, 4));
        break;
      case Damage::kFileLoop:
        // The size has to grow as well: with 1400 bytes a reader would want three clusters and
        // could stop before noticing the loop. 1 GiB is more than the whole volume holds.
        FatTest::PatchBytes(image, file + 28, Le(1u << 30, 4));
        loop(firstCluster(file));
        break;
      case Damage::kDirectoryLoop:
        // SUB's few entries fill only part of its one cluster, so the error has to come from
        // following the chain and not from running out of entries.
        loop(firstCluster(sub));
        listSub = true;
        break;
    }
    // Taken after the damage and before the mount, so any later difference comes from the mounted
    // driver.
    const std::vector<uint8_t> before = FatTest::ReadBytes(image, 0, FatTest::FileBytes(image));
    {
      Mounted m(image, 512, true);
      ASSERT_NE(m.Root(), nullptr);
      uint32_t code = 0;
      if (listSub) {
        // Opening SUB must still succeed. The damage is expected to show when the iterator is
        // made, and the error is then read from the directory object.
        std::unique_ptr<rio_dir> d(m.Root()->OpenDirectory(u"SUB"));
        ASSERT_NE(d, nullptr);
        std::unique_ptr<i_dir::iterator> it(d->CreateIterator());
        code = d->LastError().Code();
      } else {
        std::unique_ptr<ri_file> f(m.Root()->OpenFile(u"FILE.BIN", false));
        ASSERT_NE(f, nullptr);
        // The returned bytes are ignored; the read is there to make the file object record its
        // error.
        FatTree::ReadAll(*f);
        code = f->LastError().Code();
      }
      EXPECT_EQ(code, Common::kErrFileCorrupted);
      // The rest of the volume still reads.
      if (listSub) {
        std::unique_ptr<ri_file> f(m.Root()->OpenFile(u"FILE.BIN", false));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(FatTree::ReadAll(*f), std::string(1400, 'f'));
      } else {
        std::unique_ptr<rio_dir> d(m.Root()->OpenDirectory(u"SUB"));
        Tree below;
        std::string why;
        EXPECT_TRUE(FatTree::Walk(*d, "SUB/", below, why)) << why;
        EXPECT_EQ(below["SUB/INNER.TXT"].data, std::string(700, 'i'));
      }
    }
    // The mount's block has ended by now, so writes made while closing the volume would be seen
    // too.
    EXPECT_TRUE(FatTest::ReadBytes(image, 0, FatTest::FileBytes(image)) == before);
  }
}

}  // namespace
