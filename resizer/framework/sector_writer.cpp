/*
 * Divides the caller's block list and data buffer between the reading side and the writing side.
 * When source and destination share a drive there is a single part, and Write does the writing
 * itself before it returns. Otherwise Write posts the current part to a queue served by one worker
 * and moves on to the next part in a ring. The caller fills Buffer() and Blocks(), calls Write,
 * then asks for both pointers again, since the current part has changed.
 */
#include "resizer/framework/sector_writer.h"

#include "resizer/framework/fs_processor.h"
#include "resizer/framework/job_queue.h"

namespace resizer {

namespace {

class WriteThread : public JobQueue::Thread {
 public:
  explicit WriteThread(FSProcessor& destination) : destination_(destination) {}
  void Run(void* job) override {
    const SectorWriter::Part& part = *static_cast<SectorWriter::Part*>(job);
    destination_.WriteSectorRuns(part.blocks, part.count, part.buffer);
  }
  // The parts belong to the writer.
  void Discard(void*) override {}

 private:
  FSProcessor& destination_;
};

}  // namespace

uint32_t SectorWriter::PartCount(const FSProcessor& destination, const Fdisk::SimpleDisk* sourceDrive) {
  return destination.Drive() == sourceDrive ? 1 : kParts;
}

SectorWriter::SectorWriter(uint32_t* blocks, uint32_t entries, uint8_t* buffer, FSProcessor& destination,
                           Fdisk::SimpleDisk* sourceDrive, uint32_t stride)
    : destination_(destination) {
  if (destination.Drive() == sourceDrive) {
    parts_[0] = Part{buffer, blocks, entries, 0};
    return;
  }
  const uint64_t blockBytes = static_cast<uint64_t>(destination.SectorSize()) * destination.SectorsPerBlock();
  uint32_t remaining = entries;
  // Dividing what is left by the parts still to come spreads the remainder: 10 entries become 2,
  // 2, 3 and 3.
  for (uint32_t k = kParts, i = 0; k >= 1; --k, ++i) {
    const uint32_t capacity = remaining / k;
    parts_[i] = Part{buffer, blocks, capacity, 0};
    buffer += capacity * blockBytes;
    blocks += static_cast<uint64_t>(capacity) * stride;
    remaining -= capacity;
  }
  queue_.reset(new JobQueue(new WriteThread(destination), kQueueCapacity));
}

SectorWriter::~SectorWriter() { queue_.reset(); }

void SectorWriter::Write(uint32_t count) {
  if (!queue_) {
    destination_.WriteSectorRuns(parts_[0].blocks, count, parts_[0].buffer);
    return;
  }
  parts_[current_].count = count;
  queue_->Post(&parts_[current_]);
  current_ = (current_ + 1) % kParts;
}

void SectorWriter::Finish() {
  if (queue_) queue_->Finish(true);
}

}  // namespace resizer
