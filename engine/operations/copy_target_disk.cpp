#include "engine/operations/copy_target_disk.h"

#include <list>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"
#include "engine/operations/computer_hold.h"
#include "engine/operations/disk_layout_in_model.h"
#include "engine/operations/disk_locker.h"
#include "engine/operations/disk_operation_support.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_location.h"
#include "resizer/clone_receiver.h"
#include "resizer/partition_information.h"
#include "resizer/volume_description.h"

namespace Fdisk {
namespace SnapshotSupport {

namespace CopyTargetDiskKeys {
const NamedVars::VarKey<CopyDataProcessor*> Processor("CopyDataProcessor");
}  // namespace CopyTargetDiskKeys

namespace {

constexpr uint32_t kNoPlacement = 0x103023;
constexpr uint32_t kDiskTargetFinished = 0x103024;
constexpr uint32_t kCopyMessage = 3167;  // "TEXT_FDISK_ERROR_OP_COPY2"
constexpr uint32_t kDiskTargetNoRoom = 0x103003;
constexpr uint32_t kDiskTargetNoRoomMessage = 1007;  // "Not enough space to carry out the operation."
constexpr uint32_t kMbrSchemeKind = 2;

// The MBR driver's switch for aligning a logical partition's EBR on the
// systems' policy; off, the EBR takes the sector right before its partition.
const NamedVars::VarKey<bool> kAlignEbrs("AlignExtendedTables");

Common::Error CopyCode(uint64_t tag, uint32_t code) { return Common::Error(tag, code, Common::Msg(kCopyMessage)); }

[[noreturn]] void ThrowAsItCame(uint64_t, const Common::Error& inner) { throw inner; }

// Whether a free space lies in an MBR table, where the copies are made.
class MbrSpaceCheck : public PS::LocationVisitor {
 public:
  using PS::LocationVisitor::Visit;
  void Visit(const PS::MbrLocation&) override { mbr = true; }
  bool mbr = false;
};

// Where the scheme puts a partition made at the front of an MBR free space
// [begin, end): its first sector on the boundary of the policy the driver
// is given (the computer's systems'). A blank disk's space starts right
// after the table, at sector 1; a partition there would stand where no
// tool puts one, so the plan starts at the first boundary (the next MiB
// under the usual policy, where sfdisk starts it). Unchanged when no
// boundary lies inside the space.
uint64_t AlignedSpaceStart(const WiseObject<ComputerImpl>& computer, uint32_t diskNumber, uint64_t begin,
                           uint64_t end) {
  if (!computer || end <= begin) return begin;
  NamedVars::VarContainer bag;
  Operations::StoreSystemAlignment(bag, computer);
  if (!bag.Has(AlignmentKeys::kOSRecommendedAlignmentFactory)) return begin;
  const AlignmentKeys::FactoryRef factory = bag.Get(AlignmentKeys::kOSRecommendedAlignmentFactory);
  const WiseObject<DiskImpl> disk = computer->FindDiskById(InternalID(diskNumber)).Lock();
  const WiseObject<SimpleDisk> io = disk ? disk->GetSimpleDisk().Lock() : WiseObject<SimpleDisk>();
  if (!factory || !io) return begin;
  const WiseObject<PSAligner> aligner = factory->CreateAligner(PS::kMbr, *io, WiseObject<PSAligner>());
  if (!aligner) return begin;
  const SectorRange placed = aligner->Align(SectorRange(begin, end), SectorRange(begin, begin + 1));
  if (placed.IsEmpty() || placed.begin < begin || placed.begin >= end) return begin;
  return placed.begin;
}

// What the stream says of one source volume, beside its placement item.
struct SourceVolume {
  uint8_t mbrType = 0;  // 0: none recorded
};

// Each target space's testbed: it keeps the stage, the computer and the
// space it plans for while the plan lives, and accepts every item.
class SpaceTestbed : public CopyDataProcessor::ITestbed {
 public:
  SpaceTestbed(WiseObject<StageImpl> stage, WiseObject<ComputerImpl> computer, WeakObject<PortionImpl> space)
      : stage_(std::move(stage)), computer_(std::move(computer)), space_(std::move(space)) {}
  bool Test(CopyDataProcessor::Item&) override { return true; }

 private:
  WiseObject<StageImpl> stage_;
  WiseObject<ComputerImpl> computer_;
  WeakObject<PortionImpl> space_;
};

// What the target's bag names, read before anything is made: the
// processor is only named, not yet taken.
struct DiskTargetSettings {
  WiseObject<StageImpl> stage;
  WiseObject<ComputerImpl> computer;
  std::vector<ObjectHandle> spaces;
  std::vector<ObjectHandle> disks;
  CopyDataProcessor* processor = nullptr;
};

DiskTargetSettings ReadDiskTargetSettings(const NamedVars::VarContainer& bag, StageImpl* stage) {
  DiskTargetSettings read;
  if (stage != nullptr) read.stage = stage->WiseFromThis();
  if (bag.Has(EngineKeys::StageID)) {
    read.stage = DynamicPointerCast<StageImpl>(MasterImpl::FindStage(bag.Get(EngineKeys::StageID)).Lock());
    if (!read.stage) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  }
  if (read.stage && bag.Has(EngineKeys::ComputerID)) {
    read.computer = FindStageComputerById(*read.stage, bag.Get(EngineKeys::ComputerID)).Lock();
    if (!read.computer) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  } else if (read.stage && bag.Has(EngineKeys::ComputerHandle)) {
    try {
      read.computer = FindStageComputer(*read.stage, bag.Get(EngineKeys::ComputerHandle)).Lock();
    } catch (const BadWeakPtr&) {
    }
  }
  if (bag.Has(EngineKeys::PortionHandleList)) {
    const EngineKeys::HandleList given = bag.Get(EngineKeys::PortionHandleList);
    read.spaces.assign(given.begin(), given.end());
  }
  if (bag.Has(EngineKeys::DiskHandleList)) {
    const EngineKeys::HandleList given = bag.Get(EngineKeys::DiskHandleList);
    read.disks.assign(given.begin(), given.end());
  }
  if (bag.Has(CopyTargetDiskKeys::Processor)) read.processor = bag.Get(CopyTargetDiskKeys::Processor);
  return read;
}

// Lays the target disks out and plans; the real kind then makes and binds
// the partitions.
class DiskTargetReader : public CopyTargetBase::DataReaderInfo {
  // A logical copy's EBR: one sector in front of its partition.
  static constexpr uint64_t kEbrRoom = 1;

 public:
  DiskTargetReader(DiskTargetSettings settings, std::unique_ptr<CopyDataProcessor> processor, bool real)
      : real_(real),
        stage_(std::move(settings.stage)),
        computer_(std::move(settings.computer)),
        spaces_(std::move(settings.spaces)),
        disks_(std::move(settings.disks)),
        processor_(std::move(processor)) {}

  Common::Error AttachTargets() override {
    const Common::Error prepared = PrepareTarget();
    if (prepared.Failed()) return prepared;
    return DataReaderInfo::AttachTargets();
  }

  // After the receiver's own flush: the devices the copies went to.
  Common::Error FlushTargets() const {
    for (const WiseObject<SimpleDisk>& device : written_) {
      const Common::Error flushed = FlushWrites(*device);
      if (flushed.Failed()) return flushed;
    }
    return Common::Error();
  }

 private:
  ComputerImpl& Computer() const {
    if (!computer_) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
    return *computer_;
  }

  WiseObject<PortionImpl> FindSpace(const ObjectHandle& handle) const {
    const WiseObject<PortionImpl> portion = Computer().FindPortion(handle).Lock();
    if (!portion) Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
    return portion;
  }

  Common::Error PrepareTarget() {
    try {
      const Common::Error planned = Plan();
      if (planned.Failed()) {
        Forget();
        return planned;
      }
      if (!real_) return CopyCode(COMMON_LINE_TAG, kDiskTargetFinished);
      MakeAndBind();
      return Common::Error();
    } catch (const Common::Error&) {
      Forget();
      throw;
    }
  }

  // Nothing of a layout that failed before its store may reach the disks
  // with a later one: the model is read from them again.
  void Forget() {
    if (!real_ || stored_ || !computer_) return;
    try {
      computer_->Refresh(nullptr);
    } catch (const Common::Error& error) {
      Log::Out(4, Log::kEngineComponent) << error;
    }
  }

  // The target disks emptied and given an MBR in the model, then the plan.
  Common::Error Plan() {
    ComputerImpl& computer = Computer();
    for (const ObjectHandle& handle : disks_) {
      const WiseObject<DeviceImpl> disk = computer.FindDevice(handle).Lock();
      if (!disk) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
      Operations::ClearDiskInModel(computer, *disk, &ThrowAsItCame);
      Operations::DeploySchemeInModel(computer, *disk, PS::kMbr, &ThrowAsItCame);
      for (const auto& entry : Operations::GetDevicePortions(computer, handle)) {
        const WiseObject<PortionImpl> portion = entry.second.Lock();
        // Only free space takes copies.
        if (portion && portion->IsFree()) spaces_.push_back(portion->GetHandle());
      }
    }

    MulticastImageReceiver* receiver = GetReceiver();
    if (receiver == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    std::unique_ptr<CopyDataProcessor::Problem> problem(new CopyDataProcessor::Problem());
    volumes_.clear();
    spaceStarts_.clear();
    const uint32_t count = receiver->GetImageCount();
    // A clone keeps each source start, so only a processor that places the
    // items itself can leave an EBR its sector in front of a logical copy.
    const bool placing = dynamic_cast<CopyDataProcessor::Clone*>(processor_.get()) == nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      resizer::PartitionInformation information;
      information.Clear();
      resizer::VolumeDescription description;
      uint64_t required = 0;
      const Common::Error described = receiver->GetImageInfo(i, information, description, required);
      if (described.Failed()) return described;
      CopyDataProcessor::Item item;
      item.start = information.Start;
      item.size = information.Size;
      item.minSize = required;
      item.fsType = information.FSType;
      // A source of another scheme has no entry kind of its own: its copies
      // are primary while the table has a slot for each (logical ones laid
      // back to back leave no room for their EBRs).
      item.primary = description.SchemeKind == kMbrSchemeKind ? description.Primary != 0 : count <= 4;
      item.flag2 = description.Active != 0;
      item.scalable = true;
      if (!item.primary && placing) {
        item.size += kEbrRoom;
        item.minSize += kEbrRoom;
        if (item.maxSize != 0) item.maxSize += kEbrRoom;
      }
      problem->items.push_back(item);
      SourceVolume volume;
      if (description.SchemeKind == kMbrSchemeKind) volume.mbrType = description.TypeId;
      volumes_.push_back(volume);
    }
    // The testbeds stay ours until the processor takes them as it plans.
    std::vector<std::unique_ptr<SpaceTestbed>> testbeds;
    for (const ObjectHandle& handle : spaces_) {
      const WiseObject<PortionImpl> space = FindSpace(handle);
      testbeds.emplace_back(new SpaceTestbed(stage_, computer_, WeakObject<PortionImpl>(space)));
      const std::set<Platform::DiskRange> extents = space->GetExtents();
      CopyDataProcessor::Space target;
      if (extents.size() == 1) {
        const uint64_t begin = extents.begin()->GetBegin();
        const uint64_t end = begin + extents.begin()->GetSize();
        MbrSpaceCheck check;
        space->GetPsPortion().GetLocation().Accept(check);
        target.start = check.mbr ? AlignedSpaceStart(computer_, extents.begin()->GetDisk(), begin, end) : begin;
        target.capacity = end - target.start;
      } else {
        target.capacity = space->GetSize();
      }
      problem->spaces.push_back(target);
      spaceStarts_.push_back(target.start);
    }
    for (size_t t = 0; t < testbeds.size(); ++t) problem->spaces[t].testbed = testbeds[t].release();
    const size_t items = problem->items.size();
    processor_->SetProblem(problem.release());
    if (!processor_->Process()) return CopyCode(COMMON_LINE_TAG, kNoPlacement);
    const CopyDataProcessor::Solution& solution = *processor_->GetSolution();
    // Every item placed, under its own index.
    if (solution.placement.size() != items || (items != 0 && solution.placement.rbegin()->first != items - 1))
      return CopyCode(COMMON_LINE_TAG, kNoPlacement);
    // Each logical copy's EBR lies in front of it, in its space and on
    // nothing the copy before it holds: an EBR on a copy's data loses it.
    for (size_t t = 0; t < solution.layouts.size(); ++t) {
      const std::vector<CopyDataProcessor::Item>& laid = solution.layouts[t].items;
      const uint64_t spaceStart = t < spaceStarts_.size() ? spaceStarts_[t] : 0;
      for (size_t k = 0; k < laid.size(); ++k) {
        if (laid[k].primary) continue;
        const uint64_t begin = PartitionStart(laid[k], placing);
        const uint64_t previousEnd = k == 0 ? spaceStart : laid[k - 1].start + laid[k - 1].size;
        if (begin == 0 || begin - 1 < previousEnd || laid[k].size <= begin - laid[k].start)
          return Common::Error(COMMON_LINE_TAG, kDiskTargetNoRoom, Common::Msg(kDiskTargetNoRoomMessage));
      }
    }
    placing_ = placing;
    return Common::Error();
  }

  // Where the partition of a planned item begins: a placed logical item
  // holds its EBR's sector first.
  static uint64_t PartitionStart(const CopyDataProcessor::Item& item, bool placing) {
    return item.primary || !placing ? item.start : item.start + kEbrRoom;
  }

  // One MBR partition per planned item, each in the free space the one
  // before it left; the whole layout stored at once under the disks' lock;
  // volume k bound to the partition made for item k.
  void MakeAndBind() {
    ComputerImpl& computer = Computer();
    const CopyDataProcessor::Solution& solution = *processor_->GetSolution();
    const std::vector<CopyDataProcessor::Layout>& layouts = solution.layouts;
    std::vector<std::vector<ObjectHandle>> created(layouts.size());
    std::list<uint32_t> diskIds;
    std::list<ObjectHandle> deviceHandles;
    const auto noteDisk = [&](const PortionImpl& portion) {
      for (const Platform::DiskRange& range : portion.GetExtents()) {
        bool known = false;
        for (uint32_t id : diskIds) known = known || id == range.GetDisk();
        if (known) continue;
        diskIds.push_back(range.GetDisk());
        const WiseObject<DeviceImpl> device = computer.FindDeviceById(InternalID(range.GetDisk())).Lock();
        if (device) deviceHandles.push_back(device->GetHandle());
      }
    };
    // Item index by layout and position.
    std::vector<std::vector<uint32_t>> itemOf(layouts.size());
    for (const auto& entry : solution.placement) {
      const uint32_t i = entry.first;
      const auto& place = entry.second;
      if (place.first >= layouts.size()) Error::Throw(CopyCode(COMMON_LINE_TAG, kNoPlacement));
      std::vector<uint32_t>& of = itemOf[place.first];
      if (of.size() <= place.second) of.resize(place.second + 1, UINT32_MAX);
      of[place.second] = i;
    }
    // From the first creation to the last binding no one else changes the
    // computer: the spaces laid out and the partitions made stay what the
    // plan and the bindings name. Our own changes take it exclusively.
    const Operations::SharedComputerHold shared(computer);
    for (size_t t = 0; t < layouts.size() && t < spaces_.size(); ++t) {
      ObjectHandle space = spaces_[t];
      for (size_t position = 0; position < layouts[t].items.size(); ++position) {
        if (!space.IsValid())
          Error::Throw(COMMON_LINE_TAG, kDiskTargetNoRoom, Common::Msg(kDiskTargetNoRoomMessage));
        const WiseObject<PortionImpl> free = FindSpace(space);
        MbrSpaceCheck check;
        free->GetPsPortion().GetLocation().Accept(check);
        if (!free->IsFree() || !check.mbr)
          Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
        const CopyDataProcessor::Item& item = layouts[t].items[position];
        const uint32_t index = position < itemOf[t].size() ? itemOf[t][position] : UINT32_MAX;
        if (index >= volumes_.size()) Error::Throw(CopyCode(COMMON_LINE_TAG, kNoPlacement));
        const SourceVolume& volume = volumes_[index];
        NamedVars::VarContainer bag;
        SetComputerVars(bag, computer);
        (void)bag.Set(EngineKeys::PortionHandle, free->GetHandle());
        const uint64_t begin = PartitionStart(item, placing_);
        const uint64_t length = item.size - (begin - item.start);
        (void)bag.Set(PS::DefaultKeys::kStart, begin);
        (void)bag.Set(PS::DefaultKeys::kSize, length);
        (void)bag.Set(PS::DefaultKeys::kPrimaryFlag, item.primary);
        (void)bag.Set(PS::DefaultKeys::kBeginAligned, false);
        (void)bag.Set(PS::DefaultKeys::kAlign, false);
        (void)bag.Set(kAlignEbrs, false);
        if (volume.mbrType != 0) (void)bag.Set(PS::DefaultKeys::kType, ULong32(volume.mbrType));
        (void)bag.Set(FsKeys::FSType, fs_type(item.fsType));
        // The driver wants the aligner of the computer's systems, though
        // nothing here is aligned.
        Operations::StoreSystemAlignment(bag, computer_);
        Operations::StoreOnlineAlignment(bag, computer_);
        noteDisk(*free);
        const ComputerImpl::ChangeResult made = computer.CreatePortion(bag);
        if (made.error.Failed()) Error::Throw(made.error);
        // The copy goes where the plan put it, or nowhere: a partition the
        // scheme moved would take what its neighbour's plan holds.
        const WiseObject<PortionImpl> placed = FindSpace(made.portion);
        const std::set<Platform::DiskRange> got = placed->GetExtents();
        if (got.size() != 1 || got.begin()->GetBegin() != begin || got.begin()->GetSize() != length)
          Error::Throw(COMMON_LINE_TAG, kDiskTargetNoRoom, Common::Msg(kDiskTargetNoRoomMessage));
        created[t].push_back(made.portion);
        space = made.freeAfter;
      }
    }

    Probe("made");
    {
      const Operations::DiskLocker::Holder held(Operations::DiskLocker::Create(computer, diskIds));
      const Common::Error stored = computer.StoreChanges();
      if (stored.Failed()) Error::Throw(stored);
    }
    stored_ = true;
    const Common::Error told = Operations::ApplyDeviceHandleChanges(computer, deviceHandles);
    if (told.Failed()) Error::Throw(told);

    for (const auto& entry : solution.placement) {
      const auto& place = entry.second;
      if (place.first >= created.size() || place.second >= created[place.first].size())
        Error::Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Common::Msg(Messages::kObjectNotFound));
      const WiseObject<PortionImpl> portion = FindSpace(created[place.first][place.second]);
      const WiseObject<SimpleDisk> device = portion->GetSimpleDisk().Lock();
      if (device) written_.push_back(device);
      AddTarget(WeakObject<PortionImpl>(portion));
    }
    Probe("bound");
  }

  static void Probe(const char* step) {
    const CopyTargetLayoutProbe& probe = InstalledCopyTargetLayoutProbe();
    if (probe) probe(step);
  }

  const bool real_;
  WiseObject<StageImpl> stage_;
  WiseObject<ComputerImpl> computer_;
  std::vector<ObjectHandle> spaces_;
  std::vector<ObjectHandle> disks_;
  std::vector<SourceVolume> volumes_;
  std::vector<uint64_t> spaceStarts_;
  bool placing_ = true;
  std::vector<WiseObject<SimpleDisk>> written_;
  bool stored_ = false;
  std::unique_ptr<CopyDataProcessor> processor_;
};

class BuiltInCopyTargetDisk : public CopyTargetDisk {
 public:
  BuiltInCopyTargetDisk(bool isVirtual, std::unique_ptr<DiskTargetReader> reader)
      : BuiltInCopyTargetDisk(isVirtual, reader.get(), std::move(reader)) {}

  bool IsVirtual() const override { return isVirtual_; }

  void Flush() override {
    if (HasError()) return;
    CopyTargetBase::Flush();
    if (HasError() || !GetReader().HasReceiver()) return;
    const Common::Error flushed = reader_->FlushTargets();
    if (flushed.Failed()) SetError(flushed);
  }

 private:
  BuiltInCopyTargetDisk(bool isVirtual, DiskTargetReader* reader, std::unique_ptr<DiskTargetReader>&& owned)
      : CopyTargetDisk(std::move(owned)), isVirtual_(isVirtual), reader_(reader) {}

  bool isVirtual_;
  DiskTargetReader* reader_;  // owned by the base
};

std::unique_ptr<CopyTargetDisk> MakeWithInstalled(bool isVirtual, const NamedVars::VarContainer& bag) {
  const CopyTargetDiskMaker& maker = InstalledCopyTargetDiskMaker();
  if (!maker) Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  std::unique_ptr<CopyTargetDisk> made = maker(isVirtual, bag);
  if (!made) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return made;
}

}  // namespace

std::unique_ptr<CopyTargetDisk> MakeBuiltInCopyTargetDisk(bool isVirtual, const NamedVars::VarContainer& bag,
                                                          StageImpl* stage) {
  DiskTargetSettings settings = ReadDiskTargetSettings(bag, stage);
  // Ours from here on, whatever follows.
  std::unique_ptr<CopyDataProcessor> processor(settings.processor);
  if (!processor) processor.reset(new CopyDataProcessor::Proportional());
  std::unique_ptr<DiskTargetReader> reader(new DiskTargetReader(std::move(settings), std::move(processor), !isVirtual));
  return std::unique_ptr<CopyTargetDisk>(new BuiltInCopyTargetDisk(isVirtual, std::move(reader)));
}

CopyTargetLayoutProbe& InstalledCopyTargetLayoutProbe() {
  static CopyTargetLayoutProbe probe;
  return probe;
}

CopyTargetDiskMaker& InstalledCopyTargetDiskMaker() {
  static CopyTargetDiskMaker maker = [](bool isVirtual, const NamedVars::VarContainer& bag) {
    return MakeBuiltInCopyTargetDisk(isVirtual, bag);
  };
  return maker;
}

std::unique_ptr<CopyTargetDisk> CopyTargetDiskReal::Create(const NamedVars::VarContainer& bag) {
  return MakeWithInstalled(false, bag);
}

std::unique_ptr<CopyTargetDisk> CopyTargetDiskVirtual::Create(const NamedVars::VarContainer& bag) {
  return MakeWithInstalled(true, bag);
}

}  // namespace SnapshotSupport
}  // namespace Fdisk
