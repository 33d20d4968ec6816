// The description owns its extent list as one allocation: the extents
// first, then every member of every extent in order, so one free releases
// it and a copy is one allocation too.
#include "resizer/volume_description.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {

VolumeDescription::VolumeDescription() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

VolumeDescription::VolumeDescription(const VolumeDescription& other) : VolumeDescription() { Assign(other); }

VolumeDescription& VolumeDescription::operator=(const VolumeDescription& other) {
  if (this != &other) Assign(other);
  return *this;
}

VolumeDescription::~VolumeDescription() { ReleaseExtents(); }

uint64_t VolumeDescription::TotalMembers() const noexcept {
  uint64_t total = 0;
  if (Extents == nullptr) return 0;
  for (uint32_t i = 0; i < ExtentCount; ++i) total += Extents[i].MemberCount;
  return total;
}

void VolumeDescription::AllocateExtents(uint32_t count, const uint32_t* memberCounts) {
  ReleaseExtents();
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += memberCounts[i];
  const uint64_t bytes = uint64_t{count} * sizeof(Extent) + total * sizeof(ExtentMember);
  if (bytes > SIZE_MAX / 2) throw NotEnoughMemory(COMMON_LINE_TAG);
  Extent* list = nullptr;
  if (bytes != 0) {
    list = static_cast<Extent*>(std::calloc(1, static_cast<size_t>(bytes)));
    if (list == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  }
  ExtentMember* member = list == nullptr ? nullptr : reinterpret_cast<ExtentMember*>(list + count);
  for (uint32_t i = 0; i < count; ++i) {
    list[i].MemberCount = memberCounts[i];
    list[i].Members = memberCounts[i] == 0 ? nullptr : member;
    member += memberCounts[i];
  }
  Extents = list;
  ExtentCount = count;
}

void VolumeDescription::Assign(const VolumeDescription& source) {
  if (this == &source) return;
  ReleaseExtents();
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&source), sizeof(*this));
  Extents = nullptr;
  if (!HasExtentList()) {
    ExtentValue = 0;
    ExtentCount = 0;
    return;
  }
  const uint32_t count = source.Extents == nullptr ? 0 : source.ExtentCount;
  ExtentCount = 0;
  if (count == 0) return;
  uint32_t* counts = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * count));
  if (counts == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  for (uint32_t i = 0; i < count; ++i) counts[i] = source.Extents[i].MemberCount;
  try {
    AllocateExtents(count, counts);
  } catch (...) {
    std::free(counts);
    throw;
  }
  std::free(counts);
  for (uint32_t i = 0; i < count; ++i) {
    Extents[i].Value = source.Extents[i].Value;
    if (Extents[i].MemberCount != 0)
      std::memcpy(Extents[i].Members, source.Extents[i].Members, sizeof(ExtentMember) * Extents[i].MemberCount);
  }
}

void VolumeDescription::ReleaseExtents() noexcept {
  std::free(Extents);
  Extents = nullptr;
  ExtentCount = 0;
  if (HasExtentList()) ExtentValue = 0;
}

}  // namespace resizer
