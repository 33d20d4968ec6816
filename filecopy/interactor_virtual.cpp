// The virtual interactor: the real one's walk and decisions, with handlers
// that only count and free-space answers that follow what it counted.
#include <algorithm>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "filecopy/interactor_handlers.h"

namespace Fdisk {
namespace Files {
void InteractorVirtual::TakeCounters(const CopyJob& job) {
  chunkProgress_ = job.chunkProgress;
  moved_ = job.moved;
  pending_ = job.pending;
}

void InteractorVirtual::GiveCounters(CopyJob& job) const {
  job.chunkProgress = chunkProgress_;
  job.moved = moved_;
  job.pending = pending_;
}

// The counts live in the members during the walk and go back to the job last; an exception that
// leaves the base call skips that hand-back.
void InteractorVirtual::Copy(CopyJob& job, ProgressObserver* observer, uint64_t total) {
  TakeCounters(job);
  InteractorImpl::Copy(job, observer, total);
  GiveCounters(job);
}

void InteractorVirtual::Move(CopyJob& job, ProgressObserver* observer, uint64_t total) {
  TakeCounters(job);
  InteractorImpl::Move(job, observer, total);
  GiveCounters(job);
}

TreeSize InteractorVirtual::Estimate(CopyJob& job) {
  TreeSize size = InteractorImpl::Estimate(job);
  // Read from the job, since only Copy and Move load the members: 100 MiB estimated with 30 moved
  // and 3 pending gives 73.
  size.bytes = size.bytes - job.moved + job.pending;
  return size;
}

bool InteractorVirtual::HandleDirectory() { return IsDirectoryType(SourceKind()); }

bool InteractorVirtual::HandleHardLink(IncrementalProgressObserver&) {
  const WiseObject<i_dir::iterator> entry = SourceEntry();
  if (IsDirectoryType(static_cast<int32_t>(entry->GetFileType()))) return false;
  const auto found = job_.hardLinks.find(static_cast<int64_t>(entry->GetFileId()));
  if (found == job_.hardLinks.end() || found->second.seen == 0) return false;
  // A recorded name means the file was already met under it, so this entry is taken; the first
  // name met is recorded below and answered with false, which leaves the entry untaken.
  if (!found->second.name.empty()) return true;
  found->second.name = targetPath_;
  return false;
}

bool InteractorVirtual::HandleLink() { return !sourcePath_.empty() && SourceKind() == Kinds::kSymlink; }

uint64_t InteractorVirtual::GetSourceFreeSpace() {
  // Nothing has really moved, so the real figure is corrected: 10 MiB free with 20 moved and 3
  // pending answers 27.
  return moved_ + InteractorImpl::GetSourceFreeSpace() - pending_;
}

uint64_t InteractorVirtual::GetTargetFreeSpace() { return InteractorImpl::GetTargetFreeSpace() - moved_; }

bool InteractorVirtual::HandleFile(IncrementalProgressObserver&) {
  if (sourcePath_.empty() || SourceKind() != Kinds::kRegular) return false;
  CheckSpace();
  if (!job_.specialPath.empty() && job_.specialPath == sourcePath_) {
    if (SourceHasLinksOutside()) Error::Throw(COMMON_LINE_TAG, kNotEnoughSpaceCode, kNotEnoughSpaceText);
    CountSpecial();
    return true;
  }
  CountPlain();
  return true;
}

void InteractorVirtual::CountPlain() {
  const uint64_t size = MeasureSource();
  remaining_ = size;
  Progress(size, 0);
  uint64_t done = 0;
  // A 17 MiB file counts up as 7, 14, 17; an empty one skips the loop.
  while (remaining_ > 0) {
    const uint64_t chunk = std::min<uint64_t>(remaining_, kChunkBytes);
    done += chunk;
    remaining_ -= chunk;
    Progress(MeasureSource(), done);
  }
  moved_ += done;
}

// Counts one file over several calls, resuming from chunkProgress_. For 17 MiB the head is 3: a
// first call with a deficit of 10 has remaining_ at 20, counts the head and one chunk and stops at
// 10; the next, with no deficit, starts with remaining_ at 10 and counts one chunk to reach 17.
void InteractorVirtual::CountSpecial() {
  const uint64_t size = MeasureSource();
  const uint64_t head = size % kChunkBytes;
  const uint64_t previous = chunkProgress_;
  remaining_ = head + size - previous;
  const uint64_t total = previous == 0 ? remaining_ : remaining_ + previous - head;
  Progress(total, previous);
  uint64_t done = previous;
  if (previous == 0) {
    if (static_cast<int64_t>(head) > static_cast<int64_t>(remaining_ - deficit_))
      throw StatusException{StatusException::kNeedsRoom};
    pending_ = head;
    Progress(total, head);
    done = head;
  }
  // Signed, so that a deficit above remaining_ comes out negative and counts no chunk instead of
  // wrapping to a huge room.
  const int64_t room = static_cast<int64_t>(remaining_ - deficit_);
  if (room >= static_cast<int64_t>(kChunkBytes)) {
    const uint64_t chunks = static_cast<uint64_t>(room) / kChunkBytes;
    for (uint64_t i = 0; i < chunks; ++i) {
      done += kChunkBytes;
      remaining_ -= kChunkBytes;
      Progress(total, done);
    }
  }
  moved_ += done;
  chunkProgress_ = done;
  // In that second call remaining_ ends at 3, the size of the head, and pending_ is cleared.
  if (remaining_ == head) pending_ = 0;
}

}  // namespace Files
}  // namespace Fdisk
