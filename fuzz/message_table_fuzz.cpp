// libFuzzer target of the message-table loader: the input is the table file
// the resource store serves (entry count, text block size, offsets, texts).
// Any file must load or be refused without a crash, a hang or a read past
// it; a table that loads has every entry inside its text block and ended
// there by its terminator (a NUL byte for the 8-bit entries, a NUL unit,
// on an even offset, for the others).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/message_table.h"
#include "tests/support/memory_si_file.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Larger counts are refused by the real table's fixed count anyway; the cap
// keeps every run's arrays small.
constexpr uint32_t kMaxCount = 8192;

std::vector<uint8_t>& Served() {
  static std::vector<uint8_t> bytes;
  return bytes;
}

si_file* ServeInput(const char*) { return new TestSupport::MemorySiFile(Served()); }

// The table the library loads before main, from the input's server: every
// entry an empty text. This file comes first on the link line, so this runs
// before the loader of the same priority.
std::vector<uint8_t> PlaceholderTable() {
  std::vector<uint8_t> bytes(8 + 4 * Common::kMessageCount + 2, 0);
  Common::PutLE32(bytes.data(), Common::kMessageCount);
  Common::PutLE32(bytes.data() + 4, 2);
  return bytes;
}
__attribute__((init_priority(101))) struct ServeFirst {
  ServeFirst() {
    Served() = PlaceholderTable();
    Common::MessageTableOpener = ServeInput;
  }
} g_serveFirst;

void CheckLoaded(const char16_t* const* table, uint32_t count, const uint8_t* block, uint32_t blockSize) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* text = reinterpret_cast<const uint8_t*>(table[i]);
    Check(text >= block && text < block + blockSize);
    const size_t room = static_cast<size_t>(block + blockSize - text);
    if (Common::IsNarrowMessage(i)) {
      Check(std::memchr(text, 0, room) != nullptr);
      continue;
    }
    Check((text - block) % 2 == 0);
    bool ended = false;
    for (size_t at = 0; at + 1 < room && !ended; at += 2) ended = text[at] == 0 && text[at + 1] == 0;
    Check(ended);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served().assign(data, data + size);
  const uint32_t claimed = size >= 4 ? Common::GetLE32(data) : 0;
  const uint32_t blockSize = size >= 8 ? Common::GetLE32(data + 4) : 0;
  static std::vector<const char16_t*> table(kMaxCount);
  // The count the file claims (as a table of that size would require), and
  // the count the library requires.
  for (const uint32_t required : {claimed, Common::kMessageCount}) {
    if (required > kMaxCount) continue;
    uint8_t* block = nullptr;
    if (!Common::LoadMessageTable("CorvaneEx.msg", table.data(), required, &block)) {
      Check(block == nullptr);
      continue;
    }
    Check(required == claimed && block != nullptr);
    CheckLoaded(table.data(), required, block, blockSize);
    delete[] block;
  }
  return 0;
}
