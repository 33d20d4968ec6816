#pragma once
// What the boot.ini tests share: the expected text after one change, and
// an entry of a parser by its place.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "boot/bootcfg/boot_entries.h"

namespace BootIniTest {

// The text with the first `from` replaced; a missing `from` fails the test.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

inline std::unique_ptr<qir::nt_boot_entry> EntryAt(qir::nt_boot_parser& parser, size_t n) {
  std::unique_ptr<qir::nt_boot_iterator> it(parser.CreateIterator());
  for (size_t i = 0; it && it->IsValid(); it->Next(), ++i)
    if (i == n) return std::unique_ptr<qir::nt_boot_entry>(it->CreateEntry());
  return nullptr;
}

}  // namespace BootIniTest
