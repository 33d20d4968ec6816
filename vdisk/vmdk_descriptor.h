#pragma once
// The text descriptor of an image: its lines, key lookups, the extent
// section, and the text of a new image. Reading works on the bytes alone;
// which file they came from is the opener's business.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace VirtualDisks {

// "# Disk DescriptorFile"; a file is a text descriptor when its first 21
// bytes equal it ignoring case.
extern const char kDescriptorHeader[];
constexpr uint32_t kDescriptorHeaderBytes = 21;
// Larger text descriptors are refused: they are never more than a few
// hundred bytes, and the whole text is kept in memory.
constexpr uint32_t kMaxDescriptorBytes = 1u << 20;

bool IsTextDescriptor(const uint8_t* bytes, uint32_t size) noexcept;

// Lines end with a line feed, one carriage return before it dropped; the
// last line may end with the text.
class LineReader {
 public:
  LineReader(const char* data, uint32_t size) noexcept : data_(data), size_(size), position_(0) {}
  bool ReadLine(std::string& line);

 private:
  const char* data_;
  uint32_t size_;
  uint32_t position_;
};

// Token n of a line (from 0), blank-separated, a quoted token taken whole
// without its quotes; empty text past the last. A NUL ends the line.
std::string GetToken(const std::string& line, uint32_t index);
// Key up to a blank, "=" or the end; then blanks, one "=", blanks; the
// value is the rest without trailing blanks.
void SplitKeyValue(std::string& key, std::string& value, const std::string& line);

// One extent line of the section.
struct ExtentLine {
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;
  std::string kind;  // as written: SPARSE, FLAT, VMFS, VMFSSPARSE, VMFSRDM, ...
  std::string fileName;
  // Byte offset of a FLAT line's data in its file (its sectors x 512).
  uint64_t dataOffset = 0;
};

class DescriptorText {
 public:
  explicit DescriptorText(std::string bytes) : bytes_(std::move(bytes)) {}
  // Token 0 of the value of the first line whose key matches ignoring case.
  bool FindValue(const std::string& key, std::string& value) const;
  // The extent lines in disk order. A line with an empty file name, an
  // offset that does not parse or sectors that overflow the disk's count
  // fails with 0x3C0003; an unknown keyword ends the list.
  Common::Error GetExtents(std::vector<ExtentLine>& extents) const;
  const std::string& Bytes() const noexcept { return bytes_; }

 private:
  std::string bytes_;
};

// Known creation types, compared ignoring case.
bool IsKnownCreateType(const std::string& value) noexcept;
// "ide" 3, "buslogic" and "lsilogic" 1, anything else 0.
uint32_t AdapterFromText(const std::string& value) noexcept;

// Creation flags of a new image.
constexpr uint32_t kCreateFlat = 0x1;
constexpr uint32_t kCreateKindMask = 0x6;
constexpr uint32_t kCreateKindEsx2 = 0x2;
constexpr uint32_t kCreateKindVmfs = 0x4;
constexpr uint32_t kCreateSplit = 0x8;
constexpr uint32_t kCreateLsiLogic = 0x10;

// What a new image's descriptor says of one extent.
struct NewExtentLine {
  uint64_t sectorCount = 0;
  std::string keyword;
  std::string fileName;
  std::string offsetText;
};
// "RW <count> <keyword> "<name>"[ <offset>]".
std::string DescriptorLine(const NewExtentLine& extent);

// The text of a new image; `cid` is the content id written.
std::string BuildDescriptorText(const std::vector<NewExtentLine>& extents, uint64_t capacity, bool split,
                                uint32_t adapterType, uint32_t flags, uint32_t hardwareVersion, uint32_t cid);

}  // namespace VirtualDisks
