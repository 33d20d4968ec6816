#pragma once
// What the reader targets check of every input and every tree they read: a
// failed check aborts, so libFuzzer keeps the input.
#include <cstddef>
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

// The same names, attributes and text pieces, child by child.
inline bool SameTree(const xml_parser::tag& a, const xml_parser::tag& b) {
  if (a.name != b.name || a.attributes != b.attributes || a.texts != b.texts) return false;
  if (a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!SameTree(*a.children[i], *b.children[i])) return false;
  return true;
}

}  // namespace FuzzSupport
