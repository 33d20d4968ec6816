// The commit of the clone transmitter: the image header, then snapshot set
// after snapshot set every image's volume header and data packets, with the
// sectors a snapshot must give up early sent ahead of their turn.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/line_tag.h"
#include "resizer/clone/clone_packets.h"
#include "resizer/clone/clone_receiver.h"
#include "resizer/clone/clone_registration.h"
#include "resizer/clone/clone_transmitter.h"
#include "resizer/clone/image_description.h"
#include "resizer/framework/errors.h"

namespace resizer {
namespace {

// Wraps the snapshot volume's own error in a SnapshotError carrying the caller's tag, which the
// catch in RunDriver turns into the returned error.
void CheckSnapshotAnswer(uint64_t tag, const Common::Error& error) {
  if (error.Failed()) throw SnapshotError(tag, error);
}

// Owns memory from posix_memalign, which must go back through free and not delete. A null pointer
// needs no test, since free ignores it.
struct AlignedBuffer {
  void* data = nullptr;
  ~AlignedBuffer() { std::free(data); }
};

}  // namespace

Common::Error CloneStreamTransmitter::Commit(const volatile bool* cancel, CommitCallback* callback,
                                             ResizerCallback* progress) {
  return RunDriver(cancel, callback, progress, false);
}

// Runs the driver just far enough to report each image's tag, after the same ordering step as a
// commit. The result is dropped, so a failure stays silent.
void CloneStreamTransmitter::AnnounceImages(CommitCallback* callback) {
  (void)RunDriver(nullptr, callback, nullptr, true);
}

// Orders the images, queues the image header, then works set by set: take the snapshots, plan,
// bind one buffer, stream. A Common::Error thrown on the way becomes the return value. With
// announceOnly the header, the jobs and the queue are left out.
Common::Error CloneStreamTransmitter::RunDriver(const volatile bool* cancel, CommitCallback* callback,
                                                ResizerCallback* progressCallback, bool announceOnly) {
  const NewHandlerGuard guard;
  try {
    if (images_.empty()) ThrowInternal(COMMON_LINE_TAG, "Internal error: empty list of partitions for cloning");
    // A separate list of plain pointers, because images_ must keep its own sequence: the image
    // header below describes the images in that sequence, not in streaming order.
    std::vector<CloneImage*> order;
    order.reserve(images_.size());
    for (const std::unique_ptr<CloneImage>& image : images_) order.push_back(image.get());

    if (parameters_.SnapshotPreparationCode != 0)
      for (CloneImage* image : order)
        if (image->snapshot) (void)image->snapshot->Control(parameters_.SnapshotPreparationCode);

    // Images of one snapshot set become neighbours; the order within a set
    // and between sets is kept. A stable sort by the place where each key
    // first appears does that in one pass.
    {
      std::unordered_map<uintptr_t, size_t> firstOfKey;
      std::vector<std::pair<size_t, CloneImage*>> keyed;
      keyed.reserve(order.size());
      for (size_t i = 0; i < order.size(); ++i) {
        const uintptr_t key = order[i]->snapshot ? order[i]->snapshot->GetSnapshotSetKey() : 0;
        // emplace leaves an existing entry alone, so a repeated key yields the place of its first
        // appearance. Keys A, B, A get places 0, 1, 0 and sort to A, A, B. Images without a
        // snapshot share key 0.
        keyed.emplace_back(firstOfKey.emplace(key, i).first->second, order[i]);
      }
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const std::pair<size_t, CloneImage*>& a, const std::pair<size_t, CloneImage*>& b) {
                         return a.first < b.first;
                       });
      for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
    }

    if (!announceOnly) {
      for (CloneImage* image : order) {
        if (!image->snapshot) ThrowInternal(COMMON_LINE_TAG, "Internal error: image without snapshot");
        // The stream's group and sector arithmetic is 32-bit: an image it
        // cannot describe is refused before anything is sent.
        const uint64_t sectors = image->snapshot->GetMaxAbsSector() + 1;
        CheckStreamLimit(std::max(std::max(image->information.Size, image->information.FSSize), sectors));
      }
      queue_.Init(parameters_.SendBufferSize + kPacketHeadBytes);
      std::vector<std::vector<uint8_t>> descriptions;
      descriptions.reserve(images_.size());
      for (const std::unique_ptr<CloneImage>& image : images_)
        descriptions.push_back(EncodeImageDescription(image->information, image->description));
      const std::vector<uint8_t> header = EncodeImageHeader(descriptions);
      queue_.Write(header.data(), static_cast<uint32_t>(header.size()));
    }

    uint64_t total = 0;
    for (size_t at = 0; at < order.size();) {
      if (callback != nullptr) callback->OnImage(CommitCallback::kImageStarts, order[at]->tag);
      if (announceOnly) {
        ++at;
        continue;
      }
      // Each candidate is compared with the first image of the set, and the first refusal ends the
      // set. Without sharing, a set is a single image.
      size_t end = at + 1;
      if (parameters_.ShareSnapshots != 0)
        while (end < order.size() && order[at]->snapshot->CanShareSnapshot(*order[end]->snapshot)) ++end;

      std::vector<std::unique_ptr<CloneImageJob>> jobs;
      std::vector<CloneImageJob*> set;
      for (size_t i = at; i < end; ++i) {
        jobs.emplace_back(new CloneImageJob());
        jobs.back()->information.Clear();
        jobs.back()->image = order[i];
        set.push_back(jobs.back().get());
      }
      for (CloneImageJob* job : set) {
        CheckSnapshotAnswer(COMMON_LINE_TAG, job->image->snapshot->Control(Fdisk::SnapshotVolume::kControlPrepareMember));
        // Images with a tracked snapshot are prepared before the set is taken and publish their
        // copy map right after it; the others are prepared and published once the snapshot exists.
        if (job->image->snapshot->IsStateTracked()) PrepareImage(*job, *job->image, cancel);
      }
      // Issued once per set, through its first member, after all members have accepted the prepare
      // control.
      CheckSnapshotAnswer(COMMON_LINE_TAG, set.front()->image->snapshot->Control(Fdisk::SnapshotVolume::kControlTakeSet));
      for (CloneImageJob* job : set)
        if (job->prepared) PublishCopyMap(*job);
      for (CloneImageJob* job : set)
        if (!job->prepared) {
          PrepareImage(*job, *job->image, cancel);
          PublishCopyMap(*job);
        }

      uint32_t bufferSize = parameters_.SendBufferSize;
      uint32_t alignment = 4;
      for (CloneImageJob* job : set) {
        PlanImage(*job);
        const uint64_t group = static_cast<uint64_t>(job->sectorsPerGroup) * job->sectorSize;
        if (group > 0x7FFFFFFF) ThrowInternal(COMMON_LINE_TAG, "Internal error: group larger than a buffer");
        // One buffer serves the whole set, so it must hold the largest group and suit the largest
        // sector size. Groups of 8 sectors of 512 bytes need at least 4096 bytes.
        bufferSize = std::max<uint32_t>(bufferSize, static_cast<uint32_t>(group));
        alignment = std::max(alignment, job->sectorSize);
      }
      AlignedBuffer buffer;
      if (posix_memalign(&buffer.data, alignment, bufferSize) != 0) {
        // After a failure the pointer's value is not to be relied on; null keeps the destructor
        // from freeing it.
        buffer.data = nullptr;
        throw NotEnoughMemory(COMMON_LINE_TAG);
      }
      for (CloneImageJob* job : set) BindBuffer(*job, static_cast<uint8_t*>(buffer.data), bufferSize);

      for (size_t current = 0; current < set.size(); ++current) {
        // The first image of the set was already announced at the top of the outer loop.
        if (current > 0 && callback != nullptr) callback->OnImage(CommitCallback::kImageStarts, set[current]->image->tag);
        Progress progress;
        progress.SetTarget(progressCallback, &total);
        StreamImage(set, current, progress);
        // Counted in bytes, as sector sizes may differ between images, and raised only after the
        // image is done because its Progress holds a pointer to this total.
        total += set[current]->expected * set[current]->sectorSize;
      }
      at = end;
    }
    if (!announceOnly) queue_.Finish();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// Streams one image of a set. Each round asks for a pending sector first and goes on with the
// regular copy only if there is none; the loop ends when CopyNext has nothing left.
void CloneStreamTransmitter::StreamImage(std::vector<CloneImageJob*>& set, size_t current, Progress& progress) {
  CloneImageJob& job = *set[current];
  Fdisk::SnapshotVolume* own = job.image->snapshot.get();
  std::unordered_map<const Fdisk::SnapshotVolume*, size_t> jobOf;
  for (size_t i = 0; i < set.size(); ++i) jobOf.emplace(set[i]->image->snapshot.get(), i);
  progress.Begin(job.expected, job.sectorSize);
  for (;;) {
    Fdisk::SnapshotVolume* pending = nullptr;
    uint64_t sector = 0;
    CheckSnapshotAnswer(COMMON_LINE_TAG, own->GetPendingSector(pending, sector));
    if (pending == nullptr) {
      if (!CopyNext(job)) break;
    } else if (pending == own) {
      CopyBeforeWrite(job, sector);
    } else {
      const auto later = jobOf.find(pending);
      // Images are streamed in set order, so a pending sector may belong to the current or a later
      // image. One from an earlier image or from outside the set is an internal error.
      if (later == jobOf.end() || later->second <= current)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: volume of next sector not found");
      CopyBeforeWrite(*set[later->second], sector);
      // The sector went out for another image, so this image's progress has not moved.
      continue;
    }
    progress.done = job.sent;
    if (progress.done > progress.nextMark) progress.Report();
  }
  if (job.sent != job.expected)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: number of backed up sectors differs from counted");
  // The stage's share goes into the commit's total.
  progress.done = job.expected;
  if (progress.nextMark != Progress::kNoMark) progress.Report();
}

void InstallCloneTransmitterFactory() {
  InstalledCloneTransmitterFactory() = [](std::unique_ptr<o_file> output,
                                          std::unique_ptr<CloneTransmitter>& transmitter) -> Common::Error {
    // Cleared first, so that a failed call leaves the caller with a null transmitter.
    transmitter.reset();
    const NewHandlerGuard guard;
    try {
      if (!output) ThrowInternal(COMMON_LINE_TAG, "Internal error: no clone handler");
      if (output->HasError()) ThrowCarrierError(COMMON_LINE_TAG, WriteError::kCode, 5197, output->TakeError());
      transmitter.reset(new CloneStreamTransmitter(std::move(output)));
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::Error();
  };
}

void RegisterCloneFactories() {
  // A factory that is already installed is kept, which makes repeated calls harmless.
  if (!InstalledCloneTransmitterFactory()) InstallCloneTransmitterFactory();
  if (!InstalledCloneReceiverFactory()) InstallCloneReceiverFactory();
}

}  // namespace resizer
