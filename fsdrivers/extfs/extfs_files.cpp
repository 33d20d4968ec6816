// Files: reads through the block map, writes that allocate holes on the
// way, and size changes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/extfs/extfs_driver.h"

namespace extfs {

ExtfsDriver::ExtfsFile::ExtfsFile(ExtfsDriver* driver, const ExtfsInode& inode) : driver_(driver), inode_(inode) {}

void ExtfsDriver::ExtfsFile::GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) {
  const uint32_t blockSize = driver_->BlockSize();
  const uint64_t perBlock = blockSize / driver_->SectorSize();
  const uint64_t size = inode_.Size();
  if (offset >= size) EXTFS_FAIL(Common::kErrFileEnd);
  uint64_t run = 0;
  const uint64_t block = inode_.LookupRun(offset / blockSize, &run);
  const uint64_t left = (size - 1) / blockSize - offset / blockSize + 1;
  if (run > left) run = left;
  const uint64_t within = (offset % blockSize) / driver_->SectorSize();
  *firstSector = block == 0 ? 0 : block * perBlock + within;
  *sectorCount = run * perBlock - within;
}

void ExtfsDriver::ExtfsFile::ReadAt(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) {
  *done = 0;
  const uint64_t fileSize = inode_.Size();
  if (offset >= fileSize) return;
  if (size > fileSize - offset) size = static_cast<uint32_t>(fileSize - offset);
  const uint32_t blockSize = driver_->BlockSize();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (*done < size) {
    const uint64_t at = offset + *done;
    uint64_t run = 0;
    const uint64_t block = inode_.LookupRun(at / blockSize, &run);
    const uint32_t within = static_cast<uint32_t>(at % blockSize);
    const uint64_t runBytes = run * blockSize - within;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(runBytes, size - *done));
    if (block == 0) {
      std::memset(out + *done, 0, take);
    } else if (within == 0 && take >= blockSize) {
      const uint32_t whole = take / blockSize;
      driver_->ReadBlocksInto(out + *done, block, whole);
      *done += whole * blockSize;
      continue;
    } else {
      FileSystemDriver::BlockRef b = driver_->ReadBlock(block);
      const uint32_t part = std::min<uint32_t>(take, blockSize - within);
      std::memcpy(out + *done, b.Data() + within, part);
      *done += part;
      continue;
    }
    *done += take;
  }
}

namespace {

// The volume block before logical block `logical`, a goal for the next one.
uint64_t GoalFor(ExtfsDriver* driver, const ExtfsInode& inode, uint64_t logical) {
  if (logical > 0) {
    uint64_t run = 0;
    const uint64_t before = inode.LookupRun(logical - 1, &run);
    if (before != 0) return before + 1;
  }
  return driver->InodeGoal(inode.Number());
}

// Zeroes what lies mapped between the old end `from` and `to`: the rest of
// the block holding the old end, and whole blocks kept past it, up to the
// block holding `to`. A later size change or a write past the end would
// otherwise show old bytes.
void ZeroBeyond(ExtfsDriver* driver, const ExtfsInode& inode, uint64_t from, uint64_t to) {
  const uint32_t blockSize = driver->BlockSize();
  uint64_t run = 0;
  if (from % blockSize != 0) {
    const uint64_t block = inode.LookupRun(from / blockSize, &run);
    if (block != 0) {
      FileSystemDriver::BlockRef b = driver->Modify(block, kWriteData);
      std::memset(b.Data() + from % blockSize, 0, blockSize - from % blockSize);
    }
  }
  const uint64_t end = (to + blockSize - 1) / blockSize;
  for (uint64_t logical = (from + blockSize - 1) / blockSize; logical < end;) {
    const uint64_t block = inode.LookupRun(logical, &run);
    const uint64_t take = std::min<uint64_t>(run, end - logical);
    for (uint64_t i = 0; block != 0 && i < take; ++i) driver->Modify(block + i, kWriteData, false);
    logical += take;
  }
}

}  // namespace

void ExtfsDriver::ExtfsFile::Resize(ExtfsDriver* driver, ExtfsInode& inode, uint64_t size) {
  driver->RequireWritable();
  const uint64_t old = inode.Size();
  if (size == old) return;
  const uint32_t blockSize = driver->BlockSize();
  std::vector<std::pair<uint64_t, uint64_t>> freed;
  const uint64_t now = driver->NowMs();
  if (size < old) {
    if (inode.BlockCount() != 0) {
      const uint64_t n = driver->GetBlockMap(inode.Flags()).Unmap(inode, (size + blockSize - 1) / blockSize, &freed);
      inode.AdjustBlocks(-static_cast<int64_t>(n));
    }
  } else {
    ZeroBeyond(driver, inode, old, size);
  }
  inode.SetSize(size);
  inode.SetTime(1, now);
  inode.SetTime(2, now);
  inode.Store(kWriteInodes);
  // Blocks go back only once the inode no longer names them.
  for (const auto& run : freed) driver->FreeBlocks(run.first, run.second);
}

void ExtfsDriver::ExtfsFile::WriteAt(const void* buffer, uint64_t offset, uint32_t size, uint32_t* done) {
  *done = 0;
  driver_->RequireWritable();
  if (size == 0) return;
  const uint32_t blockSize = driver_->BlockSize();
  if (offset + size < offset) EXTFS_FAIL(Common::kErrFileSeek);
  const uint64_t old = inode_.Size();
  // Bytes between the old end and a write past it read as zeros.
  if (offset > old) ZeroBeyond(driver_, inode_, old, offset);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint64_t goal = 0;
  // Whole blocks that follow each other on the volume go out as one write,
  // straight to the device: data lands before the sync's first barrier,
  // so before any inode that names it.
  uint64_t runStart = 0, runCount = 0;
  uint32_t runFrom = 0;
  auto writeRun = [&] {
    if (runCount == 0) return;
    driver_->WriteDataBlocks(in + runFrom, runStart, runCount);
    runCount = 0;
  };
  uint32_t mapped = 0;
  try {
    while (mapped < size) {
      const uint64_t at = offset + mapped;
      const uint64_t logical = at / blockSize;
      const uint32_t within = static_cast<uint32_t>(at % blockSize);
      const uint32_t take = std::min<uint32_t>(blockSize - within, size - mapped);
      uint64_t run = 0;
      uint64_t block = inode_.LookupRun(logical, &run);
      const bool fresh = block == 0;
      if (fresh) {
        if (goal == 0) goal = GoalFor(driver_, inode_, logical);
        block = driver_->GetBlockMap(inode_.Flags()).Map(inode_, logical, goal);
      }
      goal = block + 1;
      if (take == blockSize) {
        if (runCount == 0 || block != runStart + runCount || runCount >= 256) {
          writeRun();
          runStart = block;
          runFrom = mapped;
        }
        ++runCount;
      } else {
        writeRun();
        // A new block's other bytes are zeros.
        FileSystemDriver::BlockRef b = driver_->Modify(block, kWriteData, !fresh);
        std::memcpy(b.Data() + within, in + mapped, take);
      }
      mapped += take;
      if (runCount == 0) *done = mapped;
    }
    writeRun();
    *done = mapped;
  } catch (const Common::Error& e) {
    // What was written stays; a full disk ends the write early with it,
    // any other failure passes. Blocks mapped for the pending run get
    // their data first.
    uint32_t kept = runCount ? runFrom : mapped;
    try {
      writeRun();
      kept = mapped;
    } catch (const Common::Error&) {
    }
    *done = kept;
    if (offset + *done > inode_.Size()) inode_.SetSize(offset + *done);
    inode_.Store(kWriteInodes);
    driver_->Commit();
    if (e.Code() != Common::kErrDiskFull || *done == 0) throw;
    return;
  }
  const uint64_t end = offset + *done;
  if (end > inode_.Size()) inode_.SetSize(end);
  const uint64_t now = driver_->NowMs();
  inode_.SetTime(1, now);
  inode_.SetTime(2, now);
  inode_.Store(kWriteInodes);
  // Each sync keeps the order of its classes; the file's flush ends the run
  // of writes behind a barrier.
  driver_->CommitWhenLarge();
}

void ExtfsDriver::ExtfsFile::Flush() {
  if (!driver_->IsReadOnly()) driver_->Commit();
}

void ExtfsDriver::ExtfsFile::SetSize(uint64_t size) {
  driver_->RequireWritable();
  // The same size changes nothing: a new file, truncated as it is made,
  // still lands with its first bytes.
  if (size == inode_.Size()) return;
  Resize(driver_, inode_, size);
  driver_->Commit();
}

void ExtfsDriver::ExtfsFile::SetTimes(uint64_t modification, uint64_t creation, uint64_t access) {
  driver_->RequireWritable();
  inode_.SetTimes(modification, creation, access, driver_->NowMs());
  inode_.Store(kWriteInodes);
  driver_->Commit();
}

}  // namespace extfs
