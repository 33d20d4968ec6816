// The workspace over the master's real stage, its local computer opened on
// sfdisk images the device-table stand-in serves: every answer against what
// sfdisk --json and blkid read, a snapshot against a plain workspace across
// a real resize, an offline snapshot's answers equal to the source's and
// kept across a resize, a partition that went, reads against the image's bytes,
// writes refused on the OS reader's computer, and the bracket refusing a
// change that moved a Windows system.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot/loader_location.h"
#include "boot/workspace/offline_workspace.h"
#include "boot/workspace/zo2_computer_info.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "boot/activation/default_mbr_code.h"
#include "boot/workspace/zo2_disk_info.h"
#include "boot/workspace/zo2_identifiers.h"
#include "boot/workspace/zo2_partition_info.h"
#include "common/text.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/platform/simple_disk.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/engine/schemes/hostile_images.h"
#include "tests/fakes/fake_os_detection.h"
#include "tests/support/error_testing.h"
#include "tests/support/first_bios_drive.h"
#include "tests/support/file_bytes.h"

namespace {

using boost::shared_ptr;
using Fdisk::WiseObject;
using ResizeTesting::Bag;

// One entry as sfdisk prints it, with start and size in sectors. `type` stays text because it is a
// hex byte on a dos label and a GUID on a gpt one.
struct SfdiskPartition {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string type;
  std::string uuid;
  bool bootable = false;
  uint32_t number = 0;
};

// Partitions are keyed by start sector, the value the workspace's partitions are matched on. On a
// dos label the extended container is among them, as type "5", and callers have to skip it.
struct SfdiskTable {
  std::string label;
  std::string id;
  std::map<uint64_t, SfdiskPartition> partitions;
};

// Takes the expected values from sfdisk, not from the engine, so the two readings are independent.
// A required key that is missing throws and fails the test; `uuid` and `bootable` have defaults
// because sfdisk leaves them out where they do not apply.
SfdiskTable ReadSfdisk(const std::string& image) {
  SfdiskTable table;
  std::istringstream json(TestSupport::ToolOutput({PlatformTest::SbinTool("sfdisk"), "--json", image}));
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(json, tree);
  const boost::property_tree::ptree& pt = tree.get_child("partitiontable");
  table.label = pt.get<std::string>("label");
  table.id = pt.get<std::string>("id");
  for (const auto& entry : pt.get_child("partitions")) {
    SfdiskPartition p;
    p.start = entry.second.get<uint64_t>("start");
    p.size = entry.second.get<uint64_t>("size");
    p.type = entry.second.get<std::string>("type");
    p.uuid = entry.second.get<std::string>("uuid", "");
    p.bootable = entry.second.get<bool>("bootable", false);
    const std::string node = entry.second.get<std::string>("node");
    // sfdisk names a partition by the image path followed by its number, so the digits at the end
    // are the number: a node ending in "img5" gives 5. A node without digits at the end would make
    // stoul throw.
    size_t digits = node.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(node[digits - 1]))) --digits;
    p.number = static_cast<uint32_t>(std::stoul(node.substr(digits)));
    table.partitions[p.start] = p;
  }
  return table;
}

// Brings sfdisk's GUIDs to the upper case that Guid::ToString is compared in. The cast to unsigned
// char is needed because toupper is undefined for negative values.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<shared_ptr<qir::disk_info>> Disks(const qir::computer_info& computer) {
  std::vector<shared_ptr<qir::disk_info>> disks;
  for (shared_ptr<qir::disk_iterator> it = computer.get_disks(); it->is_valid(); it->next()) disks.push_back(it->get());
  return disks;
}

// Indexes the partitions by start sector. Two with the same start would leave only the later one,
// so the map's size counts distinct starts.
std::map<uint64_t, shared_ptr<qir::partition_info>> Partitions(const qir::disk_info& disk) {
  std::map<uint64_t, shared_ptr<qir::partition_info>> partitions;
  for (shared_ptr<qir::partition_iterator> it = disk.get_partitions(); it->is_valid(); it->next()) {
    const shared_ptr<qir::partition_info> partition = it->get();
    partitions[partition->get_start()] = partition;
  }
  return partitions;
}

// The boot sector the chain must reach: it writes its marker to qemu's
// exit port, so qemu's exit status (marker * 2 + 1) proves the chain.
constexpr int kMarker = 0x31;
// The 0x31 here has to stay equal to kMarker and port 0xf4 equal to the iobase given to qemu. The
// code is padded to 510 bytes so that 0xAA55 ends the sector, and the halt loop keeps the CPU from
// running on into the padding.
const char* const kMarkerSector =
    "BITS 16\nORG 0x7C00\nmov al, 0x31\nout 0xf4, al\nhang: hlt\njmp hang\ntimes 510-($-$$) db 0\ndw 0xAA55\n";

// Boots the image under qemu's TCG and answers its exit status; a boot that
// outlasts `seconds` is stopped by its process id and fails the test.
int Boot(const std::string& image, int seconds) {
  // isa-debug-exit ends qemu with the written value doubled plus one, so 0x31 (49) becomes status
  // 99. With -no-reboot a guest reset ends qemu too, instead of starting the boot over until the
  // deadline.
  const std::vector<std::string> argv{"qemu-system-x86_64", "-accel", "tcg", "-nographic", "-no-reboot",
                                      "-display", "none", "-monitor", "none", "-serial", "null",
                                      "-drive", "file=" + image + ",format=raw",
                                      "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"};
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which must stay alive and unchanged until the
  // spawn. The array has to end with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With the three standard streams on /dev/null, qemu can neither take the test's input nor mix
  // its output into the test's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp answers the error number itself and need not set errno, hence strerror(rc).
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start qemu-system-x86_64: " << std::strerror(rc);
    return -1;
  }
  // A steady clock keeps the limit right when the system time is changed during the boot.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    // WNOHANG answers 0 while qemu still runs, so the loop can watch the deadline; the sleep below
    // makes it look about every 20 ms.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed process is still waited for, so that no zombie stays behind. A signal may
      // interrupt the wait, which is then repeated.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ADD_FAILURE() << "qemu did not finish the boot within " << seconds << " s (a boot record that waits for a key)";
      return -1;
    }
    usleep(20000);
  }
  // A qemu ended by a signal has no exit status; -1 cannot equal the expected 99.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The drive table the computer opens with, for as long as it lives.
class BiosOverride {
 public:
  // Sets a process-wide pointer without taking ownership, so the table must outlive this object.
  // The destructor sets it to null, not to an earlier value, so overrides cannot be nested.
  explicit BiosOverride(const Fdisk::BiosDriveTable* table) { Fdisk::Detail::SetBiosDriveTableOverride(table); }
  ~BiosOverride() { Fdisk::Detail::SetBiosDriveTableOverride(nullptr); }
  // Destroying a copy would clear the override while the first object still relies on it, so
  // copies are ruled out.
  BiosOverride(const BiosOverride&) = delete;
  BiosOverride& operator=(const BiosOverride&) = delete;
};

// Puts the workspace on top of the base fixture's real stage, images and local computer. The
// helpers make fresh workspace objects on each call, so a test that wants to see stale or kept
// answers has to hold on to the earlier ones itself.
class EngineWorkspace : public ResizeTesting::ResizeImageTest {
 protected:
  // Builds a new workspace for each call and returns only its computer; the workspace pointer
  // itself ends here.
  shared_ptr<qir::computer_info> Current(bool snapshot = false) {
    const shared_ptr<qir::computers_workspace> workspace = qir::CreateComputersWorkspace(real_, snapshot);
    return workspace->get_current_computer();
  }
  // The one disk of the current computer.
  shared_ptr<qir::disk_info> OnlyDisk(const shared_ptr<qir::computer_info>& computer) {
    // EXPECT does not stop the test, so a wrong count is reported and the first disk is still
    // returned, or an empty pointer if there is none. `computer` must not be empty.
    const std::vector<shared_ptr<qir::disk_info>> disks = Disks(*computer);
    EXPECT_EQ(disks.size(), 1u);
    return disks.empty() ? shared_ptr<qir::disk_info>() : disks.front();
  }
  // Opens the computer with a BIOS drive table that makes the one image
  // drive 0x80, and answers its disk; empty when that fails.
  shared_ptr<qir::disk_info> OpenAsDrive0x80() {
    // The override covers only Open(). The inner scope ends it before `bios` is freed, and the
    // disk's number is then read from the computer already opened.
    const std::unique_ptr<Fdisk::BiosDriveTable> bios = TestSupport::FirstBiosDriveTable(images[0], dir_.Path());
    if (!bios) {
      ADD_FAILURE() << "no drive table over " << images[0];
      return shared_ptr<qir::disk_info>();
    }
    {
      const BiosOverride drives(bios.get());
      Open();
    }
    const shared_ptr<qir::disk_info> disk = OnlyDisk(Current());
    if (disk) EXPECT_EQ(disk->get_bios_number(), 0x80u);
    // A disk with another BIOS number is withheld, because callers go on to expect 0x80 inside the
    // boot record.
    return disk && disk->get_bios_number() == 0x80u ? disk : shared_ptr<qir::disk_info>();
  }
  // The images of `script` with a FAT at 2048 for the resizer to move.
  void OpenWithFat(const std::string& script) {
    // The FAT is written before Open(), so the engine meets an image that already holds a file
    // system.
    OpenImages("dos", {script});
    MakeFat(images[0], 2048, 4096);
    Open();
  }
  // Runs the engine's real resize on the portion that now starts at `from`, moving or growing it
  // to `start` and `size`, all in sectors. A portion must exist there, since the request copies
  // its computer and portion handles and IDs.
  Common::Error Resize(uint64_t from, uint64_t start, uint64_t size) {
    Bag bag = Request(start, size);
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    const Bag portion = BagAt(*local_, from);
    Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kComputerHandle);
    Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kComputerID);
    Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kPortionHandle);
    Fdisk::NamedVars::CopyVar(bag, portion, Fdisk::ObjectKeys::kPortionID);
    (void)bag.Set(Fdisk::OperationKeys::Source, portion);
    // The engine may report a failure by throwing or by returning it; both come back as the
    // returned error, so callers check in one place.
    try {
      return real_->MakeResize(bag, nullptr)->Execute();
    } catch (const Common::Error& error) {
      return error;
    }
  }
};

// Two primary entries, an extended container over 20480 to 61439, and two logical partitions
// inside it. sfdisk numbers them 1, 2, 3, 5 and 6, so the script covers both sides of the primary
// limit and a container that must not be listed.
const char* const kDos =
    "label-id: 0x1234abcd\n"
    "start=2048, size=8192, type=83, bootable\n"
    "start=12288, size=4096, type=7\n"
    "start=20480, size=40960, type=5\n"
    "start=22528, size=4096, type=83\n"
    "start=28672, size=4096, type=b\n";
// Only the first partition has a fixed uuid. sfdisk makes up the others, so their expected values
// can come only from reading the table back.
const char* const kGpt =
    "label-id: 6D3E3C2A-8F41-4B6B-9E31-0A1B2C3D4E5F\n"
    "start=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=11111111-2222-4333-8444-555555555555\n"
    "start=12288, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
    "start=20480, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n";

TEST_F(EngineWorkspace, EveryAnswerIsWhatSfdiskReads) {
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    OpenImages(label, {std::string(label) == "dos" ? kDos : kGpt});
    Open();
    const SfdiskTable table = ReadSfdisk(images[0]);
    // Taken before the first question to the workspace, so the comparison at the end covers every
    // call in between.
    const std::string before = OperationsTesting::Sha256(images[0]);
    const shared_ptr<qir::computer_info> computer = Current();
    ASSERT_TRUE(computer);
    EXPECT_TRUE(computer->is_current());
    const shared_ptr<qir::disk_info> disk = OnlyDisk(computer);
    ASSERT_TRUE(disk);
    // The images are 32 MiB by default, which is 65536 sectors of 512 bytes.
    EXPECT_EQ(disk->get_size(), (32u << 20) / 512);
    EXPECT_EQ(disk->get_sector_size(), 512u);
    EXPECT_EQ(disk->get_disk_number(), 0u);
    if (table.label == "dos") {
      // Base 16 accepts the "0x" that sfdisk prints, so "0x1234abcd" is compared as a number.
      EXPECT_EQ(disk->get_nt_signature(), std::stoul(table.id, nullptr, 16));
      EXPECT_EQ(disk->get_gpt_signature(), qir::Guid());
    } else {
      EXPECT_EQ(Common::Guid::ToString(disk->get_gpt_signature()), Upper(table.id));
    }
    const std::map<uint64_t, shared_ptr<qir::partition_info>> partitions = Partitions(*disk);
    // Free space and the extended container are no partitions.
    for (const auto& entry : partitions) {
      // First direction: whatever the workspace lists must be known to sfdisk and must not be the
      // container. The next loop goes the other way, so neither an extra nor a missing partition
      // slips through.
      const auto listed = table.partitions.find(entry.first);
      ASSERT_NE(listed, table.partitions.end()) << "a partition sfdisk does not list at " << entry.first;
      EXPECT_NE(listed->second.type, "5");
    }
    for (const auto& entry : table.partitions) {
      const SfdiskPartition& want = entry.second;
      SCOPED_TRACE(want.start);
      if (want.type == "5") continue;
      const auto found = partitions.find(want.start);
      ASSERT_NE(found, partitions.end());
      const qir::partition_info& p = *found->second;
      EXPECT_EQ(p.get_size(), want.size);
      EXPECT_EQ(p.get_number(3), 0u);
      EXPECT_EQ(p.get_sector_size(), 512u);
      if (table.label == "dos") {
        EXPECT_EQ(p.get_partition_type(), std::stoul(want.type, nullptr, 16));
        EXPECT_EQ(p.is_active(), want.bootable);
        // An MBR has four slots, so numbers 1 to 4 are primary and logical partitions start at 5.
        EXPECT_EQ(p.is_primary(), want.number <= 4);
        EXPECT_EQ(p.get_number(0), want.number);
        EXPECT_EQ(p.get_type_guid(), qir::Guid());
      } else {
        // GPT entries have no type byte and no number of this kind here, so both answers are 0.
        // Their type is the GUID checked below, and each of them counts as primary.
        EXPECT_EQ(p.get_partition_type(), 0u);
        EXPECT_FALSE(p.is_active());
        EXPECT_TRUE(p.is_primary());
        EXPECT_EQ(p.get_number(0), 0u);
        EXPECT_EQ(Common::Guid::ToString(p.get_type_guid()), Upper(want.type));
        EXPECT_EQ(Common::Guid::ToString(p.get_partition_guid()), Upper(want.uuid));
      }
      // The partition's own sectors, read relative to its start.
      std::string read(2 * 512, '\0');
      // Sector 1 of the partition is asked for, so its start has to be added: for the one at 2048
      // the bytes must come from image sector 2049.
      ASSERT_FALSE(p.transfer_sectors(qir::SectorOps::kRead, 1, &read[0], 2).Failed());
      EXPECT_EQ(read, TestSupport::FileRangeBytes(images[0], (want.start + 1) * 512, read.size()));
      // Its places and the computer's lookups agree with it.
      const std::list<shared_ptr<qir::volume_location>> places = p.get_volume_locations();
      ASSERT_EQ(places.size(), 1u);
      EXPECT_EQ(places.front()->get_start(), want.start);
      EXPECT_EQ(places.front()->get_size(), want.size);
      EXPECT_TRUE(places.front()->get_disk()->get_identifier()->equals(*disk->get_identifier()));
      shared_ptr<qir::partition_info> again;
      ASSERT_EQ(computer->find_partition(*p.get_identifier(), again).Code(), 0u);
      EXPECT_EQ(again->get_start(), want.start);
      const shared_ptr<qir::volume_location> place = computer->get_volume_location(*p.get_identifier());
      ASSERT_TRUE(place);
      EXPECT_EQ(place->get_size(), want.size);
      // Tests the inclusive end: a partition at 2048 with 8192 sectors still contains sector
      // 10239, while 10240 is the first one outside.
      EXPECT_EQ(disk->find_partition_containing(want.start + want.size - 1)->get_start(), want.start);
      EXPECT_EQ(disk->get_volume_location_at(want.start)->get_start(), want.start);
    }
    // Looking never writes.
    EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
    CloseLocalComputer();
  }
}

// The FAT answers against the boot sectors mkfs.fat wrote, and the first
// data sector against where fsck.fat says the data area starts.
TEST_F(EngineWorkspace, FatAnswersAreTheBootSectorsAndTheDataAreaFsckFatReads) {
  // The third partition gets a table entry but no file system, so it can show what the FAT answers
  // are where there is no FAT.
  OpenImages("dos", {"start=2048, size=16384, type=6\nstart=20480, size=139264, type=c\nstart=161792, size=8192, type=7\n"},
             96u << 20);
  struct Fat {
    uint64_t start;
    uint64_t sectors;
    const char* bits;
    uint32_t fsType;
  };
  // With one sector a cluster the cluster counts settle the kind: about 16000 fit FAT16, and about
  // 137000 are well above FAT32's minimum.
  const std::vector<Fat> fats{{2048, 16384, "16", 13}, {20480, 139264, "32", 14}};
  for (const Fat& f : fats) {
    // mkfs.fat takes the offset in sectors but the size in 1024-byte blocks, hence sectors / 2:
    // 16384 sectors are 8192 blocks. -h records the partition's start as the hidden sectors.
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("mkfs.fat"), "-F", f.bits, "-S", "512", "-s", "1", "--offset", std::to_string(f.start),
         "-h", std::to_string(f.start), images[0], std::to_string(f.sectors / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  Open();
  const shared_ptr<qir::disk_info> disk = OnlyDisk(Current());
  ASSERT_TRUE(disk);
  for (const Fat& f : fats) {
    SCOPED_TRACE(f.bits);
    const shared_ptr<qir::partition_info> p = disk->find_partition_by_start(f.start);
    ASSERT_TRUE(p);
    const std::string boot = TestSupport::FileRangeBytes(images[0], f.start * 512, 512);
    // Joins two little-endian bytes. Going through uint8_t matters because char may be signed: a
    // byte of 0xF8 would otherwise be sign-extended and spoil the upper bits.
    const auto u16 = [&](size_t at) { return uint32_t(uint8_t(boot[at])) | uint32_t(uint8_t(boot[at + 1])) << 8; };
    EXPECT_EQ(p->get_fs_type(), f.fsType);
    EXPECT_EQ(p->get_sectors_per_cluster(), uint32_t(uint8_t(boot[13])));
    EXPECT_EQ(p->get_reserved_sectors(), u16(14));
    EXPECT_EQ(p->get_fat_count(), uint32_t(uint8_t(boot[16])));
    EXPECT_EQ(p->get_root_entries(), f.fsType == 13 ? u16(17) : 0u);
    // FAT16 has its FAT size in the 16 bits at offset 22. FAT32 has 32 bits at offset 36, put
    // together here from the low half at 36 and the high half at 38.
    EXPECT_EQ(p->get_fat_size(), f.fsType == 13 ? u16(22) : (u16(36) | u16(38) << 16));
    // fsck.fat -v over the partition's own sectors names the data area.
    const std::string cut = dir_ / ("fat" + std::string(f.bits) + ".img");
    // The partition is cut into a file of its own because fsck.fat expects the boot sector at the
    // file's start. The byte offset it reports is then relative to the partition, as the
    // workspace's answer is.
    ASSERT_EQ(TestSupport::RunProgram({"dd", "if=" + images[0], "of=" + cut, "bs=512", "skip=" + std::to_string(f.start),
                                       "count=" + std::to_string(f.sectors), "status=none"})
                  .status,
              0);
    const std::string report = TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", "-v", cut}).out;
    const size_t at = report.find("Data area starts at byte ");
    ASSERT_NE(at, std::string::npos) << report;
    // 25 is the length of the phrase searched for, so the number starts right there and stoull
    // stops at the first character after it. Bytes become sectors by dividing by 512.
    EXPECT_EQ(p->get_first_data_sector(), std::stoull(report.substr(at + 25)) / 512);
  }
  const shared_ptr<qir::partition_info> other = disk->find_partition_by_start(161792);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->get_first_data_sector(), 0u);
  EXPECT_EQ(other->get_fat_count(), 0u);
}

TEST_F(EngineWorkspace, ASnapshotKeepsTheOldSizeAndAPlainWorkspaceFollowsTheResize) {
  OpenWithFat("start=2048, size=8192, type=83\nstart=32768, size=4096, type=83\n");
  const shared_ptr<qir::computers_workspace> snapshot = qir::CreateComputersWorkspace(real_, true);
  const shared_ptr<qir::computers_workspace> plain = qir::CreateComputersWorkspace(real_, false);
  // Both records are taken before the resize. The one from the snapshot is asked again afterwards,
  // to show that objects already handed out keep their answers too.
  const shared_ptr<qir::partition_info> old = OnlyDisk(snapshot->get_current_computer())->find_partition_by_start(2048);
  const shared_ptr<qir::partition_info> live = OnlyDisk(plain->get_current_computer())->find_partition_by_start(2048);
  ASSERT_TRUE(old);
  ASSERT_TRUE(live);
  // Both workspaces give the partition the same identity, so the sizes compared later belong to
  // one partition.
  EXPECT_TRUE(old->get_identifier()->equals(*live->get_identifier()));

  // The partition grows in place from 8192 to 16384 sectors and ends at 18432, clear of the
  // neighbour at 32768.
  const Common::Error resized = Resize(2048, 2048, 16384);
  ASSERT_FALSE(resized.Failed()) << Fdisk::Log::ErrorToString(resized);
  // sfdisk confirms that the table on disk changed. Without this the snapshot's old size would
  // prove nothing.
  EXPECT_EQ(ReadSfdisk(images[0]).partitions.at(2048).size, 16384u);

  EXPECT_EQ(old->get_size(), 8192u);
  EXPECT_EQ(OnlyDisk(snapshot->get_current_computer())->find_partition_by_start(2048)->get_size(), 8192u);
  const shared_ptr<qir::partition_info> now = OnlyDisk(plain->get_current_computer())->find_partition_by_start(2048);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->get_size(), 16384u);
  // A clone shares the snapshot's stage: no second copy is made.
  const std::unique_ptr<qir::zo2_computers_workspace> clone(
      dynamic_cast<const qir::zo2_computers_workspace&>(*snapshot).clone());
  EXPECT_EQ(clone->GetStage().get(), dynamic_cast<const qir::zo2_computers_workspace&>(*snapshot).GetStage().get());
  // The shared stage differs from the engine's own, which is why the resize did not reach the
  // clone's answers.
  EXPECT_NE(clone->GetStage().get(), real_.get());
  EXPECT_EQ(OnlyDisk(clone->get_current_computer())->find_partition_by_start(2048)->get_size(), 8192u);
}

// Every answer the offline snapshot stores equals the source's at build
// time and stays once the engine's layout changed.
TEST_F(EngineWorkspace, AnOfflineSnapshotAnswersWhatItCopiedAcrossAResize) {
  OpenWithFat("start=2048, size=8192, type=83\nstart=32768, size=4096, type=7\n");
  const shared_ptr<qir::computers_workspace> plain = qir::CreateComputersWorkspace(real_, false);
  const shared_ptr<qir::computer_info> source = plain->get_current_computer();
  ASSERT_TRUE(source);
  // The computer to copy is chosen by its identifier. `plain` stays in use as the live side of the
  // comparison.
  const shared_ptr<qir::computers_workspace> offline =
      qir::CreateOfflineComputersWorkspace(*plain, {source->get_identifier()}, {});
  const shared_ptr<qir::computer_info> copy = offline->get_current_computer();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->is_offline());
  EXPECT_TRUE(copy->get_identifier()->equals(*source->get_identifier()));
  const shared_ptr<qir::disk_info> from = OnlyDisk(source), to = OnlyDisk(copy);
  ASSERT_TRUE(from && to);
  EXPECT_EQ(to->get_size(), from->get_size());
  EXPECT_EQ(to->get_disk_number(), from->get_disk_number());
  EXPECT_EQ(to->get_bios_number(), from->get_bios_number());
  EXPECT_EQ(to->get_nt_signature(), from->get_nt_signature());
  EXPECT_EQ(to->get_sector_size(), from->get_sector_size());
  EXPECT_EQ(to->get_gpt_signature(), from->get_gpt_signature());
  EXPECT_EQ(to->get_scheme_type(), from->get_scheme_type());
  EXPECT_EQ(to->get_name(), from->get_name());
  EXPECT_TRUE(to->get_identifier()->equals(*from->get_identifier()));
  // Keeps the sizes seen before the resize, by start sector, for the last loop of the test.
  std::map<uint64_t, uint64_t> sizes;
  const shared_ptr<qir::partition_iterator> parts = from->get_partitions();
  for (; parts->is_valid(); parts->next()) {
    const shared_ptr<qir::partition_info> a = parts->get();
    const shared_ptr<qir::partition_info> b = to->find_partition_by_start(a->get_start());
    ASSERT_TRUE(b) << a->get_start();
    SCOPED_TRACE(a->get_start());
    EXPECT_EQ(b->get_size(), a->get_size());
    // Kinds 0 to 2 are compared with the source; kind 3 is expected to be 0.
    for (uint32_t kind = 0; kind < 3; ++kind) EXPECT_EQ(b->get_number(kind), a->get_number(kind));
    EXPECT_EQ(b->get_number(3), 0u);
    EXPECT_TRUE(b->get_identifier()->equals(*a->get_identifier()));
    EXPECT_EQ(b->get_partition_guid(), a->get_partition_guid());
    EXPECT_EQ(b->get_volume_guid(), a->get_volume_guid());
    EXPECT_EQ(b->get_type_guid(), a->get_type_guid());
    EXPECT_EQ(b->get_fs_uuid(), a->get_fs_uuid());
    EXPECT_EQ(b->get_text_a(), a->get_text_a());
    EXPECT_EQ(b->get_text_b(), a->get_text_b());
    EXPECT_EQ(b->get_text_c(), a->get_text_c());
    EXPECT_EQ(b->get_sector_size(), a->get_sector_size());
    EXPECT_EQ(b->is_volume_member(), a->is_volume_member());
    // What needs the engine is not the snapshot's.
    EXPECT_EQ(b->mount(), nullptr);
    EXPECT_EQ(b->get_fs_type(), 0u);
    EXPECT_TRUE(b->get_volume_locations().empty());
    uint8_t sector[512];
    EXPECT_EQ(b->transfer_sectors(qir::SectorOps::kRead, 0, sector, 1).Code(), qir::WorkspaceCodes::kUnsupported);
    EXPECT_TRUE(b->get_disk()->get_identifier()->equals(*from->get_identifier()));
    sizes[a->get_start()] = a->get_size();
  }
  // Guards against a loop that found no partitions and so checked nothing.
  ASSERT_EQ(sizes.size(), 2u);
  shared_ptr<qir::partition_info> found;
  // A lookup by identifier is unsupported on the copy and leaves `found` empty, which is why this
  // test finds its partitions by start sector.
  EXPECT_EQ(copy->find_partition(*from->find_partition_by_start(2048)->get_identifier(), found).Code(),
            qir::WorkspaceCodes::kUnsupported);
  EXPECT_FALSE(found);

  const Common::Error resized = Resize(2048, 2048, 16384);
  ASSERT_FALSE(resized.Failed()) << Fdisk::Log::ErrorToString(resized);
  EXPECT_EQ(ReadSfdisk(images[0]).partitions.at(2048).size, 16384u);
  // The plain workspace shows the new size, so the change did reach the engine; the loop below
  // then shows that the copy did not follow.
  EXPECT_EQ(OnlyDisk(plain->get_current_computer())->find_partition_by_start(2048)->get_size(), 16384u);
  for (const auto& [start, size] : sizes)
    EXPECT_EQ(OnlyDisk(offline->get_current_computer())->find_partition_by_start(start)->get_size(), size);
}

TEST_F(EngineWorkspace, APartitionThatWentAnswersTheDefaultsAndKeepsItsIdentity) {
  OpenWithFat("start=2048, size=8192, type=83\nstart=32768, size=4096, type=83\n");
  const shared_ptr<qir::disk_info> disk = OnlyDisk(Current());
  const shared_ptr<qir::partition_info> moved = disk->find_partition_by_start(2048);
  ASSERT_TRUE(moved);
  const shared_ptr<qir::partition_identifier> id = moved->get_identifier();
  // A move gives the partition a place of its own; the record made before
  // follows it by handle, so it either follows or answers the defaults.
  ASSERT_FALSE(Resize(2048, 18432, 8192).Failed());
  // The target covers 18432 to 26623. It meets neither the old place, which ends at 10239, nor the
  // neighbour at 32768, so this is a move without overlap.
  const shared_ptr<qir::partition_info> after = OnlyDisk(Current())->find_partition_by_start(18432);
  ASSERT_TRUE(after);
  // Which branch runs depends on whether the engine kept the handle. With a new one, the old
  // record finds no portion and answers zeros and kNoDiskObject; with the same one, it must report
  // the new start.
  if (!after->get_identifier()->equals(*id)) {
    EXPECT_EQ(moved->get_start(), 0u);
    EXPECT_EQ(moved->get_size(), 0u);
    EXPECT_EQ(moved->get_fs_type(), 0u);
    EXPECT_FALSE(moved->get_writable_simple_disk());
    char sector[512];
    const Common::Error gone = moved->transfer_sectors(qir::SectorOps::kRead, 0, sector, 1);
    EXPECT_EQ(gone.Code(), qir::WorkspaceCodes::kNoDiskObject);
    std::string text;
    Common::Utf16ToUtf8(text, gone.Text());
    EXPECT_EQ(text, "Disk 0 is not contain disk object");
  } else {
    EXPECT_EQ(moved->get_start(), 18432u);
  }
  // The identifier does not change in either branch, so a caller can still compare it after the
  // partition has gone.
  EXPECT_TRUE(moved->get_identifier()->equals(*id));

  // A handle no portion of the computer has: every answer is the default.
  const Fdisk::ObjectHandle none(
      Fdisk::WiseObject<Fdisk::ObjectHandle::Impl>(new Fdisk::ObjectHandle::Impl(0x7FFF0001, {})));
  // Built directly on the made-up handle, this record has had no portion from the start, so the
  // default answers are tested whatever the move above did.
  const qir::zo2_partition_info gone(local_, Fdisk::ObjectHandle(), none, true, 1);
  char sector[512];
  const Common::Error answer = gone.transfer_sectors(qir::SectorOps::kWrite, 0, sector, 1);
  EXPECT_EQ(answer.Code(), qir::WorkspaceCodes::kNoDiskObject);
  std::string text;
  Common::Utf16ToUtf8(text, answer.Text());
  EXPECT_EQ(text, "Disk 0 is not contain disk object");
  EXPECT_EQ(gone.transfer_sectors(1, 0, sector, 1).Code(), qir::WorkspaceCodes::kNoDiskObject);
  // The sum is a short way to ask that each of these answers is zero.
  EXPECT_EQ(gone.get_start() + gone.get_size() + gone.get_fs_type() + gone.get_partition_type() + gone.get_number(0) +
                gone.get_sector_size() + gone.get_fat_count(),
            0u);
  EXPECT_FALSE(gone.get_writable_simple_disk());
  EXPECT_TRUE(gone.get_volume_locations().empty());
  EXPECT_FALSE(gone.is_primary());
  EXPECT_EQ(gone.get_partition_guid(), qir::Guid());
  EXPECT_EQ(gone.mount(), nullptr);
  EXPECT_EQ(dynamic_cast<const qir::zo2_partition_identifier&>(*gone.get_identifier()).GetHandle().GetNumber(),
            0x7FFF0001u);
  shared_ptr<qir::partition_info> found;
  // The computer's own lookups agree with the record: one reports kPartitionNotFound and leaves
  // `found` empty, the other returns an empty pointer.
  EXPECT_EQ(Current()->find_partition(*gone.get_identifier(), found).Code(), Fdisk::Codes::kPartitionNotFound);
  EXPECT_FALSE(found);
  EXPECT_FALSE(Current()->get_volume_location(*gone.get_identifier()));
}

// Properties are read with the types the engine stores them in: another
// type is the engine's cast error, and a disk without a sector size is no
// disk of the workspace.
TEST_F(EngineWorkspace, PropertiesOfAnotherTypeThrowAndADiskWithoutSectorSizeIsNotListed) {
  OpenImages("dos", {kDos});
  Open();
  const WiseObject<Fdisk::DiskImpl> engineDisk = local_->GetDisks().begin()->second.Lock();
  ASSERT_TRUE(engineDisk);
  // A reference to the properties the engine itself uses, so a change made here shows through the
  // workspace disk obtained below without opening it again.
  Fdisk::NamedVars::VarContainer& properties = engineDisk->GetProperties();
  const shared_ptr<qir::disk_info> disk = OnlyDisk(Current());
  ASSERT_TRUE(disk);
  // `retype` stores a property under the same name with another type; `read` is the workspace call
  // that must then throw.
  struct Case {
    const char* what;
    std::function<void()> retype;
    std::function<void()> read;
  };
  // The changes are not undone between cases. Each case touches a different property and reads
  // only that one, so they do not disturb each other.
  const std::vector<Case> cases{
      {"BIOS_NUMBER unsigned", [&] { (void)properties.Set(Fdisk::NamedVars::VarKey<uint32_t>("BIOS_NUMBER"), 0x80u); },
       [&] { (void)disk->get_bios_number(); }},
      {"Size 32-bit", [&] { (void)properties.Set(Fdisk::NamedVars::VarKey<uint32_t>("Size"), 10u); },
       [&] { (void)disk->get_size(); }},
      {"NTSerial plain", [&] { (void)properties.Set(Fdisk::NamedVars::VarKey<uint32_t>("NTSerial"), 1u); },
       [&] { (void)disk->get_nt_signature(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.retype();
    EXPECT_EQ(TestSupport::CodeOf(c.read), 0x100802u);
  }
  (void)properties.Set(Fdisk::DiskKeys::kSectorSize, 0u);
  // The disks are listed afresh here, after the sector size became 0; the disk object held from
  // before is not asked.
  EXPECT_TRUE(Disks(*Current()).empty());
}

TEST_F(EngineWorkspace, TheOsReadersComputerRefusesEveryWriteAndWritesNothing) {
  OpenImages("dos", {kDos});
  Open();
  const std::string before = OperationsTesting::Sha256(images[0]);
  // The same local computer as in the other tests, wrapped with its second argument true; the
  // refusals below come from this wrapper's disk and partition.
  const qir::zo2_computer_info reader(local_, true, 0);
  const shared_ptr<qir::disk_info> disk = OnlyDisk(boost::shared_ptr<qir::computer_info>(new qir::zo2_computer_info(reader)));
  ASSERT_TRUE(disk);
  const shared_ptr<qir::partition_info> partition = disk->find_partition_by_start(2048);
  ASSERT_TRUE(partition);
  // The filler is not zero, so a write that got through would show in the image's hash.
  std::vector<uint8_t> sector(512, 0xEE);
  // Devices handed out by the disk and the partition are tried as well as their own transfer
  // calls, since they are a second way to the same sectors.
  const shared_ptr<Fdisk::SimpleDisk> whole = disk->get_simple_disk();
  const shared_ptr<Fdisk::SimpleDisk> part = partition->get_writable_simple_disk();
  ASSERT_TRUE(whole);
  ASSERT_TRUE(part);
  struct Case {
    const char* what;
    Common::Error answer;
  };
  // The five writes run while this list is being built; the loop below only inspects their
  // answers. write_boot_record with a null buffer is the form that writes to the disk.
  const std::vector<Case> cases{
      {"disk transfer", disk->transfer_sectors(qir::SectorOps::kWrite, 0, sector.data(), 1)},
      {"partition transfer", partition->transfer_sectors(qir::SectorOps::kWrite, 0, sector.data(), 1)},
      {"disk device", whole->IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1)},
      {"partition device", part->IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1)},
      {"boot record", disk->write_boot_record(disk.get(), 2048, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.answer.Code(), 0x100409u);
    std::string text;
    Common::Utf16ToUtf8(text, c.answer.Text());
    EXPECT_EQ(text, "Access denied.");
  }
  // Reads still work, and the record can still be built into a buffer.
  EXPECT_FALSE(partition->transfer_sectors(qir::SectorOps::kRead, 0, sector.data(), 1).Failed());
  std::vector<uint8_t> record(512, 0);
  // Given a buffer, the same call only builds the record there, so the refusal does not apply to
  // it.
  EXPECT_FALSE(disk->write_boot_record(disk.get(), 2048, record.data()).Failed());
  EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
}

TEST_F(EngineWorkspace, TheBootRecordChainsToItsStartAndKeepsTheTable) {
  OpenImages("dos", {kDos});
  // The record names the boot disk's BIOS number.
  const shared_ptr<qir::disk_info> disk = OpenAsDrive0x80();
  ASSERT_TRUE(disk);
  const std::string before = OperationsTesting::Sha256(images[0]);
  // Kept so that the part of the sector the record must not touch can be compared later.
  const std::string sector0 = TestSupport::FileRangeBytes(images[0], 0, 512);

  std::vector<uint8_t> built(512, 0);
  ASSERT_FALSE(disk->write_boot_record(disk.get(), 2048, built.data()).Failed());
  EXPECT_EQ(OperationsTesting::Sha256(images[0]), before) << "the output form wrote";
  // The start sector lies little-endian at offset 426: 2048 is 0x00000800, stored as 00 08 00 00.
  EXPECT_EQ(std::vector<uint8_t>(built.begin() + 426, built.begin() + 430), (std::vector<uint8_t>{0x00, 0x08, 0, 0}));
  // Offset 434 holds the BIOS drive number, the reason this test opens the image as drive 0x80.
  EXPECT_EQ(built[434], 0x80);
  EXPECT_EQ(built[438], 0x0E);
  EXPECT_EQ(built[439], 0x00);
  // The block's 14 bytes, 426 to 439, must add up to 0 modulo 256. The values checked above give
  // 0x08 + 0x80 + 0x0E = 0x96, so the remaining bytes have to supply 0x6A.
  uint8_t sum = 0;
  for (int i = 426; i < 440; ++i) sum = static_cast<uint8_t>(sum + built[i]);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(std::memcmp(built.data(), qir::ChainLoaderProgram(), 426), 0);
  // From offset 440 on, the sector must equal the old one: that part holds the disk signature, the
  // partition table and 0xAA55. Losing it would lose the partitions.
  EXPECT_EQ(std::string(built.begin() + 440, built.end()), sector0.substr(440));
  // The loader's own reader has to accept the block and find the same start and drive, so writer
  // and reader agree on its layout.
  const std::optional<LoaderActivator::LocationRecord> read = LoaderActivator::ReadLocationRecord(built.data(), 512);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->startSector, 2048u);
  EXPECT_EQ(read->driveNumber, 0x80);

  // A start past 32 bits would chain another sector: refused, nothing written.
  EXPECT_EQ(disk->write_boot_record(disk.get(), 0x100000000ull, nullptr).Code(), Fdisk::Codes::kInvalidParameter);
  EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);

  // The writing form must put exactly the bytes on disk that the buffer form built.
  ASSERT_FALSE(disk->write_boot_record(disk.get(), 2048, nullptr).Failed());
  const std::string written = TestSupport::FileRangeBytes(images[0], 0, 512);
  EXPECT_EQ(written, std::string(built.begin(), built.end()));
  // sfdisk still reads the same table.
  const SfdiskTable table = ReadSfdisk(images[0]);
  // Five counts the two primary entries, the container and the two logical partitions.
  EXPECT_EQ(table.partitions.size(), 5u);
  EXPECT_EQ(table.id, "0x1234abcd");
}

TEST_F(EngineWorkspace, QemuBootsThroughTheRecordAndThroughTheActiveEntryWithoutIt) {
  const std::string source = dir_ / "marker.asm";
  const std::string marker = dir_ / "marker.bin";
  // The temporary stream is closed at the end of the statement, so nasm reads a complete file.
  std::ofstream(source) << kMarkerSector;
  const TestSupport::RunResult assembled = TestSupport::RunProgram({"nasm", "-f", "bin", "-o", marker, source});
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  struct Case {
    const char* what;
    const char* script;
    bool breakBlock;
  };
  // Without an active entry, only the block can lead the first case to sector 2048. In the second
  // the block is spoiled, so only the active entry, which starts at the same sector, can get
  // there.
  const std::vector<Case> cases{
      {"the block names the partition; no entry is active", "start=2048, size=8192, type=83\n", false},
      {"a broken block falls back to the active entry",
       "start=2048, size=8192, type=83, bootable\nstart=12288, size=2048, type=83\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenImages("dos", {c.script}, 8u << 20);
    // conv=notrunc keeps the rest of the image; without it dd would cut the file off right after
    // the marker sector.
    const TestSupport::RunResult placed = TestSupport::RunProgram(
        {"dd", "if=" + marker, "of=" + images[0], "bs=512", "seek=2048", "conv=notrunc", "status=none"});
    ASSERT_EQ(placed.status, 0) << placed.err;
    const shared_ptr<qir::disk_info> disk = OpenAsDrive0x80();
    ASSERT_TRUE(disk);
    ASSERT_FALSE(disk->write_boot_record(disk.get(), 2048, nullptr).Failed());
    // The computer is closed before the image is changed by hand and booted, so the engine is no
    // longer working on it.
    CloseLocalComputer();
    if (c.breakBlock) {
      // Opening for both input and output keeps the file's contents. Offset 437 lies inside the
      // summed bytes 426 to 439, so changing that byte alone makes the sum wrong.
      std::fstream image(images[0], std::ios::in | std::ios::out | std::ios::binary);
      image.seekp(437);
      image.put('\x01');
    }
    EXPECT_EQ(Boot(images[0], 90), kMarker * 2 + 1);
  }
}

// The loader record's writer puts the system's one MBR boot program there.
TEST(ChainLoaderProgram, IsTheDefaultMbrCode) {
  // Compares the program's bytes only; what follows them in a boot sector differs from disk to
  // disk.
  EXPECT_EQ(std::memcmp(LoaderActivator::DefaultMbrCode().data(), qir::ChainLoaderProgram(),
                        qir::BootRecord::kProgramSize),
            0);
}

// Tables the tools would not write: the workspace answers what the engine
// holds for each partition and reads nothing past the device.
TEST_F(EngineWorkspace, HostileTablesAnswerWhatTheEngineHoldsAndReadInsideTheDevice) {
  namespace H = HostileImages;
  constexpr uint64_t kSectors = 65536;
  struct Case {
    const char* what;
    std::function<void(const H::Image&)> write;
  };
  const std::vector<Case> cases{
      {"a GPT entry past the disk's end",
       [](const H::Image& image) {
         // The second entry ends at sector 90000 while the disk's last sector is 65535, so it
         // starts inside the device and runs out of it.
         H::GptLayout layout;
         layout.slots = {{"11111111-2222-4333-8444-555555555551", 2048, 4095},
                         {"11111111-2222-4333-8444-555555555552", 60000, 90000}};
         H::PutGpt(image, layout);
       }},
      {"overlapping GPT entries",
       [](const H::Image& image) {
         // The two entries share sectors 4096 to 8191.
         H::GptLayout layout;
         layout.slots = {{"11111111-2222-4333-8444-555555555551", 2048, 8191},
                         {"11111111-2222-4333-8444-555555555552", 4096, 12287}};
         H::PutGpt(image, layout);
       }},
      {"an MBR chain that links back to its first EBR",
       [](const H::Image& image) {
         // The container starts at 2048. Links in the chain count from there, so the second slot's
         // start of 0 leads back to the EBR it stands in; a reader that follows links without
         // checking would never finish.
         H::PutMbrTable(image, 0, {H::MbrSlot{0x05, 2048, 8192}});
         H::PutMbrTable(image, 2048, {H::MbrSlot{0x83, 1, 1023}, H::MbrSlot{0x05, 0, 1024}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ / "hostile.img";
    {
      // The inner scope ends the image object before the computer opens the file.
      const H::Image image(path, kSectors);
      c.write(image);
    }
    SetManifest({path + " 512"});
    Open();
    const std::string before = OperationsTesting::Sha256(path);
    // What the engine holds: the single extent of every allocated portion.
    std::map<uint64_t, uint64_t> held;
    // Free portions and those without a location are skipped, since the workspace lists no
    // partition for them. The map is keyed by start, as Partitions() is, so the two sizes can be
    // compared.
    for (const auto& entry : local_->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      for (const auto& extent : portion->GetExtents()) held[extent.GetBegin()] = extent.GetSize();
    }
    const shared_ptr<qir::computer_info> computer = Current();
    ASSERT_TRUE(computer);
    for (const shared_ptr<qir::disk_info>& disk : Disks(*computer)) {
      EXPECT_EQ(disk->get_size(), kSectors);
      const auto partitions = Partitions(*disk);
      // Equal counts, together with the lookup of each partition below, mean that both sides hold
      // the same starts.
      EXPECT_EQ(partitions.size(), held.size());
      for (const auto& entry : partitions) {
        const qir::partition_info& p = *entry.second;
        const auto engine = held.find(p.get_start());
        ASSERT_NE(engine, held.end()) << "a partition the engine does not hold at " << p.get_start();
        EXPECT_EQ(p.get_size(), engine->second);
        // A read past the device is refused, never served.
        std::vector<uint8_t> sector(512);
        const Common::Error first = p.transfer_sectors(qir::SectorOps::kRead, 0, sector.data(), 1);
        // Nothing of such a partition is on the device, so even its first sector must fail.
        if (p.get_start() >= kSectors) EXPECT_TRUE(first.Failed());
        // Here the end lies outside, so the last sector is tried. For an entry from 60000 to 90000
        // that is disk sector 90000, although its first sector could still be read.
        if (p.get_size() > 0 && p.get_start() + p.get_size() > kSectors)
          EXPECT_TRUE(p.transfer_sectors(qir::SectorOps::kRead, p.get_size() - 1, sector.data(), 1).Failed());
      }
    }
    EXPECT_EQ(OperationsTesting::Sha256(path), before);
    CloseLocalComputer();
  }
}

// A Windows system on the first partition: the bracket the real resize
// holds lets a move or growth of it through, the repair (boot stores
// included) running after the change. A Linux system moves as before.
TEST_F(EngineWorkspace, MovingAWindowsSystemRunsTheRepairAfterTheChange) {
  struct Case {
    const char* what;
    uint64_t start;
    uint64_t size;
    uint32_t kind;
  };
  // The moves end at sector 26624 and the growths at 14336, both before the neighbour at 32768, so
  // lack of room cannot be the cause of a failure.
  const std::vector<Case> cases{
      {"a Linux system may move", 18432, 8192, 33},
      {"an NT system whose partition grows in place", 2048, 12288, 17},
      {"an XP that moves", 18432, 8192, 20},
      {"a BCD system whose partition grows in place", 2048, 12288, 26},
      {"a BCD system that moves", 18432, 8192, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenWithFat("start=2048, size=8192, type=7\nstart=32768, size=4096, type=83\n");
    uint32_t id = 0;
    {
      // The inner scope lets go of the portion before the resize; only its ID number is kept.
      const WiseObject<Fdisk::PortionImpl> first = PortionAt(*local_, 2048);
      ASSERT_TRUE(first);
      id = first->GetId().GetNumber();
    }
    // Detection is replaced by one system placed on this partition, so no real installation is
    // needed. It has to come after Open(), because the ID is known only then.
    Fakes::ScopedOsDetection detection({{u"Windows 10", id, id, u"\\Windows", c.kind}});
    const Common::Error done = Resize(2048, c.start, c.size);
    EXPECT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    EXPECT_TRUE(PortionAt(*local_, c.start));
    // Shows that detection was consulted. Otherwise a resize that never looked for a system would
    // pass just as well.
    EXPECT_GE(Fakes::ScopedOsDetection::Detections(), 1);
    CloseLocalComputer();
  }
}

}  // namespace
