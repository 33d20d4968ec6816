#pragma once
// The loaders of one operating-system record and one disk-group record (with
// its spaces and disks) from the API's objects, as the computer builder calls
// them: the facade's record loaders unless others are installed (tests
// install stand-ins).
#include <atomic>

#include <boost/shared_ptr.hpp>

#include "api/model/disk_group.h"
#include "api/model/operating_system.h"
#include "component/packets/disk_layout.h"

namespace DiskManagementEx {

class ComputerRecordLoaders {
 public:
  virtual ~ComputerRecordLoaders() = default;

  // `computer` is the record being built; failures are thrown as
  // Common::Error.
  virtual boost::shared_ptr<OperatingSystem> LoadOperatingSystem(
      const boost::shared_ptr<const Zoapi::OperatingSystem>& system, const boost::shared_ptr<Computer>& computer) const = 0;
  virtual boost::shared_ptr<DiskGroup> LoadDiskGroup(const boost::shared_ptr<const Zoapi::DiskGroup>& group,
                                                     const boost::shared_ptr<Computer>& computer) const = 0;

  // The installed loaders, or the facade's when none are.
  static const ComputerRecordLoaders& Installed();
  // Installs `loaders`, which must outlive their use; null removes them.
  static void Install(const ComputerRecordLoaders* loaders) noexcept { Slot().store(loaders); }

 private:
  static std::atomic<const ComputerRecordLoaders*>& Slot() noexcept {
    static std::atomic<const ComputerRecordLoaders*> slot{nullptr};
    return slot;
  }
};

}  // namespace DiskManagementEx
