/*
 * Carries what real and virtual stages share: links to computers, the reboot answer, ordinal
 * numbering and the public operation factories. A computer's change notice arrives through the
 * proxy set up by AttachProxy, raises the model generation in OnChanged and goes on to the stage's
 * own observers. The destructor cuts those links again, using the record that AttachProxy keeps.
 * Each public factory hands over to a protected counterpart that the concrete stage implements, so
 * the choice between real and virtual work is made there.
 */
#include "engine/core/stage.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/master.h"
#include "engine/model/computer.h"
#include "engine/operations/operations.h"
#include "engine/schemes/ps_director.h"

namespace Fdisk {
namespace {

// The tag is a parameter so that the error carries the tag of the place that found the computer
// gone, not one shared by all callers.
[[noreturn]] void ThrowComputerNotFound(uint64_t tag) {
  Error::Throw(tag, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
}

// Reboot states.
constexpr uint32_t kRestartNeeded = 0;
constexpr uint32_t kGroupChanged = 1;
constexpr uint32_t kNoRestart = 2;
constexpr uint32_t kPlanning = 3;
constexpr uint32_t kPowerOff = 4;

}  // namespace

Stage::~Stage() = default;

// Indexing creates an unknown group with last at 0, and the counter is raised before it is stored.
// For group 7, asking for members 30, 10 and 30 gives 1, 2 and 1. An ordinal stays fixed until
// Clear, after which numbering starts at 1 again in the new order of requests.
uint32_t StageImpl::OrdinalTable::GetOrAssign(uint64_t group, uint32_t member) {
  Group& entry = groups_[group];
  auto found = entry.members.find(member);
  if (found != entry.members.end()) return found->second;
  ++entry.last;
  entry.members.emplace(member, entry.last);
  return entry.last;
}

// rebootState_ starts at 3, but GetRebootState compares it only with 4; the other answers are
// worked out afresh on each call. The target is the stage itself, so notices that reach the proxy
// side go out through this same object.
StageImpl::StageImpl(MasterImpl* master, uint32_t mode)
    : target_(nullptr), master_(master), mode_(mode), rebootState_(kPlanning) {
  SetTarget(this);
}

StageImpl::~StageImpl() {
  ordinals_.Clear();
  // A computer nobody else holds goes now; the proxy is still intact.
  ForeignComputerMap foreign;
  // Swapping first leaves the member map empty before any computer is destroyed, so code that runs
  // during their destruction finds no half-cleared entries in it.
  foreign.swap(foreignComputers_);
  foreign.clear();
  // A computer that somebody else keeps alive must not reach this stage
  // once it is gone.
  ComputerObserver* const proxy = static_cast<StageImplObserver*>(this);
  // Foreign computers that died above no longer lock and are skipped. Those still locked are held
  // by someone else, and they would keep a dangling observer pointer if they were not detached
  // here.
  for (auto& entry : observed_) {
    WiseObject<ComputerImpl> computer = entry.second.Lock();
    if (computer) computer->Detach(proxy);
  }
  observed_.clear();
  target_ = nullptr;
}

// The leading :: is needed: inside the class, plain GetMaster would find the member that returns
// master_. The master makes the copy, and passing GetMode() gives it the same mode as this stage.
WiseObject<Stage> StageImpl::Clone() { return ::Fdisk::GetMaster()->CloneStage(*this, GetMode()); }

// The order of the checks is the priority of the answers: power-off, group change, planning,
// restart, nothing. In mode 0, a stage with one computer that has group changes and another that
// needs a restart answers 1, not 0. A stage in another mode still reports group changes before it
// answers 3.
uint32_t StageImpl::GetRebootState() const {
  if (rebootState_ == kPowerOff) return kPowerOff;

  // Taken once and used by both loops. The entries are weak, so each loop must lock a computer
  // before using it, and one that has gone since the collection raises an error instead of being
  // skipped.
  const ComputerIdMap computers = CollectStageComputers(*this);
  for (const auto& entry : computers) {
    WiseObject<ComputerImpl> computer = entry.second.Lock();
    if (!computer) ThrowComputerNotFound(COMMON_LINE_TAG);
    PS::Director& director = GetDirector(*computer);
    for (uint32_t id : director.GetDriverIds()) {
      PS::Driver* driver = director.GetDriver(id);
      // An id for which the director gives no driver is passed over. One changed driver on one
      // computer settles the answer for the whole stage.
      if (driver != nullptr && driver->HasGroupChanges()) return kGroupChanged;
    }
  }

  // Any mode other than 0 ends here, so the platform and the computers' own restart flags count
  // only in mode 0.
  if (mode_ != 0) return kPlanning;
  if (IsPlatformRebootRequired()) return kRestartNeeded;

  for (const auto& entry : computers) {
    WiseObject<ComputerImpl> computer = entry.second.Lock();
    if (!computer) ThrowComputerNotFound(COMMON_LINE_TAG);
    if (computer->IsRebootRequired()) return kRestartNeeded;
  }
  return kNoRestart;
}

// The stage's map owns its computers, while this snapshot does not. A caller may keep it without
// prolonging their life, but must lock each entry and expect that to fail once the stage has let
// go.
StageImpl::ComputerIdMap StageImpl::GetForeignComputerImpls() const {
  ComputerIdMap computers;
  for (const auto& entry : foreignComputers_)
    computers.emplace(entry.first, WeakObject<ComputerImpl>(entry.second));
  return computers;
}

// The shared answer is no. The method is virtual, so a stage that overrides it can make
// GetRebootState return 0 before any computer is asked.
bool StageImpl::IsPlatformRebootRequired() const { return false; }

// The generation is raised before the observers are told, so one that asks for identifiers during
// the notice will not get a table built before the change. It is raised even when there is no
// target to notify.
void StageImpl::OnChanged(const ObjectHandle& computer) {
  // A computer of this stage was read again.
  NoteModelChange();
  if (target_ == nullptr) return;
  // Observers receive the handle of the stage, not that of the computer that changed, so they
  // cannot tell from it which computer was read again.
  const ObjectHandle stage = target_->GetHandle();
  target_->Notify(&StageObserver::OnChanged, stage);
}

// A null computer is ignored. The entry is written only after Attach has returned, so a failed
// Attach leaves no record of a link that was not made.
void StageImpl::AttachProxy(const WiseObject<ComputerImpl>& computer) {
  if (!computer) return;
  // Dead entries are dropped on each attach, which keeps the map from growing as computers come
  // and go. The keys are bare addresses that a later computer may reuse, so the weak reference,
  // not the key, tells whether an entry is alive. erase returns the next position, hence no
  // increment in the loop header.
  for (auto it = observed_.begin(); it != observed_.end();) {
    if (it->second.expired())
      it = observed_.erase(it);
    else
      ++it;
  }
  computer->Attach(static_cast<StageImplObserver*>(this));
  // Assignment replaces whatever the address held before, so a computer has one entry however
  // often it is attached.
  observed_[computer.get()] = WeakObject<ComputerImpl>(computer);
}

// The public factories pass the bag and the observer on untouched.
std::unique_ptr<Operations::Retain> StageImpl::MakeRetain(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  // Returning the Impl pointer as the public type is an ownership-moving conversion to a base
  // class. It needs the full class definitions, which the forward declarations in the header do
  // not give. The same holds for the factories below.
  return MakeRetainImpl(vars, observer);
}

std::unique_ptr<Operations::Create> StageImpl::MakeCreate(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeCreateImpl(vars, observer);
}

std::unique_ptr<Operations::Delete> StageImpl::MakeDelete(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeDeleteImpl(vars, observer);
}

std::unique_ptr<Operations::Show> StageImpl::MakeShow(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeShowImpl(vars, observer);
}

std::unique_ptr<Operations::Hide> StageImpl::MakeHide(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeHideImpl(vars, observer);
}

std::unique_ptr<Operations::Wipe> StageImpl::MakeWipe(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeWipeImpl(vars, observer);
}

std::unique_ptr<Operations::Copy> StageImpl::MakeCopy(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeCopyImpl(vars, observer);
}

std::unique_ptr<Operations::Copy2> StageImpl::MakeCopy2(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeCopy2Impl(vars, observer);
}

std::unique_ptr<Operations::Move> StageImpl::MakeMove(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeMoveImpl(vars, observer);
}

std::unique_ptr<Operations::CopyZeroTrack> StageImpl::MakeCopyZeroTrack(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeCopyZeroTrackImpl(vars, observer);
}

std::unique_ptr<Operations::CopyDisk> StageImpl::MakeCopyDisk(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeCopyDiskImpl(vars, observer);
}

std::unique_ptr<Operations::Resize> StageImpl::MakeResize(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeResizeImpl(vars, observer);
}

std::unique_ptr<Operations::Merge> StageImpl::MakeMerge(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeMergeImpl(vars, observer);
}

std::unique_ptr<Operations::Split> StageImpl::MakeSplit(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeSplitImpl(vars, observer);
}

std::unique_ptr<Operations::Remove> StageImpl::MakeRemove(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeRemoveImpl(vars, observer);
}

std::unique_ptr<Operations::Deploy> StageImpl::MakeDeploy(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeDeployImpl(vars, observer);
}

std::unique_ptr<Operations::Convert> StageImpl::MakeConvert(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeConvertImpl(vars, observer);
}

std::unique_ptr<Operations::ClearGroup> StageImpl::MakeClearGroup(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeClearGroupImpl(vars, observer);
}

std::unique_ptr<Operations::Format> StageImpl::MakeFormat(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeFormatImpl(vars, observer);
}

std::unique_ptr<Operations::SetVolumeLabel> StageImpl::MakeSetVolumeLabel(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeSetVolumeLabelImpl(vars, observer);
}

std::unique_ptr<Operations::SystemRestore> StageImpl::MakeSystemRestore(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeSystemRestoreImpl(vars, observer);
}

std::unique_ptr<Operations::SetVolumeLetter> StageImpl::MakeSetVolumeLetter(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeSetVolumeLetterImpl(vars, observer);
}

std::unique_ptr<Operations::SetVolumePath> StageImpl::MakeSetVolumePath(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeSetVolumePathImpl(vars, observer);
}

std::unique_ptr<Operations::CheckArchive> StageImpl::MakeCheckArchive(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeCheckArchiveImpl(vars, observer);
}

std::unique_ptr<Operations::CheckVolume> StageImpl::MakeCheckVolume(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeCheckVolumeImpl(vars, observer);
}

std::unique_ptr<Operations::InitDisk> StageImpl::MakeInitDisk(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeInitDiskImpl(vars, observer);
}

std::unique_ptr<Operations::CopyBootability> StageImpl::MakeCopyBootability(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  // Building the operation leaves the reboot state alone. It changes only through RequestPowerOff,
  // after which GetRebootState answers 4 for the rest of the stage's life.
  return MakeCopyBootabilityImpl(vars, observer);
}

std::unique_ptr<Operations::Backup> StageImpl::MakeBackup(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeBackupImpl(vars, observer);
}

std::unique_ptr<Operations::Restore> StageImpl::MakeRestore(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeRestoreImpl(vars, observer);
}

std::unique_ptr<Operations::ChangeType> StageImpl::MakeChangeType(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeChangeTypeImpl(vars, observer);
}

std::unique_ptr<Operations::Change> StageImpl::MakeChange(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeChangeImpl(vars, observer);
}

std::unique_ptr<Operations::OpenForeignComputer> StageImpl::MakeOpenForeignComputer(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  // This yields an operation object for the caller to own; OpenForeignComputer on the same stage
  // instead returns the handle or the error directly. The archive and local computer factories
  // below have such direct counterparts too.
  return MakeOpenForeignComputerImpl(vars, observer);
}

std::unique_ptr<Operations::OpenArchive> StageImpl::MakeOpenArchive(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeOpenArchiveImpl(vars, observer);
}

std::unique_ptr<Operations::CloseArchive> StageImpl::MakeCloseArchive(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeCloseArchiveImpl(vars, observer);
}

std::unique_ptr<Operations::OpenLocalComputer> StageImpl::MakeOpenLocalComputer(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeOpenLocalComputerImpl(vars, observer);
}

std::unique_ptr<Operations::DetectOperatingSystems> StageImpl::MakeDetectOperatingSystems(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeDetectOperatingSystemsImpl(vars, observer);
}

std::unique_ptr<Operations::MigrateDisks> StageImpl::MakeMigrateDisks(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeMigrateDisksImpl(vars, observer);
}

std::unique_ptr<Operations::ChangePrimaryDynamicGroup> StageImpl::MakeChangePrimaryDynamicGroup(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeChangePrimaryDynamicGroupImpl(vars, observer);
}

std::unique_ptr<Operations::ChangeDiskOnlineStatus> StageImpl::MakeChangeDiskOnlineStatus(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  return MakeChangeDiskOnlineStatusImpl(vars, observer);
}

std::unique_ptr<Operations::Evacuate> StageImpl::MakeEvacuate(const NamedVars::VarContainer& vars,
                                                    Operations::Observer* observer) {
  // A further operation needs the same set of pieces as this one: its name in the header's
  // operation list, forward declarations of both classes, the pure virtual in Stage, the override
  // and the protected Impl factory in StageImpl, and a forwarding body here.
  return MakeEvacuateImpl(vars, observer);
}

}  // namespace Fdisk
