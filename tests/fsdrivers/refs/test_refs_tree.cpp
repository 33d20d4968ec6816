// The tree of a generated ReFS volume through the mounted root: every
// entry with its kind, size, attributes, times, file id and link target,
// every file's data (runs with and without checksums, data past the valid
// length as zeros, sparse tails), extents, lookups by name, and that every
// change is refused without a byte written.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/refs/refs_driver.h"
#include "tests/fsdrivers/refs/support/refs_image_generator.h"
#include "tests/fsdrivers/refs/support/refs_tree_damage.h"
#include "tests/fsdrivers/refs/support/sparse_digest.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using RefsTestImage::Bytes;
using RefsTestImage::Generator;
using RefsTestImage::Options;
using RefsTestImage::TreeEntry;
namespace G = RefsTestImage;

// Gives back one reference. It needs a handler that was counted before it was put into Held, as
// Mounted does with AddRef.
struct Counted {
  void operator()(FileSystemMountHandler* h) const noexcept { h->Release(); }
};
using Held = std::unique_ptr<FileSystemMountHandler, Counted>;

// Turns 100-nanosecond ticks since 1601 into milliseconds since 1970: 116444736000010000 leaves
// 10000 ticks, which is 1. A time before 1970 would wrap, as the subtraction is unsigned.
uint64_t Ms(uint64_t filetime) { return (filetime - 116444736000000000ull) / 10000; }

// The link targets as a reader of the volume sees them, written out here
// rather than derived from the substitute names.
const std::map<std::u16string, const char16_t*>& ExpectedTargets() {
  // Keyed by the bare name, not the path, so a link's name must not be used again elsewhere in the
  // sample tree for an entry with another target. A null value means a link for which no target
  // may be reported.
  static const std::map<std::u16string, const char16_t*> targets = {
      {u"link", u"C:\\docs\\a.txt"},
      {u"relative-link", u"docs\\a.txt"},
      {u"junction", u"C:\\docs"},
      {u"drive", u"D:\\"},
      {u"volume", u"\\\\?\\Volume{0d1e2f3a-0000-0000-0000-100000000000}\\"},
      {u"bare", nullptr},
      {u"dirlink", u"Nested"},
  };
  return targets;
}

// Attribute 0x400 marks a reparse point. A directory with it becomes 0x97 for a symbolic link and
// 0x96 for another tag such as a junction's; a file becomes 5 only for a symbolic link, and any
// other tag leaves it a plain 0.
uint32_t ExpectedKind(const TreeEntry& e) {
  if (e.directory) {
    if (!(e.attributes & 0x400)) return 0x80;
    return e.reparseTag == G::kSymlinkTag ? 0x97 : 0x96;
  }
  return (e.attributes & 0x400) && e.reparseTag == G::kSymlinkTag ? 5 : 0;
}

// Climbs from the entry to the root, whose children have parent -1, putting each name in front:
// a.txt in docs gives "/a.txt", then "/docs/a.txt". Walk builds its map keys in the same form, and
// the two must stay alike for the lookups to match.
std::u16string PathOf(const std::vector<TreeEntry>& tree, int i) {
  std::u16string p;
  for (; i >= 0; i = tree[i].parent) p = u"/" + tree[i].name + p;
  return p;
}

// What one entry looked like through the tree.
struct Seen {
  // The values are copied out, the link target too, because they are compared after Walk has
  // destroyed its iterators.
  uint32_t kind;
  uint64_t size, allocated;
  // In the order creation, modification, change, access. The test compares them index by index
  // with the generated entry's times, so both orders must agree.
  uint64_t times[4];
  uint32_t attributes;
  bool hidden;
  uint64_t fileId;
  bool hasTarget;
  std::u16string target;
};

class RefsTree : public ::testing::Test {
 protected:
  std::string Make(Options o) {
    const std::string path = dir_ / ("t" + std::to_string(++images_) + ".img");
    Generator g(o);
    g.Write(path);
    // A second generator with the same options is laid out and kept, so that a test can ask it
    // where a file's data went in the image just written.
    last_ = std::make_unique<Generator>(o);
    last_->Pieces();
    return path;
  }

  // Mounts the image, runs `use` on the driver, then checks nothing was
  // written and the image is unchanged.
  void Mounted(const std::string& path, uint32_t sector, const std::function<void(ReFSDriver&)>& use) {
    // Taken before the disk is opened and compared after it is closed, so a change made while the
    // driver or the disk shuts down is noticed as well.
    const std::string before = G::SparseDigest(path);
    {
      TestSupport::FileSimpleDisk disk(path, sector, false);
      FileSystemMountHandler* h = CreateReFSHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
      // A fatal check returns from this helper only: `use` is skipped, and the calling test goes
      // on after its Mounted call.
      ASSERT_NE(h, nullptr);
      // This is the reference that Held gives back. Taken before `use` runs, it keeps the driver
      // alive while objects of the tree come and go.
      h->AddRef();
      Held held(h);
      use(*static_cast<ReFSDriver*>(h));
      h->Flush();
      // The driver is let go before the requests are looked through, so that a write made on its
      // way out would be among them. The disk is declared first and outlives it.
      held.reset();
      for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
    }
    EXPECT_EQ(G::SparseDigest(path), before);
  }

  // Every entry below `dir`, by path.
  static void Walk(rio_dir& dir, const std::u16string& at, std::map<std::u16string, Seen>& out) {
    // An empty directory yields no iterator and leaves the end-of-file code on the directory; it
    // adds nothing to the map and is no failure.
    std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
    if (!it) {
      EXPECT_EQ(dir.TakeError().Code(), Common::kErrFileEnd);
      return;
    }
    // Subdirectories are only noted during the listing and entered after its end has been checked,
    // so no child is walked while this iterator is still moving.
    std::vector<std::u16string> directories;
    // The end of a listing arrives as an error too, so the loop stops on any error and the check
    // below it tells the normal end from a real failure.
    for (; !it->HasError(); it->Next()) {
      const std::u16string name = it->GetName();
      Seen s{};
      s.kind = it->GetFileType();
      s.size = it->GetSize();
      s.allocated = it->GetAllocatedSize();
      s.times[0] = it->GetCreationTime();
      s.times[1] = it->GetModificationTime();
      s.times[2] = it->GetChangeTime();
      s.times[3] = it->GetAccessTime();
      s.attributes = it->GetAttributes();
      s.hidden = it->IsHidden();
      s.fileId = it->GetFileId();
      const char16_t* target = it->GetLinkTarget();
      s.hasTarget = target != nullptr;
      if (target) s.target = target;
      // The getters report trouble through the iterator's error, so it is looked at after the last
      // of them and before Next moves on.
      EXPECT_FALSE(it->HasError()) << Common::ToUtf8(at + u"/" + name);
      out[at + u"/" + name] = s;
      if (EntryKinds::IsDirectory(s.kind)) directories.push_back(name);
    }
    EXPECT_EQ(it->TakeError().Code(), Common::kErrFileEnd);
    for (const auto& name : directories) {
      std::unique_ptr<rio_dir> child(dir.OpenDirectory(name.c_str()));
      // Failing here leaves this level of the recursion only; the levels above carry on with their
      // next directory.
      ASSERT_NE(child, nullptr);
      Walk(*child, at + u"/" + name, out);
    }
  }

  static Bytes ReadAll(rio_dir& root, const std::u16string& path) {
    // Paths carry a leading slash that the root does not take: "/docs/a.txt" is opened as
    // "docs/a.txt". If the open fails, the failure is recorded and an empty result goes back.
    std::unique_ptr<ri_file> f(root.OpenFile(path.substr(1).c_str(), false));
    EXPECT_NE(f, nullptr) << Common::ToUtf8(path) << " " << Common::ToUtf8(root.TakeError().Text());
    Bytes data;
    if (!f) return data;
    // Deliberately no multiple of the 16384-byte page: the second read starts at 50000, which is
    // 848 bytes into the fourth page, so the reads also begin inside pages.
    std::vector<uint8_t> buffer(50000);
    for (;;) {
      uint32_t got = 0;
      f->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got);
      // Bytes are kept before the error is examined, since the read that meets the end may deliver
      // its last bytes together with the end-of-file code.
      data.insert(data.end(), buffer.begin(), buffer.begin() + got);
      if (f->HasError()) {
        EXPECT_EQ(f->TakeError().Code(), Common::kErrFileEnd) << Common::ToUtf8(path);
        break;
      }
      // Without this a read that gives neither bytes nor an error would repeat forever.
      if (got == 0) break;
    }
    return data;
  }

  TestSupport::TempDir dir_{"refs-tree"};
  int images_ = 0;
  // Null until the first Make and replaced by each later one, so a reference to it holds only
  // until the next image is made.
  std::unique_ptr<Generator> last_;
};

TEST_F(RefsTree, EveryEntryAndEveryFileReadsAsGenerated) {
  // Four shapes out of the eight possible: each pairing of sector size with volume size, of sector
  // size with leaf rows, and of volume size with leaf rows occurs once. Changing one value breaks
  // that cover.
  struct Shape {
    uint32_t sector;
    uint64_t bytes;
    uint32_t leafRows;
  } shapes[] = {{512, 512ull << 20, 0}, {4096, 512ull << 20, 16}, {512, 1ull << 30, 16}, {4096, 1ull << 30, 0}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.sector) + " " + std::to_string(shape.bytes) + " " +
                 std::to_string(shape.leafRows));
    Options o;
    o.sectorSize = shape.sector;
    o.volumeBytes = shape.bytes;
    o.tree = G::SampleTree();
    o.leafRows = shape.leafRows;
    const auto& tree = o.tree;
    Mounted(Make(o), shape.sector, [&](ReFSDriver& d) {
      std::unique_ptr<rio_dir> root(d.OpenRoot());
      ASSERT_NE(root, nullptr);
      std::map<std::u16string, Seen> seen;
      Walk(*root, u"", seen);
      // Equal counts here and each generated path being found below together show that nothing is
      // missing and nothing extra was listed.
      ASSERT_EQ(seen.size(), tree.size());
      for (size_t i = 0; i < tree.size(); ++i) {
        const TreeEntry& e = tree[i];
        const std::u16string path = PathOf(tree, static_cast<int>(i));
        SCOPED_TRACE(Common::ToUtf8(path));
        ASSERT_EQ(seen.count(path), 1u);
        const Seen& s = seen[path];
        EXPECT_EQ(s.kind, ExpectedKind(e));
        EXPECT_EQ(s.size, e.directory ? 0 : e.size);
        // Rounded up to whole 64 KiB units: 0 stays 0, 1 gives 65536 and 65537 gives 131072. The
        // size is what counts, not the valid length, so a sparse tail is included.
        EXPECT_EQ(s.allocated, e.directory ? 0 : (e.size + 65535) / 65536 * 65536);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(s.times[k], Ms(e.times[k])) << k;
        EXPECT_EQ(s.attributes, e.attributes);
        EXPECT_EQ(s.hidden, (e.attributes & 2) != 0);
        // An entry absent from the table and one listed with null are treated alike: neither may
        // show a target.
        const auto t = ExpectedTargets().find(e.name);
        if (t == ExpectedTargets().end() || t->second == nullptr) {
          EXPECT_FALSE(s.hasTarget) << Common::ToUtf8(s.target);
        } else {
          EXPECT_TRUE(s.hasTarget);
          EXPECT_EQ(s.target, t->second);
        }
        if (!e.directory) {
          EXPECT_EQ(ReadAll(*root, path), Generator::Content(tree, i));
        }
      }
    });
  }
}

TEST_F(RefsTree, LookupsFoldCaseAndReportTheStoredName) {
  Options o;
  o.tree = G::SampleTree();
  // Small leaves spread the names of "many" over several of them, so the lookups have to pick the
  // right leaf and not merely the right row.
  o.leafRows = 8;
  Mounted(Make(o), 512, [&](ReFSDriver& d) {
    std::unique_ptr<rio_dir> root(d.OpenRoot());
    const struct {
      const char16_t* directory;  // below the root, folded as well
      const char16_t* asked;
      const char16_t* stored;  // null: not found
    } cases[] = {
        {u"", u"README.TXT", u"readme.txt"},
        {u"", u"big.BIN", u"Big.bin"},
        {u"", u"\u00e9T\u00c9 CACH\u00c9.txt", u"\u00c9t\u00e9 cach\u00e9.txt"},
        {u"DOCS", u"b.txt", u"B.TXT"},
        {u"many", u"ENTRY-000", u"entry-000"},
        {u"many", u"entry-077", u"entry-077"},
        {u"Many", u"Entry-119", u"entry-119"},
        {u"many", u"entry-120", nullptr},
        {u"many", u"entry-", nullptr},
        {u"many", u"entry-0000", nullptr},
        {u"", u"readme.tx", nullptr},
        {u"", u"readme.txtx", nullptr},
        {u"docs\\nested", u"DEEP.TXT", u"deep.txt"},
    };
    // The names entry-000, entry-077 and entry-119 lie at the start, inside and at the end of
    // their run, and entry-120 is just beyond it. "entry-" and "entry-0000" check that neither a
    // prefix nor a longer name passes for a match.
    for (const auto& c : cases) {
      SCOPED_TRACE(Common::ToUtf8(c.asked));
      // The root is duplicated for an empty directory name so that `dir` owns its object in both
      // branches and never deletes `root`.
      std::unique_ptr<rio_dir> dir(c.directory[0] ? root->OpenDirectory(c.directory) : root->Duplicate());
      ASSERT_NE(dir, nullptr);
      std::unique_ptr<i_dir::iterator> it(dir->GetEntryIterator(c.asked));
      if (c.stored == nullptr) {
        EXPECT_EQ(it, nullptr);
        // With no iterator to carry it, the reason is left on the directory that was asked.
        EXPECT_EQ(dir->TakeError().Code(), Common::kErrFileNotFound);
        continue;
      }
      ASSERT_NE(it, nullptr) << Common::ToUtf8(dir->TakeError().Text());
      EXPECT_EQ(std::u16string(it->GetName()), c.stored);
      // Opened by the spelling that was asked for, not by the stored one, so opening has to fold
      // case just as the lookup does.
      std::unique_ptr<ri_file> f(dir->OpenFile(c.asked, false));
      EXPECT_NE(f, nullptr);
    }
    // An empty directory gives no iterator, a file is no directory.
    ReFSDriver::DirectoryObject* empty = d.GetDirectoryObject(u"/docs/Nested/void");
    EXPECT_EQ(empty->CreateIterator(), nullptr);
    ReFSDriver::DirectoryObject* top = d.GetDirectoryObject(u"/");
    // These calls go to the driver's own objects, whose errors are gathered by ErrorOf, while the
    // objects reached from OpenRoot keep theirs for TakeError.
    EXPECT_EQ(TestSupport::ErrorOf([&] { top->LookupDirectory(u"readme.txt"); }).Code(), Common::kErrFileNotFound);
    EXPECT_EQ(TestSupport::ErrorOf([&] { top->GetEntryIterator(u""); }).Code(), Common::kErrFileNotFound);
    // Opening a directory as a file has a code of its own, apart from that of a missing name. The
    // delete only matters if the open succeeds against expectation.
    EXPECT_EQ(TestSupport::ErrorOf([&] { delete top->OpenFile(u"docs"); }).Code(), Common::kErrFileOpen);
    EXPECT_EQ(TestSupport::ErrorOf([&] { delete top->OpenFile(u"nothing"); }).Code(), Common::kErrFileNotFound);
  });
}

// Reads of one file at offsets around its valid length and its runs.
TEST_F(RefsTree, ReadsAroundRunsValidLengthAndTheEnd) {
  Options o;
  o.sectorSize = 4096;
  o.tree = G::SampleTree();
  const auto& tree = o.tree;
  Mounted(Make(o), 4096, [&](ReFSDriver& d) {
    ReFSDriver::DirectoryObject* top = d.GetDirectoryObject(u"/");
    std::mt19937 random(125);
    for (size_t i = 0; i < tree.size(); ++i) {
      const TreeEntry& e = tree[i];
      // Names are opened straight from the root object, so only files whose parent is the root can
      // be tried here.
      if (e.directory || e.parent != -1) continue;
      SCOPED_TRACE(Common::ToUtf8(e.name));
      const Bytes expected = Generator::Content(tree, i);
      std::unique_ptr<FileSystemDriver::FileObject> f(top->OpenFile(e.name));
      EXPECT_EQ(f->GetSize(), e.size);
      // The start, the first byte past the valid data, the end itself and one byte beyond it. The
      // step just below the valid length is added only when there is one, as 0 - 1 would wrap.
      std::vector<uint64_t> offsets = {0, e.validLength, e.size, e.size + 1};
      if (e.validLength > 0) offsets.push_back(e.validLength - 1);
      // The last byte of each page that has another after it: a file of 40000 bytes gives 16383
      // and 32767. Any count above 1 then crosses into the next page, and with it perhaps into
      // another run.
      for (uint64_t page = 1; page * 16384 < e.size; ++page) offsets.push_back(page * 16384 - 1);
      // The size test also keeps the remainder from dividing by zero for an empty file.
      for (int k = 0; k < 20 && e.size > 0; ++k) offsets.push_back(random() % e.size);
      for (uint64_t offset : offsets)
        for (uint32_t count : {1u, 100u, 16384u, 70000u}) {
          std::vector<uint8_t> buffer(count, 0xCC);
          // Starts at 5 because ReadAt adds to the count instead of setting it: 100 bytes
          // delivered make 105, and a read at the end leaves 5.
          uint32_t done = 5;
          f->ReadAt(buffer.data(), offset, count, &done);
          // The first test must come before the subtraction, which would wrap for the offset one
          // past the end. With a size of 1000, an offset of 950 and a count of 100, 50 bytes are
          // due.
          const uint64_t want = offset >= e.size ? 0 : std::min<uint64_t>(count, e.size - offset);
          ASSERT_EQ(done, 5 + want) << offset << " " << count;
          if (want > 0) {
            EXPECT_EQ(0, std::memcmp(buffer.data(), expected.data() + offset, want)) << offset << " " << count;
          }
          // Nothing is written past what was delivered.
          if (want < count) {
            EXPECT_EQ(buffer[want], 0xCC) << offset << " " << count;
          }
        }
      EXPECT_EQ(TestSupport::ErrorOf([&] {
                  uint32_t done = 0;
                  f->WriteAt("x", 0, 1, &done);
                }).Code(),
                Common::kErrReadOnly);
      EXPECT_EQ(TestSupport::ErrorOf([&] { f->SetSize(0); }).Code(), Common::kErrReadOnly);
      EXPECT_EQ(TestSupport::ErrorOf([&] { f->SetTimes(1, 2, 3); }).Code(), Common::kErrReadOnly);
    }
  });
}

TEST_F(RefsTree, ExtentsVolumeOffsetsAndFileIds) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    Options o;
    o.sectorSize = sector;
    o.tree = G::SampleTree();
    const auto& tree = o.tree;
    const std::string path = Make(o);
    const Generator& g = *last_;
    // Finds the first entry of that name anywhere in the tree and gives tree.size() when there is
    // none. Callers use the result as an index unchecked, so they may ask only for names the
    // sample tree has.
    auto index = [&](const std::u16string& name) {
      for (size_t i = 0; i < tree.size(); ++i)
        if (tree[i].name == name) return i;
      return tree.size();
    };
    // Sectors in a 16 KiB page: 32 at 512 bytes and 4 at 4096. Extents are counted in sectors, the
    // generator's layout in pages.
    const uint64_t p = 16384 / sector;
    Mounted(path, sector, [&](ReFSDriver& d) {
      ReFSDriver::DirectoryObject* top = d.GetDirectoryObject(u"/");
      // The start reported for a stretch of the file that has no place on the disk.
      const uint64_t none = ~0ull;
      const struct {
        const char16_t* name;
        uint64_t offset;
        uint32_t code;  // 0: the extent below
        // Counted in disk pages, gaps included. Big.bin has three pages to a run and one page
        // between runs, so its file page 3 lies 4 pages in, and file page 12, the start of the
        // fifth run, 16 pages in.
        uint64_t first = 0;  // pages past the file's first data page, then sectors
        // For an offset inside a page. One sector into Big.bin's second page this is 1, and the
        // extent reaches the end of the three-page run: 2 * p - 1, or 63 sectors at 512 bytes.
        uint64_t firstSectors = 0;
        uint64_t count = 0;
      } cases[] = {
          // Five runs of three pages with a page between them.
          {u"Big.bin", 0, 0, 0, 0, 3 * p},
          {u"Big.bin", 16384 + sector, 0, 1, 1, 2 * p - 1},
          {u"Big.bin", 3 * 16384, 0, 4, 0, 3 * p},
          {u"Big.bin", 12 * 16384, 0, 16, 0, (16384 + 123 + sector - 1) / sector},
          {u"Big.bin", 1, Common::kErrFileEnd},
          {u"Big.bin", 13 * 16384 + 123 + sector, Common::kErrFileEnd},
          // Valid up to 16384 + 512 (whole sectors only at 512).
          {u"sparse.dat", 0, sector == 512 ? 0u : Common::kErrNotSupported, 0, 0, 33},
          {u"sparse.dat", 2 * 16384, sector == 512 ? 0u : Common::kErrNotSupported, none},
          {u"tail.dat", 0, Common::kErrNotSupported},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(Common::ToUtf8(c.name) + " " + std::to_string(c.offset));
        std::unique_ptr<FileSystemDriver::FileObject> f(top->OpenFile(c.name));
        uint64_t first = 0, count = 0;
        const Common::Error e = TestSupport::ErrorOf([&] { f->GetExtent(c.offset, &first, &count); });
        EXPECT_EQ(e.Code(), c.code);
        // After a refusal the two outputs are left unexamined; only the code counts.
        if (c.code != 0) continue;
        const uint64_t size = tree[index(c.name)].size;
        if (c.first == none) {
          EXPECT_EQ(first, none);
          // The hole reaches to the end of the file, a partly used last sector counted as a whole
          // one.
          EXPECT_EQ(count, (size - c.offset + sector - 1) / sector);
          continue;
        }
        // The file's first data page plus the page step, turned into sectors, plus the sectors
        // within the page.
        EXPECT_EQ(first, (g.DataPageOf(index(c.name)) + c.first) * p + c.firstSectors);
        EXPECT_EQ(count, c.count);
      }

      // The first data sector of an entry, and entries without data.
      std::unique_ptr<FileSystemDriver::IteratorObject> it(top->GetEntryIterator(u"readme.txt"));
      EXPECT_EQ(it->GetVolumeOffset(), g.DataPageOf(index(u"readme.txt")) * p);
      it.reset(top->GetEntryIterator(u"empty"));
      EXPECT_EQ(TestSupport::ErrorOf([&] { it->GetVolumeOffset(); }).Code(), Common::kErrNotSupported);
      it.reset(top->GetEntryIterator(u"docs"));
      // The iterator stays on "docs" after this refusal and is used again for the file id below,
      // so it must not be reset in between.
      EXPECT_EQ(TestSupport::ErrorOf([&] { it->GetVolumeOffset(); }).Code(), Common::kErrFileOpen);

      // File ids: the directory part's width in nibbles above bit 58.
      const uint64_t docs = Generator::DirectoryIdOf(tree, index(u"docs"));
      EXPECT_EQ(it->GetFileId(), docs | (3ull << 60));
      it.reset(top->GetEntryIterator(u"readme.txt"));
      const uint64_t readme = tree[index(u"readme.txt")].fileNumber;
      // The directory's id fills the low 12 bits, three nibbles, and the file's number sits above
      // it. With a file number of 5 the result would be 0x3000000000005600.
      EXPECT_EQ(it->GetFileId(), (readme << 12) | 0x600 | (3ull << 60));
      it.reset(top->GetEntryIterator(u"wide-number"));
      EXPECT_EQ(it->GetFileId(), 0u);
      // A listing that has run out must still answer its getters, with zeros and null pointers
      // rather than the values of the last entry.
      std::unique_ptr<FileSystemDriver::IteratorObject> after(top->CreateIterator());
      while (after->Next()) {
      }
      EXPECT_EQ(after->GetFileId(), 0u);
      EXPECT_EQ(after->GetKind(), 0u);
      EXPECT_EQ(after->GetLinkTarget(), nullptr);
      EXPECT_EQ(after->GetIdentifier(), nullptr);
    });
  }
}

TEST_F(RefsTree, EveryChangeIsRefusedAndNothingIsWritten) {
  Options o;
  o.tree = G::SampleTree();
  Mounted(Make(o), 512, [&](ReFSDriver& d) {
    std::unique_ptr<rio_dir> root(d.OpenRoot());
    std::unique_ptr<rio_dir> docs(root->OpenDirectory(u"docs"));
    ASSERT_NE(docs, nullptr);
    // Each step returns the object it was asked of, since that is where the refusal is left: a
    // change tried through `docs` shows nothing on `root`. Results of the create calls are deleted
    // in case one is given after all.
    const std::vector<std::pair<const char*, std::function<file_object*()>>> changes = {
        {"mkdir", [&] { root->CreateDirectory(u"new", nullptr); return root.get(); }},
        {"mkdir below", [&] { docs->CreateDirectory(u"Nested\\new", nullptr); return docs.get(); }},
        {"delete", [&] { root->DeleteFile(u"readme.txt"); return root.get(); }},
        {"rmdir", [&] { docs->RemoveDirectory(u"Nested\\void"); return docs.get(); }},
        {"rename", [&] { root->Rename(u"readme.txt", u"other.txt"); return root.get(); }},
        {"move", [&] { root->Rename(u"readme.txt", u"docs\\readme.txt"); return root.get(); }},
        {"attributes", [&] { root->SetFileAttributes(u"readme.txt", 0x21); return root.get(); }},
        {"create", [&] { delete root->CreateFile(u"new", false, nullptr); return root.get(); }},
        {"replace", [&] { delete docs->CreateFile(u"a.txt", false, nullptr); return docs.get(); }},
        {"hard link", [&] { root->CreateHardLink(u"again", u"readme.txt"); return root.get(); }},
        {"symlink", [&] { root->CreateSymlink(u"s", u"readme.txt", 0, 0); return root.get(); }},
    };
    for (const auto& c : changes) {
      SCOPED_TRACE(c.first);
      file_object* at = c.second();
      // Taking the error also clears the way for the next step, which uses the same objects.
      const Common::Error e = at->TakeError();
      EXPECT_EQ(e.Code(), Common::kErrReadOnly);
      EXPECT_EQ(e.Text(), u"The file is read-only.");
    }
    // A file opened for writing takes no write, size or times.
    std::unique_ptr<rio_file> f(root->OpenFileReadWrite(u"readme.txt", false));
    // Both answers are accepted: the open may be refused, or it may succeed and then the write
    // must be refused with no bytes counted.
    if (f) {
      uint32_t wrote = 0;
      f->Write("x", 1, wrote);
      EXPECT_EQ(wrote, 0u);
      EXPECT_EQ(f->TakeError().Code(), Common::kErrReadOnly);
    } else {
      EXPECT_EQ(root->TakeError().Code(), Common::kErrReadOnly);
    }
  });
}

TEST_F(RefsTree, DamageBelowTheRootIsRefusedAsCorrupt) {
  for (const G::Damage& c : G::Damages()) {
    SCOPED_TRACE(c.name);
    Options o;
    o.tree = G::SampleTree();
    // Damage comes in two stages: options changed before the image is built, and a patch of the
    // finished file after Make.
    G::ApplyOptions(c, o);
    const std::string path = Make(o);
    G::ApplyPatch(c, o, path, 0);
    Mounted(path, 512, [&](ReFSDriver& d) {
      std::unique_ptr<rio_dir> root(d.OpenRoot());
      // The root still lists and reads.
      EXPECT_EQ(ReadAll(*root, u"/readme.txt"), Generator::Content(o.tree, 0));
      std::unique_ptr<rio_dir> docs(root->OpenDirectory(u"docs"));
      Bytes data;
      Common::Error e;
      // The damage may show when docs is listed, when a.txt is opened or only when it is read,
      // depending on the case. The first stage to fail supplies the error; if all succeed, the
      // code check below fails.
      std::unique_ptr<i_dir::iterator> it(docs->CreateIterator());
      if (!it) {
        e = docs->TakeError();
      } else {
        std::unique_ptr<ri_file> f(docs->OpenFile(u"a.txt", false));
        if (!f) {
          e = docs->TakeError();
        } else {
          uint8_t buffer[64];
          uint32_t got = 0;
          f->Read(buffer, sizeof buffer, got);
          e = f->TakeError();
        }
      }
      EXPECT_EQ(e.Code(), Common::kErrFileCorrupted);
      EXPECT_EQ(e.Text(), u"The file is corrupted.");
    });
  }
}

// Directory entries whose ids would make a walk below them endless: the
// root's ids, the directory's own, an ancestor's, or a directory already
// met under another parent.
TEST_F(RefsTree, DirectoryEntriesThatWouldLoopAreCorrupt) {
  // In the sample tree the root is 0x600, docs 0x700 and Nested 0x701. Giving "void" the id 0x700
  // therefore leads back to docs, and giving "many" 0x701 makes it the same directory as Nested.
  const struct {
    const char* what;
    const char16_t* entry;
    uint64_t id;
    std::vector<const char16_t*> walk;  // directories listed in turn; the last fails
  } cases[] = {
      {"id 0", u"Nested", 0, {u"docs\\Nested"}},
      {"the root's id", u"Nested", 0x600, {u"docs\\Nested"}},
      {"its own directory", u"Nested", 0x700, {u"docs\\Nested"}},
      {"an ancestor", u"void", 0x700, {u"docs\\Nested", u"docs\\Nested\\void"}},
      {"a second parent", u"many", 0x701, {u"docs\\Nested", u"many"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.tree = G::SampleTree();
    o.leafRows = 8;
    bool patched = false;
    // Called for page after page, so the results are gathered with |=. A plain assignment would
    // forget the hit at the next page without the entry.
    o.tweak = [&](uint64_t, Bytes& p) { patched |= G::SetEntryId(p, c.entry, c.id); };
    const std::string path = Make(o);
    ASSERT_TRUE(patched);
    Mounted(path, 512, [&](ReFSDriver& d) {
      std::unique_ptr<rio_dir> root(d.OpenRoot());
      // All listings share one mount, and their order matters: for the second parent, docs\Nested
      // has to be listed first, so that its id is already known when "many" turns up with the same
      // one.
      for (size_t i = 0; i < c.walk.size(); ++i) {
        std::unique_ptr<rio_dir> dir(root->OpenDirectory(c.walk[i]));
        ASSERT_NE(dir, nullptr);
        std::unique_ptr<i_dir::iterator> it(dir->CreateIterator());
        const Common::Error e = dir->TakeError();
        if (i + 1 < c.walk.size()) {
          EXPECT_FALSE(e.Failed()) << Common::ToUtf8(e.Text());
          continue;
        }
        EXPECT_EQ(it, nullptr);
        EXPECT_EQ(e.Code(), Common::kErrFileCorrupted);
      }
    });
  }
}

// The root's index naming its first leaf in its second row too: a listing
// gives that leaf's entries once, then finds the table corrupt, rather than
// listing them again in place of the second leaf's.
TEST_F(RefsTree, AnIndexNamingALeafTwiceIsCorrupt) {
  Options o;
  o.tree = G::SampleTree();
  o.leafRows = 3;
  bool patched = false;
  o.tweak = [&](uint64_t number, Bytes& p) {
    // Only the root directory's top page is changed; all others pass through as built.
    if (number != G::kRootA) return;
    const auto le32 = [&](size_t at) { return static_cast<uint32_t>(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | p[at + 3] << 24); };
    // Offsets in the node count from its index header. The word at +16 tells where the array of
    // row offsets starts and the one at +20 how many rows there are.
    const size_t header = G::kNodeAt + 0x20, arrayAt = header + le32(header + 16);
    // Fewer rows would mean that the table did not split as the test needs. Leaving here keeps
    // `patched` false, and the test then stops before mounting.
    ASSERT_GE(le32(header + 20), 3u);
    const size_t first = header + le32(arrayAt), second = header + le32(arrayAt + 4);
    // The 16-bit word at +10 of a row is the offset of its value, counted from the row's start.
    const size_t firstValue = first + (p[first + 10] | p[first + 11] << 8);
    const size_t secondValue = second + (p[second + 10] | p[second + 11] << 8);
    // The whole 24-byte reference is copied, not just the page number, so the first leaf is named
    // correctly from both rows. The second row keeps its own key.
    std::copy(p.begin() + firstValue, p.begin() + firstValue + 24, p.begin() + secondValue);
    patched = true;
  };
  const std::string path = Make(o);
  ASSERT_TRUE(patched);
  Mounted(path, 512, [&](ReFSDriver& d) {
    std::unique_ptr<rio_dir> root(d.OpenRoot());
    std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
    ASSERT_NE(it, nullptr);
    std::vector<std::u16string> names;
    // The limit of 20 ends the test if the listing goes round without reporting an error.
    for (; !it->HasError() && names.size() < 20; it->Next()) names.push_back(it->GetName());
    // The first leaf holds the root's own row and two names.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(std::set<std::u16string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(it->TakeError().Code(), Common::kErrFileCorrupted);
  });
}

}  // namespace
