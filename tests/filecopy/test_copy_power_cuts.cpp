// Power cuts over a tree copy into an ext4 and a FAT volume, as copy-files
// runs it: the source's contents copied into the target's root through the
// drivers, then the target flushed. Cut after every write, the target must
// read, through the file system's own tools, as its old tree plus whole
// new entries: a file replaced through a temporary name reads old or new,
// never part of either; entries not yet copied and a leftover "*.TMP" name
// may be missing or present. The checker may find only what a cut leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "filecopy/tree_copy.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using TestSupport::RunProgram;

uint32_t NextKey() {
  static uint32_t key = 0x7C0F0000;
  return ++key;
}

// The root of the volume on `device` as the plug-in mounts it: through the
// probe, which picks the driver.
std::unique_ptr<rio_dir> MountRoot(Fdisk::SimpleDisk* device, uint64_t sectors) {
  InstallExtfsDriver();
  InstallFATDriver();
  FileSystemMountHandler* h = OpenFileSystemHandler(device, 0, sectors, NextKey(), nullptr, nullptr, 0);
  if (!h) return nullptr;
  h->AddRef();
  std::unique_ptr<rio_dir> root(h->OpenRoot());
  ReleaseFileSystemHandler(h);
  return root;
}

void WriteLocal(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + i / 509) & 0xFF);
  return out;
}

// The copy's temporary names: eight units of its alphabet and ".TMP".
bool IsTemporaryName(const std::string& name) {
  static const std::regex kTemporary("^[0-9A-V]{8}\\.TMP$", std::regex::icase);
  return std::regex_match(name, kTemporary);
}

// One line per entry of a tree dumped into `folder`: path, kind, size and
// a hash of the bytes or the link's target.
TestSupport::PartitionSet Entries(const std::string& folder) {
  TestSupport::PartitionSet set;
  namespace fs = std::filesystem;
  if (!fs::exists(folder)) return set;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    const std::string path = it->path().string().substr(folder.size());
    if (name == "lost+found" || IsTemporaryName(name)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      set.insert(path + " link " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      set.insert(path + " directory");
    } else {
      const std::string bytes = TestSupport::FileBytes(it->path().string());
      set.insert(path + " file " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>()(bytes)));
    }
  }
  return set;
}

// What e2fsck -fn may say after a cut beside what any change may leave
// (see CutLeftovers): a directory count not yet raised, a new directory's
// inode not yet named by its parent (its ".." already names the parent).
std::string ExtAfterCut(const std::string& image) {
  static const std::vector<std::regex> more = {
      std::regex("^Directories count wrong for group #[0-9]+ .*"),
      std::regex("^Unconnected directory inode [0-9]+ \\(was in /\\)$"),
      std::regex("^'\\.\\.' in \\.\\.\\. \\([0-9]+\\) is / \\(2\\), should be <The NULL inode> \\(0\\)\\.$"),
  };
  return ExtfsTest::CutLeftovers(image, more);
}

struct Target {
  const char* name;
  bool ext;
};

class CopyPowerCuts : public ::testing::TestWithParam<Target> {};

TEST_P(CopyPowerCuts, TheTargetReadsItsOldTreePlusWholeNewEntries) {
  const Target t = GetParam();
  TestSupport::TempDir dir("copy-power");
  const std::string sourceImage = dir / "source.img", image = dir / "target.img";
  // The source: a new file, a file of a name the target holds, a folder
  // holding one; on ext also a link and extended attributes.
  const std::string sourceTree = dir / "source-tree", targetTree = dir / "target-tree";
  WriteLocal(sourceTree + "/fresh.bin", Pattern(5000, 1));
  WriteLocal(sourceTree + "/same.bin", Pattern(3000, 2));
  WriteLocal(sourceTree + "/folder/inner.txt", Pattern(1500, 3));
  WriteLocal(targetTree + "/same.bin", Pattern(4200, 4));
  WriteLocal(targetTree + "/keep.txt", Pattern(700, 5));
  if (t.ext) {
    ASSERT_EQ(0, RunProgram({"ln", "-s", "fresh.bin", sourceTree + "/link"}).status);
    ASSERT_EQ(0, RunProgram({"setfattr", "-n", "user.colour", "-v", "green", sourceTree + "/folder/inner.txt"}).status);
    ASSERT_EQ(0, RunProgram({"setfacl", "-m", "u:1234:rw", sourceTree + "/fresh.bin"}).status);
  }
  ExtfsTest::Make(sourceImage, 4ull << 20, {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum", "-d", sourceTree});
  if (t.ext) {
    ExtfsTest::Make(image, 4ull << 20, {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum", "-d", targetTree});
  } else {
    FatTest::MakeFat(image, {"-F", "16", "-s", "1"}, 8000);
    ASSERT_EQ(0, FatTest::Mtools("mcopy", image, {targetTree + "/same.bin", targetTree + "/keep.txt", "::/"}).status);
  }
  if (HasFatalFailure()) return;
  const uint64_t sectors = FatTest::FileBytes(image) / 512;
  TestSupport::FileSimpleDisk sourceDisk(sourceImage, 512, false);

  TestSupport::PowerCutEdit edit;
  edit.name = std::string("copy into ") + t.name;
  edit.image = image;
  // A device that holds every write until a flush: the copy answers
  // success only once its last flush covers them (on ext the whole batch).
  // Between two flushes any subset may have landed; a long segment is
  // sampled.
  edit.writeCache = true;
  edit.sampledSubsets = 40;
  edit.subsetSeed = 0x5EED;
  edit.pick = TestSupport::SampleLongSegments;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    std::unique_ptr<rio_dir> from = MountRoot(&sourceDisk, sourceDisk.SectorCount());
    std::unique_ptr<rio_dir> into = MountRoot(device.get(), sectors);
    if (!from || !into) return "not mounted";
    // As copy-files asks of its target: one batch up to the flush.
    uint32_t batch[4] = {ControlCode('B', 'T', 'C', 'H'), 0, 0, 0};
    into->Control(batch);
    into->TakeError();
    bool pending = false;
    const Common::Error e = Fdisk::Files::CopyDirectoryContents(from.get(), into.get(), pending, nullptr, 0);
    uint32_t flush[4] = {ControlCode('D', 'M', 'N', 'T'), 0, 0, 0};
    into->Control(flush);
    if (e.Failed()) return "copy: " + std::to_string(e.Code());
    if (into->HasError()) return "flush: " + std::to_string(into->TakeError().Code());
    return pending ? "a rename was left pending" : "";
  };
  // The uncut run leaves a clean volume with everything copied.
  edit.verify = [&](const std::string& img) -> std::string {
    if (!t.ext) {
      const std::string fsck = FatTest::FsckAfterCut(img);
      return fsck.empty() ? "" : "fsck.fat: " + fsck;
    }
    const std::string problems = ExtfsTest::FsckProblems(img);
    if (!problems.empty()) return "e2fsck: " + problems;
    const std::string listed = RunProgram({"debugfs", "-R", "ea_list /folder/inner.txt", img}).out +
                               RunProgram({"debugfs", "-R", "ea_list /fresh.bin", img}).out;
    if (listed.find("user.colour") == std::string::npos || listed.find("system.posix_acl_access") == std::string::npos)
      return "attributes missing: " + listed;
    return "";
  };
  int reads = 0;
  const TestSupport::PowerCutReader tool{t.ext ? "debugfs" : "mtools", [&](const std::string& img) {
    const std::string out = dir / ("read-" + std::to_string(++reads));
    std::filesystem::create_directories(out);
    TestSupport::PartitionSet seen;
    if (t.ext) {
      // A batch's journal is replayed first, as the kernel does before the
      // volume is read; nothing else is mended.
      const std::string replayed = out + ".img";
      std::filesystem::copy_file(img, replayed);
      const TestSupport::RunResult replay = RunProgram({"e2fsck", "-E", "journal_only", "-y", replayed});
      if (replay.status > 1) seen.insert("e2fsck journal replay: " + replay.out + replay.err);
      const std::string& img = replayed;
      RunProgram({"debugfs", "-R", "rdump / " + out, img});
      seen = Entries(out);
      // The attributes of every entry, one debugfs run for them all.
      std::string commands;
      for (const std::string& entry : seen) commands += "ea_list " + entry.substr(0, entry.find(' ')) + "\n";
      const std::string listed = RunProgram({"debugfs", "-f", "-", img}, commands).out;
      std::istringstream lines(listed);
      std::string line, at;
      while (std::getline(lines, line)) {
        if (line.rfind("debugfs: ea_list ", 0) == 0) at = line.substr(17);
        else if (line.rfind("  ", 0) == 0) seen.insert(at + " attribute" + line);
      }
      const std::string fsck = ExtAfterCut(img);
      seen.insert(fsck.empty() ? "e2fsck: what a cut may leave" : "e2fsck: " + fsck);
      std::filesystem::remove(replayed);
    } else {
      RunProgram({"mcopy", "-s", "-n", "-i", img, "::/*", out});
      seen = Entries(out);
      const std::string fsck = FatTest::FsckAfterCut(img);
      seen.insert(fsck.empty() ? "fsck.fat: what a cut may leave" : "fsck.fat: " + fsck);
    }
    std::filesystem::remove_all(out);
    return seen;
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {tool});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 4u) << report.Writes();
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
}

// An ext target batches a tree copy up to its flush: new files written
// under temporary names and renamed within their folder add no barriers of
// their own, so eight times the files costs about the same few barriers
// (4 KiB blocks: no folder grows; a growing one syncs once a block).
TEST(CopyBarriers, NewFilesIntoExtAddNoBarrierPerFile) {
  TestSupport::TempDir dir("copy-barriers");
  size_t barriers[2] = {0, 0};
  const size_t counts[2] = {8, 64};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(counts[run]);
    const std::string tree = dir / ("tree" + std::to_string(run)), sourceImage = dir / "source.img",
                      image = dir / "target.img";
    for (size_t i = 0; i < counts[run]; ++i) {
      WriteLocal(tree + "/f" + std::to_string(i), Pattern(700 + 97 * i, static_cast<unsigned>(i)));
      WriteLocal(tree + "/folder/file-with-a-longer-name-" + std::to_string(i), Pattern(300 + i, 9));
    }
    ExtfsTest::Make(sourceImage, 8ull << 20, {"mkfs.ext4", "-b", "4096", "-O", "^metadata_csum", "-d", tree});
    ExtfsTest::Make(image, 8ull << 20, {"mkfs.ext4", "-b", "4096", "-O", "^metadata_csum"});
    if (HasFatalFailure()) return;
    TestSupport::FileSimpleDisk sourceDisk(sourceImage, 512, false);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
    auto* recorder = new TestSupport::PowerCutDisk(file);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(recorder);
    {
      std::unique_ptr<rio_dir> from = MountRoot(&sourceDisk, sourceDisk.SectorCount());
      std::unique_ptr<rio_dir> into = MountRoot(device.get(), FatTest::FileBytes(image) / 512);
      ASSERT_TRUE(from && into);
      uint32_t batch[4] = {ControlCode('B', 'T', 'C', 'H'), 0, 0, 0};
      into->Control(batch);
      into->TakeError();
      bool pending = false;
      ASSERT_FALSE(Fdisk::Files::CopyDirectoryContents(from.get(), into.get(), pending, nullptr, 0).Failed());
      uint32_t flush[4] = {ControlCode('D', 'M', 'N', 'T'), 0, 0, 0};
      into->Control(flush);
      ASSERT_FALSE(into->TakeError().Failed());
    }
    barriers[run] = recorder->Barriers().size();
    EXPECT_EQ(ExtfsTest::FsckProblems(image), "");
    const std::string listed = RunProgram({"debugfs", "-R", "ls -l /folder", image}).out;
    EXPECT_NE(listed.find("file-with-a-longer-name-" + std::to_string(counts[run] - 1)), std::string::npos) << listed;
    EXPECT_EQ(listed.find(".TMP"), std::string::npos) << listed;
  }
  EXPECT_LE(barriers[1], barriers[0] + 8) << barriers[0] << " barriers for 16 files, " << barriers[1] << " for 128";
}

// Files the caller writes under spare names join the copy's last batch:
// on FAT they take their names with the copy's files under its barriers,
// none of their own; one whose name is taken, and every one on a target
// without the batch of renames, is left under its spare name for the
// caller. A failed join still puts the copied files in place and is the
// copy's answer.
TEST(CopyBarriers, FilesJoiningTheLastBatchShareItsBarriers) {
  const struct {
    const char* what;
    bool ext;
    bool joinFails;
    std::vector<bool> placed;  // loader.efi, taken.txt
  } rows[] = {
      {"FAT32: named with the batch but for the taken name", false, false, {true, false}},
      {"ext4: no batch of renames, both left for the caller", true, false, {false, false}},
      {"FAT32: a failed join", false, true, {}},
  };
  const std::string loader = Pattern(9000, 7), other = Pattern(1200, 8), old = Pattern(600, 9);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::TempDir dir("copy-join");
    const std::string tree = dir / "tree", sourceImage = dir / "source.img";
    WriteLocal(tree + "/bootmgfw.efi", Pattern(20000, 1));
    WriteLocal(tree + "/en-US/bootmgfw.efi.mui", Pattern(3000, 2));
    ExtfsTest::Make(sourceImage, 4ull << 20, {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum", "-d", tree});
    WriteLocal(dir / "target-tree/T/keep", "");
    WriteLocal(dir / "target-tree/Side/taken.txt", old);
    if (HasFatalFailure()) return;
    TestSupport::FileSimpleDisk sourceDisk(sourceImage, 512, false);
    // Once with the caller's files, once without: the barriers both take.
    size_t barriers[2] = {0, 0};
    for (int joining = 1; joining >= 0; --joining) {
      const std::string image = dir / ("target" + std::to_string(joining) + ".img");
      if (row.ext) {
        ExtfsTest::Make(image, 8ull << 20,
                        {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum", "-d", dir / "target-tree"});
      } else {
        FatTest::MakeFat(image, {"-F", "32", "-s", "1"}, 40000);
        ASSERT_EQ(0, FatTest::Mtools("mcopy", image, {"-s", dir / "target-tree/T", dir / "target-tree/Side", "::/"})
                         .status);
      }
      if (HasFatalFailure()) return;
      const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
      auto* recorder = new TestSupport::PowerCutDisk(file);
      const Fdisk::WiseObject<Fdisk::SimpleDisk> device(recorder);
      std::vector<Fdisk::Files::BatchedFile> joined;
      Common::Error e;
      {
        std::unique_ptr<rio_dir> from = MountRoot(&sourceDisk, sourceDisk.SectorCount());
        std::unique_ptr<rio_dir> into = MountRoot(device.get(), FatTest::FileBytes(image) / 512);
        ASSERT_TRUE(from && into);
        std::unique_ptr<rio_dir> target(into->OpenDirectory(u"T")), side(into->OpenDirectory(u"Side"));
        ASSERT_TRUE(target && side);
        const std::u16string sep(1, into->GetSeparator());
        const Fdisk::Files::BatchJoin join = [&](std::vector<Fdisk::Files::BatchedFile>& files) {
          if (!joining) return Common::Error();
          for (const auto& made : {std::make_pair(u"loader.efi", &loader), std::make_pair(u"taken.txt", &other)}) {
            const std::u16string name(made.first), spare = name + u".new";
            std::unique_ptr<ro_file> created(side->CreateFile(spare.c_str(), false, nullptr));
            if (!created) return side->TakeError();
            uint32_t put = 0;
            created->Write(made.second->data(), static_cast<uint32_t>(made.second->size()), put);
            if (created->LastError().Failed()) return created->LastError();
            Fdisk::Files::BatchedFile joinedFile;
            joinedFile.temporary = u"Side" + sep + spare;
            joinedFile.name = u"Side" + sep + name;
            files.push_back(joinedFile);
            if (row.joinFails) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
          }
          return Common::Error();
        };
        bool pending = false;
        e = Fdisk::Files::CopyDirectoryContentsJoined(from.get(), *into, u"T", target.get(), join, joined, pending,
                                                      nullptr, 0);
        EXPECT_FALSE(pending);
        target.reset();
        side.reset();
        uint32_t flush[4] = {ControlCode('D', 'M', 'N', 'T'), 0, 0, 0};
        into->Control(flush);
        ASSERT_FALSE(into->TakeError().Failed());
      }
      barriers[joining] = recorder->Barriers().size();
      // Every file read here holds bytes: debugfs prints none for a missing one.
      const auto read = [&](const std::string& path) {
        const TestSupport::RunResult r =
            row.ext ? RunProgram({"debugfs", "-R", "cat /" + path, image})
                    : FatTest::Mtools("mtype", image, {"::/" + path});
        return r.status == 0 && !r.out.empty() ? r.out : std::string("(missing)");
      };
      // The copy's files stand under their names whatever the join did.
      EXPECT_EQ(read("T/bootmgfw.efi"), Pattern(20000, 1));
      EXPECT_EQ(read("T/en-US/bootmgfw.efi.mui"), Pattern(3000, 2));
      if (row.ext) {
        EXPECT_EQ(ExtfsTest::FsckProblems(image), "");
      } else {
        const TestSupport::RunResult fsck = RunProgram({"fsck.fat", "-n", image});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
      }
      if (!joining) continue;
      if (row.joinFails) {
        EXPECT_EQ(e.Code(), Common::kErrFileWrite);
        EXPECT_EQ(read("Side/loader.efi"), "(missing)");
        EXPECT_EQ(read("Side/loader.efi.new"), loader) << "the caller's to remove";
        continue;
      }
      ASSERT_FALSE(e.Failed()) << e.Code();
      ASSERT_EQ(joined.size(), row.placed.size());
      for (size_t k = 0; k < joined.size(); ++k) EXPECT_EQ(joined[k].placed, row.placed[k]) << k;
      EXPECT_EQ(read("Side/loader.efi"), row.placed[0] ? loader : "(missing)");
      EXPECT_EQ(read("Side/loader.efi.new"), row.placed[0] ? "(missing)" : loader);
      EXPECT_EQ(read("Side/taken.txt"), old);
      EXPECT_EQ(read("Side/taken.txt.new"), other);
    }
    if (!row.ext && !row.joinFails) EXPECT_EQ(barriers[1], barriers[0]);
  }
}

// A file copied from FAT to FAT is read and written in pieces of up to a
// mebibyte, not one request per stream piece: its 4 MiB and the tables and
// folders it changes take a quarter of the 256 requests each way that
// 16 KiB pieces would.
TEST(CopyBarriers, AFileMovesBetweenFatVolumesInLargeRequests) {
  TestSupport::TempDir dir("copy-requests");
  const std::string local = dir / "big.bin", sourceImage = dir / "source.img", image = dir / "target.img";
  const std::string bytes = Pattern(4u << 20, 3);
  WriteLocal(local, bytes);
  for (const std::string& made : {sourceImage, image}) FatTest::MakeFat(made, {"-F", "32", "-s", "1"}, 40000);
  ASSERT_EQ(0, FatTest::Mtools("mcopy", sourceImage, {local, "::/big.bin"}).status);
  if (HasFatalFailure()) return;
  TestSupport::FileSimpleDisk sourceDisk(sourceImage, 512, false), targetDisk(image, 512, true);
  {
    std::unique_ptr<rio_dir> from = MountRoot(&sourceDisk, sourceDisk.SectorCount());
    std::unique_ptr<rio_dir> into = MountRoot(&targetDisk, targetDisk.SectorCount());
    ASSERT_TRUE(from && into);
    sourceDisk.ClearRequests();
    bool pending = false;
    ASSERT_FALSE(Fdisk::Files::CopyDirectoryContents(from.get(), into.get(), pending, nullptr, 0).Failed());
    uint32_t flush[4] = {ControlCode('D', 'M', 'N', 'T'), 0, 0, 0};
    into->Control(flush);
    ASSERT_FALSE(into->TakeError().Failed());
  }
  const auto count = [](const TestSupport::FileSimpleDisk& disk, Fdisk::DiskOp op) {
    size_t n = 0;
    for (const auto& request : disk.Requests()) n += request.op == op ? 1 : 0;
    return n;
  };
  EXPECT_LE(count(sourceDisk, Fdisk::DiskOp::Read), 64u);
  EXPECT_LE(count(targetDisk, Fdisk::DiskOp::Write), 64u);
  EXPECT_EQ(FatTest::Mtools("mtype", image, {"::/big.bin"}).out, bytes);
  const TestSupport::RunResult fsck = RunProgram({"fsck.fat", "-n", image});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

INSTANTIATE_TEST_SUITE_P(Targets, CopyPowerCuts, ::testing::Values(Target{"ext4", true}, Target{"fat16", false}),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
