#pragma once
// The policy of the real stage: reads go through the device's shared cache,
// and format, copy, resize and relabel are written to the device through
// the resizer, under the cache's exclusive lock, leaving cache and holder
// with the same record.
#include "engine/core/base/wise_ptr.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/io_provider.h"
#include "engine/fs/shared_caching_check_policy.h"

namespace Fdisk {

class SimpleDisk;

namespace FS {

class OperationPolicy::Real : public OperationPolicy::Wrapper {
 public:
  class Impl;
  explicit Real(const WiseObject<IOProvider>& provider);
  // A Real::Impl, or the null policy when the provider has no usable disk.
  static WiseObject<OperationPolicy> CreateImpl(const WiseObject<IOProvider>& provider);
};

class OperationPolicy::Real::Impl : public OperationPolicy {
 public:
  explicit Impl(const WiseObject<IOProvider>& provider);

  void Read(ReadRequest& request) override;
  void Format(FormatRequest& request) override;
  void Resize(ResizeRequest& request) override;
  void SetLabel(FormatRequest& request) override;
  void Invalidate() override;
  WiseObject<OperationPolicy> CreateVirtual() override;
  WiseObject<LockTarget> GetLockTarget() override;

  const WiseObject<SharedCachingCheckPolicy>& GetCheckPolicy() const noexcept { return check_; }

 private:
  // The provider's disk seen so that its sector offset + k is sector k of
  // the provider's disk.
  struct Window {
    WiseObject<SimpleDisk> disk;
    uint64_t offset = 0;
    uint64_t count = 0;
  };
  Window OpenDisk(uint32_t mode);
  // Under the exclusive lock.
  void Keep(Information& written, Information& holderRecord);

  WiseObject<IOProvider> provider_;
  WiseObject<SharedCachingCheckPolicy> check_;
};

WiseObject<Holder> CreateRealHolder(const WiseObject<IOProvider>& provider, const SectorRange& range);

}  // namespace FS
}  // namespace Fdisk
