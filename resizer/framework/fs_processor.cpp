#include "resizer/framework/fs_processor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/cancel_flag.h"
#include "common/line_tag.h"
#include "common/random.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/snapshot_volume.h"
#include "resizer/framework/errors.h"

namespace resizer {

const volatile bool kNeverCancelled = false;

FSProcessor::FSProcessor() : cancelFlag_(&kNeverCancelled) { NewVolumeId(volumeId_); }

FSProcessor::~FSProcessor() = default;

void FSProcessor::ReadControlStructuresChecked() {
  PrepareTrackedRead(false, 0, sectorsPerBlock_, blockCount_, nullptr);
  ReadControlStructures(0, nullptr);
}

void FSProcessor::SetFileFilter(Bitmap&) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: file filtering not supported");
}

void FSProcessor::FinishPass(const OperationParameters&) {}

void FSProcessor::SetLabel(const OperationParameters&) { throw UnableToSetVolumeLabel(COMMON_LINE_TAG); }

void FSProcessor::GetBitmapEx(Bitmap& bitmap) { GetBitmap(bitmap); }

void FSProcessor::GetJournalBlocks(NumberArray& blocks) { blocks.Reset(0, 0); }

Fdisk::SimpleDisk* FSProcessor::CreateJournalReplayDisk() { return nullptr; }

void FSProcessor::GetIncremetalHash(Bitmap& hashBitmap, uint8_t** buffer, Bitmap& hashBitmap2) {
  hashBitmap.Reset(0);
  hashBitmap2.Reset(0);
  if (buffer != nullptr) {
    std::free(*buffer);
    *buffer = nullptr;
  }
}

void FSProcessor::GetMetadataBitmap(Bitmap& bitmap) { bitmap.Reset(0); }

void FSProcessor::GetAreaBoundaries(NumberArray& boundaries) { boundaries.Reset(1, 0); }

bool FSProcessor::GetAllocationMap(Bitmap& used, uint64_t& firstSector) {
  used.Reset(0);
  firstSector = 0;
  return false;
}

FSProcessor* FSProcessor::Merge(FSProcessor&, const char16_t*) { throw MergeImpossible(COMMON_LINE_TAG); }

void FSProcessor::CollectFileInfo(void*, void*, uint32_t) {}

void FSProcessor::TakeUsedInodeBitmap(Bitmap& bitmap) { bitmap.Reset(0); }

void FSProcessor::SetBackupFlag(uint8_t) {}

void FSProcessor::SetBackupValue(uint64_t) {}

void FSProcessor::SetBackupParameter(const void*, uint32_t) {}

void FSProcessor::CheckResizeSupported() const {}

void FSProcessor::SetPlacement(Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t start, uint64_t size,
                               const volatile bool* cancelFlag, ResizerCallback* callback, uint64_t* progressTotal,
                               const uint64_t* placementData) {
  start_ = start;
  placementSize_ = size;
  fsSize_ = size;
  cancelFlag_ = cancelFlag != nullptr ? cancelFlag : &kNeverCancelled;
  drive_ = drive;
  progress_.SetTarget(callback, progressTotal);
  progress_.ResetCounter();
  if (placementData != nullptr) std::memcpy(placementData_, placementData, sizeof placementData_);
  sectorSize_ = PlacementSectorSize(drive, sectorSize);
}

uint32_t FSProcessor::PlacementSectorSize(Fdisk::SimpleDisk* drive, uint32_t sectorSize) {
  if (sectorSize != 0) {
    if (drive != nullptr && drive->GetSectorSize() != sectorSize)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: sector size does not match in SetPlacement");
    return sectorSize;
  }
  if (drive == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: sector size not specified");
  return drive->GetSectorSize();
}

void FSProcessor::FillPlacementInformation(PartitionInformation& record) const {
  record.Drive = drive_;
  record.SectorSize = sectorSize_;
  record.Start = start_;
  record.Size = placementSize_;
  std::memcpy(record.PlacementData, placementData_, sizeof record.PlacementData);
  record.CancelFlag = cancelFlag_ == &kNeverCancelled ? nullptr : cancelFlag_;
  record.FSSize = fsSize_;
  record.ReportedSize = fsSize_;
  record.DataAreaEnd = dataAreaEnd_ < fsSize_ ? dataAreaEnd_ : 0;
}

void FSProcessor::GetPartitionInformation(PartitionInformation& record) {
  record.Clear();
  FillPlacementInformation(record);
  record.FSType = GetFSType();
  record.FreeBlockCount = freeBlocks_;
  record.BadBlockCount = badBlocks_;
  record.BlockCount = blockCount_;
  record.FilesCount = files_;
  record.DirectoriesCount = directories_;
  record.BlockSize = sectorsPerBlock_;
  record.UsefulInformation = usefulInformation_;
  record.AuxiliaryValue = auxiliaryWord_;
  std::memcpy(record.SerialNumber, volumeId_, sizeof record.SerialNumber);
  std::memcpy(record.VolumeLabel, label_, sizeof record.VolumeLabel);
}

void FSProcessor::SetPartitionInformation(const PartitionInformation& record) {
  if (record.SectorSize == 0 || record.FSSize == 0 || record.BlockCount == 0 ||
      record.BlockCount < record.BadBlockCount || record.FreeBlockCount > record.BlockCount - record.BadBlockCount)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid generic partition information");
  if (record.BlockCount >= 0x100000000ull) throw LimitOf32Bit(COMMON_LINE_TAG);
  fsSize_ = record.FSSize;
  sectorSize_ = record.SectorSize;
  sectorsPerBlock_ = record.BlockSize;
  blockCount_ = static_cast<uint32_t>(record.BlockCount);
  freeBlocks_ = static_cast<uint32_t>(record.FreeBlockCount);
  badBlocks_ = static_cast<uint32_t>(record.BadBlockCount);
  files_ = static_cast<uint32_t>(record.FilesCount);
  directories_ = static_cast<uint32_t>(record.DirectoriesCount);
  usefulInformation_ = record.UsefulInformation;
  dataAreaEnd_ = record.DataAreaEnd;
  auxiliaryWord_ = record.AuxiliaryValue;
  std::memcpy(volumeId_, record.SerialNumber, sizeof volumeId_);
  std::memcpy(label_, record.VolumeLabel, sizeof label_);
}

void FSProcessor::ReadSectors(uint64_t first, uint32_t count, void* buffer) {
  if (count > fsSize_ || first > fsSize_ - count)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to read outside partition");
  if (sectorSize_ == 0 || reinterpret_cast<uintptr_t>(buffer) % sectorSize_ != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: unaligned read");
  if (drive_ == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: source drive not specified");
  const Common::Error error = drive_->IoOp(Fdisk::DiskOp::Read, start_ + first, buffer, count);
  if (error.Failed()) throw ReadError(COMMON_LINE_TAG, error);
  if (Common::CancelRequested(cancelFlag_)) throw Canceled(COMMON_LINE_TAG);
}

void FSProcessor::WriteSectors(uint64_t first, uint32_t count, const void* buffer) {
  if (count > fsSize_ || first > fsSize_ - count)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to write outside partition");
  if (sectorSize_ == 0 || reinterpret_cast<uintptr_t>(buffer) % sectorSize_ != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: unaligned write");
  if (drive_ == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: destination drive not specified");
  const Common::Error error = drive_->IoOp(Fdisk::DiskOp::Write, start_ + first, const_cast<void*>(buffer), count);
  if (error.Failed()) throw WriteError(COMMON_LINE_TAG, error);
  copiedSectors_ += count;
  if (Common::CancelRequested(cancelFlag_)) throw Canceled(COMMON_LINE_TAG);
}

void FSProcessor::FlushWrites() {
  if (drive_ == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: destination drive not specified");
  const Common::Error error = Fdisk::FlushWrites(*drive_);
  if (error.Failed()) throw WriteError(COMMON_LINE_TAG, error);
}

namespace {

// Calls `transfer`(first sector, sectors, byte offset) once per run of
// consecutive block numbers.
template <class Transfer>
void ForEachRun(const uint32_t* blocks, uint32_t n, uint32_t sectorsPerBlock, uint32_t sectorSize,
                const char* outside, Transfer transfer) {
  const uint64_t blockBytes = static_cast<uint64_t>(sectorsPerBlock) * sectorSize;
  for (uint32_t i = 0; i < n;) {
    uint32_t k = 1;
    while (i + k < n && blocks[i + k] == blocks[i + k - 1] + 1) ++k;
    const uint64_t sectors = static_cast<uint64_t>(k) * sectorsPerBlock;
    if (sectors > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, outside);
    transfer(static_cast<uint64_t>(blocks[i]) * sectorsPerBlock, static_cast<uint32_t>(sectors), i * blockBytes);
    i += k;
  }
}

}  // namespace

void FSProcessor::ReadSectorRuns(const uint32_t* blocks, uint32_t n, void* buffer) {
  ForEachRun(blocks, n, sectorsPerBlock_, sectorSize_, "Internal error: attempt to read outside partition",
             [&](uint64_t first, uint32_t count, uint64_t offset) {
               ReadSectors(first, count, static_cast<uint8_t*>(buffer) + offset);
             });
}

void FSProcessor::WriteSectorRuns(const uint32_t* blocks, uint32_t n, const void* buffer) {
  ForEachRun(blocks, n, sectorsPerBlock_, sectorSize_, "Internal error: attempt to write outside partition",
             [&](uint64_t first, uint32_t count, uint64_t offset) {
               WriteSectors(first, count, static_cast<const uint8_t*>(buffer) + offset);
             });
  UpdateProgress();
}

void FSProcessor::UpdateProgress() {
  progress_.done = copiedSectors_;
  if (progress_.done > progress_.nextMark) progress_.Report();
}

void FSProcessor::CheckCopiedSectors() const {
  if (copiedSectors_ != countedSectors_)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: number of copied sectors differs from counted");
}

void FSProcessor::ResetCancelFlag() { cancelFlag_ = &kNeverCancelled; }

Fdisk::SnapshotVolume& FSProcessor::SnapshotDrive() {
  Fdisk::SnapshotVolume* snapshot = dynamic_cast<Fdisk::SnapshotVolume*>(drive_);
  if (snapshot == nullptr) throw SnapshotError(COMMON_LINE_TAG);
  return *snapshot;
}

std::vector<uint64_t> FSProcessor::GetSnapshotList() {
  Fdisk::SnapshotVolume& snapshot = SnapshotDrive();
  const uint64_t* list = nullptr;
  uint32_t count = 0;
  const Common::Error error = snapshot.CreateSnapshot(list, count);
  if (error.Failed()) throw SnapshotError(COMMON_LINE_TAG, error);
  if (list == nullptr) return {};
  return std::vector<uint64_t>(list, list + count);
}

void FSProcessor::PrepareTrackedRead(bool sendControlFirst, uint32_t first, uint32_t sectorsPerGroup,
                                     uint64_t groupCount, const uint8_t* groupBitmap) {
  Fdisk::SnapshotVolume& snapshot = SnapshotDrive();
  if (sendControlFirst) {
    const Common::Error error = snapshot.Control(Fdisk::SnapshotVolume::kControlReadPlanComplete);
    if (error.Failed()) throw SnapshotError(COMMON_LINE_TAG, error);
  }
  const Common::Error error = snapshot.SetCopyMap(first, sectorsPerGroup, groupCount, groupBitmap);
  if (error.Failed()) throw SnapshotError(COMMON_LINE_TAG, error);
}

void FSProcessor::PrepareTrackedRead(bool sendControlFirst, uint32_t first, uint32_t sectorsPerGroup,
                                     const Bitmap& groups) {
  PrepareTrackedRead(sendControlFirst, first, sectorsPerGroup, groups.BitCount(), groups.Bytes());
}

uint64_t FSProcessor::GetPendingSector() {
  Fdisk::SnapshotVolume& snapshot = SnapshotDrive();
  Fdisk::SnapshotVolume* volume = nullptr;
  uint64_t sector = 0;
  const Common::Error error = snapshot.GetPendingSector(volume, sector);
  if (error.Failed()) throw SnapshotError(COMMON_LINE_TAG, error);
  if (volume == nullptr) return ~0ull;
  if (volume != &snapshot) throw SnapshotError(COMMON_LINE_TAG);
  return sector;
}

uint32_t FSProcessor::GetDriveGeometry() const {
  if (drive_ == nullptr) return 0;
  const Fdisk::Locus* locus = drive_->GetMaxLocus();
  return (static_cast<uint32_t>(locus->head) + 1) * 65536u + locus->sector;
}

uint32_t FSProcessor::GetCurrentTime() { return static_cast<uint32_t>(std::time(nullptr)); }

bool FSProcessor::TryReadSectors(uint64_t first, uint32_t count, void* buffer) noexcept {
  return Region().TryReadSectors(first, count, buffer);
}

bool GlanceRegion::TryReadSectors(uint64_t first, uint32_t count, void* buffer) const noexcept {
  if (count > sectors_ || first > sectors_ - count) return false;
  if (sectorSize_ == 0 || reinterpret_cast<uintptr_t>(buffer) % sectorSize_ != 0 || drive_ == nullptr) return false;
  ProbeReadCache* const cache = Cache();
  if (cache != nullptr) KeepWindow(*cache);
  const auto served = [&] { return cache != nullptr && cache->Serve(drive_, sectorSize_, start_ + first, count, buffer); };
  bool kept = served();
  if (!kept && cache != nullptr && first == 0) {
    KeepHead(*cache, count);
    kept = served();
  }
  if (!kept) {
    try {
      if (drive_->IoOp(Fdisk::DiskOp::Read, start_ + first, buffer, count).Failed()) return false;
    } catch (...) {
      return false;
    }
    if (cache != nullptr) cache->Keep(drive_, sectorSize_, start_ + first, count, buffer);
  }
  return !Common::CancelRequested(cancelFlag_);
}

const uint8_t* GlanceRegion::Peek(uint64_t first, uint32_t count, GlanceBuffer& buffer) const noexcept {
  if (count > sectors_ || first > sectors_ - count) return nullptr;
  if (sectorSize_ == 0 || drive_ == nullptr) return nullptr;
  ProbeReadCache* const cache = Cache();
  const uint8_t* bytes = nullptr;
  if (cache != nullptr) {
    if (!cache->windowTried_) KeepWindow(*cache);
    bytes = cache->InWindow(drive_, sectorSize_, start_ + first, count);
    if (bytes != nullptr) return Common::CancelRequested(cancelFlag_) ? nullptr : bytes;
    bytes = cache->Find(drive_, sectorSize_, start_ + first, count);
    if (bytes == nullptr && first == 0) {
      KeepHead(*cache, count);
      bytes = cache->Find(drive_, sectorSize_, start_ + first, count);
    }
    bool failed = false;
    if (bytes == nullptr) bytes = cache->ReadAndKeep(drive_, sectorSize_, start_ + first, count, failed);
    if (failed) return nullptr;
  }
  if (bytes == nullptr) {
    if (reinterpret_cast<uintptr_t>(buffer.data) % sectorSize_ != 0) return nullptr;
    try {
      if (drive_->IoOp(Fdisk::DiskOp::Read, start_ + first, buffer.data, count).Failed()) return nullptr;
    } catch (...) {
      return nullptr;
    }
    bytes = buffer.data;
    if (cache != nullptr) cache->Keep(drive_, sectorSize_, start_ + first, count, bytes);
  }
  return Common::CancelRequested(cancelFlag_) ? nullptr : bytes;
}

GlanceBuffer::GlanceBuffer(uint32_t bytes, uint32_t alignment) : data(local_) {
  if (bytes <= sizeof local_ && alignment != 0 && kGlanceHeadBytes % alignment == 0) return;
  AllocateAlignedBuffer(heap_, bytes, alignment);
  data = heap_.data;
}

bool GlanceRegion::Cancelled() const noexcept { return Common::CancelRequested(cancelFlag_); }

namespace {

thread_local ProbeReadCache* openProbeCache = nullptr;

// The thread's window block, made at its first probe and kept: a probe per
// region would otherwise allocate it each time.
struct WindowBlock {
  Buffer buffer;
  bool taken = false;
};
thread_local WindowBlock windowBlock;

constexpr size_t kProbeCacheBytes = 1 << 20;
// The heap block's first growth, for a probe that reads past the local room.
constexpr size_t kProbeCacheFirstRoom = 8 << 10;

}  // namespace

bool ProbeReadCache::RulesOut(FSProcessor& processor) noexcept {
  ProbeReadCache* const previous = openProbeCache;
  openProbeCache = this;
  const bool out = processor.RulesOut();
  openProbeCache = previous;
  return out;
}

bool ProbeReadCache::RulesOut(ProcessorGlance glance, const GlanceRegion& region) noexcept {
  if (!answered_.SamePlaceAs(region)) {
    answered_ = region;
    answerCount_ = 0;
    answeredBits_ = 0;
  }
  // Most glances are asked once: their bit is clear, and no walk is needed.
  const uint64_t bit = uint64_t{1} << ((reinterpret_cast<uintptr_t>(glance) >> 4) & 63);
  if ((answeredBits_ & bit) != 0)
    for (size_t i = 0; i < answerCount_; ++i)
      if (answers_[i].glance == glance) return answers_[i].out;
  // A glance reads only through the region it is given.
  GlanceRegion served = region;
  served.cache_ = this;
  const bool out = glance(served);
  // A cancelled read says nothing about the bytes.
  if (!region.Cancelled() && answerCount_ < kAnswers) {
    answers_[answerCount_++] = Answer{glance, out};
    answeredBits_ |= bit;
  }
  return out;
}

ProbeReadCache* ProbeReadCache::Open() noexcept { return openProbeCache; }

ProbeReadCache* GlanceRegion::Cache() const noexcept { return cache_ != nullptr ? cache_ : ProbeReadCache::Open(); }

ProbeReadCache::~ProbeReadCache() {
  if (window_ != nullptr) windowBlock.taken = false;
}

const uint8_t* ProbeReadCache::Find(const Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t first,
                                    uint64_t count) const noexcept {
  for (size_t i = 0; i < entryCount_; ++i) {
    const Entry& entry = entries_[i];
    if (entry.drive != drive || entry.sectorSize != sectorSize || first < entry.first) continue;
    if (first - entry.first > entry.count || count > entry.count - (first - entry.first)) continue;
    const uint8_t* const room = entry.room == Entry::Room::kLocal  ? local_
                                : entry.room == Entry::Room::kHeap ? bytes_.data()
                                                                   : window_;
    return room + entry.at + (first - entry.first) * sectorSize;
  }
  return nullptr;
}

bool ProbeReadCache::Serve(const Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t first, uint64_t count,
                           void* buffer) const noexcept {
  const uint8_t* const kept = Find(drive, sectorSize, first, count);
  if (kept == nullptr) return false;
  if (buffer != nullptr) std::memcpy(buffer, kept, count * sectorSize);
  return true;
}

const uint8_t* ProbeReadCache::ReadAndKeep(Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t first,
                                           uint32_t count, bool& failed) noexcept {
  failed = false;
  const uint64_t length = static_cast<uint64_t>(count) * sectorSize;
  if (entryCount_ >= kEntries || sectorSize == 0 || localUsed_ % sectorSize != 0 ||
      kGlanceHeadBytes % sectorSize != 0 || length > kLocalBytes - localUsed_ ||
      length > kProbeCacheBytes - localUsed_ - bytes_.size())
    return nullptr;
  uint8_t* const room = local_ + localUsed_;
  try {
    failed = drive->IoOp(Fdisk::DiskOp::Read, first, room, count).Failed();
  } catch (...) {
    failed = true;
  }
  if (failed) return nullptr;
  entries_[entryCount_++] = Entry{drive, sectorSize, first, count, Entry::Room::kLocal, localUsed_};
  localUsed_ += static_cast<size_t>(length);
  return room;
}

void ProbeReadCache::Keep(const Fdisk::SimpleDisk* drive, uint32_t sectorSize, uint64_t first, uint64_t count,
                          const void* buffer) noexcept {
  const uint64_t length = count * sectorSize;
  if (entryCount_ >= kEntries || length > kProbeCacheBytes - localUsed_ - bytes_.size()) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  if (length <= kLocalBytes - localUsed_) {
    std::memcpy(local_ + localUsed_, bytes, static_cast<size_t>(length));
    entries_[entryCount_++] = Entry{drive, sectorSize, first, count, Entry::Room::kLocal, localUsed_};
    localUsed_ += static_cast<size_t>(length);
    return;
  }
  try {
    const size_t at = bytes_.size();
    if (bytes_.capacity() == 0) bytes_.reserve(std::max<size_t>(kProbeCacheFirstRoom, static_cast<size_t>(length)));
    bytes_.insert(bytes_.end(), bytes, bytes + length);
    entries_[entryCount_++] = Entry{drive, sectorSize, first, count, Entry::Room::kHeap, at};
  } catch (...) {
    // Out of memory: the next glance reads the drive again.
  }
}

// A probe makes a processor for every kind it tries and keeps one: the
// identifiers come from the pool of identifier bytes, not a system call per
// processor.
void FSProcessor::NewVolumeId(uint8_t (&id)[PartitionInformation::kSerialBytes]) {
  Common::GetIdentifierBytes(id, sizeof id);
}

void FSProcessor::SetPlacement(const PartitionInformation& record) {
  SetPlacement(record.Drive, record.SectorSize, record.Start, record.Size, record.CancelFlag, nullptr, nullptr,
               record.PlacementData);
}

void GlanceRegion::KeepWindow(ProbeReadCache& cache) const noexcept {
  if (cache.windowTried_) return;
  cache.windowTried_ = true;
  if (kGlanceWindowOffset % sectorSize_ != 0 || sectorSize_ > kGlanceHeadBytes ||
      cache.entryCount_ >= ProbeReadCache::kEntries)
    return;
  uint64_t sectors = std::min<uint64_t>(kGlanceWindowOffset / sectorSize_ + 1, sectors_);
  try {
    // Nothing past the drive's last sector either.
    const uint64_t last = drive_->GetMaxAbsSector();
    if (start_ > last) return;
    sectors = std::min<uint64_t>(sectors, last - start_ + 1);
    if (sectors == 0 || windowBlock.taken) return;
    if (windowBlock.buffer.data == nullptr) AllocateAlignedBuffer(windowBlock.buffer, kGlanceWindowRoom, kGlanceHeadBytes);
    if (drive_->IoOp(Fdisk::DiskOp::Read, start_, windowBlock.buffer.data, sectors).Failed()) return;
  } catch (...) {
    return;
  }
  windowBlock.taken = true;
  cache.window_ = windowBlock.buffer.data;
  cache.windowDrive_ = drive_;
  cache.windowSectorSize_ = sectorSize_;
  cache.windowFirst_ = start_;
  cache.windowCount_ = sectors;
  cache.entries_[cache.entryCount_++] =
      ProbeReadCache::Entry{drive_, sectorSize_, start_, sectors, ProbeReadCache::Entry::Room::kWindow, 0};
}

void GlanceRegion::KeepHead(ProbeReadCache& cache, uint32_t count) const noexcept {
  if (kGlanceHeadBytes % sectorSize_ != 0) return;
  const uint32_t head = kGlanceHeadBytes / sectorSize_;
  if (count >= head || head > sectors_ || cache.Serve(drive_, sectorSize_, start_, head, nullptr)) return;
  // Straight into the cache where it has room, else through a buffer.
  // A head that does not read whole leaves each glance to read its own.
  bool failed = false;
  if (cache.ReadAndKeep(drive_, sectorSize_, start_, head, failed) != nullptr || failed) return;
  try {
    GlanceBuffer bytes(kGlanceHeadBytes, sectorSize_);
    if (drive_->IoOp(Fdisk::DiskOp::Read, start_, bytes.data, head).Failed()) return;
    cache.Keep(drive_, sectorSize_, start_, head, bytes.data);
  } catch (...) {
  }
}

}  // namespace resizer
