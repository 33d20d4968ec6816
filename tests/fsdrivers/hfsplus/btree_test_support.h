#pragma once
// Small helpers shared by the B-tree engine's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "common/error.h"

namespace hfsplus_test {

// The code a call throws (0 when it returns); every throw carries a text.
inline uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    EXPECT_FALSE(e.Text().empty()) << "code " << std::hex << e.Code() << " has no text";
    return e.Code();
  }
  return 0;
}

}  // namespace hfsplus_test

#include <vector>

#include "common/endian.h"

namespace hfsplus_test {

// An empty B-tree file as a volume's formatter lays it out: the header node
// with its header, user data and map records, the map filling the rest.
inline std::vector<uint8_t> EmptyTreeImage(uint16_t nodeSize, uint32_t totalNodes, uint16_t maxKeyLength,
                                           uint8_t compareType = 0) {
  std::vector<uint8_t> file(static_cast<size_t>(nodeSize) * totalNodes, 0);
  uint8_t* n = file.data();
  n[8] = 1;  // header node
  Common::PutBE16(n + 10, 3);
  uint8_t* h = n + 14;
  Common::PutBE16(h + 18, nodeSize);
  Common::PutBE16(h + 20, maxKeyLength);
  Common::PutBE32(h + 22, totalNodes);
  Common::PutBE32(h + 26, totalNodes - 1);
  Common::PutBE32(h + 32, nodeSize * 4u);
  h[37] = compareType;
  Common::PutBE32(h + 39, 6);  // big keys, variable index keys
  const uint32_t mapLength = nodeSize - 256u;
  const uint32_t userLength = 128;
  const uint16_t offsets[4] = {14, 120, static_cast<uint16_t>(120 + userLength),
                               static_cast<uint16_t>(120 + userLength + mapLength)};
  for (int i = 0; i < 4; ++i) Common::PutBE16(n + nodeSize - 2 * (i + 1), offsets[i]);
  n[offsets[2]] = 0x80;  // node 0 in use
  return file;
}

}  // namespace hfsplus_test
