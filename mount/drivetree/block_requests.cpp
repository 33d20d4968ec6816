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

void AnswerBlockRequest(uint8_t* record, Fdisk::SimpleDisk& disk, uint64_t first, uint64_t count, uint8_t* buffer,
                        uint32_t bufferLength) {
  const uint32_t sectorSize = disk.GetSectorSize();
  // Positions come in 512-byte units whatever the volume's sector size.
  const uint64_t factor = sectorSize / 512 ? sectorSize / 512 : 1;
  const uint32_t kind = Common::GetLE32(record);
  const uint64_t position = Common::GetLE64(record + 8);
  const uint32_t length = Common::GetLE32(record + 16);
  uint32_t status = kind;
  const uint64_t sectors = sectorSize ? length / sectorSize : 0;
  const uint64_t start = position / factor;
  if (kind > 1 || sectorSize == 0 || length % sectorSize != 0 || position % factor != 0 || length > bufferLength ||
      start > count || sectors > count - start) {
    status = kind | kFailedBit;
  } else if (sectors != 0) {
    const Common::Error error =
        disk.IoOp(kind == 0 ? Fdisk::DiskOp::Read : Fdisk::DiskOp::Write, first + start, buffer, sectors);
    if (error.Failed()) status |= kFailedBit;
  }
  Common::PutLE32(record, status);
}

}  // namespace Mount
