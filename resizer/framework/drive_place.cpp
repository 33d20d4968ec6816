#include "resizer/framework/drive_place.h"

namespace resizer {

DrivePlace::DrivePlace(const Fdisk::SimpleDisk* drive, uint64_t start, uint64_t sectors) {
  if (drive == nullptr) {
    begin_ = start;
    end_ = start + sectors;
    return;
  }
  const uint32_t size = drive->GetSectorSize();
  origin_ = drive->GetOrigin().Shifted(start, size);
  begin_ = origin_.byte;
  end_ = begin_ + sectors * size;
}

}  // namespace resizer
