#pragma once
// The whole-device restore: an archive's disk written onto a target disk
// by the host's reader, the geometry checked before the first write. The
// body lies with the restore operation's, in restore.cpp.
#include <cstdint>

#include "common/error.h"
#include "engine/model/backup_image_reader.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Operations {

class Observer;

// Refused before anything is written: sector sizes or highest heads that
// differ, 0x103026; fewer cylinders, or fewer sectors than the source's (a
// target with fewer sectors per track would take a partial image),
// 0x103003. Then event 11, progress 0/100, the reader's restore of
// `record` onto `target` reporting to `observer` (may be null), and 100/100.
// The reader's failure comes back wrapped in 0x10301E.
Common::Error RestoreDeviceImage(BackupImageReader& reader, uint32_t record, SimpleDisk& source, SimpleDisk& target,
                                 Observer* observer);
// The refusals alone, which a restore queued on a virtual stage answers
// too; no error when `target` takes `source`.
Common::Error CheckRestoreGeometry(SimpleDisk& source, SimpleDisk& target);

}  // namespace Operations
}  // namespace Fdisk
