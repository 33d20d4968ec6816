// A directory's index root that cannot grow in its full record. While the
// root is small beside the record's other attributes, those make the room
// (a large value goes to clusters, or the record's tail to an extension
// record) and the entries stay in the root; once the root takes 5/16 of
// the record its entries move down into a first buffer. The other
// attribute here is a junction's mount-point data, sized from the format
// so that the record has no room for the next entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/fsdrivers/ntfs/ntfs_format_check.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using NtfsTest::NtfsfixVerdict;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;
using Bytes = std::vector<uint8_t>;
using Dir = FileSystemDriver::DirectoryObject;

constexpr uint32_t kReparse = 0xC0, kRoot = 0x90, kAllocation = 0xA0, kList = 0x20;

std::string MakeVolume(const std::string& folder, uint32_t sector, uint32_t cluster) {
  const std::string image = folder + "/room.img";
  EXPECT_EQ(RunProgram({"truncate", "-s", "32M", image}).status, 0);
  EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(sector), "-c", std::to_string(cluster), image})
                .status,
            0);
  return image;
}

// One attribute of a file, in whichever of its records holds it.
struct Piece {
  uint32_t type = 0;
  std::u16string name;
  uint64_t record = 0;
  bool nonResident = false;
  uint32_t length = 0;
  Bytes value;  // resident ones
};

// Every attribute of file n: its base record's, then those of each record
// its attribute list names.
std::vector<Piece> FilePieces(const std::string& image, uint64_t n) {
  NtfsCheck::Volume v(image);
  std::vector<Piece> out;
  if (!v.Good()) return out;
  const auto collect = [&](uint64_t record, const Bytes& r) {
    for (const uint8_t* a : NtfsCheck::Volume::Attributes(r)) {
      Piece p{GetLE32(a), NtfsCheck::Volume::Name(a), record, a[8] != 0, GetLE32(a + 4), {}};
      if (!p.nonResident) p.value.assign(a + GetLE16(a + 0x14), a + GetLE16(a + 0x14) + GetLE32(a + 0x10));
      out.push_back(std::move(p));
    }
  };
  const Bytes base = v.Record(n);
  if (base.empty()) return out;
  collect(n, base);
  Bytes list;
  for (const uint8_t* a : NtfsCheck::Volume::Attributes(base))
    if (GetLE32(a) == kList)
      list = a[8] ? v.ReadRuns(NtfsCheck::Volume::PieceRuns(a), GetLE64(a + 0x30))
                  : Bytes(a + GetLE16(a + 0x14), a + GetLE16(a + 0x14) + GetLE32(a + 0x10));
  std::set<uint64_t> records;
  for (size_t at = 0; at + 26 <= list.size() && GetLE16(list.data() + at + 4) >= 26; at += GetLE16(list.data() + at + 4))
    records.insert(GetLE64(list.data() + at + 16) & 0xFFFFFFFFFFFFull);
  records.erase(n);
  for (uint64_t e : records) collect(e, v.Record(e));
  return out;
}

const Piece* Find(const std::vector<Piece>& pieces, uint32_t type) {
  for (const Piece& p : pieces)
    if (p.type == type) return &p;
  return nullptr;
}

uint32_t RecordFree(const std::string& image, uint64_t n) {
  NtfsCheck::Volume v(image);
  const Bytes r = v.Record(n);
  return r.empty() ? 0 : GetLE32(r.data() + 0x1C) - GetLE32(r.data() + 0x18);
}

uint32_t Align8(uint32_t n) { return (n + 7) & ~7u; }
// The length of a "$I30" entry for a name of `units` UTF-16 units.
uint32_t EntryLength(uint32_t units) { return Align8(16 + 66 + 2 * units); }

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A name of `units` units, distinct by `i`.
std::string NameOf(uint32_t units, int i) {
  std::string n = "f" + std::to_string(i) + "-";
  n.resize(units, static_cast<char>('a' + i % 26));
  return n;
}

Bytes FileBytes(int i) { return NtfsTest::Noise(700 + 300 * static_cast<size_t>(i), 40u + static_cast<uint32_t>(i)); }

// A junction target whose reparse attribute is `length` bytes long in its
// record (header 24, mount-point data 40 + 4 per unit beyond "C:\").
std::u16string TargetFor(uint32_t length) { return U16("C:\\" + std::string((length - 64) / 4, 'x')); }

void OnVolume(const std::string& image, uint32_t sector, const std::function<void(ntfs::NTFSDriver*, Dir*)>& change) {
  NtfsTest::Mounted m(image, 0x8F1, sector);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  auto* root = m.driver->GetDirectoryObject(u"/");
  DirectoryUse use(root);
  change(m.driver, root);
  m.driver->FlushAll();
}

void CreateIn(ntfs::NTFSDriver* driver, const std::string& name, const Bytes& bytes) {
  auto* d = driver->GetDirectoryObject(u"/d");
  DirectoryUse use(d);
  std::unique_ptr<FileSystemDriver::FileObject> f(d->CreateFile(U16(name)));
  if (!f) throw Common::FileError(0, Common::kErrFileCreate);
  uint32_t done = 0;
  f->WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
  if (done != bytes.size()) throw Common::FileError(0, Common::kErrFileWrite);
  f->Flush();
}

// What the next entry of the directory does to its record.
enum class Outcome {
  kValueToClusters,  // the mount-point data goes to clusters, the root grows in the base record
  kTailMovesOut,     // the root and what follows it go to an extension record and it grows there
  kPushedDown,       // the root's entries move into buffer 0
};

struct Layout {
  const char* what;
  uint32_t sector, cluster;
  std::vector<uint32_t> kept;  // name lengths of the entries already in the root
  uint32_t next;               // name length of the entry that does not fit
  uint32_t slack;              // free bytes left in the record before it
  Outcome outcome;
};

// The volume, the directory /d as a junction whose data leaves `slack`
// bytes free once the kept names are in, and the kept files; the
// directory's record number.
uint64_t Prepare(const std::string& folder, const Layout& c, std::string* image, std::vector<std::string>* names) {
  *image = MakeVolume(folder, c.sector, c.cluster);
  OnVolume(*image, c.sector, [](ntfs::NTFSDriver*, Dir* root) { root->CreateDirectory(u"d"); });
  const uint64_t n = NtfsTest::InodeOf(*image, "d");
  uint32_t entries = 0;
  for (uint32_t units : c.kept) entries += EntryLength(units);
  const uint32_t free = RecordFree(*image, n);
  EXPECT_GT(free, entries + c.slack + 64) << "no room for the junction";
  const uint32_t reparse = free - entries - c.slack;
  OnVolume(*image, c.sector, [&](ntfs::NTFSDriver* driver, Dir* root) {
    root->CreateJunction(u"d", TargetFor(reparse));
    for (size_t i = 0; i < c.kept.size(); ++i) {
      names->push_back(NameOf(c.kept[i], static_cast<int>(i)));
      CreateIn(driver, names->back(), FileBytes(static_cast<int>(i)));
    }
  });
  EXPECT_EQ(RecordFree(*image, n), c.slack) << "the junction's data is not as long as planned";
  const std::vector<Piece> pieces = FilePieces(*image, n);
  const Piece* data = Find(pieces, kReparse);
  EXPECT_TRUE(data && !data->nonResident && data->record == n && data->length == reparse);
  EXPECT_EQ(Find(pieces, kAllocation), nullptr);
  return n;
}

// The directory's files as the tools give them: names and bytes.
void ExpectTree(const std::string& image, const std::vector<std::string>& names) {
  EXPECT_EQ(NtfsfixVerdict(image), "");
  // ntfsls -R does not enter a junction: the directory is listed apart.
  std::set<std::string> listed;
  std::istringstream in(ToolOutput({"ntfsls", "-p", "/d", image}));
  for (std::string line; std::getline(in, line);)
    if (line != "." && line != "..") listed.insert(line);
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
  EXPECT_TRUE(NtfsTest::TreePaths(image).count("/d"));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = "/d/" + names[i];
    const std::string bytes = ToolOutput({"ntfscat", image, path});
    EXPECT_EQ(NtfsTest::Sha256(bytes), NtfsTest::Sha256(FileBytes(static_cast<int>(i)))) << path;
    const std::string info = ToolOutput({"ntfsinfo", "-v", "-F", path, image});
    EXPECT_NE(info.find("'" + names[i] + "'"), std::string::npos) << info.substr(0, 3000);
  }
}

// One layout: the volume prepared, the entry that does not fit added,
// the tools and the format read after.
void InsertBeyondTheRecord(const Layout& c) {
  TempDir dir("ntfs-root-room");
  std::string image;
  std::vector<std::string> names;
  const uint64_t n = Prepare(dir.Path(), c, &image, &names);
  const std::vector<Piece> before = FilePieces(image, n);
  const Piece* oldRoot = Find(before, kRoot);
  ASSERT_NE(oldRoot, nullptr);
  const uint32_t recordSize = NtfsCheck::Volume(image).RecordSize();
  EXPECT_EQ(oldRoot->length >= recordSize * 5 / 16, c.outcome == Outcome::kPushedDown) << oldRoot->length;
  ASSERT_LT(RecordFree(image, n), EntryLength(c.next)) << "the next entry would fit";
  const Bytes data = Find(before, kReparse)->value;

  names.push_back(NameOf(c.next, static_cast<int>(names.size())));
  OnVolume(image, c.sector, [&](ntfs::NTFSDriver* driver, Dir*) {
    CreateIn(driver, names.back(), FileBytes(static_cast<int>(names.size() - 1)));
  });
  ExpectTree(image, names);
  EXPECT_EQ(ToolOutput({"ntfscat", "-a", "0xC0", image, "/d"}), std::string(data.begin(), data.end()));
  EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
  EXPECT_EQ(NtfsCheck::ClusterOwnership(image, ToolOutput({"ntfscat", "-f", "-i", "6", image})),
            std::vector<std::string>{});

  const std::vector<Piece> after = FilePieces(image, n);
  const Piece* root = Find(after, kRoot);
  const Piece* reparse = Find(after, kReparse);
  ASSERT_TRUE(root && reparse);
  if (c.outcome == Outcome::kPushedDown) {
    // One end entry naming buffer 0; the mount point stays as it was.
    ASSERT_EQ(root->value.size(), 56u);
    EXPECT_EQ(GetLE32(root->value.data() + 16), 16u);
    EXPECT_EQ(GetLE32(root->value.data() + 20), 40u);
    EXPECT_EQ(root->value[28] & 1, 1);
    EXPECT_EQ(GetLE16(root->value.data() + 32 + 8), 24u);
    EXPECT_EQ(GetLE16(root->value.data() + 32 + 12), 3u);
    EXPECT_EQ(GetLE64(root->value.data() + 32 + 16), 0u);
    EXPECT_NE(Find(after, kAllocation), nullptr);
    EXPECT_TRUE(!reparse->nonResident && reparse->record == n && reparse->value == data);
    return;
  }
  // The entries stay in the root, grown by the new one; no buffer.
  EXPECT_EQ(Find(after, kAllocation), nullptr);
  EXPECT_EQ(root->value.size(), oldRoot->value.size() + EntryLength(c.next));
  EXPECT_EQ(root->value[28] & 1, 0);
  if (c.outcome == Outcome::kValueToClusters) {
    EXPECT_EQ(root->record, n);
    EXPECT_TRUE(reparse->nonResident);
  } else {
    // Nothing was large: the record split at the root, which took the
    // mount point along to the new record.
    EXPECT_NE(root->record, n);
    EXPECT_EQ(reparse->record, root->record);
    EXPECT_FALSE(reparse->nonResident);
    EXPECT_NE(Find(after, kList), nullptr);
  }
}

TEST(NtfsRootRoom, ASmallRootGrowsAndALargeOneMovesDown) {
  const Layout layouts[] = {
      {"value to clusters, 512 B clusters", 512, 512, {8}, 8, 8, Outcome::kValueToClusters},
      {"value to clusters, 4 KiB clusters", 512, 4096, {8}, 8, 8, Outcome::kValueToClusters},
      {"value to clusters, 64 KiB clusters", 512, 65536, {8}, 8, 8, Outcome::kValueToClusters},
      {"value to clusters, 4 KiB sectors", 4096, 4096, {8}, 8, 8, Outcome::kValueToClusters},
      // 312 bytes of root in a 1024-byte record: 8 below 5/16.
      {"just below 5/16", 512, 4096, {19, 15}, 8, 8, Outcome::kValueToClusters},
      {"tail out, nothing large", 512, 4096, {8}, 120, 272, Outcome::kTailMovesOut},
      // 320 bytes: exactly 5/16.
      {"at 5/16", 512, 4096, {19, 19}, 8, 8, Outcome::kPushedDown},
      {"above 5/16, 64 KiB clusters", 512, 65536, {8, 8, 8}, 8, 8, Outcome::kPushedDown},
      {"above 5/16, 4 KiB sectors", 4096, 4096, std::vector<uint32_t>(12, 8), 8, 8, Outcome::kPushedDown},
  };
  for (const Layout& c : layouts) {
    SCOPED_TRACE(c.what);
    InsertBeyondTheRecord(c);
  }
}

// What a reader takes of /d: each name with its bytes, and the mount
// point's bytes.
TestSupport::PartitionSet DirectoryTexts(const std::string& image) {
  TestSupport::PartitionSet set;
  const auto listing = RunProgram({"ntfsls", "-p", "/d", image});
  if (listing.status != 0) return {"ntfsls refuses /d: " + listing.err};
  std::istringstream in(listing.out);
  for (std::string name; std::getline(in, name);) {
    if (name == "." || name == "..") continue;
    const auto cat = RunProgram({"ntfscat", image, "/d/" + name});
    set.insert(name + " " + (cat.status == 0 ? NtfsTest::Sha256(cat.out) : "unreadable"));
  }
  const auto data = RunProgram({"ntfscat", "-a", "0xC0", image, "/d"});
  set.insert("mount point " + (data.status == 0 ? NtfsTest::Sha256(data.out) : "unreadable"));
  return set;
}

// Cuts over the entry that makes the record's other attributes move
// before the root grows: every state ntfsfix accepts, names no free
// record or cluster, lists every name already there with its bytes and
// the junction's data as it was; the new name is there or not. A cut may
// leak the clusters or the extension record taken for the move.
TEST(NtfsRootRoomPowerCuts, TheMoveLandsBeforeTheRootGrows) {
  const Layout layouts[] = {
      {"value to clusters, 512 B clusters", 512, 512, {8}, 8, 8, Outcome::kValueToClusters},
      {"value to clusters, 64 KiB clusters", 512, 65536, {8}, 8, 8, Outcome::kValueToClusters},
      {"value to clusters, 4 KiB sectors", 4096, 4096, {8}, 8, 8, Outcome::kValueToClusters},
      {"tail out", 512, 4096, {8}, 120, 272, Outcome::kTailMovesOut},
  };
  for (const Layout& c : layouts) {
    SCOPED_TRACE(c.what);
    TempDir dir("ntfs-root-room-cuts");
    std::string image;
    std::vector<std::string> names;
    const uint64_t n = Prepare(dir.Path(), c, &image, &names);
    ASSERT_EQ(NtfsfixVerdict(image), "");
    const uint32_t rootBefore = Find(FilePieces(image, n), kRoot)->length;
    const std::string next = NameOf(c.next, static_cast<int>(names.size()));
    TestSupport::PowerCutEdit edit = NtfsTest::CutEdit(
        "room for the root", image,
        [next](ntfs::NTFSDriver* driver, Dir*) {
          auto* d = driver->GetDirectoryObject(u"/d");
          DirectoryUse use(d);
          delete d->CreateFile(U16(next));
        },
        std::filesystem::file_size(image) / c.sector);
    edit.sectorSize = c.sector;
    edit.verify = [&](const std::string& img) {
      std::string out = NtfsfixVerdict(img);
      const std::vector<Piece> pieces = FilePieces(img, n);
      const Piece* root = Find(pieces, kRoot);
      if (Find(pieces, kAllocation)) out += " the root moved its entries down";
      if (!root || root->length <= rootBefore) out += " the root did not grow";
      if (!DirectoryTexts(img).count(next + " " + NtfsTest::Sha256(std::string()))) out += " the new name is not listed";
      return out;
    };
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfsfix",
         [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
        {"references", NtfsTest::CutReferences},
        {"the directory", DirectoryTexts}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    NtfsTest::ExpectCleanCuts(report, 4u);
  }
}

}  // namespace
