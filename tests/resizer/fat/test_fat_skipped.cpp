// The files a sector copy leaves out: the one whose directory entry the
// caller names by its byte position, and with the page-file flag the swap
// and hibernation files; their clusters are not in the copied bitmap, and a
// position that names no live file entry is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "resizer/fat/fat16_processor.h"
#include "resizer/fat/fat32_processor.h"
#include "resizer/framework/errors.h"
#include "tests/resizer/fat/fat_test_support.h"

namespace {

using namespace FatTestSupport;

constexpr uint32_t kInvalidFileReference = 0x7001A;

// Root: FILEA.TXT, PAGEFILE.SYS, DIR1 holding INNER.BIN and a PAGEFILE.SYS
// of its own.
std::string MakeTree(const std::string& dir, const std::string& name, bool fat32) {
  const std::string image = fat32 ? MakeImage(dir, name, 64 * kMiB, {"-F", "32", "-s", "1"})
                                  : MakeImage(dir, name, 8 * kMiB, {"-F", "16", "-s", "1"});
  AddFile(image, dir, "::/FILEA.TXT", 3 * 512, 1);
  AddFile(image, dir, "::/PAGEFILE.SYS", 4 * 512, 2);
  AddDirectory(image, "::/DIR1");
  AddFile(image, dir, "::/DIR1/INNER.BIN", 2 * 512, 3);
  AddFile(image, dir, "::/DIR1/PAGEFILE.SYS", 2 * 512, 4);
  return image;
}

// The clusters of the file whose entry is at `entry`, from the first FAT.
std::vector<uint32_t> ChainOf(const std::string& image, uint64_t entry, bool fat32) {
  const Layout l = LayoutOf(image);
  std::vector<uint32_t> chain;
  uint32_t cluster = StartClusterAt(image, entry);
  while (cluster >= 2 && chain.size() < 100) {
    chain.push_back(cluster);
    const uint32_t next = fat32 ? GetLE32At(image, l.FatOffset(0) + 4ull * cluster) & 0x0FFFFFFF
                                : GetLE16At(image, l.FatOffset(0) + 2ull * cluster);
    if (next >= (fat32 ? 0x0FFFFFF8u : 0xFFF8u)) break;
    cluster = next;
  }
  return chain;
}

TEST(FatSkipped, LeftOutFilesAreNotCopied) {
  const TestSupport::TempDir dir("corvane-fat-skipped");
  struct Case {
    const char* name;
    bool fat32;
    bool pagefiles;
    // The entry named by position, or none.
    const char* excluded;
    // Files whose clusters are left out, and files whose clusters stay.
    std::vector<const char*> out;
    std::vector<const char*> in;
  };
  const std::vector<Case> cases = {
      {"nothing", false, false, nullptr, {}, {"FILEA   TXT", "PAGEFILESYS", "INNER   BIN"}},
      // A FAT16 root file cannot be named: its entry is outside the clusters.
      {"fat32_root_file", true, false, "FILEA   TXT", {"FILEA   TXT"}, {"PAGEFILESYS", "INNER   BIN"}},
      {"file_in_a_directory", false, false, "INNER   BIN", {"INNER   BIN"}, {"FILEA   TXT", "PAGEFILESYS"}},
      {"fat32_file_in_a_directory", true, false, "INNER   BIN", {"INNER   BIN"}, {"FILEA   TXT"}},
      {"page_files_in_the_root_only", false, true, nullptr, {"PAGEFILESYS"}, {"FILEA   TXT", "INNER   BIN"}},
      {"fat32_page_files_and_a_file", true, true, "FILEA   TXT", {"PAGEFILESYS", "FILEA   TXT"}, {"INNER   BIN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeTree(dir.Path(), c.name, c.fat32);
    Opened o = Open(image, c.fat32 ? 14 : 13);
    o->ReadSuperblock();
    o->SetBackupFlag(c.pagefiles ? 1 : 0);
    if (c.excluded != nullptr) o->SetBackupValue(FindEntry(image, c.excluded));
    try {
      o->ReadControlStructures(1, nullptr);
    } catch (const Common::Error& e) {
      FAIL() << TextOf(e);
    }
    resizer::Bitmap copied;
    o->GetBitmap(copied);
    // The first entry of a name is the root's (mcopy fills the root first).
    for (const char* name : c.out)
      for (const uint32_t cluster : ChainOf(image, FindEntry(image, name), c.fat32))
        EXPECT_FALSE(copied.Test(cluster - 2)) << name << " cluster " << cluster;
    for (const char* name : c.in)
      for (const uint32_t cluster : ChainOf(image, FindEntry(image, name), c.fat32))
        EXPECT_TRUE(copied.Test(cluster - 2)) << name << " cluster " << cluster;
    // The page file of DIR1 is never left out: in a directory only the
    // last two system names count.
    const uint64_t inner = FindEntry(image, "PAGEFILESYS", FindEntry(image, "PAGEFILESYS") + 32);
    ASSERT_NE(inner, 0u);
    for (const uint32_t cluster : ChainOf(image, inner, c.fat32)) EXPECT_TRUE(copied.Test(cluster - 2));
  }
}

TEST(FatSkipped, APositionThatNamesNoFileIsRefused) {
  const TestSupport::TempDir dir("corvane-fat-badref");
  struct Case {
    const char* name;
    bool fat32;
    std::function<uint64_t(const std::string&)> position;
  };
  const std::vector<Case> cases = {
      {"in_the_fixed_root", false, [](const std::string& image) { return FindEntry(image, "FILEA   TXT"); }},
      {"not_entry_aligned", false, [](const std::string& image) { return FindEntry(image, "INNER   BIN") + 4; }},
      {"in_a_free_cluster", false, [](const std::string& image) { return LayoutOf(image).ClusterOffset(4000); }},
      {"beyond_the_volume", false, [](const std::string& image) { return FileSize(image) + 512; }},
      {"a_directory_entry_in_a_walked_cluster", true,
       [](const std::string& image) { return FindEntry(image, "DIR1       "); }},
      {"a_deleted_entry", false,
       [](const std::string& image) {
         const uint64_t at = FindEntry(image, "INNER   BIN");
         WriteBytes(image, at, {0xE5});
         return at;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeTree(dir.Path(), c.name, c.fat32);
    const uint64_t position = c.position(image);
    const std::string before = Sha256(image);
    Opened o = Open(image, c.fat32 ? 14 : 13);
    o->ReadSuperblock();
    o->SetBackupValue(position);
    EXPECT_EQ(CodeOf([&] { o->ReadControlStructures(1, nullptr); }), kInvalidFileReference);
    EXPECT_EQ(Writes(*o.disk), 0u);
    EXPECT_EQ(Sha256(image), before);
  }
}

}  // namespace
