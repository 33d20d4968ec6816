#pragma once
// Invariants of the ext driver's fuzz targets: a broken one aborts naming
// its line, and so does an error the target does not expect.
#include <cstdio>
#include <cstdlib>

#include "common/error.h"

namespace ExtFuzz {

inline void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "broken invariant at line %d\n", line);
  std::abort();
}

// Runs `f`; an error passes only when `expected` takes it.
template <class Expected, class F>
void TryExpecting(Expected expected, F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    if (!expected(e)) std::fprintf(stderr, "unexpected error 0x%X\n", e.Code());
    CheckAt(expected(e), __LINE__);
  }
}

}  // namespace ExtFuzz

#define Check(condition) ::ExtFuzz::CheckAt((condition), __LINE__)
