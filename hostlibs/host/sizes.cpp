/*
 * Converts between the sizes users type and the numbers the host works with. ParseSectors splits
 * the text into digits and a unit and yields sectors; HumanSize goes the other way, from bytes to
 * a short text in powers of 1024.
 */
#include "hostlibs/host/sizes.h"

#include <cstdio>

#include "hostlibs/host/command_line.h"

namespace Host {

bool ParseSectors(const std::string& text, uint64_t sectorSize, bool allowPlus, bool allowZero, uint64_t& sectors,
                  std::string& why) {
  // Set up front so that the plain `return false` paths below already carry a reason; success
  // clears it.
  why = "\"" + text + "\" is not a size (sectors, or a number with K, M, G, T, P, KiB, MiB, ..., KB, MB, ...)";
  std::string body = text;
  if (allowPlus && !body.empty() && body[0] == '+') body.erase(0, 1);
  const size_t digits = body.find_first_not_of("0123456789");
  uint64_t number = 0;
  if (!ParseDecimal(body.substr(0, digits), number)) return false;
  uint64_t bytes = 0;
  if (digits == std::string::npos) {
    // A bare number is a sector count already, but it is refused if its size in bytes would not
    // fit in 64 bits.
    if (!sectorSize || (number && number > UINT64_MAX / sectorSize)) {
      why = "\"" + text + "\" is too large";
      return false;
    }
    sectors = number;
  } else {
    const std::string unit = body.substr(digits);
    static const char kLetters[] = "KMGTP";
    const size_t power = unit.empty() ? std::string::npos : std::string(kLetters).find(unit[0]);
    const std::string rest = unit.size() > 1 ? unit.substr(1) : std::string();
    if (power == std::string::npos || (rest != "" && rest != "iB" && rest != "B")) return false;
    const uint64_t base = rest == "B" ? 1000 : 1024;
    uint64_t scale = 1;
    // The letter's position gives the exponent: for "1M" the loop runs twice, 1024 * 1024 =
    // 1048576 bytes, or 2048 sectors of 512. "1MB" is 1000000 bytes, cut to 1953 sectors.
    for (size_t i = 0; i <= power; ++i) scale *= base;
    if (number > UINT64_MAX / scale) {
      why = "\"" + text + "\" is too large";
      return false;
    }
    bytes = number * scale;
    sectors = bytes / sectorSize;
  }
  if (!allowZero && sectors == 0) {
    why = "\"" + text + "\" is less than one sector";
    return false;
  }
  why.clear();
  return true;
}

std::string HumanSize(uint64_t bytes) {
  static const char kLetters[] = "BKMGTPE";
  unsigned exp = 0;
  while (exp < 60 && bytes >= (1ull << (exp + 10))) exp += 10;
  uint64_t whole = bytes >> exp;
  uint64_t tenth = 0;
  if (exp) {
    // The remainder in thousandths of the unit (cut), then to one decimal,
    // rounded half up.
    const uint64_t rest = bytes & ((1ull << exp) - 1);
    // Multiplying a large remainder by 1000 would overflow, so it is divided by 1024 first and the
    // divisor shrinks to match. For 1.5G the remainder 536870912 gives 500 thousandths, so tenth
    // is 5.
    const uint64_t thousandths =
        rest >= UINT64_MAX / 1000 ? (rest / 1024) * 1000 / (1ull << (exp - 10)) : rest * 1000 / (1ull << exp);
    tenth = (thousandths + 50) / 100;
    // Rounding can reach a full unit: 2047 bytes leave 999 thousandths, which round to 10 tenths
    // and show as "2K".
    if (tenth == 10) {
      ++whole;
      tenth = 0;
    }
  }
  char text[48];
  if (tenth)
    std::snprintf(text, sizeof text, "%llu.%llu%c", static_cast<unsigned long long>(whole),
                  static_cast<unsigned long long>(tenth), kLetters[exp / 10]);
  else
    std::snprintf(text, sizeof text, "%llu%c", static_cast<unsigned long long>(whole), kLetters[exp / 10]);
  return text;
}

}  // namespace Host
