/*
 * Works in two passes over one copy of the device table: the first collects the device ids for the
 * registry to look up, the second writes or erases each device's number.
 */
#include "engine/operations/device_order_numbers.h"

#include <map>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/operations/opened_objects.h"
#include "engine/operations/operation.h"

namespace Fdisk {
namespace Operations {

Common::Error NumberDevices(OpenOperationImpl& operation, const WiseObject<ComputerImpl>& computer) {
  const auto devices = computer->GetDevices();
  std::map<InternalID, int32_t> places;
  // Each id starts at -1, meaning not found. An expired device is skipped here and reported by the
  // second pass.
  for (const auto& entry : devices)
    if (const WiseObject<DeviceImpl> device = entry.second.Lock()) places.emplace(Registry::ToInternalID(device->GetHandle()), -1);
  operation.GetOpenState().GetCurrentRegistry().FindFirstPlaces(places);

  for (const auto& entry : devices) {
    const WiseObject<DeviceImpl> device = entry.second.Lock();
    if (!device) return Error(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
    NamedVars::VarContainer& properties = device->GetProperties();
    const auto found = places.find(Registry::ToInternalID(device->GetHandle()));
    // Zero is a valid place. If the lookup leaves A at 0, B at -1 and C at 4, A and C get those
    // numbers and B loses its own.
    if (found != places.end() && found->second >= 0) {
      // A read-only number is the caller's to keep; Set leaves it alone.
      (void)properties.Set(ComputerOpenKeys::kDeviceOrderNumber, found->second);
    } else {
      properties.Erase(ComputerOpenKeys::kDeviceOrderNumber.name);
    }
  }
  return Common::NoError;
}

}  // namespace Operations
}  // namespace Fdisk
