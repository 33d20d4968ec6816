// Junctions made by the driver from empty directories: the mount-point
// data the tools read back, the flags in the record and in the parent's
// index, the "$R" entry, its removal with the directory, the refusals, and
// power cuts over the making.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using NtfsTest::NtfsfixVerdict;
using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;
using Bytes = std::vector<uint8_t>;
using Dir = FileSystemDriver::DirectoryObject;
using Mounted = NtfsTest::MountedAt<0x8E1>;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The reparse point's bytes of `path` as ntfscat gives them.
Bytes ReparseBytes(const std::string& image, const std::string& path) {
  const std::string out = ToolOutput({"ntfscat", "-a", "0xC0", image, path});
  return Bytes(out.begin(), out.end());
}

// The record numbers "$R" lists, from ntfsinfo's dump of its keys.
std::vector<uint64_t> ReparseIndexRecords(const std::string& image) {
  const std::string dump = ToolOutput({"ntfsinfo", "-v", "-F", "/$Extend/$Reparse", image});
  std::vector<uint64_t> records;
  const std::regex key(R"(Key file id:\s+(\d+))");
  for (auto m = std::sregex_iterator(dump.begin(), dump.end(), key); m != std::sregex_iterator(); ++m)
    records.push_back(std::stoull((*m)[1]) & 0xFFFFFFFFFFFFull);
  return records;
}

// "ok", or each "$R" entry whose record is free or carries no reparse point.
std::string ReparseIndexVerdict(const std::string& image) {
  std::string problems;
  for (uint64_t n : ReparseIndexRecords(image)) {
    const auto info = RunProgram({"ntfsinfo", "-i", std::to_string(n), image});
    if (info.status != 0 || info.out.find("Dumping attribute $REPARSE_POINT") == std::string::npos)
      problems += "$R names record " + std::to_string(n) + ", no reparse point\n";
  }
  return problems.empty() ? "ok" : problems;
}

std::string FileSha256(const std::string& path) { return Sha256(NtfsTest::ReadWholeFile(path)); }

// A change of the root through a driver over the image, flushed after.
void OnRoot(const std::string& image, const std::function<void(Dir* root)>& change) {
  Mounted m(image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  auto* root = m.driver->GetDirectoryObject(u"/");
  DirectoryUse use(root);
  change(root);
  m.driver->FlushAll();
}

// Makes the empty directory `leaf` of the root a junction through the driver.
uint32_t MakeJunction(const std::string& image, const std::string& leaf, const std::u16string& target) {
  uint32_t code = 0;
  OnRoot(image, [&](Dir* root) { code = CodeOf([&] { root->CreateJunction(U16(leaf), target); }); });
  return code;
}

// Every target form: the data is the format's layout of the names the
// target gives, the record and the parent's copy of its name carry the
// tag, "$R" lists the directory, and the tools find nothing wrong. Removing
// the directories takes their "$R" entries along.
TEST(NtfsJunctions, EmptyDirectoriesBecomeMountPoints) {
  const struct {
    const char* leaf;
    std::u16string target, substitute, print;
  } cases[] = {
      {"plain", u"C:\\target", u"\\??\\C:\\target", u"C:\\target"},
      {"prefixed", u"\\??\\D:\\a b\\c", u"\\??\\D:\\a b\\c", u"D:\\a b\\c"},
      {"drive", u"E:", u"\\??\\E:\\", u"E:\\"},
      {"volume", u"\\??\\Volume{0a1b2c3d-0000-0000-0000-100000000000}\\",
       u"\\??\\Volume{0a1b2c3d-0000-0000-0000-100000000000}\\", u""},
  };
  TempDir dir("ntfs-junctions");
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "j", false);
  OnRoot(image, [&](Dir* root) {
    for (const auto& c : cases) root->CreateDirectory(U16(c.leaf));
  });
  const uint32_t clusters = NtfsTest::ClusterBits(image);
  for (const auto& c : cases) EXPECT_EQ(MakeJunction(image, c.leaf, c.target), 0u) << c.leaf;
  EXPECT_EQ(NtfsfixVerdict(image), "");
  std::set<uint64_t> records;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    const std::string path = std::string("/") + c.leaf;
    const uint64_t n = NtfsTest::InodeOf(image, c.leaf);
    ASSERT_NE(n, 0u);
    records.insert(n);
    EXPECT_EQ(ReparseBytes(image, path), NtfsTest::MountPoint(c.substitute, c.print));
    const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
    EXPECT_NE(info.find("Reparse point tag:\t 0xa0000003 (mount point)"), std::string::npos) << info;
    // $STANDARD_INFORMATION and the $FILE_NAME both say so.
    const std::regex flagged("File attributes:[^\n]*REPARSE_POINT");
    EXPECT_GE(std::distance(std::sregex_iterator(info.begin(), info.end(), flagged), std::sregex_iterator()), 2) << info;
    EXPECT_NE(info.find("Reparse tag:\t\t 0xa0000003 (mount point)"), std::string::npos) << info;
    const std::string istat = ToolOutput({"istat", image, std::to_string(n)});
    EXPECT_NE(istat.find("$REPARSE_POINT (192-"), std::string::npos) << istat;
  }
  // The parent's index copy of each name carries the flag and the tag.
  const std::string rootIndex = ToolOutput({"ntfsinfo", "-v", "-F", "/", image});
  for (const auto& c : cases) {
    const std::regex flags(std::string("File attributes:[^\n]*REPARSE_POINT[\\s\\S]{0,400}?Filename:\\s+'") + c.leaf + "'");
    EXPECT_TRUE(std::regex_search(rootIndex, flags)) << c.leaf;
  }
  const std::vector<uint64_t> listed = ReparseIndexRecords(image);
  EXPECT_EQ(std::set<uint64_t>(listed.begin(), listed.end()), records);
  EXPECT_EQ(listed.size(), records.size());
  EXPECT_NE(ToolOutput({"fls", "-r", image}).find("plain"), std::string::npos);
  // Nothing else moved: small.txt and big.bin read as before.
  EXPECT_EQ(ToolOutput({"ntfscat", image, "/small.txt"}), "old");
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/big.bin"})), Sha256(NtfsTest::Noise(300000, 1)));

  OnRoot(image, [](Dir* root) {
    root->RemoveDirectory(u"plain");
    root->RemoveDirectory(u"volume");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  const std::vector<uint64_t> left = ReparseIndexRecords(image);
  EXPECT_EQ(std::set<uint64_t>(left.begin(), left.end()),
            (std::set<uint64_t>{NtfsTest::InodeOf(image, "prefixed"), NtfsTest::InodeOf(image, "drive")}));
  EXPECT_EQ(ReparseIndexVerdict(image), "ok");
  EXPECT_EQ(NtfsTest::ClusterBits(image), clusters);
}

// What cannot become a junction is refused with the volume unchanged.
TEST(NtfsJunctions, RefusalsWriteNothing) {
  TempDir dir("ntfs-junction-refusals");
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "r", false);
  OnRoot(image, [](Dir* root) {
    root->CreateDirectory(u"empty");
    root->CreateJunction(u"empty", u"C:\\x");
    root->CreateDirectory(u"other");
  });
  const struct {
    const char* what;
    const char* leaf;
    std::u16string target;
    uint32_t code;
  } cases[] = {
      {"a directory with entries", "dir", u"C:\\x", 0x4000A},
      {"a file", "small.txt", u"C:\\x", 0x4000A},
      {"a junction already", "empty", u"C:\\y", 0x4000A},
      {"a system directory", "$Extend", u"C:\\x", 0x4000A},
      {"no such entry", "absent", u"C:\\x", 0x40011},
      {"a relative target", "other", u"target\\x", 0x4000A},
      {"a share", "other", u"\\\\server\\share", 0x4000A},
      {"the bare prefix", "other", u"\\??\\", 0x4000A},
      {"a drive without its separator", "other", u"C:x", 0x4000A},
      {"an empty target", "other", u"", 0x4000A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = FileSha256(image);
    EXPECT_EQ(MakeJunction(image, c.leaf, c.target), c.code);
    EXPECT_EQ(FileSha256(image), before);
  }
}

// Cuts over the making of a junction: the directory is plain or a
// junction, the other files stay, and "$R" never names a record that is
// no reparse point. A cut after the point lands may leave the attribute
// flags of the record and its names, and the "$R" entry, to come: the
// point's bytes are the reader's test of which state it is.
TEST(NtfsJunctionPowerCuts, MakingAJunction) {
  TempDir dir("ntfs-junction-cuts");
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "c", false);
  OnRoot(image, [](Dir* root) { root->CreateDirectory(u"j"); });
  TestSupport::PowerCutEdit edit = NtfsTest::CutEdit("junction", image, [](ntfs::NTFSDriver*, Dir* root) {
    root->CreateJunction(u"j", u"C:\\target");
  });
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"ntfsfix", [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
      {"files", [](const std::string& img) {
         TestSupport::PartitionSet set;
         for (const std::string& p : NtfsTest::TreePaths(img)) {
           const auto cat = RunProgram({"ntfscat", img, p});
           set.insert(p + " " + (cat.status == 0 ? Sha256(cat.out) : "directory"));
         }
         return set;
       }},
      {"the point", [](const std::string& img) {
         const auto point = RunProgram({"ntfscat", "-a", "0xC0", img, "/j"});
         return TestSupport::PartitionSet{point.status == 0 && !point.out.empty() ? "point " + Sha256(point.out)
                                                                                 : "no point"};
       }},
      {"$R", [](const std::string& img) { return TestSupport::PartitionSet{ReparseIndexVerdict(img)}; }},
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  NtfsTest::ExpectCleanCuts(report, 2u);
}

}  // namespace
