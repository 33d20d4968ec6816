// libFuzzer target of the answers to the snapshot module's block requests:
// fuzzed records, alone or several as one read delivers them, against a
// volume inside a larger device, through the buffered disk in its keeping
// mode. Nothing outside the volume or the shared buffer is read or
// written, nothing reaches the device in that mode, only the reads' own
// bytes of the buffer change, and every read sees the last data the
// requests wrote before it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "mount/drivetree/block_requests.h"
#include "mount/drivetree/mem_buffered_disk.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A device whose sectors hold their own number; writes are refused loudly.
class WatchedDisk : public Fdisk::SimpleDisk {
 public:
  WatchedDisk(uint32_t sectorSize, uint64_t sectors, uint64_t first, uint64_t count)
      : first_(first), count_(count) {
    SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 15, 0});
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    Check(op == Fdisk::DiskOp::Read);
    Check(first >= first_ && count <= count_ && first - first_ <= count_ - count);
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) Fill(bytes + i * sectorSize_, first + i);
    return Common::Error();
  }
  void Fill(uint8_t* sector, uint64_t number) const {
    for (uint32_t at = 0; at < sectorSize_; at += 8) Common::PutLE64(sector + at, number);
  }

 private:
  uint64_t first_, count_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint32_t sectorSize = (data[0] & 1) ? 4096 : 512;
  const uint64_t first = data[1];
  const uint64_t count = 1 + (Common::GetLE16(data + 2) & 0x3FF);
  const uint32_t bufferLength = sectorSize * (1 + (data[4] & 15));
  // Records a read delivers together: 1 answers each on its own.
  const size_t batch = 1 + (data[5] & 7);
  WatchedDisk device(sectorSize, first + count + 16, first, count);
  Mount::MemBufferedDisk buffered(&device);
  // Exactly the buffer's bytes: ASan catches a step past either end.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferLength]);
  std::vector<uint8_t> before(bufferLength);
  std::map<uint64_t, uint8_t> written;  // volume sector -> fill byte of its last write
  const uint64_t factor = sectorSize / 512;
  std::vector<uint8_t> records;
  size_t at = 8;
  const size_t end = std::min<size_t>(size, 8 + 64 * Mount::kRequestRecordSize);
  while (at + Mount::kRequestRecordSize <= end) {
    records.clear();
    for (; records.size() < batch * Mount::kRequestRecordSize && at + Mount::kRequestRecordSize <= end;
         at += Mount::kRequestRecordSize) {
      uint8_t record[Mount::kRequestRecordSize];
      memcpy(record, data + at, sizeof record);
      // Small positions and lengths are the interesting ones; keep some whole.
      if (record[3] & 0x40) {
        Common::PutLE64(record + 8, Common::GetLE64(record + 8) % (count * factor + 4));
        Common::PutLE32(record + 16, sectorSize * (Common::GetLE32(record + 16) % 20));
      }
      records.insert(records.end(), record, record + sizeof record);
    }
    const size_t n = records.size() / Mount::kRequestRecordSize;
    // Each record's data follows the previous one's; a write's bytes are its fill.
    memset(buffer.get(), 0xC3, bufferLength);
    std::vector<uint64_t> offsets;
    uint64_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* r = records.data() + i * Mount::kRequestRecordSize;
      offsets.push_back(offset);
      const uint64_t length = Common::GetLE32(r + 16);
      if (Common::GetLE32(r) == 1 && offset < bufferLength)
        memset(buffer.get() + offset, r[4], static_cast<size_t>(std::min<uint64_t>(length, bufferLength - offset)));
      offset += length;
    }
    memcpy(before.data(), buffer.get(), bufferLength);
    const std::vector<uint8_t> asked = records;
    bool allServed;
    if (n == 1) {
      Mount::AnswerBlockRequest(records.data(), buffered, first, count, buffer.get(), bufferLength);
      allServed = (Common::GetLE32(records.data()) & 0x80000000u) == 0;
    } else {
      allServed = Mount::AnswerBlockRequests(records.data(), n, buffered, first, count, buffer.get(), bufferLength);
    }
    std::vector<bool> readInto(bufferLength, false);
    bool anyFailed = false;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* q = asked.data() + i * Mount::kRequestRecordSize;
      const uint8_t* a = records.data() + i * Mount::kRequestRecordSize;
      Check(memcmp(q + 4, a + 4, Mount::kRequestRecordSize - 4) == 0);
      const uint32_t kind = Common::GetLE32(q);
      const uint64_t position = Common::GetLE64(q + 8);
      const uint32_t length = Common::GetLE32(q + 16);
      const uint8_t fill = q[4];
      const uint32_t status = Common::GetLE32(a);
      const bool valid = kind <= 1 && length % sectorSize == 0 && position % factor == 0 && length <= bufferLength &&
                         offsets[i] <= bufferLength - length && position / factor <= count &&
                         length / sectorSize <= count - position / factor;
      Check(((status & 0x80000000u) == 0) == valid);
      Check((status & 0x7FFFFFFFu) == (kind & 0x7FFFFFFFu));
      anyFailed = anyFailed || !valid;
      if (!valid) continue;
      const uint64_t start = position / factor, sectors = length / sectorSize;
      for (uint64_t k = 0; k < sectors; ++k) {
        if (kind == 1) {
          written[start + k] = fill;
          continue;
        }
        const uint8_t* got = buffer.get() + offsets[i] + k * sectorSize;
        for (uint32_t b = 0; b < sectorSize; ++b) readInto[offsets[i] + k * sectorSize + b] = true;
        const auto w = written.find(start + k);
        if (w != written.end()) {
          for (uint32_t b = 0; b < sectorSize; ++b) Check(got[b] == w->second);
        } else {
          std::vector<uint8_t> expected(sectorSize);
          device.Fill(expected.data(), first + start + k);
          Check(memcmp(got, expected.data(), sectorSize) == 0);
        }
      }
    }
    Check(allServed == !anyFailed);
    // Only the reads' own bytes of the buffer change.
    for (uint32_t b = 0; b < bufferLength; ++b) Check(readInto[b] || buffer[b] == before[b]);
  }
  Check(buffered.KeptSectors() == written.size());
  return 0;
}
