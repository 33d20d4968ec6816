// Test double of the embedded message table for the fuzz builds (the real
// one, common/message_table.cpp, reads the table through the resource store):
// every entry is a placeholder, so error records can be built in a bare
// executable.
#include "common/message_table.h"

#include "common/file.h"

namespace Common {

const char16_t* Messages[kMessageCount];
std::atomic<bool> MessagesLoaded{false};

namespace {

const char16_t kPlaceholder[] = u"(message)";
// Also an empty 8-bit text for the entries read as 8-bit.
const char16_t kEmpty[] = u"";

__attribute__((init_priority(101))) struct Filler {
  Filler() { LoadMessageTableOrAbort(); }
} g_filler;

bool Within(const void* p, const char16_t* text, size_t units) {
  const char16_t* q = static_cast<const char16_t*>(p);
  return q >= text && q < text + units;
}

}  // namespace

ResourceOpener MessageTableOpener = nullptr;

bool IsMessageText(const void* p) noexcept {
  return Within(p, kPlaceholder, sizeof kPlaceholder / 2) || Within(p, kEmpty, 1);
}

bool LoadMessageTable(const char*, const char16_t**, uint32_t, uint8_t**) { return false; }

void LoadMessageTableOrAbort() {
  for (uint32_t i = 0; i < kMessageCount; ++i) Messages[i] = IsNarrowMessage(i) ? kEmpty : kPlaceholder;
  MessagesLoaded.store(true, std::memory_order_release);
}

void EnsureMessageTable() {
  if (!MessagesLoaded.load(std::memory_order_acquire)) LoadMessageTableOrAbort();
}

si_file* OpenResourceFile(const char*) { return nullptr; }

uint32_t ResourceStore() { return 0; }

}  // namespace Common
