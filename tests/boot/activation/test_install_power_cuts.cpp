// Power cuts over the BIOS loader install, its recovery and the rewrite of
// a loader file, run through the engine's own disk model over a device
// whose cache holds every write until a flush. After every cut (and every
// subset of the writes between two flushes) sector 0 is the old one whole
// or a loader record whose area the test's reader finds whole, the volume
// passes its checker with no more than a cut may leave, and a rewritten
// file reads old or new through the copy the boot sector names first.
// Success comes only once every write is behind a flush.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/activation/activator_bios.h"
#include "boot/activation/loader_boot_partition.h"
#include "boot/activation/loader_container.h"
#include "boot/workspace/zo2_computer_info.h"
#include "common/replace_content_request.h"
#include "common/text.h"
#include "engine/core/base/log.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "filecopy/posix/posix_dir.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/activation/disks_in_order.h"
#include "tests/boot/activation/install_area_reader.h"
#include "tests/boot/fake_workspace.h"
#include "tests/boot/ntfs_still_clock.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/file_bytes.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace install_power_cuts_test {
namespace {

using Fdisk::WiseObject;
using TestSupport::PartitionSet;
using TestSupport::RunProgram;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 1050000;
constexpr uint64_t kTotalSectors = 1060000;
constexpr uint32_t kTwoCopies = 0x20000;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(seed + k * 13 + k / 509);
  return bytes;
}

void PutLocal(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// The first disk of the computer is BIOS disk 0x80, the next 0x81, as the
// machine folder numbers them.
const auto InOrder = TestSupport::DiskInOrder;

struct Row {
  const char* name;
  bool ntfs;
  uint32_t flags;
};

class InstallPowerCuts : public ComputerTests::DirectedFixture {
 protected:
  void SetUp() override {
    InstallFATDriver();
    ntfs::InstallNTFSDriver();
    FsDrivers::InstallDriverMounter();
    files_ = dir / "files";
    work_ = dir / "work";
    std::filesystem::create_directories(files_);
    std::filesystem::create_directories(work_);
    boot_ = Pattern(1024, 1);
    kernel_ = Pattern(9000, 2);
    extra_ = Pattern(700, 3);
    PutLocal(files_ + "/pelmora.sys", boot_);
    PutLocal(files_ + "/kernel.bin", kernel_);
    PutLocal(files_ + "/mouse.com", extra_);
  }
  void TearDown() override { Forget(); }

  // The loader volume at 2048, a Linux partition behind it.
  void MakeImage(const Row& row) {
    std::remove(image_.c_str());
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kTotalSectors * 512), image_}).status, 0);
    const std::string table = std::string("label: dos\nstart=2048, size=") + std::to_string(kSectors) +
                              (row.ntfs ? ", type=7" : ", type=c") + "\nstart=1054720, size=4096, type=83\n";
    ASSERT_EQ(RunProgram({"sfdisk", "-q", "--no-reread", image_}, table).status, 0);
    if (row.ntfs) {
      const std::string part = work_ + "/ntfs.img";
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kSectors * 512), part}).status, 0);
      const TestSupport::RunResult made = RunProgram(
          {"mkntfs", "-Q", "-F", "-q", "-p", std::to_string(kStart), "-H", "255", "-S", "63", part});
      ASSERT_EQ(made.status, 0) << made.err;
      ASSERT_EQ(RunProgram({"dd", "if=" + part, "of=" + image_, "bs=1M", "seek=1", "conv=notrunc,sparse",
                            "status=none"})
                    .status,
                0);
      std::remove(part.c_str());
    } else {
      const TestSupport::RunResult made = RunProgram({"mkfs.fat", "-F", "32", "-s", "8", "--offset",
                                                      std::to_string(kStart), image_, std::to_string(kSectors / 2)});
      ASSERT_EQ(made.status, 0) << made.err;
    }
  }

  // The engine's computer over `device`, as the workspace of a commit
  // hands it out.
  boost::shared_ptr<qir::computer_info> ComputerOver(const WiseObject<Fdisk::SimpleDisk>& device) {
    ComputerTests::ImageDisk& disk = Over(image_, device);
    // What the platform layer tells of a disk it opens.
    Fdisk::NamedVars::VarContainer& bag = disk.disk->GetProperties();
    (void)bag.Set(Fdisk::DiskKeys::kSize, kTotalSectors);
    (void)bag.Set(Fdisk::DiskKeys::kSectorSize, uint32_t(512));
    (void)bag.Set(Fdisk::DiskKeys::kBiosNumber, int32_t(0x80));
    (void)bag.Set(Fdisk::DiskKeys::kAdvancedLocus,
                  Fdisk::AdvancedLocus{63, 254, kTotalSectors / (63 * 255), kTotalSectors - 1});
    return boost::shared_ptr<qir::computer_info>(
        new qir::zo2_computer_info(Fdisk::WeakObject<Fdisk::ComputerImpl>(computer), true, 1));
  }
  // Lets go of the device the last computer was read over.
  void Forget() {
    images.clear();
    directed = new ComputerTests::DirectedComputer(stage.get());
    computer = WiseObject<Fakes::LayoutComputer>(directed);
    stage->local = computer;
  }

  // The install as the host asks for it: "" or what failed.
  // `more` adds to the activator's set-up, the files folder at hand.
  using ExtraSetUp = std::function<void(LoaderActivator::ActivatorBios&, posix_dir&)>;
  std::string Install(const WiseObject<Fdisk::SimpleDisk>& device, uint32_t flags, const ExtraSetUp& more) {
    return Install(device, flags, std::u16string(), more);
  }
  std::string Install(const WiseObject<Fdisk::SimpleDisk>& device, uint32_t flags,
                      const std::u16string& finalName = std::u16string(), const ExtraSetUp& more = {}) {
    std::string failed;
    {
      const boost::shared_ptr<qir::computer_info> owner = ComputerOver(device);
      const boost::shared_ptr<qir::disk_info> disk = InOrder(owner, 0x80);
      if (!disk) return "no disk 0x80";
      const boost::shared_ptr<qir::partition_info> partition = disk->find_partition_by_start(kStart);
      if (!partition) return "no partition at 2048 (scheme " + std::to_string(disk->get_scheme_type()) + ")";
      std::unique_ptr<rio_dir> root(partition->mount());
      if (!root) return "the volume does not mount";
      posix_dir folder(files_);
      LoaderActivator::ActivatorBios activator;
      activator.SetBiosLookup(InOrder);
      activator.SetTargetVolume(partition, root.get());
      activator.SetBootFile(&folder, u"pelmora.sys", 0);
      activator.SetKernel(&folder, u"kernel.bin", std::string(), 0);
      activator.AddFile(&folder, u"mouse.com", "mouse.com", 0);
      if (!finalName.empty()) activator.SetFinalName(finalName);
      if (more) more(activator, folder);
      TestBoot::FakeWorkspace workspace({});
      const Common::Error done = activator.Proceed(workspace, owner, flags);
      if (done.Failed()) failed = "install: " + Fdisk::Log::ErrorToString(done);
    }
    Forget();
    return failed;
  }

  // Sector 0 pointed at the installed container again, as the host's
  // recovery does: "" or what failed.
  std::string Recover(const WiseObject<Fdisk::SimpleDisk>& device) {
    std::string failed;
    {
      const boost::shared_ptr<qir::computer_info> owner = ComputerOver(device);
      const boost::shared_ptr<qir::partition_info> partition = InOrder(owner, 0x80)->find_partition_by_start(kStart);
      if (!partition) return "no partition at 2048";
      std::unique_ptr<rio_dir> root(partition->mount());
      if (!root) return "the volume does not mount";
      std::unique_ptr<rio_dir> folder(root->OpenDirectory(u"pelmora"));
      if (!folder) return "no loader folder";
      std::unique_ptr<rio_file> container(folder->OpenFileReadWrite(u"x0000001.bin", false));
      if (!container) return "no container";
      const Common::Error done = LoaderActivator::RecoverActivation(owner, *folder, container, partition, InOrder);
      if (done.Failed()) failed = "recovery: " + Fdisk::Log::ErrorToString(done);
      uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
      folder->Control(request);
      if (failed.empty() && folder->HasError())
        failed = "release: " + Fdisk::Log::ErrorToString(folder->TakeError());
    }
    Forget();
    return failed;
  }

  // The host's --put: `name` rewritten with `bytes` in the area sector 0
  // leads to; "" or what failed.
  std::string Put(const WiseObject<Fdisk::SimpleDisk>& device, const std::u16string& name,
                  const std::vector<uint8_t>& bytes) {
    std::string failed;
    {
      const boost::shared_ptr<qir::computer_info> owner = ComputerOver(device);
      std::unique_ptr<LoaderActivator::LoaderDirImpl> area(LoaderActivator::CreateLoaderDir(owner, InOrder, true));
      std::unique_ptr<i_dir::iterator> at(area->GetEntryIterator(name.c_str()));
      if (!at || at->HasError()) return "no such file in the loader area";
      std::unique_ptr<rio_file> file(area->OpenFileReadWrite(at.get(), false));
      if (!file) return "the file does not open: " + Fdisk::Log::ErrorToString(area->LastError());
      Common::ReplaceContentRequest replace;
      replace.bytes = bytes.data();
      replace.size = bytes.size();
      file->Control(&replace);
      if (file->HasError()) failed = "put: " + Fdisk::Log::ErrorToString(file->LastError());
    }
    Forget();
    return failed;
  }

  // Sector 0 old, or a loader record whose area holds every file whole
  // (in each copy when there are two).
  TestSupport::PowerCutReader Sector0Reader(const std::vector<uint8_t>& old, bool two) {
    const std::vector<uint8_t> boot = boot_, kernel = kernel_, extra = extra_;
    return {"sector 0 and the area it names", [=](const std::string& image) {
              const std::vector<uint8_t> sector = TestSupport::ImageSectors(image).Read(0);
              if (sector == old) return PartitionSet{"the old sector 0"};
              std::string found;
              for (const uint32_t slot : two ? std::vector<uint32_t>{0, 8} : std::vector<uint32_t>{0}) {
                const TestSupport::ReadArea area =
                    TestSupport::ReadInstalledArea(image, slot, static_cast<uint32_t>(boot.size()));
                if (!area.why.empty()) {
                  found += " slot " + std::to_string(slot) + ": " + area.why;
                  continue;
                }
                const auto file = [&](const char* name) {
                  const auto it = area.files.find(name);
                  return it == area.files.end() ? std::vector<uint8_t>{1} : it->second;
                };
                if (area.bootFile != boot) found += " the boot file is not whole;";
                if (file("KERNEL.DAT") != kernel) found += " KERNEL.DAT is not whole;";
                if (file("MOUSE.COM") != extra) found += " MOUSE.COM is not whole;";
                const std::vector<uint8_t> previous = file("PREV_MBR.DAT");
                if (previous.size() != 512 || !std::equal(previous.begin(), previous.end(), old.begin()))
                  found += " PREV_MBR.DAT is not the old sector 0;";
              }
              return PartitionSet{found.empty() ? "a new sector 0 naming a whole area" : "new sector 0:" + found};
            }};
  }

  // The volume's own checker over a copy of it: what a cut may leave on
  // FAT (lost clusters, the second FAT behind the first), nothing on NTFS.
  TestSupport::PowerCutReader CheckerReader(bool ntfs) {
    const std::string part = work_ + "/volume.img";
    return {ntfs ? "ntfsfix -n" : "fsck.fat -n", [=](const std::string& image) {
              const std::string cut = TestSupport::CutOutRange(image, kStart * 512, kSectors * 512, part);
              if (!cut.empty()) return PartitionSet{"the volume was not cut out: " + cut};
              std::string bad;
              if (ntfs) {
                const TestSupport::RunResult fix = RunProgram({"ntfsfix", "-n", part});
                const bool sound = fix.status == 0 && fix.out.find("processed successfully") != std::string::npos &&
                                   fix.out.find("corrected") == std::string::npos &&
                                   (fix.out + fix.err).find("rror") == std::string::npos;
                // The MFT's own record and its mirror are two writes: a cut
                // between them leaves the mirror behind, which ntfsfix
                // copies over; nothing else may differ.
                const std::string all = fix.out + fix.err;
                const bool mirrorBehind = all.find("Comparing $MFTMirr to $MFT... FAILED") != std::string::npos &&
                                          all.find("Correcting differences in $MFTMirr record 0...OK") != std::string::npos &&
                                          all.find("record 1") == std::string::npos &&
                                          all.find("Processing of $MFT and $MFTMirr completed successfully.") != std::string::npos;
                if (!sound && !mirrorBehind) bad = all;
              } else {
                // A file the cut caught growing holds a longer chain than
                // its size: fsck.fat frees the rest, as it does lost clusters.
                std::istringstream lines(FatTest::FsckAfterCut(part));
                std::string line;
                while (std::getline(lines, line, ';')) {
                  if (line.find_first_not_of(' ') == std::string::npos) continue;
                  if (line.find("/pelmora/x0000001.bin") != std::string::npos ||
                      line.find("cluster chain length is >") != std::string::npos ||
                      line.find("Truncating file to") != std::string::npos)
                    continue;
                  bad += line + ";";
                }
              }
              std::remove(part.c_str());
              return PartitionSet{bad.empty() ? "sound" : "unsound: " + bad};
            }};
  }

  // What the loader folder holds under `name`: its length and a digest of
  // its bytes, or that nothing is there.
  TestSupport::PowerCutReader NamedFileReader(bool ntfs, const std::string& name) {
    const std::string part = work_ + "/named-volume.img";
    const std::string local = work_ + "/named.bin";
    return {"the loader folder's " + name, [=](const std::string& image) {
              std::vector<uint8_t> bytes;
              bool found = false;
              if (ntfs) {
                std::remove(part.c_str());
                RunProgram({"dd", "if=" + image, "of=" + part, "bs=4M", "iflag=skip_bytes,count_bytes",
                            "skip=" + std::to_string(kStart * 512), "count=" + std::to_string(kSectors * 512),
                            "conv=sparse", "status=none"});
                RunProgram({"truncate", "-s", std::to_string(kSectors * 512), part});
                const TestSupport::RunResult cat = RunProgram({"ntfscat", part, "/pelmora/" + name});
                found = cat.status == 0;
                bytes.assign(cat.out.begin(), cat.out.end());
                std::remove(part.c_str());
              } else {
                std::remove(local.c_str());
                const std::string volume = image + "@@" + std::to_string(kStart * 512);
                found = RunProgram({"mcopy", "-n", "-i", volume, "::/pelmora/" + name, local}).status == 0;
                const std::string read = TestSupport::FileBytes(local);
                bytes.assign(read.begin(), read.end());
                std::remove(local.c_str());
              }
              if (!found) return PartitionSet{"no " + name};
              const size_t digest = std::hash<std::string>()(std::string(bytes.begin(), bytes.end()));
              std::ostringstream text;
              text << name << ": " << bytes.size() << " bytes, digest " << std::hex << digest;
              return PartitionSet{text.str()};
            }};
  }

  TestSupport::PowerCutEdit CachedEdit(const std::string& name) {
    TestSupport::PowerCutEdit edit;
    edit.name = name;
    edit.image = image_;
    edit.writeCache = true;
    edit.pick = TestSupport::SampleLongSegments;
    edit.sampledSubsets = 8;
    edit.subsetSeed = 141;
    return edit;
  }

  std::vector<uint8_t> Sector0() { return TestSupport::ImageSectors(image_).Read(0); }
  // Sector 0 as before the install, the partition table kept: what a
  // restore that brings back the old boot code leaves.
  void RestoreSector0(const std::vector<uint8_t>& old) {
    std::vector<uint8_t> sector = Sector0();
    std::copy(old.begin(), old.begin() + 440, sector.begin());
    std::fstream out(image_, std::ios::in | std::ios::out | std::ios::binary);
    out.write(reinterpret_cast<const char*>(sector.data()), 512);
  }
  WiseObject<Fdisk::SimpleDisk> Plain() {
    return WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(image_, TestSupport::ScratchDisk(512)));
  }

  std::string image_ = dir / "disk.img";
  std::string files_, work_;
  std::vector<uint8_t> boot_, kernel_, extra_;
};

const std::vector<Row> kRows = {
    {"FAT32, one copy", false, 0},
    {"FAT32, two copies", false, kTwoCopies},
    {"NTFS, one copy", true, 0},
};

// Each row a test of its own: every one runs the whole install at each cut.
class InstallRowPowerCuts : public InstallPowerCuts, public testing::WithParamInterface<Row> {};

TEST_P(InstallRowPowerCuts, InstallLeavesSectorZeroOldOrNamingAWholeAreaAndTheVolumeSound) {
  const Row& row = GetParam();
  MakeImage(row);
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> old = Sector0();
  TestSupport::PowerCutEdit edit = CachedEdit(std::string("install, ") + row.name);
  const uint32_t flags = row.flags;
  // Every run stamps the same times, so that each issues the same writes.
  const NtfsTest::StillClock still;
  edit.run = [this, flags](const WiseObject<Fdisk::SimpleDisk>& device) { return Install(device, flags); };
  const TestSupport::PowerCutReport report =
      TestSupport::RunPowerCuts(edit, {Sector0Reader(old, (flags & kTwoCopies) != 0), CheckerReader(row.ntfs)});
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  EXPECT_GT(report.writes, 2u) << report.Writes();
}

INSTANTIATE_TEST_SUITE_P(Volumes, InstallRowPowerCuts, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST_F(InstallPowerCuts, RecoveryLeavesSectorZeroOldOrNamingTheWholeArea) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    MakeImage(row);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> old = Sector0();
    ASSERT_EQ(Install(Plain(), row.flags), "");
    RestoreSector0(old);
    ASSERT_EQ(Sector0(), old);
    TestSupport::PowerCutEdit edit = CachedEdit(std::string("recovery, ") + row.name);
    edit.run = [this](const WiseObject<Fdisk::SimpleDisk>& device) { return Recover(device); };
    edit.verify = [&](const std::string& image) -> std::string {
      const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image, 0, static_cast<uint32_t>(boot_.size()));
      return area.why.empty() && area.bootFile == boot_
                 ? ""
                 : "sector 0 does not lead to the boot file: " + area.why + " " +
                       Hex(TestSupport::ImageSectors(image).Read(0)).substr(0x1A0 * 2);
    };
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {Sector0Reader(old, (row.flags & kTwoCopies) != 0), CheckerReader(row.ntfs)});
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem << report.Writes();
    EXPECT_GE(report.writes, 1u) << report.Writes();
  }
}

// Installed again under the final name an earlier install left: at every
// cut the name holds the earlier container or the new one, whole.
TEST_F(InstallPowerCuts, AgainUnderTheFinalNameLeavesTheOldOrTheNewContainerUnderIt) {
  for (const Row& row : {kRows[0], kRows[2]}) {
    SCOPED_TRACE(row.name);
    MakeImage(row);
    if (HasFatalFailure()) return;
    const NtfsTest::StillClock still;
    ASSERT_EQ(Install(Plain(), row.flags, u"qir.bin"), "");
    TestSupport::PowerCutEdit edit = CachedEdit(std::string("install again, ") + row.name);
    edit.run = [this, &row](const WiseObject<Fdisk::SimpleDisk>& device) {
      return Install(device, row.flags, u"qir.bin");
    };
    edit.verify = [&](const std::string& image) -> std::string {
      const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image, 0, static_cast<uint32_t>(boot_.size()));
      return area.why.empty() && area.bootFile == boot_ ? "" : "sector 0 does not lead to the boot file: " + area.why;
    };
    const TestSupport::PowerCutReport report =
        TestSupport::RunPowerCuts(edit, {NamedFileReader(row.ntfs, "qir.bin"), CheckerReader(row.ntfs)});
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem << report.Writes();
    EXPECT_GT(report.writes, 2u) << report.Writes();
  }
}

// A rewrite in place: with one copy a file of one block, written whole;
// with two, a file of several blocks kept, shrunk or grown, the copy read
// second written first.
TEST_F(InstallPowerCuts, PutLeavesTheFileOldOrNewThroughTheCopyNamedFirst) {
  struct PutRow {
    const char* name;
    uint32_t flags;
    const char* file;   // as the test's reader names it
    const char* entry;  // as the loader directory shows it
    size_t size;  // of the new bytes; the old file holds the kernel or the extra file
  };
  const std::vector<PutRow> rows = {
      {"one copy, one block", 0, "MOUSE.COM", "mouse.com", 700},
      // One copy: the install's spare blocks take the new run, one sector
      // write switches the entry.
      {"one copy, shrinking the kernel", 0, "KERNEL.DAT", "kernel.dat", 5000},
      {"one copy, the kernel at its size", 0, "KERNEL.DAT", "kernel.dat", 9000},
      {"one copy, growing the extra file over blocks", 0, "MOUSE.COM", "mouse.com", 9000},
      {"two copies, three blocks", kTwoCopies, "KERNEL.DAT", "kernel.dat", 9000},
      // Each copy's size goes with its bytes, before the copy is named first.
      {"two copies, shrinking a block", kTwoCopies, "KERNEL.DAT", "kernel.dat", 5000},
      {"two copies, shrinking to one byte", kTwoCopies, "KERNEL.DAT", "kernel.dat", 1},
      {"two copies, growing into the slack", kTwoCopies, "KERNEL.DAT", "kernel.dat", 9100},
  };
  for (const PutRow& row : rows) {
    SCOPED_TRACE(row.name);
    MakeImage({"FAT32", false, row.flags});
    if (HasFatalFailure()) return;
    ASSERT_EQ(Install(Plain(), row.flags), "");
    const std::string name = row.file;
    const std::vector<uint8_t> before = name == "KERNEL.DAT" ? kernel_ : extra_;
    const std::vector<uint8_t> fresh = Pattern(row.size, 77);
    const uint32_t bootSize = static_cast<uint32_t>(boot_.size());
    const TestSupport::PowerCutReader file{"the file through the copy named first", [=](const std::string& image) {
                                             const TestSupport::ReadArea area =
                                                 TestSupport::ReadInstalledArea(image, 0, bootSize);
                                             if (!area.why.empty()) return PartitionSet{area.why};
                                             const auto it = area.files.find(name);
                                             if (it == area.files.end()) return PartitionSet{"no " + name};
                                             if (it->second == before) return PartitionSet{"old"};
                                             if (it->second == fresh) return PartitionSet{"new"};
                                             return PartitionSet{"neither: " + std::to_string(it->second.size()) +
                                                                 " bytes"};
                                           }};
    // The boot sector's patch fields: in one order or the other.
    const TestSupport::PowerCutReader fields{"the boot sector", [=](const std::string& image) {
                                               const TestSupport::ReadArea area =
                                                   TestSupport::ReadInstalledArea(image, 0, bootSize);
                                               return PartitionSet{
                                                   Hex(TestSupport::ImageSectors(image).Read(area.bootSector))};
                                             }};
    const std::vector<uint8_t> sector0 = Sector0();
    TestSupport::PowerCutEdit edit = CachedEdit(std::string("put, ") + row.name);
    std::u16string wide;
    Common::Utf8ToUtf16(wide, row.entry);
    edit.run = [this, wide, fresh](const WiseObject<Fdisk::SimpleDisk>& device) { return Put(device, wide, fresh); };
    edit.verify = [&](const std::string& image) -> std::string {
      if (TestSupport::ImageSectors(image).Read(0) != sector0) return "sector 0 changed";
      for (const uint32_t slot : (row.flags & kTwoCopies) != 0 ? std::vector<uint32_t>{0, 8} : std::vector<uint32_t>{0}) {
        const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image, slot, bootSize);
        if (area.why != "" || area.files.count(name) == 0 || area.files.at(name) != fresh)
          return "slot " + std::to_string(slot) + " does not read the new bytes";
        if (area.bootFile != boot_) return "the boot file changed";
        const std::string other = name == "KERNEL.DAT" ? "MOUSE.COM" : "KERNEL.DAT";
        if (area.files.count(other) == 0 || area.files.at(other) != (other == "KERNEL.DAT" ? kernel_ : extra_))
          return other + " changed";
      }
      return "";
    };
    std::vector<TestSupport::PowerCutReader> readers{file};
    if ((row.flags & kTwoCopies) != 0) readers.push_back(fields);
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    EXPECT_GE(report.writes, 1u) << report.Writes();
  }
}

}  // namespace
}  // namespace install_power_cuts_test

namespace install_power_cuts_test {
namespace {

// An installed area with one copy keeps spare blocks: a rewrite of another
// size or over several blocks lands there and reads back, its neighbour
// whole; one larger than the spare room is refused before any write.
TEST_F(InstallPowerCuts, OneCopyPutTakesTheSpareBlocksOrIsRefusedUnwritten) {
  struct Case {
    const char* what;
    const char* entry;
    const char* file;
    size_t size;
    bool fits;
  };
  const Case cases[] = {
      {"shrinking the kernel", "kernel.dat", "KERNEL.DAT", 5000, true},
      {"the kernel at its size", "kernel.dat", "KERNEL.DAT", 9000, true},
      {"growing the extra file", "mouse.com", "MOUSE.COM", 5000, true},
      {"the extra file to nothing", "mouse.com", "MOUSE.COM", 0, true},
      {"the kernel past the spare room", "kernel.dat", "KERNEL.DAT", 70000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeImage({"FAT32", false, 0});
    if (HasFatalFailure()) return;
    ASSERT_EQ(Install(Plain(), 0), "");
    const std::string before = TestSupport::detail::ContentDigest(image_);
    ASSERT_NE(before, "");
    std::u16string wide;
    Common::Utf8ToUtf16(wide, c.entry);
    const std::vector<uint8_t> fresh = Pattern(c.size, 91);
    const std::string failed = Put(Plain(), wide, fresh);
    const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image_, 0, static_cast<uint32_t>(boot_.size()));
    ASSERT_EQ(area.why, "");
    const std::string name = c.file;
    const std::string other = name == "KERNEL.DAT" ? "MOUSE.COM" : "KERNEL.DAT";
    ASSERT_EQ(area.files.count(name), 1u);
    ASSERT_EQ(area.files.count(other), 1u);
    EXPECT_EQ(area.files.at(other), other == "KERNEL.DAT" ? kernel_ : extra_);
    if (c.fits) {
      EXPECT_EQ(failed, "");
      EXPECT_EQ(area.files.at(name), fresh);
    } else {
      EXPECT_NE(failed.find("no free blocks"), std::string::npos) << failed;
      EXPECT_EQ(TestSupport::detail::ContentDigest(image_), before);
      EXPECT_EQ(area.files.at(name), name == "KERNEL.DAT" ? kernel_ : extra_);
    }
    EXPECT_EQ(CheckerReader(false).read(image_), PartitionSet{"sound"});
  }
}

}  // namespace
}  // namespace install_power_cuts_test

namespace install_power_cuts_test {
namespace {

// The spare room of a one-copy area holds the largest file besides the
// kernel and ramdisk, at least 64 KiB and at most 1 MiB: a rewrite of
// another file that size lands there, one block more is refused unwritten.
TEST_F(InstallPowerCuts, OneCopySpareRoomHoldsTheLargestOtherFileFrom64KiBTo1MiB) {
  struct Case {
    const char* what;
    size_t added;  // bytes of a further file, or none
    size_t room;
  };
  const Case cases[] = {
      {"only small files", 0, 64u << 10},
      {"a further file of 300 KiB", 300u << 10, 300u << 10},
      {"a further file of 3 MiB", 3u << 20, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeImage({"FAT32", false, 0});
    if (HasFatalFailure()) return;
    if (c.added != 0) PutLocal(files_ + "/big.bin", Pattern(c.added, 5));
    const size_t added = c.added;
    ASSERT_EQ(Install(Plain(), 0,
                      [added](LoaderActivator::ActivatorBios& activator, posix_dir& folder) {
                        if (added != 0) activator.AddFile(&folder, u"big.bin", "big.bin", 0);
                      }),
              "");
    const std::string before = TestSupport::detail::ContentDigest(image_);
    // 4 KiB blocks: one more than the room is the next block's first byte.
    const std::string over = Put(Plain(), u"kernel.dat", Pattern(c.room + 1, 92));
    EXPECT_NE(over.find("no free blocks"), std::string::npos) << over;
    EXPECT_EQ(TestSupport::detail::ContentDigest(image_), before);
    const std::vector<uint8_t> fresh = Pattern(c.room, 93);
    EXPECT_EQ(Put(Plain(), u"kernel.dat", fresh), "");
    const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image_, 0, static_cast<uint32_t>(boot_.size()));
    ASSERT_EQ(area.why, "");
    ASSERT_EQ(area.files.count("KERNEL.DAT"), 1u);
    EXPECT_EQ(area.files.at("KERNEL.DAT"), fresh);
    EXPECT_EQ(area.files.at("MOUSE.COM"), extra_);
    if (c.added != 0) {
      ASSERT_EQ(area.files.count("BIG.BIN"), 1u);
      EXPECT_EQ(area.files.at("BIG.BIN"), Pattern(c.added, 5));
    }
    EXPECT_EQ(CheckerReader(false).read(image_), PartitionSet{"sound"});
  }
}

}  // namespace
}  // namespace install_power_cuts_test

namespace install_power_cuts_test {
namespace {

// Writes the ramdisk, then for each file its path and bytes.
class ConcatenatingBuilder : public LoaderActivator::RamdiskBuilder {
 public:
  Common::Error Append(o_file& output, si_file& ramdisk,
                       const std::vector<std::pair<si_file*, std::string>>& files) override {
    const auto copy = [&](si_file& from) {
      std::vector<uint8_t> bytes(static_cast<size_t>(from.GetSize()));
      uint32_t done = 0;
      from.Read(bytes.data(), static_cast<uint32_t>(bytes.size()), done);
      output.Write(bytes.data(), done, done);
    };
    copy(ramdisk);
    for (const auto& file : files) {
      uint32_t done = 0;
      output.Write(file.second.data(), static_cast<uint32_t>(file.second.size()), done);
      copy(*file.first);
    }
    return Common::Error();
  }
};

// With a builder the files land in the ramdisk the area holds, in order;
// without one the install is refused and sector 0 stays.
TEST_F(InstallPowerCuts, RamdiskFilesGoIntoTheRamdiskThroughTheBuilder) {
  PutLocal(files_ + "/ramdisk.img", Pattern(3000, 21));
  PutLocal(files_ + "/a.txt", Pattern(100, 22));
  PutLocal(files_ + "/b.txt", Pattern(7000, 23));
  for (const bool builder : {true, false}) {
    SCOPED_TRACE(builder ? "with a builder" : "without one");
    MakeImage({"FAT32", false, 0});
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> old = Sector0();
    const std::string failed = Install(Plain(), 0, [&](LoaderActivator::ActivatorBios& activator, posix_dir& folder) {
      activator.SetRamdisk(&folder, u"ramdisk.img", 0);
      activator.AddRamdiskFile(&folder, u"a.txt", u"/a.txt");
      activator.AddRamdiskFile(&folder, u"b.txt", u"/etc/b.txt");
      if (builder) activator.SetRamdiskBuilder(std::unique_ptr<LoaderActivator::RamdiskBuilder>(new ConcatenatingBuilder));
    });
    if (!builder) {
      EXPECT_NE(failed.find("5F0033"), std::string::npos) << failed;
      EXPECT_EQ(Sector0(), old);
      continue;
    }
    ASSERT_EQ(failed, "");
    std::vector<uint8_t> expected = Pattern(3000, 21);
    for (const auto& part : {std::make_pair(std::string("/a.txt"), Pattern(100, 22)),
                             std::make_pair(std::string("/etc/b.txt"), Pattern(7000, 23))}) {
      expected.insert(expected.end(), part.first.begin(), part.first.end());
      expected.insert(expected.end(), part.second.begin(), part.second.end());
    }
    const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image_, 0, static_cast<uint32_t>(boot_.size()));
    ASSERT_EQ(area.why, "");
    ASSERT_EQ(area.files.count("RAMDISK.DAT"), 1u);
    EXPECT_EQ(area.files.at("RAMDISK.DAT"), expected);
    EXPECT_EQ(area.files.at("KERNEL.DAT"), kernel_);
  }
}

}  // namespace
}  // namespace install_power_cuts_test

namespace install_power_cuts_test {
namespace {

// The rollback writes sector 0 back and flushes it before the container
// goes: a cut leaves the installed sector 0 over its whole container, or
// the earlier sector 0 with the container there or gone; the volume sound.
TEST_F(InstallPowerCuts, RollbackLandsSectorZeroBeforeTheContainerGoes) {
  for (const bool ntfs : {false, true}) {
    SCOPED_TRACE(ntfs ? "NTFS" : "FAT32");
    MakeImage({ntfs ? "NTFS, one copy" : "FAT32, one copy", ntfs, 0});
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> before = Sector0();
    const NtfsTest::StillClock still;
    ASSERT_EQ(Install(Plain(), 0), "");
    const std::vector<uint8_t> installed = Sector0();
    ASSERT_NE(installed, before);
    const uint32_t bootSize = static_cast<uint32_t>(boot_.size());
    const TestSupport::PowerCutReader container = NamedFileReader(ntfs, "x0000001.bin");
    const std::string whole = *container.read(image_).begin();
    const std::vector<uint8_t> boot = boot_, kernel = kernel_;
    // One reader of both, so that an old sector 0 over a gone container
    // shows.
    const TestSupport::PowerCutReader joint{
        "sector 0 and what it names", [=](const std::string& image) {
          const std::vector<uint8_t> sector = TestSupport::ImageSectors(image).Read(0);
          if (sector == before) return PartitionSet{"the earlier sector 0"};
          if (sector != installed) return PartitionSet{"another sector 0"};
          const TestSupport::ReadArea area = TestSupport::ReadInstalledArea(image, 0, bootSize);
          const bool sound = area.why.empty() && area.bootFile == boot && area.files.count("KERNEL.DAT") == 1 &&
                             area.files.at("KERNEL.DAT") == kernel;
          const PartitionSet held = container.read(image);
          if (!sound || held.count(whole) == 0) return PartitionSet{"the installed sector 0 without its container"};
          return PartitionSet{"the installed sector 0 over its whole container"};
        }};
    TestSupport::PowerCutEdit edit = CachedEdit(std::string("rollback, ") + (ntfs ? "NTFS" : "FAT32"));
    edit.run = [this](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      std::string failed;
      {
        const Common::Error done = LoaderActivator::RollBackSectorZero(ComputerOver(device), InOrder, true);
        if (done.Failed()) failed = Fdisk::Log::ErrorToString(done);
      }
      Forget();
      return failed;
    };
    edit.verify = [=](const std::string& image) -> std::string {
      if (TestSupport::ImageSectors(image).Read(0) != before) return "sector 0 is not the earlier one";
      if (*container.read(image).begin() != "no x0000001.bin") return "the container is still there";
      return "";
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {joint, container, CheckerReader(ntfs)});
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem << " " << report.Writes();
    EXPECT_GT(report.writes, 1u) << report.Writes();
  }
}

}  // namespace
}  // namespace install_power_cuts_test
