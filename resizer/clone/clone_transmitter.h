#pragma once
// The sending end of a clone stream: an image builder that reads every
// image through its snapshot and writes the stream's packets into an
// output file on a worker thread. Only the used groups of a file system
// are sent; a volume whose file system is unknown or damaged goes whole.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "engine/platform/snapshot_volume.h"
#include "resizer/backup_image_builder.h"
#include "resizer/clone_transmitter.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/job_queue.h"
#include "resizer/framework/progress.h"
#include "resizer/partition_information.h"
#include "resizer/volume_description.h"

namespace resizer {

class CloneStreamTransmitter;

class CloneSendQueue {
 public:
  explicit CloneSendQueue(std::unique_ptr<o_file> output);
  ~CloneSendQueue();
  CloneSendQueue(const CloneSendQueue&) = delete;
  CloneSendQueue& operator=(const CloneSendQueue&) = delete;

  // Four buffers of `size` bytes, at least 1 MiB each; once per queue.
  void Init(uint32_t size);
  void Write(const void* data, uint32_t length);
  // Writes what is left, waits for the worker and flushes the output;
  // every failure of the output is thrown here at the latest.
  void Finish();

  uint32_t BufferSize() const { return size_; }

 private:
  struct Pair {
    uint8_t* data = nullptr;
    uint32_t used = 0;
  };
  class Thread;

  void PostCurrent();

  std::unique_ptr<o_file> output_;
  Pair buffers_[4];
  std::unique_ptr<uint8_t[]> storage_;
  std::unique_ptr<JobQueue> queue_;
  uint32_t size_ = 0;
  uint32_t current_ = 0;
};

// The working record of one image during a commit.
struct CloneImageJob {
  uint64_t sent = 0;
  uint64_t expected = 0;
  CloneStreamTransmitter* transmitter = nullptr;
  struct CloneImage* image = nullptr;
  const volatile bool* cancel = nullptr;
  PartitionInformation information;
  uint8_t informationCurrent = 0;
  NumberArray prefixRuns;
  Bitmap groupMap;
  uint32_t sectorsPerGroup = 0;
  uint32_t groupCount = 0;
  uint8_t groupMapInUse = 0;
  uint32_t firstGroupedSector = 0;
  uint32_t sectorSize = 0;
  uint32_t cursor = 0;
  uint8_t* buffer = nullptr;
  uint32_t groupsPerBuffer = 0;
  uint8_t volumeHeaderSent = 0;
  uint8_t prefixSent = 0;
  Bitmap fileFilter;
  // Sectors of the image; the last group of a raw image ends here.
  uint64_t imageSectors = 0;
  bool prepared = false;
};

struct CloneImage {
  uint32_t index = 0;
  uint32_t tag = 0;
  std::unique_ptr<Fdisk::SnapshotVolume> snapshot;
  PartitionInformation information;
  VolumeDescription description;
};

class CloneStreamTransmitter : public CloneTransmitter {
 public:
  explicit CloneStreamTransmitter(std::unique_ptr<o_file> output);
  ~CloneStreamTransmitter() override;

  void GetParameters(BackupImageBuilderParameters& parameters) override;
  void SetParameters(const BackupImageBuilderParameters& parameters) override;
  void AddImage(uint32_t tag, const PartitionInformation& information, const VolumeDescription& description,
                bool flag) override;
  void AddSnapshotImage(uint32_t tag, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                        const PartitionInformation& information, const VolumeDescription& description,
                        bool flag) override;
  void AnnounceImages(CommitCallback* callback) override;
  Common::Error Commit(const volatile bool* cancel, CommitCallback* callback, ResizerCallback* progress) override;

  // The preparation steps of one image, in the order a commit calls them.
  void PrepareImage(CloneImageJob& job, CloneImage& image, const volatile bool* cancel);
  void PublishCopyMap(CloneImageJob& job);
  void PlanImage(CloneImageJob& job);

  // The streaming steps of one job (the commit's).
  bool CopyNext(CloneImageJob& job);
  void CopyBeforeWrite(CloneImageJob& job, uint64_t sector);
  void SendGroups(CloneImageJob& job, uint32_t first);
  void SendPrefix(CloneImageJob& job);
  void SendSectors(CloneImageJob& job, uint64_t first, uint32_t count);
  void SendVolumeHeader(CloneImageJob& job);
  void BindBuffer(CloneImageJob& job, uint8_t* buffer, uint32_t size);

  CloneSendQueue& Queue() { return queue_; }
  const std::vector<std::unique_ptr<CloneImage>>& Images() const { return images_; }

 private:
  void StreamImage(std::vector<CloneImageJob*>& set, size_t current, Progress& progress);
  void AppendImage(uint32_t tag, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                   const PartitionInformation& information, const VolumeDescription& description);
  Common::Error RunDriver(const volatile bool* cancel, CommitCallback* callback, ResizerCallback* progress,
                          bool announceOnly);

  CloneSendQueue queue_;
  BackupImageBuilderParameters parameters_;
  std::vector<std::unique_ptr<CloneImage>> images_;
};

// The factory CloneTransmitter::Create reaches.
void InstallCloneTransmitterFactory();

}  // namespace resizer
