#pragma once
// Where the engine keeps the resume records of its data-moving changes:
// the folder the component was given, else the one CORVANE_STATE_DIR names,
// else Common::Resume::kDefaultFolder. A change on a disk that a complete
// record of that folder still names is refused until the record has been
// replayed.
#include <string>
#include <vector>

#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Resume {

namespace Codes {
// The folder cannot be made, or is not one only this user may write.
constexpr uint32_t kUnsafeFolder = 0x10CA03;
// A complete record of an interrupted change names the disk.
constexpr uint32_t kPendingRecord = 0x10CA04;
}  // namespace Codes

namespace Messages {
constexpr uint32_t kUnsafeFolder = 7822;
constexpr uint32_t kPendingRecord = 7823;
}  // namespace Messages

// Empty: back to the environment and the default.
void SetFolder(const std::string& folder);
std::string GetFolder();

// Makes the folder (mode 0700) when it is missing. A folder that is not a
// directory owned by this user, or that others may write, is refused: the
// records in it say what is written to whole disks. Throws.
void PrepareFolder(const std::string& folder);

// The complete records of the folder that name `storage` among their
// disks, by path. Records that cannot be read name nothing. With `device`
// (the disk at `storage`), a record of that disk alone whose replay would
// change nothing on it is finished (a cut brought it back after its
// change): it is removed and not answered. The folder's flush begins first
// and holds before anything more is written to a disk (the gate waits for
// it), so that no record a change was let through for comes back after a
// cut over what it writes; a flush that fails fails that write.
std::vector<std::string> PendingRecordsFor(const std::string& folder, const SectorOrigin& storage,
                                           SimpleDisk* device = nullptr);

}  // namespace Resume
}  // namespace Fdisk
