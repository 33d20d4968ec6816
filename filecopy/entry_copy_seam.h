#pragma once
// The copy of one directory entry between two file trees with its metadata,
// behind one function so that the walks need not know how entries travel.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/file.h"

namespace Fdisk {
namespace Files {

// Producer flag: the entry's metadata only, no data.
constexpr uint32_t kCopyWithoutData = 4;

// Builds the entry `id` names in `source` (null: `source` itself) under
// `name` in `target` through the entry copy's stream: a directory, a
// symbolic link or a regular file with its data unless kCopyWithoutData,
// then everything of its metadata the target keeps. A directory that
// exists already keeps its entries and takes the metadata. Answers the
// failure.
// A `worker` runs the producer, so that many entries share one thread.
class ProducerWorker;
Common::Error CopyEntryWithMetadata(rio_dir& source, const file_identifier* id, rio_dir& target,
                                    const std::u16string& name, uint32_t producerFlags,
                                    ProducerWorker* worker = nullptr);

}  // namespace Files
}  // namespace Fdisk
