#pragma once
// Reader of the message source table: one "INDEX<TAB>TEXT" line per entry,
// texts in UTF-8 with backslash escapes. Lines starting with '#' are
// comments, except "#!narrow LIST": the entries of LIST (indexes and ranges
// A-B, separated by blanks) hold 8-bit texts instead of UTF-16 ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace MsgZip {

struct SourceError {
  uint32_t line = 0;  // 1-based; 0 when the fault is not tied to a line
  std::string what;
};

// Entry i holds the unescaped UTF-8 bytes of message i, or nothing when the
// table does not list it.
using MessageEntries = std::vector<std::optional<std::string>>;

struct MessageSource {
  MessageEntries entries;
  std::vector<bool> narrow;  // per entry: written as raw bytes
};

// Parses the whole table; `alwaysNarrow` is an 8-bit entry whether or not a
// directive names it. On a fault returns false and fills `error`, leaving
// `table` unspecified.
bool ParseMessageSource(const std::string& source, uint32_t entryCount, uint32_t alwaysNarrow,
                        MessageSource& table, SourceError& error);

// Decodes strictly (no overlong forms, no surrogates, nothing above U+10FFFF).
bool Utf8ToUtf16Strict(const std::string& text, std::u16string& out);

}  // namespace MsgZip
