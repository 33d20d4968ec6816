#pragma once
// The scheme names of the model: one constant text each, so equal names are
// the same pointer and comparing pointers is enough.
#include <cstdint>
#include <list>

namespace Zoapi {

namespace SchemeNames {
extern const char* const kMbr;
extern const char* const kApm;
extern const char* const kGpt;
extern const char* const kLdm;
extern const char* const kMd;
extern const char* const kLvm;
extern const char* const kUnsupported;
extern const char* const kRaw;
}  // namespace SchemeNames

using SchemeNameList = std::list<const char*>;

// A partition-scheme kind, compared whole: 2 "Mbr", 4 "Apm", 8 "Gpt",
// 16 "Ldm", 32 "Md", 64 "Lvm", 0x8000 "Unsupported", anything else "Raw".
const char* GetPartitionSchemeName(const uint32_t& type);

// Each kind of a list of scheme kinds, in the list's order.
template <class Kinds>
SchemeNameList GetPartitionSchemeNames(const Kinds& kinds) {
  SchemeNameList names;
  for (const auto kind : kinds) names.push_back(GetPartitionSchemeName(static_cast<uint32_t>(kind)));
  return names;
}

}  // namespace Zoapi
