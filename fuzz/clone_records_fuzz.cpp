// libFuzzer target of the clone stream's record readers: the first byte
// picks the reader (a record container, an image description, a volume
// header, an image header), the rest is its input. Whatever a reader takes
// must write back to bytes that read and write again to the same bytes; a container written as the writer writes (no trailing
// zero bytes, the shortest length form) and an image header write back
// byte for byte. A refusal is a Common::Error, never another exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "resizer/clone/clone_packets.h"
#include "resizer/clone/clone_records.h"
#include "resizer/clone/image_description.h"
#include "resizer/framework/errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every record of a parsed container into a writer, as found.
Bytes Rewritten(resizer::RecordReader& reader, bool& canonical) {
  resizer::RecordWriter writer;
  canonical = true;
  for (uint32_t i = 0; i < reader.RecordCount(); ++i) {
    const uint32_t id = reader.IdAt(i);
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    Check(reader.Find(id, value, length));
    if (length != 0 && value[length - 1] == 0) canonical = false;
    writer.Add(id, value, length, true);
  }
  reader.CheckAllConsumed();
  return writer.Serialize();
}

bool ShortestLengths(const uint8_t* bytes, size_t size) {
  for (size_t at = 0; at + 3 <= size;) {
    uint32_t n = bytes[at + 2];
    uint32_t head = 3;
    if ((n & 0x80) != 0) {
      n = ((n & 0x7F) << 8) | bytes[at + 3];
      head = 4;
      if (n <= 127) return false;
    }
    at += head + n;
  }
  return true;
}

void Container(const uint8_t* data, size_t size) {
  resizer::RecordReader reader;
  try {
    reader.Parse(data, static_cast<uint32_t>(size));
  } catch (const Common::Error&) {
    return;
  }
  bool canonical = false;
  const Bytes once = Rewritten(reader, canonical);
  if (canonical && ShortestLengths(data, size)) Check(once == Bytes(data, data + size));
  if (once.empty()) return;
  resizer::RecordReader again;
  again.Parse(once.data(), static_cast<uint32_t>(once.size()));
  bool ignored = false;
  Check(Rewritten(again, ignored) == once);
}

void Description(const uint8_t* data, size_t size) {
  resizer::PartitionInformation information;
  resizer::VolumeDescription description;
  try {
    resizer::DecodeImageDescription(data, static_cast<uint32_t>(size), information, description);
  } catch (const Common::Error&) {
    return;
  }
  Bytes once;
  try {
    once = resizer::EncodeImageDescription(information, description);
  } catch (const Common::Error& error) {
    // Only values no writer may write stop it: a read never yields them.
    Check(error.Code() != resizer::kInternalErrorCode);
    return;
  }
  // A foreign writer's explicit zero (a block size of 0, say) reads back
  // as the default once left out, so the written form is checked from the
  // first rewrite on.
  resizer::PartitionInformation readInformation;
  resizer::VolumeDescription readDescription;
  resizer::DecodeImageDescription(once.data(), static_cast<uint32_t>(once.size()), readInformation, readDescription);
  const Bytes twice = resizer::EncodeImageDescription(readInformation, readDescription);
  resizer::DecodeImageDescription(twice.data(), static_cast<uint32_t>(twice.size()), readInformation, readDescription);
  Check(resizer::EncodeImageDescription(readInformation, readDescription) == twice);
}

void VolumeHeader(const uint8_t* data, size_t size) {
  if (size < 16) return;
  Bytes packet(data, data + size);
  // Most inputs are meant to be volume headers: the mark and length fit.
  Common::PutLE32(packet.data(), static_cast<uint32_t>(size));
  Common::PutLE64(packet.data() + 8, resizer::kVolumeHeaderMark);
  resizer::CloneVolumeHeader header;
  try {
    resizer::DecodeVolumeHeader(packet.data(), static_cast<uint32_t>(packet.size()), header);
  } catch (const Common::Error&) {
    return;
  }
  const Bytes once = resizer::EncodeVolumeHeader(header);
  resizer::CloneVolumeHeader back;
  resizer::DecodeVolumeHeader(once.data(), static_cast<uint32_t>(once.size()), back);
  Check(back.SectorsPerChunk == header.SectorsPerChunk && back.LastChunkSector == header.LastChunkSector &&
        back.BitmapBits == header.BitmapBits && back.MinimumSize == header.MinimumSize &&
        back.PackedSize == header.PackedSize && back.FileFilter == header.FileFilter &&
        back.ChunkBitmap == header.ChunkBitmap && back.ImageIndex == header.ImageIndex);
  Check(resizer::EncodeVolumeHeader(back) == once);
}

void ImageHeader(const uint8_t* data, size_t size) {
  if (size < 4) return;
  Bytes packet(data, data + size);
  Common::PutLE32(packet.data(), static_cast<uint32_t>(size));
  std::vector<std::pair<const uint8_t*, uint32_t>> split;
  try {
    split = resizer::SplitImageHeader(packet.data(), static_cast<uint32_t>(packet.size()));
  } catch (const Common::Error&) {
    return;
  }
  std::vector<Bytes> descriptions;
  for (const auto& d : split) descriptions.emplace_back(d.first, d.first + d.second);
  Check(resizer::EncodeImageHeader(descriptions) == packet);
  for (const Bytes& d : descriptions) Description(d.data(), d.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x20000) return 0;
  const uint8_t* rest = data + 1;
  const size_t length = size - 1;
  switch (data[0] % 4) {
    case 0:
      Container(rest, length);
      break;
    case 1:
      Description(rest, length);
      break;
    case 2:
      VolumeHeader(rest, length);
      break;
    default:
      ImageHeader(rest, length);
      break;
  }
  return 0;
}
