// The Windows 9x INI walk over fuzzed text. Invariants: a found directory
// is a non-empty piece of one line of the input, without blanks at its end
// and without a line break; the walk reads nothing outside the input (the
// sanitizers see to that) and ends after at most one step a byte.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "boot/detect/os_iterators.h"
#include "boot/detect/win9x_detection.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1000000) return 0;
  // A copy of exactly the input's size, so a read past it is caught.
  std::unique_ptr<uint8_t[]> text(new uint8_t[size == 0 ? 1 : size]);
  for (size_t i = 0; i < size; ++i) text[i] = data[i];
  std::string found;
  const bool has = qir::FindWin9xWindowsDirectory(text.get(), static_cast<uint32_t>(size), found);
  Check(has == !found.empty());
  if (has) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Check(input.find(found) != std::string::npos);
    Check(found.find('\n') == std::string::npos);
    Check(found.back() != ' ' && found.back() != '\t');
  }
  // Lines cover the input once: each step moves on by at least one byte.
  uint32_t position = 0;
  uint32_t steps = 0;
  std::string line;
  while (qir::ReadTextLine(text.get(), static_cast<uint32_t>(size), position, line)) {
    ++steps;
    Check(steps <= size);
    Check(line.size() < size + 1);
  }
  Check(position == size);
  return 0;
}
