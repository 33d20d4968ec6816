#pragma once
// The packets of a clone stream, each starting with its own total length:
// the image header that describes every image, one volume header per image
// and the data packets of its sectors. The volume header tells the receiver
// how far the used data reach and how much of a smaller target it must keep
// in reserve; it is worked out here from the transmitter's used groups.
#include <cstdint>
#include <utility>
#include <vector>

#include "resizer/framework/containers.h"

namespace resizer {

// Length, image index and first sector.
constexpr uint32_t kPacketHeadBytes = 16;
// The first-sector value that marks a volume header.
constexpr uint64_t kVolumeHeaderMark = 0xFFFFFFFFFFFFFFFFull;
constexpr uint32_t kImageHeaderHeadBytes = 4;
constexpr uint32_t kMaxImageDescriptionBytes = 65535;
constexpr uint32_t kMaxVolumeHeaderRecordBytes = 255;
// Chunks are cut to about this many bytes.
constexpr uint32_t kChunkBytes = 8u << 20;
// The volume header's arithmetic is 32-bit: images must stay below this.
constexpr uint64_t kMaxStreamSectors = 0x100000000ull;

namespace VolumeHeaderRecord {
constexpr uint32_t kBitmapBits = 1;        // B
constexpr uint32_t kLastChunkSector = 18;  // E
constexpr uint32_t kSectorsPerChunk = 141; // G
constexpr uint32_t kMinimumSize = 142;     // M
constexpr uint32_t kPackedSize = 143;      // U
constexpr uint32_t kFilterBytes = 205;     // F
}  // namespace VolumeHeaderRecord

struct CloneVolumeHeader {
  uint32_t ImageIndex = 0;
  uint32_t SectorsPerChunk = 0;  // G
  uint32_t LastChunkSector = 0;  // E, inclusive
  uint32_t BitmapBits = 0;       // B
  uint32_t MinimumSize = 0;      // M, sectors
  uint32_t PackedSize = 0;       // U, sectors
  std::vector<uint8_t> FileFilter;   // F bytes
  std::vector<uint8_t> ChunkBitmap;  // ceil(B / 8) bytes
};

// Throws LimitOf32Bit for a size the stream cannot describe.
void CheckStreamLimit(uint64_t sectors);

// The volume header of an image cut into groups of `sectorsPerGroup`
// sectors from `firstGroupedSector` on, `usedGroups` having one bit per
// group and `usedCount` the used groups as the file system counts them.
// Throws LimitOf32Bit when a value does not fit the header's 32 bits.
CloneVolumeHeader ComputeVolumeHeader(uint32_t imageIndex, const Bitmap& usedGroups, uint32_t sectorsPerGroup,
                                      uint64_t firstGroupedSector, uint32_t sectorSize, uint64_t usedCount);
// The file filter as sent: cut after its highest set byte, one zero byte
// for a filter without a set bit, nothing for an empty one.
std::vector<uint8_t> FilterBytesOf(const Bitmap& filter);

std::vector<uint8_t> EncodeVolumeHeader(const CloneVolumeHeader& header);
// The header of an image copied without knowledge of its file system:
// minimum and packed size both `fsSize`, nothing else.
std::vector<uint8_t> EncodeRawVolumeHeader(uint32_t imageIndex, uint64_t fsSize);
// Checks a volume-header packet as the receiver takes it (length field,
// mark, container, filter and bitmap lengths); throws CorruptImage, or
// UnsupportedImageVersion for records it does not know or values past 32
// bits. The image index is not checked against any count.
void DecodeVolumeHeader(const uint8_t* packet, uint32_t length, CloneVolumeHeader& header);

// Length, image index and first sector of a data packet of `dataBytes`.
void EncodeDataPacketHead(uint8_t* head, uint32_t imageIndex, uint64_t firstSector, uint32_t dataBytes);

// One description (a record container) per image, in image order; a
// description longer than 65535 bytes throws 0x70001.
std::vector<uint8_t> EncodeImageHeader(const std::vector<std::vector<uint8_t>>& descriptions);
// The descriptions of an image-header packet; a length other than the
// packet's own or a description past its end throws CorruptImage. The
// descriptions point into `packet`.
std::vector<std::pair<const uint8_t*, uint32_t>> SplitImageHeader(const uint8_t* packet, uint32_t length);

}  // namespace resizer
