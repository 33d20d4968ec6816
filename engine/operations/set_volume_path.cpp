#include <algorithm>
#include <iterator>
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
#include "engine/operations/operation_parameters.h"
#include "engine/operations/operation_shape.h"
#include "engine/operations/operation_texts.h"
#include "engine/operations/volume_operation_support.h"
#include "engine/operations/volume_operations.h"

namespace Fdisk {
namespace Operations {
namespace {

using namespace OperationCodes;

constexpr uint32_t kSetPathEvent = 23;

std::set<MountPoint> RequestedSet(const NamedVars::VarContainer& parameters, const std::set<MountPoint>& present) {
  std::set<MountPoint> points = parameters.GetOr(OperationKeys::SetMountPoints, present);
  if (parameters.Has(OperationKeys::AddMountPoint)) points.insert(parameters.Get(OperationKeys::AddMountPoint));
  if (parameters.Has(OperationKeys::RemoveMountPoint)) points.erase(parameters.Get(OperationKeys::RemoveMountPoint));
  return points;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A folder path must name its place from a root and never step through
// "." or "..", so that it cannot land somewhere else than it reads.
bool IsAcceptablePath(const MountPoint& point) {
  if (point.IsLetter()) return true;
  const std::u16string& text = point.GetText();
  size_t from = 0;
  if (text.size() >= 3 && ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z')) &&
      text[1] == u':' && IsSeparator(text[2]))
    from = 3;
  else if (!text.empty() && IsSeparator(text[0]))
    from = 1;
  else
    return false;
  while (from <= text.size()) {
    size_t end = from;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::u16string component = text.substr(from, end - from);
    if (component == u"." || component == u"..") return false;
    from = end + 1;
  }
  return true;
}

class StrategyReal : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;

  Common::Error Apply() override {
    try {
      Notify(kSetPathEvent);
      Progress(0);
      MasterImpl::ScopedRefreshDisableGuard guard;
      const WiseObject<PortionImpl> portion = GetData().GetPortion(0);
      Progress(10);
      PortionImpl::ScopedLockGuard lock(portion, PortionAccessType::kWrite);
      const InternalID systemId = GetParameters().GetOr(OperationVars::OperatingSystemID, InternalID());
      const WiseObject<ComputerImpl> computer = GetData().GetComputer(0);
      WiseObject<OperatingSystemImpl> system;
      if (systemId == InternalID()) {
        // The reader answers the online system when the bag names none.
        NamedVars::VarContainer online;
        (void)ParameterReader(online).GetOperatingSystem(computer, system);
      } else if (!(system = computer->GetOSManagerImpl().GetOperatingSystemImpl(systemId))) {
        Error::Throw(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound, Common::Msg(Messages::kOperatingSystemNotFound));
      }
      if (!system)
        return WrapOperationError(
            COMMON_LINE_TAG, kSetPath, kSetPathMessage,
            MakeOperationError(COMMON_LINE_TAG, Codes::kOperatingSystemNotFound, Messages::kOperatingSystemNotFound));
      const std::set<MountPoint> points = RequestedSet(GetParameters(), system->GetMountPoints(*portion));
      Progress(50);
      system->SetMountPoints(*portion, points);
      Progress(100);
      return Common::Error();
    } catch (const Common::Error& error) {
      return WrapOperationError(COMMON_LINE_TAG, kSetPath, kSetPathMessage, error);
    }
  }
};

class StrategyVirtual : public StrategyBase {
 public:
  using StrategyBase::StrategyBase;
  Common::Error Apply() override { return Common::Error(); }
};

std::u16string PathText(const NamedVars::VarContainer& parameters, uint32_t ending) {
  return PortionOperationText(Subjects::kSetVolumePath, PortionIntros::kForPortion, parameters, ending, u"---");
}

}  // namespace

SetVolumePathImpl::SetVolumePathImpl(StageReal& stage, const NamedVars::VarContainer& parameters, Observer* observer)
    : SetVolumePathImpl(AsStage(stage), parameters, observer, kRealStageKind) {}

SetVolumePathImpl::SetVolumePathImpl(StageVirtual& stage, const NamedVars::VarContainer& parameters,
                                     Observer* observer)
    : SetVolumePathImpl(AsStage(stage), parameters, observer, kVirtualStageKind) {}

SetVolumePathImpl::SetVolumePathImpl(StageImpl& stage, const NamedVars::VarContainer& parameters, Observer* observer,
                                     uint32_t stageKind)
    : StrategyOperation(stage, parameters, stageKind, observer) {
  Install<StrategyReal, StrategyVirtual>(stage);
}

uint64_t SetVolumePathImpl::GetEstimate() { return HostHasWindows() ? 5 : 0; }

Common::Error SetVolumePathImpl::CheckParameters(NamedVars::VarContainer& parameters) {
  ParameterReader reader(parameters);
  WiseObject<ComputerImpl> computer;
  Common::Error read = reader.GetComputer(GetStage(), computer);
  WiseObject<OperatingSystemImpl> system;
  if (read.Code() == 0) read = reader.GetOperatingSystem(computer, system);
  if (read.Code() != 0) return WrapOperationError(COMMON_LINE_TAG, kSetPath, kSetPathMessage, read);
  const InternalID id = parameters.GetRequired(OperationVars::PortionID);
  const WiseObject<PortionImpl> portion = computer->FindPortionById(id).Lock();
  if (!portion)
    return WrapOperationError(COMMON_LINE_TAG, kSetPath, kSetPathMessage,
                              MakeOperationError(COMMON_LINE_TAG, kPartitionGone, kPartitionGoneMessage));
  const std::set<MountPoint> used = system->GetUsedMountPoints();
  const std::set<MountPoint> present = system->GetMountPoints(*portion);
  const std::set<MountPoint> requested = RequestedSet(parameters, present);
  std::set<MountPoint> added;
  std::set_difference(requested.begin(), requested.end(), present.begin(), present.end(),
                      std::inserter(added, added.end()));
  for (const MountPoint& point : added) {
    if (!IsAcceptablePath(point))
      return WrapOperationError(
          COMMON_LINE_TAG, kSetPath, kSetPathMessage,
          MakeOperationError(COMMON_LINE_TAG, Codes::kInvalidParameter, Messages::kInvalidParameter));
    if (used.count(point) != 0) return MakeOperationError(COMMON_LINE_TAG, kSetPath, kSetPathMessage);
  }
  return Common::Error();
}

std::u16string SetVolumePathImpl::GetStartedText() { return PathText(GetStrategy().GetParameters(), TextEndings::kStarted); }
std::u16string SetVolumePathImpl::GetCompletedText() {
  return PathText(GetStrategy().GetParameters(), TextEndings::kCompleted);
}
std::u16string SetVolumePathImpl::GetFailedText() { return PathText(GetStrategy().GetParameters(), TextEndings::kFailed); }

}  // namespace Operations
}  // namespace Fdisk
