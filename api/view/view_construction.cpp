#include "api/view/view_construction.h"

#include "api/model/disk_space_detection.h"

namespace Zoapi {

void BindDeviceSpaces(const boost::shared_ptr<Computer>& computer) {
  for (auto spaces = computer->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    for (auto pieces = spaces.Current()->GetDeviceSpaces(); pieces.IsValid(); pieces.Next()) {
      const boost::shared_ptr<DeviceSpace> piece = pieces.Current();
      piece->SetDevice(FindDiskOfComputer(*computer, piece->GetSymbol()));
    }
  }
}

}  // namespace Zoapi
