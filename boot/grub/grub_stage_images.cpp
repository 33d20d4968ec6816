#include "boot/grub/grub_stage_images.h"

#include <cctype>
#include <cstring>

#include "boot/detect/detection_trace.h"
#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_layout.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/format_message.h"
#include "boot/grub/grub_messages.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/number.h"
#include "engine/platform/simple_disk.h"

namespace qir {
namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSlotBytes = 8;
constexpr uint32_t kEndOfFileCode = 0x40002;
constexpr uint32_t kDiskFullCode = 0x40004;
constexpr uint64_t kSectorNumberLimit = 0x100000000ull;
constexpr uint32_t kReiser4 = 1, kReiserFs = 2, kJfs = 3;

bool IsEmptySlot(const uint8_t* sector, uint32_t slot) {
  const uint8_t* at = sector + kSectorBytes - (slot + 1) * kSlotBytes;
  for (uint32_t i = 0; i < kSlotBytes; ++i)
    if (at[i] != 0) return false;
  return true;
}

// Slots the list may take in the first sector: up to the first used slot
// behind the first empty one.
uint32_t BlockListRoom(const uint8_t* sector) {
  uint32_t slot = 0;
  while (slot < kStageBlockSlots && !IsEmptySlot(sector, slot)) ++slot;
  if (slot == kStageBlockSlots) return kStageBlockSlots;
  while (slot < kStageBlockSlots && IsEmptySlot(sector, slot)) ++slot;
  return slot;
}

// Reads the whole file into `bytes`; a short read without an error of the
// file's own becomes "end of file".
void ReadWholeFile(rio_file& file, uint32_t size, std::vector<uint8_t>& bytes) {
  bytes.assign(size, 0);
  file.Seek(0);
  uint32_t got = 0;
  if (size > 0) file.Read(bytes.data(), size, got);
  if (got < size && !file.HasError())
    file.SetError(Common::Error(COMMON_LINE_TAG, kEndOfFileCode, Common::Msg(GrubMessages::kEndOfFile)));
}

void ThrowStageTooLarge() { throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kStageTooLarge); }

}  // namespace

std::u16string GrubDiskName(const boost::shared_ptr<disk_info>& disk) {
  return disk ? disk->get_display_name() : std::u16string();
}

std::u16string GrubNumberText(uint64_t value) { return Common::DecimalText(value); }

std::u16string GrubNarrowText(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return wide;
}

void TraceGrubMessage(uint32_t message, const std::vector<std::u16string>& arguments) {
  Fdisk::FormatMessage text(Common::Msg(message));
  for (const std::u16string& argument : arguments) text << argument;
  TraceMessage(text);
}

Common::Error MakeGrubError(uint64_t lineTag, uint32_t message, const std::vector<std::u16string>& arguments) {
  Fdisk::FormatMessage text(Common::Msg(message));
  for (const std::u16string& argument : arguments) text << argument;
  return Common::Error(lineTag, kGrubErrorCode, text.c_str());
}

GrubStageKind GetStageKind(const uint8_t* image) {
  if (image[0x200] != 0xEA || image[0x201] != 0x70) return GrubStageKind::kNeither;
  const uint8_t id = image[kStageId];
  if (image[0x202] == 0x22 && static_cast<uint8_t>(id - 1) <= 9) return GrubStageKind::kStage1_5;
  if (image[0x202] == 0x82 && id == 0) return GrubStageKind::kStage2;
  return GrubStageKind::kNeither;
}

uint32_t FindStageVersionEnd(const uint8_t* image) {
  for (uint32_t at = kStageVersion; at < kStageHeaderEnd; ++at)
    if (image[at] == 0) return at;
  return 0;
}

bool IsPathCharacter(uint8_t c) { return !std::iscntrl(c) && !std::isspace(c); }

std::string ReadStagePath(const uint8_t* image, uint32_t position) {
  while (position < kStageHeaderEnd && !IsPathCharacter(image[position])) ++position;
  std::string path;
  while (position < kStageHeaderEnd && IsPathCharacter(image[position])) path.push_back(char(image[position++]));
  return path;
}

GrubBlockListEntry ReadBlockSlot(const uint8_t* sector, uint32_t slot) {
  const uint8_t* at = sector + kSectorBytes - (slot + 1) * kSlotBytes;
  return GrubBlockListEntry{Common::GetLE32(at), Common::GetLE16(at + 4), Common::GetLE16(at + 6)};
}

void WriteBlockSlot(uint8_t* sector, uint32_t slot, const GrubBlockListEntry& entry) {
  uint8_t* at = sector + kSectorBytes - (slot + 1) * kSlotBytes;
  Common::PutLE32(at, entry.first);
  Common::PutLE16(at + 4, entry.count);
  Common::PutLE16(at + 6, entry.segment);
}

void GrubStageData::LoadDiskImage() {
  if (partition_) {
    OwnedDirHandle handle(partition_);
    std::unique_ptr<rio_file> file(OpenPathOnPartition(handle, path_));
    if (!file) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kFileMissing, {GrubNarrowText(path_)});
    const uint64_t size = file->GetSize();
    // A stage is never larger than its block list can name.
    if (size > kGrubStageSectorLimit * disk_->get_sector_size()) ThrowStageTooLarge();
    std::vector<uint8_t> bytes;
    ReadWholeFile(*file, static_cast<uint32_t>(size), bytes);
    if (file->HasError()) {
      Common::Error failure = MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidStage);
      failure.SetReason(file->LastError());
      throw failure;
    }
    onDisk_.swap(bytes);
  } else {
    std::vector<SectorRun> runs;
    GetSectorRuns(runs);
    ReadSectorRuns(disk_, runs, onDisk_);
  }
  if (onDisk_.size() < kStageHeaderEnd) {
    onDisk_.clear();
    throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidStage);
  }
}

uint8_t* GrubStageData::GetImage() {
  if (onDisk_.empty()) LoadDiskImage();
  if (working_.empty()) working_ = onDisk_;
  return working_.data();
}

void GrubStageData::GetSectorRuns(std::vector<SectorRun>& out) const {
  out.resize(blockList_.size());
  for (size_t i = 0; i < blockList_.size(); ++i) out[i] = SectorRun{blockList_[i].first, blockList_[i].count};
}

void GrubStageData::Save() {
  uint8_t* image = GetImage();
  const uint32_t room = BlockListRoom(image);
  if (room < blockList_.size()) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidLocation);
  for (uint32_t slot = 0; slot < room; ++slot) WriteBlockSlot(image, slot, GrubBlockListEntry{0, 0, 0});
  for (size_t i = 1; i < blockList_.size(); ++i) WriteBlockSlot(image, static_cast<uint32_t>(i - 1), blockList_[i]);
  if (onDisk_.size() >= working_.size() && std::memcmp(onDisk_.data(), working_.data(), working_.size()) == 0) {
    DebugTrace("Stage image is not changed");
    return;
  }
  TraceGrubMessage(GrubMessages::kSaving);
  if (partition_) {
    OwnedDirHandle handle(partition_);
    std::unique_ptr<rio_file> file(OpenPathOnPartition(handle, path_));
    if (!file) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kFileMissing, {GrubNarrowText(path_)});
    if (file->GetSize() < working_.size()) {
      Common::Error failure = MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidStage);
      failure.SetReason(file->LastError());
      throw failure;
    }
    if (!working_.empty()) {
      file->Seek(0);
      uint32_t written = 0;
      file->Write(working_.data(), static_cast<uint32_t>(working_.size()), written);
      if (written < working_.size() && !file->HasError())
        file->SetError(Common::Error(COMMON_LINE_TAG, kDiskFullCode, Common::Msg(GrubMessages::kDiskFull)));
      if (!file->HasError()) file->Flush();
    }
    if (file->HasError()) {
      Common::Error failure = MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidStage);
      failure.SetReason(file->LastError());
      throw failure;
    }
  } else {
    std::vector<SectorRun> runs;
    GetSectorRuns(runs);
    WriteSectorRuns(disk_, runs, working_);
  }
  onDisk_ = working_;
  DebugTrace("Stage saved");
}

GrubMbrImage::GrubMbrImage(const boost::shared_ptr<GrubLayout>& layout, const uint8_t* mbr) : layout_(layout) {
  std::memcpy(onDisk_, mbr, sizeof(onDisk_));
  std::memcpy(working_, mbr, sizeof(working_));
}

void GrubMbrImage::Save() {
  if (std::memcmp(working_, onDisk_, sizeof(working_)) == 0) {
    DebugTrace("MBR is not changed");
    return;
  }
  TraceGrubMessage(GrubMessages::kSavingMbr);
  Fdisk::SimpleDisk* device = layout_ ? layout_->GetDevice() : nullptr;
  if (device == nullptr) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidStage);
  // The stages saved before are behind a barrier before sector 0 names them.
  Common::Error failure = device->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (failure.Code() != 0) throw failure;
  failure = device->IoOp(Fdisk::DiskOp::Write, 0, working_, 1);
  if (failure.Code() != 0) throw failure;
  failure = device->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (failure.Code() != 0) throw failure;
  std::memcpy(onDisk_, working_, sizeof(onDisk_));
  DebugTrace("MBR saved");
}

std::unique_ptr<GrubStageData> ReadStageDataFromStage1(const uint8_t* stage1, const boost::shared_ptr<disk_info>& disk) {
  std::unique_ptr<GrubStageData> record(new GrubStageData(disk));
  const uint32_t first = Common::GetLE32(stage1 + kStage1Sector);
  record->BlockList().push_back(GrubBlockListEntry{first, 1, Common::GetLE16(stage1 + kStage1Segment)});
  if (disk->get_sector_size() != kSectorBytes) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kSectorSize);
  uint8_t sector[kSectorBytes];
  const Common::Error failure = disk->transfer_sectors(kGrubReadOp, first, sector, 1);
  if (failure.Code() != 0) throw failure;
  for (uint32_t slot = 0; slot < kStageBlockSlots; ++slot) {
    const GrubBlockListEntry entry = ReadBlockSlot(sector, slot);
    if (entry.count == 0) break;
    record->BlockList().push_back(entry);
  }
  return record;
}

std::unique_ptr<GrubStageData> BuildStageDataFromFile(uint16_t segment, const boost::shared_ptr<disk_info>& disk,
                                                      const boost::shared_ptr<partition_info>& partition,
                                                      const std::string& path) {
  boost::shared_ptr<partition_info> volume;
  (void)ResolveVolume(partition, volume);
  std::unique_ptr<GrubStageData> record(new GrubStageData(disk));
  record->SetPartition(volume);
  TraceGrubMessage(GrubMessages::kSearchingStage2, {GrubNarrowText(path)});
  OwnedDirHandle handle(volume);
  std::string found;
  std::unique_ptr<rio_file> file(FindGrubFile(handle, path, found));
  if (!file) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kFileMissing, {GrubNarrowText(path)});
  record->SetPath(found);
  const uint64_t size = file->GetSize();
  const uint32_t sectorSize = disk->get_sector_size();
  if (sectorSize == 0 || size > kGrubStageSectorLimit * sectorSize) ThrowStageTooLarge();
  std::vector<GrubBlockListEntry>& list = record->BlockList();
  for (uint64_t offset = 0; offset < size; offset += sectorSize) {
    const uint64_t sector = GetFileDiskSector(volume, *file, offset);
    if (sector >= kSectorNumberLimit) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidLocation);
    if (list.size() > 1 && uint32_t(list.back().first + list.back().count) == sector && list.back().count < 0xFFFF) {
      ++list.back().count;
    } else {
      list.push_back(GrubBlockListEntry{static_cast<uint32_t>(sector), 1,
                                        static_cast<uint16_t>(segment + offset / 16)});
    }
  }
  return record;
}

std::unique_ptr<GrubStageData> BuildEmbeddedStageData(const boost::shared_ptr<disk_info>& disk, uint64_t first,
                                                      uint64_t count, const boost::shared_ptr<partition_info>& partition,
                                                      const std::string& name) {
  OwnedDirHandle handle(partition);
  std::string found;
  std::unique_ptr<rio_file> file(FindGrubFile(handle, name, found));
  if (!file) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kFileMissing, {GrubNarrowText(name)});
  const uint64_t fullSize = file->GetSize();
  if (fullSize < kStageHeaderEnd) throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidStructure, {GrubNarrowText(name)});
  const uint64_t sectorSize = disk->get_sector_size();
  if (sectorSize * count < fullSize)
    throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kTooLargeToEmbed, {GrubNarrowText(name), GrubNumberText(fullSize)});
  const uint32_t size = static_cast<uint32_t>(fullSize);
  std::vector<uint8_t> bytes;
  ReadWholeFile(*file, size, bytes);
  if (file->HasError()) throw file->LastError();
  file.reset();
  uint16_t segment = 0;
  switch (GetStageKind(bytes.data())) {
    case GrubStageKind::kStage1_5: segment = kStage1_5Segment; break;
    case GrubStageKind::kStage2: segment = kStage2Segment; break;
    default: throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidStructure, {GrubNarrowText(name)});
  }
  if (first >= kSectorNumberLimit || first + count > kSectorNumberLimit)
    throw MakeGrubError(COMMON_LINE_TAG, GrubMessages::kInvalidLocation);
  const uint64_t sectors = (size + sectorSize - 1) / sectorSize;
  std::unique_ptr<GrubStageData> record(new GrubStageData(disk));
  record->BlockList().push_back(GrubBlockListEntry{static_cast<uint32_t>(first), 1, segment});
  if (sectors > 1)
    record->BlockList().push_back(GrubBlockListEntry{static_cast<uint32_t>(first + 1),
                                                     static_cast<uint16_t>(sectors - 1),
                                                     static_cast<uint16_t>(segment + sectorSize / 16)});
  record->SetWorkingImage(std::move(bytes));
  return record;
}

std::unique_ptr<GrubStageData> BuildTrackZeroStageData(const boost::shared_ptr<disk_info>& disk,
                                                       const boost::shared_ptr<partition_info>& partition,
                                                       const std::string& name) {
  const SectorRange room = GetTrackZeroPlacement(disk);
  return BuildEmbeddedStageData(disk, room.first, room.count, partition, name);
}

uint32_t GetFsBootAreaSectors(const boost::shared_ptr<partition_info>& partition) {
  const uint32_t sectorSize = partition->get_sector_size();
  if (sectorSize == 0) return 0;
  switch (partition->get_fs_type()) {
    case kReiser4:
    case kReiserFs: return 65536 / sectorSize;
    case kJfs: return 32768 / sectorSize;
    default: return 0;
  }
}

}  // namespace qir
