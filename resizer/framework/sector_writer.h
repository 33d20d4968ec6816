#pragma once
// Writes lists of blocks for a destination processor while the caller reads
// the next ones: on another device through one worker thread and four parts
// of the caller's buffer, on the same device at once, in program order.
#include <cstdint>
#include <memory>

namespace Fdisk {
class SimpleDisk;
}  // namespace Fdisk

namespace resizer {

class FSProcessor;
class JobQueue;

class SectorWriter {
 public:
  static constexpr uint32_t kParts = 4;
  static constexpr uint32_t kQueueCapacity = 2;

  // `stride`: u32 words per list entry.
  SectorWriter(uint32_t* blocks, uint32_t entries, uint8_t* buffer, FSProcessor& destination,
               Fdisk::SimpleDisk* sourceDrive, uint32_t stride);
  ~SectorWriter();
  SectorWriter(const SectorWriter&) = delete;
  SectorWriter& operator=(const SectorWriter&) = delete;

  static uint32_t PartCount(const FSProcessor& destination, const Fdisk::SimpleDisk* sourceDrive);

  uint8_t* Buffer() const { return parts_[current_].buffer; }
  uint32_t* Blocks() const { return parts_[current_].blocks; }
  uint32_t Capacity() const { return parts_[current_].capacity; }
  uint32_t PartCapacity(uint32_t part) const { return parts_[part].capacity; }

  // Hands the current part's first `count` entries over.
  void Write(uint32_t count);
  // Waits for every posted part; throws a worker's failure.
  void Finish();

  struct Part {
    uint8_t* buffer = nullptr;
    uint32_t* blocks = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
  };

 private:
  FSProcessor& destination_;
  std::unique_ptr<JobQueue> queue_;
  Part parts_[kParts];
  uint32_t current_ = 0;
};

}  // namespace resizer
