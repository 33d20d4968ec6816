// The driver's read side over volumes xorriso made: the catalog walked
// from the root through the driver's lookups, every fork read through its
// extents, against 7-Zip's listing and extraction; HFSX in binary order
// and overflow extents from the test writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "btree_test_support.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/hfsplus/btree/special_file_with_btree.h"
#include "fsdrivers/hfsplus/catalog_file.h"
#include "fsdrivers/hfsplus/fork_content.h"
#include "tests/fsdrivers/hfsplus/disk_volume.h"
#include "tests/support/file_simple_disk.h"
#include "tests/fsdrivers/hfsplus/compact_volumes.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/resizer/hfsplus/support/hfsplus_images.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"
#include "tests/support/process.h"

namespace {

using hfsplus_test::CodeOf;

// One entry as the catalog shows it. For a file, size repeats bytes.size(); a folder carries -1
// and no bytes, the same convention SevenZipListing uses, so the two maps compare directly.
struct Entry {
  int64_t size;  // -1: folder
  std::vector<uint8_t> bytes;
  uint16_t mode;
};

// The volume as the driver's lookups and fork reads show it: shown path to
// entry. A folder met twice is an error.
class ReadSide {
 public:
  // The order matters: the block size and count must be known before ReadFork runs, and the
  // overflow file must exist before the catalog file, whose factory call takes it. The signature
  // 0x4858 ("HX") tells the catalog that the volume is HFSX.
  explicit ReadSide(const std::string& path) : disk_(path, 512, false), volume_(disk_) {
    const uint8_t* header = volume_.VolumeHeader();
    blockSize_ = Common::GetBE32(header + 40);
    totalBlocks_ = Common::GetBE32(header + 44);
    hfsplus::SpecialFileWithBTreeFactory factory(volume_);
    overflow_ = factory.CreateExtentsOverflowFile();
    catalogFile_ = factory.CreateCatalogFile(*overflow_);
    // The catalog picks its own key order from the volume and its header.
    catalog_ = std::make_unique<hfsplus::CatalogFile>(catalogFile_->File(), Common::GetBE16(header) == 0x4858);
  }
  hfsplus::CatalogFile& Catalog() { return *catalog_; }

  // Paths start without a slash, as 7-Zip lists them. One set of seen ids serves the whole
  // recursion, so a folder reached by two routes is caught wherever they meet.
  std::map<std::string, Entry> Walk() {
    std::map<std::string, Entry> all;
    std::set<uint32_t> seen;
    WalkFolder(hfsplus::kRootFolderId, "", all, seen);
    return all;
  }

  // Reads the data fork in one call from offset 0. The id comes from the same record as the
  // extents because it is what the overflow file is searched by; a hard link must therefore be
  // resolved before it gets here.
  std::vector<uint8_t> ReadFork(const hfsplus::Record& record) {
    hfsplus::ForkContent fork(record.data() + hfsplus::rec::kDataFork, hfsplus::RecordId(record),
                              hfsplus::kDataForkType, overflow_.get(), blockSize_, totalBlocks_);
    std::vector<uint8_t> bytes(fork.LogicalSize());
    // The length is cast to 32 bits, so this helper suits forks under 4 GiB; the largest one here
    // is 64 MiB + 1.
    const uint32_t got = fork.Read(0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   [&](uint64_t at, uint32_t n, uint8_t* out) { volume_.ReadVolume(out, at, n); });
    EXPECT_EQ(got, bytes.size());
    return bytes;
  }

 private:
  // Returns void because ASSERT_TRUE needs it. A repeated id ends only this call, which breaks a
  // cycle; the callers go on with their other children.
  void WalkFolder(uint32_t id, const std::string& prefix, std::map<std::string, Entry>& all, std::set<uint32_t>& seen) {
    ASSERT_TRUE(seen.insert(id).second) << "folder " << id << " met twice";
    std::vector<hfsplus::CatalogEntry> children;
    // The children are copied out first and visited afterwards, so no recursion runs inside the
    // iteration. Returning true asks for the next child.
    catalog_->ForEachChild(id, [&](const hfsplus::CatalogEntry& e) {
      children.push_back(e);
      return true;
    });
    for (const hfsplus::CatalogEntry& child : children) {
      const std::u16string shown = child.name.ToUnicode();
      // A name skipped here must be missing from 7-Zip's listing too, since the test compares the
      // two maps for equality.
      if (hfsplus::IsHiddenName(shown, id)) continue;
      const std::string path = prefix + Common::ToUtf8(shown);
      if (hfsplus::RecordType(child.record) == hfsplus::kFolderRecord) {
        all[path] = Entry{-1, {}, hfsplus::RecordMode(child.record)};
        WalkFolder(hfsplus::RecordId(child.record), path + "/", all, seen);
      } else {
        hfsplus::Record record = child.record;
        // A hard link's own record has no content of its own; the bytes are read through the
        // record it resolves to, while the mode below still comes from the link's entry.
        if (hfsplus::IsHardLink(record)) record = catalog_->ResolveHardLink(record);
        Entry e{0, ReadFork(record), hfsplus::RecordMode(child.record)};
        e.size = static_cast<int64_t>(e.bytes.size());
        all[path] = e;
      }
    }
  }

  // Declaration order is lifetime order: each member uses those above it, so the catalog is
  // destroyed before the tree files, and the volume and disk go last.
  TestSupport::FileSimpleDisk disk_;
  hfsplus_test::DiskVolume volume_;
  std::unique_ptr<hfsplus::ExtentsOverflowFile> overflow_;
  std::unique_ptr<hfsplus::SpecialFileWithBTree> catalogFile_;
  std::unique_ptr<hfsplus::CatalogFile> catalog_;
  uint32_t blockSize_ = 0, totalBlocks_ = 0;
};

// Turns the driver's spelling into 7-Zip's: "a:b" becomes "a_b".
std::string SevenZipName(std::string path) {
  std::replace(path.begin(), path.end(), ':', '_');
  return path;
}

std::vector<uint8_t> FileBytes(const std::string& path) { return HfsChecker::ReadFile(path); }

// A tree beyond the shared one: a name with ':', symbolic links, a
// 1 MiB + 1 byte file and a sparse 64 MiB + 1 byte one.
std::string ExtendedTree(const TestSupport::TempDir& dir) {
  const std::string tree = HfsImages::MakeTree(dir, false);
  HfsChecker::WriteFile(tree + "/a:b", std::vector<uint8_t>(3, 'x'));
  // 1 MiB is a whole number of blocks at 512 and at 2048, so the extra byte sits alone in a last
  // block and a read must stop inside it.
  HfsChecker::WriteFile(tree + "/mib1", HfsImages::Pattern(1024 * 1024 + 1, 3));
  // truncate only sets the length, so the file reads as zeros all through.
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(64 * 1024 * 1024 + 1), tree + "/sparse64"});
  TestSupport::ToolOutput({"ln", "-s", "Readme.TXT", tree + "/link"});
  TestSupport::ToolOutput({"ln", "-s", "d1/d2/d3", tree + "/deeplink"});
  return tree;
}

TEST(HfsPlusReadImages, XorrisoVolumesReadAsSevenZipReadsThem) {
  for (const char* tool : {"xorriso", "7z"})
    ASSERT_EQ(TestSupport::RunProgram({"sh", "-c", std::string("command -v ") + tool}).status, 0) << tool << " is needed";
  TestSupport::TempDir dir("hfsplus-read-images");
  const std::string tree = ExtendedTree(dir);
  struct Case {
    uint32_t blockSize;
    bool hfsx;
  } cases[] = {{512, false}, {2048, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("block size " + std::to_string(c.blockSize) + (c.hfsx ? " HFSX" : " HFS+"));
    const std::string volume = dir / ("vol" + std::to_string(c.blockSize) + (c.hfsx ? "x" : ""));
    ASSERT_TRUE(HfsImages::MakeVolume(dir, tree, c.blockSize, "READER", volume));
    // The big sparse file costs seconds a volume: the first one has it.
    const bool big = &c == &cases[0];
    // Removed only after the first volume has been made from the tree; the second is then built
    // without it.
    if (big) TestSupport::ToolOutput({"rm", tree + "/sparse64"});
    {
      // The editor saves in its own scope, before ReadSide opens the volume. Growing by 24 MiB
      // means 49152 blocks of 512 bytes or 12288 of 2048.
      HfsChecker::VolumeEditor editor(volume);
      editor.FreeUnowned();
      editor.Grow(24u * 1024 * 1024 / c.blockSize);
      // A fork record has room for eight extents, so a file in 12 pieces makes ReadFork go to the
      // overflow file for the rest.
      editor.Fragment(HfsImages::kFragmentedFile, 12);
      if (c.hfsx) editor.MakeHfsx(false);
      editor.Save();
    }
    ReadSide side(volume);
    // ReadSide passes only the signature; the order itself is what the catalog worked out from it
    // and the tree's header.
    EXPECT_EQ(side.Catalog().IsBinaryOrder(), c.hfsx);
    // Binary order on HFSX: a name in other letter case is another name.
    EXPECT_EQ(CodeOf([&] { side.Catalog().GetRecordByName(hfsplus::HFSPlusString(u"frag.bin"), 2); }), 0u);
    EXPECT_EQ(CodeOf([&] { side.Catalog().GetRecordByName(hfsplus::HFSPlusString(u"FRAG.BIN"), 2); }),
              c.hfsx ? Common::kErrFileNotFound : 0u);
    EXPECT_EQ(Common::ToUtf8(side.Catalog().GetVolumeName().ToUnicode()), "READER");
    const std::map<std::string, Entry> read = side.Walk();
    // 7-Zip shows a stored '/' as '_', the driver as ':' (xorriso stores
    // a given ':' as '/').
    std::map<std::string, int64_t> sizes;
    // Sizes go into a map of their own because the names have to be respelled first; folders keep
    // their -1.
    for (const auto& e : read) sizes[SevenZipName(e.first)] = e.second.size;
    const std::map<std::string, int64_t> listed = HfsImages::SevenZipListing(volume, "READER");
    EXPECT_EQ(sizes, listed);
    ASSERT_TRUE(read.count("a:b")) << "a stored '/' shows as ':'";
    // xorriso renamed one of the case-only pair, and the link with it.
    EXPECT_EQ(std::string(read.at("link").bytes.begin(), read.at("link").bytes.end()), "Readme.TXT_");
    // The top four bits of the mode hold the file type, and 0xA000 is a symbolic link.
    EXPECT_EQ(read.at("link").mode & 0xF000, 0xA000);
    if (big) {
      EXPECT_EQ(read.at("sparse64").size, 64 * 1024 * 1024 + 1);
    }
    // Every file's bytes as 7-Zip extracts them.
    const std::string out = dir / ("x" + std::to_string(c.blockSize) + (c.hfsx ? "x" : ""));
    // -snl has 7-Zip extract symbolic links as links instead of files.
    const TestSupport::RunResult x = TestSupport::RunProgram({"7z", "x", "-y", "-thfs", "-snl", "-o" + out, volume});
    ASSERT_EQ(x.status, 0) << x.err << x.out;
    size_t compared = 0;
    for (const auto& e : read) {
      // Folders have no bytes, and opening an extracted link would read its target instead of the
      // link's text.
      if (e.second.size < 0 || (e.second.mode & 0xF000) == 0xA000) continue;
      EXPECT_TRUE(FileBytes(out + "/READER/" + SevenZipName(e.first)) == e.second.bytes) << e.first;
      ++compared;
    }
    // Without this count the loop above would also pass on an empty catalog.
    EXPECT_GT(compared, 1000u);
  }
}

// One file is found by name, then by the id this gave, and each lookup must agree with the others;
// the second half asks for things that are not there.
TEST(HfsPlusReadImages, LookupsByNameIdAndTheirMisses) {
  const std::string path = HfsCompact::Shared().Get(512);
  ASSERT_FALSE(path.empty());
  ReadSide side(path);
  hfsplus::CatalogFile& catalog = side.Catalog();
  // 2 is the id of the root folder on every HFS+ volume.
  const hfsplus::Record frag = catalog.GetRecordByName(hfsplus::HFSPlusString(u"frag.bin"), 2);
  const uint32_t id = hfsplus::RecordId(frag);
  EXPECT_EQ(catalog.GetParentId(id), 2u);
  EXPECT_TRUE(catalog.GetRecordById(id) == frag);
  EXPECT_EQ(catalog.GetName(id).ToUnicode(), u"frag.bin");
  // HFS+ folds case in its keys.
  EXPECT_TRUE(catalog.GetRecordByName(hfsplus::HFSPlusString(u"FRAG.BIN"), 2) == frag);
  // Each miss must end in the same error code, whether the name, the id, the private folder or the
  // link's target is absent; frag is a plain file, so there is no link to resolve.
  struct Miss {
    std::function<void()> call;
    uint32_t code;
  } misses[] = {
      {[&] { catalog.GetRecordByName(hfsplus::HFSPlusString(u"absent"), 2); }, Common::kErrFileNotFound},
      {[&] { catalog.GetRecordById(0x7FFFFFF0); }, Common::kErrFileNotFound},
      {[&] { catalog.GetParentId(0x7FFFFFF0); }, Common::kErrFileNotFound},
      {[&] { catalog.GetPrivateDataFolderId(); }, Common::kErrFileNotFound},
      {[&] { catalog.ResolveHardLink(frag); }, Common::kErrFileNotFound},
  };
  for (const Miss& m : misses) EXPECT_EQ(CodeOf(m.call), m.code);
  size_t children = 0;
  const uint32_t many = hfsplus::RecordId(catalog.GetRecordByName(hfsplus::HFSPlusString(u"many"), 2));
  // The comma expression counts the child and then returns true, which keeps the iteration going.
  catalog.ForEachChild(many, [&](const hfsplus::CatalogEntry&) { return ++children, true; });
  EXPECT_EQ(children, 40u);
}

}  // namespace
