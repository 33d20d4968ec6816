// Power cuts over put onto an existing file, on a device that caches writes
// until a flush: the host's own replace (the copy written under a spare
// name, flushed, then switched in) runs over the engine's driver of each
// kind, cut after every write and with every subset of the writes between
// two flushes landed. The path must then read exactly the old or exactly
// the new bytes through the kind's own tool and through the engine, and
// the checker may find only what a cut may leave: on ext a link count one
// too high or an unattached inode with its bits and counts, on FAT lost
// clusters and a wrong free count, never clusters of two files.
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

#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "hostlibs/host/file_replace.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/hostlibs/host/host_put_support.h"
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
  FileSystemMountHandler* h = OpenFileSystemHandler(device, 0, sectors, NextCacheKey(), nullptr, nullptr, 0);
  if (!h) return nullptr;
  h->AddRef();
  std::unique_ptr<rio_dir> root(h->OpenRoot());
  ReleaseFileSystemHandler(h);
  return root;
}

bool Flush(rio_dir& root, std::string& why) {
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  root.Control(request);
  if (!root.HasError()) return true;
  why = "flush: " + std::to_string(root.TakeError().Code());
  return false;
}

// What e2fsck -fn may report after a cut in a replace.
std::string ExtLeftovers(const std::string& image) {
  static const std::vector<std::regex> allowed = {
      std::regex("^(Block|Inode) bitmap differences: .*"),
      std::regex("^Fix\\? no$"),
      std::regex("^Free (blocks|inodes) count wrong.*"),
      std::regex("^Inode [0-9]+ ref count is [0-9]+, should be [0-9]+\\.  Fix\\? no$"),
      std::regex("^Unattached (zero-length )?inode [0-9]+.*"),
      std::regex("^Connect to /lost\\+found\\? no$"),
      std::regex("^Padding at end of (block|inode) bitmap is not set\\..*"),
      std::regex(".*\\*\\*\\*\\*\\* WARNING: Filesystem still has errors \\*\\*\\*\\*\\*.*"),
      std::regex("^\\s*$"),
  };
  std::istringstream in(ExtfsTest::FsckProblems(image));
  std::string line, out;
  while (std::getline(in, line)) {
    bool ok = false;
    for (const std::regex& r : allowed) ok = ok || std::regex_match(line, r);
    if (!ok) out += line + "\n";
  }
  return out;
}

struct Kind {
  const char* name;
  const char* file;  // the replaced file, in the root
};

class HostPutPowerCut : public ::testing::TestWithParam<Kind> {};

TEST_P(HostPutPowerCut, ThePathReadsTheOldOrTheNewFileAtEveryCut) {
  const Kind k = GetParam();
  const bool ext = std::string(k.name).rfind("ext", 0) == 0;
  TestSupport::TempDir dir("put-power");
  const std::string image = dir / "cut.img";
  const std::string old = Random(5000, 1), fresh = Random(7300, 2);
  const std::string source = dir / "new.bin";
  WriteLocal(source, fresh);
  if (ext) {
    const std::string src = dir / "src";
    std::filesystem::create_directories(src);
    WriteLocal(src + "/" + k.file, old);
    WriteLocal(src + "/keep", Random(3000, 3));
    // Without metadata checksums, which the engine only reads.
    std::vector<std::string> mkfs = {std::string("mkfs.") + k.name, "-b", "1024", "-d", src};
    if (k.name == std::string("ext4")) mkfs.insert(mkfs.end(), {"-O", "^metadata_csum"});
    ExtfsTest::Make(image, 4ull << 20, mkfs);
  } else {
    const std::string bits = std::string(k.name).substr(3);
    FatTest::MakeFat(image, {"-F", bits, "-s", "1"}, bits == "32" ? 34000 : 8000);
    const std::string local = dir / k.file;
    WriteLocal(local, old);
    ASSERT_EQ(FatTest::Mtools("mcopy", image, {local, "::/"}).status, 0);
  }
  const uint64_t sectors = FatTest::FileBytes(image) / 512;
  const std::u16string leaf = Common::ToUtf16(k.file);

  TestSupport::PowerCutEdit edit;
  edit.name = std::string("put over ") + k.file;
  edit.image = image;
  edit.writeCache = true;
  // The copy's data clusters between two flushes are cut one by one, not in
  // every subset: no reader looks at the spare name.
  edit.pick = [](const std::vector<TestSupport::PowerCutDisk::Write>& writes, const std::vector<size_t>& barriers) {
    std::vector<TestSupport::CutPick> picks(writes.size(), TestSupport::CutPick::kCutAndSubsets);
    size_t begin = 0;
    for (size_t end : barriers) {
      if (end > begin && end - begin > TestSupport::kMaxSubsetWrites) picks[begin] = TestSupport::CutPick::kCut;
      begin = end;
    }
    return picks;
  };
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    std::unique_ptr<rio_dir> root = MountRoot(device.get(), sectors);
    if (!root) return "not mounted";
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "no source";
    std::string why;
    Host::ReplacedEntry replaced;
    std::vector<char> buffer(size_t{1} << 20);
    const auto flush = [&](std::string& failed) { return Flush(*root, failed); };
    const bool done = Host::LookUpReplaced(*root, leaf, k.file, replaced, why) &&
                      Host::ReplaceFile(*root, leaf, replaced, fd, source, k.file, buffer, flush, why) &&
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
  const TestSupport::PowerCutReader tool{ext ? "debugfs" : "mtools", [&](const std::string& img) {
    TestSupport::PartitionSet seen;
    RunResult r;
    if (ext) {
      r = RunProgram({"debugfs", "-R", std::string("cat /") + k.file, img});
      seen.insert(label("debugfs", r.err.find("not found") == std::string::npos, r.out));
      const std::string fsck = ExtLeftovers(img);
      seen.insert(fsck.empty() ? "e2fsck: what a cut may leave" : "e2fsck: " + fsck);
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
    std::unique_ptr<ri_file> f(root->OpenFile(leaf.c_str(), false));
    if (!f) return TestSupport::PartitionSet{label("engine", false, "")};
    std::string data;
    std::vector<char> buffer(65536);
    for (;;) {
      uint32_t got = 0;
      f->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got);
      data.append(buffer.data(), got);
      if (f->HasError() || got == 0) break;
    }
    return TestSupport::PartitionSet{label("engine", true, data)};
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {tool, engine});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 2u) << report.Writes();
  // The old file's name never read as nothing, nor as another file.
  EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostPutPowerCut,
                         ::testing::Values(Kind{"ext4", "target.bin"}, Kind{"ext2", "target.bin"},
                                           Kind{"fat16", "Target File.bin"}, Kind{"fat32", "Target File.bin"}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace PutPowerCut
