#include "boot/activation/loader_files.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/replace_content_request.h"

namespace LoaderActivator {

namespace {
// A 64-bit request whose high half, as a signed number, is positive lies
// past what a 32-bit position holds.
bool PastPosition(uint64_t value) { return static_cast<int32_t>(value >> 32) > 0; }

// A run of an entry: at least one block, so no two entries share a first
// block even when one is empty.
uint32_t OneCopyRunBlocks(uint64_t size, uint32_t blockBytes) {
  return std::max<uint32_t>(1, static_cast<uint32_t>((size + blockBytes - 1) / blockBytes));
}

// A walk of a corrupted directory stops here instead of mapping billions
// of blocks.
constexpr uint32_t kOneCopyMostBlocks = 1u << 24;

// The first sector of each area block the copy's structures and live
// files hold, and the logical blocks below the end of the last live run
// whose area block none of them holds: the blocks a rewrite may take.
Common::Error OneCopySpareBlocks(LoaderAreaMap& map, uint32_t bootIndex, std::vector<uint32_t>& spare) {
  spare.clear();
  std::vector<LoaderDirEntry> entries;
  const Common::Error listed = ReadDirectory(map, entries);
  if (listed.Failed()) return listed;
  const uint32_t blockBytes = map.BlockBytes();
  const uint32_t spb = map.SectorsPerBlock();
  std::vector<std::pair<uint32_t, uint32_t>> runs{{map.RootBlock(), map.RootBlocks()}};
  uint64_t end = static_cast<uint64_t>(map.RootBlock()) + map.RootBlocks();
  for (const LoaderDirEntry& entry : entries) {
    runs.emplace_back(entry.FirstBlock(), OneCopyRunBlocks(entry.Size(), blockBytes));
    end = std::max<uint64_t>(end, static_cast<uint64_t>(runs.back().first) + runs.back().second);
  }
  // Runs past what the partition holds come from a corrupted directory.
  if (end > kOneCopyMostBlocks || end > (map.Device()->GetMaxAbsSector() + 1) / spb)
    return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  std::vector<bool> live(static_cast<size_t>(end), false);
  for (const auto& run : runs)
    for (uint32_t n = 0; n < run.second; ++n) live[run.first + n] = true;

  std::set<uint64_t> held;
  // The map blocks the walk of [0, end) goes through.
  const uint32_t per = spb * 128;
  const uint64_t base = Common::GetLE32(map.Header().data() + AreaHeader::kBase) - map.PartitionStart();
  std::vector<uint8_t> mapBlock(blockBytes);
  const uint64_t lastQ = end == 0 ? 0 : (end - 1) / per;
  for (uint64_t r = 0; r <= lastQ / per && r < AreaHeader::kFirstLevelEntries; ++r) {
    const uint64_t second = base + static_cast<uint64_t>(spb) *
                                       Common::GetLE32(map.Header().data() + AreaHeader::kFirstLevel + 4 * r);
    held.insert(second);
    if (second + spb - 1 > map.Device()->GetMaxAbsSector())
      return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    const Common::Error read = map.Device()->IoOp(Fdisk::DiskOp::Read, second, mapBlock.data(), spb);
    if (read.Failed()) return read;
    for (uint64_t q = r * per; q <= lastQ && q < (r + 1) * per; ++q)
      held.insert(base + static_cast<uint64_t>(spb) * Common::GetLE32(mapBlock.data() + 4 * (q % per)));
  }
  std::vector<uint64_t> where(static_cast<size_t>(end), 0);
  std::vector<bool> mapped(static_cast<size_t>(end), false);
  for (uint32_t b = 0; b < end; ++b) {
    const Common::Error found = map.MapBlock(b, where[b]);
    if (found.Failed()) {
      if (live[b]) return found;
      continue;
    }
    mapped[b] = true;
    if (live[b]) held.insert(where[b]);
  }
  // Two spare blocks on one area block are no room either.
  std::map<uint64_t, uint32_t> uses;
  for (uint32_t b = 0; b < end; ++b)
    if (mapped[b] && !live[b]) ++uses[where[b]];
  const auto covers = [&](uint64_t first, uint64_t sector) { return sector >= first && sector < first + spb; };
  for (uint32_t b = 0; b < end; ++b) {
    if (!mapped[b] || live[b] || uses[where[b]] != 1 || held.count(where[b]) != 0) continue;
    if (covers(where[b], map.HeaderIndex()) || covers(where[b], bootIndex)) continue;
    spare.push_back(b);
  }
  return Common::Error();
}
}  // namespace

uint64_t LoaderFileState::Capacity() const {
  const uint64_t block = first.BlockBytes();
  if (block == 0) return 0;
  return (static_cast<uint64_t>(size) + block - 1) / block * block;
}

Common::Error LoaderFileState::Read(void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  if (position >= size) return Common::Error();
  count = std::min(count, size - position);
  const uint32_t blockBytes = first.BlockBytes();
  std::vector<uint8_t> block(blockBytes);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (position < size && done < count) {
    // Whole blocks the area keeps side by side go to the caller in one request.
    if (position % blockBytes == 0 && count - done >= blockBytes) {
      uint32_t run = 0;
      const Common::Error read = ReadRun(position / blockBytes + firstBlock, (count - done) / blockBytes,
                                         out + done, run);
      if (read.Failed()) return read;
      done += run * blockBytes;
      position += run * blockBytes;
      continue;
    }
    const Common::Error read = ReadBlocks(first, block.data(), position / blockBytes + firstBlock, 1);
    if (read.Failed()) return read;
    const uint32_t offset = position % blockBytes;
    const uint32_t chunk = std::min(blockBytes - offset, count - done);
    std::memcpy(out + done, block.data() + offset, chunk);
    done += chunk;
    position += chunk;
  }
  return Common::Error();
}

Common::Error LoaderFileState::ReadRun(uint32_t block, uint32_t most, uint8_t* out, uint32_t& run) {
  // A request of at most 1 MiB, so a long file is read in steps.
  const uint32_t spb = first.SectorsPerBlock();
  most = std::min<uint32_t>(most, std::max<uint32_t>(1, 2048 / spb));
  uint64_t start = 0;
  Common::Error mapped = first.MapBlock(block, start);
  if (mapped.Failed()) return mapped;
  run = 1;
  for (uint64_t next = 0; run < most; ++run) {
    mapped = first.MapBlock(block + run, next);
    if (mapped.Failed() || next != start + static_cast<uint64_t>(run) * spb) break;
  }
  return first.Device()->IoOp(Fdisk::DiskOp::Read, start, out, static_cast<uint64_t>(run) * spb);
}

std::vector<LoaderAreaMap*> LoaderFileState::WriteOrder() {
  if (!second.IsLoaded()) return {&first};
  uint32_t firstI = 0, firstJ = 0, secondI = 0, secondJ = 0;
  if (!bootSector.FindListedSlot(first, firstI, firstJ)) firstI = 0;
  if (!bootSector.FindListedSlot(second, secondI, secondJ)) secondI = 0;
  if (secondI > firstI) return {&second, &first};
  return {&first, &second};
}

Common::Error LoaderFileState::WritePass(LoaderAreaMap& map, const uint8_t* buffer, uint32_t count,
                                         uint32_t& passPosition, uint32_t& done) {
  done = 0;
  const uint64_t capacity = Capacity();
  const uint32_t blockBytes = first.BlockBytes();
  std::vector<uint8_t> block;
  while (passPosition < capacity && done < count) {
    const uint32_t n = passPosition / blockBytes + firstBlock;
    const uint32_t offset = passPosition % blockBytes;
    const uint32_t chunk = std::min(blockBytes - offset, count - done);
    if (offset == 0 && chunk == blockBytes) {
      const Common::Error written = WriteBlocks(map, buffer + done, n, 1);
      if (written.Failed()) return written;
    } else {
      block.resize(blockBytes);
      const Common::Error read = ReadBlocks(map, block.data(), n, 1);
      if (read.Failed()) return read;
      std::memcpy(block.data() + offset, buffer + done, chunk);
      const Common::Error written = WriteBlocks(map, block.data(), n, 1);
      if (written.Failed()) return written;
    }
    passPosition += chunk;
    done += chunk;
  }
  if (passPosition > size && passPosition <= capacity) return UpdateEntrySize(*this, passPosition, map);
  return Common::Error();
}

Common::Error LoaderFileState::Write(const void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  const uint64_t capacity = Capacity();
  bool cut = false;
  if (static_cast<uint64_t>(position) + count > capacity) {
    count = position >= capacity ? 0 : static_cast<uint32_t>(capacity - position);
    cut = true;
  }
  if (count == 0) return cut ? Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull) : Common::Error();
  uint32_t end = position;
  const Common::Error written = WriteCopies(static_cast<const uint8_t*>(buffer), position, count, false, end, done);
  if (written.Failed()) return written;
  position = end;
  if (end > size && end <= capacity) size = end;
  return cut ? Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull) : Common::Error();
}

Common::Error LoaderFileState::WriteCopies(const uint8_t* buffer, uint32_t from, uint32_t count, bool endsFile,
                                           uint32_t& end, uint32_t& done) {
  const std::vector<LoaderAreaMap*> order = WriteOrder();
  for (size_t pass = 0; pass < order.size(); ++pass) {
    end = from;
    Common::Error written = WritePass(*order[pass], buffer, count, end, done);
    // A longer file has its size from the pass; a shorter one before this
    // copy is named first.
    if (!written.Failed() && endsFile && end < size) written = UpdateEntrySize(*this, end, *order[pass]);
    if (written.Failed()) return written;
    if (pass + 1 < order.size()) {
      bootSector.SwapCopies();
      const Common::Error sector = bootSector.WriteSector(false);
      if (sector.Failed()) return sector;
    }
  }
  return Common::Error();
}

Common::Error LoaderFileState::SetSize(uint64_t newSize) {
  if (PastPosition(newSize)) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  // An entry claiming more than the file's blocks would read the next file.
  if ((newSize & 0xFFFFFFFFu) > Capacity()) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
  for (LoaderAreaMap* map : WriteOrder()) {
    const Common::Error updated = UpdateEntrySize(*this, static_cast<uint32_t>(newSize), *map);
    if (updated.Failed()) return updated;
  }
  return Common::Error();
}

Common::Error LoaderFileState::Replace(const void* buffer, uint64_t count) {
  if (PastPosition(count)) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  // One copy has nothing to fall back on: only a one-block file rewritten
  // at its size (one request) stays in place.
  if (!second.IsLoaded() && !(count == size && count <= first.BlockBytes())) {
    if (count > 0xFFFFFFFFu) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
    return ReplaceElsewhere(static_cast<const uint8_t*>(buffer), static_cast<uint32_t>(count));
  }
  // Nothing is written unless the whole content fits the file's blocks.
  if (count > Capacity()) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
  uint32_t end = 0, done = 0;
  const Common::Error written =
      WriteCopies(static_cast<const uint8_t*>(buffer), 0, static_cast<uint32_t>(count), true, end, done);
  if (written.Failed()) return written;
  size = end;
  position = end;
  return Common::Error();
}

Common::Error LoaderFileState::ReplaceElsewhere(const uint8_t* buffer, uint32_t count) {
  const uint32_t blockBytes = first.BlockBytes();
  if (blockBytes == 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  const uint32_t blocks = OneCopyRunBlocks(count, blockBytes);
  std::vector<uint32_t> spare;
  const Common::Error looked = OneCopySpareBlocks(first, bootSector.BootIndex(), spare);
  if (looked.Failed()) return looked;
  // The lowest run of spare blocks side by side that holds the content.
  uint32_t run = 0;
  bool found = false;
  for (size_t k = 0, from = 0; k < spare.size() && !found; ++k) {
    if (k > 0 && spare[k] != spare[k - 1] + 1) from = k;
    if (k + 1 - from == blocks) {
      run = spare[from];
      found = true;
    }
  }
  if (!found)
    return Common::Error(COMMON_LINE_TAG, Common::kErrDiskFull,
                         u"The loader area has no free blocks to hold the new content beside the old (The disk is full.)");
  std::vector<uint8_t> entryBlock;
  uint32_t directoryBlock = 0;
  int32_t index = -1;
  const Common::Error entry = FindEntryByFirstBlock(first, entryBlock, firstBlock, directoryBlock, index);
  if (entry.Failed()) return entry;
  if (index < 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  std::vector<uint8_t> block(blockBytes);
  for (uint32_t n = 0; n < blocks; ++n) {
    const uint64_t from = static_cast<uint64_t>(n) * blockBytes;
    std::fill(block.begin(), block.end(), 0);
    if (from < count) std::memcpy(block.data(), buffer + from, std::min<uint64_t>(blockBytes, count - from));
    const Common::Error written = WriteBlocks(first, block.data(), run + n, 1);
    if (written.Failed()) return written;
  }
  // The entry's first block and size change in the one sector holding it:
  // a cut leaves the old run named or the new, each whole.
  const size_t offset = static_cast<size_t>(index) * DirEntryField::kBytes;
  uint8_t* raw = entryBlock.data() + offset;
  const uint32_t stored = run + 2;
  Common::PutLE16(raw + DirEntryField::kFirstHigh, static_cast<uint16_t>(stored >> 16));
  Common::PutLE16(raw + DirEntryField::kFirstLow, static_cast<uint16_t>(stored & 0xFFFF));
  Common::PutLE32(raw + DirEntryField::kSize, count);
  uint64_t sector = 0;
  const Common::Error mapped = first.MapBlock(directoryBlock, sector);
  if (mapped.Failed()) return mapped;
  const size_t within = offset / 512 * 512;
  const Common::Error switched =
      first.Device()->IoOp(Fdisk::DiskOp::Write, sector + offset / 512, entryBlock.data() + within, 1);
  if (switched.Failed()) return switched;
  const Common::Error flushed = first.Device()->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (flushed.Failed()) return flushed;
  // The old run is spare from here on: nothing names it.
  firstBlock = run;
  size = count;
  position = count;
  return Common::Error();
}

void LoaderRioFile::Control(void* request) {
  if (request == nullptr || *static_cast<const uint32_t*>(request) != Common::kReplaceContentCode) {
    rio_file::Control(request);
    return;
  }
  const auto* replace = static_cast<const Common::ReplaceContentRequest*>(request);
  if (replace->bytes == nullptr && replace->size != 0) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
    return;
  }
  ReplaceError(state_.Replace(replace->bytes, replace->size));
}

Common::Error LoaderFileState::Seek(uint64_t requested) {
  // A refused seek keeps the position.
  if (PastPosition(requested)) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileSeek);
  position = static_cast<uint32_t>(requested);
  return Common::Error();
}

uint64_t LoaderFileState::SeekFrom(uint64_t origin, uint64_t offset, Common::Error& outcome) {
  const uint64_t target = origin + offset;
  outcome = Seek(target);
  return target;
}

Common::Error UpdateEntrySize(const LoaderFileState& state, uint32_t size, LoaderAreaMap& map) {
  std::vector<uint8_t> block;
  uint32_t directoryBlock = 0;
  int32_t index = -1;
  const Common::Error found = FindEntryByFirstBlock(map, block, state.firstBlock, directoryBlock, index);
  if (found.Failed() || index < 0) return found;
  Common::PutLE32(block.data() + static_cast<size_t>(index) * DirEntryField::kBytes + DirEntryField::kSize, size);
  return WriteBlocks(map, block.data(), directoryBlock, 1);
}

}  // namespace LoaderActivator
