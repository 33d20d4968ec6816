#pragma once
// The record container that carries every piece of metadata of a clone
// stream: records of a 16-bit id and a value whose trailing zero bytes are
// never stored, sorted by id. A reader that meets a record it does not know
// below id 0x8000 takes the stream for one of a newer writer. Besides the
// container: the two value encodings the records use (wide strings and
// byte-plane transposed arrays) and the translation of a carrier's failure.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "resizer/framework/containers.h"

namespace resizer {

// Records at or above this id may be skipped by a reader that does not
// know them.
constexpr uint32_t kFirstOptionalRecordId = 0x8000;
constexpr uint32_t kMaxRecordId = 0xFFFF;
constexpr uint32_t kMaxRecordValueBytes = 32767;
// Values up to this length take a one-byte length field.
constexpr uint32_t kMaxShortRecordValueBytes = 127;
// Wide strings carry at most this many units.
constexpr uint32_t kMaxWideStringUnits = 255;

class RecordWriter {
 public:
  RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Drops the value's trailing zero bytes; an all-zero value is stored only
  // with `writeEmpty`, as a record of length 0. Throws 0x70001 for an id
  // above 65535 or a value still longer than 32767 bytes.
  void Add(uint32_t id, const void* value, uint32_t length, bool writeEmpty = false);
  // The little-endian value of `width` bytes (1, 2, 4 or 8).
  void AddNumber(uint32_t id, uint64_t value, uint32_t width, bool writeEmpty = false);
  // A record of length 0 whose presence is the information.
  void AddFlag(uint32_t id) { Add(id, nullptr, 0, true); }

  // Bytes Serialize writes.
  uint32_t UsedSize() const noexcept { return static_cast<uint32_t>(bytes_.size()); }
  uint32_t RecordCount() const noexcept { return count_; }
  // Writes the records sorted by ascending id into `output` (at least
  // UsedSize bytes). Two records of one id throw 0x70001 with the records
  // before it already copied.
  void Serialize(uint8_t* output) const;
  std::vector<uint8_t> Serialize() const;

 private:
  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
};

class RecordReader {
 public:
  RecordReader() = default;
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Checks and indexes `length` bytes, which must outlive the reader. An
  // empty, truncated, overlong, unsorted or duplicate-id container throws
  // CorruptImage and leaves the reader empty. Records of optional ids count
  // as consumed from the start.
  void Parse(const uint8_t* bytes, uint32_t length);
  // Binary search; a found record becomes consumed.
  bool Find(uint32_t id, const uint8_t*& value, uint32_t& length);
  // Copies the value into `field` and zero-fills the rest of it; an absent
  // record zero-fills the whole field and answers false. A value longer than
  // the field throws UnsupportedImageVersion (so does a flag record with a
  // value, tested with size 0).
  bool Get(uint32_t id, void* field, uint32_t fieldSize);
  // The value as a little-endian number of at most `width` bytes, 0 when
  // absent; too long a value throws UnsupportedImageVersion.
  uint64_t GetNumber(uint32_t id, uint32_t width, bool* present = nullptr);
  bool HasFlag(uint32_t id) { return Get(id, nullptr, 0); }
  // Throws UnsupportedImageVersion when a record below id 0x8000 was never
  // found.
  void CheckAllConsumed() const;

  uint32_t RecordCount() const noexcept { return static_cast<uint32_t>(records_.size()); }
  // The id of record `index` in stream order.
  uint32_t IdAt(uint32_t index) const;

 private:
  void Clear() noexcept;

  std::vector<const uint8_t*> records_;
  Bitmap consumed_;
};

// Up to 255 units before the first zero unit: a count byte, the low bytes,
// then the high bytes. An empty string writes nothing.
void WriteWideStringRecord(RecordWriter& writer, uint32_t id, const char16_t* text, size_t maxUnits);
// Writes at most `maxUnits` units into `target`, never a terminator: the
// caller's target is zeroed beforehand. An inconsistent value throws
// CorruptImage.
bool ReadWideStringRecord(RecordReader& reader, uint32_t id, char16_t* target, uint32_t maxUnits);

// Turns `data`, `rows` rows of `columns` bytes each, into `columns` rows of
// `rows` bytes holding the transpose.
void TransposeBytes(uint8_t* data, uint32_t columns, uint32_t rows);

// Throws the record that stands for a failure of the stream's carrier:
// `code` and `message` with the carrier's error as the reason, where the
// file layer's disk-full, out-of-memory and cancel codes (and the corrupt
// file code of a read) take the resizer's own.
[[noreturn]] void ThrowCarrierError(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& carrier);

}  // namespace resizer
