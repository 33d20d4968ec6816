#pragma once
// The local Linux machine as a platform computer: its disks come from the
// device table, and the snapshot driver's events tell its observers that
// they may have changed.
#include <memory>

#include "engine/platform/platform_computer.h"

struct frostap_message;

namespace Fdisk {
namespace Platform {

class LinuxComputer : public CommonComputer {
 public:
  // Registers for the snapshot driver's events and becomes the computer
  // those events go to.
  LinuxComputer();
  ~LinuxComputer() override;

  static std::unique_ptr<LinuxComputer> Create();

  bool IsRebootRequired() const override;
  WiseObject<VirtualVolumeCreator> CreateVirtualVolumeCreator() override;
  WiseObject<MountPointManager> GetMountPointManager() const override { return mountPoints_; }
  bool HasMountPointManager() const override { return true; }
  OSDescription GetCurrentOS() const override;

  // The snapshot driver's callback: types 1, 3 and 4 tell the observers of
  // the dispatcher's computer.
  static void OnSnapshotEvents(const frostap_message* messages, void* context);

 protected:
  // Every readable whole disk of the device table, in table order.
  Common::Error BuildDisks() override;

 private:
  WiseObject<MountPointManager> mountPoints_;
};

}  // namespace Platform
}  // namespace Fdisk
