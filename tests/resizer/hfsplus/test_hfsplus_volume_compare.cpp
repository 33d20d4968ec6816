// The test side's comparing walk and the writer's extended attributes: a
// volume with inline attributes and attribute forks past eight extents is
// sound for the walk, our full check and 7z, compares equal to its copy,
// and every kind of change to a copy is named.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "tests/resizer/hfsplus/support/hfsplus_compare.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"

namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// An empty string stands for a volume the check accepts, so that EXPECT_EQ against "" prints the
// refusal's text when it fails.
std::string OurCheck(const std::string& path) {
  resizer::PartitionInformation record;
  const Common::Error error = HfsTestSupport::CheckWholeVolume(path, 512, record);
  return error.Failed() ? Common::ToUtf8(error.Text()) : "";
}

// Patches bytes of the copy at a volume offset.
void Poke(const std::string& path, uint64_t at, uint8_t value) {
  HfsChecker::VolumeFile file(path, true);
  file.Write(at, &value, 1);
}

TEST(HfsVolumeCompare, AttributesReadBackAndEveryChangeToACopyIsNamed) {
  TestSupport::TempDir dir("hfs-compare");
  const std::string base = dir / "base.img";
  ASSERT_FALSE(HfsTestSupport::MakeXorrisoVolume(dir, 512, 512, "WALKED", base).empty());
  const std::vector<uint8_t> forkValue = HfsImages::Pattern(20000, 3);
  {
    HfsChecker::VolumeEditor editor(base);
    editor.FreeUnowned();
    editor.Grow(2000);
    // Twelve extents are more than the eight a catalog record has room for, so the walk must take
    // the rest from the extents overflow file.
    editor.Fragment("sub/b.bin", 12);
    editor.AddAttribute("a.txt", "user.inline", {'v', 'a', 'l', 'u', 'e'}, false);
    // The empty path addresses the root folder itself.
    editor.AddAttribute("", "user.on-the-root", {1, 2, 3}, false);
    editor.Save();
  }
  {
    // 7z reads inline attributes; attribute forks it calls unsupported.
    const HfsChecker::Walk inlineOnly = HfsChecker::WalkVolume(base);
    ASSERT_TRUE(inlineOnly.problems.empty()) << HfsImages::Problems(inlineOnly);
    EXPECT_EQ(HfsImages::SevenZipListing(base, "WALKED"), HfsImages::WalkListing(inlineOnly));
    HfsChecker::VolumeEditor editor(base);
    // The value of 20000 bytes takes 40 blocks of 512 bytes, enough to lie in ten pieces; eight
    // fit the attribute's fork record and two need a record of further extents.
    editor.AddAttribute("sub/b.bin", "user.fork", forkValue, true, 10);
    editor.Save();
  }
  // Both b and fork point into this walk, and the changes below use them, so it has to outlive the
  // loop over the cases.
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(base);
  ASSERT_TRUE(walk.problems.empty()) << HfsImages::Problems(walk);
  EXPECT_EQ(OurCheck(base), "");
  const HfsChecker::Item* b = walk.Find("sub/b.bin");
  ASSERT_NE(b, nullptr);
  EXPECT_GT(b->dataExtents.size(), 8u);
  ASSERT_EQ(b->attributes.count("user.fork"), 1u);
  const HfsChecker::Attribute& fork = b->attributes.at("user.fork");
  EXPECT_EQ(fork.recordType, 0x20u);
  EXPECT_EQ(fork.extents.size(), 10u);
  const HfsChecker::VolumeFile volume(base);
  EXPECT_EQ(HfsChecker::ReadFork(volume, walk.header.blockSize, fork.extents, 0, forkValue.size()), forkValue);
  ASSERT_NE(walk.Find("a.txt"), nullptr);
  EXPECT_EQ(walk.Find("a.txt")->attributes.at("user.inline").inlineData, std::vector<uint8_t>({'v', 'a', 'l', 'u', 'e'}));
  // A volume against itself must give no line at all; otherwise the matches below could come from
  // lines the comparison reports anyway.
  EXPECT_TRUE(HfsChecker::CompareVolumes(base, base).empty());

  const uint32_t bs = walk.header.blockSize;
  // The two byte changes hit extent index 9, the tenth, so they are found only if the comparison
  // reads past the eight extents kept in the main record.
  const struct {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string named;
  } cases[] = {
      {"a byte of a fragmented file", [&](const std::string& p) { Poke(p, uint64_t{b->dataExtents[9].start} * bs, 0xEE); },
       "sub/b.bin: data fork differs from byte"},
      {"a byte of an attribute fork",
       [&](const std::string& p) { Poke(p, uint64_t{fork.extents[9].start} * bs + 1, 0xEE); },
       "sub/b.bin: attribute user.fork differs"},
      {"a date",
       [&](const std::string& p) {
         HfsChecker::VolumeEditor editor(p);
         // Byte 1 is the low byte of the record type, 2 for a file; bytes 8 to 11 hold the file ID
         // and byte 16 begins the content modify date. The type test keeps out thread records,
         // which have other data at offset 8.
         for (HfsChecker::Record& r : editor.CatalogRecords())
           if (HfsChecker::Be32(r.data.data() + 8) == walk.Find("a.txt")->id && r.data[1] == 2) r.data[16] ^= 1;
         editor.Save();
       },
       "a.txt: content modify date differs"},
      {"a new file",
       [&](const std::string& p) {
         HfsChecker::VolumeEditor editor(p);
         editor.AddItem(editor.FolderId("sub"), "new", false, 0100644);
         editor.Save();
       },
       "sub/new: only in the second"},
      {"a new attribute",
       [&](const std::string& p) {
         HfsChecker::VolumeEditor editor(p);
         editor.AddAttribute("sub/deeper/c", "user.more", {7}, false);
         editor.Save();
       },
       "sub/deeper/c: attribute user.more only in the second"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dir / ("copy" + std::to_string(n++) + ".img");
    // Each case starts from a fresh copy, so a change can't be named on account of an earlier one.
    TestSupport::ToolOutput({"cp", "--sparse=always", base, copy});
    c.change(copy);
    const std::vector<std::string> found = HfsChecker::CompareVolumes(base, copy);
    // One line with the expected words is enough, since a change may bring other differences with
    // it; a failure prints them all.
    EXPECT_NE(Joined(found).find(c.named), std::string::npos) << Joined(found);
  }
}

}  // namespace
