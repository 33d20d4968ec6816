#pragma once
// The providers the view builder hands its volumes and operating systems.
// The volume's provider keeps no engine object: it is to find the volume's
// origin through the stored commands each time it is asked. Neither the
// mounter nor the object tracking it needs is in the tree yet, so both
// providers refuse the requests they cannot serve.
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "api/model/mount_providers.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class OperatingSystemImpl;
}  // namespace Fdisk

namespace Zoapi {

class BackSearchVolumeMountProvider : public VolumeMountProvider {
 public:
  // 0x360002 once the volume has gone; otherwise 0x360005.
  boost::shared_ptr<rio_dir> Mount(uint32_t mode, uint32_t argument) override;
  boost::shared_ptr<rio_dir> OpenDirectory(const std::u16string& path, uint32_t mode, uint32_t argument) override;
  boost::shared_ptr<SimpleDisk> GetSimpleDisk(uint32_t mode) override;

 private:
  void CheckVolume() const;
};

// The provider of one engine operating system, known only weakly.
class EngineOSMountProvider : public OSMountProvider {
 public:
  explicit EngineOSMountProvider(const Fdisk::WeakObject<Fdisk::OperatingSystemImpl>& system) : system_(system) {}

  // 0x360002 once the engine system has gone; otherwise 0x360005.
  boost::shared_ptr<rio_dir> OpenDirectory(const std::u16string& path, uint32_t mode, uint32_t argument) override;

  void SetOwner(const boost::weak_ptr<OperatingSystem>& owner) { owner_ = owner; }
  boost::shared_ptr<OperatingSystem> GetOwner() const { return owner_.lock(); }

 private:
  Fdisk::WeakObject<Fdisk::OperatingSystemImpl> system_;
  boost::weak_ptr<OperatingSystem> owner_;
};

}  // namespace Zoapi
