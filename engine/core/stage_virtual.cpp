/*
 * Keeps the local computer and the archives of a virtual stage, lends them out as weak references
 * and builds the stage's operations. The strong references sit in one block behind Data().
 * StageImpl's open methods have it filled and, after an error, emptied again through
 * ResetLocalComputer or RemoveArchive, so both of these cope with finding nothing. A virtual stage
 * can itself be the source of a further one, each with its own mode. The factories mirror those of
 * the real stage line for line, and the type of *this tells the two sets apart.
 */
#include "engine/core/stage_virtual.h"

#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/operations/operations.h"

namespace Fdisk {

// Makes a stage with an empty block. The mode is the caller's choice and goes straight to
// StageImpl. CreateVirtualCopy uses another constructor, which takes the source stage as well.
StageVirtual::StageVirtual(MasterImpl* master, uint32_t mode) : StageImpl(master, mode), impl_(new Impl) {}

// Each step leaves the stage in a state that a destructor can query: during the loop there are no
// archives but still a computer, during the computer's release there is neither, and the block is
// present throughout both.
StageVirtual::~StageVirtual() {
  // Data() would throw here, and since destructors are noexcept by default, that would terminate
  // the program.
  if (!impl_) return;
  // As on the real stage: the archives, then the local computer, each out
  // of the block before it is dropped.
  std::map<InternalID, WiseObject<ArchiveImpl>> archives;
  // Takes all archives out at once. Erasing them straight from the block would let an archive's
  // destructor look into a map that is in the middle of an erase.
  archives.swap(impl_->archives);
  while (!archives.empty()) archives.erase(archives.begin());
  // Has the type of the slot it is swapped with: ComputerImpl here, where the real stage stores a
  // LocalComputerImpl.
  WiseObject<ComputerImpl> local;
  local.swap(impl_->localComputer);
  // Has to come before the block is released. At the end of the scope impl_ would already be gone,
  // and a lookup made by the computer's destructor would throw.
  local.reset();
  // Frees a block that holds nothing any more. StageImpl's own members, such as the foreign
  // computers, follow after this body.
  impl_.reset();
}

// Used by the methods that change the block. The dereference relies on Throw not returning.
StageVirtual::Impl& StageVirtual::Data() {
  if (!impl_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return *impl_;
}

// Gives the const methods a read-only block. Through impl_ itself they could change it, because
// constness of a smart pointer does not extend to the object it points at.
const StageVirtual::Impl& StageVirtual::Data() const {
  if (!impl_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  return *impl_;
}

// Nothing is loaded on demand: with an empty slot the weak reference locks to nothing.
// OpenLocalComputer asks twice, before the load to skip one already done, and after it to make
// certain that a computer has arrived.
WeakObject<ComputerImpl> StageVirtual::GetLocalComputerImpl() const {
  return WeakObject<ComputerImpl>(Data().localComputer);
}

// The result is a snapshot under the same ids, detached from the block. OpenArchive compares the
// identity text of each entry with that of a new archive and answers with the handle of a match,
// so it does not add the same identity twice.
StageImpl::ArchiveIdMap StageVirtual::GetArchiveImpls() const {
  ArchiveIdMap archives;
  for (const auto& entry : Data().archives) archives.emplace(entry.first, WeakObject<ArchiveImpl>(entry.second));
  return archives;
}

// The virtual call to Accept finds the concrete stage; inside it *this is known to be a
// StageVirtual, and the compiler picks the matching Visit overload.
void StageVirtual::Accept(Visitor& visitor) { visitor.Visit(*this); }

void StageVirtual::Accept(ConstVisitor& visitor) const { visitor.Visit(*this); }

// The source is this stage itself, so copies can be chained: from real to virtual, and from that
// one to a further virtual stage. The new stage shares the master, but its mode comes from the
// argument and is not inherited from this stage.
std::unique_ptr<StageVirtual> StageVirtual::CreateVirtualCopy(uint32_t mode) {
  return std::unique_ptr<StageVirtual>(new StageVirtual(GetMaster(), *this, mode));
}

// On return the slot is empty whether or not a computer was there. Since the swap comes before the
// release, code run by that release already sees a stage without a local computer.
void StageVirtual::ResetLocalComputer() {
  WiseObject<ComputerImpl> dropped;
  dropped.swap(Data().localComputer);
}

// Returns quietly for an unknown id, because OpenArchive also calls it when the archive's
// constructor threw and nothing was added. A repeated close that gets this far ends without an
// error for the same reason.
void StageVirtual::RemoveArchive(InternalID id) {
  Impl& data = Data();
  auto it = data.archives.find(id);
  if (it == data.archives.end()) return;
  // Holds the archive over the erase, so its destructor runs last, after the entry has gone and
  // the iterator is no longer needed.
  WiseObject<ArchiveImpl> dropped(std::move(it->second));
  data.archives.erase(it);
}

// Every factory binds the caller's bag to this stage and builds the virtual
// variant of its operation.

std::unique_ptr<Operations::RetainImpl> StageVirtual::MakeRetainImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // The body equals that of StageReal::MakeRetainImpl, except that *this is a StageVirtual.
  // Folding the two into StageImpl would hand the base type to BuildOperation in both cases.
  return Detail::BuildOperation<Operations::RetainImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CreateImpl> StageVirtual::MakeCreateImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CreateImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::DeleteImpl> StageVirtual::MakeDeleteImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::DeleteImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ShowImpl> StageVirtual::MakeShowImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ShowImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::HideImpl> StageVirtual::MakeHideImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::HideImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::WipeImpl> StageVirtual::MakeWipeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // The return type is the one the real stage uses too, so a caller working through StageImpl need
  // not know which variant it holds. Where it matters, IsVirtual() tells the stages apart.
  return Detail::BuildOperation<Operations::WipeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CopyImpl> StageVirtual::MakeCopyImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CopyImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::Copy2Impl> StageVirtual::MakeCopy2Impl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::Copy2Impl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::MoveImpl> StageVirtual::MakeMoveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::MoveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CopyZeroTrackImpl> StageVirtual::MakeCopyZeroTrackImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // A factory copied for a new operation needs its type changed in two places, the return type and
  // the template argument. The compiler catches one left behind, unless the two types are related
  // by inheritance.
  return Detail::BuildOperation<Operations::CopyZeroTrackImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CopyDiskImpl> StageVirtual::MakeCopyDiskImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CopyDiskImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ResizeImpl> StageVirtual::MakeResizeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ResizeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::MergeImpl> StageVirtual::MakeMergeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::MergeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SplitImpl> StageVirtual::MakeSplitImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::SplitImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::RemoveImpl> StageVirtual::MakeRemoveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::RemoveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::DeployImpl> StageVirtual::MakeDeployImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::DeployImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ConvertImpl> StageVirtual::MakeConvertImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ConvertImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ClearGroupImpl> StageVirtual::MakeClearGroupImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ClearGroupImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::FormatImpl> StageVirtual::MakeFormatImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // An error thrown during the build passes straight through to the caller, who then has no
  // operation to release.
  return Detail::BuildOperation<Operations::FormatImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SetVolumeLabelImpl> StageVirtual::MakeSetVolumeLabelImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::SetVolumeLabelImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SystemRestoreImpl> StageVirtual::MakeSystemRestoreImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::SystemRestoreImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SetVolumeLetterImpl> StageVirtual::MakeSetVolumeLetterImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // The tag is handed over by each factory and not taken inside the shared template, so every call
  // brings its own COMMON_LINE_TAG.
  return Detail::BuildOperation<Operations::SetVolumeLetterImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::SetVolumePathImpl> StageVirtual::MakeSetVolumePathImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::SetVolumePathImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CheckArchiveImpl> StageVirtual::MakeCheckArchiveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CheckArchiveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CheckVolumeImpl> StageVirtual::MakeCheckVolumeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // The bag comes as a const reference and the observer as a plain pointer; the factory takes
  // ownership of neither. The caller owns just the operation that is returned.
  return Detail::BuildOperation<Operations::CheckVolumeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::InitDiskImpl> StageVirtual::MakeInitDiskImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::InitDiskImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CopyBootabilityImpl> StageVirtual::MakeCopyBootabilityImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CopyBootabilityImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::BackupImpl> StageVirtual::MakeBackupImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::BackupImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::RestoreImpl> StageVirtual::MakeRestoreImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::RestoreImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ChangeTypeImpl> StageVirtual::MakeChangeTypeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ChangeTypeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ChangeImpl> StageVirtual::MakeChangeImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ChangeImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::OpenForeignComputerImpl> StageVirtual::MakeOpenForeignComputerImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::OpenForeignComputerImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::OpenArchiveImpl> StageVirtual::MakeOpenArchiveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // Leaves the archives of the stage as they are. An archive is added by StageImpl::OpenArchive,
  // under a ModelChange scope that marks the start and the end of the change.
  return Detail::BuildOperation<Operations::OpenArchiveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::CloseArchiveImpl> StageVirtual::MakeCloseArchiveImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::CloseArchiveImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::OpenLocalComputerImpl> StageVirtual::MakeOpenLocalComputerImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::OpenLocalComputerImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::DetectOperatingSystemsImpl> StageVirtual::MakeDetectOperatingSystemsImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::DetectOperatingSystemsImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::MigrateDisksImpl> StageVirtual::MakeMigrateDisksImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::MigrateDisksImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ChangePrimaryDynamicGroupImpl> StageVirtual::MakeChangePrimaryDynamicGroupImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ChangePrimaryDynamicGroupImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::ChangeDiskOnlineStatusImpl> StageVirtual::MakeChangeDiskOnlineStatusImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  return Detail::BuildOperation<Operations::ChangeDiskOnlineStatusImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

std::unique_ptr<Operations::EvacuateImpl> StageVirtual::MakeEvacuateImpl(const NamedVars::VarContainer& vars,
    Operations::Observer* observer) {
  // Each factory here has a counterpart of the same name in StageReal, so an operation added to
  // one stage class needs its factory in the other as well.
  return Detail::BuildOperation<Operations::EvacuateImpl>(*this, vars, observer, COMMON_LINE_TAG);
}

}  // namespace Fdisk
