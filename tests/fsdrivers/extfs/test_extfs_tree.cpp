// Reading volumes the real mkfs tools fill with -d: every entry's name,
// kind, size, permissions, link count and link target against the source
// tree, every file's bytes (holes, a sparse file past 4 GiB, triple
// indirect maps), times past 2038 and before 1970 against debugfs, inode
// numbers and modes against debugfs's listing, and the volume's name,
// label and space against dumpe2fs.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/framework/driver_objects.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "tests/fsdrivers/extfs/extfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using namespace ExtfsTest;

// Checks what the driver reads against the host's own view of one source tree. The suite builds
// that tree once, and for each row of Volumes() the test has mkfs copy it into volume.img, alters
// the image with e2fsck and debugfs where needed, and takes the tools' listings before it mounts.
// Walk then gathers the entries of the mounted volume into a map keyed by path. The later checks
// go through that map and compare with lstat, readlink, the source bytes and the listings, so
// paths must be spelled alike in all of them: a leading slash and no doubled one.
constexpr int kManyEntries = 1500;
// 5 GiB lies past what 32 bits can hold, so an offset cut to 32 bits would land at 1 GiB, inside
// the hole, instead of on the data.
constexpr uint64_t kBigOffset = 5ull << 30;
// 132 characters in all. An inode has room for a target of under 60 bytes, so this one has to go
// to a data block.
const std::string kSlowTarget = std::string(90, 'x') + "/and/a/path/that/does/not/fit/in/the/inode";

// The iterator's answers for one entry, copied out because the iterator moves on to the next.
struct Seen {
  uint32_t kind = 0;
  uint64_t size = 0;
  uint32_t mode = 0;
  uint32_t links = 0;
  uint64_t inode = 0;
  // Milliseconds since 1970. A time before 1970 is held as its two's complement, so the checks
  // cast it to int64_t before comparing.
  uint64_t mtime = 0;
  // Keeps a null target apart from an empty one, since `target` is empty in both cases.
  bool hasTarget = false;
  std::string target;
};

// Sets the access and modification times of the path itself, not of what a link points to. The
// nanoseconds are zero so that a time in milliseconds is exactly the seconds times 1000. Call it
// after the file is written, because a write sets the modification time again.
void SetTime(const std::string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ExtfsTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new TestSupport::TempDir("extfs-tree");
    const std::string src = *temp_ / "src";
    mkdir(src.c_str(), 0755);
    WriteAt(src + "/small.txt", Random(100, 1), 0);
    // The 17 odd bytes leave the last block partly filled at each block size in the table, so a
    // read has to stop at the file's size and not at the block's end.
    WriteAt(src + "/multi.bin", Random(300 * 1024 + 17, 2), 0);
    WriteAt(src + "/holes.bin", Random(5000, 3), 0);
    WriteAt(src + "/holes.bin", Random(7000, 4), 1 << 20, false);
    SetLength(src + "/holes.bin", 3 << 20);
    WriteAt(src + "/big-sparse", Random(4096, 5), 0);
    WriteAt(src + "/big-sparse", Random(10000, 6), static_cast<off_t>(kBigOffset), false);
    WriteAt(src + "/empty", {}, 0);
    // Nine characters, short enough to be stored in the inode itself, unlike the next link's
    // target.
    symlink("small.txt", (src + "/link-fast").c_str());
    symlink(kSlowTarget.c_str(), (src + "/link-slow").c_str());
    // Gives small.txt a link count of 2, seen under both names.
    link((src + "/small.txt").c_str(), (src + "/hard").c_str());
    mkfifo((src + "/fifo").c_str(), 0640);
    mkdir((src + "/dir").c_str(), 0750);
    mkdir((src + "/dir/sub").c_str(), 0700);
    WriteAt(src + "/dir/sub/deep.txt", Random(4097, 7), 0);
    chmod((src + "/dir/sub/deep.txt").c_str(), 0600);
    WriteAt(src + "/name-\xC3\xBC.txt", Random(10, 8), 0);
    mkdir((src + "/many").c_str(), 0755);
    for (int i = 0; i < kManyEntries; ++i) {
      char name[64];
      snprintf(name, sizeof name, "/many/entry-with-a-longer-name-%05d", i);
      // Sizes run from 0 to 6 bytes, so every seventh file is empty. Number 13 holds six bytes of
      // value 13.
      WriteAt(src + name, Bytes(static_cast<size_t>(i % 7), static_cast<uint8_t>(i)), 0);
    }
    WriteAt(src + "/t2040", Random(1, 9), 0);
    // Past 2147483647, the last second a signed 32-bit time can hold, so reading it back needs the
    // inode's extra time bits.
    SetTime(src + "/t2040", 2208988800);  // 2040-01-01
    WriteAt(src + "/t1960", Random(1, 10), 0);
    SetTime(src + "/t1960", -315619200);  // 1960-01-01
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }

  static std::string Source() { return *temp_ / "src"; }

  // Adds every entry below `dir` to `out`, keyed by its path from the root. The root is passed as
  // an empty `at`, which makes its entries "/name". A walk ends when the iterator has an error,
  // and that error must be the end of the list. Any other code is a failure.
  static void Walk(rio_dir& dir, const std::string& at, std::map<std::string, Seen>& out) {
    std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
    if (!it) {
      // A directory with nothing to list gives no iterator and leaves the end-of-file code on the
      // directory object.
      EXPECT_EQ(dir.TakeError().Code(), Common::kErrFileEnd) << at;
      return;
    }
    std::vector<std::u16string> directories;
    for (; !it->HasError(); it->Next()) {
      const std::u16string name = it->GetName();
      Seen s;
      s.kind = it->GetFileType();
      s.size = it->GetSize();
      s.mode = it->GetMode();
      s.links = it->GetLinkCount();
      s.inode = it->GetFileId();
      s.mtime = it->GetModificationTime();
      const char16_t* target = it->GetLinkTarget();
      s.hasTarget = target != nullptr;
      if (target) s.target = Common::ToUtf8(target);
      // Catches an error left by one of the getters above while the entry's path is still known,
      // before Next moves on.
      EXPECT_FALSE(it->HasError()) << at << "/" << Common::ToUtf8(name);
      out[at + "/" + Common::ToUtf8(name)] = s;
      if (s.kind >= 0x80) directories.push_back(name);
    }
    EXPECT_EQ(it->TakeError().Code(), Common::kErrFileEnd) << at;
    // Subdirectories wait until the parent's list has ended and its final error has been checked.
    // A child that can't be opened ends this level of the walk only.
    for (const auto& name : directories) {
      std::unique_ptr<rio_dir> child(dir.OpenDirectory(name.c_str()));
      ASSERT_NE(child, nullptr) << Common::ToUtf8(name);
      Walk(*child, at + "/" + Common::ToUtf8(name), out);
    }
  }

  // `length` bytes from `offset` of a file, through the mounted root.
  static Bytes ReadRange(rio_dir& root, const std::string& path, uint64_t offset, uint32_t length) {
    std::u16string name;
    // Drops the leading slash. The rest may still hold slashes, as in dir/sub/deep.txt, and is
    // opened from the root in one call.
    Common::Utf8ToUtf16(name, path.substr(1));
    std::unique_ptr<ri_file> f(root.OpenFile(name.c_str(), false));
    EXPECT_NE(f, nullptr) << path << " " << Common::ToUtf8(root.TakeError().Text());
    Bytes data;
    if (!f) return data;
    f->Seek(offset);
    Bytes buffer(65536);
    while (data.size() < length) {
      uint32_t got = 0;
      // Asks for at most 64 KiB at a time. For multi.bin with 10 bytes extra, 307227 in all, that
      // is four full pieces and then 45083, of which the file can fill 45073.
      const uint32_t want = static_cast<uint32_t>(std::min<size_t>(buffer.size(), length - data.size()));
      f->Read(buffer.data(), want, got);
      // The bytes are kept before the error is looked at, so data that comes together with the
      // end-of-file code is not lost.
      data.insert(data.end(), buffer.begin(), buffer.begin() + got);
      if (f->HasError()) {
        EXPECT_EQ(f->TakeError().Code(), Common::kErrFileEnd) << path;
        break;
      }
      // A read that gives nothing and reports no error would otherwise repeat for ever.
      if (got == 0) break;
    }
    return data;
  }

  // The same range from the host's file. A range running past the end comes back shortened to what
  // was read, and one starting past the end comes back empty, which is how ReadRange answers too.
  static Bytes SourceRange(const std::string& path, uint64_t offset, uint32_t length) {
    std::ifstream in(Source() + path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes data(length);
    in.read(reinterpret_cast<char*>(data.data()), length);
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
  }

  // Shared by the whole suite and owned by it: made in SetUpTestSuite, deleted in
  // TearDownTestSuite. Source() may be called only between the two.
  static TestSupport::TempDir* temp_;
};

TestSupport::TempDir* ExtfsTree::temp_ = nullptr;

// One kind of volume to fill and read. `mkfs` starts with the program's name, and `kind` and
// `readOnly` are what the driver must report for it.
struct Volume {
  const char* name;
  std::vector<std::string> mkfs;
  uint64_t bytes;
  uint32_t sectorSize;
  const char* kind;
  bool readOnly;
  // Rebuild the directories' hash indexes after filling (e2fsck -fyD).
  bool indexed;
};

// The rows that keep metadata checksums are the ones expected to open read-only. Rows with
// 4096-byte sectors use blocks of at least 4096 bytes, since a block can't be smaller than a
// sector. The table is built on the first call, and the reference stays valid after that.
const std::vector<Volume>& Volumes() {
  static const std::vector<Volume> v = {
      {"ext2 1 KiB", {"mkfs.ext2", "-b", "1024"}, 48ull << 20, 512, "Ext2", false, false},
      {"ext2 4 KiB, 4096-byte sectors, 256-byte inodes", {"mkfs.ext2", "-b", "4096", "-I", "256"}, 48ull << 20, 4096,
       "Ext2", false, false},
      {"ext3", {"mkfs.ext3"}, 48ull << 20, 512, "Ext3", false, true},
      {"ext4 defaults (metadata checksums)", {"mkfs.ext4"}, 256ull << 20, 512, "Ext4", true, true},
      {"ext4 without extents", {"mkfs.ext4", "-O", "^extent,^64bit,^metadata_csum"}, 48ull << 20, 512, "Ext4",
       false, false},
      {"ext4 64 KiB blocks", {"mkfs.ext4", "-b", "65536"}, 256ull << 20, 4096, "Ext4", true, false},
      {"ext4 uninit_bg", {"mkfs.ext4", "-O", "^metadata_csum,uninit_bg"}, 48ull << 20, 512, "Ext4", false, true},
      {"ext4 meta_bg", {"mkfs.ext4", "-O", "^metadata_csum,^resize_inode,meta_bg"}, 48ull << 20, 512, "Ext4",
       false, false},
      {"ext4 1 KiB blocks without 64bit", {"mkfs.ext4", "-b", "1024", "-O", "^64bit"}, 48ull << 20, 512, "Ext4", true,
       true},
      {"ext4 4 KiB blocks on 4096-byte sectors", {"mkfs.ext4", "-b", "4096"}, 256ull << 20, 4096, "Ext4", true, false},
      {"ext4 with a stored checksum seed", {"mkfs.ext4", "-O", "metadata_csum_seed"}, 48ull << 20, 512, "Ext4", true,
       false},
  };
  return v;
}

// The seconds and extra word debugfs shows for a time field of `path`.
bool DebugfsTime(const std::string& image, const std::string& path, const char* field, uint32_t* low,
                 uint32_t* extra, bool* hasExtra) {
  const std::string out = Debugfs(image, "stat " + path);
  // Matches text such as "mtime: 0x83aa7e80:00000001". The part after the colon is optional
  // because a small inode has no extra word, and the word boundary keeps the field from matching
  // inside a longer name.
  const std::regex re(std::string("\\b") + field + ": 0x([0-9a-f]{8})(:([0-9a-f]{8}))?");
  std::smatch m;
  if (!std::regex_search(out, m, re)) return false;
  *low = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
  *hasExtra = m[3].matched;
  *extra = *hasExtra ? static_cast<uint32_t>(std::stoul(m[3], nullptr, 16)) : 0;
  return true;
}

TEST_F(ExtfsTree, VolumesFilledByMkfsReadAsTheirSource) {
  for (const Volume& v : Volumes()) {
    SCOPED_TRACE(v.name);
    const std::string image = *temp_ / "volume.img";
    std::vector<std::string> mkfs = v.mkfs;
    // Appended at the end, so the program stays the first argument and the row's own options come
    // before these.
    mkfs.insert(mkfs.end(), {"-L", "Vol-Lab", "-d", Source()});
    Make(image, v.bytes, mkfs);
    if (v.indexed) {
      const TestSupport::RunResult r = TestSupport::RunProgram({"e2fsck", "-fyD", image});
      // e2fsck answers 1 when it has changed the volume, which rebuilding the indexes does. Higher
      // codes mean trouble.
      ASSERT_LE(r.status, 1) << r.out << r.err;
    }
    // mkfs -d keeps no epoch bits; debugfs sets them where the inode has room.
    Debugfs(image, "sif /t2040 mtime @2208988800", true);
    // What debugfs lists of the root and of the big directory: inode and mode by name.
    std::map<std::string, std::pair<uint64_t, uint32_t>> listed;
    for (const std::string dir : {"/", "/many", "/dir/sub"}) {
      for (const std::vector<std::string>& f : DebugfsListing(image, dir)) {
        if (f[5] == "." || f[5] == "..") continue;
        // The root adds no prefix, so its entries become "/many" and not "//many", as in Walk.
        // debugfs prints modes in octal, hence base 8.
        listed[(dir == "/" ? "" : dir) + "/" + f[5]] = {std::stoull(f[1]), static_cast<uint32_t>(std::stoul(f[2], nullptr, 8))};
      }
    }
    // Entries absent from the listing are passed over further down, so a listing that failed to
    // parse has to be caught here.
    ASSERT_EQ(listed.size() >= kManyEntries, true);
    // Taken after e2fsck and debugfs have made their changes, so the counts are those of the
    // volume as it is mounted.
    const std::string dumpe2fs = TestSupport::ToolOutput({"dumpe2fs", "-h", image});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dumpe2fs, m, std::regex("Free blocks: +([0-9]+)")));
    const uint64_t freeBlocks = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(dumpe2fs, m, std::regex("Block size: +([0-9]+)")));
    const uint64_t blockSize = std::stoull(m[1]);

    Mounted(image, v.sectorSize, [&](extfs::ExtfsDriver& d) {
      EXPECT_STREQ(d.GetFileSystemName(), v.kind);
      EXPECT_EQ(d.IsReadOnly(), v.readOnly);
      EXPECT_EQ(d.Label(), u"Vol-Lab");
      uint64_t total = 0, free = 0, available = 0;
      d.GetSpaceInfo(&total, &free, &available);
      EXPECT_EQ(free, freeBlocks * blockSize);
      EXPECT_EQ(total, d.BlocksCount() * blockSize);
      std::unique_ptr<rio_dir> root(d.OpenRoot());
      ASSERT_NE(root, nullptr);
      std::map<std::string, Seen> seen;
      Walk(*root, "", seen);
      // "lost+found" comes from mkfs, not the source.
      EXPECT_EQ(seen.count("/lost+found"), 1u);
      // It has no counterpart in the source tree, so the lstat below would fail on it.
      seen.erase("/lost+found");
      // The 16 are the other names set up above: seven regular files at the top counting t2040 and
      // t1960 but not the hard link, that hard link, two symbolic links, the fifo, three
      // directories, deep.txt and the name with an umlaut.
      EXPECT_EQ(seen.size(), static_cast<size_t>(kManyEntries + 16));
      for (const auto& [path, s] : seen) {
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(lstat((Source() + path).c_str(), &st), 0);
        const uint32_t kind = S_ISDIR(st.st_mode) ? 128u : S_ISLNK(st.st_mode) ? 5u : S_ISFIFO(st.st_mode) ? 3u : 0u;
        EXPECT_EQ(s.kind, kind);
        EXPECT_EQ(s.mode, st.st_mode & 07777u);
        // A directory's size depends on the file system that holds it, so the host's figure says
        // nothing about the volume's.
        if (kind != 128) {
          EXPECT_EQ(s.size, static_cast<uint64_t>(st.st_size));
        }
        // Host file systems count a directory's links in different ways, so link counts are
        // compared for regular files only.
        if (kind == 0) {
          EXPECT_EQ(s.links, static_cast<uint32_t>(st.st_nlink));
        }
        EXPECT_EQ(s.hasTarget, kind == 5);
        if (kind == 5) {
          char target[256] = {};
          // readlink adds no terminator. Reading one byte less than the zeroed buffer holds leaves
          // a zero at the end.
          ASSERT_GT(readlink((Source() + path).c_str(), target, sizeof target - 1), 0);
          EXPECT_EQ(s.target, target);
        }
        const auto l = listed.find(path);
        // Three directories were listed, so /dir/sub itself, an entry of /dir, has no line to
        // compare with.
        if (l != listed.end()) {
          EXPECT_EQ(s.inode, l->second.first);
          EXPECT_EQ(s.mode, l->second.second & 07777u);
        }
        // Leaves out big-sparse, whose size would not fit the 32-bit length. The 10 extra bytes
        // asked for below show that both sides stop at the file's size.
        if (kind == 0 && st.st_size <= (8 << 20)) {
          EXPECT_EQ(ReadRange(*root, path, 0, static_cast<uint32_t>(st.st_size) + 10),
                    SourceRange(path, 0, static_cast<uint32_t>(st.st_size) + 10));
        }
      }
      // Every name of the big directory found by lookup, on its own entry;
      // a name it lacks is not found.
      {
        std::unique_ptr<FileSystemDriver::DirectoryObject> top(d.OpenDirectoryObject(0));
        std::unique_ptr<FileSystemDriver::DirectoryObject> many(d.OpenDirectoryObject(top->LookupDirectory(u"many")));
        // Goes backwards so that the lookups don't follow the order in which the files were made.
        for (int i = kManyEntries - 1; i >= 0; --i) {
          char name[64];
          snprintf(name, sizeof name, "entry-with-a-longer-name-%05d", i);
          std::u16string leaf;
          Common::Utf8ToUtf16(leaf, name);
          std::unique_ptr<FileSystemDriver::IteratorObject> it(many->GetEntryIterator(leaf));
          ASSERT_EQ(std::u16string(it->GetName()), leaf);
          EXPECT_EQ(it->GetFileId(), listed[std::string("/many/") + name].first) << name;
        }
        // The name is a prefix of all 1500 names, so a lookup that compared only the shorter
        // length would wrongly find one.
        EXPECT_EQ(TestSupport::ErrorOf([&] { delete many->GetEntryIterator(u"entry-with-a-longer-name"); }).Code(),
                  Common::kErrFileNotFound);
        EXPECT_EQ(TestSupport::ErrorOf([&] { delete top->OpenFile(u"dir"); }).Code(), Common::kErrFileOpen);
        EXPECT_EQ(TestSupport::ErrorOf([&] { top->LookupDirectory(u"small.txt"); }).Code(), Common::kErrFileOpen);
      }
      // The file past 4 GiB: its head, a stretch of its hole, and its tail.
      const uint64_t offsets[] = {0, 4000, 1ull << 32, kBigOffset - 100, kBigOffset + 5000};
      // In order: the head running into the hole, a range crossing the data's end at 4096, a range
      // wholly in the hole where a 32-bit offset would wrap to 0, 100 bytes of hole followed by
      // data, and a range with only 5000 of its 9000 bytes before the end.
      for (uint64_t at : offsets)
        EXPECT_EQ(ReadRange(*root, "/big-sparse", at, 9000), SourceRange("/big-sparse", at, 9000)) << at;
      // Times against the words debugfs shows, decoded by the format's rule.
      for (const std::string path : {"/t2040", "/t1960"}) {
        uint32_t low = 0, extra = 0;
        bool hasExtra = false;
        ASSERT_TRUE(DebugfsTime(image, path, "mtime", &low, &extra, &hasExtra)) << path;
        int64_t seconds = static_cast<int32_t>(low);
        // The extra word's low two bits count steps of 2^32 seconds, and its other 30 bits are
        // nanoseconds. For 2040 the low word reads as -2085978496, and one step brings it to
        // 2208988800.
        if (hasExtra) seconds += static_cast<int64_t>(extra & 3) << 32;
        const int64_t ms = seconds * 1000 + static_cast<int64_t>((extra >> 2) / 1000000);
        EXPECT_EQ(static_cast<int64_t>(seen[path].mtime), ms) << path;
        if (hasExtra) {
          struct stat st {};
          lstat((Source() + path).c_str(), &st);
          EXPECT_EQ(static_cast<int64_t>(seen[path].mtime), static_cast<int64_t>(st.st_mtime) * 1000) << path;
        } else if (path == "/t2040") {
          // Without the extra field the low word alone gives a time before 2038.
          EXPECT_LT(static_cast<int64_t>(seen[path].mtime), 2147483648000ll);
        }
      }
    });
  }
}

}  // namespace
