/*
 * A holder joins a range, a record and a file-system object, and sends its work to a policy that
 * edits the record through a pointer in the request. Changes run in a fixed order: Touch drops the
 * shortcut flags, the policy does the work, and Sync then brings the object into line with the
 * record. Reads follow the same path through Load, or through Refresh when a failure is to be kept
 * instead of thrown. The flags `reset` and `synced` let Reset and SetRange skip work that would
 * change nothing, so they must never be set while record and object differ in more than the flag
 * allows.
 */
#include "engine/fs/fs_holder.h"

#include <algorithm>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/fs_result_checks.h"
#include "engine/core/parameter_keys.h"

namespace Fdisk {
namespace FS {

namespace {
constexpr uint32_t kFileSystemNotFound = 0x101C0D;
constexpr uint32_t kFileSystemNotFoundMessage = 2387;

Information DefaultRecord(int32_t level) {
  Information record;
  record.level = level;
  return record;
}
}  // namespace

class Holder::Impl {
 public:
  Impl(const SectorRange& range, const WiseObject<OperationPolicy>& policy) : range(range), policy(policy) {}

  // The policy decides which level ends up in the record. If Read throws, Sync does not run and
  // the object may lag behind the record; Refresh repairs that, while direct callers pass the
  // error on.
  void Load(int32_t level) {
    ReadRequest request;
    request.info = &record;
    request.range = range;
    request.level = level;
    policy->Read(request);
    Sync();
  }

  void Refresh(int32_t level) {
    try {
      Load(level);
    } catch (const Common::Error& error) {
      // Whatever the failed read left behind is dropped. Level 1 is below kRead, so the next
      // GetInfo or GetFileSystem tries the read again.
      record = DefaultRecord(Levels::kIdentified);
      record.info.Error = error;
      Sync();
    }
  }

  void Sync() {
    // The record outlives the request, so it must not keep a pointer to the disk that served it.
    record.info.Drive = nullptr;
    // A cancel flag belongs to the operation that set it, which has ended.
    record.info.CancelFlag = nullptr;
    // The same kind updates the existing object in place; another kind gets a new object.
    if (fileSystem && fileSystem->GetType() == record.info.FSType) {
      uint32_t depth = 0;
      // Levels 0 and 1 load at depth 0, level 2 at depth 1 and level 3 at depth 2. Only this path
      // checks the level; a newly created object is made from the record's info alone.
      switch (record.level) {
        case 0:
        case 1:
          depth = 0;
          break;
        case 2:
          depth = 1;
          break;
        case 3:
          depth = 2;
          break;
        default:
          Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
      }
      fileSystem->Load(record.info, depth);
      synced = true;
      return;
    }
    WiseObject<FileSystemImpl> created = CreateFileSystemImpl(record.info);
    if (!created) Error::Throw(COMMON_LINE_TAG, kFileSystemNotFound, Common::Msg(kFileSystemNotFoundMessage));
    // Assigned only after the check, so a kind without an object leaves the previous object in
    // place.
    fileSystem = created;
    synced = true;
  }

  FormatRequest MakeFormatRequest(const NamedVars::VarContainer& vars) {
    FormatRequest request;
    request.info = &record;
    request.range = range;
    request.cancel = vars.GetOr(OperationKeys::CancelFlag, nullptr);
    request.parameters = ParametersFromVars(vars, record.info.FSType);
    return request;
  }

  void MoveRange() {
    // An empty range would mean the whole device, so a result without a size keeps the old range.
    // Otherwise a start of 2048 and a size of 4096 give the range 2048 to 6144, end excluded.
    if (record.info.Size == 0) return;
    range = SectorRange{record.info.Start, record.info.Start + record.info.Size, 0};
  }

  void FillResize(ResizeRequest& request, const NamedVars::VarContainer& vars,
                  const resizer::PartitionInformation& source, const resizer::PartitionInformation& target) {
    request.info = &record;
    request.range = range;
    request.cancel = vars.GetOr(OperationKeys::CancelFlag, nullptr);
    request.parameters = ParametersFromVars(vars, source.FSType);
    // Source and target are copies, so they still describe the state before the resize when the
    // policy rewrites the record through `info`. Places named in the bag win over those in the
    // copies.
    request.source = source;
    request.source.Start = vars.GetOr(FsKeys::OldStart, source.Start);
    request.source.Size = vars.GetOr(FsKeys::OldSize, source.Size);
    if (request.source.Drive == nullptr) request.source.Drive = target.Drive;
    request.target = target;
    request.target.FSType = request.parameters.FSType;
    request.target.Start = vars.GetOr(FsKeys::NewStart, target.Start);
    request.target.Size = vars.GetOr(FsKeys::NewSize, target.Size);
    // An in-place resize copies its target from the current record, whose Checked value does not
    // hold for the new size.
    request.target.Checked = 0;
    if (request.source.Error.Failed()) request.parameters.FSType = 0;
  }

  // What may change the record or hand out the file system: the record is
  // no longer known to be as Reset left it.
  Impl& Touch() {
    reset = false;
    synced = false;
    return *this;
  }

  // A record as Reset left it takes a new place and stays so: what a sync
  // would copy differs in these two fields only.
  void Place(uint64_t start, uint64_t size) {
    record.info.Start = start;
    record.info.Size = size;
    // The object needs no null test: `reset` is set only after a Sync, which has made it.
    fileSystem->LoadPlace(start, size);
  }

  // Where requests are aimed. The record has a start and size of its own, and the two may differ:
  // Reset zeroes the record's place but leaves this range alone.
  SectorRange range;
  WiseObject<OperationPolicy> policy;
  Information record;
  WiseObject<FileSystemImpl> fileSystem;
  // Record and file system as Reset left them but for the record's start
  // and size: a refresh places and resets every holder, most of them
  // already empty, and need not copy their records again.
  bool reset = false;
  // The file system was made from the record and nothing has been handed
  // out or changed since: a sync of the same record would change nothing.
  bool synced = false;
};

// A null policy is replaced here, so the methods can call the policy without a test. No object
// exists until the first Sync.
Holder::Holder(const WiseObject<OperationPolicy>& policy, const SectorRange& range)
    : impl_(new Impl(range, policy ? policy : WiseObject<OperationPolicy>(new OperationPolicy::Null()))) {}

Holder::Holder(const SectorRange& range) : Holder(WiseObject<OperationPolicy>(new OperationPolicy::Null()), range) {}

Holder::Holder(const Holder& other)
    : impl_(new Impl(other.impl_->range, other.impl_->policy->CreateVirtual())) {
  // The new holder has no object yet, so Sync makes one from the copied record, and throws if the
  // kind has none.
  impl_->record = other.impl_->record;
  impl_->Sync();
}

Holder::~Holder() = default;

WiseObject<Holder> Holder::CreateVirtualCopy() const { return WiseObject<Holder>(new Holder(*this)); }

WiseObject<Holder> Holder::CreateResetCopy(const SectorRange* range) const {
  const Impl& from = *impl_;
  const uint32_t kind = from.record.info.FSType;
  // The copy's syncs of this record throw for a kind without object or an
  // unknown level; a holder never synced may hold the empty kind alone.
  const bool made = from.fileSystem ? from.fileSystem->GetType() == kind : kind == FsTypes::kNone;
  if (!made || from.record.level < Levels::kNothing || from.record.level > Levels::kChecked)
    return WiseObject<Holder>();
  // Starting from a blank record saves copying one that the reset would drop at once. The steps
  // below mirror Reset: invalidate, sync, then set the flag.
  WiseObject<Holder> copy(new Holder(from.policy->CreateVirtual(), range != nullptr ? *range : from.range));
  Impl& to = *copy->impl_;
  to.policy->Invalidate();
  to.Sync();
  // The copied object of the record's kind would have taken the cleared
  // record; an object of another kind would have been replaced.
  if (kind == to.record.info.FSType) to.fileSystem->Load(to.record.info, 0);
  to.reset = true;
  return copy;
}

resizer::PartitionInformation Holder::GetInfo() {
  impl_->Touch();
  // A record at level 2 or 3 answers without asking the policy.
  if (impl_->record.level < Levels::kRead) impl_->Refresh(Levels::kRead);
  return impl_->record.info;
}

resizer::PartitionInformation Holder::GetInfoAt(int32_t level) {
  impl_->Touch();
  // Reads even when the record already holds this level or a higher one.
  impl_->Refresh(level);
  return impl_->record.info;
}

WiseObject<FileSystemImpl> Holder::GetFileSystem() {
  impl_->Touch();
  if (impl_->record.level < Levels::kRead) impl_->Refresh(Levels::kRead);
  return impl_->fileSystem;
}

WiseObject<FileSystemImpl> Holder::GetFileSystemAt(int32_t level) {
  impl_->Touch();
  impl_->Refresh(level);
  return impl_->fileSystem;
}

// Load instead of Refresh lets the error out, and the record then stays as the policy left it.
void Holder::Identify() { impl_->Touch().Load(Levels::kIdentified); }

void Holder::Check() { impl_->Touch().Load(Levels::kChecked); }

void Holder::Require(int32_t level) {
  impl_->Touch();
  // An error from an earlier read ends the call quietly, so a normal return does not prove that
  // the level was reached.
  if (impl_->record.info.Error.Failed()) return;
  impl_->Load(level);
  if (impl_->record.info.Error.Failed()) throw Common::Error(impl_->record.info.Error);
}

void Holder::Reset() {
  // The policy's cache may be shared with virtual copies that read since.
  impl_->policy->Invalidate();
  if (impl_->reset) return impl_->Place(0, 0);
  impl_->record = Information();
  impl_->Sync();
  // Set last, so that a Sync that throws does not leave the holder marked as reset.
  impl_->reset = true;
}

void Holder::Clear() {
  impl_->range = SectorRange();
  Reset();
}

SectorRange Holder::GetRange() const { return impl_->range; }

// The record keeps its level and kind, so a later GetInfo may answer without reading the new
// place. The size is an unsigned difference, so `end` must not be below `begin`: 2048 and 6144
// give 4096.
void Holder::SetRange(uint64_t begin, uint64_t end, uint32_t extra) {
  if (impl_->reset) {
    impl_->range = SectorRange{begin, end, extra};
    return impl_->Place(begin, end - begin);
  }
  // Stored before the shortcut below, so a changed `extra` is kept even when the place is the
  // same.
  impl_->range = SectorRange{begin, end, extra};
  const resizer::PartitionInformation& info = impl_->record.info;
  // Each update after a command places every kept portion's record where it
  // is already: the sync would make the same file system again.
  if (impl_->synced && info.Start == begin && info.Size == end - begin) return;
  impl_->record.info.Start = begin;
  impl_->record.info.Size = end - begin;
  impl_->Sync();
}

int32_t Holder::GetLevel() const { return impl_->record.level; }

WiseObject<LockTarget> Holder::GetLockTarget() const { return impl_->policy->GetLockTarget(); }

void Holder::Format(const NamedVars::VarContainer& parameters) {
  impl_->Touch();
  FormatRequest request = impl_->MakeFormatRequest(parameters);
  // If the policy throws, Sync is skipped, but Touch has already dropped the flags and the next
  // SetRange does a full sync.
  impl_->policy->Format(request);
  impl_->Sync();
}

void Holder::SetLabel(const NamedVars::VarContainer& parameters) {
  impl_->Touch();
  // The record is judged as it stands; nothing is read first.
  const Common::Error refused = CheckLabelTarget(impl_->record.info);
  if (refused.Failed()) Error::Throw(refused);
  FormatRequest request = impl_->MakeFormatRequest(parameters);
  impl_->policy->SetLabel(request);
  impl_->Sync();
}

void Holder::Resize(const NamedVars::VarContainer& parameters) {
  impl_->Touch();
  if (impl_->record.level < Levels::kRead) impl_->Refresh(Levels::kRead);
  // Refresh keeps a read failure in the record, so it surfaces here, before anything is changed.
  ThrowResultError(impl_->record.info);
  ResizeRequest request;
  const resizer::PartitionInformation current = impl_->record.info;
  impl_->FillResize(request, parameters, current, current);
  impl_->policy->Resize(request);
  impl_->Sync();
  impl_->MoveRange();
}

void Holder::Resize(const NamedVars::VarContainer& parameters, const resizer::PartitionInformation& source) {
  impl_->Touch();
  // Checked before the record is blanked, so a bad source leaves this holder's record as it was.
  ThrowResultError(source);
  impl_->record = Information();
  ResizeRequest request;
  // The target is taken from the blank record, so its place comes from NewStart and NewSize in the
  // bag and not from the old contents.
  const resizer::PartitionInformation target = impl_->record.info;
  impl_->FillResize(request, parameters, source, target);
  impl_->policy->Resize(request);
  impl_->Sync();
  impl_->MoveRange();
}

resizer::OperationParameters ParametersFromVars(const NamedVars::VarContainer& vars, uint32_t defaultType) {
  const uint32_t type = static_cast<uint32_t>(vars.GetOr(FsKeys::FSType, static_cast<fs_type>(defaultType)));
  resizer::OperationParameters p = OperationParametersFor(type);
  p.BlockSize = vars.GetOr(FsKeys::BlockSize, ULong32(0));
  p.ReservedSectors = vars.GetOr(FsKeys::ReservedSectors, ULong32(0));
  p.FATCount = vars.GetOr(FsKeys::FATCount, static_cast<unsigned char>(0));
  p.RootSize = static_cast<uint16_t>(static_cast<uint32_t>(vars.GetOr(FsKeys::RootSize, ULong32(0))) & 0xFFFF);
  // On when the bag is silent, unlike the other switches here, which default to off.
  p.Enable64KClusters = vars.GetOr(FsKeys::FormatEnable64KClusters, true) ? 1 : 0;
  p.BytesPerInode = vars.GetOr(FsKeys::BytesPerInode, ULong32(0));
  p.FSOptions = vars.GetOr(FsKeys::FSOptions, ULong32(0));
  p.FSOptionsMask = vars.GetOr(FsKeys::FormatFSOptionsMask, ULong32(0));
  p.DisableFitting = vars.GetOr(FsKeys::FormatDisableFitting, false) ? 1 : 0;
  p.MinimizeSize = vars.GetOr(FsKeys::FormatMinimizeSize, false) ? 1 : 0;
  p.NewSerialNumber = vars.GetOr(FsKeys::FormatNewSerialNumber, false) ? 1 : 0;
  // Tells an empty label in the bag from no label at all.
  p.LabelGiven = vars.Has(FsKeys::VolumeLabel) ? 1 : 0;
  const std::u16string label = vars.GetOr(FsKeys::VolumeLabel, std::u16string());
  // A longer label is cut, leaving one unit for the closing 0.
  const size_t units = std::min<size_t>(label.size(), resizer::OperationParameters::kLabelUnits - 1);
  std::copy(label.begin(), label.begin() + units, p.VolumeLabel);
  p.VolumeLabel[units] = 0;
  // 63 becomes 0xFFFFFFC1, and a missing value stays 0.
  p.ExtPartitionStart = ExtPartitionStartFromVar(vars.GetOr(FsKeys::FormatExtPartitionStart, ULong32(0)));
  p.DoNotFixGeometry = vars.GetOr(FsKeys::FormatDoNotFixGeometry, false) ? 1 : 0;
  p.Callback = vars.GetOr(FsKeys::FormatCallback, static_cast<::ResizerCallback*>(nullptr));
  if (p.FSType == 0) p.BlockSize = 0;
  return p;
}

void ThrowResultError(const resizer::PartitionInformation& info) {
  const Common::Error lifted = LiftCommitRequired(info.Error);
  if (lifted.Failed()) Error::Throw(lifted);
  if (info.Error.Failed()) Error::Throw(info.Error);
}

Common::Error CheckLabelTarget(const resizer::PartitionInformation& info) {
  const Common::Error lifted = LiftCommitRequired(info.Error);
  if (lifted.Failed()) return lifted;
  // A failed read that found no kind is not refused, so such a region still reaches the policy.
  if (info.Error.Failed() && info.FSType != 0) {
    Common::Error corrupted(COMMON_LINE_TAG, FsResultCodes::kCorruptedFileSystem,
                            Common::Msg(FsResultMessages::kCorruptedFileSystem));
    corrupted.SetReason(info.Error);
    return corrupted;
  }
  return Common::NoError;
}

resizer::OperationParameters OperationParametersFor(uint32_t fsType) { return resizer::OperationParameters(fsType); }

}  // namespace FS
}  // namespace Fdisk
