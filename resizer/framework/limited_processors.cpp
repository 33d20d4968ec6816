#include "resizer/framework/limited_processors.h"

#include <algorithm>
#include <memory>

#include "common/line_tag.h"
#include "resizer/framework/drive_place.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/sector_writer.h"

namespace resizer {

namespace {

constexpr uint32_t kCopyBufferBytes = 4194304;

}  // namespace

void NoResizeFSProcessor::CalculateParameters(const OperationParameters& parameters, FSProcessor* source) {
  if (source == nullptr) throw FormatImpossible(COMMON_LINE_TAG);
  if (source->GetFSType() != GetFSType()) throw ResizeImpossible(COMMON_LINE_TAG);
  PartitionInformation record;
  source->GetPartitionInformation(record);
  if (record.SectorSize != sectorSize_) {
    const uint64_t blockBytes = static_cast<uint64_t>(record.SectorSize) * record.BlockSize;
    if (blockBytes % sectorSize_ != 0) throw ResizeImpossible(COMMON_LINE_TAG);
    record.SectorSize = sectorSize_;
    record.BlockSize = static_cast<uint32_t>(blockBytes / sectorSize_);
    record.Drive = nullptr;
    record.Start = 0;
    record.DataAreaEnd = 0;
    record.Size = record.FSSize = record.ReportedSize = static_cast<uint64_t>(record.BlockSize) * record.BlockCount;
  }
  if ((parameters.BlockSize != 0 && parameters.BlockSize != record.BlockSize) || fsSize_ < record.FSSize)
    throw ResizeImpossible(COMMON_LINE_TAG);
  SetPartitionInformation(record);
}

void NoResizeFSProcessor::Format() { throw FormatImpossible(COMMON_LINE_TAG); }

void NoResizeFSProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  record.FSSize = record.ReportedSize = static_cast<uint64_t>(sectorsPerBlock_) * blockCount_;
}

void NoResizeFSProcessor::PutFileStatistics(PartitionInformation& record, const uint32_t (&statistics)[6]) {
  record.HardLinkCount = statistics[0];
  record.SymLinkCount = statistics[1];
  record.BlockDeviceCount = statistics[2];
  record.CharDeviceCount = statistics[3];
  record.SocketCount = statistics[4];
  record.FifoCount = statistics[5];
}

void NoResizeFSProcessor::TakeFileStatistics(const PartitionInformation& record, uint32_t (&statistics)[6]) {
  statistics[0] = static_cast<uint32_t>(record.HardLinkCount);
  statistics[1] = static_cast<uint32_t>(record.SymLinkCount);
  statistics[2] = static_cast<uint32_t>(record.BlockDeviceCount);
  statistics[3] = static_cast<uint32_t>(record.CharDeviceCount);
  statistics[4] = static_cast<uint32_t>(record.SocketCount);
  statistics[5] = static_cast<uint32_t>(record.FifoCount);
}

void NoResizeFSProcessor::Resize(FSProcessor& source) {
  PartitionInformation info;
  source.GetPartitionInformation(info);
  const DrivePlace to(drive_, start_, 0);
  if (to.SameStart(DrivePlace(info.Drive, info.Start, 0))) return;

  Bitmap used;
  source.GetBitmap(used);
  const uint32_t bits = used.BitCount();
  const uint8_t* bytes = used.Bytes();
  uint32_t extent = bits;
  while (extent > 0 && ((bytes[(extent - 1) >> 3] >> ((extent - 1) & 7)) & 1) == 0) --extent;
  const uint32_t usedBlocks = CountBitsInRange(bytes, 0, extent);
  countedSectors_ = static_cast<uint64_t>(usedBlocks) * sectorsPerBlock_;
  progress_.Begin(countedSectors_, sectorSize_);

  const uint64_t blockBytes = static_cast<uint64_t>(sectorSize_) * sectorsPerBlock_;
  const uint32_t entries = std::max<uint32_t>(static_cast<uint32_t>(kCopyBufferBytes / (blockBytes + 4)), 4);
  const uint64_t total = static_cast<uint64_t>(entries) * (blockBytes + 4);
  if (total > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LINE_TAG);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, static_cast<uint32_t>(total), std::max(sectorSize_, info.SectorSize));
  uint8_t* blocksArea = buffer.data;
  uint32_t* list = reinterpret_cast<uint32_t*>(buffer.data + entries * blockBytes);

  const uint64_t spb = sectorsPerBlock_;
  // The used blocks' span on the source, in its own sectors.
  const uint64_t sourceSpan = info.SectorSize != 0 ? extent * blockBytes / info.SectorSize : extent * spb;
  const bool backward = to.StartsInside(DrivePlace(info.Drive, info.Start, sourceSpan));
  if (backward) {
    // Downwards, a whole batch read before it is written: no block is
    // overwritten before it has been read.
    uint32_t front = entries;
    for (uint32_t b = extent; b-- > 0;) {
      if (((bytes[b >> 3] >> (b & 7)) & 1) == 0) continue;
      list[--front] = b;
      if (front == 0) {
        source.ReadSectorRuns(list, entries, blocksArea);
        BlocksRead(list, entries, blocksArea);
        WriteSectorRuns(list, entries, blocksArea);
        front = entries;
      }
    }
    if (front != entries) {
      source.ReadSectorRuns(list + front, entries - front, blocksArea);
      BlocksRead(list + front, entries - front, blocksArea);
      WriteSectorRuns(list + front, entries - front, blocksArea);
    }
  } else {
    SectorWriter writer(list, entries, blocksArea, *this, info.Drive, 1);
    uint32_t count = 0;
    for (uint32_t b = 0; b < extent; ++b) {
      if ((b & 7) == 0 && bytes[b >> 3] == 0) {
        b += 7;
        continue;
      }
      if (((bytes[b >> 3] >> (b & 7)) & 1) == 0) continue;
      writer.Blocks()[count++] = b;
      if (count == writer.Capacity()) {
        source.ReadSectorRuns(writer.Blocks(), count, writer.Buffer());
        BlocksRead(writer.Blocks(), count, writer.Buffer());
        writer.Write(count);
        count = 0;
      }
    }
    if (count != 0) {
      source.ReadSectorRuns(writer.Blocks(), count, writer.Buffer());
      BlocksRead(writer.Blocks(), count, writer.Buffer());
      writer.Write(count);
    }
    writer.Finish();
  }
  CheckCopiedSectors();
}

void NoResizeFSProcessor::BlocksRead(const uint32_t*, uint32_t, uint8_t*) {}

void UnsupportedFSProcessor::ReadControlStructures(uint32_t, const PartitionInformation*) {
  throw UnsupportedFS(COMMON_LINE_TAG);
}

void UnsupportedFSProcessor::CalculateParameters(const OperationParameters&, FSProcessor*) {
  throw FormatImpossible(COMMON_LINE_TAG);
}

void UnsupportedFSProcessor::Resize(FSProcessor&) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: UnsupportedFSProcessor::Resize is dummy");
}

void UnsupportedFSProcessor::Format() {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: UnsupportedFSProcessor::Format is dummy");
}

void UnsupportedFSProcessor::GetBitmap(Bitmap&) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: UnsupportedFSProcessor::GetBitmap is dummy");
}

}  // namespace resizer
