/*
 * Handles a region as a plain run of sectors, which also lets it copy a file system of another
 * kind without understanding it. CalculateParameters takes over the source's record in stored_,
 * converts sizes and places between sector sizes and decides whether boot sectors need patching;
 * Resize relies on all of that. Resize then patches in place, copies backwards, or copies forwards
 * with one buffer or with a second thread that writes. Boot sectors are changed in memory on their
 * way to the destination. Format only clears both ends of the region.
 */
#include "resizer/framework/raw_processor.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/line_tag.h"
#include "engine/platform/simple_disk.h"
#include "resizer/framework/drive_place.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/job_queue.h"
#include "resizer/framework/processor_factory.h"

namespace resizer {

namespace {

constexpr uint32_t kCopyBufferBytes = 0x400000;
constexpr uint32_t kMinimumCopyUnits = 64;
// Four parts cover one being filled, two waiting in the queue and one being written. Nothing else
// checks that a part is free before it is refilled, so raising kQueueCapacity without raising
// kParts could overwrite data not yet written.
constexpr uint32_t kParts = 4;
constexpr uint32_t kQueueCapacity = 2;
constexpr uint64_t kBlockCountLimit = 0xFFFFFFFFull;
constexpr uint32_t kFormatHeadBytes = 0x100FFF;
constexpr uint32_t kFormatTailBytes = 0x1FFFF;

uint32_t BlockCountFor(uint64_t sectors) {
  // The block count has 32 bits, so a region of 2^33 sectors reports 0xFFFFFFFF blocks; the true
  // size stays in the 64-bit sector count.
  return sectors < kBlockCountLimit ? static_cast<uint32_t>(sectors) : static_cast<uint32_t>(kBlockCountLimit);
}

// Kinds whose boot sector cannot take another sector size.
bool SectorSizeBound(uint32_t kind) { return kind == 9 || kind == 10 || kind == 12 || kind == 13 || kind == 14 || kind == 15; }

// Kinds whose boot sector carries geometry and hidden sectors at 24-31. An
// exFAT boot sector keeps those bytes zero under its checksum: never touched.
bool HasBootSectorGeometry(uint32_t kind) { return kind == 10 || kind == 12 || kind == 13 || kind == 14; }

FSProcessor* CreateNoFSProcessor() { return new NoFSProcessor; }

constexpr uint32_t kNtfsKind = 10;
constexpr uint32_t kNtfsTotalSectors = 40;
constexpr uint32_t kFat32Kind = 14;
constexpr uint32_t kFatReservedSectors = 14;
constexpr uint32_t kFat32BackupBootSector = 50;

bool IsBootSector(const uint8_t* sector) {
  // The test reads bytes 510 and 511, so the buffer must hold at least 512 bytes. Besides the
  // signature it wants a jump instruction at the start.
  return sector[510] == 0x55 && sector[511] == 0xAA && (sector[0] == 0xE9 || sector[0] == 0xEB);
}

// One sector of a region by its place in the region, also past the sectors
// the file system counts (the processor's own reads stop there).
void RegionSectorIo(Fdisk::SimpleDisk* drive, Fdisk::DiskOp op, uint64_t start, uint64_t region, uint64_t sector,
                    uint8_t* buffer) {
  if (drive == nullptr || sector >= region)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to reach outside partition");
  const Common::Error error = drive->IoOp(op, start + sector, buffer, 1);
  if (!error.Failed()) return;
  if (op == Fdisk::DiskOp::Read) throw ReadError(COMMON_LINE_TAG, error);
  throw WriteError(COMMON_LINE_TAG, error);
}

}  // namespace

// One piece of the copy, filled by the reading thread and then left alone until the writing thread
// is done with it. The buffer points into the one allocation made by Resize.
struct NoFSProcessor::Part {
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;  // sectors of the larger size
  uint64_t first = 0;     // destination sector
  uint32_t count = 0;     // destination sectors
  uint32_t skip = 0;      // bytes of the buffer before the first sector written
};

class NoFSProcessor::WriteThread : public JobQueue::Thread {
 public:
  explicit WriteThread(NoFSProcessor& processor) : processor_(processor) {}
  void Run(void* job) override {
    const Part& part = *static_cast<Part*>(job);
    // During a copy between drives, both the writes and the progress count happen on this thread;
    // the copying thread touches neither until the queue has finished.
    processor_.WriteSectors(part.first, part.count, part.buffer + part.skip);
    processor_.UpdateProgress();
  }
  // The parts belong to the copy.
  void Discard(void*) override {}

 private:
  NoFSProcessor& processor_;
};

NoFSProcessor::NoFSProcessor() {
  directories_ = 0;
  std::memset(volumeId_, 0, sizeof volumeId_);
}

void NoFSProcessor::ReadSuperblock() { blockCount_ = BlockCountFor(fsSize_); }

bool NoFSProcessor::DescribeRegion(const PartitionInformation& source, PartitionInformation& record) {
  // The shortcut holds only while this class serves the kind. With another factory stored in its
  // place the answer is false and the record is left untouched.
  if (GetProcessorFactory(kKind) != &CreateNoFSProcessor) return false;
  const uint32_t sectorSize = PlacementSectorSize(source.Drive, source.SectorSize);
  // Everything taken before the record is cleared: it may be the source.
  Fdisk::SimpleDisk* const drive = source.Drive;
  const uint64_t start = source.Start;
  const uint64_t size = source.Size;
  // The shared never-cancelled flag is stored as null, so the record does not point at it.
  const volatile bool* const cancel = source.CancelFlag == &kNeverCancelled ? nullptr : source.CancelFlag;
  uint64_t placement[kPlacementWords];
  std::memcpy(placement, source.PlacementData, sizeof placement);
  record.Clear();
  record.Drive = drive;
  record.SectorSize = sectorSize;
  record.Start = start;
  record.Size = size;
  std::memcpy(record.PlacementData, placement, sizeof record.PlacementData);
  record.CancelFlag = cancel;
  record.FSSize = record.ReportedSize = size;
  record.FSType = kKind;
  record.BlockCount = BlockCountFor(size);
  record.BlockSize = 1;
  return true;
}

void NoFSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  if (record.FSSize == 0 || record.SectorSize == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid FS NONE partition information");
  stored_ = record;
  fsSize_ = record.FSSize;
  sectorSize_ = record.SectorSize;
  blockCount_ = BlockCountFor(record.FSSize);
}

void NoFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  // Without a copied file system the base class describes the region. Otherwise the answer is the
  // source's record with the placement replaced by the destination's.
  if (stored_.FSType == 0) {
    FSProcessor::GetPartitionInformation(record);
    return;
  }
  record = stored_;
  // What the executor keeps in a record is not the copied file system's.
  record.CandidateTypes = 0;
  record.Checked = 0;
  FillPlacementInformation(record);
  // A block keeps its size in bytes.
  record.BlockSize = static_cast<uint32_t>(static_cast<uint64_t>(stored_.SectorSize) * stored_.BlockSize / sectorSize_);
}

void NoFSProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  if (parameters.BlockSize > 1) throw FormatImpossible(COMMON_LINE_TAG);
  if (source == nullptr) {
    if (parameters.MinimizeSize != 0) {
      fsSize_ = 1;
      freeBlocks_ = blockCount_ = 1;
    } else {
      freeBlocks_ = blockCount_ = BlockCountFor(fsSize_);
    }
    DecideBootSectorFix(parameters);
    return;
  }
  // From here on stored_ describes the source, and the later steps read its kind, start and size
  // from there.
  source->GetPartitionInformation(stored_);
  const uint32_t d = sectorSize_;
  const uint32_t s = stored_.SectorSize;
  if (d == 0 || s == 0) throw ResizeImpossible(COMMON_LINE_TAG);
  // One of the two factors is 1. From 512 to 4096 bytes up is 8 and down is 1; from 4096 to 512 it
  // is the reverse. Sizes such as 520 and 512 give 1 and 1, fail the product test below and are
  // refused.
  const uint32_t up = std::max<uint32_t>(1, d / s);
  const uint32_t down = std::max<uint32_t>(1, s / d);
  if (static_cast<uint64_t>(s) * up != static_cast<uint64_t>(d) * down) throw ResizeImpossible(COMMON_LINE_TAG);
  if (s != d && SectorSizeBound(stored_.FSType)) throw SectorSizeMismatch(COMMON_LINE_TAG);
  // Each block must fill whole destination sectors. A block of two 512-byte sectors cannot go onto
  // 4096-byte sectors, since 2 % 8 is not 0.
  if (stored_.FSType != 0 && stored_.BlockSize % up != 0) throw SectorSizeMismatch(COMMON_LINE_TAG);
  // Rounds up, so a partly filled last sector is counted: 1001 sectors of 512 bytes need 126
  // sectors of 4096.
  const uint64_t needed = stored_.FSSize == 0 ? 0 : (stored_.FSSize - 1) / up + 1;
  const uint64_t available = fsSize_ / down;
  if (needed > available) throw ResizeImpossible(COMMON_LINE_TAG);
  fsSize_ = needed * down;
  for (uint32_t i = 0; i < kPlacementWords; ++i) {
    // Places inside the source file system keep their distance from its start. With up 8, down 1,
    // a source start of 2048 and a destination start of 256, word 2848 lies 800 sectors in and
    // becomes 100 + 256 = 356. Words outside the file system, or not on a destination sector
    // boundary, leave the destination's word as it was.
    const uint64_t word = stored_.PlacementData[i];
    if (word < stored_.Start || word - stored_.Start >= stored_.FSSize) continue;
    const uint64_t distance = word - stored_.Start;
    if (distance % up != 0) continue;
    placementData_[i] = distance / up * down + start_;
  }
  blockCount_ = BlockCountFor(fsSize_);
  DecideBootSectorFix(parameters);
}

void NoFSProcessor::DecideBootSectorFix(const OperationParameters& parameters) {
  if (parameters.DoNotFixGeometry != 0) {
    fixBootSectors_ = 0;
    return;
  }
  if (HasBootSectorGeometry(stored_.FSType)) {
    fixBootSectors_ = 1;
    // The hidden sectors count from the start of the extended partition: a start of 206848 with
    // ExtPartitionStart 204800 gives 2048. With ExtPartitionStart 0 it is the low 32 bits of the
    // start itself.
    hiddenSectors_ = static_cast<uint32_t>(start_) - parameters.ExtPartitionStart;
  } else {
    fixBootSectors_ = 0;
  }
}

bool NoFSProcessor::PatchBootSector(uint8_t* sector, uint32_t hiddenSectors) const {
  // A sector that is no boot sector is left unchanged, and the false result tells the caller not
  // to write it or to forget its place.
  if (!IsBootSector(sector)) return false;
  Common::PutLE32(sector + 24, GetDriveGeometry());
  Common::PutLE32(sector + 28, hiddenSectors);
  return true;
}

void NoFSProcessor::PatchBootSectorsInPlace() {
  // The data the boot sector describes are down before it changes.
  FlushWrites();
  Buffer buffer;
  AllocateAlignedBuffer(buffer, sectorSize_, sectorSize_);
  ReadSectors(0, 1, buffer.data);
  // This and the next step take the places of the backups from the boot sector now, because the
  // same buffer is reused to read those backups.
  NoteFat32Backup(buffer.data);
  const uint64_t uncounted = UncountedBackupSector(buffer.data, fsSize_, placementSize_);
  if (PatchBootSector(buffer.data, hiddenSectors_)) WriteSectors(0, 1, buffer.data);
  if (uncounted != 0) {
    RegionSectorIo(drive_, Fdisk::DiskOp::Read, start_, placementSize_, uncounted, buffer.data);
    if (PatchBootSector(buffer.data, hiddenSectors_))
      RegionSectorIo(drive_, Fdisk::DiskOp::Write, start_, placementSize_, uncounted, buffer.data);
  }
  const uint64_t backup = placementData_[0];
  // The place is an absolute drive sector. The strict comparison leaves out both an unset place
  // and the boot sector itself.
  if (backup > start_ && backup - start_ < fsSize_) {
    ReadSectors(backup - start_, 1, buffer.data);
    if (PatchBootSector(buffer.data, static_cast<uint32_t>(start_)))
      WriteSectors(backup - start_, 1, buffer.data);
    else
      placementData_[0] = 0;
  }
}

uint64_t NoFSProcessor::UncountedBackupSector(const uint8_t* boot, uint64_t counted, uint64_t region) const {
  if (stored_.FSType != kNtfsKind || sectorSize_ < 512 || !IsBootSector(boot)) return 0;
  const uint64_t sector = Common::GetLE64(boot + kNtfsTotalSectors);
  // NTFS keeps its backup boot sector right behind the sectors it counts. If the boot sector
  // states 1000 and 1000 are counted, the backup is sector 1000, provided the region has at least
  // 1001. A stated total below the counted size gives 0, meaning none, because the ordinary copy
  // covers that sector.
  return sector >= counted && sector < region ? sector : 0;
}

bool NoFSProcessor::ReadUncountedBackup(FSProcessor& source, Buffer& backup, uint64_t& sector) {
  if (stored_.FSType != kNtfsKind || stored_.SectorSize != sectorSize_) return false;
  AllocateAlignedBuffer(backup, sectorSize_, sectorSize_);
  source.ReadSectors(0, 1, backup.data);
  // The larger count and the smaller region are used, so the sector lies past what is copied on
  // both sides and still fits into both regions.
  sector = UncountedBackupSector(backup.data, std::max(stored_.FSSize, fsSize_),
                                 std::min(source.PlacementSize(), placementSize_));
  if (sector == 0) return false;
  RegionSectorIo(source.Drive(), Fdisk::DiskOp::Read, source.StartSector(), source.PlacementSize(), sector,
                 backup.data);
  if (!IsBootSector(backup.data)) return false;
  if (fixBootSectors_ != 0) PatchBootSector(backup.data, hiddenSectors_);
  return true;
}

void NoFSProcessor::NoteFat32Backup(const uint8_t* boot) {
  if (stored_.FSType != kFat32Kind || placementData_[0] != 0 || !IsBootSector(boot)) return;
  const uint64_t backup = Common::GetLE16(boot + kFat32BackupBootSector);
  // The backup must lie within the reserved sectors. Sector 6 of 32 reserved ones is noted as
  // start_ + 6, the absolute form the other places have.
  if (backup != 0 && backup < Common::GetLE16(boot + kFatReservedSectors) && backup < fsSize_)
    placementData_[0] = start_ + backup;
}

void NoFSProcessor::WriteBackupLast(const uint8_t* sector, uint64_t place) {
  FlushWrites();
  RegionSectorIo(drive_, Fdisk::DiskOp::Write, start_, placementSize_, place, const_cast<uint8_t*>(sector));
}

void NoFSProcessor::FinishPass(const OperationParameters& parameters) {
  // The decision is made afresh because this pass works on data already in place, without a copy
  // before it.
  DecideBootSectorFix(parameters);
  if (fixBootSectors_ != 0) PatchBootSectorsInPlace();
}

void NoFSProcessor::PatchPiece(uint8_t* piece, uint64_t first, uint64_t count) {
  if (fixBootSectors_ == 0) return;
  if (first == 0) PatchBootSector(piece, hiddenSectors_);
  // An unset place of 0 wraps to a huge distance when start_ is above 0 and falls in no piece;
  // when start_ is 0 the test for zero drops it.
  const uint64_t backup = placementData_[0] - start_;
  if (backup != 0 && backup >= first && backup - first < count) {
    if (!PatchBootSector(piece + (backup - first) * sectorSize_, static_cast<uint32_t>(start_))) placementData_[0] = 0;
  }
}

void NoFSProcessor::CopyBackwards(FSProcessor& source, uint8_t* buffer, uint32_t capacity) {
  // The destination starts inside the source: from the end towards the
  // start, each piece read whole before it is written.
  uint64_t end = fsSize_;
  while (end > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end, capacity));
    // With 100 sectors and a capacity of 64 the pieces are 36 to 99, then 0 to 35. The last piece
    // contains the first sector, which is still in the buffer when it is written on its own.
    const uint64_t first = end - n;
    source.ReadSectors(first, n, buffer);
    PatchPiece(buffer, first, n);
    const uint32_t held = first == 0 && HoldsFirstSector() ? 1 : 0;
    if (n > held) WriteSectors(first + held, n - held, buffer + held * sectorSize_);
    if (held != 0) WriteFirstSectorLast(buffer);
    UpdateProgress();
    end = first;
  }
}

bool NoFSProcessor::HoldsFirstSector() const { return stored_.FSType != 0; }

void NoFSProcessor::WriteFirstSectorLast(const uint8_t* sector) {
  FlushWrites();
  WriteSectors(0, 1, sector);
}

void NoFSProcessor::Resize(FSProcessor& source) {
  const DrivePlace from(source.Drive(), stored_.Start, stored_.FSSize);
  const DrivePlace to(drive_, start_, fsSize_);
  // With the same start on the same drive the data are already where they belong, so only the boot
  // sectors can need a change.
  if (to.SameStart(from)) {
    if (fixBootSectors_ != 0) PatchBootSectorsInPlace();
    return;
  }
  const uint32_t d = sectorSize_;
  const uint32_t s = stored_.SectorSize;
  // The backward copy moves whole sectors of one size.
  if (to.StartsInside(from) && s != d) throw ResizeImpossible(COMMON_LINE_TAG);
  const uint32_t unit = std::max(d, s);
  // About 4 MiB, but at least 64 units: 8192 sectors of 512 bytes, or 1024 of 4096.
  const uint32_t units = std::max(kCopyBufferBytes / unit, kMinimumCopyUnits);
  if (fixBootSectors_ != 0 && stored_.FSType == kFat32Kind && stored_.SectorSize == sectorSize_) {
    Buffer boot;
    AllocateAlignedBuffer(boot, sectorSize_, sectorSize_);
    // The backup's place must be known before the first piece passes, so that PatchPiece can patch
    // it in the buffer.
    source.ReadSectors(0, 1, boot.data);
    NoteFat32Backup(boot.data);
  }
  // Read before the copy can overwrite it, written after everything else.
  Buffer backup;
  uint64_t backupSector = 0;
  const bool carriesBackup = ReadUncountedBackup(source, backup, backupSector);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, units * unit, unit);
  countedSectors_ = fsSize_;
  progress_.Begin(fsSize_, sectorSize_);

  Part parts[kParts];
  // Declared after the buffer and the parts, so an exception destroys the queue before the memory
  // its thread writes from.
  std::unique_ptr<JobQueue> queue;
  uint32_t partCount = 1;
  if (!to.SameDrive(from)) {
    queue.reset(new JobQueue(new WriteThread(*this), kQueueCapacity));
    partCount = kParts;
    uint32_t rest = units;
    uint8_t* p = buffer.data;
    for (uint32_t k = 0; k < kParts; ++k) {
      parts[k].buffer = p;
      // Dividing what remains by the parts still to come uses up every unit: 66 units split into
      // 16, 16, 17 and 17.
      parts[k].capacity = rest / (kParts - k);
      rest -= parts[k].capacity;
      p += static_cast<uint64_t>(parts[k].capacity) * unit;
    }
  } else {
    parts[0].buffer = buffer.data;
    parts[0].capacity = units;
    if (to.StartsInside(from)) {
      CopyBackwards(source, buffer.data, units);
      if (carriesBackup) WriteBackupLast(backup.data, backupSector);
      return;
    }
  }

  // The first sector of a copied file system is what makes it a volume:
  // it is kept back and written after a barrier behind everything else.
  Buffer firstSector;
  bool firstHeld = false;
  uint32_t current = 0;
  // Takes the piece just read into the current part, placed by destination sectors, patches it,
  // and writes it or hands it to the writing thread.
  auto hand = [&](uint64_t first, uint32_t count) {
    Part& part = parts[current];
    PatchPiece(part.buffer, first, count);
    const uint32_t held = first == 0 && HoldsFirstSector() ? 1 : 0;
    if (held != 0) {
      AllocateAlignedBuffer(firstSector, sectorSize_, sectorSize_);
      // A copy is needed because the part is refilled long before the sector is written.
      std::memcpy(firstSector.data, part.buffer, sectorSize_);
      firstHeld = true;
    }
    // A piece holding only the first sector leaves nothing to write yet; the part was not posted
    // and can be filled again at once.
    if (count == held) return;
    if (queue) {
      part.first = first + held;
      part.count = count - held;
      part.skip = held * sectorSize_;
      queue->Post(&part);
      current = (current + 1) % partCount;
    } else {
      WriteSectors(first + held, count - held, part.buffer + held * sectorSize_);
      UpdateProgress();
    }
  };

  if (s >= d) {
    const uint32_t f = s / d;
    for (uint64_t p = 0; p < stored_.FSSize;) {
      // Counted in source sectors, the larger unit here. With 4096 to 512 bytes, 256 sectors read
      // at 256 become 2048 sectors written at 2048.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(stored_.FSSize - p, parts[current].capacity));
      source.ReadSectors(p, n, parts[current].buffer);
      hand(p * f, n * f);
      p += n;
    }
  } else {
    const uint32_t f = d / s;
    const uint64_t whole = stored_.FSSize / f;
    for (uint64_t q = 0; q < fsSize_;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(fsSize_ - q, parts[current].capacity));
      uint8_t* target = parts[current].buffer;
      if (q + n <= whole) {
        source.ReadSectors(q * f, n * f, target);
      } else {
        // Only the last piece can reach past the whole sectors. For 1001 source sectors and f = 8,
        // a single piece of 126 reads 1001 sectors and clears the remaining 3584 bytes, so no old
        // buffer contents reach the drive.
        const uint64_t read = stored_.FSSize - q * f;
        source.ReadSectors(q * f, static_cast<uint32_t>(read), target);
        std::memset(target + read * s, 0, static_cast<size_t>(static_cast<uint64_t>(n) * d - read * s));
      }
      hand(q, n);
      q += n;
    }
  }
  if (queue) {
    // Waits for the posted pieces to be written and passes on a failed write, so the first sector
    // is not written over an incomplete copy.
    queue->Finish(true);
    queue.reset();
  }
  if (firstHeld) {
    WriteFirstSectorLast(firstSector.data);
    UpdateProgress();
  }
  if (carriesBackup) WriteBackupLast(backup.data, backupSector);
}

void NoFSProcessor::Format() {
  // With 512-byte sectors the head is 2056 sectors and the tail 256. A region no longer than the
  // head is cleared whole and has no tail; otherwise the tail is shorter than the head, so one
  // zeroed buffer serves both. What lies between keeps its contents.
  const uint64_t head = std::min<uint64_t>(fsSize_, kFormatHeadBytes / sectorSize_ + 1);
  const uint64_t rest = fsSize_ - head;
  const uint64_t tail = std::min<uint64_t>(rest, kFormatTailBytes / sectorSize_ + 1);
  Buffer zeros;
  AllocateAlignedBuffer(zeros, static_cast<uint32_t>(head * sectorSize_), sectorSize_);
  std::memset(zeros.data, 0, static_cast<size_t>(head * sectorSize_));
  WriteSectors(0, static_cast<uint32_t>(head), zeros.data);
  if (tail != 0) WriteSectors(fsSize_ - tail, static_cast<uint32_t>(tail), zeros.data);
}

void RegisterNoFSProcessor() { SetProcessorFactory(NoFSProcessor::kKind, &CreateNoFSProcessor); }

}  // namespace resizer
