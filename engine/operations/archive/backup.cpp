// The backup: on the real stage the disks, groups and partitions the
// parameters name are described to the host's image builder in a fixed
// order, then the builder is committed; on a virtual stage nothing happens.
// A run handed an output stream instead of a builder streams the same
// descriptions as a clone into it, for a copy target at its other end.
// Every engine failure of the run is its answer, wrapped in 0x10301D.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/disk.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/archive/backup_descriptions.h"
#include "engine/operations/archive_operations.h"
#include "engine/operations/backup_output.h"
#include "engine/operations/resizer_progress.h"
#include "engine/platform/disk_properties.h"
#include "engine/platform/volume.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "resizer/backup_image_builder.h"
#include "resizer/clone_transmitter.h"

namespace Fdisk {
namespace Operations {

namespace {

constexpr uint32_t kBackupFailed = 0x10301D;
constexpr char16_t kBackupFailedText[] = u"Failed to back up.";
constexpr uint32_t kGroupNotFound = 0x101C08;
constexpr char16_t kGroupNotFoundText[] = u"Object 'Group' cannot be found.";
// A copy target of the virtual stage ends a sound transfer with it.
constexpr uint32_t kTransferComplete = 0x103024;
constexpr uint32_t kUnsupportedScheme = 0x8000;
constexpr uint32_t kSchemeRawKind = 1;
constexpr uint32_t kSchemeMbrKind = 2;
constexpr uint32_t kSchemeAppleKind = 4;
constexpr uint32_t kSchemeGptKind = 8;

Common::Error BackupFailed(uint64_t tag, const Common::Error& inner) {
  Common::Error wrapped(tag, kBackupFailed, kBackupFailedText);
  wrapped.SetReason(inner);
  return wrapped;
}

[[noreturn]] void ThrowGroupNotFound(uint64_t tag) { Error::Throw(tag, kGroupNotFound, kGroupNotFoundText); }

// The caller's output as the clone transmitter's own: the transmitter
// flushes and drops it when it is done, the caller keeps it alive and reads
// its error after the run.
class LentBackupOutput : public o_file {
 public:
  explicit LentBackupOutput(o_file& output) : output_(output) {}
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    output_.Write(buffer, size, count);
    Follow();
  }
  void Flush() override {
    if (HasError()) return;
    output_.Flush();
    Follow();
  }
  void Control(void* request) override {
    output_.Control(request);
    Follow();
  }

 private:
  void Follow() {
    if (output_.HasError()) SetError(output_.LastError());
  }
  o_file& output_;
};

using PortionMap = std::map<InternalID, WiseObject<PortionImpl>>;

WiseObject<ComputerImpl> LockComputer(const WeakObject<ComputerImpl>& weak) {
  WiseObject<ComputerImpl> computer = weak.Lock();
  if (!computer) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return computer;
}

// The stage's computer whose portion map holds the handle's id, or empty.
WiseObject<ComputerImpl> FindPortionComputer(const StageImpl& stage, const ObjectHandle& handle) {
  const InternalID id = Registry::ToInternalID(handle);
  for (const auto& entry : CollectStageComputers(stage)) {
    WiseObject<ComputerImpl> computer = LockComputer(entry.second);
    const ComputerImpl::PortionIdMap portions = computer->GetPortions();
    if (portions.find(id) != portions.end()) return computer;
  }
  return WiseObject<ComputerImpl>();
}

WiseObject<ComputerImpl> FindDiskComputer(const StageImpl& stage, const ObjectHandle& handle) {
  const InternalID id = Registry::ToInternalID(handle);
  for (const auto& entry : CollectStageComputers(stage)) {
    WiseObject<ComputerImpl> computer = LockComputer(entry.second);
    const ComputerImpl::DiskIdMap disks = computer->GetDisks();
    if (disks.find(id) != disks.end()) return computer;
  }
  return WiseObject<ComputerImpl>();
}

WiseObject<PortionImpl> LockPortion(const WeakObject<PortionImpl>& weak) {
  WiseObject<PortionImpl> portion = weak.Lock();
  if (!portion) {
    Common::Error expired(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
    expired.SetReason(Common::Error(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired)));
    throw expired;
  }
  return portion;
}

[[noreturn]] void ThrowVanished(uint64_t tag) {
  throw Common::Error(tag, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
}

bool LiesOnDisk(const PortionImpl& portion, uint32_t diskNumber) {
  for (const Platform::DiskRange& extent : portion.GetExtents())
    if (extent.GetDisk() == diskNumber) return true;
  return false;
}

// Every portion of the computer with an extent on the disk.
PortionMap CollectDiskPortions(const ComputerImpl& computer, const DiskImpl& disk) {
  PortionMap found;
  const uint32_t number = disk.GetId().GetNumber();
  for (const auto& entry : computer.GetPortions()) {
    WiseObject<PortionImpl> portion = LockPortion(entry.second);
    if (portion->HasLocation() && LiesOnDisk(*portion, number)) found.emplace(entry.first, portion);
  }
  return found;
}

// The disks the portion's extents lie on, by id.
std::map<InternalID, WiseObject<DiskImpl>> CollectPortionDisks(const PortionImpl& portion) {
  std::map<InternalID, WiseObject<DiskImpl>> disks;
  ComputerImpl* computer = portion.GetComputer();
  if (computer == nullptr) ThrowVanished(COMMON_LINE_TAG);
  for (const Platform::DiskRange& extent : portion.GetExtents()) {
    const InternalID id(extent.GetDisk());
    WiseObject<DiskImpl> disk = computer->FindDiskById(id).Lock();
    if (!disk) ThrowVanished(COMMON_LINE_TAG);
    disks.emplace(id, disk);
  }
  return disks;
}

// The sectors of the disk no data partition covers: the tables and what
// lies between and around the partitions. An MBR extended container is
// tables, so its own sectors count as uncovered.
std::vector<Common::SectorExtent> MetadataExtents(const ComputerImpl& computer, DiskImpl& disk) {
  const uint32_t number = disk.GetId().GetNumber();
  std::vector<Common::SectorExtent> used;
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = LockPortion(entry.second);
    if (portion->IsFree() || !portion->HasLocation() || portion->GetSchemeType() == kSchemeRawKind) continue;
    for (const Platform::DiskRange& extent : portion->GetExtents())
      if (extent.GetDisk() == number && extent.GetSize() > 0) used.push_back({extent.GetBegin(), extent.GetSize()});
  }
  std::sort(used.begin(), used.end(),
            [](const Common::SectorExtent& a, const Common::SectorExtent& b) { return a.first < b.first; });
  const uint64_t sectors = disk.GetSize();
  std::vector<Common::SectorExtent> gaps;
  uint64_t at = 0;
  for (const Common::SectorExtent& u : used) {
    if (u.first > at) gaps.push_back({at, std::min(u.first, sectors) - at});
    at = std::max(at, u.first + u.count);
  }
  if (at < sectors) gaps.push_back({at, sectors - at});
  return gaps;
}

// A disk the firmware does not list (an image, a disk behind a controller
// of its own) has no BIOS number: its record says so with one outside the
// BIOS's range, which the record stores as none.
Common::DiskRecord DescribeDisk(const DiskImpl& disk, bool partial) {
  constexpr int32_t kNoBiosNumber = 0x100;
  const NamedVars::VarContainer& properties = disk.GetProperties();
  Common::DiskRecord record;
  if (properties.Has(DiskKeys::kBiosNumber)) {
    record = FillBackupDiskRecord(properties);
  } else {
    NamedVars::VarContainer completed(properties);
    (void)completed.Set(DiskKeys::kBiosNumber, kNoBiosNumber);
    record = FillBackupDiskRecord(completed);
  }
  record.partial = partial;
  return record;
}

// Whether the file at `path` (or, when it is not made yet, its folder) lies
// on the block device `origin` or on one of its partitions. A disk that is
// an image file holds no file system the system mounts.
bool FileOnDevice(const std::string& path, const SectorOrigin& origin) {
  if (path.empty() || origin.kind != SectorOrigin::Kind::kBlockDevice) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0) return false;
  }
  if (static_cast<uint64_t>(st.st_dev) == origin.first) return true;
  // A partition's folder in sysfs lies inside its disk's.
  char parent[96];
  std::snprintf(parent, sizeof parent, "/sys/dev/block/%u:%u/../dev", major(st.st_dev), minor(st.st_dev));
  std::ifstream in(parent);
  unsigned diskMajor = 0, diskMinor = 0;
  char colon = 0;
  if (!(in >> diskMajor >> colon >> diskMinor) || colon != ':') return false;
  return static_cast<uint64_t>(makedev(diskMajor, diskMinor)) == origin.first;
}

bool IsReservedGptEntry(const Common::PartitionRecord& record) {
  return record.kind == kSchemeGptKind && Gpt::IsReservedOrLdmType(Gpt::TypeGuid::FromBytes(record.typeGuid));
}

}  // namespace

class BackupImpl::BackupStrategy {
 public:
  virtual ~BackupStrategy() = default;
  virtual Common::Error Apply() = 0;
};

namespace {

class BackupStrategyVirtual : public BackupImpl::BackupStrategy {
 public:
  Common::Error Apply() override { return Common::NoError; }
};

class BackupStrategyReal : public BackupImpl::BackupStrategy {
 public:
  BackupStrategyReal(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                     bool volatile* cancel)
      : stage_(&stage), parameters_(parameters), observer_(observer) {
    if (!parameters_.Has(OperationKeys::CancelFlag)) (void)parameters_.Set(OperationKeys::CancelFlag, cancel);
  }

  Common::Error Apply() override {
    try {
      // A builder named wins; without one, an output stream gets a clone of
      // the run (a copy's), and with neither the builder is required.
      std::unique_ptr<resizer::CloneTransmitter> clone;
      o_file* output = nullptr;
      if (!parameters_.Has(Fdisk::BackupKeys::kBackupImageBuilder) && parameters_.Has(Operations::BackupKeys::Output))
        output = parameters_.Get(Operations::BackupKeys::Output);
      if (output != nullptr) {
        const Common::Error made =
            resizer::CloneTransmitter::Create(std::unique_ptr<o_file>(new LentBackupOutput(*output)), clone);
        if (made.Failed()) return BackupFailed(COMMON_LINE_TAG, made);
        builder_ = clone.get();
        copyRun_ = true;
      } else {
        builder_ = parameters_.GetRequired(Fdisk::BackupKeys::kBackupImageBuilder, COMMON_LINE_TAG);
      }
      sectorBySector_ = parameters_.GetOr(Fdisk::BackupKeys::kSectorBySector, false);
      exclude_ = parameters_.GetOr(Fdisk::BackupKeys::kBackupExcludeSet, std::set<ObjectHandle>());
      const std::set<ObjectHandle> portions = ReadSources(EngineKeys::PortionHandle, EngineKeys::PortionHandleList);
      const std::set<ObjectHandle> devices = ReadSources(EngineKeys::DeviceHandle, EngineKeys::DeviceHandleList);
      const std::set<ObjectHandle> groups = ReadSources(EngineKeys::GroupHandle, EngineKeys::GroupHandleList);
      for (const ObjectHandle& device : devices) BackupDevice(device);
      if (!groups.empty()) {
        std::vector<ObjectHandle> members;
        for (const ObjectHandle& group : groups) AppendGroupPortions(group, members);
        BackupPortions(members);
      }
      if (!portions.empty()) BackupPortions(std::vector<ObjectHandle>(portions.begin(), portions.end()));
      return Commit();
    } catch (const Error& error) {
      return BackupFailed(COMMON_LINE_TAG, error);
    }
  }

 private:
  struct DiskEntry {
    WiseObject<DiskImpl> disk;
    PortionMap portions;
  };
  struct GroupEntry {
    WiseObject<PortionGroupImpl> group;
    PortionMap portions;
  };

  std::set<ObjectHandle> ReadSources(const NamedVars::VarKey<ObjectHandle>& one, const NamedVars::VarKey<EngineKeys::HandleList>& list) {
    std::set<ObjectHandle> handles;
    if (parameters_.Has(one)) handles.insert(parameters_.Get(one));
    if (parameters_.Has(list))
      for (const ObjectHandle& handle : parameters_.Get(list)) handles.insert(handle);
    return handles;
  }

  void BackupDevice(const ObjectHandle& handle) {
    WiseObject<ComputerImpl> computer;
    WiseObject<DiskImpl> disk;
    for (const auto& entry : CollectStageComputers(*stage_)) {
      WiseObject<ComputerImpl> candidate = LockComputer(entry.second);
      disk = candidate->FindDisk(handle).Lock();
      if (disk) {
        computer = candidate;
        break;
      }
    }
    if (!computer)
      Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
    const WiseObject<DeviceImpl> device = computer->FindDevice(handle).Lock();
    if (!device) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
    const std::list<uint32_t> stack = device->GetSchemeTypes();
    if (!stack.empty() && stack.front() == kUnsupportedScheme)
      Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
    const std::list<uint32_t> mbr{kSchemeMbrKind, kSchemeRawKind};
    const std::list<uint32_t> gpt{kSchemeGptKind, kSchemeMbrKind, kSchemeRawKind};
    if (stack == mbr || stack == gpt) {
      DescribeWholeDisk(*computer, *disk);
      return;
    }
    std::vector<ObjectHandle> handles;
    for (const auto& entry : CollectDiskPortions(*computer, *disk)) handles.push_back(entry.second->GetHandle());
    BackupPortions(handles);
  }

  void DescribeWholeDisk(ComputerImpl& computer, DiskImpl& disk) {
    // A copy streams partitions only: the target lays out its own tables,
    // so a disk's description (and the properties it reads) is not asked
    // for, and the partitions go whatever the stage reports of the tables
    // (the planning stage reports none).
    if (copyRun_) {
      AddBackupPartitions(CollectDiskPortions(computer, disk), LeavesOutMbr());
      return;
    }
    const Common::DiskRecord record = DescribeDisk(disk, false);
    const std::vector<Common::SectorExtent> extents = MetadataExtents(computer, disk);
    if (extents.empty()) return;
    AddDisk(disk, record, extents);
    AddBackupPartitions(CollectDiskPortions(computer, disk), LeavesOutMbr());
  }

  bool LeavesOutMbr() const { return parameters_.GetOr(Fdisk::BackupKeys::kArchiveExcludeQVK, false); }

  void AddDisk(DiskImpl& disk, const Common::DiskRecord& record, const std::vector<Common::SectorExtent>& extents) {
    const WiseObject<SimpleDisk> io = disk.GetSimpleDisk().Lock();
    if (!io) ThrowVanished(COMMON_LINE_TAG);
    // The builder names its output by path: the disk holds it when the
    // file's file system lies on the disk's device.
    const bool holdsOutput = FileOnDevice(builder_->GetOutputFile(), io->GetOrigin());
    builder_->AddDisk(disk.GetId().GetNumber(), io.get(), record, extents.empty() ? nullptr : extents.data(),
                      static_cast<uint32_t>(extents.size()), holdsOutput);
  }

  void AppendGroupPortions(const ObjectHandle& handle, std::vector<ObjectHandle>& members) {
    const InternalID id = Registry::ToInternalID(handle);
    for (const auto& entry : CollectStageComputers(*stage_)) {
      const WiseObject<ComputerImpl> computer = LockComputer(entry.second);
      const ComputerImpl::PortionGroupIdMap groups = computer->GetPortionGroups();
      const auto found = groups.find(id);
      if (found == groups.end()) continue;
      const WiseObject<PortionGroupImpl> group = found->second.Lock();
      if (!group) continue;
      for (const auto& member : group->GetPortions()) members.push_back(LockPortion(member.second)->GetHandle());
      return;
    }
    // A handle naming no group would back nothing up unnoticed.
    ThrowGroupNotFound(COMMON_LINE_TAG);
  }

  void BackupPortions(const std::vector<ObjectHandle>& handles) {
    std::map<InternalID, std::pair<WiseObject<ComputerImpl>, std::vector<ObjectHandle>>> byComputer;
    for (const ObjectHandle& handle : handles) {
      const WiseObject<ComputerImpl> computer = FindPortionComputer(*stage_, handle);
      if (!computer)
        Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
      auto& slot = byComputer[computer->GetId()];
      slot.first = computer;
      slot.second.push_back(handle);
    }
    std::map<InternalID, DiskEntry> disks;
    std::map<InternalID, GroupEntry> groups;
    for (auto& entry : byComputer) {
      ComputerImpl& computer = *entry.second.first;
      const ComputerImpl::PortionIdMap portions = computer.GetPortions();
      for (const ObjectHandle& handle : entry.second.second) {
        const InternalID id = Registry::ToInternalID(handle);
        const auto found = portions.find(id);
        if (found == portions.end())
          Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
        const WiseObject<PortionImpl> portion = LockPortion(found->second);
        if (portion->GetSchemeType() == kSchemeMbrKind) {
          for (const auto& disk : CollectPortionDisks(*portion)) {
            DiskEntry& slot = disks[disk.first];
            slot.disk = disk.second;
            slot.portions.emplace(id, portion);
          }
          continue;
        }
        bool grouped = false;
        for (const auto& g : computer.GetPortionGroups()) {
          const WiseObject<PortionGroupImpl> group = g.second.Lock();
          if (!group || group->PortionMembers().count(id) == 0) continue;
          GroupEntry& slot = groups[g.first];
          slot.group = group;
          slot.portions.emplace(id, portion);
          grouped = true;
          break;
        }
        // A partition outside every group has no scheme to restore it by.
        if (!grouped) ThrowGroupNotFound(COMMON_LINE_TAG);
      }
    }
    PortionMap collected;
    for (auto& entry : disks) {
      DiskImpl& disk = *entry.second.disk;
      const WiseObject<ComputerImpl> computer = FindDiskComputer(*stage_, disk.GetHandle());
      if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
      collected.insert(entry.second.portions.begin(), entry.second.portions.end());
      if (!copyRun_) AddDisk(disk, DescribeDisk(disk, true), MetadataExtents(*computer, disk));
      if (groups.empty()) AddBackupPartitions(collected, false);
    }
    for (auto& entry : groups) {
      PortionGroupImpl& group = *entry.second.group;
      if (exclude_.count(group.GetHandle()) != 0) continue;
      std::map<InternalID, WiseObject<DiskImpl>> groupDisks;
      for (const auto& p : entry.second.portions) {
        collected.insert(p);
        for (const auto& disk : CollectPortionDisks(*p.second)) groupDisks.insert(disk);
      }
      Common::GroupRecord record = DescribeBackupGroup(group.GetType());
      for (const auto& disk : groupDisks)
        record.diskOrderNumbers.push_back(disk.second->GetProperties().Get(DiskKeys::kDiskOrderNumber));
      builder_->AddGroup(record);
      AddBackupPartitions(collected, false);
    }
  }

  void AddBackupPartitions(const PortionMap& portions, bool leaveOutMbr) {
    for (const auto& entry : portions) {
      const WiseObject<PortionImpl>& portion = entry.second;
      if (portion->IsFree() || !portion->HasLocation()) continue;
      Common::PartitionRecord record;
      if (const LocationImpl* location = portion->GetLocation()) ExtractPartitionParameters(*location, record);
      if (IsReservedGptEntry(record)) continue;
      const WiseObject<Volume> volume = portion->GetVolume().Lock();
      const ObjectHandle handle = portion->GetHandle();
      if (exclude_.count(handle) != 0) continue;
      const uint32_t kind = portion->GetSchemeType();
      if (kind == kSchemeMbrKind && leaveOutMbr) continue;
      exclude_.insert(handle);
      resizer::PartitionInformation information = portion->GetFsHolder().GetInfoAt(1);
      record.sectorBySector = sectorBySector_;
      if (volume) {
        record.letter = volume->GetLetter();
        // The description is what the volume answers; one that does not
        // answer leaves it empty, and the backup goes on.
        GetVolParams asked(true);
        (void)volume->IOCTL(asked);
        record.description = asked.GetDescription();
      }
      WiseObject<SimpleDisk> io;
      if (kind == kSchemeMbrKind || kind == kSchemeAppleKind || kind == kSchemeGptKind) {
        const std::set<Platform::DiskRange> extents = portion->GetExtents();
        if (extents.size() == 1 && extents.begin()->GetBegin() != 0) {
          ComputerImpl* computer = portion->GetComputer();
          if (computer == nullptr) ThrowVanished(COMMON_LINE_TAG);
          const WiseObject<DiskImpl> disk = computer->FindDiskById(InternalID(extents.begin()->GetDisk())).Lock();
          if (!disk) ThrowVanished(COMMON_LINE_TAG);
          io = disk->GetSimpleDisk().Lock();
          if (!io) ThrowVanished(COMMON_LINE_TAG);
          information.Drive = io.get();
          information.Start = extents.begin()->GetBegin();
        }
      }
      const uint32_t id = portion->GetId().GetNumber();
      if (volume) {
        // The volume reads nothing of its own: its portion stays put while
        // the builder takes the partition in.
        PortionImpl::ScopedLockGuard guard(portion, PortionAccessType::kExclusiveRead);
        builder_->AddPartition(id, information, record, 0);
      } else {
        builder_->AddPartition(id, information, record, 0);
      }
    }
  }

  Common::Error Commit() {
    BackupProgress progress(observer_);
    NamedVars::VarContainer reply;
    (void)progress.OnEvent(BackupProgress::kCopyStarts, parameters_, reply);
    bool volatile* cancel = parameters_.GetOr(OperationKeys::CancelFlag, static_cast<bool volatile*>(nullptr));
    SetResizerProgress callbacks(&progress);
    const Common::Error result =
        builder_->Commit(cancel, callbacks.GetCommitCallback(), callbacks.GetResizerCallback());
    if (result.Code() == Common::NoError.Code()) return Common::NoError;
    if (result.Reason().Code() == kTransferComplete) return Common::NoError;
    return BackupFailed(COMMON_LINE_TAG, result);
  }

  StageImpl* stage_;  // not owned
  NamedVars::VarContainer parameters_;
  Observer* observer_;                  // not owned; may be null
  BackupImageBuilder* builder_ = nullptr;  // not owned
  std::set<ObjectHandle> exclude_;
  bool sectorBySector_ = false;
  bool copyRun_ = false;  // streaming into a copy target
};

}  // namespace

BackupImpl::BackupImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : BackupImpl(stage, parameters, observer, kRealStageKind) {}

BackupImpl::BackupImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : BackupImpl(stage, parameters, observer, kVirtualStageKind) {}

BackupImpl::BackupImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                       uint32_t stageKind)
    : OperationImpl(stage.WiseFromThis(), parameters, stageKind, observer) {
  // A copy's run streams on the planning stage too: the copy target at
  // the other end checks its plan at the stream's first record and ends
  // the run there, before any data; an archive's run does nothing there.
  const bool feedsCopy = GetParameters().Has(Operations::BackupKeys::Output) &&
                         !GetParameters().Has(Fdisk::BackupKeys::kBackupImageBuilder);
  if (stageKind == kVirtualStageKind && !feedsCopy)
    strategy_.reset(new BackupStrategyVirtual());
  else
    strategy_.reset(new BackupStrategyReal(stage, GetParameters(), observer, GetCancelFlag()));
}

BackupImpl::~BackupImpl() { strategy_.reset(); }

uint64_t BackupImpl::GetEstimate() {
  const Common::Error error = BackupFailed(
      COMMON_LINE_TAG, Common::Error(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented)));
  Log::Out(4, Log::kEngineComponent) << error;
  Error::Throw(error);
}

Common::Error BackupImpl::Run() { return strategy_->Apply(); }

std::u16string BackupImpl::GetStartedText() { return StartedText(Subjects::kBackup); }
std::u16string BackupImpl::GetCompletedText() { return CompletedText(Subjects::kBackup); }
std::u16string BackupImpl::GetFailedText() { return FailedText(Subjects::kBackup); }

}  // namespace Operations
}  // namespace Fdisk
