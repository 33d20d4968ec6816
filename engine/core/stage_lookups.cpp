// Lookups of a stage's computers and archives. Every map is rebuilt from the
// stage's holders on each call, so it reflects whatever was opened or closed
// since the last one; the references handed out are weak.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"

namespace Fdisk {
namespace {

[[noreturn]] void ThrowNotFound(uint64_t tag, uint32_t code, uint32_t message) {
  Error::Throw(tag, code, Common::Msg(message));
}

WiseObject<StageImpl> LockStage(const WeakObject<StageImpl>& stage, uint64_t tag) {
  WiseObject<StageImpl> strong = stage.Lock();
  if (!strong) ThrowNotFound(tag, Codes::kStageNotFound, Messages::kStageNotFound);
  return strong;
}

}  // namespace

StageImpl::ComputerIdMap CollectStageComputers(const StageImpl& stage) {
  StageImpl::ComputerIdMap computers;
  // emplace keeps the first of two computers with one id.
  if (WiseObject<ComputerImpl> local = stage.GetLocalComputerImpl().Lock())
    computers.emplace(local->GetId(), WeakObject<ComputerImpl>(local));
  for (const auto& entry : stage.GetForeignComputerImpls())
    if (!entry.second.expired()) computers.emplace(entry.first, entry.second);
  for (const auto& entry : stage.GetArchiveImpls()) {
    WiseObject<ArchiveImpl> archive = entry.second.Lock();
    if (!archive) continue;
    for (const auto& stored : archive->GetComputers()) {
      WiseObject<ComputerArchiveImpl> computer = stored.second.Lock();
      if (computer) computers.emplace(stored.first, WeakObject<ComputerImpl>(WiseObject<ComputerImpl>(computer)));
    }
  }
  return computers;
}

Stage::LocalComputerPair StageImpl::GetLocalComputer() const {
  WiseObject<ComputerImpl> local = GetLocalComputerImpl().Lock();
  if (!local) return LocalComputerPair();
  return LocalComputerPair(local->GetHandle(), WiseObject<Computer>(local));
}

Stage::ComputerHandleMap StageImpl::GetComputers() const {
  ComputerHandleMap computers;
  for (const auto& entry : CollectStageComputers(*this)) {
    WiseObject<ComputerImpl> computer = entry.second.LockOrThrow(COMMON_LINE_TAG);
    WiseObject<Computer> face(computer);
    if (!computers.emplace(computer->GetHandle(), WeakObject<Computer>(face)).second)
      ThrowNotFound(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  }
  return computers;
}

Stage::ComputerHandleMap StageImpl::GetForeignComputers() const {
  ComputerHandleMap computers;
  for (const auto& entry : foreignComputers_) {
    WiseObject<Computer> face(entry.second);
    computers[entry.second->GetHandle()] = WeakObject<Computer>(face);
  }
  return computers;
}

Stage::ArchiveHandleMap StageImpl::GetArchives() const {
  ArchiveHandleMap archives;
  for (const auto& entry : GetArchiveImpls()) {
    WiseObject<ArchiveImpl> archive = entry.second.LockOrThrow(COMMON_LINE_TAG);
    WiseObject<Archive> face(archive);
    if (!archives.emplace(archive->GetHandle(), WeakObject<Archive>(face)).second)
      ThrowNotFound(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  }
  return archives;
}

WeakObject<ComputerImpl> FindStageComputer(const StageImpl& stage, const ObjectHandle& handle) {
  WeakObject<ComputerImpl> found;
  for (const auto& entry : CollectStageComputers(stage)) {
    WiseObject<ComputerImpl> computer = entry.second.Lock();
    if (!computer) ThrowNotFound(COMMON_LINE_TAG, Codes::kObjectNotFound, Messages::kObjectNotFound);
    if (computer->GetHandle() == handle) {
      found = entry.second;
      break;
    }
  }
  WiseObject<ComputerImpl> computer = found.Lock();
  if (!computer) ThrowNotFound(COMMON_LINE_TAG, Codes::kComputerNotFound, Messages::kComputerNotFound);
  return WeakObject<ComputerImpl>(computer);
}

WeakObject<ComputerImpl> GetStageComputer(const WeakObject<StageImpl>& stage, const ObjectHandle& handle) {
  return FindStageComputer(*LockStage(stage, COMMON_LINE_TAG), handle);
}

WeakObject<ComputerImpl> FindStageComputerById(const StageImpl& stage, InternalID id) {
  const StageImpl::ComputerIdMap computers = CollectStageComputers(stage);
  auto found = computers.find(id);
  if (found == computers.end()) return WeakObject<ComputerImpl>();
  return found->second;
}

WeakObject<ComputerImpl> GetStageComputerById(const WeakObject<StageImpl>& stage, InternalID id) {
  return FindStageComputerById(*LockStage(stage, COMMON_LINE_TAG), id);
}

WeakObject<ArchiveImpl> FindStageArchive(const StageImpl& stage, const ObjectHandle& handle) {
  WeakObject<ArchiveImpl> found;
  for (const auto& entry : stage.GetArchiveImpls()) {
    WiseObject<ArchiveImpl> archive = entry.second.Lock();
    if (!archive) ThrowNotFound(COMMON_LINE_TAG, Codes::kObjectNotFound, Messages::kObjectNotFound);
    if (archive->GetHandle() == handle) {
      found = entry.second;
      break;
    }
  }
  WiseObject<ArchiveImpl> archive = found.Lock();
  if (!archive) ThrowNotFound(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
  return WeakObject<ArchiveImpl>(archive);
}

WeakObject<ArchiveImpl> GetStageArchive(const WeakObject<StageImpl>& stage, const ObjectHandle& handle) {
  return FindStageArchive(*LockStage(stage, COMMON_LINE_TAG), handle);
}

void ReleaseStageResources(const StageImpl& stage) {
  for (const auto& entry : CollectStageComputers(stage)) {
    WiseObject<ComputerImpl> computer = entry.second.Lock();
    if (!computer) {
      Log::Dbg::Out() << "Warning: Cannot release resources!";
      continue;
    }
    computer->ReleaseDeviceHandles();
  }
}

}  // namespace Fdisk
