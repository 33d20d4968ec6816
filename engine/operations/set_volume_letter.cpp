#include <set>

#include "common/message_table.h"
#include "component/mount_point.h"
#include "engine/core/base/error.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/extractor.h"
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/operations/volume_operations.h"
#include "engine/schemes/ps_os_restrictions.h"

namespace Fdisk {
namespace Operations {
namespace {

using namespace OperationCodes;

constexpr uint32_t kSetLetterEvent = 22;
constexpr uint32_t kWithLetter = 2345;

// The body both stages run; the real stage holds the refresh-disable
// guard around it.
class LetterStrategy : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;

  Common::Error Apply() override {
    try {
      Notify(kSetLetterEvent);
      Progress(0);
      const WiseObject<PortionImpl> portion = GetData().GetPortion(0);
      Progress(10);
      Progress(50);
      const InternalID systemId = GetParameters().GetRequired(OperationVars::OperatingSystemID);
      const WiseObject<ComputerImpl> computer = GetData().GetComputer(0);
      const WiseObject<OperatingSystemImpl> system = computer->GetOSManagerImpl().GetOperatingSystemImpl(systemId);
      if (!system)
        Error::Throw(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound, Common::Msg(Messages::kOperatingSystemNotFound));
      // Only the running system is asked whether it can use the volume; an
      // installation that does not run takes the letter for its next start.
      const WiseObject<OperatingSystemImpl> online = computer->GetOSManagerImpl().GetOnlineOperatingSystemImpl();
      if (online.get() == system.get() && !system->GetRestrictions()->IsPortionAccessible(*portion))
        return WrapOperationError(COMMON_LINE_TAG, kSetLetter, kSetLetterMessage,
                                  MakeOperationError(COMMON_LINE_TAG, kUnavailableForSystem,
                                                     kUnavailableForSystemMessage));
      std::set<MountPoint> points = GetParameters().GetOr(OperationKeys::SetMountPoints, system->GetMountPoints(*portion));
      if (GetParameters().Has(OperationKeys::SetLetter)) {
        for (auto at = points.begin(); at != points.end(); ++at) {
          if (!at->IsLetter()) continue;
          points.erase(at);  // only the first letter gives way
          break;
        }
        const char letter = GetParameters().Get(OperationKeys::SetLetter);
        if (letter != 0) points.insert(MountPoint(letter));
      }
      Progress(75);
      system->SetMountPoints(*portion, points);
      (void)ApplyDeviceChanges(*portion->GetComputer(), portion->GetHandle());
      Progress(100);
      return Common::Error();
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kSetLetter, kSetLetterMessage, error);
    }
  }
};

class StrategyReal : public LetterStrategy {
 public:
  using LetterStrategy::LetterStrategy;
  Common::Error Apply() override {
    MasterImpl::ScopedRefreshDisableGuard guard;
    return LetterStrategy::Apply();
  }
};

using StrategyVirtual = LetterStrategy;

std::u16string LetterText(const NamedVars::VarContainer& parameters, uint32_t ending) {
  std::u16string text = PortionOperationText(Subjects::kSetVolumeLetter, PortionIntros::kForPortion, parameters,
                                             ending, u"---");
  text += Common::Msg(kWithLetter);
  const char letter = parameters.GetOr(OperationKeys::SetLetter, char(0));
  if (letter != 0) text += static_cast<char16_t>(static_cast<unsigned char>(letter));
  return text;
}

}  // namespace

SetVolumeLetterImpl::SetVolumeLetterImpl(StageReal& stage, const NamedVars::VarContainer& parameters,
                                         Observer* observer)
    : SetVolumeLetterImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

SetVolumeLetterImpl::SetVolumeLetterImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                         Observer* observer)
    : SetVolumeLetterImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

SetVolumeLetterImpl::SetVolumeLetterImpl(StageImpl& stage, const NamedVars::VarContainer& parameters,
                                         Observer* observer, uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<StrategyReal, StrategyVirtual>(stage);
}

uint64_t SetVolumeLetterImpl::GetEstimate() { return HostHasWindows() ? 5 : 0; }

Common::Error SetVolumeLetterImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  ParameterReader reader(parameters);
  WiseObject<ComputerImpl> computer;
  const Common::Error noComputer = reader.GetComputer(GetStage(), computer);
  if (noComputer.Code() != 0) return noComputer;
  WiseObject<OperatingSystemImpl> system;
  const Common::Error noSystem = reader.GetOperatingSystem(computer, system);
  if (noSystem.Code() != 0) return noSystem;
  const std::set<MountPoint> free = system->GetFreeLetters();
  if (parameters.Has(OperationKeys::SetLetter)) {
    const char letter = parameters.Get(OperationKeys::SetLetter);
    if (letter == 0) return Common::Error();
    if (free.count(MountPoint(letter)) == 0)
      return MakeOperationError(COMMON_LINE_TAG, kMountPointInUse, kMountPointInUseMessage);
    return Common::Error();
  }
  if (free.empty()) return MakeOperationError(COMMON_LINE_TAG, kNoFreeLetters, kNoFreeLettersMessage);
  (void)parameters.Set(OperationKeys::SetLetter, free.begin()->GetLetter());
  return Common::Error();
}

std::u16string SetVolumeLetterImpl::GetStartedText() {
  return LetterText(GetStrategy().GetParameters(), TextEndings::kStarted);
}
std::u16string SetVolumeLetterImpl::GetCompletedText() {
  return LetterText(GetStrategy().GetParameters(), TextEndings::kCompleted);
}
std::u16string SetVolumeLetterImpl::GetFailedText() {
  return LetterText(GetStrategy().GetParameters(), TextEndings::kFailed);
}

}  // namespace Operations
}  // namespace Fdisk
