// The loader area inside the container: files copied block by block, the
// root directory, the three-level map, the area headers, the boot file's
// sector list and the boot record, then the loader record in sector 0 and
// the activator header. With two copies every file but the boot record is
// written twice in a row; the second copies make a whole second area whose
// maps and header name only second copies.
#include <algorithm>
#include <cstring>

#include "boot/activation/activation_errors.h"
#include "boot/activation/loader_area_map.h"
#include "boot/activation/loader_directory.h"
#include "boot/activation/script_writer.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/workspace/workspace_wrappers.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "engine/platform/disk_properties.h"

namespace LoaderActivator {

namespace {
// Requests of 1 MiB keep the copy as fast as a plain file copy.
constexpr uint32_t kCopyChunk = 1u << 20;
constexpr uint64_t kLargestSource = 0x80000000ull;
constexpr uint64_t kContainerLimit = 0xFFFFFFFFull;
constexpr char kHeaderTag[4] = {'R', 'Z', 'N', '1'};
constexpr size_t kHeaderHighest = 8;
constexpr size_t kHeaderThirdEntries = 12;
constexpr size_t kFirstLevelBytes = AreaHeader::kFirstLevelEntries * 4;
constexpr size_t kBootSectorFields = 115;
constexpr uint32_t kLeastSpareBytes = 64u << 10;
constexpr uint32_t kMostSpareBytes = 1u << 20;

// The disk holding the loader volume as the boot record names it.
class RecordDisk : public qir::DiskInfoWrapper {
 public:
  RecordDisk(const boost::shared_ptr<qir::disk_info>& disk, uint32_t number)
      : qir::DiskInfoWrapper(&passThrough_, disk), number_(number) {}
  uint32_t get_bios_number() const override { return number_; }

 private:
  qir::SimpleWrapperObjectCreator passThrough_;
  uint32_t number_;
};

bool IsMapped(uint32_t kind) {
  switch (kind) {
    case Kinds::kDataFile:
    case Kinds::kKernel:
    case Kinds::kRamdisk:
    case Kinds::kProgram:
    case Kinds::kSectorImage:
    case Kinds::kConfiguration:
    case Kinds::kRootDirectory:
    case Kinds::kPlain: return true;
    default: return false;
  }
}

bool IsAbsolute(uint32_t kind) {
  return kind == Kinds::kBootFile || kind == Kinds::kAreaHeader || kind == Kinds::kSectorList ||
         kind == Kinds::kBootRecord;
}

rio_file& Container(LoaderPlacement& placement) {
  if (!placement.container) ThrowActivationError(COMMON_LINE_TAG, Codes::kTargetFileNotDefined);
  return *placement.container;
}

[[noreturn]] void ThrowTooLarge(uint64_t size) {
  ThrowActivationError(COMMON_LINE_TAG, Codes::kFileTooLarge, static_cast<int64_t>(size));
}

void WriteAll(rio_file& file, const uint8_t* bytes, uint32_t size) {
  uint32_t written = 0;
  file.Write(bytes, size, written);
  if (!file.HasError() && written < size) file.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
  if (file.HasError()) ThrowFileError(COMMON_LINE_TAG, file);
}
}  // namespace

uint32_t ScriptWriter::CopyStride(const PlacedFile& file, const LoaderPlacement& placement) const {
  return RoundUp(file.size, placement.blockSize);
}

uint32_t ScriptWriter::EndOfData(const LoaderPlacement& placement) const {
  if (placed_.empty()) return 0;
  uint64_t end = placed_.front().start;
  for (const PlacedFile& file : placed_) end += uint64_t(Copies(file.kind)) * CopyStride(file, placement);
  if (end > kContainerLimit) ThrowTooLarge(end);
  return static_cast<uint32_t>(end);
}

const PlacedFile* ScriptWriter::FirstOfKind(uint32_t kind) const {
  for (const PlacedFile& file : placed_)
    if (file.kind == kind) return &file;
  return nullptr;
}

std::vector<const PlacedFile*> ScriptWriter::OfKinds(std::initializer_list<uint32_t> kinds) const {
  std::vector<const PlacedFile*> out;
  for (const PlacedFile& file : placed_)
    if (std::find(kinds.begin(), kinds.end(), file.kind) != kinds.end()) out.push_back(&file);
  return out;
}

void ScriptWriter::ReserveFirstBlock(LoaderPlacement& placement) {
  rio_file& container = Container(placement);
  const std::vector<uint8_t> zeros(placement.blockSize, 0);
  container.SeekEnd(0);
  WriteAll(container, zeros.data(), placement.blockSize);
}

void ScriptWriter::CopyInto(FileSource& source, LoaderPlacement& placement, uint32_t& start, uint32_t& size) {
  rio_file& container = Container(placement);
  std::unique_ptr<si_file> holder;
  si_file* file = source.Open(holder);
  const uint64_t length = file->GetSize();
  if (length >= kLargestSource) ThrowTooLarge(length);
  const uint64_t end = container.SeekEnd(0);
  const uint32_t copies = Copies(source.kind);
  // Block numbers and offsets are 32 bits: a container passing 4 GiB
  // would wrap them.
  const uint64_t newEnd = end + uint64_t(copies) * RoundUp(static_cast<uint32_t>(length), placement.blockSize);
  if (newEnd > kContainerLimit) ThrowTooLarge(newEnd);
  try {
    std::vector<uint8_t> buffer(kCopyChunk);
    uint64_t total = 0;
    for (uint32_t copy = 0; copy < copies; ++copy) {
      file->Rewind();
      if (file->HasError()) {
        if (file->LastError().Code() != Common::kErrNotSupported) ThrowFileError(COMMON_LINE_TAG, *file);
        file->TakeError();
      }
      uint64_t done = 0;
      for (;;) {
        uint32_t got = 0;
        file->Read(buffer.data(), kCopyChunk, got);
        if (file->HasError()) ThrowFileError(COMMON_LINE_TAG, *file);
        if (got == 0) break;
        WriteAll(container, buffer.data(), got);
        done += got;
        if (done >= kLargestSource) ThrowTooLarge(done);
      }
      // Every file starts on a block: the rest of its last one is zeros.
      const uint32_t tail = RoundUp(static_cast<uint32_t>(done), placement.blockSize) - static_cast<uint32_t>(done);
      if (tail != 0) {
        std::fill(buffer.begin(), buffer.begin() + std::min(tail, kCopyChunk), 0);
        for (uint32_t left = tail; left != 0;) {
          const uint32_t part = std::min(left, kCopyChunk);
          WriteAll(container, buffer.data(), part);
          left -= part;
        }
      }
      if (copy == 0) total = done;
    }
    // No barrier a file: nothing names the container until the barrier
    // after the boot record, which lands every file at once.
    if (container.HasError()) ThrowFileError(COMMON_LINE_TAG, container);
    start = static_cast<uint32_t>(end);
    size = static_cast<uint32_t>(total);
  } catch (const Common::Error& failure) {
    if (failure.Code() == Codes::kFileTooLarge) throw;
    ThrowNamedActivationError(COMMON_LINE_TAG, Codes::kCopyFile, Common::ToUtf8(placement.containerName),
                              placement.DirectoryPath(), failure);
  }
}

void ScriptWriter::PlaceFile(FileSource& source, LoaderPlacement& placement, uint32_t start, uint32_t size) {
  if (start == 0 && size == 0 && !source.IsDefined()) ThrowActivationError(COMMON_LINE_TAG, Codes::kInvalidSource);
  PlacedFile placed;
  placed.kind = source.kind;
  placed.options = source.options;
  placed.targetName = source.targetName;
  if (IsMapped(source.kind))
    for (const PlacedFile& file : placed_)
      if (IsMapped(file.kind)) placed.firstBlock += DivideRoundUp(file.size, placement.blockSize);
  if (start == 0 && size == 0) {
    CopyInto(source, placement, start, size);
  }
  placed.start = start;
  placed.size = size;
  if (placed.targetName.empty()) placed.targetName = DefaultTargetName(placed.kind);
  placed_.push_back(placed);
}

void ScriptWriter::PlaceDataFile(LoaderPlacement& placement) {
  FileSource source;
  source.kind = Kinds::kDataFile;
  source.Define(std::unique_ptr<si_file>(new StrFileImpl(placement.blockSize)), nullptr);
  PlaceFile(source, placement);
}

void ScriptWriter::PlaceSpareBlocks(LoaderPlacement& placement) {
  if (TwoCopies() || placement.blockSize == 0) return;
  // Room for the largest file a user rewrites (the kernel and ramdisk are
  // replaced by a new install), 64 KiB to 1 MiB: a larger rewrite is
  // refused, and the container never doubles for a large file.
  uint32_t bytes = kLeastSpareBytes;
  for (const PlacedFile& file : placed_)
    if (file.listed && file.kind != Kinds::kKernel && file.kind != Kinds::kRamdisk) bytes = std::max(bytes, file.size);
  bytes = std::min(bytes, kMostSpareBytes);
  FileSource source;
  source.kind = Kinds::kPlain;
  source.Define(std::unique_ptr<si_file>(new StrFileImpl(RoundUp(bytes, placement.blockSize))), nullptr);
  PlaceFile(source, placement);
  placed_.back().listed = false;
  placed_.back().targetName.clear();
}

void ScriptWriter::PlaceDirectory(LoaderPlacement& placement) {
  const size_t listed = static_cast<size_t>(
      std::count_if(placed_.begin(), placed_.end(), [](const PlacedFile& file) { return file.listed; }));
  auto bytes = std::make_shared<std::string>(DirEntryField::kBytes * listed, '\0');
  size_t at = 0;
  for (const PlacedFile& file : placed_) {
    if (!file.listed) continue;
    uint8_t* entry = reinterpret_cast<uint8_t*>(&(*bytes)[at]);
    std::u16string wide;
    Common::Utf8ToUtf16(wide, file.targetName);
    std::array<uint8_t, 11> field{};
    if (NameField(wide.c_str(), field)) std::memcpy(entry + DirEntryField::kName, field.data(), field.size());
    const uint32_t stored = file.firstBlock + 2;
    Common::PutLE16(entry + DirEntryField::kFirstHigh, static_cast<uint16_t>(stored >> 16));
    Common::PutLE16(entry + DirEntryField::kFirstLow, static_cast<uint16_t>(stored & 0xFFFF));
    Common::PutLE32(entry + DirEntryField::kSize, file.size);
    at += DirEntryField::kBytes;
  }
  texts_.push_back(bytes);
  FileSource source;
  source.kind = Kinds::kRootDirectory;
  source.Define(std::unique_ptr<si_file>(new StrFileImpl(bytes->data(), static_cast<uint32_t>(bytes->size()))),
                nullptr);
  PlaceFile(source, placement);
}

PlacedFile& ScriptWriter::PlaceAtEnd(uint32_t kind, uint32_t size, LoaderPlacement& placement) {
  rio_file& container = Container(placement);
  const uint32_t start = EndOfData(placement);
  PlacedFile placed;
  placed.kind = kind;
  placed.start = start;
  placed.size = size;
  const uint64_t end = uint64_t(start) + uint64_t(Copies(kind)) * RoundUp(size, placement.blockSize);
  if (end > kContainerLimit) ThrowTooLarge(end);
  // The file's blocks exist before its patches land on them.
  const uint64_t now = container.SeekEnd(0);
  if (container.HasError()) ThrowFileError(COMMON_LINE_TAG, container);
  if (now < end) {
    const std::vector<uint8_t> zeros(kCopyChunk, 0);
    for (uint64_t left = end - now; left != 0;) {
      const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(left, kCopyChunk));
      WriteAll(container, zeros.data(), part);
      left -= part;
    }
  }
  placed_.push_back(placed);
  return placed_.back();
}

uint64_t ScriptWriter::FileSector(LoaderPlacement& placement, uint32_t offset) {
  rio_file& container = Container(placement);
  uint64_t sector = 0;
  const Common::Error found =
      qir::GetFileSectorWithBases(placement.volumeStart, placement.dataStart, container, offset, sector);
  if (found.Failed()) ThrowActivationError(COMMON_LINE_TAG, Codes::kFileSector, 0, found);
  return sector;
}

void ScriptWriter::PatchUnit(LoaderPlacement& placement, const PlacedFile& target, uint32_t copy, uint32_t unit,
                             uint32_t index, const std::vector<uint8_t>& data) {
  rio_file& container = Container(placement);
  const uint32_t position =
      target.start + (copy != 0 ? CopyStride(target, placement) : 0) + index * unit;
  std::vector<uint8_t> old(unit, 0);
  container.Seek(position);
  uint32_t got = 0;
  container.Read(old.data(), unit, got);
  if (container.HasError()) ThrowFileError(COMMON_LINE_TAG, container);
  const bool whole = got == unit;
  std::vector<uint8_t> now(unit, 0);
  if (target.kind == Kinds::kAreaHeader) {
    const PlacedFile* third = FirstOfKind(Kinds::kThirdLevelMap);
    const PlacedFile* root = FirstOfKind(Kinds::kRootDirectory);
    if (whole && std::memcmp(old.data(), kHeaderTag, sizeof kHeaderTag) == 0) {
      // An existing header keeps its directory; the base, the highest
      // block and the first level are the new ones.
      now = old;
    } else {
      std::memcpy(now.data(), kHeaderTag, sizeof kHeaderTag);
      Common::PutLE32(now.data() + kHeaderThirdEntries, third ? third->size / 4 : 0);
      Common::PutLE32(now.data() + AreaHeader::kRootBlock, root ? root->firstBlock : 0);
      Common::PutLE16(now.data() + AreaHeader::kSectorsPerBlock,
                      static_cast<uint16_t>(placement.blockSize / placement.sectorSize));
      Common::PutLE16(now.data() + AreaHeader::kRootBlocks,
                      static_cast<uint16_t>(root ? DivideRoundUp(root->size, placement.blockSize) : 0));
    }
    Common::PutLE32(now.data() + AreaHeader::kBase, placement.dataStart);
    Common::PutLE32(now.data() + kHeaderHighest, highestBlock_ + 1);
    std::memcpy(now.data() + AreaHeader::kFirstLevel, data.data(), std::min(kFirstLevelBytes, data.size()));
  } else if (target.kind == Kinds::kBootRecord) {
    const int32_t at = whole ? PatchFieldsOffset(old[1]) : -1;
    if (at >= 0) {
      now = old;
      std::memcpy(now.data() + at, data.data(), Patch::kBytes);
    } else {
      CopyLoaderBootSector(now.data());
      std::memcpy(now.data() + kBootSectorFields, data.data(), Patch::kBytes);
    }
  } else {
    std::memcpy(now.data(), data.data(), std::min<size_t>(unit, data.size()));
  }
  if (whole && now == old) return;
  container.Seek(position);
  WriteAll(container, now.data(), unit);
}

void ScriptWriter::Fill(LoaderPlacement& placement, const std::vector<const PlacedFile*>& files,
                        uint32_t targetKind, uint32_t unit, uint32_t copy) {
  const PlacedFile* target = FirstOfKind(targetKind);
  const bool fields = targetKind == Kinds::kBootRecord;
  if (!target && !fields) return;
  const uint32_t perUnit = unit / 4;
  std::vector<uint8_t> gathered(unit, 0);
  uint32_t count = 0;
  uint32_t index = 0;
  auto flush = [&]() {
    if (count == 0) return;
    if (target) PatchUnit(placement, *target, copy, unit, index, gathered);
    ++index;
    count = 0;
    std::fill(gathered.begin(), gathered.end(), 0);
  };
  for (const PlacedFile* file : files) {
    const uint32_t base = file->start + (copy != 0 && Copies(file->kind) == 2 ? CopyStride(*file, placement) : 0);
    const uint32_t units = DivideRoundUp(file->size, unit);
    for (uint32_t b = 0; b < units; ++b) {
      const uint64_t sector = FileSector(placement, base + b * unit);
      if (fields && (file->kind == Kinds::kAreaHeader || file->kind == Kinds::kSectorList)) {
        if (b != 0) continue;
        const uint32_t lba = static_cast<uint32_t>(sector);
        if (file->kind == Kinds::kAreaHeader) {
          // Slots 0-7 lead to the first copy's header, 8-15 to the second's.
          if (!TwoCopies())
            patch_.SetSlot(0, lba);
          else
            for (uint32_t k = 0; k < Patch::kSecondCopySlot; ++k) patch_.SetSlot(copy * Patch::kSecondCopySlot + k, lba);
        } else if (copy == 0) {
          patch_.w[19] = lba;
          if (TwoCopies()) patch_.w[15] = lba;
        } else {
          patch_.w[17] = lba;
          patch_.w[16] = lba;
        }
        continue;
      }
      uint32_t entry = 0;
      if (IsAbsolute(file->kind)) {
        entry = static_cast<uint32_t>(sector);
      } else {
        const uint64_t block = ((sector - placement.dataStart) * placement.sectorSize) / placement.blockSize;
        entry = static_cast<uint32_t>(block);
        highestBlock_ = std::max(highestBlock_, entry);
      }
      Common::PutLE32(gathered.data() + 4 * count, entry);
      if (++count == perUnit) flush();
    }
  }
  flush();
}

void ScriptWriter::PlaceMapsAndBootRecord(LoaderPlacement& placement) {
  const uint32_t bs = placement.blockSize;
  const uint32_t ss = placement.sectorSize;
  const uint32_t copies = TwoCopies() ? 2 : 1;
  std::vector<const PlacedFile*> mapped;
  for (const PlacedFile& file : placed_)
    if (IsMapped(file.kind)) mapped.push_back(&file);
  uint32_t n = 0;
  for (const PlacedFile* file : mapped) n += DivideRoundUp(file->size, bs);
  const PlacedFile& third = PlaceAtEnd(Kinds::kThirdLevelMap, RoundUp(n * 4, bs), placement);
  for (uint32_t c = 0; c < copies; ++c) Fill(placement, mapped, Kinds::kThirdLevelMap, bs, c);
  header_.SetFileArea(mapped.empty() ? 0 : mapped.front()->start, n * bs);

  const uint32_t thirdBlocks = DivideRoundUp(third.size, bs);
  const PlacedFile& second = PlaceAtEnd(Kinds::kSecondLevelMap, RoundUp(thirdBlocks * 4, bs), placement);
  for (uint32_t c = 0; c < copies; ++c) Fill(placement, {&third}, Kinds::kSecondLevelMap, bs, c);

  if (DivideRoundUp(second.size, bs) > AreaHeader::kFirstLevelEntries)
    ThrowActivationError(COMMON_LINE_TAG, Codes::kFileSystemOverflow);
  const PlacedFile& header = PlaceAtEnd(Kinds::kAreaHeader, ss, placement);
  for (uint32_t c = 0; c < copies; ++c) Fill(placement, {&second}, Kinds::kAreaHeader, bs, c);
  for (uint32_t c = 0; c < copies; ++c) Fill(placement, {&header}, Kinds::kBootRecord, ss, c);

  const PlacedFile* boot = FirstOfKind(Kinds::kBootFile);
  if (!boot) ThrowActivationError(COMMON_LINE_TAG, Codes::kInvalidSource);
  // One absolute sector per sector of the boot file, a quarter sector's
  // worth of them per list sector.
  const uint32_t listSectors = std::max<uint32_t>(1, DivideRoundUp(DivideRoundUp(boot->size, ss), ss / 4));
  const PlacedFile& list = PlaceAtEnd(Kinds::kSectorList, listSectors * ss, placement);
  for (uint32_t c = 0; c < copies; ++c) Fill(placement, {boot}, Kinds::kSectorList, ss, c);
  header_.SetBootFile(boot->start, boot->size);
  for (uint32_t c = 0; c < copies; ++c) Fill(placement, {&list}, Kinds::kBootRecord, ss, c);

  const PlacedFile& record = PlaceAtEnd(Kinds::kBootRecord, ss, placement);
  Fdisk::AdvancedLocus locus{};
  if (placement.disk) placement.disk->get_geometry(locus);
  patch_.w[20] = (uint32_t(locus.sectorsPerTrack) << 16) | ((uint32_t(locus.maxHead) + 1) & 0xFFFF);
  std::vector<uint8_t> fields(ss, 0);
  patch_.Encode(fields.data());
  PatchUnit(placement, record, 0, ss, 0, fields);
  rio_file& container = Container(placement);
  container.Flush();
  if (container.HasError()) ThrowFileError(COMMON_LINE_TAG, container);
}

void ScriptWriter::ActivateMbr(LoaderPlacement& placement) {
  const PlacedFile* record = FirstOfKind(Kinds::kBootRecord);
  if (!record) ThrowActivationError(COMMON_LINE_TAG, Codes::kFileSector);
  const uint64_t sector = FileSector(placement, record->start);
  const boost::shared_ptr<qir::disk_info> biosDisk = placement.BootDisk();
  const boost::shared_ptr<Fdisk::SimpleDisk> device = biosDisk->get_simple_disk();
  if (!device) ThrowActivationError(COMMON_LINE_TAG, Codes::kMbrRead);
  LoaderMbrImage image;
  image.SetDevice(device.get());
  image.Read();
  const boost::shared_ptr<qir::disk_info> holderDisk = placement.disk ? placement.disk : biosDisk;
  // The record names the volume's disk by the number the BIOS gives it,
  // the one the placement reached it by when the disk carries none.
  const uint32_t drive = placement.BiosNumberOf(*holderDisk);
  if (drive == 0) ThrowActivationError(COMMON_LINE_TAG, Codes::kDiskWithoutBiosNumber);
  if (image.RecordChecksum() == 0 && image.GetBootSectorLba() == sector && image.GetBootDiskBiosNumber() == drive &&
      sector <= kContainerLimit)
    return;
  const RecordDisk holderRecord(holderDisk, drive);
  const qir::disk_info* holder = &holderRecord;
  Common::Error done;
  if (placement.mbrOutputFile == nullptr) {
    savedSector_.assign(image.Bytes().begin(), image.Bytes().end());
    done = biosDisk->write_boot_record(holder, sector, nullptr);
    // Kept on failure too: the write may have reached the disk.
    if (done.Failed()) {
      ThrowActivationError(COMMON_LINE_TAG, Codes::kActivateSector, 0, done);
    }
    return;
  }
  std::vector<uint8_t> built(std::max<uint32_t>(biosDisk->get_sector_size(), kAreaSectorBytes), 0);
  done = biosDisk->write_boot_record(holder, sector, built.data());
  if (done.Failed()) ThrowActivationError(COMMON_LINE_TAG, Codes::kActivateSector, 0, done);
  uint32_t written = 0;
  placement.mbrOutputFile->Write(built.data(), kAreaSectorBytes, written);
  if (!placement.mbrOutputFile->HasError() && written < kAreaSectorBytes)
    placement.mbrOutputFile->SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
  if (placement.mbrOutputFile->HasError()) ThrowFileError(COMMON_LINE_TAG, *placement.mbrOutputFile);
}

void ScriptWriter::WriteHeader(LoaderPlacement& placement) {
  rio_file& container = Container(placement);
  header_.SetSectorSize(placement.sectorSize);
  header_.SetBlockSize(placement.blockSize);
  header_.SetTwoCopies(TwoCopies());
  container.Seek(0);
  header_.Write(container);
  if (container.HasError()) ThrowFileError(COMMON_LINE_TAG, container);
  container.Flush();
  if (container.HasError()) ThrowFileError(COMMON_LINE_TAG, container);
}

namespace {

struct AreaEntry {
  uint32_t firstBlock;
  uint32_t size;
};

// The area's own directory in a container with two copies: the last file
// of the area, so its second copy ends where the area does. `blocks`
// directory blocks are tried from one up until the entries they hold
// account for every block before them. Empty when no count fits.
std::vector<AreaEntry> ReadTwoCopyDirectory(rio_file& container, uint32_t areaStart, uint32_t areaBlocks,
                                            uint32_t blockSize, uint32_t& directoryBlocks) {
  for (uint32_t blocks = 1; blocks <= areaBlocks; ++blocks) {
    const uint64_t at = areaStart + 2ull * blockSize * (areaBlocks - blocks);
    std::vector<uint8_t> bytes(size_t(blocks) * blockSize, 0);
    container.Seek(at);
    uint32_t got = 0;
    container.Read(bytes.data(), static_cast<uint32_t>(bytes.size()), got);
    if (container.HasError()) ThrowFileError(COMMON_LINE_TAG, container);
    if (got != bytes.size()) break;
    std::vector<AreaEntry> entries;
    uint32_t next = 0;
    bool fits = true;
    for (size_t e = 0; e + DirEntryField::kBytes <= bytes.size() && bytes[e + DirEntryField::kName] != 0;
         e += DirEntryField::kBytes) {
      const uint8_t* entry = bytes.data() + e;
      const uint32_t stored = (uint32_t(Common::GetLE16(entry + DirEntryField::kFirstHigh)) << 16) |
                              Common::GetLE16(entry + DirEntryField::kFirstLow);
      const uint32_t size = Common::GetLE32(entry + DirEntryField::kSize);
      if (stored != next + 2) {
        fits = false;
        break;
      }
      entries.push_back({next, size});
      next += DivideRoundUp(size, blockSize);
    }
    if (fits && !entries.empty() && next == areaBlocks - blocks &&
        DivideRoundUp(static_cast<uint32_t>(entries.size() * DirEntryField::kBytes), blockSize) == blocks) {
      directoryBlocks = blocks;
      return entries;
    }
  }
  return {};
}

}  // namespace

void ScriptWriter::RebuildMapsAndBootRecord(const ActivatorHeader& header, LoaderPlacement& placement) {
  FileSource area;
  area.kind = Kinds::kDataFile;
  const uint32_t bs = placement.blockSize;
  const uint32_t start = header.FileAreaOffset();
  const uint32_t blocks = header.FileAreaLength() / bs;
  uint32_t directoryBlocks = 0;
  const std::vector<AreaEntry> entries =
      TwoCopies() ? ReadTwoCopyDirectory(Container(placement), start, blocks, bs, directoryBlocks)
                  : std::vector<AreaEntry>();
  // An area whose files do not lie in pairs has one copy, whatever the
  // header's flag says.
  if (entries.empty()) flags_ &= ~Flags::kTwoCopies;
  if (!TwoCopies()) {
    PlaceFile(area, placement, start, header.FileAreaLength());
  } else {
    // Each file's two copies lie side by side: every file is placed again
    // by itself, as the directory lists them, the directory last.
    for (const AreaEntry& entry : entries)
      PlaceFile(area, placement, start + 2 * bs * entry.firstBlock, entry.size);
    FileSource directory;
    directory.kind = Kinds::kRootDirectory;
    PlaceFile(directory, placement, start + 2 * bs * (blocks - directoryBlocks),
              static_cast<uint32_t>(entries.size() * DirEntryField::kBytes));
  }
  FileSource boot;
  boot.kind = Kinds::kBootFile;
  PlaceFile(boot, placement, header.BootFileOffset(), header.BootFileSize());
  PlaceMapsAndBootRecord(placement);
}

}  // namespace LoaderActivator
