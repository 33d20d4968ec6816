#pragma once
// A self-contained summary of where a portion lies, built from either side
// of the model: a model location gives its records (one per device part),
// a scheme location its extents (disk id, start, length). It outlives the
// location it was made from.
#include <cstdint>
#include <list>
#include <memory>

#include "engine/core/base/wise_ptr.h"
#include "engine/model/location.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {

class ComputerImpl;

namespace Operations {

class LocationInfo {
 public:
  struct Extent {
    uint32_t diskId = 0;
    uint64_t start = 0;
    uint64_t length = 0;
  };
  class Implementation;

  // Empty: no records, no extents, size 0.
  LocationInfo();
  explicit LocationInfo(const Portion::Location& location);
  // A live md or missing location throws 0x100401.
  explicit LocationInfo(const PS::Portion::Location& location);
  // The scheme location's extents, each also as a record on the computer's
  // device that holds it, in the location's order. An expired computer
  // throws 0x100C01, a device without a whole-disk scheme portion 0x101C09,
  // an extent on no device of the computer 0x101C07.
  LocationInfo(const WeakObject<ComputerImpl>& computer, const PS::Portion::Location& location);
  LocationInfo(const LocationInfo& other);
  LocationInfo& operator=(const LocationInfo& other);
  ~LocationInfo();

  std::list<LocationCommonData> GetRecords() const;
  std::list<Extent> GetExtents() const;
  uint64_t GetSize() const;
  // The records' sizes added up, or the extents' lengths when there are no
  // records: what the location occupies, a mirror counted twice.
  uint64_t GetTotalSize() const;
  // x scaled by GetTotalSize / GetSize; a location of size 0 has no ratio
  // and answers x.
  uint64_t Scale(uint64_t x) const;
  bool IsBootVolume() const;

 private:
  std::unique_ptr<Implementation> impl_;
};

}  // namespace Operations
}  // namespace Fdisk
