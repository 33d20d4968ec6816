// Listings of a directory kept open while its entries are added, removed
// and renamed: the root pushed down, buffers split and collapsed. Every
// name present throughout a listing comes exactly once, no name twice, no
// name that never existed; ntfsfix and ntfsls check the volume after.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/mutex.h"
#include "common/text.h"
#include "fsdrivers/framework/adaptor_directory.h"
#include "fsdrivers/ntfs/bitmap.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"
#include "tests/fsdrivers/ntfs/ntfs_format_check.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using NtfsTest::NtfsfixVerdict;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using Iterator = std::unique_ptr<FileSystemDriver::IteratorObject>;

struct Mounted : NtfsTest::Mounted {
  explicit Mounted(const std::string& image) : NtfsTest::Mounted(image, 0x8A1) {}
};

std::string MakeVolume(const std::string& folder, uint32_t cluster, const std::string& size = "16M") {
  const std::string image = folder + "/listing.img";
  EXPECT_EQ(RunProgram({"truncate", "-s", size, image}).status, 0);
  EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", std::to_string(cluster), image}).status, 0);
  return image;
}

std::string U8(const std::u16string& n) {
  std::string out;
  Common::Utf16ToUtf8(out, n);
  return out;
}

std::u16string Name(const std::string& prefix, int i) { return Common::ToUtf16(prefix + std::to_string(i)); }

// What one open listing has to give: names there from its start to its
// end exactly once; none twice; none that never was.
struct ListingModel {
  std::set<std::u16string> present, throughout, ever, returned;
  std::vector<std::u16string> duplicates, strangers;

  void Start() {
    throughout = present;
    returned.clear();
  }
  void Add(const std::u16string& n) {
    present.insert(n);
    ever.insert(n);
  }
  void Remove(const std::u16string& n) {
    present.erase(n);
    throughout.erase(n);
  }
  void Returned(const std::u16string& n) {
    if (!returned.insert(n).second) duplicates.push_back(n);
    if (!ever.count(n)) strangers.push_back(n);
  }
  void Check(const std::string& where) const {
    EXPECT_TRUE(duplicates.empty()) << where << ": " << U8(duplicates.front()) << " twice";
    EXPECT_TRUE(strangers.empty()) << where << ": " << U8(strangers.front()) << " never existed";
    for (const std::u16string& n : throughout)
      EXPECT_TRUE(returned.count(n)) << where << ": " << U8(n) << " missing";
  }
};

// Mounts the image, makes the directory /d and hands it to `body` under the
// object mutex; everything is flushed after it. A driver error fails the
// test with its code.
using DirectoryBody = std::function<void(FileSystemDriver::DirectoryObject* d)>;
void InNewDirectory(const std::string& image, const DirectoryBody& body) {
  try {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    root->CreateDirectory(u"d");
    auto* d = m.driver->GetDirectoryObject(u"/d");
    DirectoryUse dUse(d);
    body(d);
    m.driver->FlushAll();
  } catch (const Common::Error& e) {
    FAIL() << "error 0x" << std::hex << e.Code();
  }
}

std::set<std::string> ToolNames(const std::string& image, const std::string& dir) {
  std::set<std::string> names;
  for (const std::string& p : NtfsTest::TreePaths(image))
    if (p.rfind(dir + "/", 0) == 0 && p.find('/', dir.size() + 1) == std::string::npos)
      names.insert(p.substr(dir.size() + 1));
  return names;
}

std::set<std::string> Utf8(const std::set<std::u16string>& names) {
  std::set<std::string> out;
  for (const auto& n : names) out.insert(U8(n));
  return out;
}

// A few entries listed, then enough new names to push the root down and
// split its buffers, some old and new ones (the current entry among them)
// deleted, one renamed; then the listing runs to its end, its current
// entry read all along.
TEST(NtfsListingChanges, ListingOutlivesPushDownSplitAndDeletes) {
  TempDir dir("ntfs-listing");
  const std::string image = MakeVolume(dir.Path(), 4096);
  ListingModel model;
  InNewDirectory(image, [&](FileSystemDriver::DirectoryObject* d) {
    for (int i = 0; i < 12; ++i) {
      delete d->CreateFile(Name("old", i));
      model.Add(Name("old", i));
    }
    model.Start();
    Iterator it(d->CreateIterator());
    ASSERT_NE(it, nullptr);
    model.Returned(it->GetName());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(it->Next());
      model.Returned(it->GetName());
    }
    const std::u16string current = it->GetName();
    for (int i = 0; i < 400; ++i) {
      delete d->CreateFile(Name("new-name-long-enough-to-fill-buffers-", i));
      model.Add(Name("new-name-long-enough-to-fill-buffers-", i));
    }
    // The entry it stands on keeps its fields while the index moves.
    EXPECT_EQ(std::u16string(it->GetName()), current);
    (void)it->GetSize();
    for (int i = 0; i < 400; i += 3) {
      d->DeleteFile(Name("new-name-long-enough-to-fill-buffers-", i));
      model.Remove(Name("new-name-long-enough-to-fill-buffers-", i));
    }
    d->DeleteFile(current);
    model.Remove(current);
    d->DeleteFile(u"old9");
    model.Remove(u"old9");
    d->Rename(u"old7", d, u"renamed7");
    model.Remove(u"old7");
    model.Add(u"renamed7");
    EXPECT_EQ(std::u16string(it->GetName()), current);
    size_t steps = 0;
    while (it->Next()) {
      model.Returned(it->GetName());
      (void)it->GetModificationTime();
      ASSERT_LT(++steps, 2000u) << "the listing loops";
    }
    it.reset();
    model.Check("listing");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(ToolNames(image, "/d"), Utf8(model.present));
}

// Seeded interleavings of listing steps with inserts, deletes and renames
// (a listing and the changes through one directory object, and through a
// second listing of the same directory); each listing is checked against
// the model when it ends, the volume against ntfsls at the end.
TEST(NtfsListingChanges, RandomInterleavingsMatchTheModel) {
  for (uint32_t seed : {1u, 7u, 42u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir("ntfs-listing-random");
    const std::string image = MakeVolume(dir.Path(), seed % 2 ? 4096 : 1024);
    std::mt19937 rng(seed);
    ListingModel a, b;
    std::set<std::u16string> present;
    int made = 0;
    InNewDirectory(image, [&](FileSystemDriver::DirectoryObject* d) {
      const auto add = [&](const std::u16string& n) {
        present.insert(n);
        a.Add(n);
        b.Add(n);
      };
      const auto remove = [&](const std::u16string& n) {
        present.erase(n);
        a.Remove(n);
        b.Remove(n);
      };
      const auto fresh = [&] {
        const size_t length = 1 + rng() % 40;
        const char letter = static_cast<char>('a' + rng() % 26);
        return Name(std::string(length, letter) + "-", made++);
      };
      for (int i = 0; i < 120; ++i) {
        const std::u16string n = fresh();
        delete d->CreateFile(n);
        add(n);
      }
      // Listings until enough changes ran under them.
      for (int round = 0; round < 3 || (made < 400 && round < 60); ++round) {
        a.Start();
        b.Start();
        Iterator ia(d->CreateIterator()), ib;
        bool aOpen = ia != nullptr, bOpen = false;
        if (aOpen) a.Returned(ia->GetName());
        for (size_t step = 0; aOpen || bOpen; ++step) {
          ASSERT_LT(step, 20000u) << "a listing loops";
          const uint32_t what = rng() % 10;
          // Bounded, so the listings reach their ends on a small volume.
          if (what < 2 && present.size() < 700) {
            for (int k = 1 + rng() % 40; k > 0; --k) {
              const std::u16string n = fresh();
              if (rng() % 4 == 0) d->CreateDirectory(n);
              else delete d->CreateFile(n);
              add(n);
            }
          } else if (what < 4 && !present.empty()) {
            for (int k = 1 + rng() % 30; k > 0 && !present.empty(); --k) {
              auto at = present.begin();
              std::advance(at, rng() % present.size());
              const std::u16string n = *at;
              // Names made as directories are removed as directories.
              try {
                d->DeleteFile(n);
              } catch (const Common::Error&) {
                d->RemoveDirectory(n);
              }
              remove(n);
            }
          } else if (what == 4 && !present.empty()) {
            auto at = present.begin();
            std::advance(at, rng() % present.size());
            const std::u16string from = *at, to = fresh();
            d->Rename(from, d, to);
            remove(from);
            add(to);
          } else if (what == 5 && !bOpen) {
            b.Start();
            ib.reset(d->CreateIterator());
            bOpen = ib != nullptr;
            if (bOpen) b.Returned(ib->GetName());
          } else if (what < 9 && aOpen) {
            for (int k = 1 + rng() % 16; k > 0 && aOpen; --k) {
              aOpen = ia->Next();
              if (aOpen) a.Returned(ia->GetName());
            }
            if (!aOpen) a.Check("first listing");
          } else if (bOpen) {
            for (int k = 1 + rng() % 16; k > 0 && bOpen; --k) {
              bOpen = ib->Next();
              if (bOpen) b.Returned(ib->GetName());
            }
            if (!bOpen) b.Check("second listing");
          }
        }
      }
    });
    EXPECT_GE(made, 400) << "changes made";
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(ToolNames(image, "/d"), Utf8(present));
  }
}

// The host's directory and iterator: a listing through the adaptor while
// files are created and deleted through the same directory reference.
TEST(NtfsListingChanges, AdaptorListingWhileFilesComeAndGo) {
  TempDir dir("ntfs-listing-adaptor");
  const std::string image = MakeVolume(dir.Path(), 4096);
  ListingModel model;
  {
    Mounted m(image);
    std::unique_ptr<rio_dir> root(m.driver->OpenRoot());
    ASSERT_NE(root, nullptr);
    for (int i = 0; i < 20; ++i) {
      std::unique_ptr<rio_file> f(root->CreateFile(Name("first", i).c_str(), false, nullptr));
      ASSERT_NE(f, nullptr) << root->LastError().Code();
      model.Add(Name("first", i));
    }
    // The volume's own entries ("$MFT"...) are not listed; what the root
    // lists besides these names stays out of the model.
    model.Start();
    std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
    ASSERT_NE(it, nullptr);
    std::vector<std::u16string> seen{it->GetName()};
    for (int i = 0; i < 3; ++i) {
      it->Next();
      ASSERT_FALSE(it->HasError());
      seen.push_back(it->GetName());
    }
    for (int i = 0; i < 300; ++i) {
      std::unique_ptr<rio_file> f(
          root->CreateFile(Name("second-name-of-some-length-", i).c_str(), false, nullptr));
      ASSERT_NE(f, nullptr) << root->LastError().Code();
      model.Add(Name("second-name-of-some-length-", i));
    }
    for (int i = 0; i < 300; i += 2) {
      root->DeleteFile(Name("second-name-of-some-length-", i).c_str());
      ASSERT_FALSE(root->HasError()) << root->LastError().Code();
      model.Remove(Name("second-name-of-some-length-", i));
    }
    for (int i = 0; i < 20; i += 5) {
      root->DeleteFile(Name("first", i).c_str());
      ASSERT_FALSE(root->HasError()) << root->LastError().Code();
      model.Remove(Name("first", i));
    }
    for (size_t steps = 0;; ++steps) {
      ASSERT_LT(steps, 2000u) << "the listing loops";
      it->Next();
      if (it->HasError()) break;
      seen.push_back(it->GetName());
    }
    EXPECT_EQ(it->LastError().Code(), Common::kErrFileEnd);
    it.reset();
    for (const std::u16string& n : seen)
      if (model.ever.count(n)) model.Returned(n);
    model.Check("adaptor listing");
    root.reset();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  std::set<std::string> tool = ToolNames(image, "");
  std::set<std::string> ours;
  for (const std::string& n : tool)
    if (n.rfind("first", 0) == 0 || n.rfind("second", 0) == 0) ours.insert(n);
  EXPECT_EQ(ours, Utf8(model.present));
}

}  // namespace

namespace {

// A directory whose index allocation grows in runs between other files
// clusters until its pieces leave the base record and its bitmap must
// leave a full one: every name stays found through the same directory
// object, and the tools and the format checks agree.
// The layouts, a test each.
struct GrowthCase {
  uint32_t cluster;
  int names;
  // More records than the record bitmap's first cluster has bits for:
  // the bitmap takes clusters of its own.
  bool outgrowsRecordBitmap;
};
class NtfsListingGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(NtfsListingGrowth, GrowingIndexStaysReadable) {
  const GrowthCase& c = GetParam();
  TempDir dir("ntfs-listing-grow");
  const std::string image = MakeVolume(dir.Path(), c.cluster, "64M");
  std::vector<std::u16string> names;
  InNewDirectory(image, [&](FileSystemDriver::DirectoryObject* d) {
    for (int i = 0; i < c.names; ++i) {
      names.push_back(Name(std::string(120, static_cast<char>('a' + i % 26)), i));
      std::unique_ptr<FileSystemDriver::FileObject> made(d->CreateFile(names.back()));
      ASSERT_TRUE(made) << i;
      made.reset();
      std::unique_ptr<FileSystemDriver::FileObject> filler(d->CreateFile(Name("filler", i)));
      ASSERT_TRUE(filler) << i;
      const std::vector<uint8_t> bytes = NtfsTest::Noise(1024, static_cast<uint32_t>(i));
      uint32_t done = 0;
      filler->WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
      filler->Flush();
      filler.reset();
      if (i % 500 == 0)
        for (const std::u16string& n : names) {
          std::unique_ptr<FileSystemDriver::FileObject> f(d->OpenFile(n));
          ASSERT_TRUE(f) << U8(n);
        }
    }
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  // The case this is about: the directory's attributes spread over
  // records, its bitmap among them.
  const std::string info = TestSupport::ToolOutput({"ntfsinfo", "-F", "/d", image});
  EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info.substr(0, 2000);
  EXPECT_NE(info.find("$BITMAP"), std::string::npos) << info.substr(0, 4000);
  EXPECT_NE(info.find("$INDEX_ALLOCATION"), std::string::npos) << info.substr(0, 4000);
  const std::string recordBits = TestSupport::ToolOutput({"ntfscat", "-f", "-i", "0", "-a", "0xb0", image});
  EXPECT_EQ(recordBits.size() > c.cluster, c.outgrowsRecordBitmap) << recordBits.size();
  if (c.outgrowsRecordBitmap)
    EXPECT_GT(NtfsCheck::RecordsInUse(image).size(), size_t{8} * c.cluster);
  const std::set<std::string> listed = ToolNames(image, "/d");
  EXPECT_EQ(listed.size(), 2 * names.size());
  for (const std::u16string& n : names) EXPECT_TRUE(listed.count(U8(n))) << U8(n);
  EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
  EXPECT_EQ(NtfsCheck::ClusterOwnership(image, TestSupport::ToolOutput({"ntfscat", "-f", "-i", "6", image})),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsListingGrowth,
                         ::testing::Values(GrowthCase{1024, 3000, false}, GrowthCase{512, 3000, true}),
                         [](const ::testing::TestParamInfo<GrowthCase>& p) {
                           return "c" + std::to_string(p.param.cluster) +
                                  (p.param.outgrowsRecordBitmap ? "_OutgrowingTheRecordBitmap" : "");
                         });

// Long name i and a 1 KB file beside it, for i in [from, to): each file
// takes clusters between the index's buffers, so the allocation's runs
// fill the directory's record.
std::u16string LongName(int i) { return Name(std::string(95, static_cast<char>('a' + i % 26)), i); }
std::vector<uint8_t> FillerBytes(int i) { return NtfsTest::Noise(1024, static_cast<uint32_t>(i)); }
void AddNamesBetweenFiles(FileSystemDriver::DirectoryObject* d, int from, int to) {
  for (int i = from; i < to; ++i) {
    delete d->CreateFile(LongName(i));
    std::unique_ptr<FileSystemDriver::FileObject> filler(d->CreateFile(Name("filler", i)));
    const std::vector<uint8_t> bytes = FillerBytes(i);
    uint32_t done = 0;
    filler->WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
    if (done != bytes.size()) throw Common::FileError(0, Common::kErrFileWrite);
    filler->Flush();
  }
}

// Free bytes of record n and the length of its resident "$I30" bitmap
// value (0 when the record holds none), read from the format.
std::pair<uint32_t, uint32_t> RecordRoomAndBitmap(const std::string& image, uint64_t n) {
  NtfsCheck::Volume v(image);
  const std::vector<uint8_t> r = v.Record(n);
  if (r.empty()) return {0, 0};
  uint32_t bitmap = 0;
  for (const uint8_t* a : NtfsCheck::Volume::Attributes(r))
    if (Common::GetLE32(a) == 0xB0 && a[8] == 0 && NtfsCheck::Volume::Name(a) == u"$I30") bitmap = Common::GetLE32(a + 0x10);
  return {Common::GetLE32(r.data() + 0x1C) - Common::GetLE32(r.data() + 0x18), bitmap};
}

// The files of /d holding bytes as tsk_recover copies the volume out (it
// leaves empty ones out), by name.
std::map<std::string, std::string> RecoveredFiles(const std::string& image) {
  TempDir out("ntfs-cut-recover");
  std::map<std::string, std::string> files;
  if (RunProgram({"tsk_recover", "-a", image, out.Path()}).status != 0) return files;
  std::error_code e;
  for (const auto& f : std::filesystem::directory_iterator(out.Path() + "/d", e))
    files[f.path().filename().string()] = TestSupport::FileBytes(f.path().string());
  return files;
}

// A directory whose record is full when its index needs a longer bitmap:
// the record first makes room (an attribute moves to an extension record
// through the list), that lands whole, then the bitmap grows. Cuts over
// the insertion of a name and of the one that grows the bitmap: every
// state ntfsfix accepts, no entry names a free record and no record a
// free cluster, every name already there reads its file; the new name is
// there or not. A cut may leak the records and clusters taken for the
// change. Alone and in a batch: a test each.
class NtfsRoomPowerCuts : public ::testing::TestWithParam<bool> {};

TEST_P(NtfsRoomPowerCuts, TheRecordMakesRoomBeforeTheBitmapGrows) {
  // The names after which the bitmap next grows on this layout (checked: the
  // record has no room for the bitmap's form in clusters before it, the
  // bitmap is longer after it).
  constexpr int kBefore = 1119;
  TempDir dir("ntfs-room-cuts");
  const std::string image = MakeVolume(dir.Path(), 1024, "32M");
  uint64_t record = 0;
  InNewDirectory(image, [&](FileSystemDriver::DirectoryObject* d) {
    record = dynamic_cast<ntfs::NTFSFileObject&>(*d).Record().Number();
    AddNamesBetweenFiles(d, 0, kBefore);
  });
  ASSERT_EQ(NtfsfixVerdict(image), "");
  // The bitmap still in the record, which could not take its header in
  // clusters (0x40 bytes, its name, 24 of mapping pairs) in its place.
  const auto [room, bitmap] = RecordRoomAndBitmap(image, record);
  ASSERT_GT(bitmap, 0u);
  ASSERT_LT(room + 0x20 + bitmap, 0x40u + 8 + 24) << "bitmap " << bitmap;
  const std::map<std::string, std::string> before = RecoveredFiles(image);
  ASSERT_EQ(before.size(), size_t{kBefore});
  const std::set<std::string> namesBefore = ToolNames(image, "/d");
  ASSERT_EQ(namesBefore.size(), 2u * kBefore);
  const std::string longName = U8(LongName(kBefore));
  const bool batched = GetParam();
  TestSupport::PowerCutEdit edit = NtfsTest::CutEdit(
      "room for the bitmap", image,
      [batched](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject*) {
        if (batched) driver->BeginBatch();
        auto* d = driver->GetDirectoryObject(u"/d");
        DirectoryUse use(d);
        delete d->CreateFile(LongName(kBefore));
        // Its filler's name is the one the bitmap grows for.
        delete d->CreateFile(Name("filler", kBefore));
        if (batched) driver->EndBatch();
      },
      std::filesystem::file_size(image) / 512);
  edit.verify = [&, bitmapBefore = bitmap](const std::string& img) {
    std::string out = NtfsfixVerdict(img);
    const uint32_t grown = RecordRoomAndBitmap(img, record).second;
    if (grown <= bitmapBefore) out += " the bitmap did not grow in the record: " + std::to_string(grown);
    if (!ToolNames(img, "/d").count(longName)) out += " the new name is not listed";
    return out;
  };
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"ntfsfix",
       [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
      {"references", NtfsTest::CutReferences},
      {"the files", [&](const std::string& img) {
         TestSupport::PartitionSet set;
         const std::map<std::string, std::string> files = RecoveredFiles(img);
         const std::set<std::string> names = ToolNames(img, "/d");
         set.insert(names.count(longName) ? "the new name" : "the new name absent");
         size_t wrong = 0;
         for (const std::string& name : namesBefore) {
           const auto it = before.find(name);
           const auto now = files.find(name);
           // Empty files tsk_recover leaves out; the others read as before.
           const bool good = names.count(name) && (it == before.end() ? now == files.end()
                                                                      : now != files.end() && now->second == it->second);
           if (!good && wrong++ < 3) set.insert(name + (names.count(name) ? " reads other bytes" : " is not listed"));
         }
         set.insert(wrong == 0 ? "the names already there read their files"
                               : std::to_string(wrong) + " old names wrong");
         return set;
       }}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  NtfsTest::ExpectCleanCuts(report, batched ? 3u : 10u);
}

INSTANTIATE_TEST_SUITE_P(Changes, NtfsRoomPowerCuts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "InABatch" : "Alone"; });

// The bits the table's record bitmap holds, as ntfscat reads it.
size_t RecordBitmapBits(const std::string& image) {
  return 8 * TestSupport::ToolOutput({"ntfscat", "-f", "-i", "0", "-a", "0xb0", image}).size();
}

// The table's record bitmap outgrowing the one cluster the format gave
// it, on 512-byte clusters (4,096 records): its new cluster's bit and
// zeros land before the table's record names it. Cuts over the files made
// as it grows: every state ntfsfix accepts (but inside the steps writing
// the table's record and its mirror copy), no entry names a free record
// (so every record a name reaches has its bit) and no record a free
// cluster, every name already there stays listed.
TEST(NtfsListingPowerCuts, TheRecordBitmapTakesAClusterOfItsOwn) {
  TempDir dir("ntfs-record-bitmap-cuts");
  const std::string image = MakeVolume(dir.Path(), 512, "16M");
  // How many files it takes, found on a copy: the edit makes the last few.
  const std::string probe = dir.Path() + "/probe.img";
  std::filesystem::copy_file(image, probe);
  int made = 0;
  InNewDirectory(probe, [&](FileSystemDriver::DirectoryObject* d) {
    ntfs::FileRecordAllocator& bits = dynamic_cast<ntfs::NTFSFileObject&>(*d).Driver()->Table().Records();
    while (bits.Covered() <= 4096 && made < 5000) delete d->CreateFile(Name("f", made++));
  });
  std::filesystem::remove(probe);
  ASSERT_GT(made, 4000);
  made -= 3;
  InNewDirectory(image, [&](FileSystemDriver::DirectoryObject* d) {
    for (int i = 0; i < made; ++i) delete d->CreateFile(Name("f", i));
  });
  ASSERT_EQ(NtfsfixVerdict(image), "");
  ASSERT_EQ(RecordBitmapBits(image), 4096u);
  const std::set<std::string> namesBefore = ToolNames(image, "/d");
  ASSERT_EQ(namesBefore.size(), size_t(made));
  const int more = 6;
  const NtfsTest::RootChange change = [made](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject*) {
    auto* d = driver->GetDirectoryObject(u"/d");
    DirectoryUse use(d);
    for (int i = made; i < made + more; ++i) delete d->CreateFile(Name("f", i));
  };
  TestSupport::PowerCutEdit edit = NtfsTest::CutEdit("the record bitmap grows", image, change);
  // The table's record and its mirror copy are two writes: between them
  // the tools refuse the volume. Each such step holds the two alone.
  size_t flushes = 0;
  edit.misreadWindows = NtfsTest::MirrorSteps(image, dir.Path() + "/steps.img", change, &flushes);
  EXPECT_FALSE(edit.misreadWindows.empty());
  for (const auto& w : edit.misreadWindows) EXPECT_EQ(w.second - w.first, 1u) << w.first;
  edit.verify = [&](const std::string& img) {
    std::string out = NtfsfixVerdict(img);
    if (RecordBitmapBits(img) <= 4096) out += " the record bitmap did not grow";
    if (ToolNames(img, "/d").size() != namesBefore.size() + more) out += " the new names are not all listed";
    return out;
  };
  // ntfsfix reads each state first.
  NtfsTest::MountsOnce mounts;
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"ntfsfix",
       [&mounts](const std::string& img) {
         mounts.Next();
         return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)};
       }},
      {"references",
       [&](const std::string& img) {
         return mounts(img) ? NtfsTest::CutReferences(img) : TestSupport::PartitionSet{"refused"};
       }},
      {"the names", [&](const std::string& img) {
         if (!mounts(img)) return TestSupport::PartitionSet{"refused"};
         const std::set<std::string> names = ToolNames(img, "/d");
         size_t kept = 0;
         for (const std::string& n : namesBefore) kept += names.count(n);
         TestSupport::PartitionSet set{kept == namesBefore.size()
                                           ? "the names already there stay"
                                           : std::to_string(namesBefore.size() - kept) + " names lost"};
         for (const std::string& n : names)
           if (!namesBefore.count(n)) set.insert(n);
         return set;
       }}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  NtfsTest::ExpectCleanCuts(report, 10u);
}

}  // namespace
