#include "mount/drivetree/block_requests.h"

#include <string>

#include "common/endian.h"

namespace Mount {

int ParseProcDevicesMajor(const char* text, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && text[end] != '\n') ++end;
    const std::string line(text + at, end - at);
    at = end + 1;
    if (line.find("krelvdctl") == std::string::npos) continue;
    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    // strtol of the digits there; a line with none gives 0.
    long value = 0;
    bool negative = false;
    if (p < line.size() && (line[p] == '-' || line[p] == '+')) negative = line[p++] == '-';
    while (p < line.size() && line[p] >= '0' && line[p] <= '9' && value < 0x7FFFFFFF)
      value = value * 10 + (line[p++] - '0');
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
    return static_cast<int>(negative ? -value : value);
  }
  return -1;
}

namespace {

// One record as the checks see it, its data `offset` bytes into the buffer.
struct Checked {
  uint32_t kind;
  uint32_t length;
  uint64_t start;    // volume-relative sector
  uint64_t sectors;
  bool valid;
};

Checked CheckRecord(const uint8_t* record, uint32_t sectorSize, uint64_t count, uint64_t offset,
                    uint32_t bufferLength) {
  // Positions come in 512-byte units whatever the volume's sector size.
  const uint64_t factor = sectorSize / 512 ? sectorSize / 512 : 1;
  Checked c;
  c.kind = Common::GetLE32(record);
  const uint64_t position = Common::GetLE64(record + 8);
  c.length = Common::GetLE32(record + 16);
  c.sectors = sectorSize ? c.length / sectorSize : 0;
  c.start = position / factor;
  c.valid = !(c.kind > 1 || sectorSize == 0 || c.length % sectorSize != 0 || position % factor != 0 ||
              c.length > bufferLength || offset > bufferLength - c.length || c.start > count ||
              c.sectors > count - c.start);
  return c;
}

Fdisk::DiskOp OpOf(uint32_t kind) { return kind == 0 ? Fdisk::DiskOp::Read : Fdisk::DiskOp::Write; }

}  // namespace

void AnswerBlockRequest(uint8_t* record, Fdisk::SimpleDisk& disk, uint64_t first, uint64_t count, uint8_t* buffer,
                        uint32_t bufferLength) {
  AnswerBlockRequests(record, 1, disk, first, count, buffer, bufferLength);
}

bool AnswerBlockRequests(uint8_t* records, size_t recordCount, Fdisk::SimpleDisk& disk, uint64_t first,
                         uint64_t count, uint8_t* buffer, uint32_t bufferLength) {
  const uint32_t sectorSize = disk.GetSectorSize();
  bool allServed = true;
  uint64_t offset = 0;  // where the next record's data lies in the buffer
  size_t i = 0;
  while (i < recordCount) {
    uint8_t* record = records + i * kRequestRecordSize;
    const Checked head = CheckRecord(record, sectorSize, count, offset, bufferLength);
    const uint64_t runOffset = offset;
    offset += head.length;
    if (!head.valid) {
      Common::PutLE32(record, head.kind | kFailedBit);
      allServed = false;
      ++i;
      continue;
    }
    // The records after it that go on where it ends, of its kind: their
    // data follows in the buffer too, so one request takes them all.
    uint64_t runSectors = head.sectors;
    size_t end = i + 1;
    while (end < recordCount) {
      const Checked next = CheckRecord(records + end * kRequestRecordSize, sectorSize, count, offset, bufferLength);
      if (!next.valid || next.kind != head.kind || next.start != head.start + runSectors) break;
      runSectors += next.sectors;
      offset += next.length;
      ++end;
    }
    bool runFailed = false;
    if (runSectors != 0)
      runFailed = disk.IoOp(OpOf(head.kind), first + head.start, buffer + runOffset, runSectors).Failed();
    if (runFailed && end - i > 1) {
      // Which of them failed: each again on its own (a repeated read or
      // write of the same data changes nothing).
      uint64_t at = runOffset;
      for (size_t k = i; k < end; ++k) {
        uint8_t* r = records + k * kRequestRecordSize;
        const Checked c = CheckRecord(r, sectorSize, count, at, bufferLength);
        const bool failed = c.sectors != 0 && disk.IoOp(OpOf(c.kind), first + c.start, buffer + at, c.sectors).Failed();
        at += c.length;
        Common::PutLE32(r, c.kind | (failed ? kFailedBit : 0));
        allServed = allServed && !failed;
      }
    } else {
      for (size_t k = i; k < end; ++k)
        Common::PutLE32(records + k * kRequestRecordSize, head.kind | (runFailed ? kFailedBit : 0));
      allServed = allServed && !runFailed;
    }
    i = end;
  }
  return allServed;
}

}  // namespace Mount
