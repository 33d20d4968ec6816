#pragma once
// Volumes that live in the engine's model only: every volume of this
// platform. A copy may follow its source volume while that lives.
#include <cstdint>

#include "engine/core/base/named_vars.h"
#include "engine/platform/platform_computer.h"
#include "engine/platform/volume.h"

namespace Fdisk {

class VolumeVirtual : public Volume {
 public:
  // A device with a real disk's geometry that refuses to move data.
  class FakeSimpleDisk : public SimpleDisk {
   public:
    // Throws 0x101C0C when the device is gone.
    explicit FakeSimpleDisk(const WeakObject<SimpleDisk>& device);
    Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  };

  void Lock(VolumeLockType::ID mode, bool acquire) override;
  WeakObject<SimpleDisk> GetSimpleDisk() const override { return disk_; }
  uint64_t GetNumber() const override;
  Common::Error GetLockers(Lockers& lockers) const override;
  Word GetWord() const override { return Word(); }
  uint32_t GetFlags() const override;
  // "NoPlatformLock" becomes false (a read-only one is left alone).
  void InitProperties() override;

  const NamedVars::VarContainer& GetVars() const noexcept { return vars_; }
  NamedVars::VarContainer& GetVars() noexcept { return vars_; }
  WiseObject<Volume> GetSource() const { return source_.Lock(); }

 protected:
  // Over a fake device with the geometry of `device`.
  VolumeVirtual(const Extents& extents, const WeakObject<SimpleDisk>& device);
  // A copy of `other` over a read-only view of its device.
  explicit VolumeVirtual(const Volume& other);
  // The same, following `other` while it lives.
  explicit VolumeVirtual(const WiseObject<Volume>& other);
  VolumeVirtual(const VolumeVirtual& other) = default;

 private:
  NamedVars::VarContainer vars_;
  WiseObject<SimpleDisk> disk_;
  WeakObject<Volume> source_;
};

namespace Platform {

class VolumeLinuxVirtual : public VolumeVirtual {
 public:
  VolumeLinuxVirtual(const Extents& extents, const WeakObject<SimpleDisk>& device);
  // The copies share the source's id and start from a copy of its
  // properties.
  explicit VolumeLinuxVirtual(const Volume& other);
  explicit VolumeLinuxVirtual(const WiseObject<Volume>& other);

  Volume* Clone() const override;
  // Serves GetVolParams and DismountVolume.
  Common::Error IOCTL(VolumeIoctl& request) override;
  bool SupportsFileSystem(uint32_t fsType) const override;

 private:
  VolumeLinuxVirtual(const VolumeLinuxVirtual& other) = default;
};

class LinuxVirtualVolumeCreator final : public VirtualVolumeCreator {
 public:
  WiseObject<Volume> Create(const std::set<DiskRange>& extents, const WeakObject<SimpleDisk>& device) override;
  WiseObject<Volume> CreateCopy(const Volume& volume) override;
  WiseObject<Volume> CreateFollower(const WiseObject<Volume>& volume) override;
};

class ForeignVirtualVolumeCreator final : public VirtualVolumeCreator {
 public:
  WiseObject<Volume> Create(const std::set<DiskRange>& extents, const WeakObject<SimpleDisk>& device) override {
    return WiseObject<Volume>();
  }
  WiseObject<Volume> CreateCopy(const Volume& volume) override { return WiseObject<Volume>(); }
  WiseObject<Volume> CreateFollower(const WiseObject<Volume>& volume) override { return WiseObject<Volume>(); }
};

}  // namespace Platform
}  // namespace Fdisk
