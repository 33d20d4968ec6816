#include "engine/operations/device_order_numbers.h"

#include <list>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/operations/operation.h"

namespace Fdisk {
namespace Operations {

Common::Error NumberDevices(OpenOperationImpl& operation, const WiseObject<ComputerImpl>& computer) {
  const auto devices = computer->GetDevices();
  for (const auto& entry : devices) {
    const WiseObject<DeviceImpl> device = entry.second.Lock();
    if (!device) return Error(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
    // Asked per device: the record is the operation's, not a snapshot.
    const std::list<ObjectHandle> opened = operation.GetOpenedHandles();
    const InternalID id = Registry::ToInternalID(device->GetHandle());
    int32_t position = 0;
    bool found = false;
    for (const ObjectHandle& handle : opened) {
      if (Registry::ToInternalID(handle) == id) {
        found = true;
        break;
      }
      ++position;
    }
    NamedVars::VarContainer& properties = device->GetProperties();
    if (found) {
      // A read-only number is the caller's to keep; Set leaves it alone.
      (void)properties.Set(ComputerOpenKeys::kDeviceOrderNumber, position);
    } else {
      properties.Erase(ComputerOpenKeys::kDeviceOrderNumber.name);
    }
  }
  return Common::NoError;
}

}  // namespace Operations
}  // namespace Fdisk
