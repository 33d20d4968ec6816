/*
 * Works out which portion a resize starts from and which it ends at, and answers questions about
 * the pair. The algorithm's own parameters name the source; the resize parameters may name another
 * computer or portion, and a handle they lack falls back to the source's. The lookups, the test
 * for another target, the reboot check and the neighbour relation all build on these handles. The
 * constructors complete the resize parameters with a drive letter, so they differ between real and
 * virtual runs.
 */
#include "engine/operations/resize_base.h"

#include <list>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/location_info.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/portion_neighbours.h"
#include "engine/platform/volume.h"
#include "engine/schemes/ps_os_restrictions.h"

namespace Fdisk {
namespace Operations {
namespace {

// Compares internal ids, so separate handle objects with the same id are equal.
bool SameHandle(const ObjectHandle& a, const ObjectHandle& b) {
  return Registry::ToInternalID(a) == Registry::ToInternalID(b);
}

bool IsPlainLocated(const PortionImpl& portion) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  // A hit may land in either of the detector's pointers, so both are tested.
  Detector::ShallowLocation<PlainLocation> detector;
  location->Accept(detector);
  return detector.found != nullptr || detector.constFound != nullptr;
}

bool StartOf(const PortionImpl& portion, uint64_t& start) {
  const LocationImpl* location = portion.GetLocation();
  if (location == nullptr) return false;
  const std::list<LocationCommonData> records = LocationInfo(*location).GetRecords();
  if (records.empty()) return false;
  // Only the first record counts when a location has several. `start` is left untouched when the
  // answer is false.
  start = records.front().start;
  return true;
}

// The nearest portion on that side, looking once past a free one.
WiseObject<PortionImpl> NeighbourPastFree(const WiseObject<PortionImpl>& portion, bool next) {
  WiseObject<PortionImpl> neighbour = FindAdjacentPortion(portion, next);
  // Skips one free portion at most. With used A, free space, used B, the next from A is B; if the
  // free space is last, the result is empty.
  if (neighbour && neighbour->IsFree()) neighbour = FindAdjacentPortion(neighbour, next);
  return neighbour;
}

bool StartsAt(const WiseObject<PortionImpl>& portion, const PortionImpl& target) {
  uint64_t a = 0, b = 0;
  // The order of the tests matters: the pointer is checked before it is used, and the starts are
  // compared only once both were read. An empty portion matches nothing.
  return portion && StartOf(*portion, a) && StartOf(target, b) && a == b;
}

// Without a portion or a live volume the request keeps whatever letter it had.
void SetDriveLetter(Base& algorithm, NamedVars::VarContainer& request) {
  const WiseObject<PortionImpl> portion = algorithm.GetPortion();
  if (!portion) return;
  const WiseObject<Volume> volume = portion->GetVolume().Lock();
  if (!volume) return;
  SetOrThrow(request, OperationKeys::SetLetter, volume->GetLetter());
}

}  // namespace

void ThrowIfFailed(const Common::Error& set) {
  if (set.Code() != 0) Error::Throw(set);
}

ObjectHandle ResizeBase::GetTargetComputerHandle() const {
  const NamedVars::VarContainer& request = GetResizeParameters();
  // Presence of the key decides, not its value.
  if (request.Has(ObjectKeys::kComputerHandle)) return request.Get(ObjectKeys::kComputerHandle);
  return GetComputerHandle();
}

ObjectHandle ResizeBase::GetTargetPortionHandle() const {
  const NamedVars::VarContainer& request = GetResizeParameters();
  if (request.Has(ObjectKeys::kPortionHandle)) return request.Get(ObjectKeys::kPortionHandle);
  return GetPortionHandle();
}

WiseObject<ComputerImpl> ResizeBase::GetTargetComputer() const {
  StageImpl* stage = GetStage();
  // A missing stage is reported the same way as an expired object.
  if (stage == nullptr) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return FindStageComputer(*stage, GetTargetComputerHandle()).LockOrThrow(COMMON_LINE_TAG);
}

WiseObject<PortionImpl> ResizeBase::GetTargetPortion() const {
  const WeakObject<PortionImpl> found = GetTargetComputer()->FindPortion(GetTargetPortionHandle());
  // A portion that was not found gives an empty pointer, which callers must test; one found but
  // gone since then throws.
  if (found.Block() == nullptr) return WiseObject<PortionImpl>();
  return found.LockOrThrow(COMMON_LINE_TAG);
}

// A request that explicitly names the algorithm's own computer and portion is still not another
// target, since ids are compared.
bool ResizeBase::IsOtherTarget() const {
  if (!SameHandle(GetTargetComputerHandle(), GetComputerHandle())) return true;
  return !SameHandle(GetTargetPortionHandle(), GetPortionHandle());
}

void ResizeBase::CheckRebootRequired() {
  const WiseObject<ComputerImpl> target = GetTargetComputer();
  const WiseObject<PortionImpl> portion = GetTargetPortion();
  if (!target || !portion) return;
  const WiseObject<ComputerImpl> own = GetComputer();
  // Only a resize that stays on its own portion is checked. The flag is set here when the active
  // system's restrictions reject the layout, and is not cleared otherwise.
  if (target.get() != own.get() || portion.get() != GetPortion().get()) return;
  const WiseObject<OperatingSystemImpl> online = own->GetOSManagerImpl().GetActiveOperatingSystemImpl();
  if (!online) return;
  const WiseObject<OperatingSystemRestrictions> restrictions = online->GetRestrictions();
  if (restrictions && !restrictions->AllowsPortionLayout(*portion)) own->SetRebootRequired(true);
}

// Answers 1 when the target is the next used portion, 2 when it is the previous one, and 0 when
// the two are the same, lie in different groups or computers, or the target is free. With A at
// 2048, a gap and B at 10000, A to B gives 1 and B to A gives 2.
uint32_t ResizeBase::GetNeighbourRelation() const {
  if (!IsOtherTarget()) return 0;
  const WiseObject<ComputerImpl> ownComputer = GetComputer();
  const WiseObject<ComputerImpl> targetComputer = GetTargetComputer();
  const ObjectHandle ownGroup = FindGroupOf(*ownComputer, GetPortionHandle());
  const ObjectHandle targetGroup = FindGroupOf(*targetComputer, GetTargetPortionHandle());
  const WiseObject<PortionImpl> own = GetPortion();
  const WiseObject<PortionImpl> target = GetTargetPortion();
  if (!SameHandle(GetTargetComputerHandle(), GetComputerHandle()) || !SameHandle(ownGroup, targetGroup)) return 0;
  if (!target) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  if (target->IsFree()) return 0;
  // FindAdjacentPortion answers empty for a location that is not plain, which would look like a
  // missing neighbour below.
  if (!own || !IsPlainLocated(*own))
    Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));

  if (StartsAt(NeighbourPastFree(own, true), *target)) return 1;
  // A target in the same group but further off is an error: with used A, B and C in a row, A to C
  // throws.
  if (!StartsAt(NeighbourPastFree(own, false), *target))
    Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
  return 2;
}

// Starts from the resize request and overlays what a new portion must take from the source: its
// computer, file system type and label.
NamedVars::VarContainer ResizeBase::PrepareCreateParameters() {
  NamedVars::VarContainer made(GetResizeParameters());
  const ObjectHandle computer = GetParameters().GetRequired(ObjectKeys::kComputerHandle, COMMON_LINE_TAG);
  SetOrThrow(made, ObjectKeys::kComputerHandle, computer);
  const WiseObject<PortionImpl> portion = RequirePortion();
  // The conversion fixes the type under which the bag stores the value.
  SetOrThrow(made, FsKeys::FSType, fs_type(portion->GetFsHolder().GetInfo().FSType));
  const WiseObject<FileSystemImpl> fileSystem = portion->GetFileSystemImpl();
  if (fileSystem) {
    const std::u16string label = fileSystem->GetLabel();
    // An unlabelled source leaves any label already in the request alone.
    if (!label.empty()) SetOrThrow(made, FsKeys::VolumeLabel, label);
  }
  return made;
}

ResizeBaseReal::ResizeBaseReal(StageImpl* stage, const NamedVars::VarContainer& parameters,
                               const NamedVars::VarContainer& resizeParameters)
    : BaseReal(stage, parameters), ResizeBaseParams(resizeParameters) {
  // Must run in the body, after both bases are built, because it finds the portion through the
  // algorithm.
  SetDriveLetter(*this, resizeParameters_);
}

ResizeBaseVirtual::ResizeBaseVirtual(StageImpl* stage, const NamedVars::VarContainer& parameters,
                                     const NamedVars::VarContainer& resizeParameters)
    : BaseVirtual(stage, parameters), ResizeBaseParams(resizeParameters) {
  // No volume is consulted here. The cast stores the zero as a char, not an int.
  SetOrThrow(resizeParameters_, OperationKeys::SetLetter, char(0));
}

}  // namespace Operations
}  // namespace Fdisk
