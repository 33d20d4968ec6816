#include "engine/operations/detect_operating_systems.h"

#include <list>

#include "common/line_tag.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/core/stage_real.h"
#include "engine/core/stage_virtual.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/operations/observer.h"
#include "engine/operations/open_state.h"
#include "engine/operations/operation_texts.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kDetectingSystemsEvent = 31;
// The full detection; the manager of a virtual stage runs its own pass.
constexpr uint32_t kFullDetection = 1;

}  // namespace

DetectOperatingSystemsImpl::DetectOperatingSystemsImpl(StageImpl& stage, const NamedVars::VarContainer& parameters,
                                                       uint32_t stageKind, Observer* observer)
    : OpenOperationImpl(stage.WiseFromThis(), parameters, stageKind, observer),
      givenParameters_(parameters),
      observer_(observer) {}

DetectOperatingSystemsImpl::DetectOperatingSystemsImpl(StageReal& stage, const NamedVars::VarContainer& parameters,
                                                       Observer* observer)
    : DetectOperatingSystemsImpl(static_cast<StageImpl&>(stage), parameters, kRealStageKind, observer) {}

DetectOperatingSystemsImpl::DetectOperatingSystemsImpl(StageVirtual& stage,
                                                       const NamedVars::VarContainer& parameters, Observer* observer)
    : DetectOperatingSystemsImpl(static_cast<StageImpl&>(stage), parameters, kVirtualStageKind, observer) {}

DetectOperatingSystemsImpl::~DetectOperatingSystemsImpl() = default;

Common::Error DetectOperatingSystemsImpl::Run() {
  if (observer_ != nullptr) {
    NamedVars::VarContainer reply;
    (void)static_cast<ProgressObserver*>(observer_)->OnEvent(kDetectingSystemsEvent, givenParameters_, reply);
  }

  std::set<OSLocation> locations;
  if (givenParameters_.Has(OSKeys::kOperatingSystemLocation))
    locations.insert(givenParameters_.Get(OSKeys::kOperatingSystemLocation));
  if (givenParameters_.Has(OSKeys::kOperatingSystemLocationList)) {
    for (const OSLocation& location : givenParameters_.Get(OSKeys::kOperatingSystemLocationList))
      locations.insert(location);
  }
  locations_ = locations;

  const WiseObject<StageImpl> stage = GetStage();
  const WiseObject<ComputerImpl> computer = stage->GetLocalComputerImpl().Lock();
  if (!computer) return Common::NoError;

  OSManagerImpl& manager = computer->GetOSManagerImpl();
  std::set<InternalID> before;
  for (const auto& entry : manager.GetOperatingSystemImpls())
    before.insert(Registry::ToInternalID(entry.second.LockOrThrow(COMMON_LINE_TAG)->GetHandle()));

  manager.Update(kFullDetection, OSManagerImpl::ReplacementMap());

  for (const auto& entry : manager.GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> system = entry.second.LockOrThrow(COMMON_LINE_TAG);
    if (before.count(Registry::ToInternalID(system->GetHandle())) != 0)
      GetOpenState().Add(WiseObject<Object>(system));
  }
  return Common::NoError;
}

std::u16string DetectOperatingSystemsImpl::GetStartedText() { return StartedText(Subjects::kDetectOperatingSystems); }
std::u16string DetectOperatingSystemsImpl::GetCompletedText() {
  return CompletedText(Subjects::kDetectOperatingSystems);
}
std::u16string DetectOperatingSystemsImpl::GetFailedText() { return FailedText(Subjects::kDetectOperatingSystems); }

}  // namespace Operations
}  // namespace Fdisk
