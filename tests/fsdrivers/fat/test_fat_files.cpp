// FAT changes through the adaptor: create, write, truncate, rename, move,
// mkdir, rmdir, delete, attributes, short names and a directory that grows;
// afterwards fsck.fat -n -v finds nothing to complain about (FATs equal,
// free count right), mcopy -s gives back the tree the edits should leave,
// mattrib and mshortname agree. Then the limits: a full fixed root, an open
// file that cannot be deleted, a write on a full volume, the 4 GiB cap;
// "MKFF" and "DFRG" checked from the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/framework/adaptor_directory.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"

namespace {

using FatTree::Mounted;
using FatTree::Tree;
using TestSupport::RunResult;

using FatTree::ShortNameOf;
using FatTree::Text;
using FatTree::Volume;

// Writes `data` in pieces of odd sizes, one of them large and aligned.
void WriteAll(ro_file& f, const std::string& data) {
  // One round of steps writes at offsets 0, 1000, 13288, 13365 and 78901 and ends at 79414, so the
  // large piece starts in the middle of a sector. The last piece is cut to what is left. A failed
  // ASSERT leaves only this helper; the calling test runs on.
  size_t at = 0;
  const size_t steps[] = {1000, 4096 * 3, 77, 65536, 513};
  for (size_t i = 0; at < data.size(); ++i) {
    const uint32_t n = static_cast<uint32_t>(std::min(steps[i % 5], data.size() - at));
    uint32_t done = 0;
    f.Write(data.data() + at, n, done);
    ASSERT_EQ(done, n);
    ASSERT_FALSE(f.HasError()) << f.LastError().Code();
    at += n;
  }
}

// `path` is relative to `root` and uses backslashes. The file is closed on return, so callers can
// rename or move it at once. On failure CreateFile gives null and the reason is read from `root`.
void Create(rio_dir& root, const std::u16string& path, const std::string& data) {
  std::unique_ptr<rio_file> f(root.CreateFile(path.c_str(), false, nullptr));
  ASSERT_NE(f, nullptr) << root.LastError().Code();
  WriteAll(*f, data);
}

// The tree mcopy -s gives back.
Tree Extracted(const std::string& image, const std::filesystem::path& to) {
  // The target must exist before mcopy can put several items into it. After a failed copy the tree
  // is still returned, so the comparison shows what is absent.
  std::filesystem::create_directories(to);
  const RunResult r = FatTree::Mtool("mcopy", image, {"-s", "-n", "::/*", to.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return FatTree::LocalTree(to);
}

// Checks the exit status here and returns the complaint text, which callers compare with "". Call
// it only after the Mounted object is gone, so that the image holds everything the driver had to
// write.
std::string Complaints(const std::string& image) {
  const FatTest::FsckView v = FatTest::Fsck(image);
  EXPECT_EQ(v.status, 0) << v.out;
  return FatTest::FsckComplaints(v);
}

// Keeps only what mattrib prints before the path, so a letter in a file name cannot pass for a
// flag. Without a path in the output the result is "?", which holds neither H nor R and so fails
// the callers' searches.
std::string Attributes(const std::string& image, const std::string& path) {
  const RunResult r = FatTree::Mtool("mattrib", image, {"::/" + path});
  const size_t at = r.out.find("::/");
  return at == std::string::npos ? "?" : r.out.substr(0, at);
}

// The defragmentation test picks rows 0 and 3 by index and counts on their 512-byte clusters, so
// new rows belong at the end. The last field of Volume is left out because no test here reads it.
const Volume kVolumes[] = {
    {"FAT12 512 s1", {"-F", "12", "-S", "512", "-s", "1"}, 2000, 512},
    {"FAT16 4096 s1", {"-F", "16", "-S", "4096", "-s", "1"}, 80000, 4096},
    {"FAT16 512 s4 one FAT", {"-F", "16", "-S", "512", "-s", "4", "-f", "1"}, 40000, 512},
    {"FAT32 512 s1", {"-F", "32", "-S", "512", "-s", "1"}, 40000, 512},
    {"FAT32 4096 s1", {"-F", "32", "-S", "4096", "-s", "1"}, 300000, 4096},
};

// Every edit is made twice, on the volume through the adaptor and in `expected` by hand. The image
// is judged only after the mount's block has ended, by tools that share no code with the driver.
TEST(FatFiles, EditsLeaveAVolumeFsckAndMtoolsAgreeOn) {
  for (const Volume& v : kVolumes) {
    SCOPED_TRACE(v.what);
    TestSupport::TempDir dir;
    const std::string image = dir / "fat.img";
    FatTest::MakeFat(image, v.options, v.kib);
    const uint32_t cluster = FatTest::ReadLayout(image, v.sector).spc * v.sector;
    const std::filesystem::path src = std::filesystem::path(dir.Path()) / "src";
    FatTree::PutFile(src / "lower.txt", Text(300, 1));
    FatTree::PutFile(src / "keep.bin", Text(3 * cluster + 5, 2));
    FatTree::PutFile(src / "del.bin", Text(2 * cluster, 3));
    FatTree::PutFile(src / "Old Dir" / "a.txt", Text(50, 4));
    FatTree::PutFile(src / "Old Dir" / "A Long Name For Short Names.txt", Text(10, 5));
    std::filesystem::create_directories(src / "Empty Old");
    RunResult r = FatTree::Mtool("mcopy", image,
                                 {"-s", (src / "lower.txt").string(), (src / "keep.bin").string(),
                                  (src / "del.bin").string(), (src / "Old Dir").string(), (src / "Empty Old").string(),
                                  "::/"});
    ASSERT_EQ(r.status, 0) << r.err;
    // From here on `expected` is a model of the volume: an edit below without its counterpart in
    // this map shows up as a difference at the end.
    Tree expected = FatTree::LocalTree(src);
    auto put = [&](const std::string& path, const std::string& data) {
      FatTree::Node n;
      n.data = data;
      n.size = data.size();
      expected[path] = n;
    };
    {
      Mounted m(image, v.sector, true);
      rio_dir& root = *m.Root();
      // Three and a half clusters, so the last cluster is partly used.
      const std::string fresh = Text(3 * cluster + cluster / 2, 6);
      Create(root, u"New File.txt", fresh);
      root.CreateDirectory(u"Made Dir", nullptr);
      ASSERT_FALSE(root.HasError()) << root.LastError().Code();
      expected["Made Dir"].directory = true;
      const std::string inner = Text(cluster * 2 + 1, 7);
      Create(root, u"Made Dir\\inner.bin", inner);
      put("Made Dir/inner.bin", inner);
      // The file enters `expected` only under its new path, with the bytes written under the old
      // one, so a move that loses or swaps data is noticed.
      root.Rename(u"New File.txt", u"Made Dir\\moved.txt");
      ASSERT_FALSE(root.HasError()) << root.LastError().Code();
      put("Made Dir/moved.txt", fresh);
      root.Rename(u"Old Dir", u"Made Dir\\Old Dir Moved");
      ASSERT_FALSE(root.HasError()) << root.LastError().Code();
      // The tree is a flat map keyed by full path, so moving a directory means moving each child's
      // key as well as the directory's own.
      for (const char* f : {"a.txt", "A Long Name For Short Names.txt"}) {
        expected[std::string("Made Dir/Old Dir Moved/") + f] = expected[std::string("Old Dir/") + f];
        expected.erase(std::string("Old Dir/") + f);
      }
      expected.erase("Old Dir");
      expected["Made Dir/Old Dir Moved"].directory = true;
      // Only the case changes. Names on the volume match without regard to case, so the target
      // name already finds the file itself, and that must not count as a clash. In `expected` the
      // two spellings are separate keys.
      root.Rename(u"lower.txt", u"LOWER.txt");
      ASSERT_FALSE(root.HasError()) << root.LastError().Code();
      expected["LOWER.txt"] = expected["lower.txt"];
      expected.erase("lower.txt");
      {
        std::unique_ptr<rio_file> f(root.OpenFileReadWrite(u"keep.bin", false));
        ASSERT_NE(f, nullptr);
        // Shrinks the file from 3 * cluster + 5 bytes to cluster + 10, that is from four clusters
        // to two; the free count fsck checks depends on the other two being released.
        f->SetSize(cluster + 10);
        ASSERT_FALSE(f->HasError());
        expected["keep.bin"].data.resize(cluster + 10);
      }
      // 0x03 is read-only (0x01) plus hidden (0x02), the R and H looked for in mattrib's output
      // below.
      root.SetFileAttributes(u"Made Dir\\Old Dir Moved\\a.txt", 0x03);
      ASSERT_FALSE(root.HasError());
      root.DeleteFile(u"del.bin");
      ASSERT_FALSE(root.HasError()) << root.LastError().Code();
      expected.erase("del.bin");
      root.RemoveDirectory(u"Empty Old");
      ASSERT_FALSE(root.HasError()) << root.LastError().Code();
      expected.erase("Empty Old");
      // A directory that grows past its clusters, and short names from the
      // numeric tail to the hexadecimal form.
      for (int i = 1; i <= 24; ++i) {
        // These names have 25 or 26 characters: two long-name entries and a short one, 96 bytes
        // per file. The 24 files take 2304 bytes, more than four clusters of 512. Creating them in
        // rising order is what ties file i to the tail ~i further down.
        const std::string name = "growing file number " + std::to_string(i) + ".txt";
        // Length and seed both differ from file to file, so contents that ended up under the wrong
        // name would show.
        const std::string data = Text(static_cast<uint64_t>(i) * 37, 100 + i);
        Create(root, FatTree::Wide("Made Dir\\" + name), data);
        put("Made Dir/" + name, data);
      }
      // The request goes to the directory that holds the file, so the long name carries no path.
      ShortNameRequest ssfn{ControlCode('S', 'S', 'F', 'N'), 0, u"A Long Name For Short Names.txt", u"CHOSEN.TXT"};
      std::unique_ptr<rio_dir> moved(root.OpenDirectory(u"Made Dir\\Old Dir Moved"));
      moved->Control(&ssfn);
      ASSERT_FALSE(moved->HasError()) << moved->LastError().Code();
    }
    EXPECT_EQ(Complaints(image), "");
    FatTree::ExpectSameTree(expected, Extracted(image, std::filesystem::path(dir.Path()) / "out"));
    const std::string attributes = Attributes(image, "Made Dir/Old Dir Moved/a.txt");
    EXPECT_NE(attributes.find('H'), std::string::npos) << attributes;
    EXPECT_NE(attributes.find('R'), std::string::npos) << attributes;
    EXPECT_EQ(ShortNameOf(image, "Made Dir/Old Dir Moved/A Long Name For Short Names.txt"), "CHOSEN.TXT");
    EXPECT_EQ(ShortNameOf(image, "LOWER.txt"), "LOWER.TXT");
    for (int i = 1; i <= 9; ++i)
      EXPECT_EQ(ShortNameOf(image, "Made Dir/growing file number " + std::to_string(i) + ".txt"),
                "GROWIN~" + std::to_string(i) + ".TXT");
    // From the tenth file on the form is two letters, "~", four hexadecimal digits and one digit,
    // which again fills the eight characters of a short name.
    const std::regex hexadecimal("GR~[0-9A-F]{4}[1-9]\\.TXT");
    for (int i = 10; i <= 24; ++i) {
      const std::string s = ShortNameOf(image, "Made Dir/growing file number " + std::to_string(i) + ".txt");
      EXPECT_TRUE(std::regex_match(s, hexadecimal)) << s;
    }
    // The moved directory's ".." names its new parent.
    const RunResult up = FatTree::Mtool("mdir", image, {"-a", "::/Made Dir/Old Dir Moved/../inner.bin"});
    // With a stale ".." this path would lead to the root, where no inner.bin exists, and mdir
    // would fail.
    EXPECT_EQ(up.status, 0) << up.err;
  }
}

TEST(FatFiles, LimitsAreReportedAndLeaveASoundVolume) {
  TestSupport::TempDir dir;
  const std::string image = dir / "fat.img";
  // One sector of root entries on a small FAT12 volume.
  FatTest::MakeFat(image, {"-F", "12", "-S", "512", "-s", "1", "-r", "16"}, 1000);
  // In bytes: one sector of 512 per cluster, as the options above ask.
  const uint32_t cluster = 512;
  {
    Mounted m(image, 512, true);
    rio_dir& root = *m.Root();
    uint32_t made = 0;
    // Only a refused create ends the loop. Names such as F0.TXT fit 8.3 in upper case and need no
    // long-name entry, so each takes one slot: 16 entries of 32 bytes fill the 512-byte root, and
    // F0 to F15 are made.
    for (;; ++made) {
      const std::u16string name = FatTree::Wide("F" + std::to_string(made) + ".TXT");
      std::unique_ptr<rio_file> f(root.CreateFile(name.c_str(), false, nullptr));
      if (!f) break;
    }
    EXPECT_EQ(root.LastError().Code(), Common::kErrFileCreate);
    EXPECT_EQ(made, 16u);
    // Frees one root slot, which BIG.BIN needs further down.
    root.DeleteFile(u"F15.TXT");
    ASSERT_FALSE(root.HasError());
    // An open file cannot go, and the attempt writes nothing.
    {
      std::unique_ptr<rio_file> open(root.OpenFileReadWrite(u"F0.TXT", false));
      ASSERT_NE(open, nullptr);
      // Puts the earlier creates and the delete on the image first; otherwise they could appear as
      // changes made by the refused delete.
      m.Driver()->FlushAll();
      const std::vector<uint8_t> before = FatTest::ReadBytes(image, 0, FatTest::FileBytes(image));
      root.DeleteFile(u"F0.TXT");
      EXPECT_EQ(root.LastError().Code(), Common::kErrFileDelete);
      // Brings out anything the refused delete may have left pending before the bytes are
      // compared.
      m.Driver()->FlushAll();
      EXPECT_TRUE(FatTest::ReadBytes(image, 0, FatTest::FileBytes(image)) == before);
    }
    // A write on a full volume stores what fits and says how much.
    uint64_t total = 0, free = 0, available = 0;
    root.GetVolumeInfo(total, free, available);
    std::unique_ptr<rio_file> big(root.CreateFile(u"BIG.BIN", false, nullptr));
    ASSERT_NE(big, nullptr);
    // Asks for three clusters more than are free. The new root entry costs no cluster because this
    // root is fixed, so the count taken before the create still holds.
    const std::string data = Text(free + 3 * cluster, 9);
    uint32_t done = 0;
    big->Write(data.data(), static_cast<uint32_t>(data.size()), done);
    // A short write is reported through `done` alone and leaves no error on the file.
    EXPECT_FALSE(big->HasError()) << big->LastError().Code();
    EXPECT_EQ(done, free);
    // The size cap, before anything is allocated.
    std::unique_ptr<rio_file> capped(root.OpenFileReadWrite(u"F1.TXT", false));
    // 4294966785 fits in 32 bits but lies one byte past 8388607 clusters of 512, so rounded up to
    // whole clusters it comes to exactly 4 GiB.
    capped->SetSize((1ull << 32) - 511);
    EXPECT_EQ(capped->LastError().Code(), Common::kErrFileWrite);
    std::unique_ptr<rio_file> far(root.OpenFileReadWrite(u"F2.TXT", false));
    // The write would start at the first offset a 32-bit size cannot reach. It must store nothing,
    // leave its error on the file and keep the size at 0.
    far->Seek(1ull << 32);
    uint32_t wrote = 0;
    far->Write("x", 1, wrote);
    EXPECT_EQ(wrote, 0u);
    EXPECT_EQ(far->LastError().Code(), Common::kErrFileWrite);
    EXPECT_EQ(far->GetSize(), 0u);
  }
  EXPECT_EQ(Complaints(image), "");
  const RunResult r = FatTree::Mtool("mtype", image, {"::/BIG.BIN"});
  EXPECT_GT(r.out.size(), 0u);
  // `free` is out of scope, so the stored length is taken from mtype's output. Adding three
  // clusters gives back the length first passed to Text, and the part that was stored must be its
  // beginning.
  EXPECT_EQ(r.out, Text(r.out.size() + 3 * cluster, 9).substr(0, r.out.size()));
}

// Moves a file between directories while a flush fails. The rename has to report the error, and
// the volume must end with the file under its old name only, even after a later flush succeeds.
TEST(FatFiles, ARenameWhoseRemovalCannotLandKeepsTheEntry) {
  TestSupport::TempDir dir;
  const std::string image = dir / "fat.img";
  FatTest::MakeFat(image, {"-F", "16", "-S", "512", "-s", "1"}, 8000);
  const std::filesystem::path src = std::filesystem::path(dir.Path()) / "src";
  const std::string data = Text(3000, 60);
  FatTree::PutFile(src / "A" / "MOVE.TXT", data);
  std::filesystem::create_directories(src / "B");
  ASSERT_EQ(FatTree::Mtool("mcopy", image, {"-s", (src / "A").string(), (src / "B").string(), "::/"}).status, 0);
  {
    Mounted m(image, 512, true);
    rio_dir& root = *m.Root();
    Create(root, u"first.txt", "landed first");
    // Empties the pending writes before the failure is armed, so that it strikes the rename and is
    // not used up on first.txt.
    m.Driver()->FlushAll();
    m.Disk().FailFlushes(1);
    root.Rename(u"A\\MOVE.TXT", u"B\\Moved.txt");
    EXPECT_EQ(root.LastError().Code(), Common::kErrFileWrite);
    // This flush may go through, and it must not bring a half-done rename to the image.
    m.Driver()->FlushAll();
  }
  EXPECT_EQ(Complaints(image), "");
  EXPECT_TRUE(FatTree::Mtool("mtype", image, {"::/A/MOVE.TXT"}).out == data);
  // mtype must fail here: a second entry for the same data would mean two names sharing one chain.
  EXPECT_NE(FatTree::Mtool("mtype", image, {"::/B/Moved.txt"}).status, 0);
}

// The first run of a file's sectors, as "GSEC" gives it at offset 0.
uint64_t FirstRunSectors(ri_file& f) {
  // Word 0 carries the code and the remaining words start at zero. The answer is a 64-bit count,
  // low half in word 3 and high half in word 4. The seek moves the caller's file position.
  uint32_t request[8] = {ControlCode('G', 'S', 'E', 'C')};
  f.Seek(0);
  f.Control(request);
  // Word 4 is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(request[3]) | static_cast<uint64_t>(request[4]) << 32;
}

TEST(FatFiles, DefragmentLeavesOneRunAndPutFirstReordersTheRoot) {
  // Row 0 is FAT12 and row 3 FAT32, both with clusters of 512 bytes.
  for (const Volume& v : {kVolumes[0], kVolumes[3]}) {
    SCOPED_TRACE(v.what);
    TestSupport::TempDir dir;
    const std::string image = dir / "fat.img";
    FatTest::MakeFat(image, v.options, v.kib);
    const uint32_t cluster = FatTest::ReadLayout(image, v.sector).spc * v.sector;
    // Two files written a cluster at a time in turn: each lies in every
    // other cluster. Longer than one FAT sector's entries describe, so only
    // joined free runs can take it whole.
    const uint32_t clusters = 700;
    // 700 * 512 + 9 = 358409 bytes, so SPREAD.BIN needs a 701st cluster for its last nine bytes.
    const uint64_t length = static_cast<uint64_t>(clusters) * cluster + 9;
    const std::string spread = Text(length, 40), other = Text(static_cast<uint64_t>(clusters) * cluster, 41);
    {
      Mounted m(image, v.sector, true);
      std::unique_ptr<rio_file> a(m.Root()->CreateFile(u"SPREAD.BIN", false, nullptr));
      std::unique_ptr<rio_file> b(m.Root()->CreateFile(u"OTHER.BIN", false, nullptr));
      ASSERT_TRUE(a && b);
      for (uint32_t i = 0; i < clusters; ++i) {
        uint32_t done = 0;
        // Both files stay open and take turns, which is what interleaves their clusters. The last
        // turn adds the nine extra bytes.
        a->Write(spread.data() + static_cast<uint64_t>(i) * cluster, i + 1 == clusters ? cluster + 9 : cluster, done);
        b->Write(other.data() + static_cast<uint64_t>(i) * cluster, cluster, done);
        ASSERT_EQ(done, cluster);
      }
    }
    {
      Mounted m(image, v.sector, true);
      rio_dir& root = *m.Root();
      std::unique_ptr<rio_file> f(root.OpenFileReadWrite(u"SPREAD.BIN", false));
      ASSERT_NE(f, nullptr);
      // Makes sure the file really is in pieces; without this the check after the request could
      // pass with nothing moved.
      EXPECT_LT(FirstRunSectors(*f) * v.sector, length);
      // The length is passed as two 32-bit halves, low half first.
      uint32_t request[4] = {ControlCode('D', 'F', 'R', 'G'), static_cast<uint32_t>(length),
                             static_cast<uint32_t>(length >> 32), 0};
      f->Control(request);
      ASSERT_FALSE(f->HasError()) << f->LastError().Code();
      // Not an equality, because runs are counted in whole sectors: 358409 bytes need 701 sectors,
      // or 358912 bytes.
      EXPECT_GE(FirstRunSectors(*f) * v.sector, length);
      // Sent to the root, which holds both names, while SPREAD.BIN is still open.
      PutFirstRequest mkff{ControlCode('M', 'K', 'F', 'F'), 0, u"SPREAD.BIN", u"OTHER.BIN"};
      root.Control(&mkff);
      ASSERT_FALSE(root.HasError()) << root.LastError().Code();
    }
    EXPECT_EQ(Complaints(image), "");
    // Moving clusters must not change the data, neither in the file that moved nor in the one it
    // was interleaved with.
    EXPECT_TRUE(FatTree::Mtool("mtype", image, {"::/SPREAD.BIN"}).out == spread);
    EXPECT_TRUE(FatTree::Mtool("mtype", image, {"::/OTHER.BIN"}).out == other);
    const FatTest::Layout l = FatTest::ReadLayout(image, v.sector);
    const uint32_t bits = FatTest::Fsck(image).bits;
    const std::vector<std::vector<uint8_t>> entries = FatTest::RootEntries(image, l, bits);
    // Has to stop the test, since the next lines index the first two entries. Both names are plain
    // 8.3 in upper case, so no long-name entries sit in front of them.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(std::string(entries[0].begin(), entries[0].begin() + 11), "SPREAD  BIN");
    EXPECT_EQ(std::string(entries[1].begin(), entries[1].begin() + 11), "OTHER   BIN");
  }
}

}  // namespace
