#pragma once
// The policy of a virtual stage: reads come from a check policy, and a
// format, copy, resize or relabel only plans, after which the holder reads
// its plan. Also the free-space check every resize runs first, and the
// holder factories of the virtual stage.
#include <cstdint>

#include "engine/core/base/wise_ptr.h"
#include "engine/fs/check_policy.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/io_provider.h"

namespace Fdisk {
namespace FS {

// The device a virtual policy pretends to work on; sector size 0 means none.
struct DeviceDescription {
  uint32_t sectorSize = 0;
  uint64_t count = 0;
};

// The provider's disk, opened to look: 0x10047F when there is none.
DeviceDescription DescribeDevice(const WiseObject<IOProvider>& provider);
DeviceDescription DescribeDevice(const resizer::PartitionInformation& info);

class OperationPolicy::Virtual : public OperationPolicy::Wrapper {
 public:
  class Impl;
  // Over a planned empty device.
  explicit Virtual(const DeviceDescription& device);
  Virtual(const DeviceDescription& device, const WiseObject<ThreadSafeCheckPolicy>& check);
};

class OperationPolicy::Virtual::Impl : public OperationPolicy {
 public:
  Impl(const DeviceDescription& device, const WiseObject<ThreadSafeCheckPolicy>& check)
      : check_(check), device_(device) {}

  void Read(ReadRequest& request) override;
  void Format(FormatRequest& request) override;
  void Resize(ResizeRequest& request) override;
  void SetLabel(FormatRequest& request) override;
  void Invalidate() override {}
  WiseObject<OperationPolicy> CreateVirtual() override;
  WiseObject<LockTarget> GetLockTarget() override;

 private:
  void CheckDevice() const;
  void SetPlan(const Information& plan, Information& holderRecord);

  WiseObject<ThreadSafeCheckPolicy> check_;
  DeviceDescription device_;
};

WiseObject<Holder> CreateVirtualHolder(const DeviceDescription& device, const SectorRange& range);
// A holder that reads `info` at level 3 without a resizer call.
WiseObject<Holder> CreatePreCheckedHolder(const resizer::PartitionInformation& info, const SectorRange& range);

// Throws the resizer's planning error, or 0x10303A when `target` is smaller
// than the smallest size the source can take.
void CheckFreeSpace(const resizer::PartitionInformation& target, const resizer::PartitionInformation& source,
                    const resizer::OperationParameters& parameters);

// A kind whose processor cannot rebuild a volume still moves or copies at
// its own length: its sectors go over unchanged (the raw mover points the
// boot sector's hidden sectors at the new place) and the record keeps the
// kind. Any other change to such a kind throws the processor's refusal,
// so that a plan stops before the table is written for it.
void ChooseResizeKind(resizer::OperationParameters& parameters, const resizer::PartitionInformation& source,
                      uint64_t targetSize);

}  // namespace FS
}  // namespace Fdisk
