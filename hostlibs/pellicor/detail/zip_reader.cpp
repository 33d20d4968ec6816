#include "hostlibs/pellicor/detail/zip_reader.h"

#include <cstring>
#include <zlib.h>

#include "common/endian.h"

namespace Pellicor {

namespace {

constexpr uint64_t kTagBase = 0x70656C6C00040000ull;

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndRecordSig = 0x06054b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxComment = 0xFFFF;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint32_t kZip64Marker = 0xFFFFFFFFu;
// Items of a module are small; refuse to allocate for absurd claims.
constexpr uint32_t kMaxItemSize = 64u << 20;

struct DirectoryEntry {
  uint16_t flags;
  uint16_t method;
  uint32_t crc;
  uint32_t packedSize;
  uint32_t size;
  uint32_t localOffset;
};

// Position of the end record, scanning back over a possible comment; the
// comment must end exactly at the end of the archive.
bool FindEndRecord(const std::vector<uint8_t>& a, size_t& at) {
  if (a.size() < kEndRecordSize) return false;
  const size_t last = a.size() - kEndRecordSize;
  const size_t stop = last > kMaxComment ? last - kMaxComment : 0;
  for (size_t pos = last + 1; pos-- > stop;) {
    if (Common::GetLE32(&a[pos]) != kEndRecordSig) continue;
    if (pos + kEndRecordSize + Common::GetLE16(&a[pos + 20]) == a.size()) {
      at = pos;
      return true;
    }
  }
  return false;
}

Outcome Inflate(const uint8_t* packed, uint32_t packedSize, uint32_t size,
                std::vector<uint8_t>& out, Failure& failure) {
  // One spare byte shows a stream that runs past its declared size.
  out.assign(static_cast<size_t>(size) + 1, 0);
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return Fail(failure, kTagBase + __LINE__, kReadError);
  zs.next_in = const_cast<Bytef*>(packed);
  zs.avail_in = packedSize;
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const uLong produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || produced != size) return Fail(failure, kTagBase + __LINE__, kCorrupted);
  out.resize(size);
  return Outcome::Found;
}

}  // namespace

Outcome ExtractZipItem(const std::vector<uint8_t>& a, const std::string& name,
                       std::vector<uint8_t>& data, Failure& failure) {
  size_t end = 0;
  if (!FindEndRecord(a, end)) return Fail(failure, kTagBase + __LINE__, kCorrupted);
  const uint16_t thisDisk = Common::GetLE16(&a[end + 4]);
  const uint16_t directoryDisk = Common::GetLE16(&a[end + 6]);
  const uint16_t entriesHere = Common::GetLE16(&a[end + 8]);
  const uint16_t entries = Common::GetLE16(&a[end + 10]);
  const uint32_t directorySize = Common::GetLE32(&a[end + 12]);
  const uint32_t directoryOffset = Common::GetLE32(&a[end + 16]);
  if (thisDisk != 0 || directoryDisk != 0 || entriesHere != entries) {
    return Fail(failure, kTagBase + __LINE__, kNotSupported);  // split archive
  }
  if (directorySize == kZip64Marker || directoryOffset == kZip64Marker) {
    return Fail(failure, kTagBase + __LINE__, kNotSupported);
  }
  if (static_cast<uint64_t>(directoryOffset) + directorySize > end) {
    return Fail(failure, kTagBase + __LINE__, kCorrupted);
  }

  const size_t directoryEnd = static_cast<size_t>(directoryOffset) + directorySize;
  size_t pos = directoryOffset;
  bool found = false;
  DirectoryEntry entry{};
  for (uint32_t i = 0; i < entries; ++i) {
    if (directoryEnd - pos < kCentralHeaderSize ||
        Common::GetLE32(&a[pos]) != kCentralHeaderSig) {
      return Fail(failure, kTagBase + __LINE__, kCorrupted);
    }
    const size_t nameLength = Common::GetLE16(&a[pos + 28]);
    const size_t extraLength = Common::GetLE16(&a[pos + 30]);
    const size_t commentLength = Common::GetLE16(&a[pos + 32]);
    const size_t entrySize = kCentralHeaderSize + nameLength + extraLength + commentLength;
    if (directoryEnd - pos < entrySize) return Fail(failure, kTagBase + __LINE__, kCorrupted);
    if (nameLength == name.size() &&
        std::memcmp(&a[pos + kCentralHeaderSize], name.data(), nameLength) == 0) {
      entry.flags = Common::GetLE16(&a[pos + 8]);
      entry.method = Common::GetLE16(&a[pos + 10]);
      entry.crc = Common::GetLE32(&a[pos + 16]);
      entry.packedSize = Common::GetLE32(&a[pos + 20]);
      entry.size = Common::GetLE32(&a[pos + 24]);
      entry.localOffset = Common::GetLE32(&a[pos + 42]);
      found = true;
      break;
    }
    pos += entrySize;
  }
  if (!found) return Outcome::Absent;

  if ((entry.flags & kFlagEncrypted) != 0 ||
      (entry.method != kMethodStored && entry.method != kMethodDeflate) ||
      entry.packedSize == kZip64Marker || entry.size == kZip64Marker ||
      entry.localOffset == kZip64Marker || entry.size > kMaxItemSize) {
    return Fail(failure, kTagBase + __LINE__, kNotSupported);
  }

  // The item's data lies before the directory.
  const uint64_t local = entry.localOffset;
  if (local + kLocalHeaderSize > directoryOffset ||
      Common::GetLE32(&a[local]) != kLocalHeaderSig) {
    return Fail(failure, kTagBase + __LINE__, kCorrupted);
  }
  const uint16_t localNameLength = Common::GetLE16(&a[local + 26]);
  const uint16_t localExtraLength = Common::GetLE16(&a[local + 28]);
  const uint64_t dataStart = local + kLocalHeaderSize + localNameLength + localExtraLength;
  if (dataStart > directoryOffset || entry.packedSize > directoryOffset - dataStart ||
      localNameLength != name.size() ||
      std::memcmp(&a[local + kLocalHeaderSize], name.data(), name.size()) != 0) {
    return Fail(failure, kTagBase + __LINE__, kCorrupted);
  }
  const uint8_t* packed = a.data() + dataStart;

  if (entry.method == kMethodStored) {
    if (entry.packedSize != entry.size) return Fail(failure, kTagBase + __LINE__, kCorrupted);
    data.assign(packed, packed + entry.size);
  } else if (Inflate(packed, entry.packedSize, entry.size, data, failure) != Outcome::Found) {
    return Outcome::Failed;
  }
  const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
  if (crc != entry.crc) return Fail(failure, kTagBase + __LINE__, kCorrupted);
  return Outcome::Found;
}

}  // namespace Pellicor
