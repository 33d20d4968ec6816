#pragma once
// The receiving end of a clone stream: built from the stream's header, it
// writes every image onto its target while the packets arrive, keeping
// what lies beyond the target's direct-write limit in a reserved area at
// the target's end, and at commit resizes each received file system onto
// its target. Nothing is written outside a target.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "engine/platform/simple_disk.h"
#include "resizer/clone_receiver.h"
#include "resizer/framework/containers.h"
#include "resizer/operation_parameters.h"
#include "resizer/partition_information.h"
#include "resizer/volume_description.h"

namespace resizer {

class CloneReceiver : public MulticastImageReceiver {
 public:
  struct ReservedRun {
    uint64_t sourceSector;
    uint64_t position;  // relative to the target start
    uint64_t count;
  };

  struct ImageEntry {
    ImageEntry();
    ~ImageEntry();
    ImageEntry(const ImageEntry&) = delete;
    ImageEntry& operator=(const ImageEntry&) = delete;

    PartitionInformation source;
    VolumeDescription description;
    Fdisk::SimpleDisk* drive = nullptr;
    uint64_t targetStart = 0;
    uint64_t targetSize = 0;
    OperationParameters parameters;
    uint64_t directLimit = 0;
    uint64_t reservedPosition = 0;
    std::vector<ReservedRun> runs;
    uint8_t headerReceived = 0;
    Bitmap fileFilter;
    bool hasFileFilter = false;
    // The first sectors of the volume, where a file system keeps what
    // makes it one: held back until every other sector is on the target,
    // so that a stream cut short leaves no volume a reader would trust.
    std::vector<uint8_t> head;
    uint64_t headSectors = 0;
  };

  // The source layout of one image with reserved data, as a disk: sectors
  // below the direct-write limit are the target's own, those beyond it are
  // found through the reserved runs, and the rest reads as zeros.
  class Volume : public Fdisk::SimpleDisk {
   public:
    // Reads and writes go to `drive` (the entry's target drive when none).
    explicit Volume(const ImageEntry& entry, Fdisk::SimpleDisk* drive = nullptr);
    Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

   private:
    const ImageEntry& entry_;
    Fdisk::SimpleDisk& drive_;
  };

  // Throws CorruptImage (or a record error) for a header that does not
  // describe its images.
  CloneReceiver(const uint8_t* header, uint32_t length);
  ~CloneReceiver() override;

  uint32_t GetImageCount() override;
  Common::Error GetImageInfo(uint32_t index, PartitionInformation& information, VolumeDescription& description,
                             uint64_t& requiredSize) override;
  Common::Error SetTarget(uint32_t index, PartitionInformation& target,
                          const OperationParameters& parameters) override;
  uint64_t QueryValue64() override { return 0; }
  uint32_t QueryValue32() override { return 0; }
  Common::Error ReceivePacket(const uint8_t* packet, uint32_t length) override;
  Common::Error Commit(const volatile bool* cancel) override;

  // For tests: the state one image has reached.
  const ImageEntry& Entry(uint32_t index) const { return *entries_.at(index); }

 private:
  void ReceiveVolumeHeader(ImageEntry& entry, const uint8_t* packet, uint32_t length);
  void ReceiveData(ImageEntry& entry, uint64_t first, const uint8_t* data, uint64_t count);
  void CommitImage(ImageEntry& entry, const volatile bool* cancel);
  void FinishImage(ImageEntry& entry, Fdisk::SimpleDisk& drive, const volatile bool* cancel);
  void WriteHead(ImageEntry& entry);

  std::vector<std::unique_ptr<ImageEntry>> entries_;
  uint32_t withoutTarget_ = 0;
};

// The factory the copy target reaches through CreateCloneReceiver.
void InstallCloneReceiverFactory();

}  // namespace resizer
