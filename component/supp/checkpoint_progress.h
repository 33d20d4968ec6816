#pragma once
// The payload of the commit's progress records: which checkpoint of the
// commit is being carried out and how far it got, as one XML packet.
#include <cstdint>

#include "common/progress.h"
#include "component/packets/view.h"

namespace DiskManagementEx {

struct CheckpointProgress {
  uint32_t number = 0;
  uint32_t total = 0;
  uint32_t percent = 0;
  Optional<Checkpoint> checkpoint;
};

// Replaces the record's payload with "TagCheckpointNo", "TagCheckpointTotal",
// "TagCheckpointPercentDone" and "TagCheckpoint" (the optional checkpoint).
// A failure is thrown and leaves the record as it was.
void SerializeCheckpointProgress(Core::ProgressRecord& record, const CheckpointProgress& progress);

}  // namespace DiskManagementEx
