#pragma once
// What the engine makes of a file-system processor step's result: "Commit is
// required." when the step stopped for pending changes, "Corrupted file
// system." when it failed on a damaged file system, otherwise no error here.
// Callers that must see every failure read the step's error themselves.
#include <cstdint>
#include <type_traits>

#include "common/error.h"

namespace Fdisk {

namespace FsResultCodes {
constexpr uint32_t kCorruptedFileSystem = 0x10040C;
constexpr uint32_t kCommitRequired = 0x10040D;
}  // namespace FsResultCodes
namespace FsResultMessages {
constexpr uint32_t kCommitRequired = 2404;
constexpr uint32_t kCorruptedFileSystem = 2405;
}  // namespace FsResultMessages

// A new 0x10040D error whose reason is the whole step error, when a record
// of code 0x10040D lies anywhere in the step error's chain; else no error.
Common::Error LiftCommitRequired(const Common::Error& stepError);
// LiftCommitRequired first; then a failed step on a damaged file system
// (damaged != 0) gives a new 0x10040C error whose reason is the step error.
Common::Error CheckFileSystemResult(const Common::Error& stepError, uint32_t damaged);
// Contents no driver reads: no kind was found (`fsType` 0), or the kind's
// driver does not read this version of it. A copy carries them as raw
// sectors, as a driver's refusal says nothing of their soundness; a kind a
// driver reads but finds damaged is not among them.
bool ReadByNoDriver(uint32_t fsType, const Common::Error& readError);
// Throws LiftCommitRequired's error as Fdisk::Error.
void ThrowIfCommitRequired(const Common::Error& stepError);

// The same over any result record with the fields `error` and `damaged`
// (the file-system holder's record).
template <class Record, class = decltype(std::declval<const Record&>().error)>
Common::Error LiftCommitRequired(const Record& record) {
  return LiftCommitRequired(static_cast<const Common::Error&>(record.error));
}
template <class Record, class = decltype(std::declval<const Record&>().damaged)>
Common::Error CheckFileSystemResult(const Record& record) {
  return CheckFileSystemResult(static_cast<const Common::Error&>(record.error),
                               static_cast<uint32_t>(record.damaged));
}
template <class Record, class = decltype(std::declval<const Record&>().error)>
void ThrowIfCommitRequired(const Record& record) {
  ThrowIfCommitRequired(static_cast<const Common::Error&>(record.error));
}

}  // namespace Fdisk
