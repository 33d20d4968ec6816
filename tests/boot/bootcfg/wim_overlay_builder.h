/*
 * Lays out an overlay image in one growing buffer. MakeOverlay reserves the header and the whole
 * index first, then appends what OverlayEntryData returns for each source and records where it
 * landed, counted from the start of the file.
 */
#pragma once
// WimOverlay.dat written from its layout for the tests: a header, one
// index entry of 40 bytes per data source, then each entry's data.
#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"

namespace WimTest {

struct OverlaySource {
  uint64_t id = 0;
  bool gpt = false;
  uint32_t signature = 0;       // MBR style
  uint64_t partitionStart = 0;  // MBR style, in bytes
  uint8_t diskGuid[16] = {};
  uint8_t partitionGuid[16] = {};
  std::u16string path = u"\\Images\\install.wim";
  uint8_t wimGuid[16] = {};
};

inline std::vector<uint8_t> OverlayEntryData(const OverlaySource& s) {
  // A fixed part of 0x68 bytes, then the path in UTF-16 with its terminator: the default path has
  // 19 units, so 104 + 2 * 20 = 144 bytes.
  const uint32_t length = 0x68 + 2 * static_cast<uint32_t>(s.path.size() + 1);
  std::vector<uint8_t> d(length, 0);
  Common::PutLE32(d.data() + 0x08, length);
  Common::PutLE32(d.data() + 0x18, length - 20);
  // Both styles share the slots at 0x30 and 0x48; the shorter MBR values leave the rest of each
  // slot zero.
  if (s.gpt) {
    std::copy(s.partitionGuid, s.partitionGuid + 16, d.begin() + 0x30);
    std::copy(s.diskGuid, s.diskGuid + 16, d.begin() + 0x48);
  } else {
    Common::PutLE64(d.data() + 0x30, s.partitionStart);
    Common::PutLE32(d.data() + 0x48, s.signature);
  }
  Common::PutLE32(d.data() + 0x44, s.gpt ? 1 : 0);
  for (size_t i = 0; i < s.path.size(); ++i) Common::PutLE16(d.data() + 0x68 + 2 * i, s.path[i]);
  return d;
}

inline std::vector<uint8_t> MakeOverlay(const std::vector<OverlaySource>& sources) {
  std::vector<uint8_t> file(24 + 40 * sources.size(), 0);
  std::copy_n("WoCf", 4, file.begin());
  Common::PutLE32(file.data() + 0x0C, static_cast<uint32_t>(sources.size()));
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::vector<uint8_t> data = OverlayEntryData(sources[i]);
    // Valid only until the insert below, which may move the buffer, so it is worked out anew each
    // pass.
    uint8_t* index = file.data() + 24 + 40 * i;
    Common::PutLE64(index, sources[i].id);
    // The size before the append is the data's offset: two sources with default paths land at 24 +
    // 80 = 104 and 104 + 144 = 248.
    Common::PutLE32(index + 0x08, static_cast<uint32_t>(file.size()));
    Common::PutLE32(index + 0x0C, static_cast<uint32_t>(data.size()));
    Common::PutLE32(index + 0x10, 1);
    std::copy(sources[i].wimGuid, sources[i].wimGuid + 16, index + 0x18);
    file.insert(file.end(), data.begin(), data.end());
  }
  return file;
}

}  // namespace WimTest
