// Packets of the clone stream. The volume header is derived in one pass
// over the used groups: a count per chunk, then the reserve bits from the
// last chunks backwards.
#include "resizer/clone/clone_packets.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/clone/clone_records.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// The extra byte holds the length of the record container, so the container starts at offset 17.
constexpr uint32_t kVolumeHeaderFixedBytes = kPacketHeadBytes + 1;

// Rounds up without adding 7 first, which would wrap for counts near the top of 32 bits. 8 bits
// give 1 byte, 9 bits give 2.
uint32_t BitmapBytes(uint32_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

uint32_t Narrow(uint64_t value) {
  if (value >= kMaxStreamSectors) throw LimitOf32Bit(COMMON_LINE_TAG);
  return static_cast<uint32_t>(value);
}

// Lays out total length at 0, image index at 4, the mark at 8 where a data packet has its first
// sector, and the container length at 16. Container, filter and bitmap follow without gaps.
std::vector<uint8_t> VolumeHeaderPacket(uint32_t imageIndex, const std::vector<uint8_t>& container,
                                        const std::vector<uint8_t>& filter, const std::vector<uint8_t>& bitmap) {
  // The length is stored in the single byte at offset 16, so 255 is the most it can express.
  if (container.size() > kMaxVolumeHeaderRecordBytes)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: volume header records too long");
  const uint64_t total = uint64_t{kVolumeHeaderFixedBytes} + container.size() + filter.size() + bitmap.size();
  if (total > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: volume header too long");
  std::vector<uint8_t> packet;
  packet.reserve(static_cast<size_t>(total));
  packet.resize(kVolumeHeaderFixedBytes);
  Common::PutLE32(packet.data(), static_cast<uint32_t>(total));
  Common::PutLE32(packet.data() + 4, imageIndex);
  Common::PutLE64(packet.data() + 8, kVolumeHeaderMark);
  packet[16] = static_cast<uint8_t>(container.size());
  packet.insert(packet.end(), container.begin(), container.end());
  packet.insert(packet.end(), filter.begin(), filter.end());
  packet.insert(packet.end(), bitmap.begin(), bitmap.end());
  return packet;
}

// A reader refuses an empty container, so a header whose values are all
// zero keeps the packed size as an empty record, which reads as 0.
void KeepContainer(RecordWriter& writer) {
  if (writer.RecordCount() == 0) writer.AddNumber(VolumeHeaderRecord::kPackedSize, 0, 4, true);
}

}  // namespace

void CheckStreamLimit(uint64_t sectors) {
  if (sectors >= kMaxStreamSectors) throw LimitOf32Bit(COMMON_LINE_TAG);
}

// Works out how much of the target must be kept in reserve when it is too small for the used
// groups to stay in place. ReceiveVolumeHeader in the receiver reverses this arithmetic, so the
// two must change together.
CloneVolumeHeader ComputeVolumeHeader(uint32_t imageIndex, const Bitmap& usedGroups, uint32_t sectorsPerGroup,
                                      uint64_t firstGroupedSector, uint32_t sectorSize, uint64_t usedCount) {
  if (sectorsPerGroup == 0 || sectorSize == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid group size");
  const uint64_t g = sectorsPerGroup;
  const uint64_t s0 = firstGroupedSector;
  const uint64_t u = usedCount;
  // Groups per chunk, at least one. With 8 sectors of 512 bytes per group this is 8388608 / 8 /
  // 512 = 2048 groups, or 16384 sectors per chunk.
  const uint64_t c = std::max<uint64_t>(1, kChunkBytes / sectorsPerGroup / sectorSize);
  const uint32_t groups = usedGroups.BitCount();

  CloneVolumeHeader header;
  header.ImageIndex = imageIndex;
  header.PackedSize = Narrow(u * g + s0);

  uint64_t displaced = 0;
  uint64_t last = 0;
  bool anyUsed = false;
  for (uint32_t i = 0; i < groups; ++i) {
    if (!usedGroups.Test(i)) continue;
    anyUsed = true;
    last = i;
    // A used group at or past index u lies beyond the packed size and may need a second place.
    // With groups 0, 1 and 5 used, u is 3 and one group is displaced, so the minimum is 4 groups
    // and the packed size 3, each plus s0.
    if (i >= u) ++displaced;
  }
  header.MinimumSize = Narrow((u + displaced) * g + s0);
  if (displaced == 0 || !anyUsed) {
    // Nothing lies beyond the packed size: no reserve is ever needed.
    header.LastChunkSector = static_cast<uint32_t>(Narrow(s0) - 1);
    return header;
  }

  // Chunks up to and including the one with the last used group. With c = 2048 and last = 10000, k
  // is 5; with g = 8 the last chunk sector is then s0 + 81919.
  const uint64_t k = last / c + 1;
  header.SectorsPerChunk = Narrow(c * g);
  header.LastChunkSector = Narrow(s0 + k * c * g - 1);
  const uint64_t packedChunks = u / c;
  // Below this bound the bitmap would have no bits. The receiver then falls back to a reserve of
  // minimum minus packed size.
  if (k < packedChunks + 3) return header;

  // Used groups per chunk, chunks 0 .. k - 1.
  std::vector<uint64_t> perChunk(static_cast<size_t>(k), 0);
  for (uint32_t i = 0; i <= last; ++i)
    if (usedGroups.Test(i)) ++perChunk[static_cast<size_t>(i / c)];

  const uint64_t bits = k - packedChunks - 2;
  std::vector<uint8_t> bitmap(static_cast<size_t>((bits + 7) / 8), 0);
  // The window starts with the last chunk and grows by one chunk per bit, so at bit j it counts
  // the used groups of the last j + 2 chunks. One chunk more than j + 1 is counted because a
  // target rarely ends on a chunk border.
  uint64_t window = perChunk[static_cast<size_t>(k - 1)];
  uint64_t setBelow = 0;
  uint64_t highest = 0;
  bool anySet = false;
  for (uint64_t j = 0; j < bits; ++j) {
    window += perChunk[static_cast<size_t>(k - 2 - j)];
    // Bit j is set when those groups fit into j + 1 - setBelow chunks, the reserve the receiver
    // gets by choosing this bit. With c = 4 and per-chunk counts 4, 4, 0, 0, 1, 1 there are two
    // bits; the window is 2 both times against a room of 4, so both are set.
    if (window <= c * (j + 1 - setBelow)) {
      bitmap[static_cast<size_t>(j / 8)] |= static_cast<uint8_t>(1u << (j % 8));
      ++setBelow;
      highest = j;
      anySet = true;
    }
  }
  if (anySet) {
    header.BitmapBits = Narrow(highest + 1);
    // Clear bits above the highest set one carry nothing, as the receiver looks for set bits only.
    bitmap.resize(BitmapBytes(header.BitmapBits));
    header.ChunkBitmap = std::move(bitmap);
  }
  return header;
}

std::vector<uint8_t> FilterBytesOf(const Bitmap& filter) {
  const uint32_t bits = filter.BitCount();
  std::vector<uint8_t> bytes;
  if (bits == 0) return bytes;
  bytes.assign(filter.Bytes(), filter.Bytes() + BitmapBytes(bits));
  // Bits past the filter's end are not the filter's.
  if (bits % 8 != 0) bytes.back() &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
  size_t kept = bytes.size();
  while (kept > 0 && bytes[kept - 1] == 0) --kept;
  // One byte must remain, because the receiver takes zero filter bytes to mean that there is no
  // filter at all.
  bytes.resize(std::max<size_t>(kept, 1));
  return bytes;
}

std::vector<uint8_t> EncodeVolumeHeader(const CloneVolumeHeader& header) {
  // The bitmap's byte length is not sent; the decoder derives it from the bit count, so a mismatch
  // here would make the packet unreadable.
  if (header.ChunkBitmap.size() != BitmapBytes(header.BitmapBits))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: chunk bitmap length mismatch");
  if (header.FileFilter.size() > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: file filter too long");
  RecordWriter writer;
  writer.AddNumber(VolumeHeaderRecord::kSectorsPerChunk, header.SectorsPerChunk, 4);
  writer.AddNumber(VolumeHeaderRecord::kLastChunkSector, header.LastChunkSector, 4);
  writer.AddNumber(VolumeHeaderRecord::kBitmapBits, header.BitmapBits, 4);
  writer.AddNumber(VolumeHeaderRecord::kMinimumSize, header.MinimumSize, 4);
  writer.AddNumber(VolumeHeaderRecord::kPackedSize, header.PackedSize, 4);
  writer.AddNumber(VolumeHeaderRecord::kFilterBytes, header.FileFilter.size(), 4);
  KeepContainer(writer);
  return VolumeHeaderPacket(header.ImageIndex, writer.Serialize(), header.FileFilter, header.ChunkBitmap);
}

// The sizes are written as 8-byte numbers, without narrowing. Chunk size, last chunk sector and
// bitmap read back as 0, so any accepted target above 0 takes the image fully in place.
std::vector<uint8_t> EncodeRawVolumeHeader(uint32_t imageIndex, uint64_t fsSize) {
  RecordWriter writer;
  writer.AddNumber(VolumeHeaderRecord::kMinimumSize, fsSize, 8);
  writer.AddNumber(VolumeHeaderRecord::kPackedSize, fsSize, 8);
  KeepContainer(writer);
  return VolumeHeaderPacket(imageIndex, writer.Serialize(), {}, {});
}

// Reads into a local header and moves it out at the end, so after a throw the caller holds a
// default header and not a half-filled one.
void DecodeVolumeHeader(const uint8_t* packet, uint32_t length, CloneVolumeHeader& header) {
  header = CloneVolumeHeader();
  if (packet == nullptr || length <= kPacketHeadBytes || Common::GetLE32(packet) != length ||
      Common::GetLE64(packet + 8) != kVolumeHeaderMark)
    throw CorruptImage(COMMON_LINE_TAG);
  const uint32_t c = packet[16];
  // One byte of the remainder is the container length itself. In a 20-byte packet 4 bytes follow
  // the head, so the container may take at most 3.
  if (c >= length - kPacketHeadBytes) throw CorruptImage(COMMON_LINE_TAG);
  RecordReader reader;
  reader.Parse(packet + kVolumeHeaderFixedBytes, c);
  CloneVolumeHeader read;
  read.ImageIndex = Common::GetLE32(packet + 4);
  read.SectorsPerChunk = static_cast<uint32_t>(reader.GetNumber(VolumeHeaderRecord::kSectorsPerChunk, 4));
  read.LastChunkSector = static_cast<uint32_t>(reader.GetNumber(VolumeHeaderRecord::kLastChunkSector, 4));
  read.BitmapBits = static_cast<uint32_t>(reader.GetNumber(VolumeHeaderRecord::kBitmapBits, 4));
  read.MinimumSize = static_cast<uint32_t>(reader.GetNumber(VolumeHeaderRecord::kMinimumSize, 4));
  read.PackedSize = static_cast<uint32_t>(reader.GetNumber(VolumeHeaderRecord::kPackedSize, 4));
  const uint32_t f = static_cast<uint32_t>(reader.GetNumber(VolumeHeaderRecord::kFilterBytes, 4));
  reader.CheckAllConsumed();
  const uint8_t* at = packet + kVolumeHeaderFixedBytes + c;
  uint32_t rest = length - kVolumeHeaderFixedBytes - c;
  if (f > rest) throw CorruptImage(COMMON_LINE_TAG);
  read.FileFilter.assign(at, at + f);
  at += f;
  rest -= f;
  // The bitmap must fill the rest exactly; bytes left over are refused just like missing ones.
  if (BitmapBytes(read.BitmapBits) != rest) throw CorruptImage(COMMON_LINE_TAG);
  read.ChunkBitmap.assign(at, at + rest);
  header = std::move(read);
}

void EncodeDataPacketHead(uint8_t* head, uint32_t imageIndex, uint64_t firstSector, uint32_t dataBytes) {
  // The payload bound keeps the total length within 32 bits. A first sector equal to the mark
  // would be read as a volume header.
  if (dataBytes == 0 || dataBytes > 0xFFFFFFFFu - kPacketHeadBytes || firstSector == kVolumeHeaderMark)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid data packet");
  Common::PutLE32(head, kPacketHeadBytes + dataBytes);
  Common::PutLE32(head + 4, imageIndex);
  Common::PutLE64(head + 8, firstSector);
}

// After the 4-byte total length, each description is preceded by its own 2-byte length, which is
// why its size is limited to 65535.
std::vector<uint8_t> EncodeImageHeader(const std::vector<std::vector<uint8_t>>& descriptions) {
  uint64_t total = kImageHeaderHeadBytes;
  for (const std::vector<uint8_t>& description : descriptions) {
    if (description.size() > kMaxImageDescriptionBytes)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: image description too long");
    total += 2 + description.size();
  }
  if (total > 0xFFFFFFFFull) ThrowInternal(COMMON_LINE_TAG, "Internal error: image header too long");
  std::vector<uint8_t> packet(kImageHeaderHeadBytes);
  packet.reserve(static_cast<size_t>(total));
  Common::PutLE32(packet.data(), static_cast<uint32_t>(total));
  for (const std::vector<uint8_t>& description : descriptions) {
    uint8_t length[2];
    Common::PutLE16(length, static_cast<uint16_t>(description.size()));
    packet.insert(packet.end(), length, length + 2);
    packet.insert(packet.end(), description.begin(), description.end());
  }
  return packet;
}

std::vector<std::pair<const uint8_t*, uint32_t>> SplitImageHeader(const uint8_t* packet, uint32_t length) {
  if (packet == nullptr || length < kImageHeaderHeadBytes || Common::GetLE32(packet) != length)
    throw CorruptImage(COMMON_LINE_TAG);
  std::vector<std::pair<const uint8_t*, uint32_t>> descriptions;
  uint32_t at = kImageHeaderHeadBytes;
  while (at < length) {
    if (length - at < 2) throw CorruptImage(COMMON_LINE_TAG);
    const uint32_t size = Common::GetLE16(packet + at);
    at += 2;
    // Compared with what remains instead of adding to the offset, so that the sum cannot wrap.
    if (size > length - at) throw CorruptImage(COMMON_LINE_TAG);
    RecordReader check;
    check.Parse(packet + at, size);
    descriptions.emplace_back(packet + at, size);
    at += size;
  }
  return descriptions;
}

}  // namespace resizer
