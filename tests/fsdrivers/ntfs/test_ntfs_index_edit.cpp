// Index insertion and deletion against a model: a seeded sequence of
// names added to and taken out of a directory, the index walked after
// every step by a reader written here from the on-disk layout (order,
// child flags, equal leaf depth, node bits), and ntfsls and fls listing
// exactly the model's names (fls, where buffers share a cluster, those of
// each cluster's first buffer), at several sector and cluster sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_index_edit.h"
#include "fsdrivers/ntfs/upcase.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE64;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;

// The on-disk reader of the test: raw bytes of the image file.
class Image {
 public:
  explicit Image(const std::string& path) : in_(path, std::ios::binary) {
    const std::vector<uint8_t> boot = Read(0, 512);
    sectorSize_ = GetLE16(boot.data() + 0x0B);
    cluster_ = sectorSize_ * boot[0x0D];
    mft_ = GetLE64(boot.data() + 0x30) * cluster_;
    const int8_t r = static_cast<int8_t>(boot[0x40]);
    recordSize_ = r > 0 ? r * cluster_ : 1u << -r;
    const int8_t b = static_cast<int8_t>(boot[0x44]);
    indexSize_ = b > 0 ? b * cluster_ : 1u << -b;
  }
  std::vector<uint8_t> Read(uint64_t offset, size_t n) {
    std::vector<uint8_t> b(n);
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    return b;
  }
  // A multi-sector structure with its update sequence checked and removed.
  static bool Unprotect(std::vector<uint8_t>& s) {
    const uint16_t at = GetLE16(s.data() + 4), count = GetLE16(s.data() + 6);
    if (count != s.size() / 512 + 1) return false;
    for (uint32_t i = 1; i < count; ++i) {
      if (GetLE16(s.data() + 512 * i - 2) != GetLE16(s.data() + at)) return false;
      std::memcpy(s.data() + 512 * i - 2, s.data() + at + 2 * i, 2);
    }
    return true;
  }
  // The record, assuming the first records of the table lie in one run.
  std::vector<uint8_t> Record(uint64_t n) {
    std::vector<uint8_t> r = Read(mft_ + n * recordSize_, recordSize_);
    EXPECT_TRUE(Unprotect(r));
    return r;
  }
  // An attribute of the record by type and name, or empty.
  static std::vector<uint8_t> Attribute(const std::vector<uint8_t>& r, uint32_t type, const std::u16string& name) {
    for (uint32_t at = GetLE16(r.data() + 0x14); at + 8 <= r.size();) {
      const uint32_t t = GetLE32(r.data() + at), len = GetLE32(r.data() + at + 4);
      if (t == 0xFFFFFFFF || len == 0) break;
      std::u16string n;
      for (uint32_t i = 0; i < r[at + 9]; ++i) n.push_back(GetLE16(r.data() + at + GetLE16(r.data() + at + 10) + 2 * i));
      if (t == type && n == name) return std::vector<uint8_t>(r.begin() + at, r.begin() + at + len);
      at += len;
    }
    return {};
  }
  // The runs of a non-resident attribute: (vcn, lcn, length).
  static std::vector<std::array<int64_t, 3>> Runs(const std::vector<uint8_t>& a) {
    std::vector<std::array<int64_t, 3>> runs;
    int64_t vcn = 0, lcn = 0;
    for (size_t p = GetLE16(a.data() + 0x20); p < a.size() && a[p] != 0;) {
      const int ln = a[p] & 15, lo = a[p] >> 4;
      int64_t length = 0, delta = 0;
      for (int i = 0; i < ln; ++i) length |= int64_t(a[p + 1 + i]) << (8 * i);
      for (int i = 0; i < lo; ++i) delta |= int64_t(a[p + 1 + ln + i]) << (8 * i);
      if (lo && (a[p + ln + lo] & 0x80)) delta -= int64_t(1) << (8 * lo);
      lcn += delta;
      runs.push_back({vcn, lcn, length});
      vcn += length;
      p += 1 + ln + lo;
    }
    return runs;
  }
  uint32_t Cluster() const { return cluster_; }
  uint32_t IndexSize() const { return indexSize_; }

 private:
  std::ifstream in_;
  uint32_t sectorSize_, cluster_, recordSize_, indexSize_;
  uint64_t mft_;
};

struct Walked {
  std::vector<std::string> names;
  std::string fault;
  uint32_t rootLength = 0;
  std::set<uint64_t> buffers;
  int depth = 0;
  // Names held in the root and in buffers that begin a cluster.
  std::set<std::string> atClusterStarts;
};

std::string NameOf(const uint8_t* key) {
  std::string s;
  for (int i = 0; i < key[64]; ++i) s.push_back(static_cast<char>(GetLE16(key + 66 + 2 * i)));
  return s;
}

// Walks the $I30 index of `record` as the format lays it out.
Walked Walk(const std::string& path, uint64_t record) {
  Image image(path);
  Walked w;
  const std::vector<uint8_t> r = image.Record(record);
  const std::vector<uint8_t> root = Image::Attribute(r, 0x90, u"$I30");
  if (root.empty()) return w.fault = "no root", w;
  const std::vector<uint8_t> alloc = Image::Attribute(r, 0xA0, u"$I30");
  const std::vector<uint8_t> bitmapAttr = Image::Attribute(r, 0xB0, u"$I30");
  std::vector<uint8_t> bits;
  if (!bitmapAttr.empty() && bitmapAttr[8] == 0)
    bits.assign(bitmapAttr.begin() + GetLE16(bitmapAttr.data() + 0x14),
                bitmapAttr.begin() + GetLE16(bitmapAttr.data() + 0x14) + GetLE32(bitmapAttr.data() + 0x10));
  const auto runs = alloc.empty() ? std::vector<std::array<int64_t, 3>>{} : Image::Runs(alloc);
  w.rootLength = GetLE32(root.data() + 0x10);
  const uint32_t unit = image.IndexSize() >= image.Cluster() ? image.Cluster() : 512;
  int leafDepth = -1;
  std::function<void(const std::vector<uint8_t>&, uint32_t, int, bool)> node = [&](const std::vector<uint8_t>& b,
                                                                             uint32_t h, int depth, bool clusterStart) {
    const uint32_t first = GetLE32(b.data() + h), used = GetLE32(b.data() + h + 4);
    const bool children = b[h + 12] & 1;
    if (!children) {
      if (leafDepth < 0) leafDepth = depth;
      if (leafDepth != depth) w.fault = "leaves at different depths";
    }
    for (uint32_t p = h + first; p + 16 <= h + used && w.fault.empty();) {
      const uint16_t len = GetLE16(b.data() + p + 8), flags = GetLE16(b.data() + p + 12);
      if (len < 16 || p + len > h + used) return void(w.fault = "entry outside its node");
      if (bool(flags & 1) != children) return void(w.fault = "child flag against node flag");
      if (flags & 1) {
        const uint64_t vcn = GetLE64(b.data() + p + len - 8);
        if (!w.buffers.insert(vcn).second) return void(w.fault = "buffer named twice");
        const uint64_t index = vcn * unit / image.IndexSize();
        if (index / 8 >= bits.size() || !(bits[index / 8] >> (index % 8) & 1))
          return void(w.fault = "child buffer not in the bitmap");
        // A buffer of several clusters may lie over several runs: each
        // piece up to the end of its cluster is placed on its own.
        std::vector<uint8_t> child;
        for (uint64_t byte = vcn * unit; child.size() < image.IndexSize();) {
          const uint64_t c = byte / image.Cluster();
          uint64_t at = 0;
          for (const auto& run : runs)
            if (c >= uint64_t(run[0]) && c < uint64_t(run[0] + run[2]))
              at = (run[1] + c - run[0]) * image.Cluster() + byte % image.Cluster();
          if (at == 0) return void(w.fault = "child outside the allocation");
          const size_t piece =
              std::min<uint64_t>(image.Cluster() - byte % image.Cluster(), image.IndexSize() - child.size());
          const std::vector<uint8_t> b = image.Read(at, piece);
          child.insert(child.end(), b.begin(), b.end());
          byte += piece;
        }
        if (std::memcmp(child.data(), "INDX", 4) != 0 || !Image::Unprotect(child) ||
            GetLE64(child.data() + 0x10) != vcn)
          return void(w.fault = "bad child buffer");
        node(child, 0x18, depth + 1, vcn * unit % image.Cluster() == 0);
      }
      if (flags & 2) return;
      const std::string name = NameOf(b.data() + p + 16);
      if (!w.names.empty() && !(w.names.back() < name)) return void(w.fault = "out of order at " + name);
      w.names.push_back(name);
      if (clusterStart) w.atClusterStarts.insert(name);
      p += len;
    }
  };
  node(root, GetLE16(root.data() + 0x14) + 16, 0, true);
  w.depth = leafDepth;
  return w;
}

// An entry naming `target` under `parent` as `name`.
std::vector<uint8_t> MakeEntry(uint64_t parentRef, uint64_t targetRef, const std::string& name) {
  const uint32_t key = 66 + 2 * static_cast<uint32_t>(name.size());
  std::vector<uint8_t> e((16 + key + 7) / 8 * 8, 0);
  PutLE64(e.data(), targetRef);
  PutLE16(e.data() + 8, static_cast<uint16_t>(e.size()));
  PutLE16(e.data() + 10, static_cast<uint16_t>(key));
  uint8_t* k = e.data() + 16;
  PutLE64(k, parentRef);
  k[64] = static_cast<uint8_t>(name.size());
  k[65] = 1;
  for (size_t i = 0; i < name.size(); ++i) PutLE16(k + 66 + 2 * i, static_cast<uint8_t>(name[i]));
  return e;
}

uint64_t ReferenceOf(ntfs::Mft& mft, uint64_t n) {
  return n | uint64_t{ntfs::RecordSequence(mft.Record(n)->data())} << 48;
}

std::set<std::string> Listed(const std::string& image, const std::string& dir) {
  std::set<std::string> names;
  std::istringstream in(ToolOutput({"ntfsls", "-p", dir, image}));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "." && line != "..") names.insert(line);
  return names;
}

void SeededSequence(uint32_t sector, uint32_t cluster) {
  TempDir dir("ntfs-index-edit");
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/D");
  NtfsTest::WriteWholeFile(tree + "/T", {'t'});
  const std::string wim = dir / "t.wim";
  ASSERT_EQ(RunProgram({"wimcapture", tree, wim}).status, 0);
  const std::string image = dir / "i.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(sector), "-c", std::to_string(cluster), image}).status, 0);
  ASSERT_EQ(RunProgram({"wimapply", wim, "1", image}).status, 0);
  const uint64_t d = NtfsTest::RecordIn(image, "/", "D"), t = NtfsTest::RecordIn(image, "/", "T");
  ASSERT_TRUE(Image::Attribute(Image(image).Record(d), 0xA0, u"$I30").empty()) << "starts with its root only";

  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(sector));
  ntfs::DiskClusterSource volume(&disk, 0, true);
  ntfs::Mft mft(volume);
  ntfs::UpcaseTable upcase;
  {
    ntfs::FileRecord up(mft, 10);
    upcase.Load(up, volume);
  }
  const uint64_t dRef = ReferenceOf(mft, d), tRef = ReferenceOf(mft, t);
  std::mt19937 rng(8201);
  std::set<std::string> model;
  auto randomName = [&] {
    // Upper case and digits: the volume's order is then the byte order.
    std::string s;
    const size_t n = 4 + rng() % 40;
    for (size_t i = 0; i < n; ++i) s.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[rng() % 36]);
    return s;
  };
  size_t peak = 0;
  int deepest = 0;
  bool pushedDown = false, shrank = false;
  auto step = [&](const std::string& what) {
    const Walked w = Walk(image, d);
    ASSERT_EQ(w.fault, "") << what;
    ASSERT_EQ(w.names, std::vector<std::string>(model.begin(), model.end())) << what;
    if (!w.buffers.empty()) pushedDown = true;
    deepest = std::max(deepest, w.depth);
  };
  for (int i = 0; i < 700; ++i) {
    ntfs::FileNameIndexEdit index(mft, d, u"$I30", upcase);
    const bool grow = i < 400 ? rng() % 10 < 8 : rng() % 10 < 2;
    if (grow || model.empty()) {
      const std::string name = randomName();
      const uint32_t code = CodeOf([&] { index.Insert(MakeEntry(dRef, tRef, name)); });
      ASSERT_EQ(code, model.count(name) ? 0x40013u : 0u) << name;
      model.insert(name);
      step("insert " + name);
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      const std::string name = *it;
      const std::vector<uint8_t> e = MakeEntry(dRef, tRef, name);
      ASSERT_EQ(CodeOf([&] { index.Delete(e.data() + 16, ntfs::EntryKeyLength(e.data())); }), 0u) << name;
      model.erase(it);
      step("delete " + name);
    }
    if (::testing::Test::HasFatalFailure()) return;
    if (model.size() > peak) peak = model.size();
    if (i == 399) {
      EXPECT_EQ(Listed(image, "/D"), model);
      // fls names every entry of the directory with its record. Where
      // several buffers share a cluster it reads only the first buffer of
      // each cluster (a volume filled by ntfs-3g shows the same; its names
      // are found again there through their records, which these entries,
      // all naming one file, do not give), so there it lists those names.
      std::istringstream fls(ToolOutput({"fls", "-f", "ntfs", image, std::to_string(d)}));
      std::set<std::string> flsNames;
      for (std::string line; std::getline(fls, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && (cluster <= 4096 || line.find('*') > tab)) flsNames.insert(line.substr(tab + 1));
      }
      if (cluster <= 4096) {
        EXPECT_EQ(flsNames, model);
      } else {
        EXPECT_EQ(flsNames, Walk(image, d).atClusterStarts);
        EXPECT_LT(flsNames.size(), model.size()) << "buffers past a cluster's first are in use";
      }
    }
  }
  EXPECT_GT(peak, 200u);
  EXPECT_TRUE(pushedDown);
  // The root was pushed down twice: leaves under buffers under the root.
  // With 4096-byte sectors the records are 4096 bytes and the root holds
  // every separator of these leaves, so it goes down once.
  EXPECT_GE(deepest, sector == 512 ? 2 : 1);
  // Absent names and equal keys.
  {
    ntfs::FileNameIndexEdit index(mft, d, u"$I30", upcase);
    const std::vector<uint8_t> e = MakeEntry(dRef, tRef, "absent-name");
    EXPECT_EQ(CodeOf([&] { index.Delete(e.data() + 16, ntfs::EntryKeyLength(e.data())); }), 0x40011u);
  }
  // Emptied, the root is the 48-byte leaf again with its buffers freed.
  while (!model.empty()) {
    ntfs::FileNameIndexEdit index(mft, d, u"$I30", upcase);
    const std::vector<uint8_t> e = MakeEntry(dRef, tRef, *model.begin());
    ASSERT_EQ(CodeOf([&] { index.Delete(e.data() + 16, ntfs::EntryKeyLength(e.data())); }), 0u);
    model.erase(model.begin());
    if (model.size() % 37 == 0) step("emptying");
    if (::testing::Test::HasFatalFailure()) return;
  }
  const Walked w = Walk(image, d);
  EXPECT_EQ(w.fault, "");
  EXPECT_TRUE(w.names.empty());
  EXPECT_EQ(w.rootLength, 48u);
  shrank = w.rootLength == 48;
  EXPECT_TRUE(shrank);
  const std::vector<uint8_t> bitmap = Image::Attribute(Image(image).Record(d), 0xB0, u"$I30");
  ASSERT_FALSE(bitmap.empty()) << "the allocation stays";
  for (uint32_t i = 0; i < GetLE32(bitmap.data() + 0x10); ++i) EXPECT_EQ(bitmap[GetLE16(bitmap.data() + 0x14) + i], 0);
  EXPECT_TRUE(Listed(image, "/D").empty());
  const auto fix = RunProgram({"ntfsfix", "-n", image});
  EXPECT_NE((fix.out + fix.err).find("processed successfully"), std::string::npos) << fix.out << fix.err;
}

// Buffers of several clusters, of one, and several buffers in one cluster,
// the last also with sectors of 4096 bytes (buffer positions still count
// 512-byte units there).
TEST(NtfsIndexEdit, SeededSequenceMatchesTheModel) {
  const std::pair<uint32_t, uint32_t> geometries[] = {{512, 512}, {512, 4096}, {512, 65536}, {4096, 4096}, {4096, 65536}};
  for (const auto& [sector, cluster] : geometries) {
    SCOPED_TRACE(std::to_string(sector) + "-byte sectors, " + std::to_string(cluster) + "-byte clusters");
    SeededSequence(sector, cluster);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
