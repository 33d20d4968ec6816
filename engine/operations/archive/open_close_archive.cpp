// Opening an archive into a stage and closing it again. Neither reads the
// archive itself: the stage's opening does, through the host's reader.
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/engine_keys.h"
#include "engine/core/master.h"
#include "engine/core/objects_collector.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/operations/archive_operations.h"
#include "engine/operations/opened_objects.h"

namespace Fdisk {
namespace Operations {

namespace {

// The real stage keeps its model still while the archive joins it.
template <class Body>
Common::Error Guarded(uint32_t stageKind, Body body) {
  // A virtual stage runs the body unguarded. For any other kind the guard is a local, so it is
  // released only once the body has produced its result, also when the body throws.
  if (stageKind == kVirtualStageKind) return body();
  MasterImpl::ScopedRefreshDisableGuard guard;
  return body();
}

}  // namespace

// Works in two phases: the stage opens the archive under the guard, then the new archive is looked
// up by its handle and recorded with this operation. The lambda hands the handle out through
// `opened`, which is meaningful only when the result is NoError.
Common::Error OpenArchiveImpl::Run() {
  const WiseObject<StageImpl> stage = GetStage();
  ObjectHandle opened;
  const Common::Error result = Guarded(GetStageKind(), [&]() -> Common::Error {
    try {
      const Stage::OpenResult answer = stage->OpenArchive(GetParameters());
      if (answer.error.Code() != Common::NoError.Code()) return answer.error;
      opened = answer.handle;
      return Common::NoError;
    } catch (const Common::Error& error) {
      // A thrown error and one returned in answer.error leave the lambda the same way, so a single
      // test of the code below covers both.
      return error;
    }
  });
  // Leaves before archive_ is set or anything is registered.
  if (result.Code() != Common::NoError.Code()) return result;
  archive_ = opened;

  // The guard is already released and the try block left behind, so a failed lock leaves Run as an
  // exception instead of a returned error.
  const WiseObject<ArchiveImpl> archive = FindStageArchive(*stage, opened).LockOrThrow(COMMON_LINE_TAG);
  GetOpenState().RegisterArchive(archive);
  ObjectsCollector(GetOpenedObjectsList()).Collect(WiseObject<Object>(archive));
  // Set last, so it is true only after the archive has been registered and collected.
  done_ = true;
  return result;
}

CloseArchiveImpl::CloseArchiveImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : CloseArchiveImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

CloseArchiveImpl::CloseArchiveImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                   Observer* observer)
    : CloseArchiveImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

// Only OperationImpl receives the stage kind, which Run later uses to choose between guarded and
// unguarded closing.
CloseArchiveImpl::CloseArchiveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                                   uint32_t stageKind)
    : SimpleOperation(stage, parameters, observer), OperationImpl(SelfOf(stage), parameters, stageKind, observer) {}

Common::Error CloseArchiveImpl::Run() {
  const WiseObject<StageImpl> stage = GetStage();
  const Common::Error result = Guarded(GetStageKind(), [&]() -> Common::Error {
    // Tested first so that a missing handle is answered with the archive-not-found code, without
    // asking the stage to close anything.
    if (!GetParameters().Has(EngineKeys::ArchiveHandle))
      return Common::Error(COMMON_LINE_TAG, Codes::kArchiveNotFound, Common::Msg(Messages::kArchiveNotFound));
    try {
      return stage->CloseArchive(GetParameters().Get(EngineKeys::ArchiveHandle));
    } catch (const Common::Error& error) {
      return error;
    }
  });
  // An error, whether returned or caught above, leaves done_ untouched.
  if (result.Code() == Common::NoError.Code()) done_ = true;
  return result;
}

std::u16string CloseArchiveImpl::GetStartedText() { return StartedText(Subjects::kCloseArchive); }
std::u16string CloseArchiveImpl::GetCompletedText() { return CompletedText(Subjects::kCloseArchive); }
std::u16string CloseArchiveImpl::GetFailedText() { return FailedText(Subjects::kCloseArchive); }

}  // namespace Operations
}  // namespace Fdisk
