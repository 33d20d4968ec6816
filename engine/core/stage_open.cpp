// Opening and closing the computers and archives of a stage. Each operation
// reports an engine error in its result and undoes what it had done.
#include <memory>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"

namespace Fdisk {
namespace {

// What the stage holds changes while one lives: the stage notes it on both
// ends, so no identifier table of before or during the change is used after.
using ModelChange = StageImpl::ModelChangeScope;

}  // namespace

Common::Error StageImpl::OpenLocalComputer(ProgressObserver* progress) {
  const ModelChange change(*this);
  try {
    if (GetLocalComputerImpl().Lock()) return Common::NoError;
    {
      // The master must not refresh a computer that is still being read. A
      // virtual stage reads nothing: its load holds the master lock
      // exclusively, and a shared hold taken here first would let two
      // threads opening virtual stages at once wait for each other forever.
      std::unique_ptr<MasterImpl::ScopedRefreshDisableGuard> guard;
      if (!IsVirtual()) guard.reset(new MasterImpl::ScopedRefreshDisableGuard());
      LoadLocalComputer(progress);
      WiseObject<ComputerImpl> computer = GetLocalComputerImpl().Lock();
      if (!computer) Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
      AttachProxy(computer);
    }
    return Common::NoError;
  } catch (const Error& error) {
    ResetLocalComputer();
    return error;
  }
}

Stage::OpenResult StageImpl::OpenForeignComputer(const WiseObject<Platform::Computer>& platform) {
  // A virtual stage builds the real kind as well: the platform computer is
  // what it describes.
  return AddForeignComputer([&] { return new ForeignComputerImplReal(*this, platform); });
}

Stage::OpenResult StageImpl::OpenForeignComputer(const std::shared_ptr<ForeignComputerReader>& reader) {
  return AddForeignComputer([&] { return new ForeignComputerImplReal(*this, reader); });
}

Stage::OpenResult StageImpl::AddForeignComputer(const std::function<ForeignComputerImplReal*()>& make) {
  const ModelChange change(*this);
  InternalID id;
  bool inserted = false;
  try {
    WiseObject<ForeignComputerImplReal> computer(make());
    id = computer->GetId();
    if (!foreignComputers_.emplace(id, WiseObject<ComputerImpl>(computer)).second)
      Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
    inserted = true;
    computer->Reload();
    AttachProxy(computer);
    return OpenResult{computer->GetHandle(), Common::NoError};
  } catch (const Error& error) {
    if (inserted && foreignComputers_.erase(id) == 0)
      Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
    return OpenResult{ObjectHandle(), error};
  }
}

Stage::OpenResult StageImpl::OpenArchive(const NamedVars::VarContainer& parameters) {
  const ModelChange change(*this);
  InternalID id;
  try {
    WiseObject<ArchiveImpl> archive(new ArchiveImpl(*this, parameters));
    id = archive->GetId();
    const std::string identity = archive->GetIdentityText();
    for (const auto& entry : GetArchiveImpls()) {
      WiseObject<ArchiveImpl> open = entry.second.Lock();
      if (!open) Error::Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Common::Msg(Messages::kArchiveNotFound));
      // The same archive opened again: the one already open answers.
      if (open->GetIdentityText() == identity) return OpenResult{open->GetHandle(), Common::NoError};
    }
    const InternalID added = AddArchive(archive, parameters);
    return OpenResult{Registry::ToObjectHandle(added), Common::NoError};
  } catch (const Error& error) {
    RemoveArchive(id);
    return OpenResult{ObjectHandle(), error};
  }
}

Common::Error StageImpl::CloseArchive(const ObjectHandle& archive) {
  const ModelChange change(*this);
  try {
    RemoveArchive(Registry::ToInternalID(archive));
    return Common::NoError;
  } catch (const Error& error) {
    return error;
  }
}

}  // namespace Fdisk
