// Reading, writing and the whole-map operations of the Apple map.
#include "engine/schemes/apple/apple_map.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "common/line_tag.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace ApplePT {

namespace {

constexpr uint32_t kMapStatus = 3;
constexpr uint32_t kFreeStatus = 0x33;
constexpr uint32_t kLargeFreeBlocks = 0x40000;

Common::Error Refusal(uint64_t tag, uint32_t code) { return Error::Make(tag, code); }

void CopyName(char (&out)[kTypeNameSize], const std::string& name) {
  std::memset(out, 0, kTypeNameSize);
  std::memcpy(out, name.data(), std::min(name.size(), kTypeNameSize));
}

// What identifies a partition across two versions of one map.
using EntryKey = std::tuple<uint32_t, uint32_t, std::string>;
EntryKey KeyOf(const ApplePartitionEntry& entry) {
  return EntryKey(entry.start, entry.count, std::string(entry.type, strnlen(entry.type, kTypeNameSize)));
}

}  // namespace

ApplePartitionsBase::ApplePartitionsBase(const WeakObject<SimpleDisk>& disk) : disk_(disk) {
  blockSize_ = LockDisk()->GetSectorSize();
}

ApplePartitionsBase::~ApplePartitionsBase() = default;

WiseObject<SimpleDisk> ApplePartitionsBase::LockDisk() const {
  WiseObject<SimpleDisk> disk = disk_.Lock();
  if (!disk) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return disk;
}

WeakObject<SimpleDisk> ApplePartitionsBase::GetDisk() const {
  return disk_.Lock() ? disk_ : WeakObject<SimpleDisk>();
}

uint64_t ApplePartitionsBase::DiskBytes() const {
  const WiseObject<SimpleDisk> disk = LockDisk();
  return (disk->GetMaxAbsSector() + 1) * disk->GetSectorSize();
}

Common::Error ApplePartitionsBase::Load() {
  if (state_ > kInStep) return Common::Error();
  state_ = kInStep;
  entries_.clear();
  onDisk_.clear();
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint32_t sectorSize = disk->GetSectorSize();
  std::vector<uint8_t> buffer(sectorSize);
  Common::Error read = disk->IoOp(DiskOp::Read, 0, buffer.data(), 1);
  if (read.Failed()) return read;
  const BlockZero block = DecodeBlockZero(buffer.data());
  if (block.signature != kBlockZeroSignature) return Refusal(COMMON_LINE_TAG, Codes::kHeaderNotFound);
  header_ = block;
  headerDirty_ = false;
  blockSize_ = block.blockSize;
  blockCount_ = block.blockCount;
  // A map of blocks other than the disk's sectors is neither misread nor
  // ever rewritten: the disk passes through.
  if (blockSize_ != sectorSize) return Refusal(COMMON_LINE_TAG, Codes::kBlockSizeNotSupported);

  read = disk->IoOp(DiskOp::Read, 1, buffer.data(), 1);
  if (read.Failed()) return read;
  const ApplePartitionEntry first = DecodeEntry(buffer.data());
  if (first.signature != kEntrySignature) return Refusal(COMMON_LINE_TAG, Codes::kEntryCorrupted);
  diskSignature_ = first.diskSignature;
  entries_.push_back(first);
  capacity_ = first.dataCount;
  const uint64_t n = first.mapEntries;
  // A count the disk or the map area cannot hold is damage, not a map to
  // be read short and later written back shorter.
  if (n > disk->GetMaxAbsSector() || n > first.count) return Refusal(COMMON_LINE_TAG, Codes::kEntryCorrupted);
  for (uint64_t k = 2; k <= n; ++k) {
    read = disk->IoOp(DiskOp::Read, k, buffer.data(), 1);
    if (read.Failed()) return read;
    const ApplePartitionEntry entry = DecodeEntry(buffer.data());
    if (entry.signature != kEntrySignature) return Refusal(COMMON_LINE_TAG, Codes::kEntryCorrupted);
    entries_.push_back(entry);
  }
  onDisk_ = entries_;
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i - 1].start >= entries_[i].start) {
      (void)OnUnsortedEntries();
      break;
    }
  }
  return Common::Error();
}

Common::Error ApplePartitionsBase::Initialize() {
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint32_t sectorSize = disk->GetSectorSize();
  const uint32_t total = static_cast<uint32_t>(disk->GetMaxAbsSector() + 1);
  const uint32_t track = disk->GetMaxLocus()->sector;
  header_ = BlockZero();
  header_.signature = kBlockZeroSignature;
  header_.blockSize = static_cast<uint16_t>(sectorSize);
  header_.blockCount = total;
  blockSize_ = sectorSize;
  blockCount_ = total;
  capacity_ = track;

  ApplePartitionEntry map;
  map.signature = kEntrySignature;
  CopyName(map.name, "Apple");
  CopyTypeName(map.type, kPartitionMapType);
  map.start = 1;
  map.count = track;
  map.dataCount = track;
  map.status = kMapStatus;
  ApplePartitionEntry rest;
  rest.signature = kEntrySignature;
  CopyTypeName(rest.type, kFreeType);
  rest.start = track + 1;
  rest.count = total - track - 1;
  rest.dataCount = rest.count;
  rest.status = kFreeStatus;
  entries_ = {map, rest};
  state_ = kChanged;
  headerDirty_ = true;
  return Common::Error();
}

void ApplePartitionsBase::Clear() {
  header_ = BlockZero();
  entries_.clear();
  headerDirty_ = true;
  state_ = kCleared;
}

// A cut between two sector writes must leave a readable map with every
// partition both versions hold: entries past the old count first (no reader
// sees them yet), then each rewritten entry only after the new home of the
// partition it replaces, and entry 1, which carries the count the reader
// goes by, last.
std::vector<size_t> ApplePartitionsBase::WriteOrder(const Entries& fresh) const {
  std::vector<size_t> order;
  const size_t oldCount = onDisk_.size();
  for (size_t i = std::max<size_t>(1, oldCount); i < fresh.size(); ++i) order.push_back(i);
  const size_t shared = std::min(oldCount, fresh.size());
  std::map<EntryKey, size_t> newHome;
  for (size_t i = 1; i < shared; ++i)
    if (!fresh[i].IsFree()) newHome.emplace(KeyOf(fresh[i]), i);
  // mustWait[i]: the sector that has to be written before sector i.
  std::vector<size_t> mustWait(shared, 0);
  for (size_t i = 1; i < shared; ++i) {
    if (onDisk_[i].IsFree()) continue;
    const auto home = newHome.find(KeyOf(onDisk_[i]));
    if (home != newHome.end() && home->second != i) mustWait[i] = home->second;
  }
  std::set<size_t> pending;
  for (size_t i = 1; i < shared; ++i) pending.insert(i);
  while (!pending.empty()) {
    auto next = std::find_if(pending.begin(), pending.end(),
                             [&](size_t i) { return mustWait[i] == 0 || pending.count(mustWait[i]) == 0; });
    // A cycle (entries that swapped places) has no safe order; it is broken
    // at its lowest sector.
    if (next == pending.end()) next = pending.begin();
    order.push_back(*next);
    pending.erase(next);
  }
  if (!fresh.empty()) order.push_back(0);
  return order;
}

void ApplePartitionsBase::WriteSector(SimpleDisk& disk, uint64_t sector, std::vector<uint8_t>& buffer) const {
  const Common::Error written = disk.IoOp(DiskOp::Write, sector, buffer.data(), 1);
  if (written.Failed()) Error::Throw(written);
}

namespace {

void Barrier(SimpleDisk& disk) {
  const Common::Error flushed = FlushWrites(disk);
  if (flushed.Failed()) Error::Throw(flushed);
}

}  // namespace

void ApplePartitionsBase::Flush() {
  const WiseObject<SimpleDisk> disk = LockDisk();
  const uint32_t sectorSize = disk->GetSectorSize();
  if (state_ == kChanged) {
    const Entries stored = GetStoredEntries();
    if (stored.size() > capacity_) Error::Throw(COMMON_LINE_TAG, Codes::kEntryOverrun);
    std::vector<uint8_t> buffer(std::max<uint32_t>(sectorSize, kEntrySize));
    const std::vector<size_t> order = WriteOrder(stored);
    // The order only holds on the disk with a barrier after each write that
    // a later one relies on; the entries past the old count, which no reader
    // sees yet, may land in any order among themselves.
    const size_t unseen = std::max<size_t>(1, onDisk_.size());
    for (size_t n = 0; n < order.size(); ++n) {
      const size_t i = order[n];
      std::fill(buffer.begin(), buffer.end(), 0);
      ApplePartitionEntry entry = stored[i];
      entry.mapEntries = static_cast<uint32_t>(stored.size());
      entry.diskSignature = diskSignature_;
      EncodeEntry(entry, buffer.data());
      WriteSector(*disk, i + 1, buffer);
      if (i >= unseen && n + 1 < order.size() && order[n + 1] >= unseen) continue;
      Barrier(*disk);
    }
    state_ = kInStep;
    onDisk_ = stored;
  }
  if (headerDirty_) {
    std::vector<uint8_t> buffer(std::max<uint32_t>(sectorSize, kBlockZeroSize), 0);
    EncodeBlockZero(header_, buffer.data());
    WriteSector(*disk, 0, buffer);
    Barrier(*disk);
    headerDirty_ = false;
  }
  if (state_ == kCleared) {
    state_ = kWiped;
    onDisk_.clear();
  }
}

void ApplePartitionsBase::AddPartition(uint64_t start, uint64_t count, uint32_t status, const char* type,
                                       const std::string& name) {
  // An extent past 32 bits lies in no free entry.
  if (start > UINT32_MAX || count > UINT32_MAX || start + count > UINT32_MAX)
    Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound);
  ApplePartitionEntry entry;
  entry.signature = kEntrySignature;
  entry.start = static_cast<uint32_t>(start);
  entry.count = static_cast<uint32_t>(count);
  entry.dataCount = entry.count;
  entry.status = status;
  CopyTypeName(entry.type, type);
  CopyName(entry.name, name);
  AddEntry(entry);
}

void ApplePartitionsBase::SetType(uint64_t start, const char* type) {
  CopyTypeName(FindByStart(start).type, type);
  MarkChanged();
}

void ApplePartitionsBase::SetName(uint64_t start, const std::string& name) {
  CopyName(FindByStart(start).name, name);
  MarkChanged();
}

void ApplePartitionsBase::SetStatus(uint64_t start, uint32_t status) {
  FindByStart(start).status = status;
  MarkChanged();
}

void ApplePartitionsBase::SetDiskSignature(uint32_t signature) {
  diskSignature_ = signature;
  MarkChanged();
}

void ApplePartitionsBase::Swap(ApplePartitionsBase& other) noexcept {
  std::swap(disk_, other.disk_);
  std::swap(header_, other.header_);
  entries_.swap(other.entries_);
  std::swap(blockSize_, other.blockSize_);
  std::swap(blockCount_, other.blockCount_);
  std::swap(capacity_, other.capacity_);
  std::swap(headerDirty_, other.headerDirty_);
  std::swap(state_, other.state_);
  std::swap(diskSignature_, other.diskSignature_);
  onDisk_.swap(other.onDisk_);
}

void ApplePartitionsBase::Normalise(ApplePartitionEntry& entry) {
  if (entry.count > kLargeFreeBlocks) {
    CopyName(entry.name, "Extra");
    entry.status = kFreeStatus;
  } else {
    entry.name[0] = 0;
    entry.name[1] = 0;
    entry.status = 0;
  }
}

}  // namespace ApplePT
}  // namespace Fdisk
