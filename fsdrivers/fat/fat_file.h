#pragma once
// An open FAT file: positions mapped to clusters through a cached run of
// its chain, data read and written through the block cache (whole sectors
// straight between the caller and the volume), the chain grown and cut,
// and the entry's size and times kept until a flush.
#include <cstdint>

#include "fsdrivers/fat/fat_directory.h"

class FATDriver::FATFile : public FileSystemDriver::FileObject {
 public:
  // Files grow to at most this many bytes less one sector.
  static constexpr uint64_t kLimit = 1ull << 32;

  FATFile(FATDirectory* directory, uint32_t index);
  ~FATFile() override;

  uint64_t GetSize() override { return size_; }
  void GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) override;
  void ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override;
  void SetSize(uint64_t size) override;
  void SetTimes(uint64_t modification, uint64_t creation, uint64_t access) override;
  void Flush() override;
  // "DFRG" with a u64 byte count; others go to the base.
  void Control(uint32_t* request) override;

  uint32_t Index() const noexcept { return index_; }
  void MoveTo(uint32_t index) noexcept { index_ = index; }

 private:
  // Makes the run cache hold file cluster `n`; false when the chain ends
  // before it (the cache then holds the chain's last run).
  bool Seek(uint32_t n);
  // The clusters the chain holds once walked to its end.
  uint32_t ChainClusters();
  // Makes `count` clusters exist; a full volume stops short: the count made.
  uint32_t Ensure(uint32_t count, bool cutOnFull);
  void ResetRuns();
  uint32_t ClusterAt(uint32_t n);
  // Grows the cached run over the runs that follow it without a gap, until
  // it reaches cluster `upTo`.
  void ExtendRun(uint64_t upTo = UINT64_MAX);
  uint32_t FirstCluster() const;
  void Defragment(uint64_t bytes);
  uint64_t Limit() const;

  FATDirectory* directory_;
  FATDriver& fat_;
  uint32_t index_;
  uint32_t size_;
  uint32_t runIndex_ = 0;
  uint32_t runFirst_ = 0;
  uint32_t runEnd_ = 0;
  uint32_t next_ = 0;
  bool entryDirty_ = false;
};
