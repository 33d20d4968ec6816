// The "$O" and "$R" indexes of $Extend through the driver: entries ntfs-3g
// made are found and forgotten, seeded adds and removals grow the trees
// into buffers and shrink them back, each state read by ntfsinfo -v; cuts
// over deletes never leave an entry naming a free record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_object_indexes.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using NtfsTest::NtfsfixVerdict;
using NtfsTest::Sha256;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;
using Bytes = std::vector<uint8_t>;

// The image is a 16 MiB sparse file, and mkntfs needs -F because that is not a block device. A
// failed tool is recorded as a test failure, yet the path is still returned.
std::string MakeVolume(const TempDir& dir, const std::string& name, uint32_t cluster) {
  const std::string image = dir / name;
  EXPECT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  EXPECT_EQ(
      RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", std::to_string(cluster), image}).status, 0);
  return image;
}

using Mounted = NtfsTest::MountedAt<0x82D>;

// An id as ntfsinfo prints a GUID.
std::string Guid(const Bytes& id) {
  // The first three groups are little-endian numbers and the last eight bytes keep their order, so
  // 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff becomes 33221100-5544-7766-8899-aabbccddeeff.
  // That is 36 characters and the end zero, within the 40 of the buffer.
  char s[40];
  std::snprintf(s, sizeof s, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Common::GetLE32(&id[0]),
                Common::GetLE16(&id[4]), Common::GetLE16(&id[6]), id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                id[15]);
  return s;
}

// The keys ntfsinfo -v lists in an index of $Extend, in its order.
std::vector<std::string> ListedKeys(const std::string& image, const std::string& file) {
  std::istringstream in(ToolOutput({"ntfsinfo", "-v", "-F", "/$Extend/" + file, image}));
  std::vector<std::string> keys;
  static const std::regex guid(R"(Key GUID:\s+(\S+))"), tagLine(R"(Key reparse tag:\s+0x([0-9a-f]+))"),
      fileLine(R"(Key file id:\s+\d+ \(0x([0-9a-f]+)\))");
  std::smatch m;
  // A reparse key spans two lines, its tag before its file id, so the tag is held until the id
  // line completes the key. An object id is whole on one line.
  std::string tag;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Key ") == std::string::npos) continue;
    if (std::regex_search(line, m, guid)) keys.push_back(m[1]);
    if (std::regex_search(line, m, tagLine)) tag = m[1];
    if (std::regex_search(line, m, fileLine)) keys.push_back(tag + "/" + std::string(m[1]));
  }
  return keys;
}

// Must match ListedKeys character for character: lower-case hex, no 0x, no padding. Tag 0xA000000C
// with sequence 1 and record 64 gives a000000c/1000000000040.
std::string ReparseKey(uint32_t tag, uint64_t reference) {
  char s[48];
  std::snprintf(s, sizeof s, "%x/%llx", tag, static_cast<unsigned long long>(reference));
  return s;
}

// The search starts at $INDEX_ROOT so that the data size of an attribute printed earlier is not
// taken. If the attribute or its size is not found, the result is empty, which equals no size.
std::string RootSize(const std::string& image, const std::string& file) {
  const std::string info = ToolOutput({"ntfsinfo", "-F", "/$Extend/" + file, image});
  std::smatch m;
  const auto at = info.find("$INDEX_ROOT");
  const std::string tail = at == std::string::npos ? "" : info.substr(at);
  return std::regex_search(tail, m, std::regex(R"(Data size:\s+(\d+))")) ? std::string(m[1]) : "";
}

TEST(NtfsObjectIndexes, EntriesNtfs3gMadeAreFoundAndForgotten) {
  TempDir dir("ntfs-objid");
  const std::string image = MakeVolume(dir, "o.img", 4096);
  // The reparse data is raw little-endian bytes: 1c000080 is tag 0x8000001C, 1000 the data length
  // of 16, 0000 is reserved, then come the 16 data bytes. The index is asked for that tag below.
  const NtfsTest::Ntfs3gWrite w = NtfsTest::WriteWithNtfs3g(
      image, dir / "mnt",
      {{"ided", {'i'}, {{"system.ntfs_object_id", "0x00112233445566778899aabbccddeeff"}}},
       {"point", {}, {{"system.ntfs_reparse_data", "0x1c000080100000000102030405060708090a0b0c0d0e0f10"}}}});
  if (!w.mounted) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << w.error;
  ASSERT_EQ(w.error, "");
  const Bytes id{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  ASSERT_EQ(ListedKeys(image, "$ObjId"), std::vector<std::string>{Guid(id)});
  const uint64_t ided = NtfsTest::InodeOf(image, "ided"), point = NtfsTest::InodeOf(image, "point");
  {
    Mounted m(image);
    // The lock is declared after the mount and so is released before the mount goes, which matters
    // because the mutex is reached through the mount's driver.
    Common::MutexGuard lock(m.driver->ObjectMutex());
    ntfs::ObjectIdIndex& ids = m.driver->ObjectIds();
    ntfs::ReparseIndex& points = m.driver->Reparses();
    ASSERT_TRUE(ids.Present());
    ASSERT_TRUE(points.Present());
    const uint64_t idedReference = m.driver->OpenFileRecord(ided, false)->GetFileReference();
    const uint64_t pointReference = m.driver->OpenFileRecord(point, false)->GetFileReference();
    EXPECT_EQ(ids.Lookup(id.data()), idedReference);
    EXPECT_TRUE(points.Contains(0x8000001c, pointReference));
    EXPECT_FALSE(points.Contains(0x8000001c, idedReference));
    // Looking and removing what is not listed write nothing.
    Bytes other = id;
    other[0] ^= 1;
    EXPECT_EQ(ids.Lookup(other.data()), 0u);
    ids.Remove(other.data());
    // The file is listed, but under another tag. Tag and reference together form the key, so
    // nothing matches and the real entry must stay.
    points.Remove(0xA000000C, pointReference);
    m.driver->FlushAll();
  }
  // The baseline is taken after the first mount has ended, so what that mount and its flush wrote
  // is already in it when the second mount is compared.
  const std::string unchanged = Sha256(NtfsTest::ReadWholeFile(image));
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    // A record without either changes nothing either.
    ntfs::ForgetIndexedIds(*m.driver, 5);
    // The image is hashed while the volume is still mounted, so cached writes have to reach the
    // file first; otherwise a change could go unseen.
    m.driver->FlushAll();
    EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), unchanged);
    ntfs::ForgetIndexedIds(*m.driver, ided);
    ntfs::ForgetIndexedIds(*m.driver, point);
  }
  EXPECT_TRUE(ListedKeys(image, "$ObjId").empty());
  EXPECT_TRUE(ListedKeys(image, "$Reparse").empty());
  // An empty root is 48 bytes: 16 of index root header, 16 of index header and 16 for the end
  // entry.
  EXPECT_EQ(RootSize(image, "$ObjId"), "48");
  EXPECT_EQ(RootSize(image, "$Reparse"), "48");
  EXPECT_EQ(NtfsfixVerdict(image), "");
}

// Deleting a file takes its entries out of both indexes before its record
// goes: neither index names a free record afterwards.
TEST(NtfsObjectIndexes, DeletedFilesLeaveBothIndexes) {
  TempDir dir("ntfs-objid-delete");
  const std::string image = MakeVolume(dir, "d.img", 4096);
  const NtfsTest::Ntfs3gWrite w = NtfsTest::WriteWithNtfs3g(
      image, dir / "mnt",
      {{"ided", {'i'}, {{"system.ntfs_object_id", "0x00112233445566778899aabbccddeeff"}}},
       {"point", {}, {{"system.ntfs_reparse_data", "0x1c000080100000000102030405060708090a0b0c0d0e0f10"}}},
       {"kept", {'k'}, {{"system.ntfs_object_id", "0xffeeddccbbaa99887766554433221100"}}}});
  if (!w.mounted) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << w.error;
  ASSERT_EQ(w.error, "");
  const Bytes kept{0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  // Two files carry an object id and one a reparse point. Checking this first keeps the empty list
  // below from passing on a volume that never had the entry.
  ASSERT_EQ(ListedKeys(image, "$ObjId").size(), 2u);
  ASSERT_EQ(ListedKeys(image, "$Reparse").size(), 1u);
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    root->DeleteFile(u"ided");
    root->DeleteFile(u"point");
    m.driver->FlushAll();
  }
  EXPECT_EQ(ListedKeys(image, "$ObjId"), std::vector<std::string>{Guid(kept)});
  EXPECT_TRUE(ListedKeys(image, "$Reparse").empty());
  EXPECT_EQ(NtfsfixVerdict(image), "");
}

// Seeded adds (twice for some, two tags for one file) and removals against
// a model, at two cluster sizes: the trees push down into buffers and go
// back to the empty root.
TEST(NtfsObjectIndexes, SeededAddsAndRemovalsMatchTheModel) {
  for (uint32_t cluster : {512u, 4096u}) {
    SCOPED_TRACE(cluster);
    TempDir dir("ntfs-objid-seq");
    const std::string image = MakeVolume(dir, "s.img", cluster);
    std::mt19937 rng(cluster);
    // The key order: tag, then the reference's low word, then its high one.
    auto keyOf = [](uint32_t tag, uint64_t reference) {
      return std::make_tuple(tag, static_cast<uint32_t>(reference), static_cast<uint32_t>(reference >> 32));
    };
    // The set sorts as the index must. The low word decides before the high one: sequence 2 with
    // record 64 comes before sequence 1 with record 65, though it is the larger 64-bit number.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> points;
    std::set<Bytes> ids;
    {
      Mounted m(image);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      ntfs::ObjectIdIndex& o = m.driver->ObjectIds();
      ntfs::ReparseIndex& r = m.driver->Reparses();
      for (int i = 0; i < 150; ++i) {
        const uint32_t tag = (rng() % 2 ? 0xA000000Cu : 0xA0000003u) + (rng() % 3);
        // The sequence number in the top 16 bits is 1 to 3, so no reference is ever 0, the value
        // Lookup gives for an id that is not listed.
        const uint64_t reference = (uint64_t{1 + rng() % 3} << 48) | (64 + rng() % 100);
        r.Add(tag, reference);
        r.Add(tag, reference);
        points.insert(keyOf(tag, reference));
        Bytes id(16);
        for (uint8_t& b : id) b = static_cast<uint8_t>(rng());
        o.Add(id.data(), reference, nullptr);
        ids.insert(id);
      }
      std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> walked;
      // An entry is raw bytes: 16 of entry header, then the key, with the tag at 16 and the
      // reference at 20.
      for (const Bytes& e : r.Entries())
        walked.push_back(keyOf(Common::GetLE32(&e[16]), Common::GetLE64(&e[20])));
      const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> model(points.begin(), points.end());
      EXPECT_EQ(walked, model);
      EXPECT_EQ(o.Entries().size(), ids.size());
    }
    EXPECT_EQ(NtfsfixVerdict(image), "");
    // ntfsinfo lists the root's entries before the buffers'.
    std::set<std::string> expected, keys;
    for (const auto& p : points)
      expected.insert(ReparseKey(std::get<0>(p), uint64_t{std::get<2>(p)} << 32 | std::get<1>(p)));
    for (const std::string& k : ListedKeys(image, "$Reparse")) keys.insert(k);
    EXPECT_EQ(keys, expected);
    // The set above would swallow a key listed twice; the plain count catches it.
    EXPECT_EQ(ListedKeys(image, "$Reparse").size(), points.size());
    std::set<std::string> guids, listed;
    for (const Bytes& id : ids) guids.insert(Guid(id));
    for (const std::string& g : ListedKeys(image, "$ObjId")) listed.insert(g);
    EXPECT_EQ(listed, guids);
    // Entries have moved down into buffers. Even a root left with its end entry alone is 56 bytes
    // then, as that entry carries an 8-byte block number.
    EXPECT_NE(RootSize(image, "$Reparse"), "48");
    {
      Mounted m(image);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      ntfs::ObjectIdIndex& o = m.driver->ObjectIds();
      ntfs::ReparseIndex& r = m.driver->Reparses();
      std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> order(points.begin(), points.end());
      std::shuffle(order.begin(), order.end(), rng);
      for (const auto& p : order) {
        const uint64_t reference = uint64_t{std::get<2>(p)} << 32 | std::get<1>(p);
        EXPECT_TRUE(r.Contains(std::get<0>(p), reference));
        r.Remove(std::get<0>(p), reference);
        EXPECT_FALSE(r.Contains(std::get<0>(p), reference));
      }
      for (const Bytes& id : ids) {
        EXPECT_NE(o.Lookup(id.data()), 0u);
        o.Remove(id.data());
        EXPECT_EQ(o.Lookup(id.data()), 0u);
      }
    }
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_TRUE(ListedKeys(image, "$Reparse").empty());
    EXPECT_TRUE(ListedKeys(image, "$ObjId").empty());
    // Having no entries is not enough: the root must also be back at its small form, without a
    // pointer to a buffer.
    EXPECT_EQ(RootSize(image, "$Reparse"), "48");
    EXPECT_EQ(RootSize(image, "$ObjId"), "48");
  }
}

}  // namespace

namespace {

// Whether record `n` is in use, read from the format: its bit in $MFT's
// bitmap and the in-use flag of its header in $MFT's data.
bool RecordInUse(const std::string& image, uint64_t n) {
  const std::string boot = ToolOutput({"dd", "if=" + image, "bs=512", "count=1", "status=none"});
  if (boot.size() < 512) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(boot.data());
  const uint32_t sector = Common::GetLE16(b + 0x0B);
  // Byte 0x0D counts sectors up to 0x80; a larger value is a negated power of two. 8 gives 512 * 8
  // = 4096, and 0xF4 gives 512 << 12 = 2 MiB.
  const uint32_t cluster = b[0x0D] <= 0x80 ? sector * b[0x0D] : sector << (256 - b[0x0D]);
  // The sign matters: a positive value counts clusters, a negative one is a power of two in bytes.
  // 0xF6 is -10 and gives 1024, as does 2 with 512-byte clusters.
  const int8_t perRecord = static_cast<int8_t>(b[0x40]);
  const uint64_t record = perRecord < 0 ? uint64_t{1} << -perRecord : uint64_t(perRecord) * cluster;
  const std::string bitmap = ToolOutput({"ntfscat", "-i", "0", "-a", "0xb0", image});
  const std::string mft = ToolOutput({"ntfscat", "-i", "0", image});
  // A record past the end of either stream counts as free, and so does any record when a tool gave
  // no output.
  if (n / 8 >= bitmap.size() || (n + 1) * record > mft.size()) return false;
  // Record 70 is bit 6 of byte 8. The cast keeps a byte of 0x80 or more from being shifted as a
  // negative number.
  const bool bit = (static_cast<uint8_t>(bitmap[n / 8]) >> (n % 8)) & 1;
  // The flags at offset 22 lie before the first tail at 510 that the update sequence replaces, so
  // the raw record can be read without restoring it.
  const bool flag = Common::GetLE16(reinterpret_cast<const uint8_t*>(mft.data()) + n * record + 22) & 1;
  return bit && flag;
}

// One index's keys with the record each names, and any key that names a
// record no longer in use.
TestSupport::PartitionSet IndexKeys(const std::string& image, const std::string& file) {
  std::istringstream in(ToolOutput({"ntfsinfo", "-v", "-F", "/$Extend/" + file, image}));
  static const std::regex guid(R"(Key GUID:\s+(\S+))"), number(R"(MFT Number:\s+0x([0-9a-f]+))"),
      tagLine(R"(Key reparse tag:\s+0x([0-9a-f]+))"), fileLine(R"(Key file id:\s+\d+ \(0x([0-9a-f]+)\))");
  TestSupport::PartitionSet keys;
  std::smatch m;
  std::string key, tag;
  // A key naming a free record adds a second string to the set, so the state differs from one
  // where the key is merely present or gone.
  auto named = [&](const std::string& what, uint64_t record) {
    keys.insert(what);
    if (!RecordInUse(image, record)) keys.insert(what + " names free record " + std::to_string(record));
  };
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, guid)) key = m[1];
    // The record number follows its GUID. Until the first GUID is seen, a number belongs to
    // something else and is passed over.
    if (std::regex_search(line, m, number) && !key.empty()) named("id " + key, std::stoull(m[1], nullptr, 16));
    if (std::regex_search(line, m, tagLine)) tag = m[1];
    if (std::regex_search(line, m, fileLine)) {
      const uint64_t reference = std::stoull(m[1], nullptr, 16);
      // The low 48 bits are the record number, the top 16 the sequence number: 0x1000000000040 is
      // record 64.
      named("point " + tag + "/" + std::string(m[1]), reference & 0xFFFFFFFFFFFFull);
    }
  }
  return keys;
}

// Write-cache cuts over deleting a file with an object id, one with a
// reparse point and one with both: files the delete does not touch stay,
// the deleted one is there or gone, and at no cut does either index name a
// record that is free. A cut may leave the entries gone from the indexes
// while the file still stands.
TEST(NtfsObjectIndexesPowerCuts, DeletesLeaveNoEntryNamingAFreeRecord) {
  TempDir dir("ntfs-objid-cuts");
  struct Case {
    const char* leaf;
    uint32_t cluster;
  } cases[] = {{"ided", 4096}, {"point", 4096}, {"both", 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " at " + std::to_string(c.cluster));
    const std::string image = MakeVolume(dir, std::string(c.leaf) + ".img", c.cluster);
    const NtfsTest::Ntfs3gWrite w = NtfsTest::WriteWithNtfs3g(
        image, dir / (std::string(c.leaf) + "-mnt"),
        {{"ided", {'i'}, {{"system.ntfs_object_id", "0x00112233445566778899aabbccddeeff"}}},
         {"point", {}, {{"system.ntfs_reparse_data", "0x1c000080100000000102030405060708090a0b0c0d0e0f10"}}},
         {"both",
          {'b'},
          {{"system.ntfs_object_id", "0x0123456789abcdef0123456789abcdef"},
           {"system.ntfs_reparse_data", "0x1d000080080000000102030405060708"}}},
         {"kept", {'k'}, {{"system.ntfs_object_id", "0xffeeddccbbaa99887766554433221100"}}}});
    if (!w.mounted) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << w.error;
    ASSERT_EQ(w.error, "");
    // The files ided, both and kept have ids; point and both have reparse points. An extra string
    // for a free record would raise these counts.
    ASSERT_EQ(IndexKeys(image, "$ObjId").size(), 3u);
    ASSERT_EQ(IndexKeys(image, "$Reparse").size(), 2u);
    const std::u16string leaf(c.leaf, c.leaf + std::strlen(c.leaf));
    // The lambda keeps its own copy of the name, so it does not depend on this scope however often
    // it is run.
    const TestSupport::PowerCutEdit edit =
        NtfsTest::CutEdit(std::string("delete ") + c.leaf, image,
                          [leaf](ntfs::NTFSDriver*, FileSystemDriver::DirectoryObject* root) { root->DeleteFile(leaf); });
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfsfix", [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
        {"file texts",
         [](const std::string& img) {
           TestSupport::PartitionSet set;
           for (const std::string& path : NtfsTest::TreePaths(img)) {
             const auto cat = RunProgram({"ntfscat", img, path});
             // A file that cannot be read is recorded, not dropped, so a cut that damages it
             // yields a different set from one that leaves it whole or gone.
             set.insert(path + " " + (cat.status == 0 ? Sha256(cat.out) : "unreadable"));
           }
           return set;
         }},
        {"$ObjId", [](const std::string& img) { return IndexKeys(img, "$ObjId"); }},
        {"$Reparse", [](const std::string& img) { return IndexKeys(img, "$Reparse"); }}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    NtfsTest::ExpectCleanCuts(report, 2u);
  }
}

}  // namespace
