#pragma once
// What passes between the snapshot module and the program: the control
// requests, the 20-byte block request, and the answers to the records of
// one read.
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
// Most records one read of the control device takes; the module keeps no
// more outstanding than that.
constexpr size_t kMaxBatchRecords = 128;

// The major number on the line that names "krelvdctl", or -1.
int ParseProcDevicesMajor(const char* text, size_t size);
// Answers one block request record in place (its status word): reads and
// writes whole sectors of the volume [first, first + count) of `disk`
// through `buffer`; a request of another kind, not whole sectors, outside
// the volume or longer than the buffer fails with bit 31 and touches
// nothing.
void AnswerBlockRequest(uint8_t* record, Fdisk::SimpleDisk& disk, uint64_t first, uint64_t count, uint8_t* buffer,
                        uint32_t bufferLength);
// The same for the `recordCount` records one read delivered, answered in
// place and in their order. Their data shares the buffer in that order:
// each record's bytes follow the previous record's (the first at the
// buffer's start, a refused record's length counted too), and a record
// whose bytes would pass the buffer's end is refused. Reads (or writes) of
// adjacent sectors in a row reach `disk` as one request. False when any
// record failed.
bool AnswerBlockRequests(uint8_t* records, size_t recordCount, Fdisk::SimpleDisk& disk, uint64_t first,
                         uint64_t count, uint8_t* buffer, uint32_t bufferLength);

}  // namespace Mount
