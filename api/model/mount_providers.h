#pragma once
// The model's ways into a device's sectors and a volume's or system's
// files. The engine does the work (its mounter and the sector access of
// portions and devices); the providers only find the engine object to hand
// over, and refuse a client path that climbs with "..".
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <string>

#include "api/model/model_fwd.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class Device;
class OperatingSystem;
}  // namespace Fdisk

namespace Zoapi {

// Sector access to a fixed disk through a strong reference to the engine
// device.
class DiskSimpleDiskProvider {
 public:
  explicit DiskSimpleDiskProvider(const Fdisk::WiseObject<Fdisk::Device>& device) : device_(device) {}
  virtual ~DiskSimpleDiskProvider() = default;
  // Mode 0: read-only without the device lock; mode 1: full access under it.
  // A mode or device that yields no sector device gives an empty pointer.
  virtual boost::shared_ptr<SimpleDisk> GetSimpleDisk(uint32_t mode);

 private:
  Fdisk::WiseObject<Fdisk::Device> device_;
};

class VolumeMountProvider {
 public:
  virtual ~VolumeMountProvider() = default;
  virtual boost::shared_ptr<rio_dir> Mount(uint32_t mode, uint32_t argument) = 0;
  virtual boost::shared_ptr<rio_dir> OpenDirectory(const std::u16string& path, uint32_t mode, uint32_t argument) = 0;
  virtual boost::shared_ptr<SimpleDisk> GetSimpleDisk(uint32_t mode) = 0;
  void SetOwner(const boost::weak_ptr<Volume>& owner) { owner_ = owner; }
  boost::shared_ptr<Volume> GetOwner() const { return owner_.lock(); }

 private:
  boost::weak_ptr<Volume> owner_;
};

// The volume's provider for views whose volumes may come from queued
// commands: every request follows the volume back through the view's
// stored commands to the state right after its load and takes the engine
// portion from there; nothing is kept between requests.
class BackSearchVolumeMountProvider : public VolumeMountProvider {
 public:
  // Through the process-wide mounter; its errors pass through.
  boost::shared_ptr<rio_dir> Mount(uint32_t mode, uint32_t argument) override;
  // Null when the root has no such directory.
  boost::shared_ptr<rio_dir> OpenDirectory(const std::u16string& path, uint32_t mode, uint32_t argument) override;
  // Mode 0 read-only, 1 read-write; no sector access is 0x360002.
  boost::shared_ptr<SimpleDisk> GetSimpleDisk(uint32_t mode) override;
};

// An operating system's directories by the paths that system sees.
class OSMountProvider {
 public:
  explicit OSMountProvider(const Fdisk::WeakObject<Fdisk::OperatingSystem>& system) : system_(system) {}
  virtual ~OSMountProvider() = default;
  // An expired system is 0x360002 before the mounter is asked.
  virtual boost::shared_ptr<rio_dir> OpenDirectory(const std::u16string& path, uint32_t mode, uint32_t argument);

 private:
  Fdisk::WeakObject<Fdisk::OperatingSystem> system_;
};

// 0x104007 "An invalid directory path." for a path with a ".." component.
void CheckClientPath(const std::u16string& path);

}  // namespace Zoapi
