/*
 * Turns the overlay file of a WIMBoot volume into plain records. ReadOverlayRecords runs the
 * chain: ReadWimOverlay gets hold of the file, ParseWimOverlay checks its lengths and offsets and
 * keeps the raw bytes, and ToOverlayRecord picks the fields out of them. The fixed offsets in
 * ToOverlayRecord match those checked while parsing, so the two change together. The first failing
 * step ends the chain, and its error reaches the caller.
 */
#include "boot/bootcfg/wim_overlay.h"

#include <cstring>
#include <memory>

#include "boot/bootcfg/wim_archive.h"
#include "common/endian.h"
#include "common/line_tag.h"

namespace Wim {
namespace {

Common::Error OverlayCorrupted(uint64_t lineTag) { return Common::FileError(lineTag, Common::kErrFileCorrupted); }

}  // namespace

Common::Error ParseWimOverlay(ri_file& file, OverlayHeader& header, std::vector<OverlayEntry>& entries) {
  OverlayHeader head;
  Common::Error e = ReadExactAt(file, 0, kOverlayHeaderSize, head.bytes.data());
  if (e.Failed()) return e;
  if (std::memcmp(head.bytes.data(), "WoCf", 4) != 0) return OverlayCorrupted(COMMON_LINE_TAG);
  const uint32_t count = Common::GetLE32(head.bytes.data() + 0x0C);
  // An empty list is refused, so success means at least one entry. WimbootResolver relies on this:
  // it takes an empty record list as not read yet.
  if (count == 0) return OverlayCorrupted(COMMON_LINE_TAG);
  // 64-bit: no count overflows it.
  const uint64_t indexEnd = kOverlayHeaderSize + uint64_t{kOverlayIndexSize} * count;
  // With two records the index ends at 24 + 2 * 40 = 104, and the file must have at least 105
  // bytes.
  const uint64_t size = file.GetSize();
  if (file.HasError()) return file.TakeError();
  // Before any room is reserved: a count the file cannot hold is refused.
  if (size <= indexEnd) return OverlayCorrupted(COMMON_LINE_TAG);
  std::vector<OverlayEntry> read;
  read.reserve(count);
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < count; ++i) {
    OverlayEntry entry;
    e = ReadExactAt(file, kOverlayHeaderSize + uint64_t{kOverlayIndexSize} * i, kOverlayIndexSize, entry.index.data());
    if (e.Failed()) return e;
    const uint8_t* index = entry.index.data();
    const uint32_t offset = Common::GetLE32(index + 0x08), length = Common::GetLE32(index + 0x0C);
    if (Common::GetLE32(index + 0x10) > 1) return OverlayCorrupted(COMMON_LINE_TAG);
    if (length <= kOverlayFixedSize) return OverlayCorrupted(COMMON_LINE_TAG);
    if (offset < indexEnd) return OverlayCorrupted(COMMON_LINE_TAG);
    // The length must be below the size first, or size - length would wrap. In a file of 1000
    // bytes a block of 200 may start at 800 at the latest.
    if (length >= size) return OverlayCorrupted(COMMON_LINE_TAG);
    if (offset > size - length) return OverlayCorrupted(COMMON_LINE_TAG);
    data.resize(length);
    e = ReadExactAt(file, offset, length, data.data());
    if (e.Failed()) return e;
    const uint8_t* d = data.data();
    if (Common::GetLE32(d + 0x08) != length) return OverlayCorrupted(COMMON_LINE_TAG);
    if (Common::GetLE32(d + 0x18) != length - 20) return OverlayCorrupted(COMMON_LINE_TAG);
    if (Common::GetLE32(d + 0x44) > 1) return OverlayCorrupted(COMMON_LINE_TAG);
    // The path follows the fixed part as whole 16-bit units, the last one zero. At least two units
    // are asked for, so the shortest block is 104 + 4 = 108 bytes.
    const uint32_t textBytes = length - kOverlayFixedSize;
    if (textBytes % 2 != 0 || textBytes / 2 < 2) return OverlayCorrupted(COMMON_LINE_TAG);
    if (Common::GetLE16(d + length - 2) != 0) return OverlayCorrupted(COMMON_LINE_TAG);
    std::memcpy(entry.data.data(), d, kOverlayFixedSize);
    for (uint32_t at = kOverlayFixedSize; at + 2 <= length; at += 2) {
      const char16_t unit = static_cast<char16_t>(Common::GetLE16(d + at));
      if (unit == 0) break;
      entry.path.push_back(unit);
    }
    read.push_back(std::move(entry));
  }
  header = head;
  entries.swap(read);
  return Common::NoError;
}

Common::Error ReadWimOverlay(i_dir& volumeRoot, OverlayHeader& header, std::vector<OverlayEntry>& entries) {
  OpenByPathRequest request{ControlCode('O', 'F', 'B', 'S'), 0, kOverlayPath, 1, nullptr};
  volumeRoot.Control(&request);
  std::unique_ptr<ri_file> file(request.file);
  if (!file) {
    Common::Error e = volumeRoot.TakeError();
    // A root that does not support the request, or that gives neither file nor error, gets a
    // second try by plain path. Other errors end here.
    if (e.Code() != Common::kErrNotSupported && e.Failed()) return e;
    file.reset(volumeRoot.OpenFile(kOverlayPath, true));
    if (!file) {
      e = volumeRoot.TakeError();
      // A directory that gives neither a file nor a reason: nothing to read.
      return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    }
  }
  return ParseWimOverlay(*file, header, entries);
}

OverlayRecord ToOverlayRecord(const OverlayEntry& entry) {
  OverlayRecord r;
  r.DataSourceId = Common::GetLE64(entry.index.data());
  r.WimPath = entry.path;
  std::memcpy(r.WimIdentifier.data(), entry.index.data() + 0x18, 16);
  const uint8_t* d = entry.data.data();
  // The bytes at 0x48 and 0x30 are read both as a number and as a GUID. IsMbrStyle tells which
  // reading holds, so test it before using either.
  r.IsMbrStyle = Common::GetLE32(d + 0x44) == 0;
  r.DiskSignature = Common::GetLE32(d + 0x48);
  std::memcpy(r.DiskGuid.data(), d + 0x48, 16);
  r.PartitionOffset = Common::GetLE64(d + 0x30);
  std::memcpy(r.PartitionGuid.data(), d + 0x30, 16);
  return r;
}

Common::Error ReadOverlayRecords(i_dir& volumeRoot, std::vector<OverlayRecord>& records) {
  OverlayHeader header;
  std::vector<OverlayEntry> entries;
  Common::Error e = ReadWimOverlay(volumeRoot, header, entries);
  if (e.Failed()) return e;
  records.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) records[i] = ToOverlayRecord(entries[i]);
  return Common::NoError;
}

}  // namespace Wim
