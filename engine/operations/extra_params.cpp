/*
 * Manages a flat record that owns one nested structure: an array of disk groups, each with its own
 * array of extents. The record is zeroed and copied as raw bytes, so the owning pointers are
 * handled separately around each of those steps. Copying and merging build the new table
 * completely under unique_ptr, then free the old one and take over the new. A null `groups` goes
 * with a `groupCount` of 0.
 */
#include "engine/operations/extra_params.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace {

// Copies at most `units - 1` units and ends them with a 0.
template <class Unit>
void CopyCut(Unit* field, size_t units, const std::u16string& text) {
  // `units` must be at least 1, or the subtraction wraps. With 8 units a longer text keeps 7 and
  // the 0 goes to index 7. Units after the 0 keep their old content, and a narrower Unit keeps
  // just the low bits.
  const size_t length = std::min(text.size(), units - 1);
  for (size_t i = 0; i < length; ++i) field[i] = static_cast<Unit>(text[i]);
  field[length] = 0;
}

uint32_t Low(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t High(uint64_t value) { return static_cast<uint32_t>(value >> 32); }
// Low 0x10 and high 1 give 0x100000010. The widening cast must come before the shift, as shifting
// a 32-bit value by 32 is undefined.
uint64_t Join(uint32_t low, uint32_t high) { return (uint64_t(high) << 32) | low; }

}  // namespace

ExtraParams::ExtraParams() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

// Zeroing first matters: the assignment frees the held table and needs null pointers there, not
// garbage.
ExtraParams::ExtraParams(const ExtraParams& other) : ExtraParams() { *this = other; }

ExtraParams& ExtraParams::operator=(const ExtraParams& other) {
  if (this == &other) return *this;
  // The copy is built before anything of this record is let go, so a
  // failed allocation leaves the record as it was.
  std::unique_ptr<DiskGroup[]> copied;
  std::list<std::unique_ptr<Extent[]>> extents;
  if (other.groups != nullptr && other.groupCount != 0) {
    copied.reset(new DiskGroup[other.groupCount]);
    for (uint32_t i = 0; i < other.groupCount; ++i) {
      const DiskGroup& source = other.groups[i];
      extents.emplace_back(new Extent[source.extentCount]);
      if (source.extentCount != 0) std::copy(source.extents, source.extents + source.extentCount, extents.back().get());
      copied[i] = DiskGroup{source.key, source.extentCount, extents.back().get()};
    }
  }
  FreeExtentTable();
  // This also copies the other record's table pointer, so until `groups` is set below both records
  // point to one table. Nothing in between may throw.
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
  for (std::unique_ptr<Extent[]>& array : extents) array.release();
  groups = copied.release();
  // Covers a source that has a count but no table.
  if (groups == nullptr) groupCount = 0;
  return *this;
}

ExtraParams::~ExtraParams() { FreeExtentTable(); }

void ExtraParams::SetIndexedFlag(uint32_t index, uint8_t value) {
  if (index >= kIndexedFlagCount)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  indexedFlags[index] = value;
}

void ExtraParams::SetUniqueGuid(const Common::Guid& guid) noexcept { guid.ToBytes(uniqueGuid); }

void ExtraParams::SetName(const std::u16string& text) noexcept { CopyCut(name, kNameUnits, text); }

void ExtraParams::SetGptName(const std::u16string& text) noexcept { CopyCut(scheme.gpt.name, kGptNameUnits, text); }

void ExtraParams::SetGptTypeGuid(const Common::Guid& guid) noexcept { guid.ToBytes(scheme.gpt.typeGuid); }

void ExtraParams::SetAppleName(const std::u16string& text) noexcept {
  CopyCut(scheme.apple.name, kAppleTextBytes, text);
}

void ExtraParams::SetAppleType(const std::u16string& text) noexcept {
  CopyCut(scheme.apple.type, kAppleTextBytes, text);
}

void ExtraParams::Clear() noexcept {
  // Must come before the memset, which would wipe the only pointer to the table.
  FreeExtentTable();
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

// Relies on `groupCount` matching the filled entries. Resetting both fields makes a second call do
// nothing.
void ExtraParams::FreeExtentTable() noexcept {
  if (groups != nullptr) {
    for (uint32_t i = 0; i < groupCount; ++i) delete[] groups[i].extents;
    delete[] groups;
  }
  groups = nullptr;
  groupCount = 0;
}

// Unpacks the held table into descriptions, appends the new ones and regroups them all by key.
// Groups come out in ascending key order, and within a group held extents precede new ones.
// Duplicates and adjoining extents are kept as they are.
void ExtraParams::MergeExtentTable(const std::list<ExtentDescription>& extents) {
  std::list<ExtentDescription> all;
  for (uint32_t i = 0; groups != nullptr && i < groupCount; ++i) {
    const DiskGroup& group = groups[i];
    for (uint32_t j = 0; j < group.extentCount; ++j) {
      const Extent& extent = group.extents[j];
      const uint64_t end = extent.firstSector + extent.length;
      all.push_back(ExtentDescription{extent.value, Low(extent.firstSector), High(extent.firstSector), Low(end),
                                      High(end), 0, group.key, 0});
    }
  }
  all.insert(all.end(), extents.begin(), extents.end());

  // Points into `all`, which must not change from here on.
  std::map<uint32_t, std::list<const ExtentDescription*>> byKey;
  for (const ExtentDescription& description : all) byKey[description[6]].push_back(&description);

  // Built whole before the held table is freed.
  std::unique_ptr<DiskGroup[]> table(byKey.empty() ? nullptr : new DiskGroup[byKey.size()]);
  std::list<std::unique_ptr<Extent[]>> arrays;
  uint32_t index = 0;
  for (const auto& entry : byKey) {
    arrays.emplace_back(new Extent[entry.second.size()]);
    Extent* out = arrays.back().get();
    uint32_t count = 0;
    for (const ExtentDescription* description : entry.second) {
      const uint64_t first = Join((*description)[1], (*description)[2]);
      const uint64_t end = Join((*description)[3], (*description)[4]);
      // The description holds an end, the table a length: first 100 and end 150 are stored as
      // length 50.
      out[count++] = Extent{first, end - first, (*description)[0]};
    }
    table[index++] = DiskGroup{entry.first, count, out};
  }
  FreeExtentTable();
  // The table now holds these pointers, so the arrays are released or they would be freed when the
  // list goes.
  for (std::unique_ptr<Extent[]>& array : arrays) array.release();
  ldmWord = 0;
  groupCount = index;
  groups = table.release();
}

}  // namespace Fdisk
