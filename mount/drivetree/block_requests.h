#pragma once
// What passes between the snapshot module and the program: the control
// requests, the 20-byte block request, and the answer to one request.
#include <cstddef>
#include <cstdint>

#include "engine/platform/simple_disk.h"

namespace Mount {

// Requests of the control device and the records that pass through it.
constexpr unsigned long kCreateDevice = 0x2A00;
constexpr unsigned long kDescribeDevice = 0x400C2A04;
constexpr size_t kRequestRecordSize = 20;
constexpr uint32_t kFailedBit = 0x80000000u;
constexpr size_t kDeviceInfoSize = 52;

// The major number on the line that names "krelvdctl", or -1.
int ParseProcDevicesMajor(const char* text, size_t size);
// Answers one block request record in place (its status word): reads and
// writes whole sectors of the volume [first, first + count) of `disk`
// through `buffer`; a request of another kind, not whole sectors, outside
// the volume or longer than the buffer fails with bit 31 and touches
// nothing.
void AnswerBlockRequest(uint8_t* record, Fdisk::SimpleDisk& disk, uint64_t first, uint64_t count, uint8_t* buffer,
                        uint32_t bufferLength);

}  // namespace Mount
