#include "engine/operations/copy_portions.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/model/portion_group.h"
#include "engine/operations/location_lookups.h"
#include "engine/operations/portion_extent.h"
#include "engine/operations/portion_neighbours.h"

namespace Fdisk {
namespace Operations {
namespace Algorithms {
namespace {

using Portions = std::vector<WiseObject<PortionImpl>>;

[[noreturn]] void Throw(uint64_t tag, uint32_t code, uint32_t message) {
  Error::Throw(tag, code, Common::Msg(message));
}

WiseObject<PortionImpl> LockMember(const WeakObject<PortionImpl>& member) {
  WiseObject<PortionImpl> held = member.Lock();
  if (!held) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  return held;
}

Portions LockMembers(const PortionGroupImpl& group) {
  Portions members;
  for (const auto& entry : group.GetPortions()) members.push_back(LockMember(entry.second));
  return members;
}

WiseObject<PortionGroupImpl> GroupOfTarget(const ComputerImpl& computer, const PortionImpl& target) {
  const ObjectHandle handle = FindGroupOf(computer, target.GetHandle());
  const WiseObject<PortionGroupImpl> group = computer.FindPortionGroup(handle).Lock();
  if (!group) Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Messages::kObjectNotFound);
  return group;
}

// The free space that holds `sector` on `device`: the space the run fills
// next.
WiseObject<PortionImpl> PortionCovering(const ComputerImpl& computer, const ObjectHandle& device, uint64_t sector) {
  const ObjectHandle found = FindPortionAt(computer, device, sector, 1);
  const WiseObject<PortionImpl> portion = computer.FindPortion(found).Lock();
  if (!portion) Throw(COMMON_LINE_TAG, Codes::kObjectNotFound, Messages::kObjectNotFound);
  return portion;
}

// A target of several extents has no place to follow: the largest member of
// its group (the first by id among equals) is filled next.
WiseObject<PortionImpl> LargestMember(const PortionGroupImpl& group) {
  WiseObject<PortionImpl> largest;
  uint64_t largestSize = 0;
  for (const WiseObject<PortionImpl>& member : LockMembers(group)) {
    const uint64_t size = GetPortionExtent(member).size;
    if (!largest || size > largestSize) {
      largest = member;
      largestSize = size;
    }
  }
  if (!largest) Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Messages::kPartitionNotFound);
  return largest;
}

// trunc(size × scale) less the carry, at most `limit`. A product past the
// 64-bit range takes all the room the limit leaves.
uint64_t ScaledSize(uint64_t size, double scale, uint64_t carry, uint64_t limit) {
  const double product = static_cast<double>(size) * scale;
  constexpr double kRange = 18446744073709551616.0;  // 2^64
  if (!(product < kRange)) return limit;
  return std::min(static_cast<uint64_t>(product) - carry, limit);
}

}  // namespace

bool IsScalable(const WiseObject<PortionImpl>& portion) {
  if (portion->IsFree()) return true;
  const WiseObject<FileSystemImpl> fileSystem = portion->GetFsHolder().GetFileSystem();
  if (!fileSystem) Throw(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  return fileSystem->IsResizable();
}

bool PortionStartLess(const WiseObject<PortionImpl>& a, const WiseObject<PortionImpl>& b) {
  const auto key = [](const WiseObject<PortionImpl>& portion) {
    const PortionExtent extent = GetPortionExtent(portion);
    return extent.single ? extent.start : std::numeric_limits<uint64_t>::max();
  };
  return key(a) < key(b);
}

void CopyPortions(const CopyPortionsSettings& settings, const WiseObject<PortionGroupImpl>& source,
                  const WiseObject<PortionImpl>& target) {
  if (!source || !target) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  if (settings.strategy == nullptr) Throw(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  const ComputerImpl* computer = target->GetComputer();
  if (computer == nullptr) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  const WiseObject<PortionGroupImpl> targetGroup = GroupOfTarget(*computer, *target);

  Portions members = LockMembers(*source);
  if (members.empty()) Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Messages::kPartitionNotFound);

  PortionExtent ext = GetPortionExtent(target);
  const bool skipFree = settings.skipFree || !ext.single;
  // A layout larger than the space it goes to would have every limit wrap
  // around: refused before anything is copied.
  if (settings.hasSize && settings.size > ext.size)
    Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Messages::kInvalidParameter);
  const uint64_t slack = settings.hasSize ? ext.size - settings.size : 0;

  uint64_t scalableTotal = 0;
  uint64_t fixedTotal = 0;
  for (const WiseObject<PortionImpl>& member : members) {
    if (skipFree && member->IsFree()) continue;
    const uint64_t size = GetPortionExtent(member).size;
    if (IsScalable(member))
      scalableTotal += size;
    else
      fixedTotal += size;
  }
  // The target's own size sets the factor even under a requested size,
  // which acts only through the limit; fixed portions past the target wrap
  // the difference and so give each resizable one all the room left.
  const double scale = scalableTotal == 0 || settings.noStretch
                           ? 1.0
                           : static_cast<double>(ext.size - fixedTotal) / static_cast<double>(scalableTotal);

  std::sort(members.begin(), members.end(), PortionStartLess);

  uint64_t position = settings.hasStart ? settings.start : ext.start;
  bool known = settings.hasStart || ext.single;

  size_t last = members.size();
  for (size_t i = members.size(); i-- > 0;) {
    if (!members[i]->IsFree()) {
      last = i;
      break;
    }
  }

  WiseObject<PortionImpl> current = target;
  // Sectors the last copy ended later than planned, two's complement when
  // it ended earlier; the next resizable portion gives them back.
  uint64_t carry = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const WiseObject<PortionImpl>& portion = members[i];
    const bool free = portion->IsFree();
    if (free && skipFree) continue;
    const uint64_t size = GetPortionExtent(portion).size;
    // A later target shorter than the slack leaves no room at all.
    const uint64_t limit = ext.size > slack ? ext.size - slack : 0;
    uint64_t newSize = size;
    if (IsScalable(portion)) {
      newSize = ScaledSize(size, scale, carry, limit);
      carry = 0;
    }
    if (free) {
      // The gap is reproduced by leaving it out of the next start.
      if (known) position += newSize + carry;
      continue;
    }

    Placement placement;
    placement.hasSize = true;
    placement.size = newSize;
    placement.hasStart = known;
    placement.start = position;
    settings.strategy->Copy(portion, current, placement);
    if (i + 1 == members.size()) break;

    WiseObject<PortionImpl> next;
    if (ext.single)
      next = PortionCovering(*computer, ext.device, ext.start + ((limit + newSize) >> 1));
    else
      next = LargestMember(*targetGroup);
    if (i == last) break;
    if (!next->IsFree()) Throw(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);

    current = next;
    ext = GetPortionExtent(current);
    if (!ext.single) {
      if (known) position += newSize + carry;
    } else if (known) {
      carry = (ext.start - position) - newSize;
      position = ext.start;
    }
  }
}

}  // namespace Algorithms
}  // namespace Operations
}  // namespace Fdisk
