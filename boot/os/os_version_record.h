#pragma once
// The version record an operating-system object hands out: whether the
// version is known, its major number and, at its end, the optional
// capability flags the disk layouts depend on. The registry readers fill it
// in.
#include <cstdint>

struct OsVersionRecord {
  // Capability flags.
  static constexpr uint32_t kDynamicDisks = 1;
  static constexpr uint32_t kGpt = 2;

  uint8_t known = 0;
  uint32_t major = 0;
  // The flags are there only when this is not 0.
  uint8_t hasCapabilities = 0;
  uint32_t capabilities = 0;
};
