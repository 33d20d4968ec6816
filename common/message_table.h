#pragma once
// The embedded message table: every user-visible text of the system, by a
// fixed index. A library loads it with its first static initialiser, so a
// damaged table ends the load; a program that says so reads its own when
// the first text is asked for.
#include <atomic>
#include <cstdint>

class si_file;

namespace Common {

constexpr uint32_t kMessageCount = 7900;
// Entry that holds the 8-bit code-page name list instead of a UTF-16 text.
constexpr uint32_t kCodePageMessage = 1161;
// Entries of 8-bit code-page names, one each.
constexpr uint32_t kFirstCodePageName = 1580;
constexpr uint32_t kLastCodePageName = 1603;

// The entries that hold NUL-terminated 8-bit texts; all others are UTF-16.
constexpr bool IsNarrowMessage(uint32_t index) {
  return index == kCodePageMessage || (index >= kFirstCodePageName && index <= kLastCodePageName);
}

// Address of each entry's text once loaded; null before.
extern const char16_t* Messages[kMessageCount];
// Set once a load was made (it stays set when the texts go at exit).
extern std::atomic<bool> MessagesLoaded;
// True unless the program defines it false: then nothing is read before the
// first text is asked for.
extern bool LoadMessagesAtStart;
// Loads the table once, from any thread; a table that cannot be read ends
// the process as LoadMessageTableOrAbort does.
void EnsureMessageTable();

inline const char16_t* const* MessageEntries() {
  if (!MessagesLoaded.load(std::memory_order_acquire)) EnsureMessageTable();
  return Messages;
}
inline const char16_t* Msg(uint32_t index) { return MessageEntries()[index]; }
inline const char* NarrowMsg(uint32_t index) { return reinterpret_cast<const char*>(MessageEntries()[index]); }

// True when `p` lies inside the loaded text block (such texts are kept by
// address in error records instead of being copied).
bool IsMessageText(const void* p) noexcept;

// Opener used by the loader; replaceable so a test can feed its own table.
using ResourceOpener = si_file* (*)(const char* name);
extern ResourceOpener MessageTableOpener;

// Reads and checks the table; false on any short, damaged or foreign file.
bool LoadMessageTable(const char* fileName, const char16_t** table, uint32_t requiredCount,
                      uint8_t** textBlock);
// Load or abort the process (a reload replaces the table it had).
void LoadMessageTableOrAbort();

// An item of the resource store that ships with this module, or null.
si_file* OpenResourceFile(const char* name);
// The process-wide store handle (0 = none).
uint32_t ResourceStore();

}  // namespace Common
