#pragma once
// The aligners the disk-group database places extents with. The driver
// wraps the alignment policy of each request in one of three adapters, by
// the kind of change: new extents, extents that grow, extents that shrink.
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/ps_aligner.h"
#include "engine/schemes/ps_aligner_factory.h"

namespace Fdisk {

class AlignerFactory {
 public:
  virtual ~AlignerFactory() = default;
  // The aligner for extents on `disk`.
  virtual WiseObject<PSAligner> CreateAligner(const SimpleDisk& disk) const = 0;

 protected:
  AlignerFactory() = default;
  AlignerFactory(const AlignerFactory&) = delete;
  AlignerFactory& operator=(const AlignerFactory&) = delete;
};

// The policy's aligner for new partitions: its LBA aligner.
WiseObject<PSAligner> MakeCreateAligner(const PSAlignerFactory& policy, const SimpleDisk& disk);
// The policy's aligner for resizing: 1 MiB steps.
WiseObject<PSAligner> MakeResizeAligner(const PSAlignerFactory& policy, const SimpleDisk& disk);

// New volumes, mirrors and RAID-5 columns.
WiseObject<AlignerFactory> MakeCreateAlignerFactory(const WiseObject<PSAlignerFactory>& policy);
// Added mirrors and grown volumes.
WiseObject<AlignerFactory> MakeGrowAlignerFactory(const WiseObject<PSAlignerFactory>& policy);
// Shrunk volumes.
WiseObject<AlignerFactory> MakeShrinkAlignerFactory(const WiseObject<PSAlignerFactory>& policy);

}  // namespace Fdisk
