#pragma once
// How the two copies of a GPT disk's table stand to each other, read from
// the disk's own sectors with the engine's rules (the view does not carry
// it): a sound primary is the one in use, beside whatever the backup holds;
// the backup only when the primary fails its checks. The engine's next
// write of that table puts both copies down whole from the one in use.
// Read only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostlibs/host/view_records.h"

namespace Host {

enum class GptCopies {
  kUnread,          // no sound copy, or the disk could not be read
  kAgree,
  kDiffer,          // both sound, not alike: the primary is in use
  kPrimaryDamaged,  // the backup is in use
  kBackupDamaged,   // the primary is in use
};

// The copies of the GPT on the disk or image at `path`.
GptCopies ReadGptCopies(const std::string& path, uint64_t sectorSize);

// The view's line for disk `number` ("disk 0: ..."), "" when the copies
// agree or were not read.
std::string GptCopiesLine(size_t number, GptCopies copies);

// The lines of every GPT disk of the listing whose copies do not agree.
std::string GptCopiesNotes(const std::vector<DiskListing>& disks);

}  // namespace Host
