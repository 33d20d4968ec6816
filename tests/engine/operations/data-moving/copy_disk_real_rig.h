#pragma once
// The disk copy on a real stage over sparse images read by the real
// director: a source with a primary ext4 and a logical FAT, a target of
// equal or larger size,
// and stand-ins of the clearing and the deploying the copy runs first. The
// clearing deletes the target disks' partitions and takes their table
// away; the deploying writes an empty table of the asked kind, both
// through the computer's own scheme requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/group_types.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/copy_values.h"
#include "engine/operations/data-moving/copy_disk_impl.h"
#include "engine/operations/data_moving_operations.h"
#include "engine/operations/disk_operations.h"
#include "engine/operations/opening_operation.h"
#include "engine/operations/scheme_portion_lookups.h"
#include "engine/platform/volume_virtual.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_type.h"
#include "resizer/framework/processor_factory.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/engine/operations/data-moving/image_bytes.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/fakes/fake_online_os.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/track_disk.h"

namespace CopyDiskReal {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
namespace Ops = Fdisk::Operations;

inline std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

// The disks a side's bag names.
inline std::vector<ObjectHandle> NamedDevices(const Bag& bag) {
  std::vector<ObjectHandle> devices;
  if (bag.Has(Fdisk::EngineKeys::DeviceHandle)) devices.push_back(bag.Get(Fdisk::EngineKeys::DeviceHandle));
  if (bag.Has(Fdisk::EngineKeys::DeviceHandleList))
    for (const ObjectHandle& handle : bag.Get(Fdisk::EngineKeys::DeviceHandleList)) devices.push_back(handle);
  return devices;
}

inline WiseObject<Fdisk::ComputerImpl> BagComputer(Fdisk::StageImpl& stage, const Bag& bag) {
  return Fdisk::FindStageComputer(stage, bag.Get(Fdisk::ObjectKeys::kComputerHandle)).Lock();
}

// The non-free scheme partitions on the disk of id `disk`, the last first:
// logical partitions go before the container that holds them.
inline std::vector<ObjectHandle> PartitionsOf(const Fdisk::ComputerImpl& computer, uint32_t disk) {
  const uint32_t raw = Ops::GetRawPortionId(computer, disk);
  std::vector<std::pair<uint64_t, ObjectHandle>> found;
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    if (!portion || portion->IsFree() || !portion->HasLocation() || portion->GetId().GetNumber() == raw) continue;
    const auto extents = portion->GetExtents();
    if (extents.size() != 1 || extents.begin()->GetDisk() != disk) continue;
    found.emplace_back(extents.begin()->GetBegin(), portion->GetHandle());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ObjectHandle> handles;
  for (const auto& each : found) handles.push_back(each.second);
  return handles;
}

inline uint32_t DiskOf(const Fdisk::ComputerImpl& computer, const ObjectHandle& device) {
  const WiseObject<Fdisk::DeviceImpl> found = computer.FindDevice(device).Lock();
  return found ? found->GetId().GetNumber() : 0;
}

// A stand-in over the computer a bag names: the run's name is logged, its
// work done by `Work`, its texts empty.
template <class Impl>
class StandIn : public Impl {
 public:
  StandIn(Fdisk::StageImpl& stage, const Bag& bag, std::vector<std::string>& log, const char* name)
      : Impl(Ops::SelfOf(stage), bag, stage.IsVirtual() ? Ops::kVirtualStageKind : Ops::kRealStageKind, nullptr),
        stage_(stage),
        log_(log),
        name_(name) {}
  Common::Error Run() override {
    log_.push_back(name_);
    const WiseObject<Fdisk::ComputerImpl> computer = BagComputer(stage_, this->GetParameters());
    if (!computer) return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kObjectNotFound, u"no computer");
    return Work(*computer);
  }
  std::u16string GetStartedText() override { return std::u16string(); }
  std::u16string GetCompletedText() override { return std::u16string(); }

 protected:
  virtual Common::Error Work(Fdisk::ComputerImpl& computer) = 0;

 private:
  Fdisk::StageImpl& stage_;
  std::vector<std::string>& log_;
  const char* name_;
};

class ClearStandIn : public StandIn<Ops::ClearGroupImpl> {
 public:
  ClearStandIn(Fdisk::StageImpl& stage, const Bag& bag, std::vector<std::string>& log)
      : StandIn(stage, bag, log, "clear") {}

 protected:
  Common::Error Work(Fdisk::ComputerImpl& computer) override {
    for (const ObjectHandle& device : NamedDevices(GetParameters())) {
      const uint32_t disk = DiskOf(computer, device);
      for (const ObjectHandle& partition : PartitionsOf(computer, disk)) {
        if (!computer.FindPortion(partition).Lock()) continue;  // went with its container
        Bag bag;
        (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, partition);
        (void)computer.DeletePortion(bag);
      }
      // The emptied table goes too: the deploying gives the disk its kind.
      for (const auto& group : computer.EnumeratePortionGroups()) {
        const WiseObject<Fdisk::PortionGroupImpl> found = computer.FindPortionGroup(group.first).Lock();
        if (!found || found->GetTypeImpl().GetType() == Fdisk::GroupKinds::kRaw) continue;
        if (found->GetDevices().count(Fdisk::InternalID(disk)) == 0) continue;
        Bag bag;
        (void)bag.Set(Fdisk::EngineKeys::GroupHandle, group.first);
        const Fdisk::ComputerImpl::GroupsResult removed = computer.RemovePartitionScheme(bag);
        if (removed.error.Failed()) return removed.error;
        break;
      }
      const Common::Error stored = computer.StoreChanges();
      if (stored.Failed()) return stored;
    }
    return Common::Error();
  }
};

class DeployStandIn : public StandIn<Ops::DeployImpl> {
 public:
  DeployStandIn(Fdisk::StageImpl& stage, const Bag& bag, std::vector<std::string>& log, std::function<void()> after,
                const Common::Error& failure)
      : StandIn(stage, bag, log, "deploy"), after_(std::move(after)), failure_(failure) {}

 protected:
  Common::Error Work(Fdisk::ComputerImpl& computer) override {
    if (failure_.Failed()) return failure_;
    const Fdisk::PS::Type kind = GetParameters().Get(Fdisk::EngineKeys::PSType);
    for (const Fdisk::InternalID& id : GetParameters().Get(Fdisk::EngineKeys::PortionIDList)) {
      const WiseObject<Fdisk::PortionImpl> portion = computer.FindPortionById(id).Lock();
      if (!portion) return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kPartitionNotFound, u"no disk portion");
      // A GPT is built over the empty MBR that holds its protective entry;
      // the disk portion is named by id, as the MBR hides it from the model.
      std::vector<Fdisk::PS::Type> kinds{kind};
      if (kind == Fdisk::PS::Type::kGpt) kinds.insert(kinds.begin(), Fdisk::PS::Type::kMbr);
      for (const Fdisk::PS::Type each : kinds) {
        Bag bag;
        (void)bag.Set(Fdisk::EngineKeys::PSType, each);
        (void)bag.Set(Fdisk::OperationVars::PortionID, id);
        // An empty table: the copies alone fill it.
        (void)bag.Set(Fdisk::PS::DefaultKeys::kCreateMsReserved, false);
        if (GetParameters().Has(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory))
          (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                        GetParameters().Get(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory));
        const Fdisk::ComputerImpl::GroupsResult made = computer.CreatePartitionScheme(bag);
        if (made.error.Failed()) return made.error;
        const Common::Error stored = computer.StoreChanges();
        if (stored.Failed()) return stored;
      }
    }
    if (after_) after_();
    return Common::Error();
  }

 private:
  std::function<void()> after_;
  Common::Error failure_;
};

// A stage whose clearing and deploying are the stand-ins.
template <class Base>
class WithStandIns : public Base {
 public:
  using Base::Base;
  std::unique_ptr<Ops::ClearGroupImpl> MakeClearGroupImpl(const Bag& vars, Ops::Observer*) override {
    return std::unique_ptr<Ops::ClearGroupImpl>(new ClearStandIn(*this, vars, log));
  }
  std::unique_ptr<Ops::DeployImpl> MakeDeployImpl(const Bag& vars, Ops::Observer*) override {
    return std::unique_ptr<Ops::DeployImpl>(new DeployStandIn(*this, vars, log, afterDeploy, deployFailure));
  }
  // Runs as the bootability step is made, before it reads or writes.
  std::unique_ptr<Ops::CopyBootabilityImpl> MakeCopyBootabilityImpl(const Bag& vars, Ops::Observer* observer) override {
    if (beforeBootability) beforeBootability();
    return Base::MakeCopyBootabilityImpl(vars, observer);
  }
  // What the stand-ins ran, in order; what runs once a deploying is stored.
  std::vector<std::string> log;
  std::function<void()> afterDeploy;
  std::function<void()> beforeBootability;
  // What the deploying answers instead of writing, when set.
  Common::Error deployFailure;
};
using CopyDiskStage = WithStandIns<StageTests::RealOperationStage>;

// A virtual stage over a copy of another stage's computers.
class PlanningStage : public WithStandIns<Fdisk::StageVirtual> {
 public:
  explicit PlanningStage(Fdisk::StageImpl& source) : WithStandIns(nullptr, source, 1) {}
};

// 128 MiB: a bootable primary ext4, an extended partition holding a logical
// FAT.
constexpr uint64_t kDiskBytes = 128u << 20;
struct Placed {
  uint64_t start;
  uint64_t size;
  bool operator==(const Placed& other) const { return start == other.start && size == other.size; }
};
constexpr Placed kExt4{2048, 16384};
constexpr Placed kFat32{22528, 81920};
// The extended container and the logical FAT in it.
struct MbrLayout {
  Placed extended;
  Placed logical;
  int fatBits;
  const char* type;
};
constexpr MbrLayout kFullLayout{{20480, 90112}, kFat32, 32, "b"};
// A FAT16 of 4 MiB: few enough writes between two flushes to try every
// order they may land in.
constexpr MbrLayout kSmallLayout{{20480, 16384}, {22528, 8192}, 16, "6"};

// The images' computer, whose virtual copy is the engine's own.
class CopiedComputer : public ComputerTests::DirectedComputer {
 public:
  using DirectedComputer::DirectedComputer;
  std::unique_ptr<Fdisk::ComputerImpl> CreateVirtual(Fdisk::StageImpl& target) const override {
    std::unique_ptr<Fdisk::ComputerImplVirtual> copy(new Fdisk::ComputerImplVirtual(*this, target));
    copy->SetVolumeCreator(WiseObject<Fdisk::VirtualVolumeCreator>(new Fdisk::Platform::LinuxVirtualVolumeCreator()));
    return std::unique_ptr<Fdisk::ComputerImpl>(copy.release());
  }
};

inline std::ostream& operator<<(std::ostream& out, const Placed& p) { return out << p.start << "+" << p.size; }

class CopyDiskRealTest : public ComputerTests::DirectedFixture {
 public:
  static void SetUpTestSuite() { resizer::RegisterProcessors(); }

 protected:
  std::string Blank(const std::string& name, uint64_t bytes) {
    const std::string path = dir / name;
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, bytes);
    return path;
  }
  static void Ext4(const std::string& path, const Placed& at) {
    const TestSupport::RunResult made =
        TestSupport::RunProgram({PlatformTest::SbinTool("mkfs.ext4"), "-F", "-q", "-b", "1024", "-E",
                                 "offset=" + std::to_string(at.start * 512), path, std::to_string(at.size / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void Fat(const std::string& path, const Placed& at, int bits) {
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("mkfs.fat"), "-F", std::to_string(bits), "-S", "512", "-s", "1", "--offset",
         std::to_string(at.start), "-h", std::to_string(at.start), "-n", "COPIED", path, std::to_string(at.size / 2)});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // The MBR source: boot code and the gap below the first partition hold
  // a pattern.
  std::string MbrSource(const std::string& name, const MbrLayout& layout = kFullLayout) {
    const std::string path = Blank(name, kDiskBytes);
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {"sfdisk", "-q", "--no-reread", path},
        "label: dos\nlabel-id: 0x5eed0062\nstart=2048, size=16384, type=da, bootable\nstart=" +
            std::to_string(layout.extended.start) + ", size=" + std::to_string(layout.extended.size) +
            ", type=5\nstart=" + std::to_string(layout.logical.start) +
            ", size=" + std::to_string(layout.logical.size) + ", type=" + layout.type + "\n");
    EXPECT_EQ(made.status, 0) << made.err;
    Ext4(path, kExt4);
    Fat(path, layout.logical, layout.fatBits);
    DataMovingTesting::WritePattern(path, 0, 440, 6201);
    DataMovingTesting::WritePattern(path, 512, 2047 * 512, 6202);
    return path;
  }

  // A fresh computer of `operations` over the images; `device` stands in
  // front of the last one when given. The first image, the source, opens
  // read-only: no write can reach it.
  void Load(const std::vector<std::string>& paths, const WiseObject<Fdisk::SimpleDisk>& device = {}) {
    images.clear();
    directed = new CopiedComputer(operations.get());
    computer = WiseObject<Fakes::LayoutComputer>(directed);
    directed->realHolders = true;
    for (size_t i = 0; i < paths.size(); ++i) {
      const WiseObject<Fdisk::SimpleDisk> file =
          device && i + 1 == paths.size()
              ? device
              : WiseObject<Fdisk::SimpleDisk>(new TestSupport::FileSimpleDisk(paths[i], 512, i != 0));
      ComputerTests::ImageDisk image;
      image.path = paths[i];
      image.sectors = WiseObject<Fdisk::SimpleDisk>(new TestSupport::TrackDisk(file, 512, 63));
      image.platform = WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(image.sectors));
      image.disk = WiseObject<Fdisk::DiskImpl>(
          new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(image.platform), computer.get()));
      computer->disks.emplace(image.disk->GetId(), image.disk);
      images.push_back(image);
    }
    ReadLayout();
    AddSystem(*computer);
    operations->local = computer;
  }
  // The running system the copies are made under.
  static void AddSystem(Fdisk::ComputerImpl& on) {
    const WiseObject<Fakes::RecordingActiveOs> system(new Fakes::RecordingActiveOs(&on));
    on.GetOSManagerImpl().AddOperatingSystem(system);
    on.GetOSManagerImpl().SetDesignatedOperatingSystem(system);
  }
  const ComputerTests::ImageDisk& Image(size_t i) const { return *std::next(images.begin(), i); }
  Bag DeviceBag(size_t i) const { return DeviceBag(*computer, i); }
  Bag DeviceBag(const Fdisk::ComputerImpl& on, size_t i) const {
    Bag bag;
    (void)bag.Set(Fdisk::ObjectKeys::kComputerHandle, on.GetHandle());
    const WiseObject<Fdisk::DeviceImpl> device = on.FindDeviceById(Image(i).disk->GetId()).Lock();
    if (device) (void)bag.Set(Fdisk::EngineKeys::DeviceHandle, device->GetHandle());
    return bag;
  }
  // The copy of disk 0 onto disk 1, raw file-system kind, `more` added to
  // the target side's bag.
  Bag CopyBag(const Bag& more) const { return CopyBag(*computer, more); }
  Bag CopyBag(const Fdisk::ComputerImpl& on, const Bag& more) const {
    Bag bag = DeviceBag(on, 1);
    (void)bag.Set(Fdisk::OperationKeys::Source, DeviceBag(on, 0));
    (void)bag.Set(Fdisk::FsKeys::FSType, Fdisk::fs_type(0));
    // What the commands give every layout change: the 1 MiB alignment.
    (void)bag.Set(
        Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
        WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    for (const auto& var : more) (void)bag.Store(var.second.GetVar());
    return bag;
  }
  // "" or the run's failure.
  std::string RunCopy(const Bag& more, Ops::CopyList* copies = nullptr) {
    return RunCopyOn(*operations, *computer, more, copies);
  }
  std::string RunCopyOn(Fdisk::StageImpl& stage, const Fdisk::ComputerImpl& on, const Bag& more,
                        Ops::CopyList* copies = nullptr) {
    const std::unique_ptr<Ops::CopyDisk> made = stage.MakeCopyDisk(CopyBag(on, more), nullptr);
    auto* operation = dynamic_cast<Ops::CopyDiskImpl*>(made.get());
    if (operation == nullptr) return "not a disk copy";
    const Common::Error done = operation->Execute();
    if (copies != nullptr) *copies = operation->GetCopyList();
    return done.Failed() ? Fdisk::Log::ErrorToString(done) : "";
  }

  // The partitions of an image as sfdisk dumps them, without the lines
  // that name the image and its identifier, and without the extended
  // container: the table's own structure, laid out by the driver around
  // the logical partitions it holds.
  static std::string Entries(const std::string& path) {
    const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", path});
    std::string entries;
    size_t at = 0;
    while (at < dump.size()) {
      const size_t end = dump.find('\n', at);
      const std::string line = dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? dump.size() : end + 1;
      const size_t colon = line.find(" : ");
      if (colon == std::string::npos) continue;
      const std::string entry = line.substr(colon + 3);
      if (entry.find("type=5") != std::string::npos || entry.find("type=f") != std::string::npos) continue;
      entries += entry + "\n";
    }
    return entries;
  }
  // The extended containers sfdisk reads: start and size.
  static std::vector<Placed> Containers(const std::string& path) {
    std::vector<Placed> found;
    const std::string json = TestSupport::ToolOutput({"sfdisk", "--dump", path});
    size_t at = 0;
    while ((at = json.find("start=", at)) != std::string::npos) {
      const size_t end = json.find('\n', at);
      const std::string line = json.substr(at, end - at);
      at = end;
      if (line.find("type=5") == std::string::npos && line.find("type=f") == std::string::npos) continue;
      const uint64_t start = std::stoull(line.substr(6));
      const uint64_t size = std::stoull(line.substr(line.find("size=") + 5));
      found.push_back(Placed{start, size});
    }
    return found;
  }
  // Where the target sides of a copy list lie on `on`, in list order.
  static std::vector<Placed> Targets(const Fdisk::ComputerImpl& on, const Ops::CopyList& copies) {
    std::vector<Placed> placed;
    for (const Ops::BagPair& pair : copies) {
      const WiseObject<Fdisk::PortionImpl> portion =
          on.FindPortion(pair.second.Get(Fdisk::ObjectKeys::kPortionHandle)).Lock();
      if (!portion || portion->GetExtents().size() != 1) {
        placed.push_back(Placed{0, 0});
        continue;
      }
      placed.push_back(Placed{portion->GetExtents().begin()->GetBegin(), portion->GetExtents().begin()->GetSize()});
    }
    return placed;
  }
  // fsck's complaint about the sectors cut out of `path`; "" when clean.
  std::string Check(const std::string& path, const Placed& at, bool ext4) {
    const std::string cut = dir / ("cut-" + std::to_string(at.start) + ".img");
    const TestSupport::RunResult copied =
        TestSupport::RunProgram({"dd", "if=" + path, "of=" + cut, "bs=512", "skip=" + std::to_string(at.start),
                                 "count=" + std::to_string(at.size), "status=none"});
    if (copied.status != 0) return copied.err;
    const TestSupport::RunResult checked =
        ext4 ? TestSupport::RunProgram({PlatformTest::SbinTool("e2fsck"), "-fn", cut})
             : TestSupport::RunProgram({PlatformTest::SbinTool("fsck.fat"), "-n", cut});
    std::filesystem::remove(cut);
    return checked.status == 0 ? "" : checked.out + checked.err;
  }

  WiseObject<CopyDiskStage> operations{new CopyDiskStage};
};

}  // namespace CopyDiskReal
