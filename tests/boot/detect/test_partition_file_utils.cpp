// The partition file helpers over FAT images that mkfs.fat made and mtools
// filled: lookups along paths, the absolute sector of a file against what
// minfo and mshowfat give, copying checked by mtype and fsck.fat; and the
// text helpers as one table.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "boot/detect/partition_file_utils.h"
#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "tests/boot/scripted_partition.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/support/process.h"

namespace {

// The label is put into a regular expression, so callers escape brackets. It may be followed by a
// colon or an equals sign: "fats: 2" gives 2. A label that is not found gives all ones, which no
// real field reaches.
uint64_t MinfoField(const std::string& minfo, const std::string& label) {
  const std::regex field(label + "[:=] ?([0-9]+)");
  std::smatch m;
  if (!std::regex_search(minfo, m, field)) return ~uint64_t(0);
  return std::stoull(m[1]);
}

// The file's first cluster as mshowfat prints it ("<3>" or "<3-5>").
uint64_t FirstCluster(const std::string& image, const std::string& path) {
  const std::string out = FatTest::Mtools("mshowfat", image, {path}).out;
  std::smatch m;
  // Output without a cluster gives 0. Real clusters start at 2, so the caller's check for at least
  // 3 also catches a failed lookup.
  if (!std::regex_search(out, m, std::regex("<([0-9]+)"))) return 0;
  return std::stoull(m[1]);
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next tool opens the file.
void PutLocal(const std::string& local, const std::string& bytes) { std::ofstream(local, std::ios::binary) << bytes; }

struct FatKind {
  const char* what;
  const char* bits;
  uint64_t kib;
  uint32_t fsType;
};

// FAT32 needs at least 65525 clusters, which explains the larger image: 66000 KiB are 132000
// sectors, enough at one sector a cluster.
const FatKind kFats[] = {{"FAT16", "16", 16384, 13}, {"FAT32", "32", 66000, 14}};

// A FAT image with boot/grub/menu.lst, a root file and a spread-out file.
class FatImage {
 public:
  // The folders are made from the top down, and the files follow once their folder exists. The
  // volume is fresh, so mcopy can lay big.bin out in one piece, which the sector test counts on.
  explicit FatImage(const FatKind& kind) : dir_("corvane-partfile") {
    image_ = dir_ / "fat.img";
    FatTest::MakeFat(image_, {"-F", kind.bits}, kind.kib);
    Run("mmd", {"::/boot"});
    Run("mmd", {"::/boot/grub"});
    PutLocal(dir_ / "menu", "title linux\n");
    Run("mcopy", {dir_ / "menu", "::/boot/grub/menu.lst"});
    PutLocal(dir_ / "io", std::string(3000, 'i'));
    Run("mcopy", {dir_ / "io", "::/io.sys"});
    // Behind the others, so its first cluster is not the data area's first.
    std::string big(300000, '\0');
    // With i * 7 alone the bytes would repeat every 256 and all sectors would look alike. The
    // added i / 511 shifts the pattern: sector 0 begins with 0, sector 1, at i = 512, with 1.
    // Reading a wrong sector therefore shows.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 511);
    big_ = big;
    PutLocal(dir_ / "big", big);
    Run("mcopy", {dir_ / "big", "::/boot/big.bin"});
  }
  const std::string& Image() const { return image_; }
  const std::string& Big() const { return big_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  // A fatal gtest assertion can only stand in a function that returns void, and it leaves just
  // that function: the constructor and the test go on after a failed tool.
  void Run(const std::string& tool, const std::vector<std::string>& args) {
    const TestSupport::RunResult r = FatTest::Mtools(tool, image_, args);
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
  }

 private:
  // Declared first and so destroyed last, after the strings that hold paths inside it.
  TestSupport::TempDir dir_;
  std::string image_;
  std::string big_;
};

TEST(PartitionFileUtils, FileExistsAlongPathsWithMissingFolders) {
  for (const FatKind& kind : kFats) {
    SCOPED_TRACE(kind.what);
    FatImage fat(kind);
    const std::string before = TestSupport::FileSha256(fat.Image());
    FatTree::Mounted m(fat.Image(), 512, false);
    ASSERT_NE(m.Root(), nullptr);
    // The paths are matched without regard to case, and a folder counts as existing like a file. A
    // missing folder, or a file where a folder is needed, is a plain no.
    const struct {
      const char16_t* path;
      bool exists;
    } cases[] = {
        {u"boot/grub/menu.lst", true},     {u"BOOT/GRUB/MENU.LST", true}, {u"boot/grub", true},
        {u"boot", true},                   {u"io.sys", true},             {u"boot/grub/none.lst", false},
        {u"boot/nogrub/menu.lst", false},  {u"none/grub/menu.lst", false}, {u"none", false},
        {u"io.sys/menu.lst", false},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(qir::PartitionFileExists(*m.Root(), c.path), c.exists) << FatTree::Narrow(c.path);
      // A failed lookup must not leave its error on the root, where the next user of the directory
      // would take it for its own.
      EXPECT_FALSE(m.Root()->HasError()) << FatTree::Narrow(c.path);
    }
    // Unmounting comes before the second hash, so a write held back until then would show as a
    // change too.
    m.Close();
    EXPECT_EQ(TestSupport::FileSha256(fat.Image()), before);
  }
}

TEST(PartitionFileUtils, AbsoluteSectorIsWhereMinfoAndMshowfatPutTheCluster) {
  for (const FatKind& kind : kFats) {
    SCOPED_TRACE(kind.what);
    FatImage fat(kind);
    const std::string minfo = FatTest::Mtools("minfo", fat.Image(), {}).out;
    const uint64_t reserved = MinfoField(minfo, "reserved \\(boot\\) sectors");
    const uint64_t fats = MinfoField(minfo, "fats");
    const uint64_t spc = MinfoField(minfo, "cluster size");
    const uint64_t rootSlots = MinfoField(minfo, "max available root directory slots");
    uint64_t perFat = MinfoField(minfo, "sectors per fat");
    // FAT32 keeps the 16-bit length field at zero and stores the real length in the 32-bit one,
    // which minfo prints under another label.
    if (perFat == 0) perFat = MinfoField(minfo, "Big fatlen");
    ASSERT_NE(reserved, ~uint64_t(0));
    ASSERT_NE(perFat, ~uint64_t(0));
    // The root directory of FAT16 lies between the FATs and the data, 32 bytes a slot, rounded up
    // to sectors. With 1 reserved sector, two FATs of 32 and 512 slots the data starts at 1 + 64 +
    // 32 = 97. FAT32 has no such slots, so that term is 0.
    const uint64_t dataStart = reserved + fats * perFat + (rootSlots * 32 + 511) / 512;
    const uint64_t cluster = FirstCluster(fat.Image(), "::/boot/big.bin");
    // Cluster 2 is the first of the data area. There the term with the cluster size would be zero,
    // and an error in it would go unnoticed.
    ASSERT_GE(cluster, 3u);

    // The geometry comes from minfo, so the expected sector does not depend on the driver. The
    // start of 2048 exists in the script alone; the image begins at 0, which is why 2048 is taken
    // off again before reading it.
    TestBoot::Scripted s;
    s.start = 2048;
    s.fsType = kind.fsType;
    s.reserved = static_cast<uint32_t>(reserved);
    s.fats = static_cast<uint32_t>(fats);
    s.fatSize = static_cast<uint32_t>(perFat);
    s.rootEntries = static_cast<uint32_t>(rootSlots);
    const TestBoot::ScriptedPartition partition(s);

    FatTree::Mounted m(fat.Image(), 512, false);
    ASSERT_NE(m.Root(), nullptr);
    std::unique_ptr<ri_dir> boot(m.Root()->OpenDirectory(u"boot"));
    ASSERT_NE(boot, nullptr);
    std::unique_ptr<ri_file> file(boot->OpenFile(u"big.bin", false));
    ASSERT_NE(file, nullptr);
    // The last two offsets lie on either side of a cluster border. At 4 sectors a cluster, offset
    // 1536 is sector 3 of the first cluster and offset 2048 is sector 4, the start of the next.
    const struct {
      uint64_t offset;
      uint64_t sectorsIn;
    } offsets[] = {{0, 0}, {512, 1}, {spc * 512 - 512, spc - 1}, {spc * 512, spc}};
    for (const auto& o : offsets) {
      uint64_t sector = 0;
      const Common::Error e = qir::GetFileAbsoluteSector(partition, *file, o.offset, sector);
      EXPECT_FALSE(e.Failed()) << e.Code();
      // With data at 97, cluster 5 and 4 sectors a cluster, the file starts at 2048 + 97 + 3 * 4 =
      // 2157, and offset 512 is at 2158.
      EXPECT_EQ(sector, 2048 + dataStart + (cluster - 2) * spc + o.sectorsIn) << o.offset;
    }
    // The sector read straight from the image holds the file's bytes there.
    uint64_t sector = 0;
    ASSERT_FALSE(qir::GetFileAbsoluteSector(partition, *file, 0, sector).Failed());
    const std::vector<uint8_t> onDisk = FatTest::ReadBytes(fat.Image(), (sector - 2048) * 512, 512);
    EXPECT_EQ(std::string(onDisk.begin(), onDisk.end()), fat.Big().substr(0, 512));
  }
}

// On ext4 the sector is the partition start plus the block debugfs maps
// the file's first block to, in 512-byte units.
TEST(PartitionFileUtils, AbsoluteSectorOnExt4IsWhereDebugfsMapsTheBlock) {
  TestSupport::TempDir dir("corvane-partfile-ext");
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/boot/grub");
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4093);
  PutLocal(tree + "/boot/grub/core.img", data);
  const std::string image = dir / "ext4.img";
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "32M", image}).status, 0);
  const TestSupport::RunResult made =
      TestSupport::RunProgram({"mkfs.ext4", "-q", "-F", "-b", "4096", "-d", tree, image});
  ASSERT_EQ(made.status, 0) << made.err;
  const TestSupport::RunResult bmap =
      TestSupport::RunProgram({"debugfs", "-R", "bmap /boot/grub/core.img 0", image});
  ASSERT_EQ(bmap.status, 0) << bmap.err;
  const uint64_t block = std::stoull(bmap.out);
  // debugfs answers 0 for a block that is not mapped, and the comparison below would then point at
  // the partition's start.
  ASSERT_NE(block, 0u);

  InstallExtfsDriver();
  TestSupport::FileSimpleDisk disk(image, 512, false);
  FileSystemMountHandler* h =
      OpenFileSystemHandler(&disk, 0, FatTest::FileBytes(image) / 512, FatTest::NextCacheKey(), nullptr, nullptr, 0);
  ASSERT_NE(h, nullptr);
  h->AddRef();
  std::unique_ptr<rio_dir> root(h->OpenRoot());
  // The root is used long after this release, so from here on it is the root that keeps the
  // handler. The AddRef above covers the time until the root is open.
  ReleaseFileSystemHandler(h);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(qir::PartitionFileExists(*root, u"boot/grub/core.img"));
  EXPECT_FALSE(qir::PartitionFileExists(*root, u"boot/nogrub/core.img"));
  const char16_t* rest = u"boot/grub/core.img";
  // The call opens the folders and moves rest on to the last name, so the next OpenFile is given
  // core.img alone.
  std::unique_ptr<ri_dir> grub(root->OpenDirectoryPath(&rest));
  ASSERT_NE(grub, nullptr);
  std::unique_ptr<ri_file> file(grub->OpenFile(rest, false));
  ASSERT_NE(file, nullptr);
  TestBoot::Scripted s;
  s.start = 4096;
  s.fsType = 1;
  const TestBoot::ScriptedPartition partition(s);
  uint64_t sector = 0;
  const Common::Error e = qir::GetFileAbsoluteSector(partition, *file, 0, sector);
  ASSERT_FALSE(e.Failed()) << e.Code();
  // A block of 4096 bytes is 8 sectors: block 1000 would be at 4096 + 8000 = 12096.
  EXPECT_EQ(sector, 4096 + block * 4096 / 512);
  const std::vector<uint8_t> onDisk = FatTest::ReadBytes(image, (sector - 4096) * 512, 512);
  EXPECT_EQ(std::string(onDisk.begin(), onDisk.end()), data.substr(0, 512));
}

// A file that answers "GSEC" as the test says, to show which base is added.
class AnsweringFile : public ri_file {
 public:
  AnsweringFile(uint64_t sector, uint8_t flag, uint32_t failWith) : sector_(sector), flag_(flag), fail_(failWith) {}
  void Read(void*, uint32_t, uint32_t& count) override { count = 0; }
  void Rewind() override {}
  uint64_t GetSize() override { return 0; }
  void Seek(uint64_t position) override { seen_ = position; }
  uint64_t Tell(int64_t) override { return seen_; }
  uint64_t SeekEnd(uint64_t) override { return 0; }
  // The request as read here: the code at byte 0, the sector at 4, the count at 12 and the flag at
  // 20. The sector is not aligned for 8 bytes, hence memcpy. Anything but one sector with a
  // cleared flag is refused, so the test also checks what the caller sends.
  void Control(void* request) override {
    uint8_t* bytes = static_cast<uint8_t*>(request);
    uint32_t code = 0, count = 0;
    std::memcpy(&code, bytes, 4);
    std::memcpy(&count, bytes + 12, 4);
    if (code != ControlCode('G', 'S', 'E', 'C') || count != 1 || bytes[20] != 0) {
      SetError(Common::FileError(1, Common::kErrNotSupported));
      return;
    }
    if (fail_ != 0) {
      SetError(Common::Error(1, fail_));
      return;
    }
    std::memcpy(bytes + 4, &sector_, 8);
    bytes[20] = flag_;
  }
  // Keeps the last position sought, by which the test sees that the caller moved to the wanted
  // offset before asking.
  uint64_t seen_ = 0;

 private:
  uint64_t sector_;
  uint8_t flag_;
  uint32_t fail_;
};

TEST(PartitionFileUtils, SectorBasesByTheAnswersFlag) {
  // Flag 0 adds the first base, flag 1 the second. The third sector is 0x100000006, so a cut to 32
  // bits would give 1006. On failure the output keeps the 77 it came with.
  const struct {
    uint64_t sector;
    uint8_t flag;
    uint32_t fail;
    uint64_t expected;
    uint32_t code;
  } cases[] = {
      {10, 0, 0, 1000 + 10, 0},
      {10, 1, 0, 5000 + 10, 0},
      {0xFFFFFFFFull + 7, 0, 0, 1000 + 0xFFFFFFFFull + 7, 0},
      {10, 0, 0x40001, 77, 0x40001},
  };
  for (const auto& c : cases) {
    AnsweringFile file(c.sector, c.flag, c.fail);
    uint64_t out = 77;
    const Common::Error e = qir::GetFileSectorWithBases(1000, 5000, file, 4096, out);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(file.seen_, 4096u);
    EXPECT_FALSE(file.HasError()) << "the error is taken out";
  }
}

TEST(PartitionFileUtils, CopyToADirectoryReadsBackWithMtypeAndFsckIsClean) {
  for (const FatKind& kind : kFats) {
    SCOPED_TRACE(kind.what);
    FatImage fat(kind);
    fat.Run("mmd", {"::/dest"});
    PutLocal(fat / "empty", "");
    fat.Run("mcopy", {fat / "empty", "::/empty.bin"});
    {
      // The block ends the mount before mtype and fsck.fat open the image, so they see what really
      // reached it.
      FatTree::Mounted m(fat.Image(), 512, true);
      ASSERT_NE(m.Root(), nullptr);
      std::unique_ptr<rio_dir> dest(m.Root()->OpenDirectory(u"dest"));
      ASSERT_NE(dest, nullptr);
      const struct {
        const char16_t* source;
        const char16_t* name;
      } copies[] = {{u"boot\\big.bin", u"big.bin"}, {u"io.sys", u"io.sys"}, {u"empty.bin", u"empty.bin"}};
      for (const auto& c : copies) {
        const char16_t* rest = c.source;
        std::unique_ptr<ri_dir> from(m.Root()->OpenDirectoryPath(&rest));
        ASSERT_NE(from, nullptr);
        std::unique_ptr<ri_file> source(from->OpenFile(rest, false));
        ASSERT_NE(source, nullptr);
        const Common::Error e = qir::CopyFileToDirectory(*source, *dest, c.name);
        EXPECT_FALSE(e.Failed()) << e.Code();
      }
      // Copying again over the same name truncates the earlier copy.
      std::unique_ptr<ri_file> io(m.Root()->OpenFile(u"io.sys", false));
      ASSERT_NE(io, nullptr);
      // 3000 bytes go over 300000. Without truncation mtype would print the old tail as well, and
      // clusters cut off but not freed would make fsck.fat complain.
      EXPECT_FALSE(qir::CopyFileToDirectory(*io, *dest, u"big.bin").Failed());
      m.Driver()->FlushAll();
    }
    EXPECT_EQ(FatTree::Mtool("mtype", fat.Image(), {"::/dest/big.bin"}).out, std::string(3000, 'i'));
    EXPECT_EQ(FatTree::Mtool("mtype", fat.Image(), {"::/dest/io.sys"}).out, std::string(3000, 'i'));
    const TestSupport::RunResult empty = FatTree::Mtool("mtype", fat.Image(), {"::/dest/empty.bin"});
    // The status tells an empty copy from a missing one, as the output is empty either way.
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    const FatTest::FsckView fsck = FatTest::Fsck(fat.Image());
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    EXPECT_EQ(FatTest::FsckComplaints(fsck), "") << fsck.out;
  }
}

TEST(PartitionFileUtils, CopyIntoAFullVolumeIsDiskFull) {
  FatImage fat(kFats[0]);
  TestSupport::TempDir small("corvane-smallfat");
  const std::string tiny = small / "tiny.img";
  // 160 KiB are 163840 bytes, a little over half of the 300000 that big.bin needs, so the volume
  // fills up in the middle of the copy.
  FatTest::MakeFat(tiny, {"-F", "12"}, 160);
  FatTree::Mounted from(fat.Image(), 512, false);
  FatTree::Mounted to(tiny, 512, true);
  ASSERT_NE(from.Root(), nullptr);
  ASSERT_NE(to.Root(), nullptr);
  std::unique_ptr<ri_dir> boot(from.Root()->OpenDirectory(u"boot"));
  ASSERT_NE(boot, nullptr);
  std::unique_ptr<ri_file> source(boot->OpenFile(u"big.bin", false));
  ASSERT_NE(source, nullptr);
  const Common::Error e = qir::CopyFileToDirectory(*source, *to.Root(), u"big.bin");
  EXPECT_EQ(e.Code(), Common::kErrDiskFull);
  // The error is handed back as the return value and must not stay on the directory as well.
  EXPECT_FALSE(to.Root()->HasError());
}

// Takes half of each write, or nothing.
class ShortFile : public o_file {
 public:
  explicit ShortFile(bool none) : none_(none) {}
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    // A short count is the sole sign of trouble; no error is set. The copy has to compare the
    // count with what it asked for.
    count = none_ ? 0 : size / 2;
    data.append(static_cast<const char*>(buffer), count);
    ++writes;
  }
  std::string data;
  int writes = 0;

 private:
  bool none_;
};

class TextSource : public i_file {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = static_cast<uint32_t>(std::min<size_t>(size, text_.size() - at_));
    std::memcpy(buffer, text_.data() + at_, count);
    at_ += count;
    // The end is reported by a read that delivers nothing. The last piece of text, however short,
    // arrives without an error.
    if (count == 0) SetError(Common::FileError(1, Common::kErrFileEnd));
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

TEST(PartitionFileUtils, AShortWriteStopsTheCopyOnceWithDiskFull) {
  for (const bool none : {false, true}) {
    TextSource source(std::string(100, 'a'));
    ShortFile destination(none);
    // The first 40 bytes are offered and 20 are taken. The copy must stop there: trying the rest
    // again would raise the count of writes above one.
    const Common::Error e = qir::CopyFileContent(source, destination, 40);
    EXPECT_EQ(e.Code(), Common::kErrDiskFull);
    EXPECT_EQ(destination.writes, 1);
    EXPECT_FALSE(destination.HasError());
    EXPECT_EQ(destination.data, none ? "" : std::string(20, 'a'));
  }
  // The count only sizes the buffer: all of the source arrives.
  TextSource source(std::string(1000, 'b'));
  struct Whole : o_file {
    void Write(const void* buffer, uint32_t size, uint32_t& count) override {
      data.append(static_cast<const char*>(buffer), size);
      count = size;
    }
    std::string data;
  } whole;
  const Common::Error e = qir::CopyFileContent(source, whole, 3);
  // The end of the source is the normal finish here and is returned as it is. CopyFileToDirectory,
  // by contrast, reports no failure for a whole copy.
  EXPECT_EQ(e.Code(), Common::kErrFileEnd);
  EXPECT_EQ(whole.data, std::string(1000, 'b'));
}

TEST(PartitionFileUtils, ChildDirectoryOnlyWhenItIsOne) {
  FatImage fat(kFats[0]);
  FatTree::Mounted m(fat.Image(), 512, false);
  ASSERT_NE(m.Root(), nullptr);
  const struct {
    const char16_t* name;
    bool found;
  } cases[] = {{u"boot", true}, {u"BOOT", true}, {u"io.sys", false}, {u"none", false}};
  for (const auto& c : cases) {
    std::unique_ptr<ri_dir> child(qir::OpenChildDirectory(*m.Root(), c.name));
    EXPECT_EQ(child != nullptr, c.found) << FatTree::Narrow(c.name);
    // The child serves as the start of a path of its own, so the lookup is relative to boot and
    // not to the root.
    if (child) EXPECT_TRUE(qir::PartitionFileExists(*child, u"grub/menu.lst"));
  }
}

TEST(PartitionFileUtils, TextHelpers) {
  EXPECT_EQ(qir::MakeDriveRootPath('E'), u"E:\\");
  // Where char is signed, \xC4 is negative. It has to be widened as an unsigned byte, or the
  // letter would become U+FFC4.
  EXPECT_EQ(qir::MakeDriveRootPath('\xC4'), std::u16string(u"\u00C4:\\"));
  const uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0x4E,
                            0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xA7, 0xB8};
  const std::u16string volume = qir::MakeVolumeGuidPath(guid);
  // The first three groups are stored with the low byte first, so 78 56 34 12 reads 12345678,
  // while the last eight bytes keep their order. The length is 11 for the part up to the brace, 36
  // for the GUID and 2 for the end.
  EXPECT_EQ(volume, u"\\\\?\\Volume{12345678-9ABC-4EF0-A1B2-C3D4E5F6A7B8}\\");
  EXPECT_EQ(volume.size(), 49u);
  const uint8_t zero[16] = {};
  EXPECT_EQ(qir::MakeVolumeGuidPath(zero).size(), 49u);

  // What follows the last dot counts, up to a zero character. A dot at the very end is an empty
  // extension and still a yes; without any dot the output is not touched.
  const struct {
    std::u16string name;
    bool has;
    std::u16string extension;
  } extensions[] = {
      {u"BCD", false, u""},           {u"bootmgr.efi", true, u"efi"}, {u"a.b.c", true, u"c"},
      {u"name.", true, u""},          {std::u16string(u"x.ab\0cd", 7), true, u"ab"},
  };
  for (const auto& c : extensions) {
    std::u16string got = u"unchanged";
    EXPECT_EQ(qir::GetExtension(c.name, got), c.has);
    EXPECT_EQ(got, c.has ? c.extension : u"unchanged");
  }
  const struct {
    std::u16string name, extension, result;
    bool had;
  } replaced[] = {{u"a.b.c", u"x", u"a.b.x", true}, {u"BCD", u"x", u"BCD", false}, {u"boot.ini", u"", u"boot.", true}};
  // Taken by value because the helper changes the name in place and the table is const. The dot
  // stays even when the new extension is empty.
  for (auto c : replaced) {
    EXPECT_EQ(qir::ReplaceExtension(c.name, c.extension), c.had);
    EXPECT_EQ(c.name, c.result);
  }

  // The text between the first two delimiters replaces the whole; later ones are ignored. With
  // fewer than two the text stays as it was.
  const struct {
    std::string text;
    char delimiter;
    std::string result;
  } between[] = {{"x\"Windows XP\"y", '"', "Windows XP"}, {"one\"quote", '"', "one\"quote"},
                 {"\"\"", '"', ""},                       {"a\"b\"c\"d", '"', "b"},
                 {"none", '"', "none"}};
  for (auto c : between) {
    qir::ExtractBetween(c.text, c.delimiter);
    EXPECT_EQ(c.text, c.result);
  }

  const uint8_t bytes[] = {'x', 'N', 'T', 'L', 'D', 'R', 0, 'y'};
  // NTLDR covers bytes 1 to 5, so a length of 6 finds it and 5 does not. A pattern ends at its
  // first zero, an empty one is found even in no bytes, and one longer than the data must not make
  // the remaining length wrap.
  const struct {
    const char* pattern;
    uint32_t length;
    bool found;
  } contains[] = {{"NTLDR", 8, true}, {"NTLDR", 6, true}, {"NTLDR", 5, false}, {"ntldr", 8, false},
                  {"", 0, true},      {"xNTLDR\0y", 8, true}, {"yy", 1, false}};
  for (const auto& c : contains) EXPECT_EQ(qir::ContainsBytes(bytes, c.pattern, c.length), c.found) << c.pattern;

  EXPECT_TRUE(qir::EqualNoCaseA("Boot.INI", "boot.ini"));
  EXPECT_FALSE(qir::EqualNoCaseA("boot.ini", "boot.in"));
  EXPECT_TRUE(qir::EqualNoCaseW(u"NTLDR", u"ntldr"));
  // Only the low bytes are compared.
  EXPECT_TRUE(qir::EqualNoCaseW(u"\u0141", u"A"));
  // U+0143 is cut to its low byte 0x43, which is C, and the zero character ends the text before
  // cd.
  EXPECT_EQ(qir::NarrowText(std::u16string(u"ab\u0143\0cd", 6)), "abC");
  EXPECT_EQ(qir::WidenText("a\xE4"), std::u16string(u"a\u00E4"));
}

}  // namespace
