/*
 * Maps positions in an open file to clusters and moves data between a caller's buffer and the
 * volume. Reads, writes and extent queries go through ClusterAt, which has Seek walk the chain and
 * leave one contiguous run cached; Ensure appends clusters and keeps that cache in step. Size
 * changes stay in size_ and entryDirty_ until Flush cuts surplus clusters and writes the directory
 * entry. Code that cuts or moves the chain calls ResetRuns afterwards, because the cache would
 * otherwise still name clusters the file has given up.
 */
#include "fsdrivers/fat/fat_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "fsdrivers/fat/fat_errors.h"

using FatErrors::Throw;
namespace E = FatEntry;

namespace {
// Passed to SetEntry whatever the FAT kind, so the handler must bring it down to the width of its
// entries.
constexpr uint32_t kEndOfChain = 0x0FFFFFFFu;
}  // namespace

// Registers itself in openFiles under its entry index, replacing any object already there, and
// counts as a use of the directory until destroyed.
FATDriver::FATFile::FATFile(FATDirectory* directory, uint32_t index)
    : directory_(directory), fat_(directory->Fat()), index_(index) {
  size_ = Common::GetLE32(directory_->At(index_) + E::kSize);
  ResetRuns();
  directory_->openFiles[index_] = this;
  directory_->AddUse();
}

// Erases the map slot just when it still points here, since a later object may have taken the same
// index. Nothing is flushed: a size still held in size_ is lost unless Flush ran before.
FATDriver::FATFile::~FATFile() {
  auto it = directory_->openFiles.find(index_);
  if (it != directory_->openFiles.end() && it->second == this) directory_->openFiles.erase(it);
  directory_->ReleaseUse();
}

uint32_t FATDriver::FATFile::FirstCluster() const { return directory_->FirstClusterOf(index_); }

// With 512-byte sectors this is 4294966784, so a size within the limit fits the entry's 32-bit
// field and size_.
uint64_t FATDriver::FATFile::Limit() const { return kLimit - fat_.SectorSize(); }

void FATDriver::FATFile::ResetRuns() {
  runIndex_ = 0;
  runFirst_ = runEnd_ = 0;
  next_ = FirstCluster();
}

// The cache covers file clusters runIndex_ up to runIndex_ + (runEnd_ - runFirst_). It walks
// forward from there and restarts from the entry just for an earlier cluster. With runs 10-11 and
// 20-24, Seek(3) passes the first, sets runIndex_ to 2 and runFirst_ to 20, and ClusterAt(3) gives
// 21. An empty cache has length 0, so the first call always loads a run.
bool FATDriver::FATFile::Seek(uint32_t n) {
  if (n < runIndex_) ResetRuns();
  while (static_cast<uint64_t>(n) >= static_cast<uint64_t>(runIndex_) + (runEnd_ - runFirst_)) {
    ClusterRun r{0, 0, next_};
    if (!fat_.Handler().GetRun(r)) return false;
    const uint32_t length = runEnd_ - runFirst_;
    // Longer than the volume: the chain loops.
    if (static_cast<uint64_t>(runIndex_) + length + (r.end - r.first) > fat_.ClusterCount())
      Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    if (length > 0 && r.first == runEnd_) {
      runEnd_ = r.end;
    } else {
      runIndex_ += length;
      runFirst_ = r.first;
      runEnd_ = r.end;
    }
    next_ = r.next;
  }
  return true;
}

// Moves runEnd_ alone, so runIndex_ stays right. A run that does not touch the cached one is
// dropped with next_ unchanged, and the next Seek fetches it again.
void FATDriver::FATFile::ExtendRun(uint64_t upTo) {
  // Runs the table hands out stop at FAT sector ends; the clusters may go on.
  while (runEnd_ < upTo) {
    ClusterRun r{0, 0, next_};
    if (!fat_.Handler().GetRun(r) || r.first != runEnd_) return;
    if (static_cast<uint64_t>(runIndex_) + (r.end - runFirst_) > fat_.ClusterCount())
      Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    runEnd_ = r.end;
    next_ = r.next;
  }
}

uint32_t FATDriver::FATFile::ClusterAt(uint32_t n) {
  if (!Seek(n)) Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  return runFirst_ + (n - runIndex_);
}

// No chain reaches this index, so Seek fails at the end with the last run cached, and its end
// gives the length. A looping chain throws in Seek instead.
uint32_t FATDriver::FATFile::ChainClusters() {
  Seek(0xFFFFFFFFu);
  return runIndex_ + (runEnd_ - runFirst_);
}

uint32_t FATDriver::FATFile::Ensure(uint32_t count, bool cutOnFull) {
  // A failed Seek leaves the chain's last run cached. That makes the sum below the chain's length
  // and runEnd_ - 1 its last cluster; an empty chain gives 0.
  if (count == 0 || Seek(count - 1)) return count;
  uint32_t have = runIndex_ + (runEnd_ - runFirst_);
  // The chain's last cluster must not read as free, nor the directory's.
  if (have > 0 && fat_.EndsFree(runEnd_ - 1)) FatErrors::NeedsCheck(COMMON_LINE_TAG);
  const bool fat32 = fat_.GetKind() == Kind::Fat32;
  while (have < count) {
    uint32_t c = 0;
    try {
      c = fat_.AllocateCluster(directory_);
    } catch (const Common::Error& e) {
      if (!cutOnFull || e.Code() != Common::kErrDiskFull) throw;
      return have;
    }
    if (have == 0) {
      E::SetFirstCluster(directory_->Entry(index_), c, fat32);
      directory_->MarkEntryChanged(index_);
      runIndex_ = 0;
      runFirst_ = c;
      runEnd_ = c + 1;
    } else {
      // Links the old last cluster to the new one; this must precede the cache update, which
      // changes what runEnd_ - 1 means.
      fat_.Handler().SetEntry(runEnd_ - 1, c);
      if (c == runEnd_) {
        ++runEnd_;
      } else {
        runIndex_ = have;
        runFirst_ = c;
        runEnd_ = c + 1;
      }
    }
    // The new cluster ends the chain, and 0 is no data cluster, so a later Seek past it stops
    // here.
    next_ = 0;
    ++have;
  }
  return have;
}

// Reading at or past the end is no error: nothing is copied. `done` is added to piece by piece, so
// the caller sets it to 0 first and can still see what arrived before a throw.
void FATDriver::FATFile::ReadAt(void* buffer, uint64_t offset, uint32_t count, uint32_t* done) {
  if (offset >= kLimit || offset >= size_ || count == 0) return;
  const uint64_t end = offset + std::min<uint64_t>(count, size_ - offset);
  const uint32_t s = fat_.SectorSize();
  const uint64_t c = fat_.ClusterBytes();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t pos = offset;
  while (pos < end) {
    const uint32_t n = static_cast<uint32_t>(pos / c);
    const uint32_t cluster = ClusterAt(n);
    const uint64_t inCluster = pos % c;
    // The whole contiguous stretch this read covers goes to the device as
    // one request, not cut where a FAT sector ends.
    const uint64_t wanted = static_cast<uint64_t>(cluster) + ((end - 1) / c - n) + 1;
    // With 4096-byte clusters, 10000 bytes from offset 0 touch file clusters 0 to 2; if the first
    // is cluster 10, wanted is 13, one past the last needed.
    if (runEnd_ < wanted) ExtendRun(wanted);
    const uint64_t runLeft = static_cast<uint64_t>(runEnd_ - cluster) * c - inCluster;
    const uint64_t piece = std::min(end - pos, runLeft);
    uint64_t took = 0;
    // Whole sectors go straight into the caller's buffer. An unaligned start or a tail under one
    // sector goes through the cached cluster block, at most to that cluster's end: 1000 bytes at a
    // 512-byte boundary become one direct sector and 488 cached bytes.
    if (pos % s == 0 && piece >= s) {
      const uint64_t sectors = piece / s;
      fat_.ReadBlocks(out, fat_.ClusterSector(cluster) + inCluster / s, sectors, fat_.SectorsPerCluster(),
                      fat_.FirstDataSector());
      took = sectors * s;
    } else {
      took = std::min(piece, c - inCluster);
      FileSystemDriver::BlockRef b = fat_.GetBlock(fat_.ClusterSector(cluster), fat_.SectorsPerCluster(), false);
      std::memcpy(out, b.Data() + inCluster, static_cast<size_t>(took));
    }
    out += took;
    pos += took;
    if (done) *done += static_cast<uint32_t>(took);
  }
}

void FATDriver::FATFile::WriteAt(const void* buffer, uint64_t offset, uint32_t count, uint32_t* done) {
  if (count == 0) return;
  if (static_cast<int64_t>(offset) < 0) Throw(COMMON_LINE_TAG, Common::kErrFileWrite);
  // Writing past the end first fills the gap with zeros, so old disk contents never become part of
  // the file.
  if (offset > size_) SetSize(offset);
  const uint64_t limit = Limit();
  if (offset >= limit) return;
  uint64_t end = offset + std::min<uint64_t>(count, limit - offset);
  const uint32_t s = fat_.SectorSize();
  const uint64_t c = fat_.ClusterBytes();
  const uint32_t need = static_cast<uint32_t>((end - 1) / c + 1);
  // Cut short rather than refused when the volume fills: the part that fits is written and
  // reported through `done`, and DiskFull is thrown just when not one byte fits.
  const uint32_t have = Ensure(need, true);
  // A full volume: what fits into the clusters the file has.
  end = std::min<uint64_t>(end, static_cast<uint64_t>(have) * c);
  if (end <= offset) throw FatErrors::DiskFull(COMMON_LINE_TAG);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint64_t pos = offset;
  while (pos < end) {
    const uint32_t n = static_cast<uint32_t>(pos / c);
    const uint32_t cluster = ClusterAt(n);
    const uint64_t inCluster = pos % c;
    uint64_t took = 0;
    if (inCluster == 0 && end - pos >= c) {
      const uint64_t whole = std::min<uint64_t>((end - pos) / c, runEnd_ - cluster);
      // A direct write has no cached block to pass to MarkChanged, so the first-write check is
      // asked for here.
      fat_.CheckWritable();
      if (reinterpret_cast<uintptr_t>(in) % s == 0) {
        fat_.WriteBlocks(in, fat_.ClusterSector(cluster), whole * fat_.SectorsPerCluster(), kClassData);
      } else {
        // The device takes sector-aligned memory: the run goes through an
        // aligned copy as one write, so that where the caller's buffer lies
        // never decides between a direct write and the cache (an edit then
        // writes alike run to run, and so do its cuts).
        const size_t bytes = static_cast<size_t>(whole * c);
        std::vector<uint8_t> copy(bytes + s);
        const uintptr_t base = reinterpret_cast<uintptr_t>(copy.data());
        uint8_t* aligned = copy.data() + ((base + s - 1) / s * s - base);
        std::memcpy(aligned, in, bytes);
        fat_.WriteBlocks(aligned, fat_.ClusterSector(cluster), whole * fat_.SectorsPerCluster(), kClassData);
      }
      took = whole * c;
    } else {
      took = std::min(end - pos, c - inCluster);
      // Bytes past the end hold nothing worth reading first.
      const bool noRead = took == c || (inCluster == 0 && pos >= size_);
      FileSystemDriver::BlockRef b = fat_.GetBlock(fat_.ClusterSector(cluster), fat_.SectorsPerCluster(), noRead);
      fat_.MarkChanged(b, kClassData);
      // The block was not read from the volume, so the rest of the cluster is cleared rather than
      // left with whatever the buffer held.
      if (noRead) std::memset(b.Data() + took, 0, static_cast<size_t>(c - took));
      std::memcpy(b.Data() + inCluster, in, static_cast<size_t>(took));
    }
    in += took;
    pos += took;
    // Advanced after each piece, so a throw in a later piece leaves size_ covering exactly the
    // data already written.
    size_ = static_cast<uint32_t>(std::max<uint64_t>(size_, pos));
    entryDirty_ = true;
    if (done) *done += static_cast<uint32_t>(took);
  }
}

void FATDriver::FATFile::SetSize(uint64_t size) {
  if (size == size_) return;
  if (size > Limit()) Throw(COMMON_LINE_TAG, Common::kErrFileWrite);
  if (size < size_) {
    // The clusters go at the next flush.
    size_ = static_cast<uint32_t>(size);
    entryDirty_ = true;
    return;
  }
  const uint64_t c = fat_.ClusterBytes();
  const uint32_t clusters = static_cast<uint32_t>((size + c - 1) / c);
  Ensure(clusters, false);
  // Zeros from the old size to the end of the last cluster, slack included. Growing 5000 to 9000
  // bytes with 4096-byte clusters clears 3192 bytes of cluster 1, then all of cluster 2. This also
  // wipes bytes left behind by a shrink not yet flushed.
  for (uint64_t pos = size_; pos < static_cast<uint64_t>(clusters) * c;) {
    const uint32_t cluster = ClusterAt(static_cast<uint32_t>(pos / c));
    const uint64_t inCluster = pos % c;
    FileSystemDriver::BlockRef b = fat_.GetBlock(fat_.ClusterSector(cluster), fat_.SectorsPerCluster(), inCluster == 0);
    fat_.MarkChanged(b, kClassData);
    std::memset(b.Data() + inCluster, 0, static_cast<size_t>(c - inCluster));
    pos += c - inCluster;
  }
  size_ = static_cast<uint32_t>(size);
  entryDirty_ = true;
}

void FATDriver::FATFile::Flush() {
  if (!entryDirty_) return;
  fat_.CheckWritable();
  uint8_t* e = directory_->Entry(index_);
  const uint32_t stored = Common::GetLE32(e + E::kSize);
  const uint64_t c = fat_.ClusterBytes();
  const uint32_t keep = static_cast<uint32_t>((static_cast<uint64_t>(size_) + c - 1) / c);
  // Clusters are cut just when the size in the entry is larger than the new one; `keep` is the
  // size rounded up to whole clusters.
  if (stored > size_ && FirstCluster() != 0) {
    const uint32_t have = ChainClusters();
    if (keep < have) {
      if (keep > 0) {
        const uint32_t last = ClusterAt(keep - 1);
        // Both clusters are looked up before the link between them is cut, as the walk to `tail`
        // goes through it. FreeChain then starts at a tail the file no longer reaches.
        const uint32_t tail = ClusterAt(keep);
        fat_.Handler().SetEntry(last, kEndOfChain);
        fat_.FreeChain(tail);
      } else {
        // Remembered before the entry is cleared, or the chain to free could not be found.
        const uint32_t first = FirstCluster();
        E::SetFirstCluster(e, 0, fat_.GetKind() == Kind::Fat32);
        fat_.FreeChain(first);
      }
      ResetRuns();
    }
  }
  Common::PutLE32(e + E::kSize, size_);
  uint16_t date = 0, time = 0;
  uint8_t tens = 0;
  if (FatTime::FromMs(FatTime::NowMs(), date, time, tens)) {
    Common::PutLE16(e + E::kWriteTime, time);
    Common::PutLE16(e + E::kWriteDate, date);
    Common::PutLE16(e + E::kAccessDate, date);
  }
  directory_->MarkEntryChanged(index_);
  entryDirty_ = false;
}

// Flushing first clears entryDirty_; otherwise a later Flush would replace the given write time
// with the current one. A time FromMs turns down leaves its field as it was.
void FATDriver::FATFile::SetTimes(uint64_t modification, uint64_t creation, uint64_t access) {
  Flush();
  fat_.CheckWritable();
  uint8_t* e = directory_->Entry(index_);
  uint16_t date = 0, time = 0;
  uint8_t tens = 0;
  if (FatTime::FromMs(modification, date, time, tens)) {
    Common::PutLE16(e + E::kWriteTime, time);
    Common::PutLE16(e + E::kWriteDate, date);
  }
  if (FatTime::FromMs(creation, date, time, tens)) {
    e[E::kCreateTenths] = tens;
    Common::PutLE16(e + E::kCreateTime, time);
    Common::PutLE16(e + E::kCreateDate, date);
  }
  if (FatTime::FromMs(access, date, time, tens)) Common::PutLE16(e + E::kAccessDate, date);
  directory_->MarkEntryChanged(index_);
}

void FATDriver::FATFile::GetExtent(uint64_t offset, uint64_t* firstSector, uint64_t* sectorCount) {
  const uint32_t s = fat_.SectorSize();
  if (offset >= kLimit || offset >= size_ || offset % s != 0) Throw(COMMON_LINE_TAG, Common::kErrFileEnd);
  const uint64_t sector = offset / s;
  const uint32_t spc = fat_.SectorsPerCluster();
  const uint32_t cluster = ClusterAt(static_cast<uint32_t>(sector / spc));
  ExtendRun();
  const uint32_t r = static_cast<uint32_t>(sector % spc);
  if (firstSector) *firstSector = fat_.ClusterSector(cluster) + r;
  // Runs to the end of the contiguous stretch, which may pass the file's size. At sector 10 with 8
  // sectors per cluster, r is 2; three clusters left in the run give 22 sectors.
  if (sectorCount) *sectorCount = static_cast<uint64_t>(runEnd_ - cluster) * spc - r;
}

void FATDriver::FATFile::Control(uint32_t* request) {
  if (request && request[0] == ControlCode('D', 'F', 'R', 'G')) {
    Defragment(static_cast<uint64_t>(request[1]) | static_cast<uint64_t>(request[2]) << 32);
    return;
  }
  FileSystemDriver::FileObject::Control(request);
}

// Moves the clusters holding the first `bytes` bytes into one contiguous run and hangs the
// untouched rest of the chain behind it. Does nothing when the chain's first run already covers
// them.
void FATDriver::FATFile::Defragment(uint64_t bytes) {
  if (static_cast<int64_t>(bytes) <= 0 || size_ == 0) return;
  const uint64_t c = fat_.ClusterBytes();
  const uint32_t k = static_cast<uint32_t>((std::min<uint64_t>(bytes, size_) + c - 1) / c);
  // The whole chain is walked before anything moves: a chain that loops,
  // even past the clusters moved, would be left going through freed ones.
  ChainClusters();
  ResetRuns();
  if (!Seek(0)) Throw(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  if (runEnd_ - runFirst_ >= k) return;
  // The old clusters of the first k, run by run, and what follows them.
  std::vector<ClusterRun> old;
  for (uint32_t n = 0; n < k;) {
    const uint32_t first = ClusterAt(n);
    // The last piece stops at k: for k = 5 and runs 10-12 and 40-47, `old` gets 10-12 and 40-41,
    // and the follower below is 42.
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(runEnd_, first + static_cast<uint64_t>(k - n)));
    old.push_back(ClusterRun{first, end, 0});
    n += end - first;
  }
  // Found before the new run is taken and linked, so its last cluster can point straight at the
  // rest of the chain.
  const uint32_t follower = Seek(k) ? runFirst_ + (k - runIndex_) : kEndOfChain;
  const uint32_t fresh = fat_.TakeContiguous(k);
  FATHandler& table = fat_.Handler();
  for (uint32_t i = 0; i + 1 < k; ++i) table.SetEntry(fresh + i, fresh + i + 1);
  table.SetEntry(fresh + k - 1, follower);
  // The data moves with its cached blocks: each lands under its new cluster.
  uint32_t n = 0;
  for (const ClusterRun& r : old) {
    for (uint32_t cluster = r.first; cluster < r.end; ++cluster, ++n) {
      FileSystemDriver::BlockRef b = fat_.GetBlock(fat_.ClusterSector(cluster), fat_.SectorsPerCluster(), false);
      fat_.CheckWritable();
      fat_.MarkBlockDirty(&b, fat_.ClusterSector(fresh + n), kClassData);
    }
  }
  E::SetFirstCluster(directory_->Entry(index_), fresh, fat_.GetKind() == Kind::Fat32);
  directory_->MarkEntryChanged(index_);
  // Comes after the entry names the new run, so the clusters released are ones the file no longer
  // uses.
  fat_.ReleaseRuns(old);
  ResetRuns();
}
