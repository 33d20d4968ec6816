// Directories filled by wimapply (hard links, a symlink, thousands of
// entries) and by the driver, then emptied through the driver until their
// roots are the 48-byte leaf again. After each phase ntfsfix, ntfsls,
// ntfscat and fls agree with the model, and the set bits of the cluster
// bitmap are exactly the clusters the records in use map: a delete leaks
// no cluster and no record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/fsdrivers/ntfs/ntfs_format_check.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using NtfsTest::Noise;
using NtfsTest::NtfsfixVerdict;
using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;

struct Geometry {
  uint32_t sector, cluster;
  const char* size;
  int entries;  // files wimapply puts in /big
};

std::string Leaf(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "f%05d", i);
  return b;
}

// Every 97th file holds clusters of its own; the others stay in their records.
std::vector<uint8_t> Content(int i) { return Noise(i % 97 == 0 ? 3000 + static_cast<size_t>(i) : i % 200, 9000 + i); }

// The names fls -r -p gives under `dir/` ("/name"), deleted ones left
// out. fls also reads index buffers the directory's bitmap has freed (an
// emptied directory keeps its allocation) and lists their stale names as
// live; names whose record is free are left out too.
std::set<std::string> FlsNames(const std::string& image, const std::string& dir) {
  const std::set<uint64_t> inUse = NtfsCheck::RecordsInUse(image);
  std::set<std::string> out;
  std::istringstream in(ToolOutput({"fls", "-f", "ntfs", "-r", "-p", image}));
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t'), space = line.find(' ');
    if (tab == std::string::npos || space == std::string::npos || line.find('*') < tab) continue;
    if (!inUse.count(std::strtoull(line.c_str() + space + 1, nullptr, 10))) continue;
    const std::string path = line.substr(tab + 1);
    if (path.rfind(dir.substr(1) + "/", 0) == 0) out.insert(path.substr(dir.size()));
  }
  return out;
}

// The names and records ntfsls gives `dir`'s entries.
std::map<std::string, uint64_t> Listed(const std::string& image, const std::string& dir) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(ToolOutput({"ntfsls", "-i", "-p", dir, image}));
  uint64_t n;
  std::string name;
  while (in >> n >> name)
    if (name != "." && name != "..") out[name] = n;
  return out;
}

// The volume agrees with itself and the tools after a phase.
void ExpectSound(const std::string& image, const std::string& phase) {
  SCOPED_TRACE(phase);
  EXPECT_EQ(NtfsfixVerdict(image), "");
  const std::vector<std::string> ownership =
      NtfsCheck::ClusterOwnership(image, ToolOutput({"ntfscat", "-f", "-i", "6", image}));
  EXPECT_TRUE(ownership.empty()) << ownership.size() << " disagreements, first: " << ownership.front();
  const std::vector<std::string> dangling = NtfsCheck::DanglingReferences(image);
  EXPECT_TRUE(dangling.empty()) << dangling.front();
}

void FillAndEmpty(const Geometry& g) {
  TempDir dir("ntfs-emptying");
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/big");
  for (int i = 0; i < g.entries; ++i) NtfsTest::WriteWholeFile(tree + "/big/" + Leaf(i), Content(i));
  NtfsTest::WriteWholeFile(tree + "/big/h1", Noise(5000, 77));
  std::filesystem::create_hard_link(tree + "/big/h1", tree + "/big/h2");
  ASSERT_EQ(symlink("f00001", (tree + "/big/s").c_str()), 0);
  NtfsTest::WriteWholeFile(tree + "/keep.bin", Noise(70000, 5));
  const std::string wim = dir / "t.wim";
  ASSERT_EQ(RunProgram({"wimcapture", tree, wim}).status, 0);
  const std::string image = dir / "e.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", g.size, image}).status, 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(g.sector), "-c", std::to_string(g.cluster),
                        image})
                .status,
            0);
  ASSERT_EQ(RunProgram({"wimapply", wim, "1", image}).status, 0);
  ExpectSound(image, "as wimapply left it");
  if (::testing::Test::HasFailure()) return;

  const std::map<std::string, uint64_t> bigBefore = Listed(image, "/big");
  ASSERT_EQ(bigBefore.size(), static_cast<size_t>(g.entries) + 3);
  ASSERT_EQ(bigBefore.at("h1"), bigBefore.at("h2"));
  const uint64_t bigRecord = NtfsTest::RecordIn(image, "/", "big");
  ASSERT_GT(NtfsCheck::DirectoryRootLength(image, bigRecord), 0u);
  const std::set<uint64_t> recordsBefore = NtfsCheck::RecordsInUse(image);

  // The driver fills a directory of its own past its root.
  const int made = 300;
  {
    NtfsTest::Mounted m(image, 0x82F, g.sector);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    ASSERT_FALSE(m.driver->ReadOnly());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    root->CreateDirectory(u"made");
    auto* d = m.driver->GetDirectoryObject(u"/made");
    DirectoryUse madeUse(d);
    for (int i = 0; i < made; ++i) {
      const std::string leaf = Leaf(i) + std::string(static_cast<size_t>(i % 40), 'x');
      std::unique_ptr<FileSystemDriver::FileObject> f(d->CreateFile(std::u16string(leaf.begin(), leaf.end())));
      const std::vector<uint8_t> bytes = Content(i);
      uint32_t done = 0;
      if (!bytes.empty()) f->WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
      ASSERT_EQ(done, bytes.size()) << leaf;
    }
    m.driver->FlushAll();
  }
  ExpectSound(image, "after the driver's creates");
  const uint64_t madeRecord = NtfsTest::RecordIn(image, "/", "made");
  ASSERT_NE(madeRecord, 0u);
  std::set<std::string> madeNames;
  for (int i = 0; i < made; ++i) madeNames.insert(Leaf(i) + std::string(static_cast<size_t>(i % 40), 'x'));
  {
    std::set<std::string> listed;
    for (const auto& [name, n] : Listed(image, "/made")) listed.insert(name);
    EXPECT_EQ(listed, madeNames);
  }
  EXPECT_EQ(FlsNames(image, "/made"), madeNames);
  EXPECT_GT(NtfsCheck::DirectoryRootLength(image, madeRecord), 0u);
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/made/" + Leaf(97) + std::string(97 % 40, 'x')})),
            Sha256(Content(97)));

  // Emptied through the driver in a seeded order, one link of the pair first.
  std::vector<std::string> order;
  for (const auto& [name, n] : bigBefore)
    if (name != "h1") order.push_back(name);
  std::mt19937 rng(8282);
  std::shuffle(order.begin(), order.end(), rng);
  order.insert(order.begin(), "h1");
  const size_t half = order.size() / 2;
  auto deleteFrom = [&](const std::u16string& path, const std::vector<std::string>& names) {
    NtfsTest::Mounted m(image, 0x82F, g.sector);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* d = m.driver->GetDirectoryObject(path);
    DirectoryUse use(d);
    for (const std::string& name : names)
      ASSERT_EQ(CodeOf([&] { d->DeleteFile(std::u16string(name.begin(), name.end())); }), 0u) << name;
    m.driver->FlushAll();
  };
  deleteFrom(u"/big", std::vector<std::string>(order.begin(), order.begin() + 1));
  {
    const std::string info = ToolOutput({"ntfsinfo", "-F", "/big/h2", image});
    EXPECT_TRUE(std::regex_search(info, std::regex("Number of Hard Links:\\s*1"))) << info;
    EXPECT_EQ(info.find("h1"), std::string::npos) << info;
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/big/h2"})), Sha256(Noise(5000, 77)));
  }
  deleteFrom(u"/big", std::vector<std::string>(order.begin() + 1, order.begin() + static_cast<std::ptrdiff_t>(half)));
  if (::testing::Test::HasFatalFailure()) return;
  ExpectSound(image, "half of /big deleted");
  {
    std::set<std::string> left(order.begin() + static_cast<std::ptrdiff_t>(half), order.end()), listed;
    for (const auto& [name, n] : Listed(image, "/big")) listed.insert(name);
    EXPECT_EQ(listed, left);
    EXPECT_EQ(FlsNames(image, "/big"), left);
    for (const std::string& name : left)
      if (name[0] == 'f' && std::stoi(name.substr(1)) % 97 == 0) {
        EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/big/" + name})), Sha256(Content(std::stoi(name.substr(1)))))
            << name;
        break;
      }
  }
  deleteFrom(u"/big", std::vector<std::string>(order.begin() + static_cast<std::ptrdiff_t>(half), order.end()));
  deleteFrom(u"/made", std::vector<std::string>(madeNames.begin(), madeNames.end()));
  if (::testing::Test::HasFatalFailure()) return;
  ExpectSound(image, "both directories emptied");
  EXPECT_TRUE(Listed(image, "/big").empty());
  EXPECT_TRUE(Listed(image, "/made").empty());
  EXPECT_EQ(FlsNames(image, "/big"), std::set<std::string>{});
  EXPECT_EQ(NtfsCheck::DirectoryRootLength(image, bigRecord), 48u);
  EXPECT_EQ(NtfsCheck::DirectoryRootLength(image, madeRecord), 48u);
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/keep.bin"})), Sha256(Noise(70000, 5)));
  // Every record /big's entries held is free again; /made's record alone is new.
  std::set<uint64_t> expected = recordsBefore;
  for (const auto& [name, n] : bigBefore) expected.erase(n);
  expected.insert(madeRecord);
  EXPECT_EQ(NtfsCheck::RecordsInUse(image), expected);
}

class NtfsEmptying : public ::testing::TestWithParam<Geometry> {};

TEST_P(NtfsEmptying, DirectoriesEmptiedToTheirLeafRootLeakNothing) { FillAndEmpty(GetParam()); }

// Several buffers per cluster, a buffer per cluster, buffers of several
// clusters, 4096-byte sectors; 16 MiB volumes and a 1 GiB one holding a
// 10,000-entry directory.
INSTANTIATE_TEST_SUITE_P(Geometries, NtfsEmptying,
                         ::testing::Values(Geometry{512, 4096, "1G", 10000}, Geometry{512, 512, "16M", 2000},
                                           Geometry{512, 65536, "16M", 2000}, Geometry{4096, 4096, "16M", 2000}),
                         [](const ::testing::TestParamInfo<Geometry>& info) {
                           return "s" + std::to_string(info.param.sector) + "_c" + std::to_string(info.param.cluster) +
                                  "_" + info.param.size;
                         });

}  // namespace
