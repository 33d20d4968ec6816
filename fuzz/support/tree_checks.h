#pragma once
// What the reader targets check of every input and every tree they read: a
// failed check aborts, so libFuzzer keeps the input.
#include <cstdint>
#include <cstdlib>

#include "common/serialization/xml_tag.h"

namespace FuzzSupport {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// Structure every tree must have; answers the depth below `t`.
inline uint32_t CheckTree(const xml_parser::tag& t, const xml_parser::tag* parent) {
  Check(t.parent == parent);
  Check(t.texts.size() == t.children.size() + 1);
  uint32_t deepest = 0;
  for (const auto& c : t.children) {
    const uint32_t d = CheckTree(*c, &t);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

}  // namespace FuzzSupport
