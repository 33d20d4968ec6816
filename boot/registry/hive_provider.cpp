#include "boot/registry/hive_provider.h"

#include <algorithm>
#include <cstring>

#include "boot/registry/hive_format.h"
#include "boot/registry/registry_errors.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/trace.h"

namespace Common {

namespace {

constexpr uint64_t kCellDataStart = Hive::kBaseBlockSize + 4;

bool BeyondLimit(uint64_t offset) { return static_cast<int64_t>(offset) > static_cast<int64_t>(Hive::kCellLimit); }

void TraceText(int32_t level, const char* text) { TraceA(level, HiveErrors::kTraceComponent, 0, text); }

}  // namespace

boost::shared_ptr<hive_provider> hive_provider::Open(i_dir* directory, const std::u16string& name, bool readOnly,
                                                     Error& error, uint64_t& rootKey) {
  rootKey = 0;
  error = Error();
  if (directory == nullptr) {
    error = FileError(COMMON_LINE_TAG, kErrFileOpen);
    return boost::shared_ptr<hive_provider>();
  }
  std::unique_ptr<ri_dir> duplicate(directory->OpenDirectory(u"."));
  if (!duplicate) {
    error = directory->TakeError();
    if (!error.Failed()) error = FileError(COMMON_LINE_TAG, kErrFileOpen);
    return boost::shared_ptr<hive_provider>();
  }
  std::unique_ptr<ri_file> file;
  rio_file* writable = nullptr;
  if (readOnly) {
    file.reset(duplicate->OpenFile(name.c_str(), false));
  } else if (rio_dir* rw = dynamic_cast<rio_dir*>(duplicate.get())) {
    writable = rw->OpenFileReadWrite(name.c_str(), false);
    file.reset(writable);
  } else {
    duplicate->ReplaceError(FileError(COMMON_LINE_TAG, kErrReadOnly));
  }
  if (!file) {
    error = duplicate->TakeError();
    if (!error.Failed()) error = FileError(COMMON_LINE_TAG, kErrFileOpen);
    return boost::shared_ptr<hive_provider>();
  }
  boost::shared_ptr<hive_provider> store(new hive_provider());
  store->directory_ = std::move(duplicate);
  store->readFile_ = std::move(file);
  store->writeFile_ = writable;
  store->readOnly_ = readOnly;
  if (!store->Validate(rootKey)) {
    error = HiveErrors::Make(COMMON_LINE_TAG, HiveErrors::kInconsistent);
    rootKey = 0;
    return boost::shared_ptr<hive_provider>();
  }
  return store;
}

hive_provider::~hive_provider() {
  if (!readOnly_ && writeFile_ != nullptr) {
    Flush();
    FlushFile();
  }
  DropBins();
  readFile_.reset();
  directory_.reset();
}

bool hive_provider::Validate(uint64_t& rootKey) {
  uint8_t block[Hive::kBaseBlockSize];
  if (!ReadAt(0, block, sizeof block)) return false;
  if (CheckBaseBlock(block) != 0) return false;
  if (!readOnly_) {
    // Cut to the bins the base block counts; a file of that length already
    // is left alone, so that a look changes nothing. A file that lacks
    // some of its bins is damaged: zeros in their place would take the
    // edits into cells that never were, so it is not opened for writing.
    const uint64_t length = static_cast<uint64_t>(Hive::kBaseBlockSize) + GetLE32(block + Hive::kDataSize);
    const uint64_t size = writeFile_->GetSize();
    if (size < length) return false;
    if (size != length) writeFile_->SetSize(length);
    pages_.clear();
    if (writeFile_->TakeError().Failed()) return false;
    const uint32_t primary = GetLE32(block + Hive::kPrimarySequence);
    const uint32_t secondary = GetLE32(block + Hive::kSecondarySequence);
    if (primary != secondary) {
      const uint32_t next = std::max(primary, secondary) + 1u;
      PutLE32(block + Hive::kPrimarySequence, next);
      PutLE32(block + Hive::kSecondarySequence, next);
      PutLE32(block + Hive::kChecksum, HiveChecksum(block));
      // The repair is written at once: a store that changes nothing never
      // flushes its base block.
      if (!WriteFile(0, block, sizeof block) || !FlushFile()) {
        HiveErrors::Trace(4, COMMON_LINE_TAG, HiveErrors::kBaseBlockNotSaved);
        return false;
      }
    }
  }
  minorVersion_ = GetLE32(block + Hive::kMinorVersion);
  rootKey = GetLE32(block + Hive::kRootCell);
  return true;
}

uint64_t hive_provider::GetExtent() {
  if (!fileSizeKnown_) {
    fileSize_ = readFile_->GetSize();
    readFile_->TakeError();
    fileSizeKnown_ = true;
  }
  return std::max(fileSize_, binsEnd_);
}

hive_provider::Bin* hive_provider::FindBin(uint64_t offset) {
  auto it = binAt_.upper_bound(offset);
  if (it == binAt_.begin()) return nullptr;
  --it;
  Bin* bin = it->second;
  return offset < bin->fileOffset + bin->bytes.size() ? bin : nullptr;
}

void hive_provider::AddBin(Bin&& bin) {
  bins_.push_back(std::move(bin));
  Bin& added = bins_.back();
  binAt_[added.fileOffset] = &added;
  binsEnd_ = std::max<uint64_t>(binsEnd_, added.fileOffset + added.bytes.size());
  if (binOrder_.size() % kBinsPerGroup == 0) groupRoom_.push_back(0);
  binOrder_.push_back(&added);
  groupRoom_.back() = std::max(groupRoom_.back(), added.roomAtMost);
}

void hive_provider::DropBins() {
  bins_.clear();
  binAt_.clear();
  binOrder_.clear();
  groupRoom_.clear();
  binsEnd_ = 0;
}

bool hive_provider::ReadAt(uint64_t offset, void* buffer, uint32_t length) {
  if (Bin* bin = FindBin(offset)) {
    const uint64_t inBin = offset - bin->fileOffset;
    if (bin->bytes.size() - inBin < length) {
      HiveErrors::Trace(3, COMMON_LINE_TAG, HiveErrors::kInconsistent);
      return false;
    }
    std::memcpy(buffer, bin->bytes.data() + inBin, length);
    return true;
  }
  if (!ReadDirect(offset, buffer, length)) return false;
  // Bytes written to bins that are not held in memory wait for the flush.
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint64_t end = offset + length;
  auto it = pending_.upper_bound(offset);
  if (it != pending_.begin()) --it;
  for (; it != pending_.end() && it->first < end; ++it) {
    const uint64_t first = std::max(offset, it->first);
    const uint64_t last = std::min(end, it->first + it->second.size());
    if (first < last) std::memcpy(out + (first - offset), it->second.data() + (first - it->first), last - first);
  }
  return true;
}

bool hive_provider::ReadFromFile(uint64_t offset, void* buffer, uint32_t length, uint32_t& count) {
  count = 0;
  readFile_->Seek(offset);
  if (readFile_->TakeError().Failed()) return false;
  readFile_->Read(buffer, length, count);
  // The end of the file is no failure here; the caller sees the count.
  const Error failure = readFile_->TakeError();
  return !failure.Failed() || failure.Code() == kErrFileEnd;
}

bool hive_provider::ReadCached(uint64_t offset, void* buffer, uint32_t length) {
  constexpr uint64_t kPage = Hive::kBinUnit;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const uint64_t page = offset / kPage;
    auto it = pages_.find(page);
    if (it == pages_.end()) {
      std::vector<uint8_t> bytes(kPage);
      uint32_t count = 0;
      if (!ReadFromFile(page * kPage, bytes.data(), static_cast<uint32_t>(kPage), count)) return false;
      bytes.resize(count);
      it = pages_.emplace(page, std::move(bytes)).first;
    }
    const uint64_t inPage = offset - page * kPage;
    if (inPage >= it->second.size()) return false;
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(length, it->second.size() - inPage));
    std::memcpy(out, it->second.data() + inPage, part);
    out += part;
    offset += part;
    length -= part;
    // A page shorter than a whole one is the file's end.
    if (length > 0 && it->second.size() < kPage) return false;
  }
  return true;
}

bool hive_provider::ReadDirect(uint64_t offset, void* buffer, uint32_t length) {
  return ReadCached(offset, buffer, length);
}

bool hive_provider::WriteFile(uint64_t offset, const void* buffer, uint32_t length) {
  fileSizeKnown_ = false;
  pages_.clear();
  writeFile_->Seek(offset);
  if (writeFile_->TakeError().Failed()) return false;
  uint32_t count = 0;
  writeFile_->Write(buffer, length, count);
  if (!writeFile_->HasError() && count < length) writeFile_->SetError(FileError(COMMON_LINE_TAG, kErrDiskFull));
  return !writeFile_->TakeError().Failed();
}

bool hive_provider::FlushFile() {
  if (writerFlushes_) return true;
  writeFile_->Flush();
  return !writeFile_->TakeError().Failed();
}

bool hive_provider::WriteDirect(uint64_t offset, const void* buffer, uint32_t length) {
  if (readOnly_) return !readFile_->TakeError().Failed();
  if (length == 0) return true;
  // Kept in memory until the flush; overlapping and touching runs merge.
  uint64_t first = offset;
  uint64_t end = offset + length;
  auto it = pending_.upper_bound(offset);
  if (it != pending_.begin()) --it;
  while (it != pending_.end() && it->first <= end) {
    const uint64_t runEnd = it->first + it->second.size();
    if (runEnd < first) {
      ++it;
      continue;
    }
    first = std::min(first, it->first);
    end = std::max(end, runEnd);
    ++it;
  }
  std::vector<uint8_t> merged(static_cast<size_t>(end - first));
  for (auto run = pending_.lower_bound(first); run != pending_.end() && run->first < end;) {
    std::memcpy(merged.data() + (run->first - first), run->second.data(), run->second.size());
    run = pending_.erase(run);
  }
  std::memcpy(merged.data() + (offset - first), buffer, length);
  pending_[first] = std::move(merged);
  return true;
}

bool hive_provider::WriteAt(uint64_t offset, const void* buffer, uint32_t length) {
  Bin* bin = FindBin(offset);
  if (bin == nullptr) return WriteDirect(offset, buffer, length);
  const uint64_t inBin = offset - bin->fileOffset;
  if (bin->bytes.size() - inBin < length) {
    HiveErrors::Trace(3, COMMON_LINE_TAG, HiveErrors::kInconsistent);
    return false;
  }
  for (uint64_t position = Hive::kBinHeaderSize; position < bin->bytes.size();) {
    if (bin->bytes.size() - position < 4) break;
    const int32_t size = static_cast<int32_t>(GetLE32(bin->bytes.data() + position));
    const uint64_t cellLength = size < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(size)) : static_cast<uint64_t>(size);
    if (cellLength == 0) return false;
    const uint64_t cellEnd = position + cellLength;
    if (inBin > position + 4 && inBin < cellEnd) {
      if (inBin + length > cellEnd) return false;
      break;
    }
    position = cellEnd;
  }
  std::memcpy(bin->bytes.data() + inBin, buffer, length);
  return true;
}

bool hive_provider::ReadCell(uint64_t cell, void* buffer, uint32_t length, bool absolute) {
  if (BeyondLimit(cell)) return false;
  if (length == 0) return true;
  traffic_.read += length;
  return ReadAt(absolute ? cell : cell + kCellDataStart, buffer, length);
}

bool hive_provider::WriteCell(uint64_t cell, const void* buffer, uint32_t length, bool absolute, bool direct) {
  if (BeyondLimit(cell)) return false;
  if (length == 0) return true;
  traffic_.written += length;
  const uint64_t offset = absolute ? cell : cell + kCellDataStart;
  return direct ? WriteDirect(offset, buffer, length) : WriteAt(offset, buffer, length);
}

bool hive_provider::LoadLastBin(uint64_t fileOffset) {
  Bin bin;
  bin.fileOffset = fileOffset;
  bin.original.resize(Hive::kBinUnit);
  bool loaded = !BeyondLimit(fileOffset) && fileOffset >= Hive::kBaseBlockSize &&
                ReadDirect(fileOffset, bin.original.data(), Hive::kBinUnit) &&
                GetLE32(bin.original.data()) == Hive::kHbinSignature &&
                GetLE32(bin.original.data() + 4) == fileOffset - Hive::kBaseBlockSize;
  if (loaded) {
    const uint32_t size = GetLE32(bin.original.data() + 8);
    if (size > Hive::kBinUnit) {
      // The rest must be in the file: a damaged size never makes a buffer
      // larger than what could be read into it.
      const uint64_t fileSize = readFile_->GetSize();
      readFile_->TakeError();
      loaded = !BeyondLimit(fileOffset + Hive::kBinUnit) && fileOffset + size <= fileSize;
      if (loaded) {
        bin.original.resize(size);
        loaded = ReadDirect(fileOffset + Hive::kBinUnit, bin.original.data() + Hive::kBinUnit, size - Hive::kBinUnit);
      }
    }
  }
  if (!loaded) {
    TraceText(1, "It is not a hbin actually, because last one is bigger than HBLOCK_SIZE.");
    return false;
  }
  // Writes waiting for this range now live in the bin.
  bin.bytes = bin.original;
  const uint64_t end = fileOffset + bin.bytes.size();
  auto it = pending_.upper_bound(fileOffset);
  if (it != pending_.begin()) --it;
  while (it != pending_.end() && it->first < end) {
    const uint64_t runEnd = it->first + it->second.size();
    if (runEnd <= fileOffset) {
      ++it;
      continue;
    }
    const uint64_t first = std::max(fileOffset, it->first);
    const uint64_t last = std::min(end, runEnd);
    std::memcpy(bin.bytes.data() + (first - fileOffset), it->second.data() + (first - it->first), last - first);
    std::vector<uint8_t> run = std::move(it->second);
    const uint64_t runFirst = it->first;
    it = pending_.erase(it);
    if (runFirst < fileOffset)
      pending_[runFirst] = std::vector<uint8_t>(run.begin(), run.begin() + static_cast<ptrdiff_t>(fileOffset - runFirst));
    if (runEnd > end) {
      pending_[end] = std::vector<uint8_t>(run.begin() + static_cast<ptrdiff_t>(end - runFirst), run.end());
      break;
    }
  }
  AddBin(std::move(bin));
  return true;
}

void hive_provider::MakeBin(uint32_t length, uint64_t binOffset) {
  const uint64_t needed = HiveCellSize(length);
  uint64_t size = ((static_cast<uint64_t>(length) + 4063u) / 4064u) * 4096u;
  if (size - Hive::kBinHeaderSize < needed) size += Hive::kBinUnit;
  TraceText(1, "New hbin allocated.");
  Bin bin;
  bin.fileOffset = binOffset + Hive::kBaseBlockSize;
  bin.bytes.assign(static_cast<size_t>(size), 0xFF);
  uint8_t* header = bin.bytes.data();
  PutLE32(header, Hive::kHbinSignature);
  PutLE32(header + 4, static_cast<uint32_t>(binOffset));
  PutLE32(header + 8, static_cast<uint32_t>(size));
  PutLE64(header + 20, 0);
  PutLE32(header + 28, static_cast<uint32_t>(size));
  PutLE32(header + Hive::kBinHeaderSize, static_cast<uint32_t>(size - Hive::kBinHeaderSize));
  bin.roomAtMost = static_cast<uint32_t>(size - Hive::kBinHeaderSize);
  AddBin(std::move(bin));
}

uint8_t* hive_provider::AllocateCell(uint32_t length, uint64_t& cell) {
  cell = 0;
  // A cell's size field is signed 32-bit, and cells stay below the offset limit.
  if (length > Hive::kCellLimit - Hive::kBinUnit * 2u) return nullptr;
  const uint32_t needed = HiveCellSize(length);
  traffic_.allocated += needed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Bins in the order they were taken, a group at a time: a group none of
    // whose bins has room is passed over whole.
    for (size_t group = 0; group < groupRoom_.size(); ++group) {
      if (groupRoom_[group] < needed) continue;
      const size_t first = group * kBinsPerGroup;
      const size_t last = std::min(binOrder_.size(), first + kBinsPerGroup);
      for (size_t at = first; at < last; ++at) {
        Bin& bin = *binOrder_[at];
        if (bin.roomAtMost < needed) continue;
        uint8_t* bytes = bin.bytes.data();
        uint32_t largest = 0;
        for (uint64_t position = Hive::kBinHeaderSize; position + 4 <= bin.bytes.size();) {
          const int32_t size = static_cast<int32_t>(GetLE32(bytes + position));
          if (size == 0) break;
          // Cells freed since the open may still be used by the old state on
          // disk; they are taken again only after the next open.
          if (size > 0 && position + static_cast<uint32_t>(size) <= bin.bytes.size() &&
              freed_.count(bin.fileOffset + position) == 0) {
            if (static_cast<uint32_t>(size) < needed) {
              largest = std::max(largest, static_cast<uint32_t>(size));
            } else {
              const uint32_t rest = static_cast<uint32_t>(size) - needed;
              uint64_t end = position + static_cast<uint32_t>(size);
              if (rest <= 8) {
                PutLE32(bytes + position, static_cast<uint32_t>(-size));
              } else {
                PutLE32(bytes + position, static_cast<uint32_t>(-static_cast<int32_t>(needed)));
                PutLE32(bytes + position + needed, rest);
                end = position + needed + 4;
              }
              allocated_[bin.fileOffset + position] = bin.fileOffset + end;
              cell = bin.fileOffset - Hive::kBaseBlockSize + position;
              return bytes + position + 4;
            }
          }
          position += size < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(size)) : static_cast<uint64_t>(size);
        }
        // The whole bin was read and nothing fitted.
        bin.roomAtMost = largest;
      }
      uint32_t room = 0;
      for (size_t at = first; at < last; ++at) room = std::max(room, binOrder_[at]->roomAtMost);
      groupRoom_[group] = room;
    }
    uint8_t block[Hive::kBaseBlockSize];
    uint64_t dataSize = 0;
    if (bins_.empty()) {
      if (!ReadAt(0, block, sizeof block)) return nullptr;
      dataSize = GetLE32(block + Hive::kDataSize);
      if (attempt == 0 && LoadLastBin(dataSize)) continue;
    } else {
      const Bin& last = bins_.back();
      dataSize = last.fileOffset - Hive::kBaseBlockSize + last.bytes.size();
    }
    if (dataSize + length > Hive::kCellLimit) return nullptr;
    MakeBin(length, dataSize);
  }
  return nullptr;
}

namespace {

template <class Index>
typename Index::mapped_type* FindNameIndex(Index& indexes, uint64_t key) {
  auto found = indexes.find(key);
  return found == indexes.end() ? nullptr : &found->second;
}

template <class Index>
typename Index::mapped_type& MakeNameIndex(Index& indexes, uint64_t key) {
  typename Index::mapped_type& index = indexes[key];
  index = typename Index::mapped_type();
  return index;
}

}  // namespace

hive_provider::ValueNameIndex* hive_provider::FindValueNameIndex(uint64_t key) {
  return FindNameIndex(valueIndexes_, key);
}
hive_provider::ValueNameIndex& hive_provider::MakeValueNameIndex(uint64_t key) {
  return MakeNameIndex(valueIndexes_, key);
}
hive_provider::ValueNameIndex* hive_provider::FindSubkeyNameIndex(uint64_t key) {
  return FindNameIndex(subkeyIndexes_, key);
}
hive_provider::ValueNameIndex& hive_provider::MakeSubkeyNameIndex(uint64_t key) {
  return MakeNameIndex(subkeyIndexes_, key);
}

bool hive_provider::IsNewCell(uint64_t cell) const {
  return allocated_.count(cell + Hive::kBaseBlockSize) != 0;
}

bool hive_provider::FreeCell(uint64_t cell) {
  if (static_cast<int64_t>(cell) > static_cast<int64_t>(Hive::kCellLimit) + 4) return false;
  uint8_t head[12];
  const uint64_t offset = cell + Hive::kBaseBlockSize;
  if (!ReadAt(offset, head, sizeof head)) return false;
  const int32_t size = static_cast<int32_t>(GetLE32(head));
  // A free cell is positive; a size of 0 is no cell at all.
  if (size >= 0) return false;
  uint8_t freed[4];
  PutLE32(freed, static_cast<uint32_t>(-size));
  if (!WriteAt(offset, freed, sizeof freed)) return false;
  freed_.insert(offset);
  return true;
}

int hive_provider::WritePhase(uint64_t offset) const {
  auto cell = allocated_.upper_bound(offset);
  if (cell != allocated_.begin()) {
    --cell;
    if (offset < cell->second) return 0;
  }
  auto freed = freed_.upper_bound(offset);
  if (freed != freed_.begin()) {
    --freed;
    if (offset < *freed + 4) return 2;
  }
  return 1;
}

void hive_provider::PlanRuns(uint64_t offset, const uint8_t* now, const uint8_t* before, size_t length,
                             std::vector<PlannedWrite> (&phases)[3]) const {
  // For each phase, runs from a changed byte of that phase to the last one
  // before a changed byte of a later phase: unchanged bytes and those of
  // earlier phases (already landed) go along, so one node lands in one write.
  std::vector<std::pair<size_t, int>> changed;
  for (size_t i = 0; i < length; ++i)
    if (before == nullptr || now[i] != before[i]) changed.emplace_back(i, WritePhase(offset + i));
  for (int phase = 0; phase < 3; ++phase) {
    size_t k = 0;
    while (k < changed.size()) {
      if (changed[k].second != phase) {
        ++k;
        continue;
      }
      const size_t first = changed[k].first;
      size_t last = first;
      for (; k < changed.size() && changed[k].second <= phase; ++k)
        if (changed[k].second == phase) last = changed[k].first;
      PlannedWrite write;
      write.offset = offset + first;
      write.bytes.assign(now + first, now + last + 1);
      phases[phase].push_back(std::move(write));
    }
  }
}

bool hive_provider::WritePlanned(const std::vector<PlannedWrite>& writes) {
  bool ok = true;
  for (const PlannedWrite& write : writes)
    if (!WriteFile(write.offset, write.bytes.data(), static_cast<uint32_t>(write.bytes.size()))) ok = false;
  if (!writes.empty() && !FlushFile()) ok = false;
  return ok;
}

bool hive_provider::WriteBack() {
  if (readOnly_ || writeFile_ == nullptr) return false;
  if (holds_ > 0) {
    writeDue_ = true;
    return true;
  }
  const bool written = Flush();
  return FlushFile() && written;
}

bool hive_provider::ReleaseWriteBacks() {
  if (holds_ == 0 || --holds_ > 0 || !writeDue_) return true;
  writeDue_ = false;
  return WriteBack();
}

bool hive_provider::Flush() {
  const bool hadBins = !bins_.empty();
  uint8_t block[Hive::kBaseBlockSize];
  if (hadBins && !ReadAt(0, block, sizeof block)) {
    HiveErrors::Trace(4, COMMON_LINE_TAG, HiveErrors::kBaseBlockNotRead);
    return false;
  }
  // Phase 0: new bins and new cells, in space the old hive does not use;
  // 1: changed cells of the old hive; 2: size fields of freed cells.
  std::vector<PlannedWrite> phases[3];
  bool kept = true;
  for (const Bin& bin : bins_) {
    if (BeyondLimit(bin.fileOffset) || bin.bytes.empty()) {
      if (!bin.bytes.empty()) {
        TraceText(4, "Cannot flush registry data to disk. Registry will be corrupt and operating system will be unbootable.");
        kept = false;
      }
      continue;
    }
    if (bin.original.empty()) {
      PlannedWrite write;
      write.offset = bin.fileOffset;
      write.bytes = bin.bytes;
      phases[0].push_back(std::move(write));
    } else {
      PlanRuns(bin.fileOffset, bin.bytes.data(), bin.original.data(), bin.bytes.size(), phases);
    }
  }
  for (const auto& run : pending_) PlanRuns(run.first, run.second.data(), nullptr, run.second.size(), phases);
  pending_.clear();
  DropBins();
  allocated_.clear();
  freed_.clear();
  // Freed cells may be taken again from here on, so a list cell no longer
  // names one list for the rest of the store's life.
  valueIndexes_.clear();
  subkeyIndexes_.clear();
  upperNames_.clear();
  risingLists_.clear();
  risingIndexes_.clear();
  // Each step only once the one before it is on the medium: links to cells
  // that did not land, or frees of cells the old links still use, would
  // leave neither the old hive nor the new one.
  const char* const kNotFlushed =
      "Cannot flush registry data to disk. Registry will be corrupt and operating system will be unbootable.";
  if (!WritePlanned(phases[0])) {
    TraceText(4, kNotFlushed);
    return false;
  }
  // The base block takes the new bins into the hive before any old cell
  // points into them; it is the hive's base block from then on, so it is
  // written once, between the new cells and the links to them.
  if (hadBins) {
    const uint64_t fileSize = readFile_->GetSize();
    readFile_->TakeError();
    PutLE32(block + Hive::kDataSize, static_cast<uint32_t>(fileSize) - Hive::kBaseBlockSize);
    const uint64_t stamp = GetLE64(block + Hive::kTimeStamp);
    if (stamp != 0) PutLE64(block + Hive::kTimeStamp, stamp + 1);
    PutLE32(block + Hive::kChecksum, HiveChecksum(block));
    if (!WriteFile(0, block, sizeof block) || !FlushFile()) {
      HiveErrors::Trace(4, COMMON_LINE_TAG, HiveErrors::kBaseBlockNotSaved);
      return false;
    }
  }
  if (!WritePlanned(phases[1]) || !WritePlanned(phases[2])) {
    TraceText(4, kNotFlushed);
    return false;
  }
  return kept;
}

}  // namespace Common
