#include "boot/workspace/zo2_computers_workspace.h"

#include <utility>

#include "boot/restore/boot_restore.h"
#include "boot/workspace/zo2_identifiers.h"
#include "boot/workspace/zo2_computer_info.h"
#include "boot/workspace/zo2_partition_info.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/operations/disk_operations.h"

namespace qir {

namespace {

using Fdisk::WiseObject;

[[noreturn]] void ThrowInternal(uint64_t lineTag) {
  Fdisk::Error::Throw(lineTag, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
}

WiseObject<Fdisk::StageImpl> Opened(const WiseObject<Fdisk::StageImpl>& stage, bool snapshot) {
  if (!stage) ThrowInternal(COMMON_LINE_TAG);
  // The snapshot keeps the layout of this moment while the stage changes.
  return snapshot ? Fdisk::StageImpl::MakeVirtualCopy(*stage, stage->GetMode()) : stage;
}

}  // namespace

zo2_computers_workspace::zo2_computers_workspace(const WiseObject<Fdisk::StageImpl>& stage, bool snapshot)
    : stage_(Opened(stage, snapshot)) {}

boost::shared_ptr<computer_iterator> zo2_computers_workspace::get_computers() const {
  const Fdisk::Stage::LocalComputerPair local = stage_->GetLocalComputer();
  const Fdisk::ObjectHandle current = local.second ? local.first : Fdisk::ObjectHandle();
  return boost::shared_ptr<computer_iterator>(new zo2_computer_iterator(Fdisk::CollectStageComputers(*stage_), current));
}

void zo2_computers_workspace::retain_partition(const partition_info* partition, uint32_t slot) {
  if (partition == nullptr) return;
  const zo2_partition_info* engine = dynamic_cast<const zo2_partition_info*>(partition);
  if (engine == nullptr) return;
  Fdisk::NamedVars::VarContainer vars;
  (void)vars.Set(Fdisk::EngineKeys::StageHandle, stage_->GetHandle());
  (void)vars.Set(Fdisk::EngineKeys::ComputerHandle, engine->GetComputer()->GetHandle());
  (void)vars.Set(Fdisk::EngineKeys::PortionHandle, engine->GetPortionHandle());
  (void)vars.Set(Fdisk::MbrKeys::ActiveFlag, true);
  if (slot != kNoSlot) (void)vars.Set(Fdisk::MbrKeys::SlotIndex, static_cast<int32_t>(slot));
  std::unique_ptr<Fdisk::Operations::Retain> retain = stage_->MakeRetain(vars, nullptr);
  if (!retain) return;
  // What the retain answers is not the caller's to see.
  (void)retain->Execute();
}

zo2_computers_workspace* zo2_computers_workspace::clone() const { return new zo2_computers_workspace(stage_, SharedStage()); }

zo2_computer_iterator::zo2_computer_iterator(ComputerMap computers, const Fdisk::ObjectHandle& current)
    : computers_(std::move(computers)), cursor_(computers_.begin()), current_(current) {}

boost::shared_ptr<computer_info> zo2_computer_iterator::get() const {
  const WiseObject<Fdisk::ComputerImpl> computer = cursor_->second.Lock();
  if (!computer) Fdisk::BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  // The map is keyed by id; the current computer is named by its handle.
  const bool isCurrent = current_.IsValid() && computer->GetHandle().GetNumber() == current_.GetNumber();
  return boost::shared_ptr<computer_info>(new zo2_computer_info(computer, isCurrent, 1));
}

boost::shared_ptr<computers_workspace> CreateComputersWorkspace(const WiseObject<Fdisk::Stage>& stage, bool snapshot) {
  const WiseObject<Fdisk::StageImpl> engine = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(stage);
  if (!engine) ThrowInternal(COMMON_LINE_TAG);
  return boost::shared_ptr<computers_workspace>(new zo2_computers_workspace(engine, snapshot));
}

FdiskErrorCallBackPreserver* CreateFdiskErrorCallBackPreserver() { return new FdiskErrorCallBackPreserver(); }

WorkspaceBootRestoreHolder::WorkspaceBootRestoreHolder(const WiseObject<Fdisk::StageImpl>& stage)
    : restore_(CreateBootRestore()), stage_(stage) {
  if (!stage_) ThrowInternal(COMMON_LINE_TAG);
  if (stage_->IsVirtual()) {
    DropFirmwareEntryPasses(*restore_);
    DropOfflineHiveEdits(*restore_);
  }
}

WorkspaceBootRestoreHolder::~WorkspaceBootRestoreHolder() = default;

void WorkspaceBootRestoreHolder::RecordBefore() {
  restore_->RecordBefore(boost::shared_ptr<computers_workspace>(new zo2_computers_workspace(stage_, true)));
}

void WorkspaceBootRestoreHolder::RestoreAfter() {
  const boost::shared_ptr<computers_workspace> after(new zo2_computers_workspace(stage_, false));
  if (pairs_.empty()) {
    restore_->RestoreAfter(after);
    return;
  }
  ComputerIdentifierList computers;
  const boost::shared_ptr<computer_iterator> walk = after->get_computers();
  for (; walk && walk->is_valid(); walk->next()) {
    const boost::shared_ptr<computer_info> computer = walk->get();
    if (computer && computer->get_identifier()) computers.push_back(computer->get_identifier());
  }
  PartitionIdPairList pairs;
  for (const std::pair<Fdisk::ObjectHandle, Fdisk::ObjectHandle>& pair : pairs_)
    pairs.emplace_back(boost::shared_ptr<partition_identifier>(new zo2_partition_identifier(pair.first)),
                       boost::shared_ptr<partition_identifier>(new zo2_partition_identifier(pair.second)));
  restore_->RestoreComputers(after, computers, pairs);
}

void WorkspaceBootRestoreHolder::PairPortions(const Fdisk::ObjectHandle& now, const Fdisk::ObjectHandle& before) {
  pairs_.emplace_back(now, before);
}

std::unique_ptr<BootRestoreHolder> WorkspaceBootRestoreHolder::Make(const WiseObject<Fdisk::StageImpl>& stage) {
  return std::unique_ptr<BootRestoreHolder>(new WorkspaceBootRestoreHolder(stage));
}

void InstallWorkspaceBootRestore() noexcept {
  (void)BootRestoreHolder::SetMakerIfNone(&WorkspaceBootRestoreHolder::Make);
}

void RemoveWorkspaceBootRestore() noexcept {
  (void)BootRestoreHolder::ClearMakerIf(&WorkspaceBootRestoreHolder::Make);
}

}  // namespace qir
