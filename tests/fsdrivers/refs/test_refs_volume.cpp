// Mounting generated ReFS images: what the volume says of itself, the
// structures it refuses, and that nothing is ever written.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/refs/refs_driver.h"
#include "tests/fsdrivers/refs/support/refs_image_generator.h"
#include "tests/fsdrivers/refs/support/sparse_digest.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using RefsTestImage::Bytes;
using RefsTestImage::Generator;
using RefsTestImage::Options;
namespace G = RefsTestImage;

// For a handler that nobody has counted yet: one reference is taken and dropped again, which ends
// it. Where other objects hold and drop references during the test, Counted together with Hold is
// used instead.
struct Released {
  void operator()(FileSystemMountHandler* h) const noexcept {
    h->AddRef();
    h->Release();
  }
};

// Counted from the start, so that objects of the tree may come and go.
struct Counted {
  void operator()(FileSystemMountHandler* h) const noexcept { h->Release(); }
};
// Null is passed through, and unique_ptr does not call its deleter for null, so a failed mount can
// be held and then checked by the caller.
std::unique_ptr<FileSystemMountHandler, Counted> Hold(FileSystemMountHandler* h) {
  if (h) h->AddRef();
  return std::unique_ptr<FileSystemMountHandler, Counted>(h);
}

// Switches checksum tests off for as long as it lives, for every mount, since the setting is
// static. The end switches them on again whatever they were before, so two of these must not be
// nested.
struct ChecksumsIgnored {
  ChecksumsIgnored() { ReFSDriver::SetChecksumsIgnoredForTesting(true); }
  ~ChecksumsIgnored() { ReFSDriver::SetChecksumsIgnoredForTesting(false); }
};

class RefsVolume : public ::testing::Test {
 protected:
  // The patch works on the finished file, after the page checksums were worked out, and so leaves
  // them wrong. Damage that should pass the checksums has to go through the options instead.
  std::string Make(const Options& o, const std::function<void(int fd)>& patch = nullptr) {
    const std::string path = dir_ / ("v" + std::to_string(++images_) + ".img");
    Generator(o).Write(path);
    if (patch) {
      const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      patch(fd);
      close(fd);
    }
    return path;
  }
  // Mounts read-only; the image is checked unchanged and unwritten after.
  void Mount(const std::string& path, uint32_t sector, const std::function<void(ReFSDriver&)>& use) {
    const std::string before = G::SparseDigest(path);
    {
      TestSupport::FileSimpleDisk disk(path, sector, false);
      // The constructor is called directly, not through CreateReFSHandler, which answers a refusal
      // with null and would hide the reason.
      std::unique_ptr<ReFSDriver, Released> d(new ReFSDriver(&disk, 0, disk.SectorCount(), 0, nullptr));
      use(*d);
      // The driver ends before the requests are read, so a write on its way out is counted, and
      // before the disk it uses goes away.
      d.reset();
      for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
    }
    EXPECT_EQ(G::SparseDigest(path), before);
  }
  // The mount's refusal, with the image unchanged.
  Common::Error Refusal(const std::string& path, uint32_t sector) {
    const std::string before = G::SparseDigest(path);
    Common::Error e;
    {
      TestSupport::FileSimpleDisk disk(path, sector, false);
      // The same image is refused in three ways: by the constructor, whose error is kept for the
      // caller, by the handler function without a first sector, and by it again with one.
      e = TestSupport::ErrorOf([&] {
        std::unique_ptr<ReFSDriver, Released> d(new ReFSDriver(&disk, 0, disk.SectorCount(), 0, nullptr));
      });
      EXPECT_EQ(CreateReFSHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0), nullptr);
      // The probe's way, its first sector given: the same answer.
      std::vector<uint8_t> first(sector);
      // Read past the disk object, straight from the file, with one sector of the size being
      // tested, so 512 or 4096 bytes.
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(pread(fd, first.data(), sector, 0), static_cast<ssize_t>(sector));
      close(fd);
      EXPECT_EQ(CreateReFSHandler(&disk, 0, disk.SectorCount(), 0, first.data(), nullptr, 0), nullptr);
      for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
    }
    EXPECT_EQ(G::SparseDigest(path), before);
    return e;
  }
  // The buffer is filled with '#' and one character larger than the capacity given. For a capacity
  // of 0 nothing is written, so there is no terminator and the buffer must not be read as a
  // string.
  static std::u16string LabelOf(ReFSDriver& d, uint32_t capacity = 64) {
    std::vector<char16_t> buffer(capacity + 1, u'#');
    d.GetVolumeLabel(buffer.data(), capacity);
    return capacity ? std::u16string(buffer.data()) : std::u16string();
  }

  TestSupport::TempDir dir_{"refs-volume"};
  int images_ = 0;
};

TEST_F(RefsVolume, MountsWithLabelSpaceAndNameAtBothSectorSizes) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    Options o;
    o.sectorSize = sector;
    o.label = u"Gen\u00e9Vol";
    Mount(Make(o), sector, [&](ReFSDriver& d) {
      EXPECT_STREQ(d.GetFileSystemName(), "ReFS");
      // 512 MiB divided into pages of 16 KiB is 32768, at either sector size.
      EXPECT_EQ(d.PageCount(), 32768u);
      // Starting at 1 shows that the zeros expected below were really stored by the call.
      uint64_t total = 1, free = 1, available = 1;
      d.GetSpaceInfo(&total, &free, &available);
      EXPECT_EQ(total, 512ull << 20);
      EXPECT_EQ(free, 0u);
      EXPECT_EQ(available, 0u);
      EXPECT_EQ(LabelOf(d), u"Gen\u00e9Vol");
      // The capacity includes the terminator: 4 leaves room for three characters of the label.
      EXPECT_EQ(LabelOf(d, 4), u"Gen");
      // With room for the terminator alone the label is cut to nothing, and the second '#' shows
      // that the write stopped there.
      char16_t one[2] = {u'#', u'#'};
      d.GetVolumeLabel(one, 1);
      EXPECT_EQ(one[0], 0);
      EXPECT_EQ(one[1], u'#');
      char16_t untouched[1] = {u'#'};
      d.GetVolumeLabel(untouched, 0);
      EXPECT_EQ(untouched[0], u'#');
      EXPECT_EQ(d.Upcase(u'a'), u'A');
      EXPECT_EQ(d.Upcase(0xE9), 0xC9);
    });
  }
}

TEST_F(RefsVolume, ProbeRowTakesTheVolumeUnlessAClusterFilterIsGiven) {
  const std::string path = Make(Options{});
  TestSupport::FileSimpleDisk disk(path, 512, false);
  // Has to come before OpenFileSystemHandler, which finds the driver among those installed.
  InstallReFSDriver();
  FileSystemMountHandler* h = OpenFileSystemHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(dynamic_cast<ReFSDriver*>(h), nullptr);
  std::unique_ptr<FileSystemMountHandler, Released> held(h);
  // The volume is the one just accepted, so the null below comes from the filter being given and
  // not from the image.
  const uint8_t filter[1] = {0xFF};
  EXPECT_EQ(CreateReFSHandler(&disk, 0, disk.SectorCount(), 0, nullptr, filter, 8), nullptr);
}

TEST_F(RefsVolume, EveryChangeIsRefusedAsReadOnly) {
  const std::string path = Make(Options{});
  const std::string before = G::SparseDigest(path);
  {
    TestSupport::FileSimpleDisk disk(path, 512, false);
    auto d = Hold(CreateReFSHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0));
    ASSERT_NE(d, nullptr);
    std::unique_ptr<rio_dir> root(d->OpenRoot());
    ASSERT_NE(root, nullptr);
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"mkdir", [&] { root->CreateDirectory(u"new", nullptr); }},
        {"delete", [&] { root->DeleteFile(u"old"); }},
        {"attributes", [&] { root->SetFileAttributes(u"old", 0x20); }},
        {"create", [&] { delete root->CreateFile(u"new", false, nullptr); }},
    };
    for (const auto& c : changes) {
      SCOPED_TRACE(c.first);
      (void)root->TakeError();
      // The error left from before was taken just above, so whatever is found after this call
      // belongs to it.
      c.second();
      const Common::Error e = root->TakeError();
      EXPECT_EQ(e.Code(), Common::kErrReadOnly);
      EXPECT_EQ(e.Text(), u"The file is read-only.");
    }
    // The root is released first, so the flush and the look at the requests come after everything
    // the changes could have set going.
    root.reset();
    d->Flush();
    for (const auto& r : disk.Requests()) EXPECT_NE(r.op, Fdisk::DiskOp::Write);
  }
  EXPECT_EQ(G::SparseDigest(path), before);
}

// The least a name needs in order to be compared. It owns its text, so the pointer from GetName
// holds while the object lives, and Clone gives a separate object that the caller must delete.
class Name : public file_identifier {
 public:
  explicit Name(std::u16string n) : n_(std::move(n)) {}
  file_identifier* Clone() const override { return new Name(n_); }
  const char16_t* GetName() const override { return n_.c_str(); }

 private:
  std::u16string n_;
};

TEST_F(RefsVolume, NamesCompareThroughTheVolumesUpcaseTable) {
  Mount(Make(Options{}), 512, [](ReFSDriver& d) {
    // The result is the difference of the first unequal characters after folding to upper case, or
    // 1 or -1 when one name is the start of the other. '[' against 'a' shows the direction: 'a'
    // becomes 'A', and 91 - 65 is 26, while folding to lower case would give a negative result.
    const struct {
      const char16_t* a;
      const char16_t* b;
      int32_t result;
    } cases[] = {
        {u"readme", u"README", 0}, {u"ab", u"abc", -1}, {u"abc", u"AB", 1},
        {u"abd", u"ABC", 1},       {u"a", u"b", -1},    {u"été", u"ÉTÉ", 0},
        {u"", u"", 0},             {u"[", u"a", 'Z' + 1 - 'A'},
    };
    for (const auto& c : cases) {
      const Name a(c.a), b(c.b);
      EXPECT_EQ(d.CompareNames(&a, &b), c.result) << std::string(c.a, c.a + std::char_traits<char16_t>::length(c.a));
    }
    const Name same(u"x");
    EXPECT_EQ(d.CompareNames(&same, &same), 0);
  });
}

TEST_F(RefsVolume, VolumeWithoutLabelRowHasAnEmptyLabel) {
  Options o;
  // A missing label row is a valid state and not damage, so the mount succeeds.
  o.hasLabel = false;
  Mount(Make(o), 512, [](ReFSDriver& d) { EXPECT_EQ(LabelOf(d), u""); });
}

// Damage that a page's own checks catch; `page` 0 is the boot sector.
void PatchPage(int fd, uint64_t page, uint32_t at, uint8_t xorWith) {
  // Flips bits in a single byte, reading it first so that the value really changes whatever it
  // was. `xorWith` must not be 0, and the same patch applied twice restores the byte.
  uint8_t b = 0;
  ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(page * G::kPage + at)), 1);
  b ^= xorWith;
  ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(page * G::kPage + at)), 1);
}

TEST_F(RefsVolume, SuperblockFallsBackToTheSecondCopyOnly) {
  // The page count of the default 512 MiB image; the two superblock copies damaged here lie at n -
  // 3 and n - 2. With the first damaged the label is still read, and only with both damaged is the
  // mount refused.
  const uint64_t n = 32768;
  const std::string one = Make(Options{}, [&](int fd) { PatchPage(fd, n - 3, 0x1000, 0x01); });
  Mount(one, 512, [](ReFSDriver& d) { EXPECT_EQ(LabelOf(d), u"GenVolume"); });
  const std::string both = Make(Options{}, [&](int fd) {
    PatchPage(fd, n - 3, 0x1000, 0x01);
    PatchPage(fd, n - 2, 0, 0x01);
  });
  EXPECT_EQ(Refusal(both, 512).Code(), Common::kErrFileCorrupted);
}

TEST_F(RefsVolume, CheckpointWithTheHighestSequenceWinsAndTiesGoToTheLaterOne) {
  // The label tells which checkpoint was used, as the second one leads to "Second". In the last
  // case sequence 9 loses to 3: a damaged checkpoint drops out before the sequences are compared.
  struct Case {
    uint64_t first, second;
    bool damageFirst;
    const char16_t* label;
  } cases[] = {
      {7, 6, false, u"GenVolume"},
      {6, 7, false, u"Second"},
      {9, 9, false, u"Second"},
      {9, 3, true, u"Second"},
  };
  for (const Case& c : cases) {
    // Packs both sequences into one number for the message: 7 and 6 appear as 706.
    SCOPED_TRACE(c.first * 100 + c.second);
    Options o;
    o.sectorSize = 4096;
    o.firstSequence = c.first;
    o.secondSequence = c.second;
    const std::string path = Make(o, [&](int fd) {
      if (c.damageFirst) PatchPage(fd, G::kCheckpointA, 0x2000, 0x40);
    });
    Mount(path, 4096, [&](ReFSDriver& d) { EXPECT_EQ(LabelOf(d), c.label); });
  }
}

// Mount refusals: each case damages one structure, keeping the checksums
// over it right unless the checksum is the damage.
struct RefusalCase {
  const char* name;
  // Runs before the image is built, so checksums made afterwards cover the change, while `patch`
  // alters the finished file. Either may be null.
  std::function<void(Options&)> options;
  std::function<void(int fd)> patch;
  uint32_t code;
};

void SetLE32(Bytes& b, size_t at, uint32_t v) { G::Put32(&b[at], v); }

// The generated page nodes put the index header at 0x30 + 0x20, their row
// data at +0x20 of it.
constexpr size_t kHeader = 0x50;
// Together with kHeader this puts the first row at 0x70 of a page. Its key follows 16 bytes later
// at 0x80 and, after a 16-byte key, its value at 0x90.
constexpr size_t kFirstRow = 0x20;

std::vector<RefusalCase> RefusalCases() {
  using O = Options;
  // Makes an options change that edits one page by number. The inner functions capture the page
  // and the edit by value, because they are called long after this helper has returned.
  auto tweakPage = [](uint64_t page, std::function<void(Bytes&)> f) {
    return [page, f](O& o) {
      o.tweak = [page, f](uint64_t number, Bytes& bytes) {
        if (number == page) f(bytes);
      };
    };
  };
  const uint32_t kCorrupt = Common::kErrFileCorrupted;
  return {
      {"volume below 512 MiB", [](O& o) { o.volumeBytes = 448ull << 20; }, nullptr, kCorrupt},
      {"length not a multiple of 64 MiB",
       [](O& o) {
         // The image has 576 MiB but claims 544, which is 8.5 times 64 MiB. That is above the
         // minimum and within the partition, so only the rule about multiples is broken. The next
         // case claims 576 MiB on a 512 MiB image, a proper multiple that is merely too long.
         o.volumeBytes = 576ull << 20;
         o.claimedSectors = (544ull << 20) / o.sectorSize;
       },
       nullptr, kCorrupt},
      {"longer than the partition", [](O& o) { o.claimedSectors = (576ull << 20) / o.sectorSize; }, nullptr,
       kCorrupt},
      {"major version 2", [](O& o) { o.majorVersion = 2; }, nullptr, kCorrupt},
      {"checked length below 0x58", [](O& o) { o.checkedLength = 0x57; }, nullptr, kCorrupt},
      {"checked length above the sector", [](O& o) { o.checkedLength = o.sectorSize + 1; }, nullptr, kCorrupt},
      {"boot checksum", nullptr, [](int fd) { PatchPage(fd, 0, 0x16, 0x01); }, kCorrupt},
      // Near the boot sector's signature: one byte off each part of it.
      {"name ReFT", nullptr, [](int fd) { PatchPage(fd, 0, 6, 'S' ^ 'T'); }, kCorrupt},
      {"byte after the name", nullptr, [](int fd) { PatchPage(fd, 0, 8, 0x01); }, kCorrupt},
      {"FSRT for FSRS", nullptr, [](int fd) { PatchPage(fd, 0, 0x13, 'S' ^ 'T'); }, kCorrupt},
      {"page checksum mismatch", nullptr, [](int fd) { PatchPage(fd, G::kVolumeInfoA, 0x3000, 0x08); }, kCorrupt},
      {"object id mismatch", tweakPage(G::kVolumeInfoA, [](Bytes& p) { p[0x18] = 0x01; }), nullptr, kCorrupt},
      {"own page number mismatch", tweakPage(G::kObjectTableA, [](Bytes& p) { p[0] ^= 1; }), nullptr, kCorrupt},
      {"row offset outside the node",
       tweakPage(G::kObjectTableA,
                 [](Bytes& p) {
                   // The row offset array is found through the header's word at +16, of which the
                   // low two bytes are enough inside a 16 KiB page. Its first entry is then
                   // pointed elsewhere.
                   const uint32_t arrayAt = p[kHeader + 16] | p[kHeader + 17] << 8;
                   SetLE32(p, kHeader + arrayAt, 0x3000);
                 }),
       nullptr, kCorrupt},
      {"row data end past the row offsets",
       tweakPage(G::kObjectTableA, [](Bytes& p) { SetLE32(p, kHeader + 4, 0x3F00); }), nullptr, kCorrupt},
      {"row count beyond its array",
       tweakPage(G::kVolumeInfoA, [](Bytes& p) { SetLE32(p, kHeader + 20, 99); }), nullptr, kCorrupt},
      {"row length past the data", tweakPage(G::kVolumeInfoA, [](Bytes& p) { SetLE32(p, kHeader + 0x20, 0x2000); }),
       nullptr, kCorrupt},
      {"checkpoint reference at N-3",
       [](O& o) {
         // Both superblock copies get the bad reference; with one left intact the mount would fall
         // back to it and succeed. The number 32768 holds for the default volume size, whatever
         // the sector size.
         o.tweak = [](uint64_t number, Bytes& p) {
           if (number >= 32768 - 3) G::Put64(&p[0xA8], 32768 - 3);
         };
       },
       nullptr, kCorrupt},
      {"upcase table past N-11", [](O& o) { o.upcasePage = 32768 - 10; }, nullptr, kCorrupt},
      {"upcase checksum length mismatch", [](O& o) { o.upcaseChecksumBytes = 56; }, nullptr, kCorrupt},
      {"upcase checksum kind", [](O& o) { o.upcaseChecksumKind = 0x08000000; }, nullptr, kCorrupt},
      {"upcase page checksum", nullptr, [](int fd) { PatchPage(fd, 0x43, 0x100, 0x20); }, kCorrupt},
      {"root references not 6",
       [](O& o) {
         // Both checkpoints are changed, or the intact one would be used and the mount would
         // succeed.
         o.tweak = [](uint64_t number, Bytes& p) {
           if (number == G::kCheckpointA || number == G::kCheckpointB) G::Put32(&p[0x58], 5);
         };
       },
       nullptr, kCorrupt},
      {"no volume information object",
       tweakPage(G::kObjectTableA, [](Bytes& p) {
         // The first row's key {0, 0x500} becomes {0, 0x501}.
         p[kHeader + kFirstRow + 16 + 8] = 0x01;
       }),
       nullptr, Common::kErrFileNotFound},
      {"object table 33 levels deep", [](O& o) { o.objectTableLevels = 32; }, nullptr, kCorrupt},
  };
}

TEST_F(RefsVolume, DamagedStructuresAreRefusedAsCorrupt) {
  for (uint32_t sector : {512u, 4096u})
    for (const RefusalCase& c : RefusalCases()) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(sector));
      Options o;
      // Set before the case's options run, because some of them work out sector counts or lengths
      // from it.
      o.sectorSize = sector;
      if (c.options) c.options(o);
      const Common::Error e = Refusal(Make(o, c.patch), sector);
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(e.Facility(), 4);
      EXPECT_EQ(e.Text(), c.code == Common::kErrFileNotFound ? u"The specified file does not exist."
                                                             : u"The file is corrupted.");
    }
}

TEST_F(RefsVolume, DescentStopsAtThirtyTwoLevelsAndOnLoops) {
  Options deep;
  // 31 index levels and the leaf make 32, the deepest table accepted; 32 index levels are refused
  // among the damaged structures.
  deep.objectTableLevels = 31;
  Mount(Make(deep), 512, [](ReFSDriver& d) {
    uint8_t reference[24];
    d.LookupObject(0x600, reference);
    // Compares the low 16 bits of the page number in the reference, which is enough on a volume of
    // 32768 pages.
    EXPECT_EQ(G::kRootA, reference[0] | reference[1] << 8);
  });

  // A child naming its own page, and one naming the page above it; the
  // checksums cannot be right around a loop, so they are not looked at.
  ChecksumsIgnored ignored;
  // With two index levels, the pages for the object table follow each other from the one just
  // above the leaf, so + 1 is the top one. "self" makes the top name itself, and "parent" makes
  // the lower one name the top, a loop of two pages.
  const uint64_t top = G::kIndexLevelsFrom + G::kObjectTableA * 64 + 1;
  struct Loop {
    const char* name;
    uint64_t page;
    uint64_t names;
  } loops[] = {{"self", top, top}, {"parent", top - 1, top}};
  for (const Loop& l : loops) {
    SCOPED_TRACE(l.name);
    Options o;
    o.objectTableLevels = 2;
    o.tweak = [l](uint64_t number, Bytes& p) {
      if (number != l.page) return;
      // The single index row's value sits after its 16-byte key.
      G::Put64(&p[kHeader + kFirstRow + 32], l.names);
    };
    const Common::Error e = Refusal(Make(o), 512);
    EXPECT_EQ(e.Code(), Common::kErrFileCorrupted);
  }
}

// Index pages whose rows name one page below twice, checksums right: a
// walk that entered the page again at each level would list the leaf's
// rows 2^levels times from a few pages. A page is entered once a walk.
TEST_F(RefsVolume, AWalkEntersEachPageOnce) {
  // With 24 doubled levels there are 2^24 ways to a leaf of two rows, so entering pages again
  // would list 33554432 rows. The other cases double a single level, just above the leaf and at
  // the top.
  const struct {
    const char* name;
    uint32_t levels;
    // Index levels whose row gets a twin: from `lowest` (0 the one above the
    // leaf), `doubled` of them.
    uint32_t lowest, doubled;
  } cases[] = {{"every level of 24", 24, 0, 24}, {"the one level", 1, 0, 1}, {"the top of three", 3, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.objectTableLevels = c.levels;
    const uint64_t from = G::kIndexLevelsFrom + G::kObjectTableA * 64 + c.lowest;
    o.tweak = [&](uint64_t number, Bytes& p) {
      // `doubled` pages from `from` on are rebuilt. For the top of three levels that is the page
      // at + 2 alone.
      if (number < from || number >= from + c.doubled) return;
      // The single index row names the level below under the root's id;
      // its twin names the same page under an id before it.
      const Bytes reference(p.begin() + kHeader + kFirstRow + 32, p.begin() + kHeader + kFirstRow + 56);
      // The two rows must stay in ascending key order, 0x5FF before 0x600, so that the node is
      // well formed and the repeated page is the only thing wrong with it.
      const Bytes node = G::BuildNode({{G::ObjectIdKey(0x5FF), reference, 0x0002}, {G::ObjectIdKey(0x600), reference, 0x0002}},
                                      G::kNodeLength);
      std::copy(node.begin(), node.end(), p.begin() + G::kNodeAt);
    };
    const std::string path = Make(o);
    // The object table's reference, as the first checkpoint holds it.
    uint8_t top[24];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Read from the file so that the cursor can be opened on the table directly, without going
    // through a lookup.
    ASSERT_EQ(pread(fd, top, sizeof top, static_cast<off_t>(G::kCheckpointA * G::kPage + 0x80)), 24);
    close(fd);
    Mount(path, 512, [&](ReFSDriver& d) {
      // Lookups take one way down and still find what they look for.
      uint8_t reference[24];
      d.LookupObject(0x600, reference);
      EXPECT_EQ(G::kRootA, reference[0] | reference[1] << 8);
      std::unique_ptr<ReFSDriver::TableCursor> table(ReFSDriver::TableCursor::Open(&d, 2, top));
      std::vector<uint64_t> ids;
      // Rows read before the error stay in `ids`, which is captured by reference. The limit of 16
      // keeps the test short if pages are entered again, and the id is the second half of the
      // 16-byte key.
      const Common::Error e = TestSupport::ErrorOf([&] {
        ReFSDriver::Row row;
        while (ids.size() < 16 && table->NextRow(&row)) ids.push_back(Common::GetLE64(row.key + 8));
      });
      // The leaf's rows once, then the second way to it is refused.
      EXPECT_EQ(ids, (std::vector<uint64_t>{0x500, 0x600}));
      EXPECT_EQ(e.Code(), Common::kErrFileCorrupted);
    });
  }
}

}  // namespace
