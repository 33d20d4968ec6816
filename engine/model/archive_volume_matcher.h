#pragma once
// Which partition the drivers found over an archive's stored sectors a
// volume record was backed up from.
#include "engine/model/archive_volume_record.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {

// Whether `record` describes the partition at `location` (its innermost
// kind): a table entry by its start and the fields its scheme records, a
// dynamic volume or an md array by its identifier alone, a whole disk
// always, anything else never. A live md array or a missing member cannot
// be told apart from a record yet: 0x100401.
bool ArchiveVolumeMatches(const ArchiveVolumeRecord& record, const PS::Location& location);

}  // namespace Fdisk
