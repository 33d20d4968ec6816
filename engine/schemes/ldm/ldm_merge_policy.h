#pragma once
// Whether a grown volume's neighbouring sub-disks become one record: the
// newer Windows releases join a new extent to the one it continues on the
// same disk, the older ones keep both.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ldm/ldm_record.h"

namespace Fdisk {

class LdmDgAccess;

class VolumeSubdisksMerger {
 public:
  virtual ~VolumeSubdisksMerger();
  virtual Common::Error Merge(const WiseObject<LdmRecord>& volume) = 0;
};

class NoneVolumeSubdisksMerger : public VolumeSubdisksMerger {
 public:
  Common::Error Merge(const WiseObject<LdmRecord>& volume) override;
};

class VistaVolumeSubdisksMerger : public VolumeSubdisksMerger {
 public:
  // Keeps the group alive for as long as the merger lives.
  explicit VistaVolumeSubdisksMerger(const WiseObject<LdmDgAccess>& group);
  // Refusals of the group come back as the result; 0x10047F is thrown for a
  // record of the wrong kind.
  Common::Error Merge(const WiseObject<LdmRecord>& volume) override;

  struct Impl;

 private:
  WiseObject<Impl> impl_;
};

// The merger for a Windows generation: 0 (none known) or above 6 joins,
// 1 to 6 keeps.
WiseObject<VolumeSubdisksMerger> MakeSubdisksMerger(uint32_t windowsGeneration, const WiseObject<LdmDgAccess>& group);

}  // namespace Fdisk
