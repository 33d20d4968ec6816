#pragma once
// Where a scheme portion lies. A location has a kind; the raw location names
// the disk the portion lies on, the dummy location stands for a portion that
// lies nowhere (a placeholder). Callers tell the kinds apart by visiting.
#include <memory>

#include "engine/core/id_object.h"

namespace Fdisk {
namespace PS {

class RawLocation;
class DummyLocation;

// One visit per location kind; each does nothing unless overridden.
class LocationVisitor {
 public:
  virtual ~LocationVisitor() = default;
  virtual void Visit(const RawLocation&) {}
  virtual void Visit(const DummyLocation&) {}
};

class Location {
 public:
  virtual ~Location() = default;
  // Calls the visit of the location's own kind.
  virtual void Accept(LocationVisitor& visitor) const = 0;
  // The same location, owned by the caller: portions are values and copy
  // their locations with them.
  virtual std::unique_ptr<Location> Clone() const = 0;
};

class RawLocation : public Location {
 public:
  explicit RawLocation(InternalID disk) noexcept : disk_(disk) {}

  // The id of the disk the portion lies on: the one its disk device records.
  InternalID GetDiskId() const noexcept { return disk_; }

  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new RawLocation(*this)); }

 private:
  InternalID disk_;
};

class DummyLocation : public Location {
 public:
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new DummyLocation()); }
};

// The raw location of `location`; null when it has none.
inline const RawLocation* FindRawLocation(const Location& location) {
  struct Finder : LocationVisitor {
    void Visit(const RawLocation& raw) override { found = &raw; }
    const RawLocation* found = nullptr;
  } finder;
  location.Accept(finder);
  return finder.found;
}

}  // namespace PS
}  // namespace Fdisk
