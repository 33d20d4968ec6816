#pragma once
// The EFI system partition the UEFI activation installs the loader on: the
// first primary partition of the computer (any GPT entry, a primary MBR
// one) with a FAT16 or FAT32 file system; its type is not looked at.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/partition_walkers.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace LoaderActivator {

constexpr uint32_t kNoEspForActivation = 0x5F0026;

class FindEfiSystemPartitionFunctorForUefiActivation : public qir::FindEfiSystemPartitionFunctor {
 public:
  uint32_t OnPartitionFound(const boost::shared_ptr<qir::partition_info>& partition) override;
  const boost::shared_ptr<qir::partition_info>& Found() const { return found_; }

 private:
  boost::shared_ptr<qir::partition_info> found_;
};

// 0x5F0026 when none qualifies; a walk error comes back as it is and
// leaves `found` alone.
Common::Error FindEspForUefiActivation(const boost::shared_ptr<qir::computer_info>& computer,
                                       boost::shared_ptr<qir::partition_info>& found);

}  // namespace LoaderActivator
