#pragma once
// Where a scheme portion lies. A location has a kind; the raw location names
// the disk the portion lies on, the dummy location stands for a portion that
// lies nowhere (a placeholder). Callers tell the kinds apart by visiting.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "engine/core/id_object.h"

namespace Fdisk {
namespace PS {

class RawLocation;
class DummyLocation;
class LdmLocation;
class PlainLocation;
class MDLocation;
class MDLiveLocation;
class MissingLocation;

// One visit per location kind; each does nothing unless overridden.
class LocationVisitor {
 public:
  virtual ~LocationVisitor() = default;
  virtual void Visit(const RawLocation&) {}
  virtual void Visit(const DummyLocation&) {}
  virtual void Visit(const LdmLocation&) {}
  virtual void Visit(const PlainLocation&) {}
  virtual void Visit(const MDLocation&) {}
  virtual void Visit(const MDLiveLocation&) {}
  virtual void Visit(const MissingLocation&) {}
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
  explicit RawLocation(InternalID disk, uint64_t sectorCount = 0) noexcept : disk_(disk), sectorCount_(sectorCount) {}

  // The id of the disk the portion lies on: the one its disk device records.
  InternalID GetDiskId() const noexcept { return disk_; }
  // The sector count of that disk.
  uint64_t GetDiskSectorCount() const noexcept { return sectorCount_; }

  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new RawLocation(*this)); }

 private:
  InternalID disk_;
  uint64_t sectorCount_;
};

class DummyLocation : public Location {
 public:
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new DummyLocation()); }
};

// A dynamic-disk volume, as far as the model copies it so far: the
// description of the disk group it belongs to.
class LdmLocation : public Location {
 public:
  struct GroupInfo {
    // The same for every location of one group.
    uint32_t groupNumber = 0;
    std::string name;
    Common::Guid guid;
    bool hasSecondGuid = false;
    Common::Guid secondGuid;
    std::map<uint32_t, Common::Guid> guids;
    uint8_t finalFlag = 0;
  };

  // One run of the volume on one dynamic disk.
  struct Extent {
    // The platform disk's device identifier.
    uint32_t device = 0;
    // The number of the scheme portion that holds the dynamic-disk data on
    // that disk.
    uint32_t diskId = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t wide = 0;
    uint32_t wordA = 0;
    uint32_t wordB = 0;
    uint32_t GetDiskId() const noexcept { return diskId; }
  };

  virtual GroupInfo GetGroupInfo() const = 0;
  // The extents in volume order.
  virtual std::vector<Extent> GetLdmExtents() const = 0;
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
};

// A table entry (MBR, GPT, Apple): a run inside the scheme portion that
// holds the table.
class PlainLocation : public Location {
 public:
  PlainLocation(uint64_t start, uint64_t length, uint32_t containerId) noexcept
      : start_(start), length_(length), containerId_(containerId) {}

  uint64_t GetStart() const noexcept { return start_; }
  uint64_t GetLength() const noexcept { return length_; }
  uint32_t GetContainerId() const noexcept { return containerId_; }

  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new PlainLocation(*this)); }

 private:
  uint64_t start_;
  uint64_t length_;
  uint32_t containerId_;
};

// A Linux md array; its members are scheme portions.
class MDLocation : public Location {
 public:
  struct Member {
    uint32_t word = 0;
    // The number of the scheme portion the member lies in.
    uint32_t number = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    uint32_t last = 0;
  };

  MDLocation(const Common::Guid& uuid, uint32_t level, const std::vector<Member>& members)
      : uuid_(uuid), level_(level), members_(members) {}

  Common::Guid GetArrayUuid() const { return uuid_; }
  // As the md superblock gives it.
  uint32_t GetLevel() const noexcept { return level_; }
  const std::vector<Member>& GetMembers() const noexcept { return members_; }

  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new MDLocation(*this)); }

 private:
  Common::Guid uuid_;
  uint32_t level_;
  std::vector<Member> members_;
};

// A running md array the model builds nothing for.
class MDLiveLocation : public Location {
 public:
  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new MDLiveLocation()); }
};

// A member disk of a dynamic group that is absent.
class MissingLocation : public Location {
 public:
  MissingLocation(uint32_t deviceId, uint32_t rawNumber) noexcept : deviceId_(deviceId), rawNumber_(rawNumber) {}

  // The id of the missing disk object; the missing device is made under it.
  uint32_t GetDeviceId() const noexcept { return deviceId_; }
  // What the raw-portion search reports as the member's raw portion.
  uint32_t GetRawNumber() const noexcept { return rawNumber_; }

  void Accept(LocationVisitor& visitor) const override { visitor.Visit(*this); }
  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new MissingLocation(*this)); }

 private:
  uint32_t deviceId_;
  uint32_t rawNumber_;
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
