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
// leave it), never blocks of two files; ntfsfix finds nothing. The same
// over vfs-put through the file-management add-on into an ext4 volume that
// "avfs:/dmx" reaches.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdio>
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
#include "component/diskmanager/disk_manager_ex.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/entry_requests.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file_object.h"
#include "hostlibs/host/file_replace.h"
#include "hostlibs/host/file_tree_walk.h"
#include "hostlibs/host/vfs_put.h"
#include "mount/unixtree/dmx_provider.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/hostlibs/host/hfsplus_fork_check.h"
#include "tests/hostlibs/host/host_put_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"
#include "tests/support/volume_root.h"
#include "vfs/addon/addon.h"
#include "vfs/provider_registry.h"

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
  return TestSupport::MountVolumeRoot(device, sectors, NextCacheKey());
}

// A long run of writes between two flushes is a copy's data going to
// blocks nothing names yet (how the cache splits it into writes varies from
// run to run): cut before it and after it, not inside it.
std::vector<TestSupport::CutPick> CutAroundLongRuns(const std::vector<TestSupport::PowerCutDisk::Write>& writes,
                                                    const std::vector<size_t>& barriers) {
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
  edit.pick = CutAroundLongRuns;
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

// vfs-put into a file of an ext4 volume reached through "avfs:/dmx": the
// host's write (the first chunk setting the size, the writer's barrier
// last) through the file-management add-on's manager, the volume mounted by
// the engine's driver. After every cut the file reads its old bytes or its
// new ones (a cut before the barrier may lose the new), the file beside it
// keeps its bytes, and e2fsck finds only what a cut may leave.
const char16_t kView[] = u"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const char16_t kVolume[] = u"11223344-5566-4778-899a-abbccddeeff0";

// The disk manager's part: the one volume, already mounted.
class ImageMounter : public DiskManagementEx::DiskManagerMounter {
 public:
  explicit ImageMounter(std::unique_ptr<rio_dir> root) : root_(root.release()) {}
  Common::Error Mount(const DiskManagementEx::View&, const Common::Guid&, uint32_t,
                      boost::shared_ptr<rio_dir>& root) override {
    root = root_;
    return Common::Error();
  }

 private:
  boost::shared_ptr<rio_dir> root_;
};

class Providers : public FileManagement::Addon::VfsProviderSink {
 public:
  void Add(const boost::shared_ptr<FileManagement::Addon::VfsProvider>& provider) override {
    if (provider->GetPrefix() == u"avfs:/dmx") dmx = provider;
  }
  boost::shared_ptr<FileManagement::Addon::VfsProvider> dmx;
};

class NoCredentials : public FileManagement::Addon::CredentialsSource {
 public:
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override { return {}; }
};

// vfs-put of `source` to the dmx URI through the add-on, with `mounter`
// serving the volume; "" or what failed.
std::string PutThroughDmx(ImageMounter& mounter, const std::string& source, const std::u16string& uri) {
  std::unique_ptr<FileManagement::VFSProvider> previous =
      FileManagement::RegisterDmxProvider(FileManagement::VfsProviderRegistry::Instance(), &mounter, nullptr);
  std::string why;
  {
    FileManagement::Addon::VfsAddonImpl addon;
    Providers providers;
    addon.EnumerateProviders(providers);
    boost::shared_ptr<FileManagement::Addon::Vfs> vfs;
    boost::shared_ptr<FileManagement::Addon::VfsManager> manager;
    Common::Error failed = providers.dmx ? providers.dmx->CreateVfs(boost::make_shared<NoCredentials>(), vfs)
                                         : Common::Error(0, Common::kErrFileOpen, u"no dmx provider");
    if (!failed.Failed()) failed = vfs->CreateManager(manager);
    if (!failed.Failed()) {
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(source.c_str(), "rb"), std::fclose);
      failed = in ? Host::PutThroughManager(*manager, uri, in.get(), source, false)
                  : Common::Error(0, Common::kErrFileOpen, u"no source");
    }
    if (failed.Failed()) why = "vfs-put: " + std::to_string(failed.Code()) + " " + Common::ToUtf8(failed.Text());
  }
  // The provider of the process goes back as it was.
  (void)FileManagement::VfsProviderRegistry::Instance().Register(u"avfs:/dmx", previous.release(), 1);
  return why;
}

TEST(VfsPutPowerCut, TheFileReadsOldOrNewAndItsNeighbourIsKeptAtEveryCut) {
  TestSupport::TempDir dir("vfs-put-power");
  const std::string image = dir / "cut.img", src = dir / "src", source = dir / "new.bin";
  // More than one chunk of the writer, so the put is several writes.
  const std::string old = PutTest::Random(5000, 1), fresh = PutTest::Random(Host::kVfsChunk + 6000, 2);
  const std::string keep = PutTest::Random(3000, 3);
  std::filesystem::create_directories(src);
  PutTest::WriteLocal(src + "/target", old);
  PutTest::WriteLocal(src + "/keep", keep);
  PutTest::WriteLocal(source, fresh);
  // Without metadata checksums, which the engine only reads.
  ExtfsTest::Make(image, 8ull << 20, {"mkfs.ext4", "-b", "1024", "-O", "^metadata_csum", "-d", src});
  if (HasFatalFailure()) return;
  const uint64_t sectors = std::filesystem::file_size(image) / 512;
  const std::u16string uri = FileManagement::WriteDmxUri(kView, kVolume, u"", u"", u"/target");

  TestSupport::PowerCutEdit edit;
  edit.name = "vfs-put into avfs:/dmx";
  edit.image = image;
  edit.writeCache = true;
  edit.pick = CutAroundLongRuns;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    std::unique_ptr<rio_dir> root = MountRoot(device.get(), sectors);
    if (!root) return "not mounted";
    ImageMounter mounter(std::move(root));
    return PutThroughDmx(mounter, source, uri);
  };
  const auto label = [&](const std::string& reader, const std::string& name, bool found, const std::string& data) {
    const std::string& before = name == "target" ? old : keep;
    if (!found) return reader + " " + name + ": missing";
    if (data == before) return reader + " " + name + ": old";
    if (name == "target" && data == fresh) return reader + " " + name + ": new";
    return reader + " " + name + ": " + std::to_string(data.size()) + " other bytes";
  };
  const TestSupport::PowerCutReader tool{"debugfs", [&](const std::string& img) {
    TestSupport::PartitionSet seen;
    for (const char* name : {"target", "keep"}) {
      const TestSupport::RunResult r = RunProgram({"debugfs", "-R", std::string("cat /") + name, img});
      seen.insert(label("debugfs", name, r.err.find("not found") == std::string::npos, r.out));
    }
    const std::string fsck = ExtfsTest::CutLeftovers(img);
    seen.insert(fsck.empty() ? "e2fsck: what a cut may leave" : "e2fsck: " + fsck);
    return seen;
  }};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {tool});
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 2u) << report.Writes();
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
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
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
