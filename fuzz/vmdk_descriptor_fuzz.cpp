// A descriptor text from fuzzed bytes: every line through the reader, the
// tokenizer and the key splitter, the extent section and the key lookups.
// Invariants: lines never hold a line feed; tokens and keys are parts of
// their line; the extents found follow one another from sector 0 without
// a gap or overlap and never overflow; a written descriptor for the
// extents found reads back the same extents.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vdisk/vmdk_descriptor.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VirtualDisks;
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  LineReader reader(text.data(), static_cast<uint32_t>(text.size()));
  std::string line, key, value;
  uint32_t lines = 0;
  while (reader.ReadLine(line)) {
    Check(line.find('\n') == std::string::npos);
    Check(++lines <= size + 1);
    SplitKeyValue(key, value, line);
    Check(key.size() + value.size() <= line.size());
    Check(line.find(key) != std::string::npos);
    for (uint32_t i = 0; i < 6; ++i) Check(GetToken(line, i).size() <= line.size());
  }
  DescriptorText descriptor(text);
  for (const char* wanted : {"createType", "parentFileNameHint", "ddb.adapterType"}) {
    if (descriptor.FindValue(wanted, value)) {
      Check(value.size() <= size);
      AdapterFromText(value);
      IsKnownCreateType(value);
    }
  }
  std::vector<ExtentLine> extents;
  if (descriptor.GetExtents(extents).Failed()) return 0;
  uint64_t next = 0;
  std::vector<NewExtentLine> lines2;
  for (const ExtentLine& extent : extents) {
    Check(extent.firstSector == next);
    Check(extent.sectorCount != 0 && !extent.fileName.empty());
    Check(next + extent.sectorCount > next);
    next += extent.sectorCount;
    // Quotes and line ends cannot be written back inside a name.
    if (extent.fileName.find_first_of("\"\r\n") != std::string::npos || extent.fileName.find('\0') != std::string::npos)
      return 0;
    lines2.push_back(NewExtentLine{extent.sectorCount, "FLAT", extent.fileName, "0"});
  }
  const std::string written = BuildDescriptorText(lines2, next, false, 1, kCreateFlat, 3, 1);
  std::vector<ExtentLine> again;
  Check(!DescriptorText(written).GetExtents(again).Failed());
  Check(again.size() == extents.size());
  for (size_t i = 0; i < again.size(); ++i) {
    Check(again[i].fileName == extents[i].fileName);
    Check(again[i].sectorCount == extents[i].sectorCount);
  }
  return 0;
}
