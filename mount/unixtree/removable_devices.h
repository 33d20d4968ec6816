#pragma once
// The devices of the browse tree's root: one entry per removable drive or
// mountable volume of the device table, each mounted on a private directory
// of its own while it is used.
#include <cstdint>
#include <string>

#include "hostlibs/hallorn/hallorn.h"
#include "mount/unixtree/container_tree.h"
#include "mount/unixtree/mountable.h"

namespace UnixTree {

// The drive kind shown for a device record.
uint32_t ComputeDriveType(const DeviceId& device);

class RemovableDevice : public EntryPoint, public Mountable {
 public:
  RemovableDevice(ContainerDirManager* container, const DeviceId& device);
  ~RemovableDevice() override;

  i_dir* Open(const char16_t* path) override;
  i_dir* OpenRoot() override;
  const std::u16string& GetDisplayName() override { return display_; }
  uint32_t GetFileType() override { return fileType_; }
  bool IsVisible() override { return (device_.Flags & DeviceId::kFlagHidden) == 0; }

  const DeviceId& GetDeviceId() const noexcept { return device_; }
  bool MediaChanged() override;
  bool Mount() override;
  bool PreUnmount() override;
  void Control(void* request) override;
  i_dir* OpenParent() override;
  i_dir::iterator* GetParentIterator() override;

  // The device path of a name below the entry: kept below the device's
  // root whatever ".." and '/' it holds; false when it cannot be converted.
  bool DevicePath(const char16_t* path, std::string& devicePath) const;
  const std::string& DisplayPrefix() const noexcept { return prefix_; }

 private:
  bool MountDirectoryIsOurs();

  DeviceId device_;
  std::u16string display_;
  std::string prefix_;
  uint32_t fileType_;
};

}  // namespace UnixTree
