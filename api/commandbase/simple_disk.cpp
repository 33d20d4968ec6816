#include "api/commandbase/simple_disk.h"

namespace Zoapi {

SimpleDisk::SimpleDisk(const Fdisk::WiseObject<Fdisk::SimpleDisk>& disk) : disk_(disk) {
  const Fdisk::Locus* locus = disk_->GetMaxLocus();
  SetGeometry(disk_->GetSectorSize(), disk_->GetMaxAbsSector(), locus != nullptr ? *locus : Fdisk::Locus{63, 15, 0});
}

}  // namespace Zoapi
