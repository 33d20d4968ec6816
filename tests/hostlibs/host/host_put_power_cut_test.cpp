// Power cuts over put onto an existing file, on a device that caches writes
// until a flush: the host's own replace (the copy written under a spare
// name, flushed, then switched in) runs over the engine's driver of each
// kind, cut after every write and with every subset of the writes between
// two flushes landed. The path must then read exactly the old or exactly
// the new bytes through the kind's own tool and through the engine, and
// the checker may find only what a cut may leave: on ext a link count one
// too high or an unattached inode with its bits and counts, on FAT lost
// clusters and a wrong free count, on HFS+ a free count and a file count
// off (7-Zip reads the volume with the count mended, as the checker would
// leave it), never blocks of two files; ntfsfix finds nothing.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/entry_requests.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"
#include "hostlibs/host/file_replace.h"
#include "hostlibs/host/file_tree_walk.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/hostlibs/host/hfsplus_fork_check.h"
#include "tests/hostlibs/host/host_put_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace PutPowerCut {
namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

using PutTest::Random;
using PutTest::WriteLocal;

uint32_t NextCacheKey() {
  static uint32_t key = 0x9B710000;
  return ++key;
}

// The volume over `device` through the probe, as the plug-in mounts it.
std::unique_ptr<rio_dir> MountRoot(Fdisk::SimpleDisk* device, uint64_t sectors) {
  InstallExtfsDriver();
  InstallFATDriver();
  ntfs::InstallNTFSDriver();
  hfsplus::InstallHFSPlusDriver();
  FileSystemMountHandler* h = OpenFileSystemHandler(device, 0, sectors, NextCacheKey(), nullptr, nullptr, 0);
  if (!h) return nullptr;
  h->AddRef();
  std::unique_ptr<rio_dir> root(h->OpenRoot());
  ReleaseFileSystemHandler(h);
  return root;
}

std::string ReadAll(ri_file& f) {
  std::string data;
  std::vector<char> buffer(65536);
  for (;;) {
    uint32_t got = 0;
    f.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got);
    data.append(buffer.data(), got);
    if (f.HasError() || got == 0) break;
  }
  return data;
}

bool Flush(rio_dir& root, std::string& why) {
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  root.Control(request);
  if (!root.HasError()) return true;
  why = "flush: " + std::to_string(root.TakeError().Code());
  return false;
}

// What e2fsck -fn may report after a cut in a replace.
std::string ExtLeftovers(const std::string& image) { return ExtfsTest::CutLeftovers(image); }

struct Kind {
  const char* name;
  const char* file;  // the replaced file, from the root
};

// The file's folder, as names below the root, and its name there.
bool Split(const Kind& k, std::vector<std::u16string>& folder, std::u16string& leaf) {
  std::string why;
  if (!Host::SplitTreePath(k.file, folder, why) || folder.empty()) return false;
  leaf = folder.back();
  folder.pop_back();
  return true;
}

// The kind's volume in `image`, from its first sector on, holding `old` at
// the kind's path.
void MakeVolume(const Kind& k, const TestSupport::TempDir& dir, const std::string& image, const std::string& old) {
  const bool ext = std::string(k.name).rfind("ext", 0) == 0;
  const bool ntfs = std::string(k.name) == "ntfs";
  const bool hfs = std::string(k.name) == "hfsplus";
  std::vector<std::u16string> folder;
  std::u16string leaf;
  ASSERT_TRUE(Split(k, folder, leaf));
  if (ext) {
    const std::string src = dir / "src";
    std::filesystem::create_directories(src);
    WriteLocal(src + "/" + k.file, old);
    WriteLocal(src + "/keep", Random(3000, 3));
    // Without metadata checksums, which the engine only reads.
    std::vector<std::string> mkfs = {std::string("mkfs.") + k.name, "-b", "1024", "-d", src};
    if (k.name == std::string("ext4")) mkfs.insert(mkfs.end(), {"-O", "^metadata_csum"});
    ExtfsTest::Make(image, 4ull << 20, mkfs);
  } else if (hfs) {
    const std::string folder8 = Common::ToUtf8(folder.at(0)), leaf8 = Common::ToUtf8(leaf);
    // No tool here makes HFS+: the host formats a partition and puts the
    // old file there, and the partition becomes the image.
    const std::string disk = dir / "disk.img", sectors = "16384";
    const auto host = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", disk});
      return RunProgram(args);
    };
    ASSERT_EQ(RunProgram({"truncate", "-s", "10M", disk}).status, 0);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", disk}, "label: dos\n").status, 0);
    RunResult r = host({"create-volume", "--disk", "0", "--start", "2048", "--size", sectors, "--fs", "hfsplus",
                        "--label", "PUT", "--commit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Enough names beside it that the catalog spreads over several leaf
    // nodes, the spare name's and the old file's apart.
    const std::string tree = dir / "tree";
    std::filesystem::create_directories(tree);
    for (int i = 0; i < 60; ++i) WriteLocal(tree + "/filler " + std::to_string(100 + i), Random(10, 10 + i));
    WriteLocal(tree + "/" + leaf8, old);
    r = host({"put", "--disk", "0", "--partition", "1", tree, "/" + folder8, "-R", "--commit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(RunProgram({"dd", "if=" + disk, "of=" + image, "bs=512", "skip=2048", "count=" + sectors, "status=none"})
                  .status,
              0);
  } else if (ntfs) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "8M", image}).status, 0);
    ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", "0", "-H", "0", "-S", "0", image}).status, 0);
    const std::string local = dir / "old.bin";
    WriteLocal(local, old);
    ASSERT_EQ(RunProgram({"ntfscp", "-f", image, local, k.file}).status, 0);
  } else {
    const std::string bits = std::string(k.name).substr(3);
    FatTest::MakeFat(image, {"-F", bits, "-s", "1"}, bits == "32" ? 34000 : 8000);
    const std::string local = dir / k.file;
    WriteLocal(local, old);
    ASSERT_EQ(FatTest::Mtools("mcopy", image, {local, "::/"}).status, 0);
  }
}

// The NTFS driver's clock during a run: the same start for every run, a
// millisecond later at each reading.
struct TickingClock {
  static uint64_t Read() { return ntfs::MsToFileTime(kStart + ticks++); }
  static constexpr uint64_t kStart = 1800000000000ull;
  static inline uint64_t ticks = 0;
};
struct ClockScope {
  explicit ClockScope(bool on) {
    if (on) ntfs::SetFileTimeClock(&TickingClock::Read);
  }
  ~ClockScope() { ntfs::SetFileTimeClock(nullptr); }
};

class HostPutPowerCut : public ::testing::TestWithParam<Kind> {};

TEST_P(HostPutPowerCut, ThePathReadsTheOldOrTheNewFileAtEveryCut) {
  const Kind k = GetParam();
  const bool ext = std::string(k.name).rfind("ext", 0) == 0;
  const bool ntfs = std::string(k.name) == "ntfs";
  const bool hfs = std::string(k.name) == "hfsplus";
  TestSupport::TempDir dir("put-power");
  const std::string image = dir / "cut.img";
  std::vector<std::u16string> folder;
  std::u16string leaf;
  ASSERT_TRUE(Split(k, folder, leaf));
  // On NTFS a copy stamped within the millisecond of the old time leaves
  // its times as they were, one record write fewer: every run reads a
  // clock that starts at the same time and ticks a millisecond a reading.
  const std::string old = Random(5000, 1), fresh = Random(7300, 2);
  const ClockScope clockScope(ntfs);
  const std::string source = dir / "new.bin";
  WriteLocal(source, fresh);
  MakeVolume(k, dir, image, old);
  if (HasFatalFailure()) return;
  const uint64_t sectors = FatTest::FileBytes(image) / 512;

  TestSupport::PowerCutEdit edit;
  edit.name = std::string("put over ") + k.file;
  edit.image = image;
  edit.writeCache = true;
  // A long run of writes between two flushes is the copy's data going to
  // blocks nothing names yet (how the cache splits it into writes varies
  // from run to run): cut before it and after it, not inside it.
  edit.pick = [](const std::vector<TestSupport::PowerCutDisk::Write>& writes, const std::vector<size_t>& barriers) {
    std::vector<TestSupport::CutPick> picks(writes.size(), TestSupport::CutPick::kCutAndSubsets);
    size_t begin = 0;
    for (size_t end : barriers) {
      if (end > begin && end - begin > TestSupport::kMaxSubsetWrites) {
        picks[begin] = TestSupport::CutPick::kCut;
        for (size_t k = begin + 1; k < end; ++k) picks[k] = TestSupport::CutPick::kSkip;
      }
      begin = end;
    }
    return picks;
  };
  // One buffer for every run: the drivers write a whole-cluster piece from
  // a sector-aligned buffer straight to the device and any other through
  // the cache, so a buffer whose alignment changes from run to run (as the
  // allocator's state does) changes the writes.
  std::vector<char> buffer(size_t{1} << 20);
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    TickingClock::ticks = 0;
    std::unique_ptr<rio_dir> root = MountRoot(device.get(), sectors);
    if (!root) return "not mounted";
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "no source";
    std::string why;
    std::unique_ptr<rio_dir> parent = Host::OpenTreeDirectory(*root, folder, why);
    if (!parent) return close(fd), why;
    Host::ReplacedEntry replaced;
    const auto flush = [&](std::string& failed) { return Flush(*root, failed); };
    const bool done = Host::LookUpReplaced(*parent, leaf, k.file, replaced, why) &&
                      Host::ReplaceFile(*parent, leaf, replaced, fd, source, k.file, buffer, flush, why) &&
                      Flush(*root, why);
    close(fd);
    return done ? "" : why;
  };
  const auto label = [&](const char* reader, bool found, const std::string& data) {
    if (!found) return std::string(reader) + ": missing";
    if (data == old) return std::string(reader) + ": old";
    if (data == fresh) return std::string(reader) + ": new";
    return std::string(reader) + ": " + std::to_string(data.size()) + " other bytes";
  };
  const TestSupport::PowerCutReader tool{ext ? "debugfs" : ntfs ? "ntfs-3g" : hfs ? "7-Zip" : "mtools", [&](const std::string& img) {
    TestSupport::PartitionSet seen;
    RunResult r;
    if (ext) {
      r = RunProgram({"debugfs", "-R", std::string("cat /") + k.file, img});
      seen.insert(label("debugfs", r.err.find("not found") == std::string::npos, r.out));
      const std::string fsck = ExtLeftovers(img);
      seen.insert(fsck.empty() ? "e2fsck: what a cut may leave" : "e2fsck: " + fsck);
    } else if (hfs) {
      std::string bytes = TestSupport::FileBytes(img);
      const HfsForkCheck::Report forks = HfsForkCheck::Check(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      std::string found;
      for (const std::string& p : forks.problems)
        if (p.rfind("header freeBlocks ", 0) != 0) found += p + "\n";
      // 7-Zip refuses a volume whose header counts another number of files
      // than the catalog holds: between a record and the header that
      // counts it, on a volume carrying the in-use mark. It reads the
      // volume as the checker leaves it, with the count mended.
      std::string read = img;
      const uint32_t attributes = Common::GetBE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 1024 + 4);
      const uint32_t counted = Common::GetBE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 1024 + 32);
      if (counted != forks.files.size()) {
        if ((attributes & 0x900) != 0x800) found += "file count off on a volume without the in-use mark\n";
        Common::PutBE32(reinterpret_cast<uint8_t*>(&bytes[1024 + 32]), static_cast<uint32_t>(forks.files.size()));
        read = img + ".mended";
        WriteLocal(read, bytes);
      }
      r = RunProgram({"7z", "x", "-so", "-thfs", read, std::string("PUT/") + k.file});
      seen.insert(label("7z", r.status == 0 && !r.out.empty(), r.out));
      const RunResult t = RunProgram({"7z", "t", "-thfs", read});
      if (t.status != 0 || t.out.find("Everything is Ok") == std::string::npos) found += "7z t: " + t.out + t.err;
      seen.insert(found.empty() ? "HFS+ forks: what a cut may leave" : "HFS+ forks: " + found);
    } else if (ntfs) {
      r = RunProgram({"ntfscat", img, std::string("/") + k.file});
      seen.insert(label("ntfscat", r.status == 0, r.out));
      const RunResult fix = RunProgram({"ntfsfix", "-n", img});
      const bool sound = fix.status == 0 && fix.out.find("processed successfully") != std::string::npos &&
                         fix.out.find("corrected") == std::string::npos &&
                         (fix.out + fix.err).find("rror") == std::string::npos;
      seen.insert(sound ? "ntfsfix: sound" : "ntfsfix: " + fix.out + fix.err);
    } else {
      r = FatTest::Mtools("mcopy", img, {std::string("::/") + k.file, "-"});
      seen.insert(label("mcopy", r.status == 0, r.out));
      const std::string fsck = FatTest::FsckAfterCut(img);
      seen.insert(fsck.empty() ? "fsck.fat: what a cut may leave" : "fsck.fat: " + fsck);
    }
    return seen;
  }};
  const TestSupport::PowerCutReader engine{"engine", [&](const std::string& img) {
    TestSupport::FileSimpleDisk disk(img, 512, false);
    std::unique_ptr<rio_dir> root = MountRoot(&disk, sectors);
    if (!root) return TestSupport::PartitionSet{"engine: not mounted"};
    std::string failed;
    std::unique_ptr<rio_dir> parent = Host::OpenTreeDirectory(*root, folder, failed);
    if (!parent) return TestSupport::PartitionSet{"engine: " + failed};
    std::unique_ptr<ri_file> f(parent->OpenFile(leaf.c_str(), false));
    if (!f) return TestSupport::PartitionSet{label("engine", false, "")};
    return TestSupport::PartitionSet{label("engine", true, ReadAll(*f))};
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {tool, engine});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 2u) << report.Writes();
  // The old file's name never read as nothing, nor as another file.
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
}

// The request switches one file for another and nothing else: a folder on
// either side, a missing name, the same name twice, a path or an open old
// file are refused with nothing changed (on NTFS a name with a short
// partner is answered as not supported); then the switch itself.
TEST_P(HostPutPowerCut, OnlyAFileTakesTheNameOfAnother) {
  const Kind k = GetParam();
  TestSupport::TempDir dir("put-refuse");
  const std::string image = dir / "refuse.img";
  const std::string old = Random(5000, 1), fresh = Random(3000, 2);
  MakeVolume(k, dir, image, old);
  if (HasFatalFailure()) return;
  std::vector<std::u16string> folder;
  std::u16string leaf;
  ASSERT_TRUE(Split(k, folder, leaf));
  TestSupport::FileSimpleDisk disk(image, 512, true);
  std::unique_ptr<rio_dir> root = MountRoot(&disk, FatTest::FileBytes(image) / 512);
  ASSERT_TRUE(root);
  std::string why;
  std::unique_ptr<rio_dir> parent = Host::OpenTreeDirectory(*root, folder, why);
  ASSERT_TRUE(parent) << why;
  const std::u16string spare = u"spare.bin", sub = u"Sub";
  {
    std::unique_ptr<rio_file> f(parent->CreateFile(spare.c_str(), false, nullptr));
    ASSERT_TRUE(f);
    uint32_t done = 0;
    f->Write(fresh.data(), static_cast<uint32_t>(fresh.size()), done);
    f->Flush();
    ASSERT_FALSE(f->HasError());
    ASSERT_EQ(done, fresh.size());
  }
  parent->CreateDirectory(sub.c_str(), nullptr);
  ASSERT_FALSE(parent->HasError());
  const auto replace = [&](const std::u16string& name, const std::u16string& replaced) {
    ReplaceRequest request{ControlCode('R', 'P', 'L', 'C'), 0, name.c_str(), replaced.c_str()};
    parent->Control(&request);
    return parent->TakeError().Code();
  };
  const auto read = [&](const std::u16string& name) {
    std::unique_ptr<ri_file> f(parent->OpenFile(name.c_str(), false));
    if (!f) return parent->TakeError(), std::string("missing");
    return ReadAll(*f);
  };
  EXPECT_NE(replace(sub, leaf), 0u);
  EXPECT_NE(replace(spare, sub), 0u);
  EXPECT_NE(replace(u"missing.bin", leaf), 0u);
  EXPECT_NE(replace(leaf, leaf), 0u);
  EXPECT_NE(replace(u"Sub/spare.bin", leaf), 0u);
  {
    std::unique_ptr<ri_file> open(parent->OpenFile(leaf.c_str(), false));
    ASSERT_TRUE(open);
    EXPECT_NE(replace(spare, leaf), 0u);
  }
  if (std::string(k.name) == "ntfs") {
    // A long name with a short partner stands in two index entries: no
    // switch in one step, which the host meets by deleting first.
    const std::u16string paired = u"Long Name File.bin";
    std::unique_ptr<rio_file> made(parent->CreateFile(paired.c_str(), false, nullptr));
    ASSERT_TRUE(made);
    made.reset();
    ShortNameRequest named{ControlCode('S', 'S', 'F', 'N'), 0, paired.c_str(), u"LONGNA~1.BIN"};
    parent->Control(&named);
    ASSERT_FALSE(parent->HasError());
    EXPECT_EQ(replace(spare, paired), Common::kErrNotSupported);
    EXPECT_EQ(read(paired), "");
  }
  EXPECT_TRUE(read(leaf) == old);
  EXPECT_TRUE(read(spare) == fresh);
  EXPECT_EQ(replace(spare, leaf), 0u);
  EXPECT_TRUE(read(leaf) == fresh);
  EXPECT_EQ(read(spare), "missing");
  EXPECT_TRUE(Flush(*parent, why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostPutPowerCut,
                         ::testing::Values(Kind{"ext4", "target.bin"}, Kind{"ext2", "target.bin"},
                                           Kind{"fat16", "Target File.bin"}, Kind{"fat32", "Target File.bin"},
                                           Kind{"ntfs", "Target File.bin"}, Kind{"hfsplus", "Folder/Target File.bin"}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace PutPowerCut
