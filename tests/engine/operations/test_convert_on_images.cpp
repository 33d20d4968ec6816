// Conversions of one disk on images that sfdisk lays out: the virtual run
// changes no byte, the real run leaves a table that sfdisk reads with the
// volumes where the plan put them, each holding its own bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/device.h"
#include "engine/operations/convert_plan.h"
#include "engine/operations/convert_steps.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/observer.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/support/error_testing.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;

std::vector<char> ReadBytes(const std::string& image, uint64_t start, uint64_t sectors) {
  std::ifstream in(image, std::ios::binary);
  std::vector<char> bytes(sectors * 512);
  in.seekg(static_cast<std::streamoff>(start * 512));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The starts and sizes of the used portions on the disk, but for its own
// raw portion.
std::vector<std::pair<uint64_t, uint64_t>> UsedExtents(const Fdisk::ComputerImpl& on, const Fdisk::ObjectHandle& disk);

class ConvertOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  // The device under the portion that starts at `start`.
  static Fdisk::ObjectHandle DiskOf(const Fdisk::ComputerImpl& on, uint64_t start) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, start);
    if (!portion) return Fdisk::ObjectHandle();
    const std::vector<WiseObject<Fdisk::DeviceImpl>> devices = portion->EnumerateDevices();
    return devices.empty() ? Fdisk::ObjectHandle() : devices.front()->GetHandle();
  }
  static Bag ConvertBag(const Fdisk::ComputerImpl& on, const Fdisk::ObjectHandle& disk, Fdisk::PS::Type to) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, disk);
    (void)bag.Set(Fdisk::EngineKeys::PSType, to);
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  static Common::Error Convert(Fdisk::StageImpl& stage, const Bag& bag, Ops::Observer* observer = nullptr) {
    std::unique_ptr<Ops::Convert> convert = stage.MakeConvert(bag, observer);
    if (!convert) return Common::Error(1, 0x10047F);
    return convert->Execute();
  }
  static std::string Text(const Common::Error& error) {
    return Fdisk::Log::ErrorToString(error);
  }
  // The starts and sizes of the `disk`-th image's entries, in table order.
  std::string Entries(size_t disk = 0) const {
    std::string dump = Dump(disk);
    std::string out;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      const size_t type = line.find(", type=");
      out += (type == std::string::npos ? line : line.substr(0, type)) + "\n";
    }
    return out;
  }
  // Converts the disk under sector 2048 on a virtual stage: where the plan
  // puts the used portions, and not a byte written.
  void PlanVirtually(Fdisk::PS::Type to, std::vector<std::pair<uint64_t, uint64_t>>& plan) {
    const std::string before = OperationsTesting::Sha256(images[0]);
    const WiseObject<Fdisk::ComputerImpl> planned = OpenVirtual();
    ASSERT_TRUE(planned);
    const Fdisk::ObjectHandle disk = DiskOf(*planned, 2048);
    const Common::Error error = Convert(*planning, ConvertBag(*planned, disk, to));
    ASSERT_FALSE(error.Failed()) << Text(error);
    plan = UsedExtents(*planned, disk);
    EXPECT_EQ(before, OperationsTesting::Sha256(images[0])) << "a virtual run writes nothing";
  }
  // The saved volumes of the disk under sector 2048 on a virtual stage.
  void SavedOnVirtual(WiseObject<Fdisk::ComputerImpl>& on, Fdisk::ObjectHandle& disk, Ops::SavedVolumeMap& saved) {
    on = OpenVirtual();
    ASSERT_TRUE(on);
    disk = DiskOf(*on, 2048);
    const WiseObject<Fdisk::PortionImplGhostStateFactory> ghosts = Fdisk::PortionImplGhostStateFactory::Create(*planning);
    saved = Ops::CollectSavedVolumes(*on, Ops::GetDevicePortions(*on, disk), *ghosts);
  }
  std::string Label(size_t disk = 0) const {
    const TestSupport::RunResult run = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--dump", images.at(disk)});
    if (run.status != 0) return "";
    const std::string& dump = run.out;
    const size_t at = dump.find("label: ");
    return at == std::string::npos ? "" : dump.substr(at + 7, dump.find('\n', at) - at - 7);
  }
};

const char* const kActiveFirst = "start=2048, size=8192, type=c, bootable\nstart=16384, size=8192, type=c\n";
const char* const kTwoVolumes =
    "start=2048, size=8192, type=L\n"
    "start=16384, size=8192, type=L\n";

// The used single-extent portions on `disk`, but for its own raw portion.
std::vector<WiseObject<Fdisk::PortionImpl>> UsedPortions(const Fdisk::ComputerImpl& on, const Fdisk::ObjectHandle& disk) {
  std::vector<WiseObject<Fdisk::PortionImpl>> out;
  for (const auto& entry : on.GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
    const std::vector<WiseObject<Fdisk::DeviceImpl>> devices = portion->EnumerateDevices();
    const auto extents = portion->GetExtents();
    if (devices.size() != 1 || devices.front()->GetHandle() != disk || extents.size() != 1) continue;
    if (extents.begin()->GetBegin() == 0) continue;  // the disk's own raw portion
    out.push_back(portion);
  }
  return out;
}

// The starts and sizes of the used portions on the disk of `disk`.
std::vector<std::pair<uint64_t, uint64_t>> UsedExtents(const Fdisk::ComputerImpl& on,
                                                        const Fdisk::ObjectHandle& disk) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const WiseObject<Fdisk::PortionImpl>& portion : UsedPortions(on, disk)) {
    const auto extents = portion->GetExtents();
    out.emplace_back(extents.begin()->GetBegin(), extents.begin()->GetSize());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> DumpedExtents(const std::string& entries) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream lines(entries);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long start = 0, size = 0;
    if (std::sscanf(line.c_str(), " start= %llu, size= %llu", &start, &size) == 2) out.emplace_back(start, size);
  }
  return out;
}

// The reserved partition the GPT driver adds takes the disk's first 32 MiB,
// so both volumes are planned after it and their file systems move there.
TEST_F(ConvertOnImages, MbrToGptPlansVirtuallyAndTheRealRunPutsTheVolumesWhereThePlanSaid) {
  OpenImages("dos", {kTwoVolumes}, 64u << 20);
  MakeFat(images[0], 2048, 4096);
  MakeFat(images[0], 16384, 4096);
  Open();
  std::vector<std::pair<uint64_t, uint64_t>> plan;
  ASSERT_NO_FATAL_FAILURE(PlanVirtually(Fdisk::PS::kGpt, plan));
  const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  OperationsTesting::RecordingObserver observer;
  const Fdisk::ObjectHandle disk = DiskOf(*computer, 2048);
  std::unique_ptr<Ops::Convert> convert = real_->MakeConvert(ConvertBag(*computer, disk, Fdisk::PS::kGpt), &observer);
  ASSERT_TRUE(convert);
  const Common::Error error = convert->Execute();
  ASSERT_FALSE(error.Failed()) << Text(error);
  // The GPT's group is the one the run reports.
  const std::list<Fdisk::ObjectHandle> groups = convert->GetChangedGroups();
  ASSERT_FALSE(groups.empty());
  for (const Fdisk::ObjectHandle& group : groups) EXPECT_TRUE(computer->FindPortionGroup(group).Lock());
  EXPECT_EQ("gpt", Label());
  const std::vector<std::pair<uint64_t, uint64_t>> table = DumpedExtents(Entries());
  EXPECT_EQ(plan, table) << Entries();
  ASSERT_EQ(3u, table.size()) << "the reserved partition and both volumes";
  for (size_t i = 1; i < table.size(); ++i) {
    EXPECT_EQ(8192u, table[i].second);
    EXPECT_EQ("", Fsck(table[i].first, table[i].second)) << "volume at " << table[i].first;
  }
  ASSERT_EQ(1u, observer.events.size());
  EXPECT_EQ(19u, observer.events.front().first);
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}, {80, 100}, {90, 100}, {100, 100}}),
            observer.progress);
}

// The protective MBR a conversion to GPT leaves: one entry of type 0xEE from
// sector 1 to the disk's last sector (or all ones past 2 TiB), the other
// three slots empty, no boot flag; sfdisk warns of nothing and sgdisk's
// check finds no problem.
TEST_F(ConvertOnImages, MbrToGptLeavesAProtectiveEntryOverTheWholeDisk) {
  // A boot flag on a volume stays off the protective entry.
  OpenImages("dos", {"start=2048, size=8192, type=L, bootable\nstart=16384, size=8192, type=L\n"}, 64u << 20);
  MakeFat(images[0], 2048, 4096);
  MakeFat(images[0], 16384, 4096);
  Open();
  {
    const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(computer);
    const Common::Error error = Convert(*real_, ConvertBag(*computer, DiskOf(*computer, 2048), Fdisk::PS::kGpt));
    ASSERT_FALSE(error.Failed()) << Text(error);
    const uint64_t sectors = (64u << 20) / 512;
    const std::vector<char> mbr = ReadBytes(images[0], 0, 1);
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(mbr[at]); };
    const auto le32 = [&](size_t at) {
      return uint32_t(byte(at)) | uint32_t(byte(at + 1)) << 8 | uint32_t(byte(at + 2)) << 16 |
             uint32_t(byte(at + 3)) << 24;
    };
    EXPECT_EQ(0x55, byte(510));
    EXPECT_EQ(0xAA, byte(511));
    EXPECT_EQ(0x00, byte(446)) << "no boot flag";
    EXPECT_EQ(0xEE, byte(446 + 4));
    EXPECT_EQ(1u, le32(446 + 8)) << "first sector";
    EXPECT_EQ(sectors - 1, le32(446 + 12)) << "sectors from 1 to the last";
    for (size_t slot = 1; slot < 4; ++slot)
      for (size_t at = 0; at < 16; ++at) EXPECT_EQ(0, byte(446 + 16 * slot + at)) << "slot " << slot;
    const TestSupport::RunResult dump = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--dump", images[0]});
    EXPECT_EQ(0, dump.status);
    EXPECT_EQ("", dump.err);
    const TestSupport::RunResult check = TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), "-v", images[0]});
    EXPECT_EQ(0, check.status) << check.out << check.err;
    EXPECT_NE(std::string::npos, check.out.find("No problems found")) << check.out << check.err;
  }
}

TEST_F(ConvertOnImages, GptToMbrMovesNothingItNeedNotMove) {
  OpenImages("gpt", {kTwoVolumes});
  MakeFat(images[0], 2048, 4096);
  MakeFat(images[0], 16384, 4096);
  const std::vector<char> first = ReadBytes(images[0], 2048, 8192);
  const std::vector<char> second = ReadBytes(images[0], 16384, 8192);
  Open();
  const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  const Common::Error error = Convert(*real_, ConvertBag(*computer, DiskOf(*computer, 2048), Fdisk::PS::kMbr));
  ASSERT_FALSE(error.Failed()) << Text(error);
  EXPECT_EQ("dos", Label());
  EXPECT_EQ(first, ReadBytes(images[0], 2048, 8192));
  EXPECT_EQ(second, ReadBytes(images[0], 16384, 8192));
  const std::string entries = Entries();
  EXPECT_NE(std::string::npos, entries.find("start=        2048, size=        8192")) << entries;
  EXPECT_NE(std::string::npos, entries.find("start=       16384, size=        8192")) << entries;
}

TEST_F(ConvertOnImages, ThePreCheckRefusesWhatCannotConvert) {
  OpenImages("dos", {kTwoVolumes});
  Open();
  const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  const std::string before = OperationsTesting::Sha256(images[0]);
  struct Case {
    uint32_t target;
    uint32_t code;
  } cases[] = {{Fdisk::PS::kMbr, Ops::ConvertCodes::kUnsupportedScheme},
               {Fdisk::PS::kMD, Ops::ConvertCodes::kUnsupportedScheme},
               {Fdisk::PS::kLvm, Ops::ConvertCodes::kUnsupportedScheme},
               {0, Ops::ConvertCodes::kUnsupportedScheme},
               {Fdisk::PS::kMbr | Fdisk::PS::kGpt, Ops::ConvertCodes::kUnsupportedScheme}};
  for (const Case& c : cases) {
    std::unique_ptr<Ops::Convert> convert = real_->MakeConvert(
        ConvertBag(*computer, DiskOf(*computer, 2048), static_cast<Fdisk::PS::Type>(c.target)), nullptr);
    ASSERT_TRUE(convert);
    EXPECT_EQ(c.code, convert->Execute().Code()) << c.target;
    EXPECT_EQ(Ops::ConvertCodes::kConvertFailed, TestSupport::CodeOf([&] { convert->GetChangedGroups(); }));
    EXPECT_EQ(1u, convert->GetEstimate());
  }
  EXPECT_EQ(before, OperationsTesting::Sha256(images[0]));
}


const char* const kFiveVolumes =
    "start=2048, size=4096, type=L\n"
    "start=8192, size=4096, type=L\n"
    "start=14336, size=4096, type=L\n"
    "start=20480, size=4096, type=L\n"
    "start=26624, size=4096, type=L\n";

TEST_F(ConvertOnImages, GptToMbrWithFiveVolumesKeepsEveryFileSystem) {
  OpenImages("gpt", {kFiveVolumes}, 64u << 20);
  for (uint64_t start : {2048, 8192, 14336, 20480, 26624}) MakeFat(images[0], start, 4096);
  Open();
  std::vector<std::pair<uint64_t, uint64_t>> plan;
  ASSERT_NO_FATAL_FAILURE(PlanVirtually(Fdisk::PS::kMbr, plan));
  const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  const Common::Error error = Convert(*real_, ConvertBag(*computer, DiskOf(*computer, 2048), Fdisk::PS::kMbr));
  ASSERT_FALSE(error.Failed()) << Text(error);
  EXPECT_EQ("dos", Label());
  std::vector<std::pair<uint64_t, uint64_t>> table = DumpedExtents(Entries());
  // An extended partition is the table's own, not a volume.
  table.erase(std::remove_if(table.begin(), table.end(), [](const std::pair<uint64_t, uint64_t>& e) {
                return e.second > 4096;
              }),
              table.end());
  plan.erase(std::remove_if(plan.begin(), plan.end(), [](const std::pair<uint64_t, uint64_t>& e) {
               return e.second > 4096;
             }),
             plan.end());
  EXPECT_EQ(plan, table) << Entries();
  ASSERT_EQ(5u, table.size()) << Entries();
  for (const auto& entry : table) EXPECT_EQ("", Fsck(entry.first, entry.second)) << "volume at " << entry.first;
}


// The reserved partition pushes both volumes back, so they must move; a
// volume without a known file system cannot, and the run stops before the
// disk changes.
TEST_F(ConvertOnImages, AVolumeThatMustMoveWithoutAKnownFileSystemStopsTheRunBeforeAnyWrite) {
  OpenImages("dos", {kTwoVolumes}, 64u << 20);
  MakeFat(images[0], 2048, 4096);
  Open();
  const std::string before = OperationsTesting::Sha256(images[0]);
  for (const bool onVirtual : {true, false}) {
    SCOPED_TRACE(onVirtual ? "virtual" : "real");
    WiseObject<Fdisk::ComputerImpl> on = onVirtual ? OpenVirtual() : real_->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(on);
    const Common::Error error =
        Convert(onVirtual ? *planning : *real_, ConvertBag(*on, DiskOf(*on, 2048), Fdisk::PS::kGpt));
    // The unformatted volume's read failed ("Invalid format"): that recorded
    // error is the refusal.
    EXPECT_EQ((std::vector<uint32_t>{Ops::ConvertCodes::kConvertFailed, 0x70005u}), OperationsTesting::Chain(error))
        << Text(error);
    EXPECT_EQ(before, OperationsTesting::Sha256(images[0]));
    EXPECT_TRUE(PortionAt(*on, 16384)) << "the model keeps the volume";
  }
}

TEST_F(ConvertOnImages, ToRawDropsTheSchemeAndFromRawAddsTheRoute) {
  OpenImages("dos", {kTwoVolumes}, 64u << 20);
  Open();
  WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  const Fdisk::ObjectHandle disk = DiskOf(*computer, 2048);
  Common::Error error = Convert(*real_, ConvertBag(*computer, disk, Fdisk::PS::kRaw));
  ASSERT_FALSE(error.Failed()) << Text(error);
  EXPECT_EQ("", Label()) << "sfdisk finds no table";
  error = Convert(*real_, ConvertBag(*computer, disk, Fdisk::PS::kGpt));
  ASSERT_FALSE(error.Failed()) << Text(error);
  EXPECT_EQ("gpt", Label());
}


TEST_F(ConvertOnImages, SavedVolumesCarryTheirPlacesAndFlags) {
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    OpenImages(label, {std::string(label) == std::string("dos")
                           ? "start=2048, size=8192, type=L, bootable\nstart=16384, size=8192, type=L\n"
                           : kTwoVolumes});
    Open();
    WiseObject<Fdisk::ComputerImpl> on;
    Fdisk::ObjectHandle disk;
    Ops::SavedVolumeMap saved;
    ASSERT_NO_FATAL_FAILURE(SavedOnVirtual(on, disk, saved));
    ASSERT_EQ(2u, saved.size());
    const bool dos = std::string(label) == "dos";
    struct Row {
      uint64_t begin;
      bool active;
    } rows[] = {{2048, dos}, {16384, false}};
    for (const Row& row : rows) {
      ASSERT_TRUE(saved.count(row.begin));
      const Ops::SavedVolume& v = saved.at(row.begin);
      EXPECT_EQ(row.begin + 8192, v.Initial.Extent.end);
      EXPECT_EQ(v.Initial.Extent.begin, v.Planned.Extent.begin);
      EXPECT_EQ(v.Initial.Extent.end, v.Planned.Extent.end);
      EXPECT_EQ(row.active, v.Active) << row.begin;
      EXPECT_FALSE(v.SystemFlag);
      EXPECT_FALSE(v.PartitionBacked);
      EXPECT_EQ(!dos, v.Parameters.Has(Fdisk::PS::DefaultKeys::kPartitionId)) << "a GPT entry keeps its GUID";
      EXPECT_TRUE(v.Initial.Handle.IsValid());
      EXPECT_FALSE(v.Planned.Handle.IsValid());
      EXPECT_TRUE(v.GhostState);
    }
    // A portion that starts at the planned sector but ends elsewhere is not
    // bound.
    Ops::SavedVolumeMap rebound = saved;
    rebound.at(16384).Planned.Extent.end -= 1;
    Ops::RebindSavedVolumes(*on, rebound, disk);
    EXPECT_TRUE(rebound.at(2048).Planned.Handle.IsValid());
    EXPECT_FALSE(rebound.at(16384).Planned.Handle.IsValid());
  }
}

// Without a portion over the target the first request would name no
// container, and without room after a created volume the next one would
// land nowhere: both refuse before the next request.
TEST_F(ConvertOnImages, RecreationRefusesWhereNoRequestCouldLand) {
  OpenImages("dos", {"start=2048, size=8192, type=L\n"});
  Open();
  WiseObject<Fdisk::ComputerImpl> on;
  Fdisk::ObjectHandle disk;
  Ops::SavedVolumeMap saved;
  ASSERT_NO_FATAL_FAILURE(SavedOnVirtual(on, disk, saved));
  ASSERT_EQ(1u, saved.size());
  const WiseObject<Fdisk::PortionImpl> free = LargestFree(*on, 0);
  ASSERT_TRUE(free);
  const auto space = *free->GetExtents().begin();
  const size_t portionsBefore = on->GetPortions().size();
  struct Case {
    const char* name;
    Fdisk::ExtentRange target;
    std::vector<std::pair<uint64_t, uint64_t>> planned;
  } cases[] = {
      {"no portion over the target", {uint64_t(1) << 40, (uint64_t(1) << 40) + 8192, 0},
       {{uint64_t(1) << 40, (uint64_t(1) << 40) + 8192}}},
      {"the first fills the space, the second has nowhere to go", {space.GetBegin(), space.GetEnd(), 0},
       {{space.GetBegin(), space.GetEnd()}, {space.GetEnd(), space.GetEnd() + 2048}}},
  };
  Bag additional;
  (void)additional.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                       WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
  for (const Case& c : cases) {
    Ops::SavedVolumeMap volumes;
    uint32_t n = 0;
    for (const auto& extent : c.planned) {
      Ops::SavedVolume v = saved.begin()->second;
      v.MinimumSize = 0;
      v.Planned.Extent = Fdisk::ExtentRange{extent.first, extent.second, 0};
      v.Planned.FileSystemInfo.Size = extent.second - extent.first;
      volumes[extent.first + n++] = v;
    }
    const uint32_t code = TestSupport::CodeOf([&] {
      Ops::RecreateVolumes(*on, volumes, c.target, disk, 1, true, Fdisk::Operations::kVirtualStageKind, {}, additional);
    });
    EXPECT_EQ(Fdisk::Codes::kInternalError, code) << c.name;
  }
  EXPECT_LE(on->GetPortions().size(), portionsBefore + 2) << "at most the one volume that fitted was made";
}


}  // namespace

namespace {

// What ldmtool reads of one image: its groups, and of the first the
// volumes' names and each partition's absolute start and size.
struct LdmRead {
  int status = -1;
  std::string err;
  std::vector<std::string> groups;
  std::vector<std::pair<uint64_t, uint64_t>> partitions;  // sorted
  std::map<uint64_t, std::string> volumeGuids;            // by partition start
};

LdmRead ReadWithLdmtool(const std::string& image) {
  LdmRead read;
  const auto json = [](const std::string& text) {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
    return tree;
  };
  const TestSupport::RunResult scan = TestSupport::RunProgram({"ldmtool", "-d", image, "scan"}, std::string());
  read.status = scan.status;
  read.err = scan.err;
  if (scan.status != 0) return read;
  for (const auto& item : json(scan.out)) read.groups.push_back(item.second.get_value<std::string>());
  if (read.groups.empty()) return read;
  const std::string group = read.groups.front();
  const TestSupport::RunResult dg = TestSupport::RunProgram({"ldmtool", "-d", image, "show", "diskgroup", group});
  if (dg.status != 0) {
    read.status = dg.status;
    read.err = dg.err;
    return read;
  }
  const boost::property_tree::ptree tree = json(dg.out);
  std::map<std::string, uint64_t> dataStart;
  for (const auto& disk : tree.get_child("disks", {})) {
    const std::string name = disk.second.get_value<std::string>();
    const TestSupport::RunResult d = TestSupport::RunProgram({"ldmtool", "-d", image, "show", "disk", group, name});
    if (d.status == 0) dataStart[name] = json(d.out).get<uint64_t>("data-start", 0);
  }
  for (const auto& volume : tree.get_child("volumes", {})) {
    const TestSupport::RunResult v = TestSupport::RunProgram(
        {"ldmtool", "-d", image, "show", "volume", group, volume.second.get_value<std::string>()});
    if (v.status != 0) continue;
    const boost::property_tree::ptree vt = json(v.out);
    for (const auto& part : vt.get_child("partitions", {})) {
      const TestSupport::RunResult p = TestSupport::RunProgram(
          {"ldmtool", "-d", image, "show", "partition", group, part.second.get_value<std::string>()});
      if (p.status != 0) continue;
      const boost::property_tree::ptree pt = json(p.out);
      const uint64_t start = dataStart[pt.get("disk", "")] + pt.get<uint64_t>("start", 0);
      read.partitions.emplace_back(start, pt.get<uint64_t>("size", 0));
      read.volumeGuids[start] = vt.get("guid", "");
    }
  }
  std::sort(read.partitions.begin(), read.partitions.end());
  return read;
}

}  // namespace

// Converts the disk under sector 2048 to `to`, first on a virtual stage
// (no byte written), then for real; the used portions a fresh scan of the
// images finds are where the virtual run planned them.
class ConvertRoundTrips : public ConvertOnImages {
 protected:
  // The one image's device, wherever its volumes now lie.
  void ConvertBothWays(Fdisk::PS::Type to, std::vector<std::pair<uint64_t, uint64_t>>& found) {
    const std::string before = OperationsTesting::Sha256(images[0]);
    const WiseObject<Fdisk::ComputerImpl> planned = OpenVirtual();
    ASSERT_TRUE(planned);
    Common::Error error = Convert(*planning, ConvertBag(*planned, OnlyDisk(*planned), to));
    ASSERT_FALSE(error.Failed()) << Text(error);
    const std::vector<std::pair<uint64_t, uint64_t>> plan = UsedExtents(*planned, OnlyDisk(*planned));
    EXPECT_EQ(before, OperationsTesting::Sha256(images[0])) << "a virtual run writes nothing";
    const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(computer);
    error = Convert(*real_, ConvertBag(*computer, OnlyDisk(*computer), to));
    ASSERT_FALSE(error.Failed()) << Text(error);
    const WiseObject<Fdisk::ComputerImpl> rescanned = OpenVirtual();
    ASSERT_TRUE(rescanned);
    found = UsedExtents(*rescanned, OnlyDisk(*rescanned));
    EXPECT_EQ(plan, found);
    EXPECT_EQ(UsedExtents(*computer, OnlyDisk(*computer)), found) << "the model is what a rescan reads";
    // The volumes (all of one size here) are of the target scheme; the
    // tables' own partitions (reserved, metadata) are left out of `found`.
    found.erase(std::remove_if(found.begin(), found.end(), [this](const std::pair<uint64_t, uint64_t>& e) {
                  return volumeSizes_.count(e.second) == 0;
                }),
                found.end());
    for (const auto& extent : found) {
      bool ofTarget = false;
      for (const auto& entry : rescanned->GetPortions()) {
        const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
        if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
        const auto extents = portion->GetExtents();
        if (extents.size() == 1 && extents.begin()->GetBegin() == extent.first &&
            extents.begin()->GetSize() == extent.second && portion->GetSchemeType() == to)
          ofTarget = true;
      }
      EXPECT_TRUE(ofTarget) << "volume at " << extent.first;
    }
  }
  static constexpr uint64_t kVolumeSectors = 8192;
  // One image laid out by `layout` with a FAT in each of its two volumes.
  void TwoFats(const char* label, const char* layout) {
    OpenImages(label, {layout}, 64u << 20);
    MakeFat(images[0], 2048, 4096);
    MakeFat(images[0], 16384, 4096);
  }
  // The same on an image that `tool` lays out, the image's path put after
  // its first two words; the table's volumes are at 2048 and 16384.
  void ToolMadeTwoFats(const std::string& name, std::vector<std::string> tool) {
    const std::string image = dir_ / name;
    std::remove(image.c_str());
    PlatformTest::MakeSparse(image, 64u << 20);
    tool.insert(tool.begin() + 2, image);
    const TestSupport::RunResult made = TestSupport::RunProgram(tool);
    ASSERT_EQ(0, made.status) << made.err;
    images = {image};
    SetManifest({image + " 512"});
    MakeFat(image, 2048, 4096);
    MakeFat(image, 16384, 4096);
  }
  // The sizes the volumes have after a run; other used portions are the
  // tables' own.
  std::set<uint64_t> volumeSizes_{kVolumeSectors};
  // Both FAT volumes are whole where `found` puts them.
  void ExpectVolumesClean(const std::vector<std::pair<uint64_t, uint64_t>>& found) {
    ASSERT_EQ(2u, found.size());
    for (const auto& extent : found) {
      EXPECT_EQ("", Fsck(extent.first, extent.second)) << "volume at " << extent.first;
    }
  }
  void ExpectLdmtoolReads(const std::vector<std::pair<uint64_t, uint64_t>>& found) {
    const LdmRead read = ReadWithLdmtool(images[0]);
    ASSERT_EQ(0, read.status) << read.err;
    ASSERT_EQ(1u, read.groups.size());
    EXPECT_EQ(found, read.partitions);
  }
};

// A basic disk to a dynamic one and back: the group ldmtool reads holds both
// volumes where the rescan finds them, each FAT whole; back on the basic
// disk no group is left. On MBR the active volume's partition entry keeps
// its boot flag on the dynamic disk.
TEST_F(ConvertRoundTrips, BasicToLdmAndBack) {
  struct Case {
    const char* label;
    const char* layout;
    Fdisk::PS::Type back;
    const char* dynamicEntry;  // in sfdisk's dump of the dynamic disk
  } cases[] = {
      {"dos", "start=2048, size=8192, type=c, bootable\nstart=16384, size=8192, type=c\n", Fdisk::PS::kMbr,
       "start=        2048, size=        8192, type=42, bootable"},
      {"gpt", kTwoVolumes, Fdisk::PS::kGpt, "label: gpt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpenImages(c.label, {c.layout}, 64u << 20);
    MakeFat(images[0], 2048, 4096);
    MakeFat(images[0], 16384, 4096);
    Open();
    std::vector<std::pair<uint64_t, uint64_t>> found;
    ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kLdm, found));
    ExpectVolumesClean(found);
    ExpectLdmtoolReads(found);
    EXPECT_EQ(c.label, Label());
    const TestSupport::RunResult dynamic = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--dump", images[0]});
    EXPECT_NE(std::string::npos, dynamic.out.find(c.dynamicEntry)) << dynamic.out;

    ASSERT_NO_FATAL_FAILURE(ConvertBothWays(c.back, found));
    ExpectVolumesClean(found);
    // The real computer reads its re-created volumes at once, through
    // their own I/O: each one's boot sector, without a rescan.
    for (const auto& extent : found) {
      const WiseObject<Fdisk::PortionImpl> volume = PortionAt(*local_, extent.first);
      ASSERT_TRUE(volume) << extent.first;
      const WiseObject<Fdisk::SimpleDisk> io = volume->Open(false);
      ASSERT_TRUE(io);
      std::vector<uint8_t> sector(512);
      EXPECT_FALSE(io->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Failed()) << extent.first;
      EXPECT_EQ(sector[510], 0x55) << extent.first;
      EXPECT_EQ(sector[511], 0xAA) << extent.first;
    }
    EXPECT_EQ(c.label, Label());
    EXPECT_EQ(0u, ReadWithLdmtool(images[0]).groups.size()) << "no group left";
    const std::string dump = Dump();
    EXPECT_EQ(std::string::npos, dump.find("type=42")) << dump;
  }
}

// MBR to the Apple map and back: both volumes come through with their file
// systems, and parted reads the map the run wrote.
TEST_F(ConvertRoundTrips, MbrToAppleMapAndBack) {
  OpenImages("dos", {kTwoVolumes}, 64u << 20);
  MakeFat(images[0], 2048, 4096);
  MakeFat(images[0], 16384, 4096);
  Open();
  std::vector<std::pair<uint64_t, uint64_t>> found;
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kApple, found));
  ExpectVolumesClean(found);
  const TestSupport::RunResult parted =
      TestSupport::RunProgram({PlatformTest::SbinTool("parted"), "-s", "-m", images[0], "unit", "s", "print"});
  ASSERT_EQ(0, parted.status) << parted.err;
  EXPECT_NE(std::string::npos, parted.out.find(":mac:")) << parted.out;
  for (const auto& extent : found) {
    const std::string line = ":" + std::to_string(extent.first) + "s:" +
                             std::to_string(extent.first + extent.second - 1) + "s:" + std::to_string(extent.second) + "s:";
    EXPECT_NE(std::string::npos, parted.out.find(line)) << line << "\n" << parted.out;
  }
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kMbr, found));
  ExpectVolumesClean(found);
  EXPECT_EQ("dos", Label());
}

// An Apple map parted made, with a FAT in each of two partitions, to GPT and
// to MBR: each volume keeps its file system where the table puts it.
class FromPartedAppleMap : public ConvertRoundTrips, public ::testing::WithParamInterface<Fdisk::PS::Type> {};

TEST_P(FromPartedAppleMap, KeepsBothVolumes) {
  const Fdisk::PS::Type to = GetParam();
  ASSERT_NO_FATAL_FAILURE(ToolMadeTwoFats("mac.img", {PlatformTest::SbinTool("parted"), "-s", "mklabel", "mac",
                                                      "mkpart", "a", "fat32", "2048s", "10239s", "mkpart", "b", "fat32",
                                                      "16384s", "24575s"}));
  const std::string image = images[0];
  Open();
  std::vector<std::pair<uint64_t, uint64_t>> found;
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(to, found));
  ExpectVolumesClean(found);
  EXPECT_EQ(to == Fdisk::PS::kGpt ? "gpt" : "dos", Label());
  const TestSupport::RunResult dump = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--dump", image});
  EXPECT_EQ("", dump.err);
}

INSTANTIATE_TEST_SUITE_P(ToBothTables, FromPartedAppleMap, ::testing::Values(Fdisk::PS::kGpt, Fdisk::PS::kMbr));

// A disk without a table to a dynamic one: ldmtool reads an empty group.
TEST_F(ConvertRoundTrips, RawToLdm) {
  OpenImages("dos", {""}, 64u << 20);
  Open();
  std::vector<std::pair<uint64_t, uint64_t>> found;
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kRaw, found));
  EXPECT_EQ("", Label()) << "sfdisk finds no table";
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kLdm, found));
  EXPECT_TRUE(found.empty());
  ExpectLdmtoolReads(found);
}

// An empty GPT disk to a dynamic one: the reserved partition made at the
// front leaves the rest to the group ldmtool reads.
TEST_F(ConvertRoundTrips, EmptyGptToLdm) {
  OpenImages("gpt", {""}, 64u << 20);
  Open();
  std::vector<std::pair<uint64_t, uint64_t>> found;
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kLdm, found));
  EXPECT_TRUE(found.empty());
  ExpectLdmtoolReads(found);
  EXPECT_EQ("gpt", Label());
}

// An MBR disk whose last volume runs to the disk's end has no room for the
// dynamic-disk database: that volume is first resized in place, which leaves
// the tail the database takes, and the disk then becomes dynamic with both
// file systems whole where ldmtool finds them.
TEST_F(ConvertRoundTrips, MbrWithoutRoomForTheDatabaseResizesTheLastVolumeFirst) {
  struct Case {
    const char* label;
    const char* fs;
  } cases[] = {{"fat", "fat"}, {"ext", "ext2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpenImages("dos", {"start=2048, size=8192, type=c, bootable\nstart=16384, size=16384, type=83\n"}, 16u << 20);
    MakeFat(images[0], 2048, 4096);
    const std::string fs = c.fs;
    if (fs == "fat") {
      const TestSupport::RunResult made = TestSupport::RunProgram(
          {PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-S", "512", "-s", "1", "--offset", "16384", "-h", "16384", "-n",
           "LAST", images[0], "8192"});
      ASSERT_EQ(0, made.status) << made.err;
    } else {
      const TestSupport::RunResult made = TestSupport::RunProgram(
          {PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", "ext2", "-b", "1024", "-E", "offset=" + std::to_string(16384ull * 512),
           images[0], "8192"});
      ASSERT_EQ(0, made.status) << made.err;
    }
    Open();
    std::vector<std::pair<uint64_t, uint64_t>> found;
    // The last volume keeps clear of the disk's last MiB: it either shrinks
    // or moves down into the gap before it.
    volumeSizes_ = {kVolumeSectors, 16384 - 2048, 16384};
    ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kLdm, found));
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(std::make_pair(uint64_t{2048}, kVolumeSectors), found[0]);
    EXPECT_GE(found[1].first, found[0].first + found[0].second);
    EXPECT_LE(found[1].first + found[1].second, 32768u - 2048u) << "the database's tail is free";
    EXPECT_EQ("", Fsck(found[0].first, found[0].second));
    const std::string cut = dir_ / "last.img";
    const TestSupport::RunResult copied = TestSupport::RunProgram(
        {"dd", "if=" + images[0], "of=" + cut, "bs=512", "skip=" + std::to_string(found[1].first),
         "count=" + std::to_string(found[1].second), "status=none"});
    ASSERT_EQ(0, copied.status) << copied.err;
    const TestSupport::RunResult checked =
        fs == "fat" ? TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", cut})
                    : TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut});
    EXPECT_EQ(0, checked.status) << checked.out << checked.err;
    if (fs != "fat") {
      // The file system itself shrank to its partition.
      const TestSupport::RunResult dumped = TestSupport::RunProgram({PlatformTest::SbinTool("dumpe2fs"), "-h", cut});
      EXPECT_NE(std::string::npos, dumped.out.find("Block count:              " + std::to_string(found[1].second / 2)))
          << dumped.out;
    }
    ExpectLdmtoolReads(found);
  }
}

// When the in-place resize fails (the last volume holds no file system it
// can move), its own record is the run's answer, not wrapped, and nothing
// else is written.
TEST_F(ConvertRoundTrips, AFailingInPlaceResizeEndsTheRunUnwrapped) {
  OpenImages("dos", {"start=2048, size=8192, type=c\nstart=16384, size=16384, type=83\n"}, 16u << 20);
  MakeFat(images[0], 2048, 4096);
  Open();
  const std::string before = OperationsTesting::Sha256(images[0]);
  const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  const Common::Error error = Convert(*real_, ConvertBag(*computer, OnlyDisk(*computer), Fdisk::PS::kLdm));
  ASSERT_TRUE(error.Failed());
  // The resize operation's own failure, with the file system's read error.
  EXPECT_EQ(0x103016u, error.Code()) << Text(error);
  EXPECT_EQ(before, OperationsTesting::Sha256(images[0]));
}

namespace {

// The systems a conversion tells of the change: a running one whose loader
// is the first volume and an installation on the second, each showing one
// drive letter for its volume.
class ConvertSystems : public ConvertRoundTrips {
 protected:
  // Without `runningOnDisk` the running system lives elsewhere: removing
  // its own volume would call for a restart by itself.
  void Prepare(bool appliesOnline, bool runningOnDisk = true) {
    OpenImages("dos", {kTwoVolumes}, 64u << 20);
    MakeFat(images[0], 2048, 4096);
    MakeFat(images[0], 16384, 4096);
    Open();
    on = OpenVirtual();
    ASSERT_TRUE(on);
    disk = OnlyDisk(*on);
    const Fdisk::InternalID first = PortionAt(*on, 2048)->GetId();
    const Fdisk::InternalID second = PortionAt(*on, 16384)->GetId();
    online = WiseObject<Fakes::ConvertRecordingActiveOs>(new Fakes::ConvertRecordingActiveOs(
        on.get(), Fdisk::OperatingSystemDescription(u"running", {runningOnDisk ? first : Fdisk::InternalID(), u"\\w"},
                                                    runningOnDisk ? first : Fdisk::InternalID(), 0, {}, true)));
    offline = WiseObject<Fakes::ConvertRecordingOfflineOs>(new Fakes::ConvertRecordingOfflineOs(
        on.get(), Fdisk::OperatingSystemDescription(u"installed", {second, u"\\w"}, second, 0, {}, false)));
    online->appliesOnline = appliesOnline;
    online->shown[first.GetNumber()] = {Fdisk::MountPoint('E')};
    offline->shown[second.GetNumber()] = {Fdisk::MountPoint('F')};
    on->GetOSManagerImpl().AddOperatingSystem(online);
    on->GetOSManagerImpl().AddOperatingSystem(offline);
    on->GetOSManagerImpl().SetDesignatedOperatingSystem(online);
  }
  Common::Error To(Fdisk::PS::Type to) { return Convert(*planning, ConvertBag(*on, disk, to)); }
  uint32_t OnlyGroup() const {
    const auto groups = on->GetPortionGroups();
    return groups.size() == 1 ? groups.begin()->first.GetNumber() : 0;
  }
  uint32_t IdAt(uint64_t start) const {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(*on, start);
    return portion ? portion->GetId().GetNumber() : 0;
  }

  WiseObject<Fdisk::ComputerImpl> on;
  Fdisk::ObjectHandle disk;
  WiseObject<Fakes::ConvertRecordingActiveOs> online;
  WiseObject<Fakes::ConvertRecordingOfflineOs> offline;
};

using Points = std::vector<std::pair<uint32_t, std::set<Fdisk::MountPoint>>>;
Points PointsOf(const std::vector<std::pair<Fdisk::InternalID, std::set<Fdisk::MountPoint>>>& given) {
  Points out;
  for (const auto& entry : given) out.emplace_back(entry.first.GetNumber(), entry.second);
  return out;
}

}  // namespace

// To a dynamic disk: both systems on the disk take the new group and get
// the dynamic boot switched on, each volume's letter goes back to the
// system that showed it (the running system through its online hand-over),
// and the running system is asked about the old layout and the new one.
// Back to MBR the group has gone: both systems lose it and have the dynamic
// boot switched off.
TEST_F(ConvertSystems, ToAndFromADynamicDiskTellTheSystems) {
  ASSERT_NO_FATAL_FAILURE(Prepare(true));
  Common::Error error = To(Fdisk::PS::kLdm);
  ASSERT_FALSE(error.Failed()) << Text(error);
  const uint32_t group = OnlyGroup();
  ASSERT_NE(0u, group);
  EXPECT_EQ(std::vector<uint32_t>{group}, online->primaryGroups);
  EXPECT_EQ(std::vector<uint32_t>{group}, offline->primaryGroups);
  EXPECT_EQ(1, online->dynamicBootEnabled);
  EXPECT_EQ(1, offline->dynamicBootEnabled);
  EXPECT_EQ(0, online->dynamicBootDisabled + offline->dynamicBootDisabled);
  EXPECT_EQ((Points{{IdAt(2048), {Fdisk::MountPoint('E')}}}), PointsOf(online->mountPointsOnline));
  EXPECT_TRUE(online->mountPointsSet.empty()) << "the running system takes its points online";
  EXPECT_EQ((Points{{IdAt(16384), {Fdisk::MountPoint('F')}}}), PointsOf(offline->mountPointsSet));
  EXPECT_TRUE(offline->mountPointsOnline.empty());
  ASSERT_EQ(2u, online->onlineAsked.size());
  EXPECT_EQ(static_cast<uint32_t>(Fdisk::PS::kMbr), online->onlineAsked[0].front());
  EXPECT_EQ(static_cast<uint32_t>(Fdisk::PS::kLdm), online->onlineAsked[1].front());
  EXPECT_FALSE(on->IsRebootRequired());

  // The systems now show their letters on the dynamic volumes.
  online->shown = {{IdAt(2048), {Fdisk::MountPoint('E')}}};
  offline->shown = {{IdAt(16384), {Fdisk::MountPoint('F')}}};
  online->mountPointsOnline.clear();
  offline->mountPointsSet.clear();
  error = To(Fdisk::PS::kMbr);
  ASSERT_FALSE(error.Failed()) << Text(error);
  EXPECT_FALSE(on->FindPortionGroupById(Fdisk::InternalID(group)).Lock()) << "the group went with the disk";
  EXPECT_EQ((std::vector<uint32_t>{group, 0}), online->primaryGroups);
  EXPECT_EQ((std::vector<uint32_t>{group, 0}), offline->primaryGroups);
  EXPECT_EQ(1, online->dynamicBootDisabled);
  EXPECT_EQ(1, offline->dynamicBootDisabled);
  EXPECT_EQ(1, online->dynamicBootEnabled) << "not switched on again";
  EXPECT_EQ(1, offline->dynamicBootEnabled);
  EXPECT_EQ((Points{{IdAt(2048), {Fdisk::MountPoint('E')}}}), PointsOf(online->mountPointsOnline));
  EXPECT_EQ((Points{{IdAt(16384), {Fdisk::MountPoint('F')}}}), PointsOf(offline->mountPointsSet));
}

// The restart question: a running system that cannot take the change
// online marks the computer; one that can, or a computer running no
// system at all, leaves it unmarked.
TEST_F(ConvertSystems, TheRunningSystemDecidesWhetherARestartIsNeeded) {
  struct Case {
    const char* name;
    bool withSystems;
    bool appliesOnline;
    bool restart;
  } cases[] = {{"takes it online", true, true, false}, {"refuses online", true, false, true}, {"no system", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Prepare(c.appliesOnline, false));
    if (!c.withSystems) {
      on->GetOSManagerImpl().ReplaceOperatingSystems({}, WiseObject<Fdisk::OperatingSystemImpl>());
      ASSERT_FALSE(on->GetOSManagerImpl().GetOnlineOperatingSystemImpl());
    }
    const Common::Error error = To(Fdisk::PS::kGpt);
    ASSERT_FALSE(error.Failed()) << Text(error);
    EXPECT_EQ(c.restart, on->IsRebootRequired());
    if (c.withSystems) EXPECT_EQ(2u, online->onlineAsked.size());
  }
}

// MBR to a dynamic disk and back: the active volume stays the boot volume
// of the dynamic disk, and back on MBR it is the first primary partition
// and active again; the other volume, neither active nor kept as a table
// entry on the dynamic disk, comes back as a logical one.
TEST_F(ConvertRoundTrips, MbrToLdmAndBackKeepsTheActiveFlag) {
  TwoFats("dos", kActiveFirst);
  Open();
  std::vector<std::pair<uint64_t, uint64_t>> found;
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kLdm, found));
  {
    WiseObject<Fdisk::ComputerImpl> on;
    Fdisk::ObjectHandle disk;
    Ops::SavedVolumeMap saved;
    ASSERT_NO_FATAL_FAILURE(SavedOnVirtual(on, disk, saved));
    ASSERT_EQ(2u, saved.size());
    EXPECT_TRUE(saved.at(2048).Active) << "the dynamic disk's boot volume";
    EXPECT_TRUE(saved.at(2048).PartitionBacked) << "its table entry stays";
    EXPECT_FALSE(saved.at(16384).Active);
    EXPECT_FALSE(saved.at(16384).PartitionBacked);
  }
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kMbr, found));
  ExpectVolumesClean(found);
  const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", images[0]});
  EXPECT_NE(std::string::npos, dump.find("img1 : start=        2048, size=        8192, type=6, bootable")) << dump;
  EXPECT_NE(std::string::npos, dump.find("img5 : start=       16384, size=        8192, type=6\n")) << dump;
  size_t marks = 0;
  for (size_t at = dump.find("bootable"); at != std::string::npos; at = dump.find("bootable", at + 1)) ++marks;
  EXPECT_EQ(1u, marks) << dump;
}

namespace {

// A file of seeded random bytes on the FAT at `start`, and the check that it
// reads back there.
std::string StampedBytes(uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(37 * 1024 + 123, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}
std::string Stamp(const std::string& image, const std::string& scratch, uint64_t start, uint32_t seed) {
  {
    std::ofstream out(scratch, std::ios::binary);
    const std::string bytes = StampedBytes(seed);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const TestSupport::RunResult put = TestSupport::RunProgram(
      {"mcopy", "-i", image + "@@" + std::to_string(start * 512), scratch, "::STAMP.BIN"});
  return put.status == 0 ? "" : put.err;
}
std::string StampAt(const std::string& image, uint64_t start) {
  const TestSupport::RunResult got =
      TestSupport::RunProgram({"mcopy", "-n", "-i", image + "@@" + std::to_string(start * 512), "::STAMP.BIN", "-"});
  return got.status == 0 ? got.out : "mcopy: " + got.err;
}

}  // namespace

// Each volume carries a file of its own seeded bytes; through chains of
// conversions between MBR, GPT, the Apple map and dynamic disks on either,
// every volume reads back its own file at the place the table gives it after
// each step. A disk turned RAW has no table left to hold a volume, so on
// that route the volumes end there and the table added after it is empty.
TEST_F(ConvertRoundTrips, StampedVolumesReadBackThroughEveryConversion) {
  struct Route {
    const char* label;
    const char* layout;
    std::vector<std::pair<Fdisk::PS::Type, size_t>> steps;  // scheme, volumes left
  } routes[] = {
      {"dos", kActiveFirst, {{Fdisk::PS::kGpt, 2}, {Fdisk::PS::kLdm, 2}, {Fdisk::PS::kGpt, 2}, {Fdisk::PS::kMbr, 2},
               {Fdisk::PS::kLdm, 2}, {Fdisk::PS::kMbr, 2}}},
      {"dos", kActiveFirst, {{Fdisk::PS::kApple, 2}, {Fdisk::PS::kGpt, 2}, {Fdisk::PS::kApple, 2}, {Fdisk::PS::kMbr, 2}}},
      {"gpt", kTwoVolumes, {{Fdisk::PS::kRaw, 0}, {Fdisk::PS::kMbr, 0}}},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string("from ") + route.label + " through " + std::to_string(route.steps.size()) + " steps");
    TwoFats(route.label, route.layout);
    const std::string scratch = dir_ / "stamp.bin";
    ASSERT_EQ("", Stamp(images[0], scratch, 2048, 7701));
    ASSERT_EQ("", Stamp(images[0], scratch, 16384, 7702));
    Open();
    for (const auto& step : route.steps) {
      const Fdisk::PS::Type to = step.first;
      SCOPED_TRACE("to scheme " + std::to_string(static_cast<uint32_t>(to)));
      std::vector<std::pair<uint64_t, uint64_t>> found;
      ASSERT_NO_FATAL_FAILURE(ConvertBothWays(to, found));
      ASSERT_EQ(step.second, found.size());
      if (found.empty()) continue;
      EXPECT_EQ(StampedBytes(7701), StampAt(images[0], found[0].first)) << "volume at " << found[0].first;
      EXPECT_EQ(StampedBytes(7702), StampAt(images[0], found[1].first)) << "volume at " << found[1].first;
      ExpectVolumesClean(found);
      if (to == Fdisk::PS::kLdm) ExpectLdmtoolReads(found);
    }
  }
}

// A two-disk group whose volumes lie wholly on the first disk, served
// without the second: converting the missing member only takes it out of
// the group. The systems that record the group are given it again, the
// present disk keeps its volumes byte for byte where they were, and the
// group ldmtool then reads has the one disk and both volumes.
TEST_F(ConvertRoundTrips, AMissingMemberOnlyLeavesItsGroup) {
  OpenImages("dos", {kTwoVolumes, ""}, 64u << 20);
  MakeFat(images[0], 2048, 4096);
  MakeFat(images[0], 16384, 4096);
  Open();
  {
    const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(computer);
    const Fdisk::ObjectHandle first = DiskOf(*computer, 2048);
    Common::Error error = Convert(*real_, ConvertBag(*computer, first, Fdisk::PS::kLdm));
    ASSERT_FALSE(error.Failed()) << Text(error);
    const WiseObject<Fdisk::PortionGroupImpl> group = PortionAt(*computer, 2048)->GetGroup();
    ASSERT_TRUE(group);
    Fdisk::ObjectHandle second;
    for (const auto& entry : computer->EnumerateDevices())
      if (entry.first != first) second = entry.first;
    Bag join = ConvertBag(*computer, second, Fdisk::PS::kLdm);
    (void)join.Set(Fdisk::EngineKeys::GroupHandle, group->GetHandle());
    error = Convert(*real_, join);
    ASSERT_FALSE(error.Failed()) << Text(error);
    const WiseObject<Fdisk::PortionGroupImpl> joined = PortionAt(*computer, 2048)->GetGroup();
    ASSERT_TRUE(joined);
    ASSERT_EQ(2u, joined->EnumerateDevices().size()) << "both disks in the one group";
  }
  const std::vector<char> one = ReadBytes(images[0], 2048, 8192);
  const std::vector<char> two = ReadBytes(images[0], 16384, 8192);

  // The device table reads the manifest afresh.
  CloseLocalComputer();
  SetManifest({images[0] + " 512"});
  HallornReset();
  Open();
  // The missing member of the group on `on`, and the group.
  const auto missingOn = [](const Fdisk::ComputerImpl& on, WiseObject<Fdisk::DeviceImpl>& missing,
                            WiseObject<Fdisk::PortionGroupImpl>& group) {
    group = PortionAt(on, 2048)->GetGroup();
    ASSERT_TRUE(group);
    ASSERT_EQ(2u, group->EnumerateDevices().size()) << "the missing member is still the group's";
    for (const auto& entry : group->EnumerateDevices()) {
      const WiseObject<Fdisk::DeviceImpl> device = on.FindDevice(entry.first).Lock();
      if (dynamic_cast<const Fdisk::MissingDevice*>(device.get()) != nullptr) missing = device;
    }
    ASSERT_TRUE(missing) << "the absent member is in the model";
  };
  const auto leave = [](const Fdisk::ComputerImpl& on, const WiseObject<Fdisk::DeviceImpl>& missing,
                        const WiseObject<Fdisk::PortionGroupImpl>& group) {
    Bag bag = ConvertBag(on, missing->GetHandle(), Fdisk::PS::kMbr);
    (void)bag.Set(Fdisk::EngineKeys::GroupHandle, group->GetHandle());
    return bag;
  };
  {
    // On a virtual stage: a system recording the group is given it again,
    // and not a byte is written.
    const std::string before = OperationsTesting::Sha256(images[0]);
    const WiseObject<Fdisk::ComputerImpl> on = OpenVirtual();
    ASSERT_TRUE(on);
    WiseObject<Fdisk::DeviceImpl> missing;
    WiseObject<Fdisk::PortionGroupImpl> group;
    ASSERT_NO_FATAL_FAILURE(missingOn(*on, missing, group));
    const WiseObject<Fakes::ConvertRecordingOfflineOs> system(new Fakes::ConvertRecordingOfflineOs(
        on.get(), Fdisk::OperatingSystemDescription(u"installed", {Fdisk::InternalID(), u"\\w"}, Fdisk::InternalID(), 0,
                                                    {}, false)));
    on->GetOSManagerImpl().AddOperatingSystem(system);
    ASSERT_FALSE(system->SetPrimaryDynamicGroup(*group).Failed());
    system->primaryGroups.clear();
    const Common::Error error = Convert(*planning, leave(*on, missing, group));
    ASSERT_FALSE(error.Failed()) << Text(error);
    EXPECT_EQ(std::vector<uint32_t>{group->GetId().GetNumber()}, system->primaryGroups);
    EXPECT_EQ(0, system->dynamicBootEnabled + system->dynamicBootDisabled) << "nothing else is asked of it";
    EXPECT_EQ(before, OperationsTesting::Sha256(images[0]));
  }
  const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
  ASSERT_TRUE(computer);
  WiseObject<Fdisk::DeviceImpl> missing;
  WiseObject<Fdisk::PortionGroupImpl> group;
  ASSERT_NO_FATAL_FAILURE(missingOn(*computer, missing, group));
  const Common::Error error = Convert(*real_, leave(*computer, missing, group));
  ASSERT_FALSE(error.Failed()) << Text(error);
  EXPECT_EQ(one, ReadBytes(images[0], 2048, 8192)) << "the present disk's first volume is untouched";
  EXPECT_EQ(two, ReadBytes(images[0], 16384, 8192)) << "and its second";

  const WiseObject<Fdisk::ComputerImpl> rescanned = OpenVirtual();
  ASSERT_TRUE(rescanned);
  for (const auto& entry : rescanned->GetDevices())
    EXPECT_EQ(nullptr, dynamic_cast<const Fdisk::MissingDevice*>(entry.second.Lock().get())) << "no member is missing";
  ASSERT_TRUE(PortionAt(*rescanned, 2048)->GetGroup());
  EXPECT_EQ(1u, PortionAt(*rescanned, 2048)->GetGroup()->EnumerateDevices().size());
  const std::vector<std::pair<uint64_t, uint64_t>> found = UsedExtents(*rescanned, OnlyDisk(*rescanned));
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{2048, 8192}, {16384, 8192}}), found);
  ExpectVolumesClean(found);
  ExpectLdmtoolReads(found);
}

namespace {

// Start, kind, size and label of each file system on the used portions of
// `disk` that `scheme` holds (its own raw portion left out).
using FileSystemView = std::vector<std::tuple<uint64_t, uint32_t, uint64_t, std::string>>;
FileSystemView FileSystemsOf(const Fdisk::ComputerImpl& on, const Fdisk::ObjectHandle& disk, Fdisk::PS::Type scheme) {
  FileSystemView out;
  for (const WiseObject<Fdisk::PortionImpl>& portion : UsedPortions(on, disk)) {
    if (portion->GetSchemeType() != scheme) continue;
    const auto extents = portion->GetExtents();
    const WiseObject<Fdisk::FileSystemImpl> fs = portion->GetFileSystemImpl();
    if (!fs) continue;
    const std::u16string wide = fs->GetLabel();
    out.emplace_back(extents.begin()->GetBegin(), fs->GetType(), fs->GetSize(), std::string(wide.begin(), wide.end()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The step to a dynamic disk carries each volume's file system over on the
// virtual stage as the real run leaves it: the plan's volumes show the same
// kinds, sizes and labels as a fresh scan after the real run, and those are
// the ones the basic disk had.
TEST_F(ConvertRoundTrips, ThePlanCarriesTheFileSystemsTheRealStepLeaves) {
  for (const auto& [label, basicScheme] :
       {std::make_pair("dos", Fdisk::PS::kMbr), std::make_pair("gpt", Fdisk::PS::kGpt)}) {
    SCOPED_TRACE(label);
    OpenImages(label, {kTwoVolumes}, 64u << 20);
    TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("mkfs.fat"), "-F", "12", "-S", "512", "-s", "1", "--offset", "2048", "-h", "2048", "-n",
         "FATONE", images[0], "2048"});
    ASSERT_EQ(0, made.status) << made.err;
    made = TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.fat"), "-F", "16", "-S", "512", "-s", "1", "--offset",
                                    "16384", "-h", "16384", "-n", "FATTWO", images[0], "4096"});
    ASSERT_EQ(0, made.status) << made.err;
    Open();
    const WiseObject<Fdisk::ComputerImpl> computer = real_->GetLocalComputerImpl().Lock();
    ASSERT_TRUE(computer);
    const FileSystemView basic = FileSystemsOf(*computer, OnlyDisk(*computer), basicScheme);
    ASSERT_EQ(2u, basic.size());
    EXPECT_EQ("FATONE", std::get<3>(basic[0]));
    EXPECT_EQ("FATTWO", std::get<3>(basic[1]));

    const WiseObject<Fdisk::ComputerImpl> planned = OpenVirtual();
    ASSERT_TRUE(planned);
    Common::Error error = Convert(*planning, ConvertBag(*planned, OnlyDisk(*planned), Fdisk::PS::kLdm));
    ASSERT_FALSE(error.Failed()) << Text(error);
    const FileSystemView plan = FileSystemsOf(*planned, OnlyDisk(*planned), Fdisk::PS::kLdm);
    const WiseObject<Fdisk::StageImpl> keep = planning;  // the plan's stage outlives the rescan's

    error = Convert(*real_, ConvertBag(*computer, OnlyDisk(*computer), Fdisk::PS::kLdm));
    ASSERT_FALSE(error.Failed()) << Text(error);
    const WiseObject<Fdisk::ComputerImpl> rescanned = OpenVirtual();
    ASSERT_TRUE(rescanned);
    const FileSystemView real = FileSystemsOf(*rescanned, OnlyDisk(*rescanned), Fdisk::PS::kLdm);
    EXPECT_EQ(basic, real) << "the volumes stay where they were, each with its file system";
    EXPECT_EQ(real, plan);
    EXPECT_EQ(real, FileSystemsOf(*computer, OnlyDisk(*computer), Fdisk::PS::kLdm))
        << "the real stage's model is what a rescan reads";
  }
}

namespace {

// sgdisk's report of one GPT image: its table, and entry by entry the
// unique GUID.
std::string SgdiskOut(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PlatformTest::SbinTool("sgdisk")};
  argv.insert(argv.end(), args.begin(), args.end());
  const TestSupport::RunResult run = TestSupport::RunProgram(argv);
  return run.out + run.err;
}
std::string UniqueGuid(const std::string& image, int entry) {
  const std::string info = SgdiskOut({"-i", std::to_string(entry), image});
  const std::string key = "Partition unique GUID: ";
  const size_t at = info.find(key);
  return at == std::string::npos ? "" : info.substr(at + key.size(), 36);
}

// The GPT entries' unique GUIDs sgdisk reads, by start.
std::map<uint64_t, std::string> GptGuids(const std::string& image) {
  std::map<uint64_t, std::string> out;
  for (int entry = 1; entry <= 8; ++entry) {
    const std::string info = SgdiskOut({"-i", std::to_string(entry), image});
    const std::string key = "First sector: ";
    const size_t at = info.find(key);
    if (at == std::string::npos) continue;
    out[std::stoull(info.substr(at + key.size()))] = UniqueGuid(image, entry);
  }
  return out;
}

// A GUID's text as sgdisk prints it.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Which conversions keep a GPT partition's GUID: a dynamic volume that keeps
// its own partition entry below it (the active one, after MBR to dynamic)
// comes to GPT under the volume's GUID; a volume without one gets a new GUID.
// MBR holds no GUID, so GPT through MBR back to GPT draws new ones (the new
// table has a new disk GUID). GPT through a dynamic disk, whose volumes lie
// inside the one dynamic-data partition with no entry of their own, keeps
// the disk GUID: a new entry's GUID follows from the disk, its place and
// type, so the entries come back with GUIDs that no other entry holds.
TEST_F(ConvertRoundTrips, GptPartitionGuidsThroughConversions) {
  TwoFats("dos", kActiveFirst);
  Open();
  std::vector<std::pair<uint64_t, uint64_t>> found;
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kLdm, found));
  const std::map<uint64_t, std::string> volumes = ReadWithLdmtool(images[0]).volumeGuids;
  ASSERT_EQ(2u, volumes.size());
  ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kGpt, found));
  ExpectVolumesClean(found);
  // The move to GPT may shift the volumes, never reorder them.
  std::map<uint64_t, std::string> gpt = GptGuids(images[0]);
  ASSERT_EQ(2u, found.size());
  ASSERT_EQ(1u, gpt.count(found[0].first));
  ASSERT_EQ(1u, gpt.count(found[1].first));
  // Both tools show the same text for the one GUID.
  EXPECT_EQ(Upper(volumes.begin()->second), gpt[found[0].first]) << "the partition-backed volume";
  EXPECT_NE(Upper(volumes.rbegin()->second), gpt[found[1].first]) << "the volume without an entry";
  EXPECT_NE("", gpt[found[1].first]);
  const TestSupport::RunResult verified = TestSupport::RunProgram({PlatformTest::SbinTool("sgdisk"), "-v", images[0]});
  EXPECT_NE(std::string::npos, verified.out.find("No problems found")) << verified.out;

  const struct {
    const char* name;
    Fdisk::PS::Type through;
  } routes[] = {{"through MBR", Fdisk::PS::kMbr}, {"through a dynamic disk", Fdisk::PS::kLdm}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    gpt = GptGuids(images[0]);
    ASSERT_NO_FATAL_FAILURE(ConvertBothWays(route.through, found));
    ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kGpt, found));
    ExpectVolumesClean(found);
    const std::map<uint64_t, std::string> after = GptGuids(images[0]);
    for (const auto& extent : found) {
      ASSERT_EQ(1u, after.count(extent.first)) << "no entry at " << extent.first;
      if (route.through == Fdisk::PS::kMbr)
        EXPECT_NE(gpt[extent.first], after.at(extent.first)) << "entry at " << extent.first;
      EXPECT_NE("", after.at(extent.first));
      for (const auto& other : after)
        if (other.first != extent.first) EXPECT_NE(other.second, after.at(extent.first)) << other.first;
    }
  }
}

namespace {

struct SgdiskRow {
  unsigned number;
  unsigned long long first, last;
  std::string code;
};

// The rows of sgdisk -p, in table order.
std::vector<SgdiskRow> SgdiskRows(const std::string& image) {
  std::istringstream lines(SgdiskOut({"-p", image}));
  std::vector<SgdiskRow> rows;
  bool table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Number", 0) == 0) {
      table = true;
      continue;
    }
    unsigned number = 0;
    unsigned long long first = 0, last = 0;
    char size[32] = {}, unit[32] = {}, code[16] = {};
    if (table && std::sscanf(line.c_str(), " %u %llu %llu %31s %31s %15s", &number, &first, &last, size, unit, code) == 6)
      rows.push_back({number, first, last, code});
  }
  return rows;
}

// sgdisk's entries as "start-end code" lines, in table order.
std::string GptEntries(const std::string& image) {
  std::string out;
  for (const SgdiskRow& row : SgdiskRows(image))
    out += std::to_string(row.first) + "-" + std::to_string(row.last) + " " + row.code + "\n";
  return out;
}

// sgdisk's number of the entry of type `code` ("0C01"); 0 for none.
unsigned GptNumberOf(const std::string& image, const std::string& code) {
  for (const SgdiskRow& row : SgdiskRows(image))
    if (row.code == code) return row.number;
  return 0;
}

}  // namespace

// A dynamic GPT disk made from an sgdisk-made one, its reserved partition
// then reshaped with sgdisk, back to basic GPT: the metadata partition goes
// and the reserved partition covers its sectors (stretched over a gap too),
// or a new reserved partition takes them when there was none; another
// partition between the two leaves both as they were. The volumes
// come back whole and sgdisk finds nothing wrong with the table.
TEST_F(ConvertRoundTrips, DynamicGptBackToBasicGivesTheMetadataSectorsToTheReservedPartition) {
  struct Case {
    const char* name;
    // sgdisk arguments, none to keep the layout the run made; an "R" before
    // the first ':' (or alone) stands for the reserved entry's number.
    std::vector<std::string> reshape;
    const char* reserved;              // the reserved entry after the run
    bool metadataGoes;
  } cases[] = {
      {"reserved right before the metadata", {}, "65503-131038 0C01", true},
      {"reserved ending before a gap", {"-d", "R", "-n", "R:65503:100000", "-t", "R:0c01"}, "65503-131038 0C01", true},
      {"no reserved partition", {"-d", "R"}, "128991-131038 0C01", true},
      {"a partition between reserved and metadata",
       {"-d", "R", "-n", "R:65503:100000", "-t", "R:0c01", "-n", "100:110000:120000", "-t", "100:0700"},
       "65503-100000 0C01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ToolMadeTwoFats(
        "sgdisk.img", {PlatformTest::SbinTool("sgdisk"), "-o", "-n", "1:2048:10239", "-n", "2:16384:24575"}));
    const std::string image = images[0];
    Open();
    std::vector<std::pair<uint64_t, uint64_t>> found;
    ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kLdm, found));
    // The layout the cases reshape: dynamic data, reserved, metadata.
    ASSERT_EQ("34-65502 4200\n65503-128990 0C01\n128991-131038 4201\n", GptEntries(image));
    if (!c.reshape.empty()) {
      const unsigned reserved = GptNumberOf(image, "0C01");
      ASSERT_NE(0u, reserved);
      std::vector<std::string> args = c.reshape;
      for (std::string& arg : args)
        if (arg.rfind("R", 0) == 0) arg = std::to_string(reserved) + arg.substr(1);
      args.push_back(image);
      args.insert(args.begin(), PlatformTest::SbinTool("sgdisk"));
      const TestSupport::RunResult reshaped = TestSupport::RunProgram(args);
      ASSERT_EQ(0, reshaped.status) << reshaped.err;
      Open();
    }
    ASSERT_NO_FATAL_FAILURE(ConvertBothWays(Fdisk::PS::kGpt, found));
    ExpectVolumesClean(found);
    const std::string entries = GptEntries(image);
    EXPECT_NE(std::string::npos, entries.find(c.reserved)) << entries;
    EXPECT_EQ(c.metadataGoes, entries.find("128991-131038 4201") == std::string::npos) << entries;
    const std::string verified = SgdiskOut({"-v", image});
    EXPECT_NE(std::string::npos, verified.find("No problems found")) << verified;
  }
}
