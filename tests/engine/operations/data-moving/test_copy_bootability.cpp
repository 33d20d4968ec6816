// The copy of a disk's bootability as an operation of the master's stages
// over sparse images that sfdisk, fdisk and sgdisk lay out: the target
// takes the source's first track but keeps its own entries, takes the
// source's boot flags by position and the signature the rule names, and no
// sector of a target partition, GPT or track beyond the smaller one is
// written. sfdisk --dump, fdisk -b 4096 -l, sgdisk -v and cmp read the
// results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boot/qir/os_detection.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/operations/copy_values.h"
#include "engine/operations/data-moving/copy_bootability.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/ps_driver.h"
#include "engine/schemes/ps_type.h"
#include "tests/engine/operations/data-moving/image_bytes.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/debug_lines.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;

constexpr uint64_t kImageBytes = 16u << 20;
constexpr uint32_t kPowerOff = 4;

using DataMovingTesting::ReadBytes;
using DataMovingTesting::WritePattern;

uint32_t Le32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// A dos table as the tools read it: the disk identifier, each entry's
// place, size and type by its number, and the numbers marked bootable.
struct TableView {
  std::string identifier;
  std::map<std::string, std::string> entries;
  std::set<std::string> bootable;
};

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// `sfdisk --dump` for 512-byte sectors, `fdisk -b 4096 -l` otherwise.
TableView ReadTable(const std::string& path, uint32_t sectorSize) {
  TableView view;
  std::string listing;
  if (sectorSize == 512) {
    listing = TestSupport::ToolOutput({PlatformTest::SbinTool("sfdisk"), "--dump", path});
  } else {
    listing = TestSupport::ToolOutput({PlatformTest::SbinTool("fdisk"), "-b", std::to_string(sectorSize), "-l", "-o",
                                       "Device,Boot,Start,Sectors,Id", path});
  }
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("label-id: ", 0) == 0) view.identifier = line.substr(10);
    if (line.rfind("Disk identifier: ", 0) == 0) view.identifier = line.substr(17);
    if (line.rfind(path, 0) != 0 || line.size() == path.size()) continue;
    std::string rest = line.substr(path.size());
    const std::string number = rest.substr(0, rest.find_first_of(" :"));
    rest = rest.substr(number.size());
    if (sectorSize == 512) {
      const size_t flag = rest.find(", bootable");
      if (flag != std::string::npos) {
        view.bootable.insert(number);
        rest.erase(flag, 10);
      }
    } else {
      const size_t star = rest.find('*');
      if (star != std::string::npos) {
        view.bootable.insert(number);
        rest[star] = ' ';
      }
    }
    std::istringstream words(rest);
    std::string word, kept;
    while (words >> word) kept += word + " ";
    view.entries[number] = Trim(kept);
  }
  return view;
}

struct Disk {
  uint32_t sectorSize = 512;
  uint32_t sectorsPerTrack = 63;
  uint64_t first = 2048;  // the first partition's start, in the disk's sectors
  int active = 0;         // the bootable entry: 0 none, 1 or 2
};

class CopyBootabilityOperation : public OperationsTesting::ImageComputerTest {
 protected:
  // A dos-labelled image with two primary partitions from `first`; its boot
  // code, bytes 444-445, the sectors below the partition and the start of
  // the first partition hold patterns.
  std::string MakeImage(const std::string& name, const Disk& disk, uint32_t seed) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, kImageBytes);
    TestSupport::RunResult made;
    const std::string first = std::to_string(disk.first);
    if (disk.sectorSize == 512) {
      const std::string second = std::to_string(disk.first + 2048);
      made = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", path},
                                     "label: dos\nstart=" + first + ", size=2048, type=83" +
                                         (disk.active == 1 ? ", bootable" : "") + "\nstart=" + second +
                                         ", size=2048, type=c" + (disk.active == 2 ? ", bootable" : "") + "\n");
    } else {
      std::string script = "o\nn\np\n1\n" + first + "\n+1M\nn\np\n2\n\n+1M\nt\n2\nc\n";
      if (disk.active != 0) script += "a\n" + std::to_string(disk.active) + "\n";
      made = TestSupport::RunProgram(
          {PlatformTest::SbinTool("fdisk"), "-b", std::to_string(disk.sectorSize), path}, script + "w\n");
    }
    EXPECT_EQ(made.status, 0) << made.err;
    ClearChs(path);
    WritePattern(path, 0, 440, seed);
    WritePattern(path, 444, 2, seed + 1);
    WritePattern(path, disk.sectorSize, disk.first * disk.sectorSize - disk.sectorSize, seed + 2);
    WritePattern(path, disk.first * disk.sectorSize, 65536, seed + 3);
    return path;
  }
  // Entries without CHS addresses: the platform guesses no geometry from
  // them, so the manifest's sectors per track hold.
  static void ClearChs(const std::string& path) {
    std::string table = ReadBytes(path, 446, 64);
    for (size_t entry = 0; entry < 4; ++entry)
      for (size_t at : {1, 2, 3, 5, 6, 7}) table[entry * 16 + at] = 0;
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(446);
    file.write(table.data(), static_cast<std::streamsize>(table.size()));
  }
  // A GPT image that sgdisk lays out, with a pattern in its boot code.
  std::string MakeGptImage(const std::string& name, uint32_t seed) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, kImageBytes);
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {"sgdisk", "-o", "-n", "1:2048:+1M", "-t", "1:8300", "-n", "2:0:+1M", "-t", "2:0700", path}, "");
    EXPECT_EQ(made.status, 0) << made.err;
    WritePattern(path, 0, 440, seed);
    return path;
  }
  static void WriteSignature(const std::string& path, uint32_t signature) {
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(signature >> (8 * i));
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(440);
    file.write(bytes, 4);
  }
  void OpenOver(const std::vector<std::pair<std::string, Disk>>& images) {
    std::vector<std::string> lines;
    for (const auto& image : images)
      lines.push_back(image.first + " " + std::to_string(image.second.sectorSize) +
                      " sectors=" + std::to_string(image.second.sectorsPerTrack));
    // The device table is read once; each case brings images of its own.
    HallornReset();
    SetManifest(lines);
    OpenLocalComputer();
  }
  // The `index`-th disk of `on`, in the disks' id order.
  static WiseObject<Fdisk::DiskImpl> DiskAt(const Fdisk::ComputerImpl& on, size_t index) {
    size_t at = 0;
    for (const auto& entry : on.GetDisks()) {
      const WiseObject<Fdisk::DiskImpl> disk = entry.second.Lock();
      if (disk && at++ == index) return disk;
    }
    return WiseObject<Fdisk::DiskImpl>();
  }
  // Sectors per track as the engine sees the disk.
  static uint32_t TrackOf(const Fdisk::ComputerImpl& on, size_t index) {
    const WiseObject<Fdisk::DiskImpl> disk = DiskAt(on, index);
    if (!disk) return 0;
    const WiseObject<Fdisk::SimpleDisk> sectors = disk->GetSimpleDisk().Lock();
    return sectors ? sectors->GetMaxLocus()->sector : 0;
  }
  static Bag DeviceBag(const Fdisk::ComputerImpl& on, size_t index) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    const WiseObject<Fdisk::DiskImpl> disk = DiskAt(on, index);
    EXPECT_TRUE(disk);
    if (!disk) return bag;
    const WiseObject<Fdisk::DeviceImpl> device = on.FindDeviceById(disk->GetId()).Lock();
    EXPECT_TRUE(device);
    if (device) (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, device->GetHandle());
    return bag;
  }
  // The target's bag with "Source"; `rule` < 0 leaves "FixHDDSignature" out.
  static Bag CopyBag(const Fdisk::ComputerImpl& on, size_t source, size_t target, int rule = -1) {
    Bag bag = DeviceBag(on, target);
    (void)bag.Set(Fdisk::OperationKeys::Source, DeviceBag(on, source));
    if (rule >= 0)
      (void)bag.Set(Fdisk::OperationKeys::FixHDDSignature, static_cast<Fdisk::FixHDDSignature::ID>(rule));
    return bag;
  }
  Common::Error RunReal(const Bag& bag) { return real_->MakeCopyBootability(bag, nullptr)->Execute(); }

  // Every byte of the first `written` target bytes is the source's track
  // but for the target's entries (with the source's boot indicators) and,
  // with `keepSignature`, the target's signature; every byte past them is
  // the target's as it was.
  static void ExpectTrack(const std::string& track, const std::string& before, const std::string& after,
                          uint64_t written, bool keepSignature) {
    ASSERT_EQ(before.size(), after.size());
    for (uint64_t i = 0; i < written; ++i) {
      char expected = track[i];
      if (i >= 446 && i < 510 && (i - 446) % 16 != 0) expected = before[i];
      if (keepSignature && i >= 440 && i < 444) expected = before[i];
      if (after[i] != expected) {
        ADD_FAILURE() << "byte " << i << " is neither the source's nor the kept target byte";
        return;
      }
    }
    EXPECT_TRUE(after.compare(written, std::string::npos, before, written, std::string::npos) == 0)
        << "a byte past the " << written << " written ones changed";
  }
};

// The track sizes: n is the smaller track; n / S0 source sectors are read
// and (n / S0 x S0) / S1 target sectors written, below the target's first
// partition. Boot flags follow the source by position; everything else of
// the target's table stays as the tools read it, and the signature is the
// source's when no rule is given.
TEST_F(CopyBootabilityOperation, TheTargetTakesTheTrackAndFlagsButKeepsItsEntries) {
  struct Case {
    const char* name;
    Disk source;
    Disk target;
    uint64_t read;     // source sectors
    uint64_t written;  // target sectors
  };
  const std::vector<Case> cases{
      {"512-512 63 against 255", {512, 63, 2048, 1}, {512, 255, 2048, 2}, 63, 63},
      {"512-512 255 against 63", {512, 255, 2048, 2}, {512, 63, 2048, 0}, 63, 63},
      {"4096-512", {4096, 63, 256, 1}, {512, 63, 2048, 2}, 7, 56},
      {"512-4096", {512, 63, 2048, 2}, {4096, 63, 256, 1}, 63, 7},
      {"a track reaching the target's partition", {512, 63, 2048, 1}, {512, 63, 40, 0}, 63, 40},
  };
  uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name(c.name);
    std::replace(name.begin(), name.end(), ' ', '-');
    const std::string source = MakeImage(name + "-source.img", c.source, seed++ * 7);
    const std::string target = MakeImage(name + "-target.img", c.target, seed++ * 7);
    const std::string before = ReadBytes(target, 0, kImageBytes);
    const std::string sourceSha = OperationsTesting::Sha256(source);
    const TableView sourceTable = ReadTable(source, c.source.sectorSize);
    const TableView targetTable = ReadTable(target, c.target.sectorSize);
    ASSERT_EQ(targetTable.entries.size(), 2u);
    OpenOver({{source, c.source}, {target, c.target}});
    ASSERT_EQ(TrackOf(*local_, 0), c.source.sectorsPerTrack);
    ASSERT_EQ(TrackOf(*local_, 1), c.target.sectorsPerTrack);

    HallornRecordReads(1);
    const Common::Error done = RunReal(CopyBag(*local_, 0, 1));
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    EXPECT_EQ(HallornReadsOfSector(source.c_str(), c.read - 1), 1u);
    EXPECT_EQ(HallornReadsOfSector(source.c_str(), c.read), 0u) << "read past the track";
    HallornRecordReads(0);

    const std::string after = ReadBytes(target, 0, kImageBytes);
    const std::string track = ReadBytes(source, 0, c.written * c.target.sectorSize);
    ExpectTrack(track, before, after, c.written * c.target.sectorSize, false);
    const TableView result = ReadTable(target, c.target.sectorSize);
    EXPECT_EQ(result.entries, targetTable.entries);
    EXPECT_EQ(result.bootable, sourceTable.bootable);
    EXPECT_EQ(result.identifier, sourceTable.identifier);
    EXPECT_EQ(OperationsTesting::Sha256(source), sourceSha);
    EXPECT_NE(real_->GetRebootState(), kPowerOff);
    CloseLocalComputer();
  }
}

// The signature rule: absent, 1 and 2 give the target the source's
// signature, 0 keeps the target's own; only 1 asks for the machine to be
// switched off. Any rule but 0 records the source's signature on the
// target disk, keeps both disks from being given new ones for sharing it,
// and leaves the scheme driver naming it.
TEST_F(CopyBootabilityOperation, TheSignatureFollowsTheRule) {
  struct Case {
    const char* name;
    int rule;
    bool sourceSignature;
    bool powerOff;
    bool bookkeeping;
  };
  const std::vector<Case> cases{
      {"absent", -1, true, false, false},
      {"0", 0, false, false, false},
      {"1", 1, true, true, true},
      {"2", 2, true, false, true},
  };
  const Disk disk{512, 63, 2048, 1};
  uint32_t seed = 101;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    const std::string source = MakeImage("rule-" + name + "-source.img", disk, seed++);
    const std::string target = MakeImage("rule-" + name + "-target.img", disk, seed++);
    const std::string before = ReadBytes(target, 0, kImageBytes);
    const uint32_t sourceSignature = Le32(ReadBytes(source, 440, 4), 0);
    const uint32_t targetSignature = Le32(before, 440);
    ASSERT_NE(sourceSignature, targetSignature);
    OpenOver({{source, disk}, {target, disk}});

    const Common::Error done = RunReal(CopyBag(*local_, 0, 1, c.rule));
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    const std::string after = ReadBytes(target, 0, kImageBytes);
    ExpectTrack(ReadBytes(source, 0, 63 * 512), before, after, 63 * 512, !c.sourceSignature);
    EXPECT_EQ(Le32(after, 440), c.sourceSignature ? sourceSignature : targetSignature);
    EXPECT_EQ(real_->GetRebootState() == kPowerOff, c.powerOff);

    const Bag& targetProperties = DiskAt(*local_, 1)->GetProperties();
    const Bag& sourceProperties = DiskAt(*local_, 0)->GetProperties();
    EXPECT_EQ(targetProperties.GetOr(Fdisk::DiskKeys::kDoNotFixSignature, false), c.bookkeeping);
    EXPECT_EQ(sourceProperties.GetOr(Fdisk::DiskKeys::kDoNotFixSignature, false), c.bookkeeping);
    if (c.bookkeeping) {
      EXPECT_EQ(targetProperties.Get(Fdisk::DiskKeys::kNTSerial).value, sourceSignature);
      EXPECT_EQ(targetProperties.Get(Fdisk::DiskKeys::kSignature), std::to_string(sourceSignature));
    }
    // What the driver would store next: the source's signature once the
    // rule asked for the bookkeeping, the target's old one otherwise.
    const uint32_t targetId = DiskAt(*local_, 1)->GetId().GetNumber();
    std::string named;
    for (const uint32_t driver : local_->GetDirector().GetDriverIds()) {
      const auto texts = local_->GetDirector().GetDriver(driver)->GetDiskIdentifiers({targetId});
      if (texts.count(targetId) != 0) named = texts.at(targetId);
    }
    EXPECT_EQ(named, std::to_string(c.bookkeeping ? sourceSignature : targetSignature));
    CloseLocalComputer();
  }
}

// A GPT on either disk: only the merged sector 0 goes to the target, so
// neither the source's GPT header nor its entries land on the target and
// the target's own GPT stays whole.
TEST_F(CopyBootabilityOperation, AGptOnEitherDiskLimitsTheWriteToSectorZero) {
  struct Case {
    const char* name;
    bool sourceGpt;
    bool targetGpt;
  };
  const std::vector<Case> cases{
      {"gpt-mbr", true, false},
      {"mbr-gpt", false, true},
      {"gpt-gpt", true, true},
  };
  const Disk mbr{512, 63, 2048, 1};
  uint32_t seed = 201;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    const std::string source = c.sourceGpt ? MakeGptImage(name + "-source.img", seed++)
                                           : MakeImage(name + "-source.img", mbr, seed++);
    const std::string target = c.targetGpt ? MakeGptImage(name + "-target.img", seed++)
                                           : MakeImage(name + "-target.img", mbr, seed++);
    const std::string kept = dir_ / (name + "-before.img");
    std::filesystem::copy_file(target, kept);
    const std::string layout = c.targetGpt ? TestSupport::ToolOutput({"sgdisk", "-p", target}) : "";
    const TableView targetTable = ReadTable(target, 512);
    OpenOver({{source, mbr}, {target, mbr}});

    const Common::Error done = RunReal(CopyBag(*local_, 0, 1));
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    const TestSupport::RunResult rest = TestSupport::RunProgram({"cmp", "-i", "512", kept, target});
    EXPECT_EQ(rest.status, 0) << "a byte past sector 0 changed: " << rest.out;
    ExpectTrack(ReadBytes(source, 0, 512), ReadBytes(kept, 0, kImageBytes), ReadBytes(target, 0, kImageBytes), 512,
                false);
    EXPECT_EQ(ReadTable(target, 512).entries, targetTable.entries);
    if (c.targetGpt) {
      const TestSupport::RunResult verified = TestSupport::RunProgram({"sgdisk", "-v", target}, "");
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
      EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out;
      EXPECT_EQ(TestSupport::ToolOutput({"sgdisk", "-p", target}), layout);
    }
    CloseLocalComputer();
  }
}

// A rule over a GPT target: the target is known by its GUIDs, so it keeps
// the signature of its protective MBR and nothing asks for a switch-off;
// when that signature is the source's (the sector 0 of a byte copy), the
// MBR driver gives the target a new one first. Onto an MBR target the
// source's signature goes as the rule says, and rule 1 asks for the
// switch-off only when that signature is not 0 (0 is none, so nothing
// repeats).
TEST_F(CopyBootabilityOperation, AGptTargetKeepsItsOwnIdentifiersUnderARule) {
  struct Case {
    const char* name;
    bool sourceGpt;
    bool targetGpt;
    uint32_t sourceSignature;  // 0: none
    bool twin;                 // the target's sector 0 is the source's
    uint32_t expected;         // the target's signature after; 0 with `renewed`
    bool renewed;
    bool powerOff;
  };
  const uint32_t kSource = 0x12345678, kTarget = 0x0badf00d;
  const std::vector<Case> cases{
      {"gpt-gpt", true, true, kSource, false, kTarget, false, false},
      {"gpt-gpt unsigned source", true, true, 0, false, kTarget, false, false},
      {"gpt-gpt twin", true, true, kSource, true, 0, true, false},
      {"mbr-gpt", false, true, kSource, false, kTarget, false, false},
      {"gpt-mbr", true, false, kSource, false, kSource, false, true},
      {"gpt-mbr unsigned source", true, false, 0, false, 0, false, false},
  };
  const Disk mbr{512, 63, 2048, 1};
  uint32_t seed = 251;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name(c.name);
    std::replace(name.begin(), name.end(), ' ', '-');
    const std::string source = c.sourceGpt ? MakeGptImage(name + "-source.img", seed++)
                                           : MakeImage(name + "-source.img", mbr, seed++);
    const std::string target = c.targetGpt ? MakeGptImage(name + "-target.img", seed++)
                                           : MakeImage(name + "-target.img", mbr, seed++);
    WriteSignature(source, c.sourceSignature);
    if (c.twin) {
      const std::string zero = ReadBytes(source, 0, 512);
      std::fstream file(target, std::ios::binary | std::ios::in | std::ios::out);
      file.write(zero.data(), static_cast<std::streamsize>(zero.size()));
    } else {
      WriteSignature(target, kTarget);
    }
    const std::string layout = c.targetGpt ? TestSupport::ToolOutput({"sgdisk", "-p", target}) : "";
    const std::string kept = dir_ / (name + "-before.img");
    std::filesystem::copy_file(target, kept);
    OpenOver({{source, mbr}, {target, mbr}});

    const Common::Error done = RunReal(CopyBag(*local_, 0, 1, 1));
    ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
    const std::string after = ReadBytes(target, 0, 512);
    EXPECT_EQ(after.substr(0, 440), ReadBytes(source, 0, 440));
    const uint32_t signature = Le32(after, 440);
    if (c.renewed) {
      EXPECT_NE(signature, 0u);
      EXPECT_NE(signature, c.sourceSignature);
    } else {
      EXPECT_EQ(signature, c.expected);
    }
    EXPECT_EQ(real_->GetRebootState() == kPowerOff, c.powerOff);
    EXPECT_EQ(TestSupport::RunProgram({"cmp", "-i", "512", kept, target}).status, 0) << "a byte past sector 0 changed";
    if (c.targetGpt) {
      const TestSupport::RunResult verified = TestSupport::RunProgram({"sgdisk", "-v", target}, "");
      EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out;
      EXPECT_EQ(TestSupport::ToolOutput({"sgdisk", "-p", target}), layout) << "the GUIDs are the target's own";
      // The MBR driver names what the disk carries.
      const uint32_t targetId = DiskAt(*local_, 1)->GetId().GetNumber();
      std::string named;
      for (const uint32_t driver : local_->GetDirector().GetDriverIds()) {
        const Fdisk::PS::Driver* d = local_->GetDirector().GetDriver(driver);
        if (d->GetType() != Fdisk::PS::Type::kMbr) continue;
        const auto texts = d->GetDiskIdentifiers({targetId});
        if (texts.count(targetId) != 0) named = texts.at(targetId);
      }
      EXPECT_EQ(named, signature == 0 ? std::string() : std::to_string(signature));
      if (c.renewed)
        EXPECT_EQ(DiskAt(*local_, 1)->GetProperties().Get(Fdisk::DiskKeys::kNTSerial).value, signature);
    }
    CloseLocalComputer();
  }
}

// Tracks that cannot carry a whole MBR sector to the target are refused
// with 0x10047F before a sector is read: a source track read in fewer than
// 512 bytes, or no whole target sector to write. One sector each way is
// the least that is copied.
TEST_F(CopyBootabilityOperation, TracksThatCannotHoldAnMbrSectorAreRefusedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    Disk source;
    Disk target;
    bool refused;
  };
  const std::vector<Case> cases{
      {"4096-byte source sectors against a 512-byte track", {4096, 1, 256, 1}, {512, 1, 2048, 0}, true},
      {"a 512-byte track against 4096-byte target sectors", {512, 1, 2048, 1}, {4096, 63, 256, 0}, true},
      {"one 512-byte sector each way", {512, 1, 2048, 1}, {512, 1, 2048, 0}, false},
  };
  uint32_t seed = 301;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::to_string(seed);
    const std::string source = MakeImage(name + "-source.img", c.source, seed++);
    const std::string target = MakeImage(name + "-target.img", c.target, seed++);
    const std::string before = ReadBytes(target, 0, kImageBytes);
    OpenOver({{source, c.source}, {target, c.target}});
    ASSERT_EQ(TrackOf(*local_, 0), c.source.sectorsPerTrack);
    ASSERT_EQ(TrackOf(*local_, 1), c.target.sectorsPerTrack);

    HallornRecordReads(1);
    std::unique_ptr<Ops::CopyBootability> made = real_->MakeCopyBootability(CopyBag(*local_, 0, 1), nullptr);
    const uint32_t thrown = TestSupport::CodeOf([&] { (void)dynamic_cast<Ops::CopyBootabilityImpl&>(*made).Run(); });
    if (c.refused) {
      EXPECT_EQ(thrown, 0x10047Fu);
      EXPECT_EQ(HallornReadsOfSector(source.c_str(), 0), 0u);
      EXPECT_EQ(HallornReadsOfSector(target.c_str(), 0), 0u);
      EXPECT_EQ(OperationsTesting::Chain(made->Execute()).back(), 0x10047Fu);
      EXPECT_EQ(ReadBytes(target, 0, kImageBytes), before);
    } else {
      EXPECT_EQ(thrown, 0u);
      ExpectTrack(ReadBytes(source, 0, 512), before, ReadBytes(target, 0, kImageBytes), 512, false);
    }
    HallornRecordReads(0);
    CloseLocalComputer();
  }
}

// Failures leave the target as it was: a failed read of the source, and a
// scheme driver that cannot take the new signature, which is asked before
// anything is written. Both are answered after the debug line.
TEST_F(CopyBootabilityOperation, AFailureBeforeTheWriteLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    bool failRead;
    int rule;
    uint32_t cause;  // the outermost code of the answer
  };
  const std::vector<Case> cases{
      {"the source's track cannot be read", true, -1, 0x102001},
      // "The MBR driver failed to write the MBR table."
      {"the driver cannot store the new signature", false, 1, 0x10840E},
  };
  const Disk disk{512, 63, 2048, 1};
  uint32_t seed = 401;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::to_string(seed);
    const std::string source = MakeImage(name + "-source.img", disk, seed++);
    const std::string target = MakeImage(name + "-target.img", disk, seed++);
    const std::string targetSha = OperationsTesting::Sha256(target);
    OpenOver({{source, disk}, {target, disk}});
    const Bag bag = CopyBag(*local_, 0, 1, c.rule);
    const std::string from = std::to_string(DiskAt(*local_, 0)->GetId().GetNumber());
    const std::string to = std::to_string(DiskAt(*local_, 1)->GetId().GetNumber());
    if (c.failRead)
      HallornFailSectors(source.c_str(), 10, 1, EIO);
    else
      HallornFailWritesAfter(target.c_str(), 0, EIO);

    TestSupport::Lines lines;
    const Common::Error done = RunReal(bag);
    HallornClearFailures();
    ASSERT_TRUE(done.Failed());
    EXPECT_EQ(done.Code(), c.cause) << Fdisk::Log::ErrorToString(done);
    EXPECT_TRUE(TestSupport::Holds(TestSupport::Lines::Take(),
                                   "can not copy MBR first track from device " + from + " to device " + to));
    EXPECT_EQ(OperationsTesting::Sha256(target), targetSha);
    EXPECT_NE(real_->GetRebootState(), kPowerOff);
    CloseLocalComputer();
  }
}

// A source without the boot mark (no table at all) leaves the target's
// table readable: the target keeps its entries, boot flags and mark. The same device on both
// sides reads nothing and writes nothing, and rule 1 still asks for the
// switch-off. The virtual stage reads and writes nothing.
// No system is detected on these disks: what the detectors read of them
// (a loader's first sector) is not the copy's reading.
class NoSystemsDetected {
 public:
  NoSystemsDetected() : was_(qir::SetOsIteratorMaker(&None)) {}
  ~NoSystemsDetected() { qir::SetOsIteratorMaker(was_); }

 private:
  static boost::shared_ptr<qir::os_iterator> None(const boost::shared_ptr<qir::computer_info>&,
                                                  const qir::DiskFilter&) {
    return boost::shared_ptr<qir::os_iterator>();
  }
  qir::OsIteratorMaker was_;
};

TEST_F(CopyBootabilityOperation, WhatIsNotCopied) {
  const NoSystemsDetected noSystems;
  const Disk disk{512, 63, 2048, 2};
  const std::string source = dir_ / "unlabelled.img";
  PlatformTest::MakeSparse(source, kImageBytes);
  WritePattern(source, 0, 63 * 512, 501);
  ASSERT_NE(ReadBytes(source, 510, 2), std::string("\x55\xAA", 2));
  const std::string target = MakeImage("labelled.img", disk, 503);
  const std::string before = ReadBytes(target, 0, kImageBytes);
  const TableView targetTable = ReadTable(target, 512);
  OpenOver({{source, disk}, {target, disk}});

  // The virtual stage first.
  const WiseObject<Fdisk::StageImpl> planning =
      Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
  ASSERT_TRUE(planning);
  ASSERT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
  const WiseObject<Fdisk::ComputerImpl> copy = planning->GetLocalComputerImpl().Lock();
  HallornRecordReads(1);
  const Common::Error planned = planning->MakeCopyBootability(CopyBag(*copy, 0, 1, 1), nullptr)->Execute();
  EXPECT_FALSE(planned.Failed()) << Fdisk::Log::ErrorToString(planned);
  EXPECT_EQ(HallornReadsOfSector(source.c_str(), 0), 0u);
  EXPECT_EQ(HallornReadsOfSector(target.c_str(), 0), 0u);
  EXPECT_NE(planning->GetRebootState(), kPowerOff);

  // One device on both sides.
  const Common::Error same = RunReal(CopyBag(*local_, 1, 1, 1));
  EXPECT_FALSE(same.Failed()) << Fdisk::Log::ErrorToString(same);
  EXPECT_EQ(HallornReadsOfSector(target.c_str(), 0), 0u);
  EXPECT_EQ(ReadBytes(target, 0, kImageBytes), before);
  EXPECT_EQ(real_->GetRebootState(), kPowerOff);
  HallornRecordReads(0);

  const Common::Error done = RunReal(CopyBag(*local_, 0, 1));
  ASSERT_FALSE(done.Failed()) << Fdisk::Log::ErrorToString(done);
  const std::string after = ReadBytes(target, 0, kImageBytes);
  EXPECT_EQ(after.substr(510, 2), std::string("\x55\xAA", 2));
  EXPECT_EQ(after.substr(0, 440), ReadBytes(source, 0, 440));
  EXPECT_EQ(after.substr(446, 64), before.substr(446, 64));
  EXPECT_EQ(ReadTable(target, 512).entries, targetTable.entries);
  EXPECT_EQ(ReadTable(target, 512).bootable, targetTable.bootable);
  EXPECT_TRUE(after.compare(63 * 512, std::string::npos, before, 63 * 512, std::string::npos) == 0);
}

// The bags are read before any sector: a bag without its device throws
// 0x101C03 and a rule of another type 0x100802; a handle that names no
// device of the computer is answered 0x101C07. None of them reads or
// writes a sector.
TEST_F(CopyBootabilityOperation, TheBagsAreReadBeforeAnySector) {
  const Disk disk{512, 63, 2048, 1};
  const std::string source = MakeImage("bag-source.img", disk, 701);
  const std::string target = MakeImage("bag-target.img", disk, 703);
  const std::string targetSha = OperationsTesting::Sha256(target);
  OpenOver({{source, disk}, {target, disk}});
  const Bag good = CopyBag(*local_, 0, 1);
  struct {
    Fdisk::ObjectHandle handle;
  } portion;
  for (const auto& entry : local_->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> held = entry.second.Lock();
    if (held && !held->IsFree()) portion.handle = held->GetHandle();
  }
  ASSERT_TRUE(portion.handle.IsValid());

  struct Case {
    const char* name;
    std::function<void(Bag&)> change;
    uint32_t thrown;
    uint32_t answered;
  };
  const std::vector<Case> cases{
      {"no target device", [](Bag& bag) { bag.Erase(Fdisk::EngineKeys::DeviceHandle.name); }, 0x101C03, 0},
      {"no source device",
       [](Bag& bag) {
         Bag inner = bag.Get(Fdisk::OperationKeys::Source);
         inner.Erase(Fdisk::EngineKeys::DeviceHandle.name);
         (void)bag.Set(Fdisk::OperationKeys::Source, inner);
       },
       0x101C03, 0},
      {"a rule of another type",
       [](Bag& bag) { (void)bag.Set(Fdisk::NamedVars::VarKey<std::string>("FixHDDSignature"), std::string("1")); },
       0x100802, 0},
      {"a target handle naming a partition",
       [&](Bag& bag) { (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, portion.handle); }, 0, 0x101C07},
  };
  HallornRecordReads(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bag bag = good;
    c.change(bag);
    std::unique_ptr<Ops::CopyBootability> made = real_->MakeCopyBootability(bag, nullptr);
    Common::Error answered;
    const uint32_t thrown =
        TestSupport::CodeOf([&] { answered = dynamic_cast<Ops::CopyBootabilityImpl&>(*made).Run(); });
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(answered.Code(), c.answered);
  }
  EXPECT_EQ(HallornReadsOfSector(source.c_str(), 0), 0u);
  EXPECT_EQ(HallornReadsOfSector(target.c_str(), 0), 0u);
  HallornRecordReads(0);
  EXPECT_EQ(OperationsTesting::Sha256(target), targetSha);
}

// The sizes alone, for sector sizes no image here can have.
TEST(CopyBootabilitySizes, TheSmallerTrackAndWholeSectorsOfBothDisks) {
  struct Case {
    uint32_t sourceSize, sourceTrack, targetSize, targetTrack;
    bool copied;
    uint64_t read, written;
  };
  const std::vector<Case> cases{
      {512, 63, 512, 255, true, 63, 63},
      {512, 255, 512, 63, true, 63, 63},
      {4096, 63, 512, 63, true, 7, 56},
      {512, 63, 4096, 63, true, 63, 7},
      {2048, 63, 4096, 63, true, 63, 31},
      {512, 1, 512, 1, true, 1, 1},
      {256, 63, 512, 63, false, 0, 0},
      {512, 63, 256, 63, false, 0, 0},
      {0, 63, 512, 63, false, 0, 0},
      {512, 0, 512, 63, false, 0, 0},
      {4096, 1, 512, 1, false, 0, 0},
      {512, 1, 4096, 63, false, 0, 0},
      {1u << 31, 255, 1u << 31, 255, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceSize) + "x" + std::to_string(c.sourceTrack) + " to " +
                 std::to_string(c.targetSize) + "x" + std::to_string(c.targetTrack));
    Ops::BootTrackSizes sizes;
    EXPECT_EQ(Ops::SizeBootTrack(c.sourceSize, c.sourceTrack, c.targetSize, c.targetTrack, sizes), c.copied);
    EXPECT_EQ(sizes.readSectors, c.read);
    EXPECT_EQ(sizes.writeSectors, c.written);
    if (c.copied) EXPECT_EQ(sizes.readBytes, c.read * c.sourceSize);
  }
}

}  // namespace
