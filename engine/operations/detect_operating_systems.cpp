/*
 * Compares the systems known before and after a new detection by their internal ids and registers
 * the ones found in both with the open state. The requested locations are only stored for the
 * getter.
 */
#include "engine/operations/detect_operating_systems.h"

#include <list>

#include "common/line_tag.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/operations/observer.h"
#include "engine/operations/opened_objects.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kDetectingSystemsEvent = 31;
// The full detection; the manager of a virtual stage runs its own pass.
constexpr uint32_t kFullDetection = 1;

}  // namespace

Common::Error DetectOperatingSystemsImpl::Run() {
  NotifyStart(kDetectingSystemsEvent);

  std::set<OSLocation> locations;
  const NamedVars::VarContainer& given = GetGivenParameters();
  if (given.Has(OSKeys::kOperatingSystemLocation)) locations.insert(given.Get(OSKeys::kOperatingSystemLocation));
  if (given.Has(OSKeys::kOperatingSystemLocationList)) {
    for (const OSLocation& location : given.Get(OSKeys::kOperatingSystemLocationList)) locations.insert(location);
  }
  // Replaces the set of an earlier run, and does so before the computer check, so the getter is
  // current even when nothing is detected.
  locations_ = locations;

  const WiseObject<StageImpl> stage = GetStage();
  const WiseObject<ComputerImpl> computer = stage->GetLocalComputerImpl().Lock();
  if (!computer) return Common::NoError;

  OSManagerImpl& manager = computer->GetOSManagerImpl();
  // Ids are copied out before Update because the manager's table is read afresh afterwards.
  std::set<InternalID> before;
  for (const auto& entry : manager.GetOperatingSystemImpls())
    before.insert(Registry::ToInternalID(entry.second.LockOrThrow(COMMON_LINE_TAG)->GetHandle()));

  manager.Update(kFullDetection, OSManagerImpl::ReplacementMap());

  for (const auto& entry : manager.GetOperatingSystemImpls()) {
    const WiseObject<OperatingSystemImpl> system = entry.second.LockOrThrow(COMMON_LINE_TAG);
    // With A and B known before and B and C after, only B is registered.
    if (before.count(Registry::ToInternalID(system->GetHandle())) != 0)
      GetOpenState().Register(WiseObject<Object>(system));
  }
  return Common::NoError;
}

}  // namespace Operations
}  // namespace Fdisk
