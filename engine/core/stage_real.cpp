/*
 * Holds the local computer and the archives of the stage that works on the machine's devices,
 * lends them to callers and builds the stage's operations. The strong references stay in one heap
 * block behind Data(), and the getters give out weak ones, so an object dropped here dies unless
 * somebody has it locked. StageImpl drives the block: its open methods ask the getters, then load
 * or add, and after an error call the reset or remove method, which must therefore accept an
 * object that was never stored. The refresh walks the computers one at a time, and the Make
 * factories all go through one template.
 */
#include "engine/core/stage_real.h"

#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/progress_observer.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/operations/operations.h"

namespace Fdisk {

// The base gets a fixed mode of 0, where a virtual stage takes its mode from the caller. The block
// starts without a local computer or archives, so the getters have nothing to give until something
// is loaded or added.
StageReal::StageReal(MasterImpl* master) : StageImpl(master, 0), impl_(new Impl) {}

// While the archives are destroyed the local computer can still be looked up, and while the
// computer is destroyed the block still exists, so a lookup does not throw. Virtual calls back
// into the stage still reach StageReal during this body; from the base destructor they no longer
// would.
StageReal::~StageReal() {
  // Tested directly and not through Data(), which would throw: an exception leaving a destructor
  // ends the program.
  if (!impl_) return;
  // The archives go first, then the local computer; each is taken out of
  // the block before it is dropped, so a destructor that looks at the stage
  // finds it already without that object.
  std::map<InternalID, WiseObject<ArchiveImpl>> archives;
  // The whole map leaves in one step, so GetArchiveImpls is already empty when the first archive's
  // destructor runs. The loop then drops the archives one by one in the order of their keys.
  archives.swap(impl_->archives);
  while (!archives.empty()) archives.erase(archives.begin());
  WiseObject<LocalComputerImpl> local;
  local.swap(impl_->localComputer);
  // Needed before the block goes. Left to the end of the scope, the reference would be dropped
  // after impl_ is gone, and a computer's destructor that calls GetLocalComputerImpl would meet
  // the internal error.
  local.reset();
  // Both members are empty by now, so this frees just the block. What StageImpl holds itself, the
  // foreign computers among it, is destroyed after this body.
  impl_.reset();
}

StageReal::Impl& StageReal::Data() {
  if (!impl_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return *impl_;
}

// A const unique_ptr still points at a non-const Impl, so it is this overload that keeps the const
// methods from changing the block.
const StageReal::Impl& StageReal::Data() const {
  if (!impl_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return *impl_;
}

// The computer is stored as a LocalComputerImpl and lent under its base type. With none loaded the
// result locks to an empty reference, which is how OpenLocalComputer tells that it still has to
// load.
WeakObject<ComputerImpl> StageReal::GetLocalComputerImpl() const {
  return WeakObject<ComputerImpl>(Data().localComputer);
}

// Builds a new map on each call, so a caller can walk it while the stage's own map changes. It
// keeps no archive alive: one dropped in the meantime stays as an entry that no longer locks, and
// OpenArchive reports that as an archive not found.
StageImpl::ArchiveIdMap StageReal::GetArchiveImpls() const {
  ArchiveIdMap archives;
  for (const auto& entry : Data().archives) archives.emplace(entry.first, WeakObject<ArchiveImpl>(entry.second));
  return archives;
}

// The static type of *this selects the visitor's overload for StageReal. The same line in the base
// class would pass the base type, so each concrete stage needs its own pair.
void StageReal::Accept(Visitor& visitor) { visitor.Visit(*this); }

void StageReal::Accept(ConstVisitor& visitor) const { visitor.Visit(*this); }

// The copy gets the same master, this stage as its source and the mode as given; the mode of this
// stage stays 0. The caller owns the result.
std::unique_ptr<StageVirtual> StageReal::CreateVirtualCopy(uint32_t mode) {
  return std::unique_ptr<StageVirtual>(new StageVirtual(GetMaster(), *this, mode));
}

// Does not load anything: while the local computer has not been opened, the answer is false.
bool StageReal::IsPlatformRebootRequired() const {
  // Locking yields a strong reference of its own, so the computer outlives the call below even if
  // the stage lets go of it during that call.
  const WiseObject<LocalComputerImpl> computer = WeakObject<LocalComputerImpl>(Data().localComputer).Lock();
  if (!computer) return false;
  return computer->IsPlatformRebootRequired();
}

// The swap empties the slot first, and the old computer is released at the closing brace, when a
// lookup already finds none. After a load that failed before storing anything, it merely exchanges
// two empty references. The next open finds the slot empty and loads again.
void StageReal::ResetLocalComputer() {
  WiseObject<LocalComputerImpl> dropped;
  dropped.swap(Data().localComputer);
}

// An id the stage does not hold is ignored. OpenArchive depends on this: its error path passes the
// id whichever step failed, so the archive may never have been added.
void StageReal::RemoveArchive(InternalID id) {
  Impl& data = Data();
  auto it = data.archives.find(id);
  if (it == data.archives.end()) return;
  // The reference moves out before the entry is erased, so the archive's destructor runs at the
  // closing brace, when the map is whole again and no longer lists it.
  WiseObject<ArchiveImpl> dropped(std::move(it->second));
  data.archives.erase(it);
}

// Works on the set collected at the start, so a computer opened during the refresh is not part of
// it. Errors are not caught here: the first one goes to the caller, with the computers before it
// refreshed and the later ones not reached.
void StageReal::RefreshComputers(ProgressObserver* progress) {
  const ComputerIdMap computers = CollectStageComputers(*this);
  ProgressObserverBoundedWrapper wrapper(progress, static_cast<uint64_t>(computers.size()), {0, 0, 0});
  uint64_t index = 0;
  for (const auto& entry : computers) {
    // The range moves on before each computer starts. With three computers the total is 3, and
    // they report within 0 to 1, 1 to 2 and 2 to 3.
    wrapper.SetBounds({index, index + 1, 0});
    WiseObject<ComputerImpl> computer = entry.second.Lock();
    // A computer may have gone since the set was collected. That ends the whole refresh; the entry
    // is not skipped.
    if (!computer)
      Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
    computer->Refresh(&wrapper);
    ++index;
  }
}

// Every factory binds the caller's bag to this stage and builds the real
// variant of its operation.

std::unique_ptr<Operations::RetainImpl> StageReal::MakeRetainImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // *this goes in as a StageReal. StageVirtual has the same line with its own type, and that type
  // is the one difference, so a shared body in StageImpl would lose it.
  return Detail::BuildOperation<Operations::RetainImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CreateImpl> StageReal::MakeCreateImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CreateImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::DeleteImpl> StageReal::MakeDeleteImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::DeleteImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ShowImpl> StageReal::MakeShowImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ShowImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::HideImpl> StageReal::MakeHideImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::HideImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::WipeImpl> StageReal::MakeWipeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::WipeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CopyImpl> StageReal::MakeCopyImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CopyImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::Copy2Impl> StageReal::MakeCopy2Impl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // The template argument alone selects Copy2Impl over CopyImpl. If it disagrees with the return
  // type, the code does not compile unless one type derives from the other.
  return Detail::BuildOperation<Operations::Copy2Impl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::MoveImpl> StageReal::MakeMoveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::MoveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CopyZeroTrackImpl> StageReal::MakeCopyZeroTrackImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CopyZeroTrackImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CopyDiskImpl> StageReal::MakeCopyDiskImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CopyDiskImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ResizeImpl> StageReal::MakeResizeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ResizeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::MergeImpl> StageReal::MakeMergeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::MergeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SplitImpl> StageReal::MakeSplitImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::SplitImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::RemoveImpl> StageReal::MakeRemoveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::RemoveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::DeployImpl> StageReal::MakeDeployImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::DeployImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ConvertImpl> StageReal::MakeConvertImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ConvertImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ClearGroupImpl> StageReal::MakeClearGroupImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ClearGroupImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::FormatImpl> StageReal::MakeFormatImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // The factories have no try block: an error thrown while the operation is built goes on to the
  // caller. OpenArchive and CloseArchive, by contrast, turn an Error into their result.
  return Detail::BuildOperation<Operations::FormatImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SetVolumeLabelImpl> StageReal::MakeSetVolumeLabelImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::SetVolumeLabelImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SystemRestoreImpl> StageReal::MakeSystemRestoreImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::SystemRestoreImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SetVolumeLetterImpl> StageReal::MakeSetVolumeLetterImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::SetVolumeLetterImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SetVolumePathImpl> StageReal::MakeSetVolumePathImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::SetVolumePathImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CheckArchiveImpl> StageReal::MakeCheckArchiveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CheckArchiveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CheckVolumeImpl> StageReal::MakeCheckVolumeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CheckVolumeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::InitDiskImpl> StageReal::MakeInitDiskImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::InitDiskImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CopyBootabilityImpl> StageReal::MakeCopyBootabilityImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CopyBootabilityImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::BackupImpl> StageReal::MakeBackupImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::BackupImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::RestoreImpl> StageReal::MakeRestoreImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::RestoreImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ChangeTypeImpl> StageReal::MakeChangeTypeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ChangeTypeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ChangeImpl> StageReal::MakeChangeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ChangeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::OpenForeignComputerImpl> StageReal::MakeOpenForeignComputerImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::OpenForeignComputerImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::OpenArchiveImpl> StageReal::MakeOpenArchiveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // Adds no archive itself; that is the work of StageImpl::OpenArchive, which calls AddArchive.
  return Detail::BuildOperation<Operations::OpenArchiveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CloseArchiveImpl> StageReal::MakeCloseArchiveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CloseArchiveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::OpenLocalComputerImpl> StageReal::MakeOpenLocalComputerImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::OpenLocalComputerImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::DetectOperatingSystemsImpl> StageReal::MakeDetectOperatingSystemsImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::DetectOperatingSystemsImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::MigrateDisksImpl> StageReal::MakeMigrateDisksImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::MigrateDisksImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ChangePrimaryDynamicGroupImpl> StageReal::MakeChangePrimaryDynamicGroupImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ChangePrimaryDynamicGroupImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ChangeDiskOnlineStatusImpl> StageReal::MakeChangeDiskOnlineStatusImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ChangeDiskOnlineStatusImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::EvacuateImpl> StageReal::MakeEvacuateImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // The class declares these overrides through the FDISK_STAGE_OPERATIONS list, so a name added
  // there needs a definition here too, or the program does not link.
  return Detail::BuildOperation<Operations::EvacuateImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

}  // namespace Fdisk
