// Record containers, wide strings, transposed arrays and carrier failures.
// Every length read from a stream is checked against the bytes that are
// really there before anything is copied.
#include "resizer/clone/clone_records.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// File-layer codes the carrier may report.
constexpr uint32_t kFileDiskFull = 0x40004;
constexpr uint32_t kFileNoMemory = 0x40006;
constexpr uint32_t kFileCorrupt = 0x4000D;
constexpr uint32_t kFileCanceled = 0x4000F;

constexpr uint32_t kTwoByteLengthMark = 0x80;

uint32_t TrimmedLength(const uint8_t* value, uint32_t length) {
  while (length > 0 && value[length - 1] == 0) --length;
  return length;
}

// The header of the record at `at`: its id, the value and the value's length.
struct RecordView {
  uint32_t id;
  const uint8_t* value;
  uint32_t length;
  uint32_t total;
};

// Only for records already checked (the writer's own, or a parsed reader's).
RecordView ViewOf(const uint8_t* at) {
  RecordView view;
  view.id = Common::GetLE16(at);
  const uint8_t first = at[2];
  if ((first & kTwoByteLengthMark) != 0) {
    view.length = (static_cast<uint32_t>(first & 0x7F) << 8) | at[3];
    view.value = at + 4;
  } else {
    view.length = first;
    view.value = at + 3;
  }
  view.total = static_cast<uint32_t>(view.value - at) + view.length;
  return view;
}

}  // namespace

void RecordWriter::Add(uint32_t id, const void* value, uint32_t length, bool writeEmpty) {
  if (id > kMaxRecordId) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid record id");
  const uint8_t* bytes = static_cast<const uint8_t*>(value);
  const uint32_t kept = bytes == nullptr ? 0 : TrimmedLength(bytes, length);
  if (kept == 0 && !writeEmpty) return;
  if (kept > kMaxRecordValueBytes) ThrowInternal(COMMON_LINE_TAG, "Internal error: record is greater then 32K");
  uint8_t head[4];
  Common::PutLE16(head, static_cast<uint16_t>(id));
  uint32_t headBytes = 3;
  if (kept <= kMaxShortRecordValueBytes) {
    head[2] = static_cast<uint8_t>(kept);
  } else {
    head[2] = static_cast<uint8_t>((kept >> 8) | kTwoByteLengthMark);
    head[3] = static_cast<uint8_t>(kept & 0xFF);
    headBytes = 4;
  }
  bytes_.insert(bytes_.end(), head, head + headBytes);
  if (kept != 0) bytes_.insert(bytes_.end(), bytes, bytes + kept);
  ++count_;
}

void RecordWriter::AddNumber(uint32_t id, uint64_t value, uint32_t width, bool writeEmpty) {
  if (width == 0 || width > 8) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid record width");
  uint8_t bytes[8];
  Common::PutLE64(bytes, value);
  Add(id, bytes, width, writeEmpty);
}

void RecordWriter::Serialize(uint8_t* output) const {
  std::vector<const uint8_t*> records;
  records.reserve(count_);
  for (uint32_t at = 0; at < bytes_.size();) {
    records.push_back(bytes_.data() + at);
    at += ViewOf(bytes_.data() + at).total;
  }
  std::stable_sort(records.begin(), records.end(), [](const uint8_t* a, const uint8_t* b) {
    return Common::GetLE16(a) < Common::GetLE16(b);
  });
  uint32_t previous = kMaxRecordId + 1;
  for (const uint8_t* record : records) {
    const RecordView view = ViewOf(record);
    if (view.id == previous) ThrowInternal(COMMON_LINE_TAG, "Internal error: two records with the same id");
    previous = view.id;
    std::memcpy(output, record, view.total);
    output += view.total;
  }
}

std::vector<uint8_t> RecordWriter::Serialize() const {
  std::vector<uint8_t> bytes(bytes_.size());
  if (!bytes.empty()) Serialize(bytes.data());
  return bytes;
}

void RecordReader::Clear() noexcept {
  records_.clear();
  consumed_.Reset(0);
}

void RecordReader::Parse(const uint8_t* bytes, uint32_t length) {
  Clear();
  if (bytes == nullptr || length == 0) throw CorruptImage(COMMON_LINE_TAG);
  std::vector<const uint8_t*> records;
  uint32_t at = 0;
  uint32_t previous = 0;
  while (at < length) {
    const uint32_t rest = length - at;
    if (rest < 3) throw CorruptImage(COMMON_LINE_TAG);
    const uint32_t id = Common::GetLE16(bytes + at);
    uint32_t headBytes = 3;
    uint32_t valueBytes = bytes[at + 2];
    if ((valueBytes & kTwoByteLengthMark) != 0) {
      if (rest < 4) throw CorruptImage(COMMON_LINE_TAG);
      valueBytes = ((valueBytes & 0x7F) << 8) | bytes[at + 3];
      headBytes = 4;
    }
    if (valueBytes > rest - headBytes) throw CorruptImage(COMMON_LINE_TAG);
    if (!records.empty() && id <= previous) throw CorruptImage(COMMON_LINE_TAG);
    previous = id;
    records.push_back(bytes + at);
    at += headBytes + valueBytes;
  }
  consumed_.Reset(static_cast<uint32_t>(records.size()));
  for (uint32_t i = 0; i < records.size(); ++i)
    if (Common::GetLE16(records[i]) >= kFirstOptionalRecordId) consumed_.Set(i, true);
  records_.swap(records);
}

bool RecordReader::Find(uint32_t id, const uint8_t*& value, uint32_t& length) {
  value = nullptr;
  length = 0;
  const auto found = std::lower_bound(records_.begin(), records_.end(), id,
                                      [](const uint8_t* record, uint32_t key) { return Common::GetLE16(record) < key; });
  if (found == records_.end() || Common::GetLE16(*found) != id) return false;
  const RecordView view = ViewOf(*found);
  consumed_.Set(static_cast<uint32_t>(found - records_.begin()), true);
  value = view.value;
  length = view.length;
  return true;
}

bool RecordReader::Get(uint32_t id, void* field, uint32_t fieldSize) {
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  uint8_t* target = static_cast<uint8_t*>(field);
  if (!Find(id, value, length)) {
    if (fieldSize != 0) std::memset(target, 0, fieldSize);
    return false;
  }
  if (length > fieldSize) throw UnsupportedImageVersion(COMMON_LINE_TAG);
  if (length != 0) std::memcpy(target, value, length);
  if (fieldSize > length) std::memset(target + length, 0, fieldSize - length);
  return true;
}

uint64_t RecordReader::GetNumber(uint32_t id, uint32_t width, bool* present) {
  if (width == 0 || width > 8) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid record width");
  uint8_t bytes[8] = {};
  const bool found = Get(id, bytes, width);
  if (present != nullptr) *present = found;
  return Common::GetLE64(bytes);
}

void RecordReader::CheckAllConsumed() const {
  for (uint32_t i = 0; i < records_.size(); ++i)
    if (!consumed_.Test(i)) throw UnsupportedImageVersion(COMMON_LINE_TAG);
}

uint32_t RecordReader::IdAt(uint32_t index) const {
  if (index >= records_.size()) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid record index");
  return Common::GetLE16(records_[index]);
}

void WriteWideStringRecord(RecordWriter& writer, uint32_t id, const char16_t* text, size_t maxUnits) {
  const size_t limit = std::min<size_t>(maxUnits, kMaxWideStringUnits);
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  uint8_t value[1 + 2 * kMaxWideStringUnits];
  value[0] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) {
    value[1 + i] = static_cast<uint8_t>(text[i] & 0xFF);
    value[1 + n + i] = static_cast<uint8_t>(text[i] >> 8);
  }
  writer.Add(id, value, static_cast<uint32_t>(1 + 2 * n));
}

bool ReadWideStringRecord(RecordReader& reader, uint32_t id, char16_t* target, uint32_t maxUnits) {
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  if (!reader.Find(id, value, length)) return false;
  if (length == 0) return true;
  const uint32_t n = value[0];
  const uint32_t r = length - 1;
  if (r < n || r > 2 * n || n > maxUnits) throw CorruptImage(COMMON_LINE_TAG);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t high = i < r - n ? value[1 + n + i] : 0;
    target[i] = static_cast<char16_t>(value[1 + i] | (high << 8));
  }
  return true;
}

void TransposeBytes(uint8_t* data, uint32_t columns, uint32_t rows) {
  if (columns < 2 || rows < 2) return;
  const size_t total = size_t{columns} * rows;
  std::vector<uint8_t> copy(data, data + total);
  // Input row r, column c becomes output row c, column r.
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < columns; ++c) data[size_t{c} * rows + r] = copy[size_t{r} * columns + c];
}

void ThrowCarrierError(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& carrier) {
  switch (carrier.Code()) {
    case kFileDiskFull:
      code = DiskFull::kCode;
      message = 5165;
      break;
    case kFileNoMemory:
      code = NotEnoughMemory::kCode;
      message = 5179;
      break;
    case kFileCorrupt:
      if (code == ReadError::kCode) {
        code = CorruptImage::kCode;
        message = 5157;
      }
      break;
    case kFileCanceled:
      code = Canceled::kCode;
      message = 5150;
      break;
    default:
      break;
  }
  Common::Error thrown = Common::Error::ErrorW(lineTag, code, Common::Msg(message));
  if (carrier.Failed()) thrown.SetReason(carrier);
  throw thrown;
}

}  // namespace resizer
