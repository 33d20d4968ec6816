/*
 * Parses and writes the text that describes a disk image. Parsing goes in layers: LineReader cuts
 * the bytes into lines, and SplitKeyValue or GetToken cuts a line into parts. FindValue and
 * GetExtents each start a new reader at the first byte, so they share no position and can be
 * called in either order. BuildDescriptorText writes the line forms that these parsers take apart,
 * so a change on one side has to be matched on the other.
 */
#include "vdisk/vmdk_descriptor.h"

#include <cstdio>
#include <cstring>

#include "common/line_tag.h"
#include "common/number.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {

const char kDescriptorHeader[] = "# Disk DescriptorFile";

namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// BuildDescriptorText can produce five of these seven, all but vmfsSparse and vmfsRawDeviceMap. A
// spelling changed there must change here too, or a new image is refused when it is opened.
const char* const kCreateTypes[] = {"monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse",
                                    "twoGbMaxExtentFlat", "vmfs", "vmfsSparse", "vmfsRawDeviceMap"};

bool ParseCount(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  return Common::ParseUInt64(value, text, static_cast<uint8_t>(10));
}

}  // namespace

bool IsTextDescriptor(const uint8_t* bytes, uint32_t size) noexcept {
  if (size < kDescriptorHeaderBytes) return false;
  return SameWord(std::string(reinterpret_cast<const char*>(bytes), kDescriptorHeaderBytes), kDescriptorHeader);
}

bool LineReader::ReadLine(std::string& line) {
  line.clear();
  // Text that ends with a line feed gives no extra empty line: "a" and a line feed yield "a" and
  // then false.
  if (position_ >= size_) return false;
  const void* found = std::memchr(data_ + position_, '\n', size_ - position_);
  const uint32_t end = found ? static_cast<uint32_t>(static_cast<const char*>(found) - data_) : size_;
  line.assign(data_ + position_, end - position_);
  position_ = found ? end + 1 : size_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string GetToken(const std::string& whole, uint32_t index) {
  const size_t nul = whole.find('\0');
  const std::string line = nul == std::string::npos ? whole : whole.substr(0, nul);
  size_t at = 0;
  uint32_t number = 0;
  while (true) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at >= line.size()) return std::string();
    std::string token;
    // A quote without a closing partner is treated as an ordinary character, so the token runs to
    // the next blank and keeps the quote.
    const size_t closing = line[at] == '"' ? line.find('"', at + 1) : std::string::npos;
    if (closing != std::string::npos) {
      token = line.substr(at + 1, closing - at - 1);
      at = closing + 1;
    } else {
      size_t end = at;
      while (end < line.size() && !IsBlank(line[end])) ++end;
      token = line.substr(at, end - at);
      at = end;
    }
    if (number == index) return token;
    ++number;
  }
}

// key and value are cleared before line is read, so neither may be the same string as line. The
// line ddb.adapterType = "ide" gives the key ddb.adapterType and the value "ide" with its quotes
// still on; FindValue takes them off through GetToken.
void SplitKeyValue(std::string& key, std::string& value, const std::string& line) {
  key.clear();
  value.clear();
  size_t at = 0;
  while (at < line.size() && IsBlank(line[at])) ++at;
  const size_t keyStart = at;
  while (at < line.size() && !IsBlank(line[at]) && line[at] != '=') ++at;
  key = line.substr(keyStart, at - keyStart);
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at < line.size() && line[at] == '=') ++at;
  while (at < line.size() && IsBlank(line[at])) ++at;
  size_t end = line.size();
  while (end > at && IsBlank(line[end - 1])) --end;
  value = line.substr(at, end - at);
}

bool DescriptorText::FindValue(const std::string& key, std::string& value) const {
  LineReader reader(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
  std::string line, lineKey, lineValue;
  while (reader.ReadLine(line)) {
    SplitKeyValue(lineKey, lineValue, line);
    if (SameWord(lineKey, key)) {
      value = GetToken(lineValue, 0);
      return true;
    }
  }
  return false;
}

Common::Error DescriptorText::GetExtents(std::vector<ExtentLine>& extents) const {
  extents.clear();
  LineReader reader(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
  std::string line;
  bool inSection = false;
  uint64_t next = 0;
  while (reader.ReadLine(line)) {
    if (!inSection) {
      inSection = SameWord(line, "# Extent description");
      continue;
    }
    // In text from BuildDescriptorText this stops at "# The Disk Data Base", before the ddb lines.
    // A line such as "#DDB" would not stop it here, as its first token is longer than "#".
    if (GetToken(line, 0) == "#") break;
    ExtentLine extent;
    // Blank lines and lines without a number in second place are skipped here, before the keyword
    // test that would end the list.
    if (!ParseCount(GetToken(line, 1), extent.sectorCount)) continue;
    extent.kind = GetToken(line, 2);
    if (!SameWord(extent.kind, "SPARSE") && !SameWord(extent.kind, "FLAT") && !SameWord(extent.kind, "VMFS") &&
        !SameWord(extent.kind, "VMFSSPARSE") && !SameWord(extent.kind, "VMFSRDM"))
      break;
    extent.fileName = GetToken(line, 3);
    // The sum is unsigned, so a total past 64 bits wraps to less than next and is caught.
    if (extent.fileName.empty() || extent.sectorCount == 0 || next + extent.sectorCount < next)
      return VmdkError(COMMON_LINE_TAG, kCorrupted);
    const std::string offset = GetToken(line, 4);
    if (SameWord(extent.kind, "FLAT") && !offset.empty()) {
      uint64_t sectors = 0;
      if (!ParseCount(offset, sectors) || sectors > (UINT64_MAX / kSectorBytes))
        return VmdkError(COMMON_LINE_TAG, kCorrupted);
      extent.dataOffset = sectors * kSectorBytes;
    }
    // Extents lie end to end from 0: counts of 100 and 50 get first sectors 0 and 100.
    // VmdkImage::Find bisects on this ascending order.
    extent.firstSector = next;
    next += extent.sectorCount;
    extents.push_back(std::move(extent));
  }
  return Common::Error();
}

bool IsKnownCreateType(const std::string& value) noexcept {
  for (const char* known : kCreateTypes) {
    if (SameWord(value, known)) return true;
  }
  return false;
}

uint32_t AdapterFromText(const std::string& value) noexcept {
  if (SameWord(value, "ide")) return kAdapterIde;
  if (SameWord(value, "buslogic") || SameWord(value, "lsilogic")) return kAdapterScsi;
  return kAdapterNone;
}

std::string DescriptorLine(const NewExtentLine& extent) {
  std::string line = "RW " + std::to_string(extent.sectorCount) + " " + extent.keyword + " \"" + extent.fileName + "\"";
  if (!extent.offsetText.empty()) line += " " + extent.offsetText;
  return line;
}

std::string BuildDescriptorText(const std::vector<NewExtentLine>& extents, uint64_t capacity, bool split,
                                uint32_t adapterType, uint32_t flags, uint32_t hardwareVersion, uint32_t cid) {
  std::string createType;
  if ((flags & kCreateKindMask) == kCreateKindVmfs) {
    createType = "vmfs";
  } else {
    // split is the caller's limit on extent size and not a count of extents, so a single short
    // extent can still be called twoGbMaxExtentSparse.
    createType = split ? "twoGbMaxExtent" : "monolithic";
    createType += (flags & kCreateFlat) ? "Flat" : "Sparse";
  }
  uint64_t heads = 0, sectors = 0, cylinders = 0;
  std::string adapter;
  if (adapterType == kAdapterScsi) {
    const Fdisk::Locus locus = ComputeGeometry(kAdapterScsi, capacity);
    sectors = locus.sector;
    // locus.head is the highest head number, counted from 0, so 254 means 255 heads.
    heads = uint64_t{locus.head} + 1;
    cylinders = capacity / (sectors * heads);
    adapter = (flags & kCreateLsiLogic) ? "lsilogic" : "buslogic";
  } else if (adapterType == kAdapterIde) {
    heads = 16;
    sectors = 63;
    // 1008 is 16 heads times 63 sectors. A capacity of 209715 gives 208 cylinders, and from
    // 16514064 sectors upward the count stays at 16383.
    cylinders = capacity / 1008;
    if (cylinders > 16383) cylinders = 16383;
    adapter = "ide";
  }
  char number[32];
  std::string text = std::string(kDescriptorHeader) + "\n";
  text += "version=1\n";
  text += "encoding=\"UTF-8\"\n";
  std::snprintf(number, sizeof number, "%x", cid);
  text += std::string("CID=") + number + "\n";
  // No parentFileNameHint line is written, so VmdkImage::OpenChain takes the new image as one
  // without a parent.
  text += "parentCID=ffffffff\n";
  text += "createType=\"" + createType + "\"\n";
  text += "\n# Extent description\n";
  for (const NewExtentLine& extent : extents) text += DescriptorLine(extent) + "\n";
  text += "\n# The Disk Data Base\n#DDB\n\n";
  text += "ddb.geometry.heads = \"" + std::to_string(heads) + "\"\n";
  text += "ddb.geometry.sectors = \"" + std::to_string(sectors) + "\"\n";
  text += "ddb.geometry.cylinders = \"" + std::to_string(cylinders) + "\"\n";
  text += "ddb.adapterType = \"" + adapter + "\"\n";
  text += "ddb.virtualHWVersion = \"" + std::to_string(hardwareVersion) + "\"\n";
  return text;
}

}  // namespace VirtualDisks
