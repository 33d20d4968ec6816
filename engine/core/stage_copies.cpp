// How a stage gets its local computer and its archives. The real stage reads
// them; a virtual stage never reads anything: it copies what the real stage
// has read, and asks the real stage to read it first when it has not.
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/locking.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"

namespace Fdisk {
namespace {

using MasterGuard = Locking::ScopedGuard<Locking::ExclusiveOrShared>;

[[noreturn]] void Throw(uint64_t tag, uint32_t code, uint32_t message) {
  Error::Throw(tag, code, Common::Msg(message));
}

// The process-wide master; without one there is no real stage to copy.
MasterImpl& TheMaster(uint64_t tag) {
  MasterImpl* master = MasterImpl::Instance();
  if (master == nullptr) Throw(tag, Codes::kStageNotFound, Messages::kStageNotFound);
  return *master;
}

WiseObject<StageImpl> RealStageOf(MasterImpl& master, uint64_t tag) {
  WiseObject<Stage> real = master.GetRealStageWeak().LockOrThrow(tag);
  WiseObject<StageImpl> stage = DynamicPointerCast<StageImpl>(real);
  if (!stage) Throw(tag, Codes::kInternalError, Messages::kInternalError);
  return stage;
}

bool SameArchive(const ArchiveImpl& a, const ArchiveImpl& b) { return a.GetIdentityText() == b.GetIdentityText(); }

}  // namespace

WiseObject<StageImpl> StageImpl::MakeVirtualCopy(StageImpl& stage, uint32_t mode) {
  std::unique_ptr<StageVirtual> copy = stage.CreateVirtualCopy(mode);
  return WiseObject<StageImpl>(copy.release());
}

void StageReal::LoadLocalComputer(ProgressObserver* progress) {
  Impl& data = Data();
  if (data.localComputer) return;
  WiseObject<LocalComputerImpl> computer(new LocalComputerImpl(*this));
  data.localComputer = computer;
  // A failed load leaves the computer stored; OpenLocalComputer resets it.
  computer->Load(progress);
}

InternalID StageReal::AddArchive(const WiseObject<ArchiveImpl>& archive, const NamedVars::VarContainer&) {
  Impl& data = Data();
  if (!archive) Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
  const InternalID id = archive->GetId();
  if (!data.archives.emplace(id, archive).second)
    Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
  // A failure here leaves the archive registered; OpenArchive removes it.
  for (const auto& entry : archive->GetComputers()) {
    WiseObject<ComputerArchiveImpl> computer = entry.second.Lock();
    if (!computer) Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Messages::kComputerNotFound);
    computer->RefreshLocked(nullptr);
  }
  return id;
}

void StageVirtual::LoadLocalComputer(ProgressObserver* progress) {
  Impl& data = Data();
  if (data.localComputer) return;
  MasterImpl& master = TheMaster(COMMON_LINE_TAG);
  WiseObject<StageImpl> real = RealStageOf(master, COMMON_LINE_TAG);
  // Nobody changes the real stage while its computer is copied.
  MasterGuard guard(&master, Locking::ExclusiveOrShared::Exclusive);
  WiseObject<ComputerImpl> source = real->GetLocalComputerImpl().Lock();
  if (!source) {
    Common::Error error = real->OpenLocalComputer(progress);
    if (error.Failed()) Error::Throw(error);
    source = real->GetLocalComputerImpl().LockOrThrow(COMMON_LINE_TAG);
  }
  // The copy is what the real stage has read: it is not refreshed and
  // nobody is told.
  data.localComputer = WiseObject<ComputerImpl>(source->CreateVirtual(*this).release());
}

InternalID StageVirtual::AddArchive(const WiseObject<ArchiveImpl>& archive, const NamedVars::VarContainer& parameters) {
  Impl& data = Data();
  // The archive built for this stage only tells which archive is meant.
  if (!archive) Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
  MasterImpl& master = TheMaster(COMMON_LINE_TAG);
  WiseObject<StageImpl> real = RealStageOf(master, COMMON_LINE_TAG);
  MasterGuard guard(&master, Locking::ExclusiveOrShared::Exclusive);

  WiseObject<ArchiveImpl> model;
  for (const auto& entry : real->GetArchiveImpls()) {
    WiseObject<ArchiveImpl> open = entry.second.Lock();
    if (!open) Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
    if (SameArchive(*archive, *open)) {
      model = open;
      break;
    }
  }
  if (!model) {
    // The real stage opens it and keeps it open.
    OpenResult opened = real->OpenArchive(parameters);
    if (opened.error.Failed()) Error::Throw(opened.error);
    model = GetStageArchive(WeakObject<StageImpl>(real), opened.handle).Lock();
    if (!model) Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
  }

  // The virtual archive takes over the real archive's handle and id.
  WiseObject<ArchiveImpl> copy(new ArchiveImplVirtual(*model, *this));
  const InternalID id = copy->GetId();
  data.archives.emplace(id, copy);
  return id;
}

StageVirtual::StageVirtual(MasterImpl* master, StageImpl& source, uint32_t mode)
    : StageImpl(master, mode), impl_(new Impl()) {
  Impl& data = *impl_;
  if (WiseObject<ComputerImpl> local = source.GetLocalComputerImpl().Lock()) {
    data.localComputer = WiseObject<ComputerImpl>(local->CreateVirtual(*this).release());
    // The copy's changes reach this stage's observers.
    AttachProxy(data.localComputer);
  }
  for (const auto& entry : source.GetForeignComputerImpls()) {
    WiseObject<ComputerImpl> computer = entry.second.LockOrThrow(COMMON_LINE_TAG);
    WiseObject<ComputerImpl> copy(computer->CreateVirtual(*this).release());
    ForeignComputers().emplace(copy->GetId(), copy);
  }
  for (const auto& entry : source.GetArchiveImpls()) {
    WiseObject<ArchiveImpl> archive = entry.second.Lock();
    if (!archive) Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
    WiseObject<ArchiveImpl> copy(new ArchiveImplVirtual(*archive, *this));
    data.archives.emplace(copy->GetId(), copy);
  }
}

}  // namespace Fdisk
