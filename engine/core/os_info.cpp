#include "engine/core/os_info.h"

#include "common/text.h"
#include "engine/core/base/handle_registry.h"
#include "engine/model/computer.h"

namespace Fdisk {
namespace {

std::u16string LowerOrAsGiven(const std::u16string& text) {
  std::u16string lowered = text;
  return Common::ToLower(lowered) ? lowered : text;
}

OSLocation WithLoweredFolder(const OSLocation& location) {
  OSLocation copy = location;
  copy.path = LowerOrAsGiven(location.path);
  return copy;
}

}  // namespace

OperatingSystemInfo::OperatingSystemInfo(const std::u16string& name, const OSLocation& location,
                                         uint32_t number1, uint32_t osKindCode,
                                         const std::list<std::u16string>& texts, bool bootableMedia,
                                         const DisksOnline& disksOnline)
    : name_(name),
      location_(WithLoweredFolder(location)),
      number1_(number1),
      primaryDynamicGroupId_(),
      osKindCode_(osKindCode),
      texts_(texts),
      bootableMedia_(bootableMedia),
      disksOnline_(disksOnline) {
  if (bootableMedia_) version_.capabilities = kBootableMediaCapabilities;
}

InternalID OperatingSystemInfo::GetSpaceId() const { return Registry::ToInternalID(location_.portion); }

void OperatingSystemInfo::SetSpaceId(InternalID space) { location_.portion = Registry::ToObjectHandle(space); }

bool OperatingSystemInfo::IsDiskOnline(InternalID device) const {
  auto it = disksOnline_.find(device);
  return it == disksOnline_.end() ? true : it->second;
}

void OperatingSystemInfo::FillDisksOnline(const ComputerImpl& computer) {
  disksOnline_.clear();
  for (const auto& entry : computer.GetDevices()) {
    const WiseObject<DeviceImpl> device(entry.second);
    disksOnline_[device->GetId()] = device->IsOnline();
  }
}

OSLocation MakeOSLocation(InternalID space, const std::u16string& rootFolder) {
  return OSLocation(ObjectHandle(), Registry::ToObjectHandle(space), rootFolder);
}

}  // namespace Fdisk
