// Names that outgrow their record, short names, case-only renames and the
// undo of changes that fail half way, each checked by the ntfs-3g tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using NtfsTest::Noise;
using NtfsTest::NtfsfixVerdict;
using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Names of `dir` as `ntfsls` lists them, with -x for short names.
std::set<std::string> Names(const std::string& image, const std::string& dir, bool dos = false) {
  std::vector<std::string> args{"ntfsls", "-a", "-p", dir, image};
  if (dos) args.insert(args.begin() + 1, "-x");
  std::set<std::string> out;
  std::istringstream in(ToolOutput(args));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "." && line != "..") out.insert(line);
  return out;
}

uint32_t SetBits(const std::string& bytes) {
  uint32_t n = 0;
  for (unsigned char c : bytes) n += static_cast<uint32_t>(__builtin_popcount(c));
  return n;
}
uint32_t ClusterBits(const std::string& image) { return SetBits(ToolOutput({"ntfscat", "-i", "6", image})); }
uint32_t RecordBits(const std::string& image) {
  return SetBits(ToolOutput({"ntfscat", "-i", "0", "-a", "0xb0", image}));
}

// Bytes of the directory's index buffers: a directory keeps them when
// its entries go.
uint64_t IndexAllocated(const std::string& image, const std::string& path) {
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  std::smatch m;
  if (!std::regex_search(info, m, std::regex("\\$INDEX_ALLOCATION[\\s\\S]*?Allocated size:\\s*(\\d+)"))) return 0;
  return std::stoull(m[1]);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Image(const std::string& folder, const std::string& name, uint32_t sector, uint32_t cluster) {
  const std::string tree = folder + "/" + name + "-tree";
  std::filesystem::create_directories(tree + "/dir");
  NtfsTest::WriteWholeFile(tree + "/small.txt", {'o', 'l', 'd'});
  NtfsTest::WriteWholeFile(tree + "/big.bin", Noise(300000, 1));
  NtfsTest::WriteWholeFile(tree + "/dir/inner.bin", Noise(20000, 2));
  const std::string wim = folder + "/" + name + ".wim";
  EXPECT_EQ(RunProgram({"wimcapture", tree, wim}).status, 0);
  const std::string image = folder + "/" + name + ".img";
  EXPECT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(sector), "-c", std::to_string(cluster), image})
                .status,
            0);
  EXPECT_EQ(RunProgram({"wimapply", wim, "1", image}).status, 0);
  return image;
}

struct Mounted {
  Mounted(const std::string& image, uint32_t sector) {
    TestSupport::FileSimpleDisk::Options o;
    o.sectorSize = sector;
    o.writable = true;
    o.logRequests = false;
    disk = std::make_unique<TestSupport::FileSimpleDisk>(image, o);
    driver = new ntfs::NTFSDriver(disk.get(), 0, std::filesystem::file_size(image) / sector, 0x82C1, nullptr, nullptr, 0);
    driver->AddRef();
  }
  ~Mounted() { driver->Release(); }
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  ntfs::NTFSDriver* driver;
};

// The long link names of file `f`, each long enough that two fill a
// 1024-byte record.
std::string LongName(char f, int i, size_t length = 200) {
  std::string s(length, f);
  s[0] = static_cast<char>('A' + i);
  return s;
}

std::string Write(FileSystemDriver::FileObject* file, const std::vector<uint8_t>& bytes) {
  uint32_t done = 0;
  file->WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
  file->Flush();
  return done == bytes.size() ? "" : "short write";
}

// Hard links with long names overflow the base record of a file with
// non-resident data and of one whose 400 resident bytes are the largest
// value: the first splits and gains an attribute list, the second (in a
// 1024-byte record) sees its data go to clusters first. Every name reads the same bytes; deleting all
// of them gives back every cluster and record.
TEST(NtfsEntryPlacement, LongLinksOverflowTheRecordAndDeleteCleanly) {
  struct Geometry {
    uint32_t sector, cluster;
    int links;
  } geometries[] = {{512, 512, 6}, {512, 4096, 6}, {512, 65536, 4}, {4096, 4096, 14}};
  const std::vector<uint8_t> mid = Noise(400, 3);
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(std::to_string(g.sector) + "/" + std::to_string(g.cluster));
    TempDir dir("ntfs-placement");
    const std::string image = Image(dir.Path(), "p", g.sector, g.cluster);
    const uint32_t clustersBefore = ClusterBits(image);
    const uint32_t recordsBefore = RecordBits(image);
    const uint64_t indexBefore = IndexAllocated(image, "/dir");
    EXPECT_EQ(CodeOf([&] {
      Mounted m(image, g.sector);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      auto* root = m.driver->GetDirectoryObject(u"/");
      DirectoryUse use(root);
      auto* sub = m.driver->GetDirectoryObject(u"/dir");
      DirectoryUse subUse(sub);
      FileSystemDriver::FileObject* f = root->CreateFile(u"mid.bin");
      EXPECT_EQ(Write(f, mid), "");
      delete f;
      for (int i = 0; i < g.links; ++i) {
        EXPECT_EQ(CodeOf([&] { sub->CreateHardLink(U16(LongName('b', i)), root, u"big.bin"); }), 0u) << i;
        EXPECT_EQ(CodeOf([&] { sub->CreateHardLink(U16(LongName('m', i, 150)), root, u"mid.bin"); }), 0u) << i;
      }
      m.driver->FlushAll();
    }), 0u);
    ASSERT_EQ(NtfsfixVerdict(image), "");
    const std::set<std::string> names = Names(image, "/dir");
    for (int i = 0; i < g.links; ++i) {
      EXPECT_EQ(names.count(LongName('b', i)), 1u) << i;
      EXPECT_EQ(names.count(LongName('m', i, 150)), 1u) << i;
    }
    const std::string big = ToolOutput({"ntfsinfo", "-F", "/big.bin", image});
    EXPECT_TRUE(std::regex_search(big, std::regex("Number of Hard Links:\\s*" + std::to_string(g.links + 1)))) << big;
    EXPECT_NE(big.find("$ATTRIBUTE_LIST"), std::string::npos) << big;
    EXPECT_EQ(Count(big, "Dumping attribute $FILE_NAME"), g.links + 1) << big;
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/" + LongName('b', g.links - 1)})), Sha256(Noise(300000, 1)));
    const std::string midInfo = ToolOutput({"ntfsinfo", "-F", "/mid.bin", image});
    // In a 4096-byte record 400 bytes are not large: the record splits instead.
    const std::string resident = g.sector == 512 ? "No" : "Yes";
    EXPECT_TRUE(std::regex_search(midInfo, std::regex("Dumping attribute \\$DATA[^$]*Resident:\\s*" + resident)))
        << midInfo;
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/" + LongName('m', 0, 150)})), Sha256(mid));
    {
      Mounted m(image, g.sector);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      auto* root = m.driver->GetDirectoryObject(u"/");
      DirectoryUse use(root);
      auto* sub = m.driver->GetDirectoryObject(u"/dir");
      DirectoryUse subUse(sub);
      // Removal from the extension records and the base alike.
      for (int i = g.links - 1; i >= 0; --i) sub->DeleteFile(U16(LongName('b', i)));
      root->DeleteFile(u"big.bin");
      root->DeleteFile(u"mid.bin");
      for (int i = 0; i < g.links; ++i) sub->DeleteFile(U16(LongName('m', i, 150)));
      m.driver->FlushAll();
    }
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(Names(image, "/dir"), (std::set<std::string>{"inner.bin"}));
    const uint64_t indexGrowth = (IndexAllocated(image, "/dir") - indexBefore) / g.cluster;
    EXPECT_EQ(ClusterBits(image), clustersBefore + indexGrowth - (300000 + g.cluster - 1) / g.cluster);
    // The big file's base record went, and so did every extension record.
    EXPECT_EQ(RecordBits(image), recordsBefore - 1);
  }
}

}  // namespace
