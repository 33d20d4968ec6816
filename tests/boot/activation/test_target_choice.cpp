// The loader's volume chosen on sfdisk images read by the engine. For a
// BIOS loader on an ordinary machine a Windows system's volume comes first,
// on any disk, found by the detection the master installs (an XP stand-in:
// boot.ini, ntldr and a kernel on NTFS), then the first large
// Windows-family volume, then any; run from the maker's Linux media (a
// probe root whose /bin/quorvel links busybox), a Linux volume with a boot
// folder first, then any Linux one, then any, and no Windows system is
// asked for. The media answer is kept per process, so the rows of each
// answer run in a child of their own, which makes its images itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "boot/activation/activation_errors.h"
#include "boot/activation/loader_placement.h"
#include "boot/bootcfg/dir_delegate.h"
#include "boot/qir/os_detection.h"
#include "boot/workspace/workspace_wrappers.h"
#include "boot/workspace/zo2_computer_info.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/detect/windows_images.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace target_choice_test {
namespace {

using TestSupport::RunProgram;

constexpr uint64_t kSectors = 1000000;
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kSecond = 1004000;
// Room behind the last volume for a GPT's second copy.
constexpr uint64_t kTail = 6000;
// A second volume ending at the BIOS loader's last sector, and one past it.
constexpr uint64_t kAtLimit = 0x100000000ull - kSectors;
constexpr uint64_t kPastLimit = kAtLimit + 1;
// 195 MiB: less room than the loader asks for.
constexpr uint64_t kSmall = 400000;

enum class Kind { kExt4, kExt4Boot, kFat, kWindows };

struct Row {
  const char* name;
  bool linuxMedia;
  bool gpt;
  Kind first;
  uint64_t firstSectors;
  Kind second;
  int chosen;  // 1 the first volume, 2 the second, 0 none
  uint32_t uefi = 0;  // the placement's flag
  uint64_t secondStart = kSecond;
  uint64_t Total() const { return secondStart + kSectors + kTail; }
};

// The exit statuses of a child: its rows as expected, a row otherwise, no
// FUSE for ntfs-3g here.
constexpr int kAllAsExpected = 0;
constexpr int kSomeRowDiffers = 1;
constexpr int kNoFuse = 2;

// The roots the search opens, the directories opened as "." in them, and
// when each goes, in order.
using DirectoryLog = std::vector<std::string>;

class LoggedDirectory : public rio_dir_delegate {
 public:
  LoggedDirectory(rio_dir* target, DirectoryLog& log, std::string name)
      : rio_dir_delegate(target), log_(log), name_(std::move(name)) {
    log_.push_back("open " + name_);
  }
  ~LoggedDirectory() override { log_.push_back("close " + name_); }
  rio_dir* OpenDirectory(const char16_t* name) override {
    rio_dir* opened = rio_dir_delegate::OpenDirectory(name);
    if (opened == nullptr || std::u16string(name) != u".") return opened;
    return new LoggedDirectory(opened, log_, "copy of " + name_);
  }

 private:
  DirectoryLog& log_;
  std::string name_;
};

// A partition whose roots are logged; one that `pastLimit` names claims to
// end a sector past the BIOS loader's reach, which only the check after the
// copy is made refuses.
class LoggedPartition : public qir::PartitionInfoWrapper {
 public:
  LoggedPartition(qir::WrapperObjectCreator* creator, const boost::shared_ptr<qir::partition_info>& wrapped,
                  DirectoryLog& log, std::string name, bool pastLimit)
      : PartitionInfoWrapper(creator, wrapped), log_(log), name_(std::move(name)), pastLimit_(pastLimit) {}
  uint64_t get_size() const override {
    return pastLimit_ ? 0x100000001ull - get_start() : PartitionInfoWrapper::get_size();
  }
  rio_dir* mount() const override {
    rio_dir* root = PartitionInfoWrapper::mount();
    return root != nullptr ? new LoggedDirectory(root, log_, name_) : nullptr;
  }

 private:
  DirectoryLog& log_;
  std::string name_;
  bool pastLimit_;
};

class LoggingCreator : public qir::WrapperObjectCreator {
 public:
  LoggingCreator(DirectoryLog& log, std::vector<uint64_t> pastLimit) : log_(log), pastLimit_(std::move(pastLimit)) {}
  using WrapperObjectCreator::Wrap;
  boost::shared_ptr<qir::partition_info> Wrap(const boost::shared_ptr<qir::partition_info>& object) override {
    if (!object) return object;
    const uint64_t start = object->get_start();
    const bool past = std::find(pastLimit_.begin(), pastLimit_.end(), start) != pastLimit_.end();
    return boost::shared_ptr<qir::partition_info>(
        new LoggedPartition(this, object, log_, start == kFirst ? "root 1" : "root 2", past));
  }

 private:
  DirectoryLog& log_;
  std::vector<uint64_t> pastLimit_;
};

class TargetChoice : public ComputerTests::DirectedFixture {
 protected:
  // "" once the volume of `sectors` at `start` (entry `entry`) is in
  // place; otherwise why not.
  std::string MakeVolume(WinImages::Builder& builder, const std::string& image, int entry, uint64_t start,
                         uint64_t sectors, Kind kind) {
    if (kind == Kind::kWindows) {
      const std::string arc = "multi(0)disk(0)rdisk(0)partition(" + std::to_string(entry) + ")\\WINDOWS";
      const std::string bootIni = "[boot loader]\r\ntimeout=30\r\ndefault=" + arc + "\r\n[operating systems]\r\n" +
                                  arc + "=\"Microsoft Windows XP Professional\" /fastdetect\r\n";
      return builder.Put({start * 512, sectors * 512, true, "", "NTLDR",
                          {{"ntldr", std::string(2000, 'x') + "OS Loader V5.1" + std::string(2000, 'x')},
                           {"boot.ini", bootIni},
                           {"WINDOWS/system32/ntoskrnl.exe", WinImages::Kernel(5, 1)}}});
    }
    const std::string part = dir / "part.img";
    std::remove(part.c_str());
    if (RunProgram({"truncate", "-s", std::to_string(sectors * 512), part}).status != 0) return "truncate";
    TestSupport::RunResult made;
    if (kind == Kind::kFat) {
      made = RunProgram({"mkfs.fat", "-F", "32", part});
    } else {
      const std::string tree = dir / "tree";
      std::filesystem::remove_all(tree);
      std::filesystem::create_directories(tree);
      if (kind == Kind::kExt4Boot) std::filesystem::create_directories(tree + "/boot");
      std::ofstream(tree + "/etc.txt") << "a file beside\n";
      made = RunProgram({"mkfs.ext4", "-q", "-F", "-m", "0", "-O", "^metadata_csum", "-d", tree, part});
    }
    if (made.status != 0) return "mkfs: " + made.err;
    const TestSupport::RunResult put = RunProgram({"dd", "if=" + part, "of=" + image, "bs=1M", "oflag=seek_bytes",
                                                   "seek=" + std::to_string(start * 512), "conv=notrunc,sparse",
                                                   "status=none"});
    std::remove(part.c_str());
    return put.status == 0 ? "" : "dd: " + put.err;
  }
  // "" once the row's disk is at `image`.
  std::string MakeImage(const Row& row, const std::string& image) {
    WinImages::Builder builder(dir, image, row.Total() * 512, 512);
    const auto type = [&row](Kind kind) -> std::string {
      if (row.gpt)
        return kind == Kind::kFat || kind == Kind::kWindows ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
                                                            : "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
      return kind == Kind::kFat ? "c" : kind == Kind::kWindows ? "7, bootable" : "83";
    };
    const std::string table = std::string("label: ") + (row.gpt ? "gpt" : "dos") + "\nstart=" +
                              std::to_string(kFirst) + ", size=" + std::to_string(row.firstSectors) +
                              ", type=" + type(row.first) + "\nstart=" + std::to_string(row.secondStart) +
                              ", size=" + std::to_string(kSectors) + ", type=" + type(row.second) + "\n";
    const TestSupport::RunResult laid = RunProgram({"sfdisk", "-q", "--no-reread", image}, table);
    if (laid.status != 0) return "sfdisk: " + laid.err;
    std::string why = MakeVolume(builder, image, 1, kFirst, row.firstSectors, row.first);
    if (why.empty()) why = MakeVolume(builder, image, 2, row.secondStart, kSectors, row.second);
    return why;
  }
  // The maker's Linux media as the probes see it.
  std::string MakeMediaRoot() {
    const std::string root = dir / "media";
    std::filesystem::create_directories(root + "/proc");
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/etc");
    std::ofstream(root + "/proc/cmdline") << "quiet\n";
    std::ofstream(root + "/bin/busybox") << "#!busybox\n";
    std::ofstream(root + "/etc/media_for_linux");
    std::filesystem::create_symlink("busybox", root + "/bin/quorvel");
    return root;
  }
  struct Choice {
    uint64_t chosen = 0;   // the first sector of the picked volume; 0 for none
    uint64_t windows = 0;  // that of the volume the detection names a Windows system's; 0 for none
  };
  void Attach(const std::string& image, uint64_t total) {
    InstallFATDriver();
    InstallExtfsDriver();
    ntfs::InstallNTFSDriver();
    FsDrivers::InstallDriverMounter();
    qir::InstallOsDetection();
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(new TestSupport::FileSimpleDisk(image, 512, false));
    ComputerTests::ImageDisk& disk = Over(image, device);
    Fdisk::NamedVars::VarContainer& bag = disk.disk->GetProperties();
    (void)bag.Set(Fdisk::DiskKeys::kSize, total);
    (void)bag.Set(Fdisk::DiskKeys::kSectorSize, uint32_t(512));
    (void)bag.Set(Fdisk::DiskKeys::kBiosNumber, int32_t(0x80));
  }
  boost::shared_ptr<qir::computer_info> Model() {
    return boost::shared_ptr<qir::computer_info>(
        new qir::zo2_computer_info(Fdisk::WeakObject<Fdisk::ComputerImpl>(computer), true, 0));
  }
  Choice Choose(const std::string& image, uint32_t uefi, uint64_t total) {
    Attach(image, total);
    LoaderActivator::LoaderPlacement placement(uefi);
    placement.computer = Model();
    Choice choice;
    for (boost::shared_ptr<qir::os_iterator> os = qir::CreateOsIterator(placement.computer, qir::DiskFilter());
         os->IsValid(); os->Next())
      if (os->Current() && qir::IsWindowsOs(os->Current()->GetOsType()) && os->Current()->GetSystemPartition())
        choice.windows = os->Current()->GetSystemPartition()->get_start();
    std::unique_ptr<rio_dir> root;
    boost::shared_ptr<qir::partition_info> partition;
    const Common::Error chosen = LoaderActivator::ChooseTargetVolume(placement, root, partition);
    if (!chosen.Failed() && partition && root) choice.chosen = partition->get_start();
    return choice;
  }
  // The image's bytes; of a 2 TiB one, the volumes and the tables at both
  // ends, with the file's data ranges, which grow on any write into a hole
  // between them. Not its block count: the file system allocates its own
  // map blocks when it writes the image back, which it may do at any time.
  static std::string Digest(const Row& row, const std::string& image) {
    if (row.Total() < (1ull << 32) / 512) return TestSupport::FileSha256(image);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + image;
    std::string ranges;
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0; at = ::lseek(fd, at, SEEK_DATA)) {
      const off_t end = ::lseek(fd, at, SEEK_HOLE);
      if (end <= at) break;
      ranges += " " + std::to_string(at) + "-" + std::to_string(end);
      at = end;
    }
    ::close(fd);
    return TestSupport::FileRangeSha256(image, 0, (kFirst + row.firstSectors) * 512) +
           TestSupport::FileRangeSha256(image, row.secondStart * 512, (kSectors + kTail) * 512) + ranges;
  }
  // In the child: every row of `rows` whose media answer is `linuxMedia`,
  // each on an image of its own that the search leaves as it was.
  int RunRows(const std::vector<Row>& rows, bool linuxMedia) {
    std::ostringstream differs;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      if (row.linuxMedia != linuxMedia) continue;
      const std::string image = dir / ("disk" + std::to_string(i) + ".img");
      const std::string why = MakeImage(row, image);
      if (why.rfind("ntfs-3g cannot mount", 0) == 0) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return kNoFuse;
      }
      if (!why.empty() || HasFailure()) {
        differs << row.name << ": the image was not made: " << why << "\n";
        continue;
      }
      const std::string before = Digest(row, image);
      const Choice choice = Choose(image, row.uefi, row.Total());
      const auto number = [&row](uint64_t start) {
        return start == kFirst ? 1 : start == row.secondStart ? 2 : start == 0 ? 0 : -1;
      };
      if (number(choice.chosen) != row.chosen)
        differs << row.name << ": chose volume " << number(choice.chosen) << " (sector " << choice.chosen
                << "), not " << row.chosen << "\n";
      // The stand-in is a Windows system to the detection, and nothing else is.
      const int windows = row.first == Kind::kWindows ? 1 : row.second == Kind::kWindows ? 2 : 0;
      if (number(choice.windows) != windows)
        differs << row.name << ": the detection names volume " << number(choice.windows)
                << " a Windows system's, not " << windows << "\n";
      // Looking writes nothing.
      if (Digest(row, image) != before) differs << row.name << ": the image changed\n";
      images.clear();
      computer = Fdisk::WiseObject<Fakes::LayoutComputer>();
      std::remove(image.c_str());
    }
    std::fprintf(stderr, "%s", differs.str().c_str());
    return differs.str().empty() ? kAllAsExpected : kSomeRowDiffers;
  }
};

TEST_F(TargetChoice, WindowsSystemsFirstThenByKindAndLinuxMediaPreferABootFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using K = Kind;
  const std::vector<Row> rows = {
      {"an ordinary machine takes the first volume", false, false, K::kExt4, kSectors, K::kExt4Boot, 1},
      {"the media take the Linux volume with a boot folder", true, false, K::kExt4, kSectors, K::kExt4Boot, 2},
      {"the media take the first Linux volume when none has a boot folder", true, false, K::kExt4, kSectors,
       K::kExt4, 1},
      {"the media pass over a FAT volume for a Linux one", true, false, K::kFat, kSectors, K::kExt4, 2},
      {"an ordinary machine takes the FAT volume first", false, false, K::kFat, kSectors, K::kExt4, 1},
      {"an ordinary machine takes the Windows system's volume before an earlier FAT one", false, false, K::kFat,
       kSectors, K::kWindows, 2},
      {"a Windows system's volume without room gives way to the next Windows-family one", false, false,
       K::kWindows, kSmall, K::kFat, 2},
      {"a Windows system's volume is taken on a GPT disk, which the later passes never search", false, true,
       K::kFat, kSectors, K::kWindows, 2},
      {"a UEFI loader passes a Windows system's volume by", false, true, K::kFat, kSectors, K::kWindows, 1, 1},
      {"a UEFI loader never searches an MBR disk", false, false, K::kExt4, kSectors, K::kFat, 0, 1},
      {"a Windows system's volume ending at the BIOS loader's last sector is taken", false, true, K::kFat, kSectors,
       K::kWindows, 2, 0, kAtLimit},
      {"one ending a sector later is passed by, and the later passes search no GPT disk", false, true, K::kFat,
       kSectors, K::kWindows, 0, 0, kPastLimit},
      {"the media pass a Windows system's volume by", true, false, K::kFat, kSectors, K::kWindows, 1},
      {"the media take a Linux volume after a Windows system's one", true, false, K::kWindows, kSectors, K::kExt4,
       2},
      {"the media search no GPT disk, a Windows system on it or not", true, true, K::kFat, kSectors, K::kWindows,
       0},
  };
  const std::string media = MakeMediaRoot();
  for (const bool linuxMedia : {false, true}) {
    SCOPED_TRACE(linuxMedia ? "run from the maker's Linux media" : "an ordinary machine");
    int status = -1;
    // Any status the child gives is taken here and judged below; a row that
    // differs shows the child's lines.
    const auto seen = [&status](int exit) {
      status = WIFEXITED(exit) ? WEXITSTATUS(exit) : -1;
      return status == kAllAsExpected || status == kNoFuse;
    };
    EXPECT_EXIT(
        {
          if (linuxMedia) setenv("CORVANE_PROBE_ROOT", media.c_str(), 1);
          else unsetenv("CORVANE_PROBE_ROOT");
          const int result = RunRows(rows, linuxMedia);
          // The child ran the test afresh in a folder of its own, which
          // no destructor removes past _Exit.
          images.clear();
          computer = Fdisk::WiseObject<Fakes::LayoutComputer>();
          std::error_code ignored;
          std::filesystem::remove_all(dir.Path(), ignored);
          // _Exit flushes nothing: the rows' lines must reach the parent.
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(result);
        },
        seen, "");
    if (status == kNoFuse) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE)";
  }
}

// The search hands over a directory of its own, "." opened in the chosen
// root: a candidate refused after its copy is made loses the copy while its
// root stays open, every root goes when the search ends, and the copy still
// reads the volume after them.
TEST_F(TargetChoice, TheChoiceIsACopyOfItsRootThatOutlivesEveryRoot) {
  struct Case {
    const char* name;
    std::vector<uint64_t> pastLimit;  // the volumes claiming to end past the limit
    int chosen;                       // 2 the ext4 volume, 0 none
    DirectoryLog log;
  };
  const std::vector<Case> cases = {
      {"the FAT volume refused by its end, the ext4 one chosen", {kFirst}, 2,
       {"open root 1", "close root 1",                                 // the detection finds no Windows
        "open root 1", "open copy of root 1", "close copy of root 1",  // the Windows-family pass
        "open root 1", "open copy of root 1", "close copy of root 1",  // any kind
        "open root 2", "open copy of root 2",                           // the choice
        "close root 1", "close root 1", "close root 2"}},
      {"both refused by their ends", {kFirst, kSecond}, 0,
       {"open root 1", "close root 1", "open root 1", "open copy of root 1", "close copy of root 1", "open root 1",
        "open copy of root 1",
        "close copy of root 1", "open root 2", "open copy of root 2", "close copy of root 2", "close root 1",
        "close root 1", "close root 2"}},
  };
  const Row row{"a FAT volume, then ext4", false, false, Kind::kFat, kSectors, Kind::kExt4, 0};
  const std::string image = dir / "lifetime.img";
  ASSERT_EQ(MakeImage(row, image), "");
  Attach(image, row.Total());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryLog log;
    LoggingCreator creator(log, c.pastLimit);
    LoaderActivator::LoaderPlacement placement(0);
    placement.computer = creator.Wrap(Model());
    std::unique_ptr<rio_dir> chosen;
    boost::shared_ptr<qir::partition_info> partition;
    const Common::Error result = LoaderActivator::ChooseTargetVolume(placement, chosen, partition);
    EXPECT_EQ(log, c.log);
    EXPECT_FALSE(placement.directory) << "the holder keeps a refused candidate";
    if (c.chosen == 0) {
      EXPECT_EQ(result.Code(), LoaderActivator::Codes::kTargetNotDefined);
      EXPECT_FALSE(chosen);
      EXPECT_FALSE(partition);
      continue;
    }
    ASSERT_FALSE(result.Failed()) << result.Code();
    ASSERT_TRUE(chosen);
    ASSERT_TRUE(partition);
    EXPECT_EQ(partition->get_start(), kSecond);
    // Every root has gone; the copy still reads the volume mkfs.ext4 filled.
    std::unique_ptr<i_dir::iterator> entry(chosen->GetEntryIterator(u"etc.txt"));
    ASSERT_TRUE(entry && !entry->HasError());
    EXPECT_EQ(entry->GetSize(), std::string("a file beside\n").size());
    entry.reset();
    chosen.reset();
    EXPECT_EQ(log.back(), "close copy of root 2");
  }
}

}  // namespace
}  // namespace target_choice_test
