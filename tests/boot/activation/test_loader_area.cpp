// The loader area's block store and its directory: areas written from the
// record tables, read back through the maps and the directory.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include <boost/make_shared.hpp>

#include "boot/activation/activation_errors.h"
#include "boot/activation/loader_area_map.h"
#include "boot/activation/loader_directory.h"
#include "boot/activation/loader_presence.h"
#include "common/file.h"
#include "tests/boot/activation/area_test_disk.h"
#include "tests/boot/activation/loader_area_builder.h"
#include "tests/support/test_utf8.h"

using namespace LoaderActivator;
using TestSupport::Field;

namespace {

std::vector<uint8_t> AreaPattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(seed + k * 7 + k / 251);
  return bytes;
}

std::unique_ptr<LoaderDirImpl> OpenDir(const boost::shared_ptr<TestSupport::AreaTestDisk>& disk,
                                       const TestSupport::LoaderAreaLayout& layout) {
  return std::unique_ptr<LoaderDirImpl>(OpenLoaderDirAt(disk, layout.partitionStart, layout.bootIndex));
}

std::vector<std::pair<std::u16string, uint64_t>> List(i_dir& dir) {
  std::vector<std::pair<std::u16string, uint64_t>> names;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  for (; it && !it->HasError(); it->Next()) names.emplace_back(it->GetName(), it->GetSize());
  return names;
}

std::vector<uint8_t> ReadAll(i_dir& dir, const char16_t* name) {
  std::unique_ptr<ri_file> file(dir.OpenFile(name, true));
  if (!file) return {};
  std::vector<uint8_t> bytes(file->GetSize() + 100);
  uint32_t done = 0;
  file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), done);
  EXPECT_FALSE(file->HasError());
  bytes.resize(done);
  return bytes;
}

TestSupport::LoaderAreaLayout StandardLayout(uint16_t spb, bool twoCopies) {
  TestSupport::LoaderAreaLayout layout;
  layout.sectorsPerBlock = spb;
  layout.twoCopies = twoCopies;
  layout.files = {
      {Field("PELMORA", "CFG"), AreaPattern(700, 1)},
      {Field("KERNEL", "DAT"), AreaPattern(9000, 2)},
      {Field("mbr", "dat"), AreaPattern(512, 3)},
      {Field("QVK", "DAT"), {}},
      {Field("NOEXT", ""), AreaPattern(33, 4)},
  };
  return layout;
}

}  // namespace

TEST(LoaderDirectory, ListsAndReadsTheWrittenEntries) {
  for (uint16_t spb : {1, 4, 8}) {
    for (bool two : {false, true}) {
      SCOPED_TRACE(testing::Message() << "spb " << spb << (two ? ", two copies" : ", one copy"));
      auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
      const TestSupport::LoaderAreaLayout layout = StandardLayout(spb, two);
      TestSupport::LoaderAreaBuilder::Write(*disk, layout);
      auto dir = OpenDir(disk, layout);
      ASSERT_FALSE(dir->HasError()) << TestSupport::Utf8(dir->LastError().Text());
      const std::vector<std::pair<std::u16string, uint64_t>> expected = {
          {u"PELMORA.CFG", 700}, {u"KERNEL.DAT", 9000}, {u"mbr.dat", 512}, {u"QVK.DAT", 0}, {u"NOEXT", 33}};
      EXPECT_EQ(List(*dir), expected);
      EXPECT_EQ(ReadAll(*dir, u"pelmora.cfg"), layout.files[0].bytes);
      EXPECT_EQ(ReadAll(*dir, u"KERNEL.DAT"), layout.files[1].bytes);
      EXPECT_EQ(ReadAll(*dir, u"MBR.DAT"), layout.files[2].bytes);
      EXPECT_EQ(ReadAll(*dir, u"qvk.dat"), std::vector<uint8_t>());
      EXPECT_EQ(ReadAll(*dir, u"noext"), layout.files[4].bytes);
      EXPECT_FALSE(disk->outside);
    }
  }
}

TEST(LoaderDirectory, NameRules) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
  const TestSupport::LoaderAreaLayout layout = StandardLayout(1, true);
  TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  auto dir = OpenDir(disk, layout);
  struct Case {
    const char16_t* name;
    const char16_t* found;  // null: nothing
  };
  const Case cases[] = {
      {u"pelmora.cfg", u"PELMORA.CFG"}, {u"PELMORA.CFG", u"PELMORA.CFG"}, {u"Pelmora.Cfg", u"PELMORA.CFG"},
      {u"kernel.data", u"KERNEL.DAT"},  {u"kernel.dat", u"KERNEL.DAT"},   {u"kernelxyz.dat", nullptr},
      {u"pelmora.cfgx", u"PELMORA.CFG"}, {u"noext", u"NOEXT"},          {u"pel mora.cfg", nullptr},
      {u".cfg", nullptr},                {u"pelmora.", nullptr},          {u"", nullptr},
      {u"pel\tmora.cfg", nullptr},       {u"pelmor\u00e4.cfg", nullptr},  {u"pelmora.cf\u0100", nullptr},
      {u"qvk.dat", u"QVK.DAT"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<i_dir::iterator> it(dir->GetEntryIterator(c.name));
    if (c.found == nullptr) {
      EXPECT_EQ(it, nullptr) << TestSupport::Utf8(c.name);
      EXPECT_EQ(dir->LastError().Code(), Common::kErrFileEnd) << TestSupport::Utf8(c.name);
      std::unique_ptr<ri_file> file(dir->OpenFile(c.name, true));
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(dir->LastError().Code(), Common::kErrFileNotFound) << TestSupport::Utf8(c.name);
    } else {
      ASSERT_NE(it, nullptr) << TestSupport::Utf8(c.name);
      EXPECT_EQ(std::u16string(it->GetName()), c.found);
    }
  }
  std::array<uint8_t, 11> field;
  EXPECT_TRUE(NameField(u"kernel.data", field));
  EXPECT_EQ(std::string(field.begin(), field.end()), "KERNEL  DAT");
  // Blanks inside the stem are skipped; one at 0 or in the extension ends it.
  const struct {
    const char* stored;
    const char16_t* shown;
  } names[] = {{"AB CD   E F", u"ABCD.E"}, {"AB CD  E F ", u"ABCDE"}, {" ABC    DAT", u""}, {"mbr     dat", u"mbr.dat"}};
  for (const auto& n : names)
    EXPECT_EQ(DisplayName(reinterpret_cast<const uint8_t*>(n.stored)), n.shown) << n.stored;
}

TEST(LoaderDirectory, FixedShapeAndPaths) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
  const TestSupport::LoaderAreaLayout layout = StandardLayout(4, true);
  TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  auto dir = OpenDir(disk, layout);
  const std::vector<uint8_t> before = disk->Sectors(0, 4096);
  disk->requests.clear();
  for (const char16_t* name : {u".", u"\\", u"Z:", u"Z:\\", u"z:\\"}) {
    std::unique_ptr<rio_dir> copy(dir->OpenDirectory(name));
    ASSERT_NE(copy, nullptr) << TestSupport::Utf8(name);
    EXPECT_EQ(List(*copy).size(), 5u);
  }
  for (const char16_t* name : {u"Z:\\boot", u"boot", u".."}) {
    EXPECT_EQ(std::unique_ptr<rio_dir>(dir->OpenDirectory(name)), nullptr);
    EXPECT_EQ(dir->LastError().Code(), Common::kErrFileNotFound);
  }
  const char16_t* path = u"Z:\\mbr.dat";
  std::unique_ptr<rio_dir> viaPath(dir->OpenDirectoryPath(&path));
  EXPECT_NE(viaPath, nullptr);
  EXPECT_EQ(std::u16string(path), u"mbr.dat");
  const char16_t* plain = u"mbr.dat";
  std::unique_ptr<rio_dir> plainPath(dir->OpenDirectoryPath(&plain));
  EXPECT_NE(plainPath, nullptr);
  EXPECT_EQ(std::u16string(plain), u"mbr.dat");
  const char16_t* other = u"C:\\mbr.dat";
  EXPECT_EQ(std::unique_ptr<rio_dir>(dir->OpenDirectoryPath(&other)), nullptr);

  EXPECT_EQ(std::unique_ptr<ro_file>(dir->CreateFile(u"new.dat", true, nullptr)), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotSupported);
  dir->DeleteFile(u"mbr.dat");
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotSupported);
  dir->Rename(u"mbr.dat", u"x.dat");
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(disk->Sectors(0, 4096), before);
  EXPECT_EQ(disk->Count(Fdisk::DiskOp::Write), 0u);

  // Identifiers name entries by first block.
  std::unique_ptr<i_dir::iterator> it(dir->GetEntryIterator(u"kernel.dat"));
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  std::unique_ptr<ri_file> byId(dir->OpenFileById(id.get(), true));
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(byId->GetSize(), 9000u);
  std::unique_ptr<i_dir::iterator> again(dir->GetEntryIteratorById(id.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::u16string(again->GetName()), u"KERNEL.DAT");
  std::unique_ptr<file_identifier> clone(id->Clone());
  EXPECT_EQ(dir->CompareNames(id.get(), clone.get()), 0);
}

TEST(LoaderDirectory, MbrEntryFallBacks) {
  struct Case {
    std::vector<std::string> fields;
    const char16_t* found;
  };
  const Case cases[] = {
      {{Field("MBR", "DAT"), Field("PREV_MBR", "DAT"), Field("ORIG_MBR", "DAT")}, u"MBR.DAT"},
      {{Field("ORIG_MBR", "DAT"), Field("PREV_MBR", "DAT")}, u"PREV_MBR.DAT"},
      {{Field("ORIG_MBR", "DAT")}, u"ORIG_MBR.DAT"},
      {{Field("PELMORA", "CFG")}, nullptr},
  };
  for (const Case& c : cases) {
    auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
    TestSupport::LoaderAreaLayout layout;
    for (const std::string& f : c.fields) layout.files.push_back({f, AreaPattern(512, 9)});
    TestSupport::LoaderAreaBuilder::Write(*disk, layout);
    auto dir = OpenDir(disk, layout);
    std::unique_ptr<i_dir::iterator> it(dir->GetMbrEntry());
    if (c.found == nullptr) {
      EXPECT_EQ(it, nullptr);
      std::unique_ptr<i_dir::iterator> config(dir->GetConfigEntry());
      EXPECT_NE(config, nullptr);
    } else {
      ASSERT_NE(it, nullptr);
      EXPECT_EQ(std::u16string(it->GetName()), c.found);
    }
  }
}

TEST(LoaderDirectory, EmptyRootAndUnopenedArea) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
  TestSupport::LoaderAreaLayout layout;
  TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  auto dir = OpenDir(disk, layout);
  EXPECT_EQ(std::unique_ptr<i_dir::iterator>(dir->CreateIterator()), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrFileEnd);

  // A boot sector whose byte 1 is 15: every call answers the open's error.
  std::array<uint8_t, 512> bad{};
  bad[1] = 15;
  disk->IoOp(Fdisk::DiskOp::Write, layout.bootIndex, bad.data(), 1);
  auto broken = OpenDir(disk, layout);
  EXPECT_EQ(broken->LastError().Code(), 0u);
  EXPECT_EQ(std::unique_ptr<i_dir::iterator>(broken->CreateIterator()), nullptr);
  EXPECT_EQ(broken->LastError().Code(), Codes::kInvalidBootSector);
  EXPECT_EQ(std::unique_ptr<ri_file>(broken->OpenFile(u"pelmora.cfg", true)), nullptr);
  EXPECT_EQ(broken->LastError().Code(), Codes::kInvalidBootSector);
  EXPECT_EQ(std::unique_ptr<rio_dir>(broken->OpenDirectory(u".")), nullptr);
  EXPECT_EQ(broken->LastError().Code(), Codes::kInvalidBootSector);
}

TEST(LoaderAreaMap, BlockFiveThousandAtEightSectorsPerBlock) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
  TestSupport::LoaderAreaLayout layout;
  layout.sectorsPerBlock = 8;
  layout.twoCopies = false;
  layout.files = {{Field("FAR", "DAT"), AreaPattern(4096 + 100, 5), 5000}};
  const TestSupport::LoaderAreaPlan plan = TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  LoaderBootSector boot;
  boot.Open(disk, layout.partitionStart, layout.bootIndex);
  LoaderAreaMap map;
  map.Load(boot, 0);
  disk->requests.clear();
  uint64_t sector = 0;
  ASSERT_FALSE(map.MapBlock(5000, sector).Failed());
  // First-level entry 0, entry 4 of the second level, entry 904 of the third.
  ASSERT_EQ(disk->requests.size(), 2u);
  EXPECT_EQ(disk->requests[0].first, plan.base[0] + 8ull * map.Header()[24]);
  EXPECT_EQ(disk->requests[1].first, plan.base[0] + 8ull * plan.thirdLevel[0].at(4));
  const std::vector<uint8_t> second = disk->Sectors(disk->requests[0].first, 8);
  EXPECT_EQ(Common::GetLE32(second.data() + 4 * 4), plan.thirdLevel[0].at(4));
  const std::vector<uint8_t> third = disk->Sectors(disk->requests[1].first, 8);
  EXPECT_EQ(sector, plan.base[0] + 8ull * Common::GetLE32(third.data() + 4 * 904));
  EXPECT_EQ(Common::GetLE32(third.data() + 4 * 904), plan.data[0].at(5000));

  // The next block within the same third-level map block reads no map.
  disk->requests.clear();
  ASSERT_FALSE(map.MapBlock(5001, sector).Failed());
  EXPECT_TRUE(disk->requests.empty());
  auto dir = OpenDir(disk, layout);
  EXPECT_EQ(ReadAll(*dir, u"far.dat"), layout.files[0].bytes);
}

TEST(LoaderAreaMap, ReadsEachMapBlockOnceOverAWalk) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(8192);
  TestSupport::LoaderAreaLayout layout;
  layout.sectorsPerBlock = 1;
  layout.twoCopies = false;
  // 300 blocks: the walk crosses from third-level map block 0 to 1 and 2.
  layout.files = {{Field("LONG", "DAT"), AreaPattern(300 * 512, 6)}};
  const TestSupport::LoaderAreaPlan plan = TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  auto dir = OpenDir(disk, layout);
  std::unique_ptr<ri_file> file(dir->OpenFile(u"long.dat", true));
  disk->requests.clear();
  std::vector<uint8_t> bytes(300 * 512);
  uint32_t done = 0;
  file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), done);
  EXPECT_EQ(done, bytes.size());
  EXPECT_EQ(bytes, layout.files[0].bytes);
  std::set<uint64_t> mapSectors;
  for (const auto& entry : plan.secondLevel[0]) mapSectors.insert(plan.base[0] + entry.second);
  for (const auto& entry : plan.thirdLevel[0]) mapSectors.insert(plan.base[0] + entry.second);
  uint64_t mapReads = 0;
  for (const auto& r : disk->requests) mapReads += mapSectors.count(r.first);
  // One second-level block and three third-level blocks, each read once.
  EXPECT_EQ(mapReads, 4u);
  EXPECT_EQ(disk->Count(Fdisk::DiskOp::Read), 300u + 4u);
}

TEST(LoaderAreaMap, RefusesWhatLiesOutside) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>& header)> change;
  };
  const Case cases[] = {
      {"0 sectors per block", [](std::vector<uint8_t>& h) { Common::PutLE16(h.data() + 20, 0); }},
      {"blocks larger than the partition", [](std::vector<uint8_t>& h) { Common::PutLE16(h.data() + 20, 0xFFFF); }},
      {"map block past the partition", [](std::vector<uint8_t>& h) { Common::PutLE32(h.data() + 24, 0x7FFFFFFF); }},
      {"area base before the partition", [](std::vector<uint8_t>& h) { Common::PutLE32(h.data() + 4, 5); }},
      {"root directory past the first-level map",
       [](std::vector<uint8_t>& h) { Common::PutLE32(h.data() + 16, 122u * 128 * 128); }},
  };
  for (const Case& c : cases) {
    auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
    const TestSupport::LoaderAreaLayout layout = StandardLayout(1, false);
    const TestSupport::LoaderAreaPlan plan = TestSupport::LoaderAreaBuilder::Write(*disk, layout);
    std::vector<uint8_t> header = disk->Sectors(plan.headerIndex[0], 1);
    c.change(header);
    disk->IoOp(Fdisk::DiskOp::Write, plan.headerIndex[0], header.data(), 1);
    disk->requests.clear();
    auto dir = OpenDir(disk, layout);
    EXPECT_EQ(std::unique_ptr<i_dir::iterator>(dir->CreateIterator()), nullptr) << c.what;
    EXPECT_EQ(dir->LastError().Code(), Common::kErrFileCorrupted) << c.what;
    EXPECT_FALSE(disk->outside) << c.what;
    EXPECT_EQ(disk->Count(Fdisk::DiskOp::Write), 0u) << c.what;
  }
  // A data block listed past the partition: the read fails, nothing outside.
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
  const TestSupport::LoaderAreaLayout layout = StandardLayout(1, false);
  const TestSupport::LoaderAreaPlan plan = TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  const uint64_t thirdSector = plan.base[0] + plan.thirdLevel[0].at(0);
  std::vector<uint8_t> third = disk->Sectors(thirdSector, 1);
  Common::PutLE32(third.data() + 4 * plan.firstBlocks[1], 0x00FFFFFF);
  disk->IoOp(Fdisk::DiskOp::Write, thirdSector, third.data(), 1);
  auto dir = OpenDir(disk, layout);
  std::unique_ptr<ri_file> file(dir->OpenFile(u"kernel.dat", true));
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> bytes(600);
  uint32_t done = 0;
  file->Read(bytes.data(), 600, done);
  EXPECT_EQ(file->LastError().Code(), Common::kErrFileCorrupted);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(disk->outside);
}

TEST(LoaderAreaMap, BlocksSideBySideAreReadInOneRequest) {
  for (bool ascending : {false, true}) {
    auto disk = boost::make_shared<TestSupport::AreaTestDisk>(8192);
    TestSupport::LoaderAreaLayout layout;
    layout.sectorsPerBlock = 4;
    layout.twoCopies = false;
    layout.ascending = ascending;
    layout.files = {{Field("LONG", "DAT"), AreaPattern(100 * 2048 + 77, 8)}};
    TestSupport::LoaderAreaBuilder::Write(*disk, layout);
    auto dir = OpenDir(disk, layout);
    std::unique_ptr<ri_file> file(dir->OpenFile(u"long.dat", true));
    file->Seek(100);
    disk->requests.clear();
    std::vector<uint8_t> bytes(layout.files[0].bytes.size() - 100);
    uint32_t done = 0;
    file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), done);
    ASSERT_EQ(done, bytes.size()) << ascending;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), layout.files[0].bytes.begin() + 100)) << ascending;
    uint64_t dataReads = 0;
    for (const auto& r : disk->requests) dataReads += r.op == Fdisk::DiskOp::Read && r.count >= 4 ? 1 : 0;
    // In order: the first part block, one run, the last part block (and
    // the maps); scattered: a request a block.
    if (ascending)
      EXPECT_LE(dataReads, 6u);
    else
      EXPECT_GE(dataReads, 101u);
    EXPECT_FALSE(disk->outside);
  }
}

TEST(LoaderAreaMap, FailedMapReadIsRetried) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
  const TestSupport::LoaderAreaLayout layout = StandardLayout(1, false);
  const TestSupport::LoaderAreaPlan plan = TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  LoaderBootSector boot;
  boot.Open(disk, layout.partitionStart, layout.bootIndex);
  LoaderAreaMap map;
  map.Load(boot, 0);
  const uint64_t second = plan.base[0] + plan.secondLevel[0].at(0);
  disk->failRead = [second](uint64_t first) { return first == second; };
  uint64_t sector = 0;
  EXPECT_EQ(map.MapBlock(3, sector).Code(), TestSupport::AreaTestDisk::kFailure);
  disk->failRead = nullptr;
  disk->requests.clear();
  EXPECT_FALSE(map.MapBlock(3, sector).Failed());
  EXPECT_EQ(disk->requests.size(), 2u);
  EXPECT_EQ(sector, plan.base[0] + plan.data[0].at(3));
}

TEST(LoaderAreaMap, DirectoryScansStopAtTheEndMarker) {
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
  TestSupport::LoaderAreaLayout layout = StandardLayout(1, false);
  layout.rootBlocks = 2;
  // 16 entries fill the first root block with no marker; two more follow.
  layout.files.clear();
  for (int k = 0; k < 18; ++k) layout.files.push_back({Field(("F" + std::to_string(k)).c_str(), "DAT"), AreaPattern(10, k)});
  const TestSupport::LoaderAreaPlan plan = TestSupport::LoaderAreaBuilder::Write(*disk, layout);
  auto dir = OpenDir(disk, layout);
  EXPECT_EQ(List(*dir).size(), 18u);
  LoaderBootSector boot;
  boot.Open(disk, layout.partitionStart, layout.bootIndex);
  LoaderAreaMap map;
  map.Load(boot, 0);
  std::vector<uint8_t> block;
  uint32_t directoryBlock = 0;
  int32_t index = -1;
  ASSERT_FALSE(FindEntryByFirstBlock(map, block, plan.firstBlocks[17], directoryBlock, index).Failed());
  EXPECT_EQ(directoryBlock, 1u);
  EXPECT_EQ(index, 1);
  // An end marker in block 0 hides what block 1 holds.
  std::vector<uint8_t> root = disk->Sectors(plan.base[0] + plan.data[0].at(0), 1);
  root[32 * 5] = 0;
  disk->IoOp(Fdisk::DiskOp::Write, plan.base[0] + plan.data[0].at(0), root.data(), 1);
  ASSERT_FALSE(FindEntryByFirstBlock(map, block, plan.firstBlocks[17], directoryBlock, index).Failed());
  EXPECT_EQ(index, -1);
  EXPECT_EQ(List(*dir).size(), 5u);
}

TEST(LoaderPresence, ModesOverTheLoaderDirectory) {
  struct Case {
    const char* what;
    std::vector<std::string> fields;
    bool expected[5];  // modes 0, 1, 2, 3, -1
  };
  const Case cases[] = {
      {"loader only", {Field("QVK", "DAT")}, {true, false, false, false, false}},
      {"menu programs",
       {Field("KERNEL", "DAT"), Field("BOOTMENU", "EXE"), Field("MOUSE", "COM")},
       {false, true, true, false, false}},
      {"menu programs, not for servers",
       {Field("QVK", "DAT"), Field("KERNEL", "DAT"), Field("BOOTMENU", "EXE"), Field("MOUSE", "COM"),
        Field("NOT_SERV", "DAT")},
       {true, false, false, false, false}},
      {"no mouse", {Field("KERNEL", "DAT"), Field("BOOTMENU", "EXE")}, {false, false, false, false, false}},
  };
  const int32_t modes[] = {0, 1, 2, 3, -1};
  for (const Case& c : cases) {
    auto disk = boost::make_shared<TestSupport::AreaTestDisk>(4096);
    TestSupport::LoaderAreaLayout layout;
    for (const std::string& f : c.fields) layout.files.push_back({f, AreaPattern(10, 1)});
    TestSupport::LoaderAreaBuilder::Write(*disk, layout);
    auto dir = OpenDir(disk, layout);
    for (size_t m = 0; m < 5; ++m) EXPECT_EQ(IsLoaderPresentIn(*dir, modes[m]), c.expected[m]) << c.what << " " << modes[m];
  }
  // An area that does not open: false for every mode.
  auto disk = boost::make_shared<TestSupport::AreaTestDisk>(16);
  auto dir = OpenDir(disk, TestSupport::LoaderAreaLayout());
  for (int32_t mode : modes) EXPECT_FALSE(IsLoaderPresentIn(*dir, mode));
}
