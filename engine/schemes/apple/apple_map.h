#pragma once
// The Apple partition map of one disk in memory: block 0 and the entry list,
// edited in place on the virtual stage and written by Flush. Every edit keeps
// the list a gap-free cover of the disk in which free space is held by
// "Apple_Free" entries; new entries are appended, so the list is not kept in
// order of start. Nothing reaches the disk before Flush.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/apple/apple_errors.h"
#include "engine/schemes/apple/apple_map_codec.h"

namespace Fdisk {
namespace ApplePT {

class ApplePartitionsBase {
 public:
  using Entries = std::vector<ApplePartitionEntry>;

  // What the map holds against what the disk holds.
  enum State : uint32_t {
    kConstructed = 0,
    kInStep = 1,    // read from disk, or entries written
    kChanged = 2,   // entries changed, not written
    kCleared = 3,   // cleared, not written
    kWiped = 4,     // cleared and written
  };

  // Block size := the disk's sector size; an expired disk throws 0x100C01.
  explicit ApplePartitionsBase(const WeakObject<SimpleDisk>& disk);
  virtual ~ApplePartitionsBase();

  // The list Flush writes.
  virtual Entries GetStoredEntries() const = 0;
  // Writes what changed: the entries (state 2), then block 0 when dirty.
  // Device failures are thrown as Error carrying the device's record.
  virtual void Flush();
  virtual void AddEntry(const ApplePartitionEntry& entry) = 0;
  virtual void RemoveEntry(uint64_t start) = 0;
  virtual void ChangeEntry(uint64_t oldStart, uint64_t start, uint64_t count) = 0;
  virtual void MoveEntry(uint64_t start, uint32_t position) = 0;
  virtual std::unique_ptr<ApplePartitionsBase> Clone() const = 0;
  // Throws 0x101C09 when no entry starts there.
  virtual ApplePartitionEntry& FindByStart(uint64_t start) = 0;
  // Called by Load for a list out of start order; the answer is ignored.
  virtual Common::Error OnUnsortedEntries() { return Common::Error(); }

  // Reads block 0 and the entries unless edits are pending (state above 1).
  Common::Error Load();
  // A new empty map over the whole disk: the map's own entry (one track)
  // and one free entry behind it.
  Common::Error Initialize();
  // Empties the map; the next Flush writes sector 0 as zeros.
  void Clear();

  void AddPartition(uint64_t start, uint64_t count, uint32_t status, const char* type, const std::string& name);
  void SetType(uint64_t start, const char* type);
  void SetName(uint64_t start, const std::string& name);
  void SetStatus(uint64_t start, uint32_t status);

  uint32_t GetDiskSignature() const noexcept { return diskSignature_; }
  void SetDiskSignature(uint32_t signature);
  bool IsModified() const noexcept { return headerDirty_ || state_ == kChanged || state_ == kCleared; }
  // Block 0 and the map area.
  uint64_t GetReservedBlocks() const noexcept { return static_cast<uint64_t>(capacity_) + 1; }
  const Entries& GetEntries() const noexcept { return entries_; }
  uint32_t GetBlockSize() const noexcept { return blockSize_; }
  uint32_t GetBlockCount() const noexcept { return blockCount_; }
  uint32_t GetCapacity() const noexcept { return capacity_; }
  State GetState() const noexcept { return state_; }
  // Null when the disk has gone.
  WeakObject<SimpleDisk> GetDisk() const;
  void SetDisk(const WeakObject<SimpleDisk>& disk) { disk_ = disk; }
  void Swap(ApplePartitionsBase& other) noexcept;

  // Free-entry normalisation: above 0x40000 blocks "Extra" with status
  // 0x33, otherwise an empty name with status 0.
  static void Normalise(ApplePartitionEntry& entry);

 protected:
  ApplePartitionsBase(const ApplePartitionsBase& other) = default;
  ApplePartitionsBase& operator=(const ApplePartitionsBase&) = default;

  WiseObject<SimpleDisk> LockDisk() const;
  Entries& MutableEntries() noexcept { return entries_; }
  void MarkChanged() noexcept { state_ = kChanged; }
  uint64_t DiskBytes() const;

 private:
  // Entry indexes of `fresh` in the order they reach the disk (see Flush).
  std::vector<size_t> WriteOrder(const Entries& fresh) const;
  void WriteSector(SimpleDisk& disk, uint64_t sector, std::vector<uint8_t>& buffer) const;

  WeakObject<SimpleDisk> disk_;
  BlockZero header_;
  Entries entries_;
  uint32_t blockSize_ = 0;
  uint32_t blockCount_ = 0;
  uint32_t capacity_ = 0;
  bool headerDirty_ = false;
  State state_ = kConstructed;
  uint32_t diskSignature_ = 0;
  // The entries as the disk holds them, in map order: what a cut write
  // must leave readable.
  Entries onDisk_;
};

class ApplePartitionsSafe : public ApplePartitionsBase {
 public:
  explicit ApplePartitionsSafe(const WeakObject<SimpleDisk>& disk) : ApplePartitionsBase(disk) {}
  ApplePartitionsSafe(const ApplePartitionsSafe& other) = default;

  // Disks above 0x3FFFFFFF bytes leave out free entries of at most 128 MiB.
  Entries GetStoredEntries() const override;
  void AddEntry(const ApplePartitionEntry& entry) override;
  void RemoveEntry(uint64_t start) override;
  void ChangeEntry(uint64_t oldStart, uint64_t start, uint64_t count) override;
  void MoveEntry(uint64_t start, uint32_t position) override;
  std::unique_ptr<ApplePartitionsBase> Clone() const override;
  ApplePartitionEntry& FindByStart(uint64_t start) override;
};

}  // namespace ApplePT
}  // namespace Fdisk
