#include "api/serialization/encoding_names.h"

#include "common/message_table.h"

namespace DiskManagementEx {

namespace {

struct EncodingName {
  const char* name;
  uint32_t number;
};

// The message-table entries that hold each name, in the numbers' order.
constexpr uint32_t kNameMessages[] = {1590, 1603, 1582, 1589, 1598, 1583, 1585, 1591, 1594, 1599, 1586, 1592,
                                      1601, 1584, 1593, 1602, 1596, 1597, 1595, 1580, 1581, 1588, 1600};
constexpr uint32_t kEncodingCount = sizeof(kNameMessages) / sizeof(kNameMessages[0]);

struct EncodingNames {
  EncodingName entries[kEncodingCount];
};

// Filled on first use rather than by a static initialiser, so that it never
// runs before the message table is loaded.
const EncodingNames& Table() {
  static const EncodingNames table = [] {
    EncodingNames names{};
    for (uint32_t i = 0; i < kEncodingCount; ++i) names.entries[i] = {Common::NarrowMsg(kNameMessages[i]), i};
    return names;
  }();
  return table;
}

}  // namespace

std::string GetEncodingName(uint32_t number) {
  for (const EncodingName& entry : Table().entries) {
    if (entry.number == number) return entry.name != nullptr ? std::string(entry.name) : std::string();
  }
  return std::string();
}

}  // namespace DiskManagementEx
