#pragma once
// The model's ways into a device's sectors and a volume's or system's
// files. The disk provider is complete; the volume and system providers are
// interfaces here, implemented by the back-searching providers of the view.
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <string>

#include "api/model/model_fwd.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class Device;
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

class OSMountProvider {
 public:
  virtual ~OSMountProvider() = default;
  virtual boost::shared_ptr<rio_dir> OpenDirectory(const std::u16string& path, uint32_t mode, uint32_t argument) = 0;
};

}  // namespace Zoapi
