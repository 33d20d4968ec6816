// Links, record setters, resource forks and deletes with attributes on a
// writable mount. After each the checker finds the volume sound, a hard
// link check written here from the format finds every link naming a shared
// file whose count is right, and 7-Zip shows what was made.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <algorithm>
#include <functional>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "fsdrivers/hfsplus/hfsplus_time.h"
#include "tests/fsdrivers/hfsplus/file_write_support.h"
#include "tests/fsdrivers/hfsplus/hard_link_check.h"
#include "tests/fsdrivers/hfsplus/writable_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "btree_test_support.h"

namespace {

using hfsplus::HFSPlusDriver;
using hfsplus_test::AsString;
using hfsplus_test::CheckHardLinks;
using hfsplus_test::LinkCheck;
using hfsplus_test::SharedFile;
using hfsplus_test::CodeOf;
using hfsplus_test::Extracted;
using hfsplus_test::Mount;
using hfsplus_test::U;
using hfsplus_test::WriteAll;
using hfsplus_test::WriteWithRoom;
using Bytes = std::vector<uint8_t>;
using Directory = FileSystemDriver::DirectoryObject;
using File = FileSystemDriver::FileObject;

// A time the tests set, as milliseconds since 1970.
constexpr uint64_t kCutTime = 1500000000000ull;

// The checker's problems and the link check's, the first of them.
std::string Unsound(const std::string& path) {
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  if (!walk.problems.empty()) return walk.problems.front();
  return CheckHardLinks(path).problem;
}

std::string SevenZipListing(const std::string& path) {
  return TestSupport::ToolOutput({"7z", "l", "-slt", "-thfs", path});
}

// The block of 7-Zip's technical listing for one path.
std::string ListingOf(const std::string& listing, const std::string& path) {
  const size_t at = listing.find("\nPath = " + path + "\n");
  if (at == std::string::npos) return "";
  const size_t end = listing.find("\n\n", at + 1);
  return listing.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::string ReadText(File& file) {
  std::string bytes(static_cast<size_t>(file.GetSize()), '\0');
  uint32_t done = 0;
  if (!bytes.empty()) file.ReadAt(&bytes[0], 0, static_cast<uint32_t>(bytes.size()), &done);
  bytes.resize(done);
  return bytes;
}

std::unique_ptr<Directory> OpenFolder(HFSPlusDriver& driver, const std::u16string& leaf) {
  std::unique_ptr<Directory> root(driver.OpenDirectoryObject(0));
  return std::unique_ptr<Directory>(driver.OpenDirectoryObject(root->LookupDirectory(leaf)));
}

// Symbolic links hold their target in the data fork and read back as
// links; the refusals change nothing, a taken name is left as it was.
TEST(HfsPlusLinks, SymbolicLinksAreMadeAndRefused) {
  TestSupport::TempDir dir("hfsplus-symlinks");
  const std::string path = dir / "volume";
  WriteWithRoom(path);
  const std::u16string umlaut = u"d1/\u00C4rger";
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    EXPECT_EQ(CodeOf([&] { root->CreateSymlink(u"to-d2", u"d1/d2"); }), 0u);
    EXPECT_EQ(CodeOf([&] { root->CreateSymlink(u"umlaut", umlaut); }), 0u);
    std::unique_ptr<Directory> sub(OpenFolder(*m.driver, u"many"));
    EXPECT_EQ(CodeOf([&] { sub->CreateSymlink(u"up", u"f1000"); }), 0u);
    const std::u16string longest(hfsplus::kMaxLinkTargetBytes, u'x');
    EXPECT_EQ(CodeOf([&] { root->CreateSymlink(u"longest", longest); }), 0u);
    const struct {
      const char* what;
      std::u16string leaf, target;
      uint32_t code;
    } refusals[] = {
        {"an empty target", u"empty-target", u"", 0x4000Eu},
        {"a target the reader refuses", u"too-long", longest + u"x", 0x4000Au},
        {"dot dot", u"..", u"x", 0x4000Au},
        {"a slash in the name", u"a/b", u"x", 0x4000Au},
        // A taken name stays the file it is.
        {"a taken name", u"empty", u"elsewhere", 0u},
    };
    for (const auto& r : refusals)
      EXPECT_EQ(CodeOf([&] { root->CreateSymlink(r.leaf, r.target); }), r.code) << r.what;
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetEntryIterator(u"to-d2"));
    EXPECT_EQ(it->GetKind(), 5u);
    EXPECT_EQ(std::u16string(it->GetLinkTarget()), u"d1/d2");
    std::unique_ptr<FileSystemDriver::IteratorObject> kept(root->GetEntryIterator(u"empty"));
    EXPECT_EQ(kept->GetKind(), 0u);
    EXPECT_EQ(kept->GetSize(), 0u);
    EXPECT_EQ(CodeOf([&] { root->GetEntryIterator(u"too-long"); }), 0x40011u);
  }
  EXPECT_EQ(Unsound(path), "");
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  const HfsChecker::Item* link = walk.Find("to-d2");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->fileMode & 0xF000, 0xA000);
  const std::string listing = SevenZipListing(path);
  std::string umlautUtf8;
  Common::Utf16ToUtf8(umlautUtf8, umlaut);
  const struct {
    std::string path, target;
  } links[] = {{"COMPACT/to-d2", "d1/d2"}, {"COMPACT/umlaut", umlautUtf8}, {"COMPACT/many/up", "f1000"}};
  const std::string out = dir / "out";
  const TestSupport::RunResult x = TestSupport::RunProgram({"7z", "x", "-y", "-thfs", "-o" + out, path});
  ASSERT_EQ(x.status, 0) << x.out << x.err;
  for (const auto& l : links) {
    const std::string block = ListingOf(listing, l.path);
    EXPECT_NE(block.find("Mode = lrw-r--r--\n"), std::string::npos) << l.path << "\n" << block;
    EXPECT_NE(block.find("Size = " + std::to_string(l.target.size()) + "\n"), std::string::npos) << block;
    EXPECT_EQ(TestSupport::ToolOutput({"readlink", out + "/" + l.path}), l.target + "\n") << l.path;
  }
  EXPECT_NE(ListingOf(listing, "COMPACT/longest").find("Size = 1024\n"), std::string::npos);
  EXPECT_EQ(ListingOf(listing, "COMPACT/too-long"), "");
}


// A file linked twice, once through a link, shares its blocks under three
// names: a write through one shows through the others; each delete lowers
// the count, an open shared file keeps its last link, and the last delete
// takes the shared file and gives its blocks back. On HFS+ and HFSX.
TEST(HfsPlusLinks, HardLinksShareOneFileUntilTheLastLinkGoes) {
  for (const bool hfsx : {false, true}) {
    SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
    TestSupport::TempDir dir("hfsplus-hard-links");
    const std::string path = dir / "volume";
    WriteWithRoom(path, 4096, 2048, hfsx);
    Bytes data = HfsImages::Pattern(5000, 3);
    {
      Mount m(path);
      ASSERT_NE(m.driver, nullptr);
      ASSERT_EQ(m.driver->PrivateFolderId(), 0u);
      std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
      std::unique_ptr<Directory> many(OpenFolder(*m.driver, u"many"));
      {
        std::unique_ptr<File> f(root->CreateFile(u"shared"));
        WriteAll(*f, data, 0);
      }
      ASSERT_EQ(CodeOf([&] { root->CreateHardLink(u"second", root.get(), u"shared"); }), 0u);
      ASSERT_EQ(CodeOf([&] { many->CreateHardLink(u"third", root.get(), u"second"); }), 0u);
      EXPECT_NE(m.driver->PrivateFolderId(), 0u);
      ASSERT_EQ(CodeOf([&] { root->CreateSymlink(u"sym", u"d1/d2"); }), 0u);
      ASSERT_EQ(CodeOf([&] { many->CreateHardLink(u"sym-link", root.get(), u"sym"); }), 0u);
      const struct {
        const char* what;
        Directory* in;
        std::u16string leaf;
        Directory* from;
        std::u16string source;
        uint32_t code;
      } refusals[] = {
          {"a taken name", root.get(), u"empty", root.get(), u"shared", 0x40008u},
          {"a folder", root.get(), u"x", root.get(), u"many", 0x4000Au},
          {"a missing source", root.get(), u"x", root.get(), u"nothing", 0x40011u},
          {"dot dot", root.get(), u"..", root.get(), u"shared", 0x4000Au},
          {"no source folder", root.get(), u"x", nullptr, u"shared", 0x4000Au},
          {"the private folder", root.get(), u"x", root.get(), u"HFS+ Private Data", 0x40011u},
      };
      for (const auto& r : refusals)
        EXPECT_EQ(CodeOf([&] { r.in->CreateHardLink(r.leaf, r.from, r.source); }), r.code) << r.what;
      // The private folder, opened by its id, takes no change: its files go
      // only with their last links.
      std::unique_ptr<Directory> hidden(m.driver->OpenDirectoryObject(m.driver->PrivateFolderId()));
      std::unique_ptr<FileSystemDriver::IteratorObject> first(hidden->CreateIterator());
      ASSERT_NE(first, nullptr);
      const std::u16string inodeName = first->GetName();
      const struct {
        const char* what;
        std::function<void()> change;
        uint32_t code;
      } hiddenChanges[] = {
          {"a delete", [&] { hidden->DeleteFile(inodeName); }, 0x40008u},
          {"a new file", [&] { delete hidden->CreateFile(u"planted"); }, 0x4000Au},
          {"a new folder", [&] { hidden->CreateDirectory(u"planted"); }, 0x4000Au},
          {"a move out", [&] { hidden->Rename(inodeName, root.get(), u"out"); }, 0x40009u},
          {"a move in", [&] { root->Rename(u"empty", hidden.get(), u"in"); }, 0x40009u},
          {"a link in", [&] { hidden->CreateHardLink(u"in", root.get(), u"empty"); }, 0x4000Au},
          {"a symbolic link in", [&] { hidden->CreateSymlink(u"in", u"empty"); }, 0x4000Au},
      };
      for (const auto& c : hiddenChanges) EXPECT_EQ(CodeOf(c.change), c.code) << c.what;
      // A link renamed onto another link of its shared file stays as it is;
      // onto any other entry it is refused.
      EXPECT_EQ(CodeOf([&] { root->Rename(u"second", many.get(), u"third"); }), 0u);
      EXPECT_EQ(CodeOf([&] { root->Rename(u"second", root.get(), u"empty"); }), 0x40013u);
      EXPECT_EQ(CodeOf([&] { delete root->GetEntryIterator(u"second"); }), 0u);
      first.reset();
      hidden.reset();
      std::unique_ptr<FileSystemDriver::IteratorObject> third(many->GetEntryIterator(u"third"));
      EXPECT_EQ(third->GetLinkCount(), 3u);
      EXPECT_EQ(third->GetSize(), data.size());
      EXPECT_EQ(third->GetKind(), 0u);
      // A link is a file of its own kind; what it shares shows through it.
      std::unique_ptr<FileSystemDriver::IteratorObject> symLink(many->GetEntryIterator(u"sym-link"));
      EXPECT_EQ(symLink->GetKind(), 0u);
      EXPECT_EQ(symLink->GetMode() & 0xF000, 0xA000u);
      std::unique_ptr<File> symData(many->OpenFile(u"sym-link"));
      EXPECT_EQ(ReadText(*symData), "d1/d2");
      symData.reset();
      // Written through one name, read through another.
      const Bytes tail = HfsImages::Pattern(3000, 4);
      {
        std::unique_ptr<File> f(many->OpenFile(u"third"));
        WriteAll(*f, tail, data.size());
      }
      data.insert(data.end(), tail.begin(), tail.end());
      std::unique_ptr<File> shared(root->OpenFile(u"shared"));
      EXPECT_EQ(ReadText(*shared), AsString(data));
      shared.reset();
      EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"shared"); }), 0u);
    }
    EXPECT_EQ(Unsound(path), "");
    const HfsChecker::Walk linked = HfsChecker::WalkVolume(path);
    const HfsChecker::Item* file = SharedFile(linked);
    ASSERT_NE(file, nullptr);
    const std::vector<HfsChecker::Extent> blocks = file->dataExtents;
    EXPECT_EQ(CheckHardLinks(path).counts.size(), 2u);
    EXPECT_EQ(CheckHardLinks(path).counts.at(file->id), 2u);
    // 7-Zip shows the shared file where it lies and the links beside it.
    EXPECT_TRUE(Extracted(dir, path, "[HFS+ Private Data]/iNode" + std::to_string(file->id)) == AsString(data));
    const std::string listing = SevenZipListing(path);
    for (const char* link : {"COMPACT/second", "COMPACT/many/third", "COMPACT/many/sym-link"})
      EXPECT_NE(ListingOf(listing, link), "") << link;
    EXPECT_EQ(linked.Find("shared"), nullptr);
    {
      Mount m(path);
      std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
      std::unique_ptr<Directory> many(OpenFolder(*m.driver, u"many"));
      std::unique_ptr<File> open(root->OpenFile(u"second"));
      EXPECT_EQ(CodeOf([&] { many->DeleteFile(u"third"); }), 0u);
      // The last link of an open file stays.
      EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"second"); }), 0x40008u);
      open.reset();
      EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"second"); }), 0u);
      EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"second"); }), 0x40008u);
      EXPECT_EQ(CodeOf([&] { many->DeleteFile(u"sym-link"); }), 0u);
    }
    EXPECT_EQ(Unsound(path), "");
    const HfsChecker::Walk after = HfsChecker::WalkVolume(path);
    EXPECT_EQ(CheckHardLinks(path).counts.size(), 1u) << "the linked symbolic link keeps its shared file";
    for (const HfsChecker::Extent& e : blocks)
      for (uint32_t b = e.start; b < e.start + e.count; ++b) EXPECT_FALSE(after.allocated[b]) << "block " << b;
    EXPECT_EQ(after.fileCount, linked.fileCount - 4);
    EXPECT_EQ(after.binaryOrder, hfsx);
  }
}

// Times, mode, owner and the whole permissions block land in the records
// of files, folders and links (a link's in its shared file, which it
// shows); 7-Zip reads them back. An open file's later growth keeps them.
TEST(HfsPlusSetters, TimesModeOwnerAndSecurityLandInTheRecords) {
  TestSupport::TempDir dir("hfsplus-setters");
  const std::string path = dir / "volume";
  WriteWithRoom(path);
  const uint32_t before = hfsplus::HfsTimeNow();
  const uint64_t kNov2023 = 1700000000000ull, kSep2020 = 1600000000000ull;
  uint8_t block[16] = {};
  Common::PutBE32(block, 501);
  Common::PutBE32(block + 4, 20);
  block[8] = 0x01;  // an admin flag
  Common::PutBE16(block + 10, 0040750);  // a folder's kind, given to a file
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    ASSERT_EQ(CodeOf([&] { root->CreateHardLink(u"linked", root.get(), u"frag.bin"); }), 0u);
    ASSERT_EQ(CodeOf([&] { delete root->CreateFile(u"secured"); }), 0u);
    ASSERT_EQ(CodeOf([&] { root->CreateSymlink(u"sym", u"empty"); }), 0u);
    std::unique_ptr<File> open(root->OpenFile(u"empty"));
    const struct {
      const char* what;
      std::function<void()> change;
      uint32_t code;
    } changes[] = {
        {"file times", [&] { root->SetTimes(u"Readme.TXT_", kNov2023, 0, kSep2020); }, 0},
        {"folder times", [&] { root->SetTimes(u"many", kSep2020, kSep2020, kNov2023); }, 0},
        {"times through a link", [&] { root->SetTimes(u"linked", kNov2023, kNov2023, kNov2023); }, 0},
        {"a time before 1904", [&] { root->SetTimes(u"a:b", uint64_t(-1000), uint64_t(-3000000000000ll), 0); }, 0},
        {"a file's mode", [&] { root->SetPermissions(u"Readme.TXT_", 0100600); }, 0},
        {"a folder's mode", [&] { root->SetPermissions(u"many", 0700); }, 0},
        {"a link's mode", [&] { root->SetPermissions(u"sym", 0777); }, 0},
        {"an owner", [&] { root->SetOwner(u"README.txt", 1234, 5678); }, 0},
        {"an open file's owner", [&] { root->SetOwner(u"empty", 42, 43); }, 0},
        {"a whole block", [&] { root->SetSecurity(u"secured", block, 16); }, 0},
        {"a short block", [&] { root->SetSecurity(u"secured", block, 15); }, 0x4000Du},
        {"no block", [&] { root->SetSecurity(u"secured", nullptr, 16); }, 0x4000Du},
        {"a missing name", [&] { root->SetTimes(u"nothing", 0, 0, 0); }, 0x40011u},
        {"a missing owner", [&] { root->SetOwner(u"nothing", 0, 0); }, 0x40011u},
        {"Windows attributes", [&] { root->SetFileAttributes(u"empty", 1); }, 0x4000Eu},
    };
    for (const auto& c : changes) EXPECT_EQ(CodeOf(c.change), c.code) << c.what;
    // The open object's growth writes the record the catalog holds now.
    WriteAll(*open, Bytes(10, 'e'), 0);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetEntryIterator(u"empty"));
    EXPECT_EQ(it->GetUid(), 42u);
    EXPECT_EQ(it->GetSize(), 10u);
    std::unique_ptr<FileSystemDriver::IteratorObject> linked(root->GetEntryIterator(u"linked"));
    EXPECT_EQ(linked->GetModificationTime(), kNov2023);
    open->SetTimes(kSep2020, kSep2020, kSep2020);
  }
  EXPECT_EQ(Unsound(path), "");
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  const auto hfs = [](uint64_t ms) { return static_cast<uint32_t>(ms / 1000 + 2082844800u); };
  const struct {
    const char* path;
    uint32_t create, content, access;
  } dates[] = {
      {"Readme.TXT_", 2082844800u, hfs(kNov2023), hfs(kSep2020)},
      {"many", hfs(kSep2020), hfs(kSep2020), hfs(kNov2023)},
      {"a/b", 0, 2082844799u, 2082844800u},
      {"empty", hfs(kSep2020), hfs(kSep2020), hfs(kSep2020)},
  };
  for (const auto& d : dates) {
    const HfsChecker::Item* item = walk.Find(d.path);
    ASSERT_NE(item, nullptr) << d.path;
    EXPECT_EQ(item->dates[0], d.create) << d.path;
    EXPECT_EQ(item->dates[1], d.content) << d.path;
    EXPECT_EQ(item->dates[3], d.access) << d.path;
    EXPECT_GE(item->dates[2], before) << d.path << ": the attribute date is not now";
  }
  const struct {
    const char* path;
    uint16_t mode;
  } modes[] = {{"Readme.TXT_", 0100600}, {"many", 040700}, {"sym", 0120777}, {"secured", 0100750}};
  for (const auto& m : modes) {
    const HfsChecker::Item* item = walk.Find(m.path);
    ASSERT_NE(item, nullptr) << m.path;
    EXPECT_EQ(item->fileMode, m.mode) << m.path;
  }
  const HfsChecker::Item* file = SharedFile(walk);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dates[1], hfs(kNov2023)) << "the link's change missed its shared file";
  const std::string listing = SevenZipListing(path);
  const struct {
    const char* path;
    std::string line;
  } shown[] = {
      {"COMPACT/Readme.TXT_", "Modified = 2023-11-14 22:13:20"},
      {"COMPACT/Readme.TXT_", "Created = 1970-01-01 00:00:00"},
      {"COMPACT/Readme.TXT_", "Accessed = 2020-09-13 12:26:40"},
      {"COMPACT/Readme.TXT_", "Mode = -rw-------"},
      {"COMPACT/many", "Mode = drwx------"},
      {"COMPACT/secured", "Mode = -rwxr-x---"},
  };
  for (const auto& s : shown)
    EXPECT_NE(ListingOf(listing, s.path).find(s.line + "\n"), std::string::npos) << s.path << ": " << s.line;
}

// A time 7-Zip's listing of a path shows ("Modified", "Accessed",
// "Created"), as seconds since 1970; -1 when it shows none.
int64_t ShownTime(const std::string& listing, const std::string& path, const std::string& field) {
  const std::string block = ListingOf(listing, path);
  const size_t at = block.find("\n" + field + " = ");
  if (at == std::string::npos) return -1;
  std::tm t = {};
  if (!strptime(block.c_str() + at + field.size() + 4, "%Y-%m-%d %H:%M:%S", &t)) return -1;
  return static_cast<int64_t>(timegm(&t));
}

// Writes and size changes date the file (access and content; the same
// size only the access date) in its record once, at the file's flush or
// the volume's, not at every call; times set after them win.
TEST(HfsPlusFileDates, WritesAndSizesDateTheRecordOncePerFlush) {
  TestSupport::TempDir dir("hfsplus-file-dates");
  const std::string path = dir / "volume";
  WriteWithRoom(path);
  const uint64_t kSep2020 = 1600000000000ull;
  const char* names[] = {"frag.bin", "README.txt", "many/f1000", "many/f1001"};
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    std::unique_ptr<Directory> many = OpenFolder(*m.driver, u"many");
    for (const char* name : names) {
      const std::string n(name);
      Directory& in = n.rfind("many/", 0) == 0 ? *many : *root;
      in.SetTimes(U(n.substr(n.rfind('/') + 1)), kSep2020, kSep2020, kSep2020);
    }
  }
  const int64_t start = std::time(nullptr);
  {
    Mount m(path);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    std::unique_ptr<Directory> many = OpenFolder(*m.driver, u"many");
    {
      std::unique_ptr<File> f(root->OpenFile(u"frag.bin"));
      ASSERT_GT(f->GetSize(), 200u);
      const uint64_t epoch = m.driver->RecordEpoch();
      for (uint32_t i = 0; i < 100; ++i) WriteAll(*f, Bytes(1, static_cast<uint8_t>(i)), 2 * i);
      EXPECT_EQ(m.driver->RecordEpoch(), epoch) << "a record rewritten at a write call";
      f->Flush();
      EXPECT_EQ(m.driver->RecordEpoch(), epoch + 1) << "the dates go into the record once";
      f->Flush();
      EXPECT_EQ(m.driver->RecordEpoch(), epoch + 1) << "nothing left to date";
    }
    {
      std::unique_ptr<File> f(root->OpenFile(u"README.txt"));
      f->SetSize(f->GetSize());
    }
    {
      // Written, then times set: the times stay.
      std::unique_ptr<File> f(many->OpenFile(u"f1000"));
      WriteAll(*f, Bytes(3, 'w'), 0);
      f->SetTimes(kSep2020, kSep2020, kSep2020);
    }
    {
      // Grown and closed without a flush of its own: dated at the volume's.
      std::unique_ptr<File> f(many->OpenFile(u"f1001"));
      f->SetSize(f->GetSize() + 5000);
    }
  }
  EXPECT_EQ(Unsound(path), "");
  const std::string listing = SevenZipListing(path);
  const int64_t sep2020 = static_cast<int64_t>(kSep2020 / 1000);
  const struct {
    const char* path;
    bool modifiedNow, accessedNow;
  } rows[] = {
      {"COMPACT/frag.bin", true, true},
      {"COMPACT/README.txt", false, true},
      {"COMPACT/many/f1000", false, false},
      {"COMPACT/many/f1001", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const int64_t modified = ShownTime(listing, r.path, "Modified"), accessed = ShownTime(listing, r.path, "Accessed");
    EXPECT_EQ(ShownTime(listing, r.path, "Created"), sep2020);
    if (r.modifiedNow) EXPECT_GE(modified, start); else EXPECT_EQ(modified, sep2020);
    if (r.accessedNow) EXPECT_GE(accessed, start); else EXPECT_EQ(accessed, sep2020);
  }
}

// A file whose record carries the locked flag refuses every write and size
// change, an empty write and the same size included, with "Failed to lock
// the file."; a mount that only met refusals writes nothing. The access
// date noted before the refusal goes out with the mount's next change,
// the bytes and size stay. An empty write to an unlocked file dates its
// access only; setters do not look at the flag.
TEST(HfsPlusLockedFiles, LockedFilesRefuseWritesAndSizesAndEmptyWritesAreAccesses) {
  TestSupport::TempDir dir("hfsplus-locked");
  const std::string path = dir / "volume";
  WriteWithRoom(path);
  const uint32_t sep2020 = 1600000000u, hfsSep2020 = sep2020 + 2082844800u;
  {
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
    ASSERT_NE(walk.Find("README.txt"), nullptr);
    ASSERT_NE(walk.Find("frag.bin"), nullptr);
    ASSERT_NE(walk.Find("many/f1000"), nullptr);
    const uint32_t locked = walk.Find("README.txt")->id;
    const std::set<uint32_t> dated = {locked, walk.Find("frag.bin")->id, walk.Find("many/f1000")->id};
    HfsChecker::VolumeEditor e(path);
    for (HfsChecker::Record& r : e.CatalogRecords()) {
      uint8_t* d = r.data.data();
      if (r.data.size() < 248 || Common::GetBE16(d) != 2 || !dated.count(Common::GetBE32(d + 8))) continue;
      for (const uint32_t at : {12u, 16u, 20u, 24u}) Common::PutBE32(d + at, hfsSep2020);
      if (Common::GetBE32(d + 8) == locked) Common::PutBE16(d + 2, static_cast<uint16_t>(Common::GetBE16(d + 2) | 1));
    }
    e.Save();
  }
  const std::string lockedBytes = Extracted(dir, path, "README.txt");
  ASSERT_FALSE(lockedBytes.empty());
  const Bytes some(10, 'w');
  const uint64_t size = lockedBytes.size();
  const struct {
    const char* what;
    std::function<void(File&)> change;
  } refused[] = {
      {"a write inside", [&](File& f) { uint32_t done = 0; f.WriteAt(some.data(), 0, 10, &done); }},
      {"a write past the end", [&](File& f) { uint32_t done = 0; f.WriteAt(some.data(), size + 5000, 10, &done); }},
      {"an empty write", [&](File& f) { uint32_t done = 0; f.WriteAt(some.data(), 0, 0, &done); }},
      {"a larger size", [&](File& f) { f.SetSize(size + 5000); }},
      {"a smaller size", [&](File& f) { f.SetSize(1); }},
      {"the same size", [&](File& f) { f.SetSize(size); }},
  };
  auto refusesAll = [&](HFSPlusDriver& driver) {
    std::unique_ptr<Directory> root(driver.OpenDirectoryObject(0));
    std::unique_ptr<File> f(root->OpenFile(u"README.txt"));
    ASSERT_NE(f, nullptr);
    for (const auto& r : refused) {
      std::string text;
      try {
        r.change(*f);
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), 0x40017u) << r.what;
        text = Common::ToUtf8(e.Text());
      }
      EXPECT_EQ(text, "Failed to lock the file.") << r.what;
      EXPECT_EQ(f->GetSize(), size) << r.what;
    }
    f->Flush();
  };
  const std::string image = TestSupport::ToolOutput({"sha256sum", path});
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    ASSERT_FALSE(m.driver->IsVolumeReadOnly());
    refusesAll(*m.driver);
  }
  EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", path}), image) << "refusals wrote";
  const int64_t start = std::time(nullptr);
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    refusesAll(*m.driver);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    std::unique_ptr<File> other(root->OpenFile(u"frag.bin"));
    ASSERT_NE(other, nullptr);
    uint32_t done = 0;
    other->WriteAt(some.data(), 3, 0, &done);
    EXPECT_EQ(done, 0u);
    // A setter on the locked file is no write.
    EXPECT_EQ(CodeOf([&] { root->SetPermissions(u"README.txt", 0600); }), 0u);
  }
  EXPECT_EQ(Unsound(path), "");
  EXPECT_EQ(Extracted(dir, path, "README.txt"), lockedBytes);
  const std::string listing = SevenZipListing(path);
  const struct {
    const char* path;
    bool accessedNow;
  } rows[] = {
      {"COMPACT/README.txt", true},
      {"COMPACT/frag.bin", true},
      {"COMPACT/many/f1000", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(ShownTime(listing, r.path, "Modified"), sep2020);
    EXPECT_EQ(ShownTime(listing, r.path, "Created"), sep2020);
    if (r.accessedNow) EXPECT_GE(ShownTime(listing, r.path, "Accessed"), start);
    else EXPECT_EQ(ShownTime(listing, r.path, "Accessed"), sep2020);
  }
  EXPECT_NE(ListingOf(listing, "COMPACT/README.txt").find("\nSize = " + std::to_string(size) + "\n"),
            std::string::npos);
}

// A catalog that cannot grow refuses a new entry whole, and records are
// still changed in place: times, owners, modes and writes inside a file.
TEST(HfsPlusSetters, AFullVolumeStillTakesChangesInPlace) {
  TestSupport::TempDir dir("hfsplus-setters-full");
  const std::string path = dir / "volume";
  WriteWithRoom(path, 64);
  const uint32_t start = hfsplus::HfsTimeNow();
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    // New entries until the catalog has taken every block and has no room
    // left for one more.
    uint32_t code = 0;
    for (int i = 0; i < 20000 && code == 0; ++i)
      code = CodeOf([&] { delete root->CreateFile(u"n" + U(std::to_string(i))); });
    // Refused whole: no entry is left without its thread.
    ASSERT_EQ(code, 0x40006u) << "the catalog never filled";
    const struct {
      const char* what;
      std::function<void()> change;
    } changes[] = {
        {"times", [&] { root->SetTimes(u"README.txt", kCutTime, kCutTime, kCutTime); }},
        {"an owner", [&] { root->SetOwner(u"README.txt", 3, 4); }},
        {"a mode", [&] { root->SetPermissions(u"many", 0700); }},
        {"a write inside", [&] {
           std::unique_ptr<File> f(root->OpenFile(u"README.txt"));
           WriteAll(*f, Bytes(10, 'i'), 5);
         }},
    };
    for (const auto& c : changes) EXPECT_EQ(CodeOf(c.change), 0u) << c.what;
  }
  EXPECT_EQ(Unsound(path), "");
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  // The times set stay but for those the write after them dated now.
  EXPECT_EQ(walk.Find("README.txt")->dates[0], kCutTime / 1000 + 2082844800u);
  EXPECT_GE(walk.Find("README.txt")->dates[1], start);
  EXPECT_GE(walk.Find("README.txt")->dates[3], start);
  EXPECT_EQ(walk.Find("many")->fileMode, 040700);
}

// A read-only mount refuses every new change with its code and writes
// nothing.
TEST(HfsPlusSetters, ReadOnlyVolumesRefuseEveryNewChange) {
  const std::string locked = HfsCompact::Shared().Get(2048);
  ASSERT_FALSE(locked.empty());
  TestSupport::TempDir dir("hfsplus-setters-ro");
  const std::string path = dir / "volume";
  HfsChecker::WriteFile(path, HfsChecker::ReadFile(locked));
  const Bytes image = HfsChecker::ReadFile(path);
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    ASSERT_TRUE(m.driver->IsVolumeReadOnly());
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    uint8_t block[16] = {};
    const std::function<void()> changes[] = {
        [&] { root->SetTimes(u"empty", 0, 0, 0); },
        [&] { root->SetPermissions(u"empty", 0600); },
        [&] { root->SetOwner(u"empty", 1, 1); },
        [&] { root->SetSecurity(u"empty", block, 16); },
        [&] { root->CreateSymlink(u"s", u"t"); },
        [&] { root->CreateHardLink(u"h", root.get(), u"empty"); },
        [&] { root->DeleteFile(u"empty"); },
        [&] {
          std::unique_ptr<File> f(root->OpenFile(u"empty"));
          f->SetTimes(0, 0, 0);
        },
        [&] {
          std::unique_ptr<File> f(static_cast<hfsplus::HFSPlusDriver::HFSPlusDirectoryObject&>(*root)
                                      .OpenResourceFork(u"empty"));
          WriteAll(*f, Bytes(3, 1), 0);
        },
    };
    for (size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i)
      EXPECT_EQ(CodeOf(changes[i]), 0x4000Cu) << "change " << i;
  }
  EXPECT_TRUE(HfsChecker::ReadFile(path) == image) << "a refused change wrote to the disk";
}

bool AnyAllocated(const HfsChecker::Walk& walk, const std::vector<HfsChecker::Extent>& extents) {
  for (const HfsChecker::Extent& e : extents)
    for (uint32_t b = e.start; b < e.start + e.count; ++b)
      if (walk.allocated[b]) return true;
  return false;
}

// Resource forks are written, grown past eight extents into overflow
// records of their own kind, cut and read back beside the data; a delete
// gives both forks back.
TEST(HfsPlusResourceForks, WrittenBesideTheDataAndGivenBackOnDelete) {
  TestSupport::TempDir dir("hfsplus-rsrc");
  const std::string path = dir / "volume";
  WriteWithRoom(path);
  const uint32_t block = HfsChecker::WalkVolume(path).header.blockSize;
  const Bytes data = HfsImages::Pattern(3000, 1);
  Bytes fork = HfsImages::Pattern(5000, 2), grown;
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    auto& hfs = static_cast<HFSPlusDriver::HFSPlusDirectoryObject&>(*root);
    std::unique_ptr<File> f(root->CreateFile(u"forked"));
    WriteAll(*f, data, 0);
    std::unique_ptr<File> r(hfs.OpenResourceFork(u"forked"));
    EXPECT_EQ(r->GetSize(), 0u);
    WriteAll(*r, fork, 0);
    // Two forks grown in turns: each growth a new extent.
    std::unique_ptr<File> other(root->CreateFile(u"grown"));
    std::unique_ptr<File> otherFork(hfs.OpenResourceFork(u"grown"));
    const HfsChecker::Header& h = HfsChecker::WalkVolume(path).header;
    const uint32_t step = std::max({h.rsrcClumpSize, h.dataClumpSize, block}) + block;
    for (int i = 0; i < 12; ++i) {
      const Bytes piece = HfsImages::Pattern(step, 10 + i);
      WriteAll(*otherFork, piece, grown.size());
      WriteAll(*other, piece, grown.size());
      grown.insert(grown.end(), piece.begin(), piece.end());
    }
    r->SetSize(4321);
    fork.resize(4321);
    EXPECT_EQ(f->GetSize(), data.size());
    EXPECT_EQ(ReadText(*f), AsString(data));
    EXPECT_EQ(ReadText(*r), AsString(fork));
    EXPECT_EQ(ReadText(*otherFork), AsString(grown));
    // The resource fork of a file made elsewhere.
    std::unique_ptr<File> old(hfs.OpenResourceFork(u"README.txt"));
    WriteAll(*old, Bytes(10, 'r'), 0);
    EXPECT_EQ(CodeOf([&] { delete hfs.OpenResourceFork(u"many"); }), 0x40007u);
    EXPECT_EQ(CodeOf([&] { delete hfs.OpenResourceFork(u"nothing"); }), 0x40011u);
  }
  EXPECT_EQ(Unsound(path), "");
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  const HfsChecker::Item* forked = walk.Find("forked");
  const HfsChecker::Item* other = walk.Find("grown");
  ASSERT_TRUE(forked && other);
  EXPECT_EQ(forked->dataSize, data.size());
  EXPECT_EQ(forked->rsrcSize, fork.size());
  EXPECT_GT(other->rsrcExtents.size(), 8u) << "the overflow file was not reached";
  EXPECT_EQ(walk.Find("README.txt")->rsrcSize, 10u);
  // 7-Zip shows a resource fork as a stream of its own.
  const std::string listing = TestSupport::ToolOutput({"7z", "l", "-slt", "-thfs", "-sns", path});
  const std::string shown = ListingOf(listing, "COMPACT/forked:rsrc");
  EXPECT_NE(shown.find("Size = " + std::to_string(fork.size()) + "\n"), std::string::npos) << shown;
  EXPECT_NE(ListingOf(listing, "COMPACT/README.txt:rsrc").find("Size = 10\n"), std::string::npos);
  EXPECT_TRUE(Extracted(dir, path, "forked") == AsString(data));
  EXPECT_TRUE(Extracted(dir, path, "grown") == AsString(grown));
  const std::string out = dir / "forks";
  ASSERT_EQ(TestSupport::RunProgram({"7z", "x", "-y", "-thfs", "-sns", "-o" + out, path, "COMPACT/forked:rsrc",
                                     "COMPACT/grown:rsrc"}).status, 0);
  EXPECT_TRUE(TestSupport::ToolOutput({"cat", out + "/COMPACT/forked:rsrc"}) == AsString(fork));
  EXPECT_TRUE(TestSupport::ToolOutput({"cat", out + "/COMPACT/grown:rsrc"}) == AsString(grown));
  const std::vector<HfsChecker::Extent> blocks[] = {forked->dataExtents, forked->rsrcExtents, other->rsrcExtents};
  {
    Mount m(path);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"forked"); }), 0u);
    EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"grown"); }), 0u);
  }
  EXPECT_EQ(Unsound(path), "");
  const HfsChecker::Walk after = HfsChecker::WalkVolume(path);
  for (const auto& b : blocks) EXPECT_FALSE(AnyAllocated(after, b));
}

// A file's named attributes, inline and in forks with extents records, go
// with the file, a folder's with the folder; a shared file's go with its
// last link.
TEST(HfsPlusDelete, AttributeRecordsGoWithTheirFile) {
  TestSupport::TempDir dir("hfsplus-delete-attributes");
  const std::string path = dir / "volume";
  WriteWithRoom(path);
  {
    HfsChecker::VolumeEditor e(path);
    e.AddAttribute("empty", "com.example.small", Bytes(300, 's'), false);
    e.AddAttribute("frag.bin", "com.example.big", HfsImages::Pattern(48000, 3), true, 11);
    e.AddAttribute("frag.bin", "com.example.more", Bytes(20, 'm'), false);
    e.AddAttribute("README.txt", "com.example.linked", HfsImages::Pattern(9000, 4), true, 2);
    e.AddAttribute("many", "com.example.kept", Bytes(5, 'k'), false);
    e.AddItem(2, "bare", true, 040755);
    e.AddAttribute("bare", "com.example.folder", HfsImages::Pattern(7000, 5), true, 3);
    e.Save();
  }
  const HfsChecker::Walk before = HfsChecker::WalkVolume(path);
  ASSERT_TRUE(before.problems.empty()) << before.problems.front();
  const HfsChecker::Attribute& big = before.Find("frag.bin")->attributes.at("com.example.big");
  ASSERT_GT(big.extents.size(), 8u);
  const std::vector<HfsChecker::Extent> linkedBlocks = before.Find("README.txt")->attributes.at("com.example.linked").extents;
  const std::vector<HfsChecker::Extent> folderBlocks = before.Find("bare")->attributes.at("com.example.folder").extents;
  {
    Mount m(path);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"empty"); }), 0u);
    EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"frag.bin"); }), 0u);
    ASSERT_EQ(CodeOf([&] { root->CreateHardLink(u"second", root.get(), u"README.txt"); }), 0u);
    EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"README.txt"); }), 0u);
    EXPECT_EQ(CodeOf([&] { root->RemoveDirectory(u"bare"); }), 0u);
  }
  EXPECT_EQ(Unsound(path), "");
  const HfsChecker::Walk middle = HfsChecker::WalkVolume(path);
  EXPECT_FALSE(AnyAllocated(middle, big.extents));
  EXPECT_FALSE(AnyAllocated(middle, folderBlocks));
  EXPECT_TRUE(AnyAllocated(middle, linkedBlocks)) << "the shared file's attribute went with a link";
  EXPECT_EQ(SharedFile(middle)->attributes.count("com.example.linked"), 1u);
  EXPECT_EQ(middle.Find("many")->attributes.count("com.example.kept"), 1u);
  {
    Mount m(path);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    EXPECT_EQ(CodeOf([&] { root->DeleteFile(u"second"); }), 0u);
  }
  EXPECT_EQ(Unsound(path), "");
  const HfsChecker::Walk after = HfsChecker::WalkVolume(path);
  EXPECT_FALSE(AnyAllocated(after, linkedBlocks));
  EXPECT_EQ(after.freeBlocks, after.header.freeBlocks);
}

// A removal whose blocks are not all taken in the allocation file (a
// damaged volume) is refused before anything is written.
TEST(HfsPlusDelete, BlocksAlreadyFreeRefuseTheRemovalUnwritten) {
  TestSupport::TempDir dir("hfsplus-delete-damaged");
  const std::string path = dir / "volume";
  WriteWithRoom(path);
  {
    HfsChecker::VolumeEditor e(path);
    e.AddAttribute("empty", "com.example.fork", HfsImages::Pattern(9000, 3), true, 2);
    e.Save();
  }
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  const struct {
    const char* what;
    uint32_t block;
    std::function<void(Directory&)> change;
  } cases[] = {
      {"a data block", walk.Find("frag.bin")->dataExtents.back().start,
       [](Directory& root) { root.DeleteFile(u"frag.bin"); }},
      {"an attribute's block", walk.Find("empty")->attributes.at("com.example.fork").extents[1].start,
       [](Directory& root) { root.DeleteFile(u"empty"); }},
  };
  const Bytes sound = HfsChecker::ReadFile(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = sound;
    const HfsChecker::Extent bitmap = walk.header.forks[0].extents[0];
    damaged[static_cast<size_t>(bitmap.start) * walk.header.blockSize + c.block / 8] &=
        static_cast<uint8_t>(~(0x80u >> (c.block % 8)));
    HfsChecker::WriteFile(path, damaged);
    {
      Mount m(path);
      ASSERT_NE(m.driver, nullptr);
      std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
      EXPECT_EQ(CodeOf([&] { c.change(*root); }), 0x4000Du);
    }
    EXPECT_TRUE(HfsChecker::ReadFile(path) == damaged) << "a refused removal wrote";
  }
}

// Records that disagree with the volume: a folder whose valence says empty
// while it holds entries, and a file whose extent runs past the volume.
// Reads and changes end corrupted and nothing is written.
TEST(HfsPlusDelete, RecordsThatDisagreeWithTheVolumeRefuseTheChangeUnwritten) {
  TestSupport::TempDir dir("hfsplus-delete-disagree");
  const std::string path = dir / "volume";
  WriteWithRoom(path);
  const Bytes sound = HfsChecker::ReadFile(path);
  const uint32_t totalBlocks = Common::GetBE32(sound.data() + 1024 + 44);
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(path);
  ASSERT_NE(walk.Find("README.txt"), nullptr);
  const uint32_t readme = walk.Find("README.txt")->id;
  auto pastTheVolume = [&](HfsChecker::VolumeEditor& e) {
    for (HfsChecker::Record& r : e.CatalogRecords())
      if (r.data.size() >= 248 && Common::GetBE16(r.data.data()) == 2 && Common::GetBE32(r.data.data() + 8) == readme) {
        // Two blocks from the last one on; the fork claims them.
        Common::PutBE32(r.data.data() + 88 + 12, 2);
        Common::PutBE32(r.data.data() + 88 + 16, totalBlocks - 1);
        Common::PutBE32(r.data.data() + 88 + 20, 2);
      }
  };
  const struct {
    const char* what;
    std::function<void(HfsChecker::VolumeEditor&)> damage;
    std::function<void(Directory&)> change;
  } cases[] = {
      {"valence zero over entries",
       [](HfsChecker::VolumeEditor& e) {
         const uint32_t d1 = e.FolderId("d1");
         for (HfsChecker::Record& r : e.CatalogRecords())
           if (r.data.size() >= 88 && Common::GetBE16(r.data.data()) == 1 && Common::GetBE32(r.data.data() + 8) == d1)
             Common::PutBE32(r.data.data() + 4, 0);
       },
       [](Directory& root) { root.RemoveDirectory(u"d1"); }},
      {"an extent past the volume, deleted", pastTheVolume,
       [](Directory& root) { root.DeleteFile(u"README.txt"); }},
      {"an extent past the volume, read", pastTheVolume,
       [](Directory& root) {
         std::unique_ptr<File> file(root.OpenFile(u"README.txt"));
         std::vector<uint8_t> bytes(static_cast<size_t>(file->GetSize()));
         uint32_t done = 0;
         file->ReadAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HfsChecker::WriteFile(path, sound);
    {
      HfsChecker::VolumeEditor e(path);
      c.damage(e);
      e.Save();
    }
    const Bytes damaged = HfsChecker::ReadFile(path);
    {
      Mount m(path);
      ASSERT_NE(m.driver, nullptr);
      std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
      EXPECT_EQ(CodeOf([&] { c.change(*root); }), 0x4000Du);
    }
    EXPECT_TRUE(HfsChecker::ReadFile(path) == damaged) << "a refused change wrote";
  }
}

// Power cuts over one change made on the root of a copy of base; the
// failures are the test's.
void CutEveryWrite(const std::string& base, const std::string& image, const char* name,
                   const std::function<void(Directory&)>& change,
                   const std::function<std::string(const std::string&)>& verify,
                   const std::function<TestSupport::PartitionSet(const std::string&)>& reader) {
  SCOPED_TRACE(name);
  HfsChecker::WriteFile(image, HfsChecker::ReadFile(base));
  TestSupport::PowerCutEdit edit;
  edit.name = name;
  edit.image = image;
  edit.writeCache = true;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    return hfsplus_test::ChangeOnDevice(device, change);
  };
  edit.verify = verify;
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"hfsplus", reader}});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 0u);
}

// What a cut leaves, links included: a sound volume whose links disagree
// with their shared files is a fault unless it carries the in-use mark.
TestSupport::PartitionSet ReadLinksAfterCut(const std::string& image) {
  TestSupport::PartitionSet seen = hfsplus_test::ReadAfterCut(image);
  if (seen.empty() || seen.begin()->rfind("a record names", 0) == 0 || seen.begin()->rfind("unsound", 0) == 0)
    return seen;
  const LinkCheck links = CheckHardLinks(image);
  if (links.problem.empty()) {
    // Beside names and sizes: link counts, resource forks, the test's time.
    std::string more;
    for (const auto& c : links.counts) more += std::to_string(c.first) + "x" + std::to_string(c.second) + ";";
    for (const HfsChecker::Item& i : HfsChecker::WalkVolume(image).items) {
      if (i.rsrcSize != 0) more += i.path + ":rsrc=" + std::to_string(i.rsrcSize) + ";";
      if (i.dates[1] == kCutTime / 1000 + 2082844800u) more += i.path + ":timed;";
    }
    return {*seen.begin() + more};
  }
  if ((hfsplus_test::DiskAttributes(image, false) & (hfsplus_test::kUnmounted | hfsplus_test::kInconsistent)) ==
      hfsplus_test::kInconsistent)
    return {};
  return {"links unsound without the in-use mark: " + links.problem};
}

// A cut anywhere in each new kind of change leaves the old volume, the new
// one, or one marked in use whose records name no free block.
TEST(HfsPlusLinks, PowerCutsOverLinksForksSettersAndDeletes) {
  TestSupport::TempDir dir("hfsplus-links-cut");
  const std::string base = dir / "base";
  WriteWithRoom(base);
  {
    HfsChecker::VolumeEditor e(base);
    e.AddAttribute("frag.bin", "com.example.big", HfsImages::Pattern(30000, 3), true, 10);
    e.AddAttribute("frag.bin", "com.example.small", Bytes(40, 's'), false);
    e.AddItem(2, "bare", true, 040755);
    e.AddAttribute("bare", "com.example.folder", HfsImages::Pattern(5000, 4), true, 2);
    e.Save();
  }
  const uint32_t block = HfsChecker::WalkVolume(base).header.blockSize;
  {
    Mount m(base);
    ASSERT_NE(m.driver, nullptr);
    std::unique_ptr<Directory> root(m.driver->OpenDirectoryObject(0));
    ASSERT_EQ(CodeOf([&] { root->CreateHardLink(u"pair", root.get(), u"README.txt"); }), 0u);
    std::unique_ptr<File> f(root->CreateFile(u"forked"));
    std::unique_ptr<File> r(static_cast<HFSPlusDriver::HFSPlusDirectoryObject&>(*root).OpenResourceFork(u"forked"));
    WriteAll(*r, HfsImages::Pattern(block + 3, 5), 0);
  }
  ASSERT_EQ(Unsound(base), "");
  const struct Case {
    const char* name;
    std::function<void(Directory&)> change;
    std::function<std::string(const HfsChecker::Walk&, const LinkCheck&)> check;
  } cases[] = {
      {"a symbolic link", [](Directory& root) { root.CreateSymlink(u"sym", u"d1/d2"); },
       [](const HfsChecker::Walk& w, const LinkCheck&) {
         const HfsChecker::Item* i = w.Find("sym");
         return i && (i->fileMode & 0xF000) == 0xA000 && i->dataSize == 5 ? "" : "no link";
       }},
      {"a first hard link", [](Directory& root) { root.CreateHardLink(u"linked", &root, u"Readme.TXT_"); },
       [](const HfsChecker::Walk& w, const LinkCheck& l) {
         return l.counts.size() == 2 && w.Find("linked") && w.Find("Readme.TXT_") ? "" : "no second shared file";
       }},
      {"the last links deleted",
       [](Directory& root) {
         root.DeleteFile(u"pair");
         root.DeleteFile(u"README.txt");
       },
       [](const HfsChecker::Walk& w, const LinkCheck& l) {
         return l.counts.empty() && !w.Find("pair") ? "" : "the shared file stayed";
       }},
      {"a file with attributes deleted", [](Directory& root) { root.DeleteFile(u"frag.bin"); },
       [](const HfsChecker::Walk& w, const LinkCheck&) { return w.Find("frag.bin") ? "the file stayed" : ""; }},
      {"a folder with attributes removed", [](Directory& root) { root.RemoveDirectory(u"bare"); },
       [](const HfsChecker::Walk& w, const LinkCheck&) { return w.Find("bare") ? "the folder stayed" : ""; }},
      {"a resource fork grown",
       [block](Directory& root) {
         std::unique_ptr<File> r(static_cast<HFSPlusDriver::HFSPlusDirectoryObject&>(root).OpenResourceFork(u"forked"));
         WriteAll(*r, HfsImages::Pattern(3 * block, 6), block + 3);
       },
       [block](const HfsChecker::Walk& w, const LinkCheck&) {
         return w.Find("forked")->rsrcSize == 4u * block + 3 ? "" : "the fork did not grow";
       }},
      {"times and an owner",
       [](Directory& root) {
         root.SetTimes(u"many", kCutTime, kCutTime, kCutTime);
         root.SetOwner(u"empty", 7, 8);
       },
       [](const HfsChecker::Walk& w, const LinkCheck&) {
         return w.Find("many")->dates[1] == kCutTime / 1000 + 2082844800u ? "" : "no new time";
       }},
  };
  for (const Case& c : cases)
    CutEveryWrite(base, dir / "volume", c.name, c.change, [&](const std::string& after) {
      const std::string unsound = Unsound(after);
      if (!unsound.empty()) return unsound;
      return c.check(HfsChecker::WalkVolume(after), CheckHardLinks(after));
    }, ReadLinksAfterCut);
}

// A problem with its numbers left out: the kind of half-written state.
std::string ProblemKind(const std::string& problem) {
  std::string kind;
  for (const char c : problem) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) kind += c;
    else if (kind.empty() || kind.back() != '#') kind += '#';
  }
  return kind;
}

// A blessed volume keeps its clean mark while it changes, so a cut leaves
// a volume that mounts writable. What the checker may find then is named
// here: counts and valences behind, leaked blocks, a tree whose header or
// fork lags its nodes, a file being linked seen twice. Never a record
// naming a free block, and no state outside the list.
TEST(HfsPlusLinks, CutsOnABlessedVolumeLeaveOnlyTheNamedHalfWrittenStates) {
  TestSupport::TempDir dir("hfsplus-blessed-cut");
  const std::string base = dir / "base";
  WriteWithRoom(base);
  {
    std::vector<uint8_t> bytes = HfsChecker::ReadFile(base);
    for (const size_t at : {size_t(1024), bytes.size() - 1024}) Common::PutBE32(&bytes[at + 80], 2);
    HfsChecker::WriteFile(base, bytes);
  }
  const std::set<std::string> named = {
      // Counts behind the records, blocks taken that nothing names yet.
      "header freeBlocks disagrees with the allocation file",
      "header fileCount disagrees with the catalog",
      "header folderCount disagrees with the catalog",
      "allocated block with no owner: #",
      "catalog: valence of folder # wrong",
      // Nodes landed without the header or the thread beside them.
      "catalog: leafRecords disagrees with the leaves",
      "catalog: item # without its thread",
      "catalog: thread # without an item",
      // The tree grew into blocks its fork in the volume header does not
      // name yet.
      "catalog: totalNodes past the file",
      "catalog: node # outside the file",
      "catalog: child node past totalNodes (#)",
      // A file moving into the private folder seen in both places; a
      // split's new node named by its parent before the old node gives its
      // records up (a walk down the index sees them twice, the leaf chain
      // once).
      "catalog: ID # twice",
      "catalog: two threads for #",
      // The same split before the old node links the new one: the leaf
      // chain still passes it by, the old node still holding its records.
      "catalog: node # has wrong sibling links",
      // An index key lowered before its child takes the lower record, or
      // raised only after the child gave its first one up.
      "catalog: index key in node # differs from its child's first key",
      "block # twice in file #",
  };
  std::set<std::string> seenKinds;
  const auto reader = [&](const std::string& image) -> TestSupport::PartitionSet {
    const HfsChecker::Walk walk = HfsChecker::WalkVolume(image);
    if (walk.problems.empty()) {
      std::string listing;
      for (const auto& e : HfsImages::WalkListing(walk)) listing += e.first + "=" + std::to_string(e.second) + ";";
      return {listing + CheckHardLinks(image).problem};
    }
    const std::string freeNamed = hfsplus_test::NamesFreeSpace(walk);
    if (!freeNamed.empty()) return {freeNamed};
    if ((hfsplus_test::DiskAttributes(image, false) & hfsplus_test::kUnmounted) == 0)
      return {"the clean mark went: " + walk.problems.front()};
    std::string unnamed;
    for (const std::string& p : walk.problems) {
      seenKinds.insert(ProblemKind(p));
      if (named.count(ProblemKind(p)) == 0 && unnamed.empty()) unnamed = "a state not named: " + p;
    }
    if (!unnamed.empty()) return {unnamed};
    return {};
  };
  const struct Case {
    const char* name;
    std::function<void(Directory&)> change;
  } cases[] = {
      {"a file made and written",
       [](Directory& root) {
         std::unique_ptr<File> f(root.CreateFile(u"made"));
         WriteAll(*f, HfsImages::Pattern(9000, 1), 0);
       }},
      {"a first hard link", [](Directory& root) { root.CreateHardLink(u"linked", &root, u"README.txt"); }},
      {"a fragmented file deleted", [](Directory& root) { root.DeleteFile(u"frag.bin"); }},
      {"a folder made", [](Directory& root) { root.CreateDirectory(u"folder"); }},
  };
  for (const Case& c : cases) CutEveryWrite(base, dir / "volume", c.name, c.change, Unsound, reader);
  std::string kinds;
  for (const std::string& k : seenKinds) kinds += k + "\n";
  EXPECT_FALSE(seenKinds.empty()) << "no cut left a half-written state";
  RecordProperty("halfWrittenStates", kinds);
}

}  // namespace
