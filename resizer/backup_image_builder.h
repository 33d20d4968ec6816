#pragma once
// The writer of images, as the engine drives it: the host's backup archive
// and the resizer's clone transmitter take the same calls. One image is
// added per source volume; nothing is read until the commit.
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "resizer/partition_information.h"

class ResizerCallback;

namespace Fdisk {
class SnapshotVolume;
struct ExtraParams;
}  // namespace Fdisk

class BackupImageBuilder {
 public:
  // The builder's commit phases: 0 begins a commit, 1 ends it.
  class CommitCallback {
   public:
    virtual ~CommitCallback() = default;
    virtual void OnCommit(int32_t phase, uint32_t id) = 0;
  };

  virtual ~BackupImageBuilder() = default;

  // One more image, read from `snapshot` (the builder's from now on; may be
  // empty where the commit never streams). `description` is the volume's
  // scheme record; `flag` is kept for the archive's use.
  virtual void AddSnapshotImage(uint32_t tag, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                                const resizer::PartitionInformation& information,
                                const Fdisk::ExtraParams& description, bool flag) = 0;
  // Streams every image added; every failure is the answer, none is thrown.
  virtual Common::Error Commit(const volatile bool* cancel, CommitCallback* callback, ResizerCallback* progress) = 0;
};
