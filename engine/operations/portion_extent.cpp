/*
 * Reduces a portion's location to its total size and, for a single record, its start and device; a
 * null portion throws.
 */
#include "engine/operations/portion_extent.h"

#include <list>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "engine/operations/location_info.h"

namespace Fdisk {

PortionExtent GetPortionExtent(const WiseObject<PortionImpl>& portion) {
  if (!portion) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  PortionExtent extent;
  const LocationImpl* location = portion->GetLocation();
  if (location == nullptr) return extent;
  const Operations::LocationInfo info(*location);
  extent.size = info.GetSize();
  const std::list<LocationCommonData> records = info.GetRecords();
  // With several records no one start describes the portion, so only the size is filled in.
  if (records.size() == 1) {
    extent.single = true;
    extent.start = records.front().start;
    extent.device = records.front().device;
  }
  return extent;
}

}  // namespace Fdisk
