#pragma once
// Where a portion of the model lies: its location, a value detached from the
// scheme driver that found it. The location says which scheme kind it is
// (told apart by visiting, never by type identification) and lists the
// device extents the portion covers.
//
// Only the face the engine core reads is declared here; the layout model
// builds the implementations.
#include <cstdint>
#include <list>
#include <memory>

#include "common/guid.h"
#include "engine/core/object_bases.h"
#include "engine/model/layout.h"

namespace Fdisk {

class PlainLocation;
class ComplexLocation;
class MbrLocation;
class GptLocation;
class LdmLocation;
class RawLocation;
class AppleLocation;
class MdLocation;
class ArchiveLocation;
class UnsupportedLocation;

class MbrLocationImpl;
class GptLocationImpl;
class LdmLocationImpl;
class RawLocationImpl;
class AppleLocationImpl;
class MdLocationImpl;
class ArchiveLocationImpl;
class UnsupportedLocationImpl;

// One extent of a location on one model device.
struct LocationCommonData {
  ObjectHandle device;
  uint64_t start = 0;
  uint64_t size = 0;
  // The scheme types layout detection found for the extent, from the
  // portion's own scheme down to the device.
  std::list<uint32_t> schemeTypes;
  // Dynamic-volume attributes, copied unchanged from the scheme's extent.
  uint32_t ldmWordA = 0;
  uint32_t ldmWordB = 0;
  uint64_t ldmWide = 0;
};

// Kind codes of GetType: the scheme bits, 0 for an archive volume and the
// unsupported-scheme bit.
namespace LocationKinds {
constexpr uint32_t kRaw = 1;
constexpr uint32_t kMbr = 2;
constexpr uint32_t kApple = 4;
constexpr uint32_t kGpt = 8;
constexpr uint32_t kLdm = 0x10;
constexpr uint32_t kMd = 0x20;
constexpr uint32_t kArchive = 0;
constexpr uint32_t kUnsupported = 0x8000;
}  // namespace LocationKinds

// One visit pair per concrete kind; every visit does nothing by default.
class Portion::LocationDeepVisitor {
 public:
  virtual ~LocationDeepVisitor() = default;
  virtual void Visit(MbrLocation&) {}
  virtual void Visit(const MbrLocation&) {}
  virtual void Visit(GptLocation&) {}
  virtual void Visit(const GptLocation&) {}
  virtual void Visit(LdmLocation&) {}
  virtual void Visit(const LdmLocation&) {}
  virtual void Visit(RawLocation&) {}
  virtual void Visit(const RawLocation&) {}
  virtual void Visit(AppleLocation&) {}
  virtual void Visit(const AppleLocation&) {}
  virtual void Visit(MdLocation&) {}
  virtual void Visit(const MdLocation&) {}
  virtual void Visit(ArchiveLocation&) {}
  virtual void Visit(const ArchiveLocation&) {}
  virtual void Visit(UnsupportedLocation&) {}
  virtual void Visit(const UnsupportedLocation&) {}
};

class Portion::Location {
 public:
  virtual ~Location() = default;
  // Calls the visit of the location's concrete kind, of the same constness.
  virtual void Accept(LocationDeepVisitor& visitor) = 0;
  virtual void Accept(LocationDeepVisitor& visitor) const = 0;
  // The extents: one for a plain kind, the stored list for the complex and
  // unsupported kinds, none for an archive volume.
  virtual std::list<LocationCommonData> GetCommonData() const = 0;
  virtual uint32_t GetType() const = 0;
};

// One visit pair per implementation class; every visit does nothing by
// default.
class LocationImplVisitor {
 public:
  virtual ~LocationImplVisitor() = default;
  virtual void Visit(MbrLocationImpl&) {}
  virtual void Visit(const MbrLocationImpl&) {}
  virtual void Visit(GptLocationImpl&) {}
  virtual void Visit(const GptLocationImpl&) {}
  virtual void Visit(LdmLocationImpl&) {}
  virtual void Visit(const LdmLocationImpl&) {}
  virtual void Visit(RawLocationImpl&) {}
  virtual void Visit(const RawLocationImpl&) {}
  virtual void Visit(AppleLocationImpl&) {}
  virtual void Visit(const AppleLocationImpl&) {}
  virtual void Visit(MdLocationImpl&) {}
  virtual void Visit(const MdLocationImpl&) {}
  virtual void Visit(ArchiveLocationImpl&) {}
  virtual void Visit(const ArchiveLocationImpl&) {}
  virtual void Visit(UnsupportedLocationImpl&) {}
  virtual void Visit(const UnsupportedLocationImpl&) {}
};

// The location object a portion owns.
class LocationImpl : public virtual Portion::Location {
 public:
  using CommonData = LocationCommonData;

  ~LocationImpl() override = default;
  // The same location with equal contents, owned by the caller.
  virtual std::unique_ptr<LocationImpl> Clone() const = 0;
  virtual void Accept(LocationImplVisitor& visitor) = 0;
  virtual void Accept(LocationImplVisitor& visitor) const = 0;
  using Portion::Location::Accept;
};

// The two categories: one contiguous extent, or several on several devices.
class PlainLocation : public virtual Portion::Location {};
class ComplexLocation : public virtual Portion::Location {};

class MbrLocation : public virtual PlainLocation {};
class GptLocation : public virtual PlainLocation {};
class RawLocation : public virtual PlainLocation {};
class AppleLocation : public virtual PlainLocation {};

class LdmLocation : public virtual ComplexLocation {
 public:
  // The dynamic volume's GUID, the same for the volume in every group read.
  virtual Common::Guid GetVolumeGuid() const = 0;
};

class MdLocation : public virtual ComplexLocation {};

class ArchiveLocation : public virtual Portion::Location {
 public:
  // The volume's index inside its archive.
  virtual uint32_t GetIndex() const = 0;
};

class UnsupportedLocation : public virtual Portion::Location {};

namespace Detector {

// Finds out whether a location is of kind K: `found` is set by the visit of
// K of either constness and stays null for every other kind.
template <class K>
class DeepLocation : public Portion::LocationDeepVisitor {
 public:
  using Portion::LocationDeepVisitor::Visit;
  void Visit(K& location) override { found = &location; }
  void Visit(const K& location) override { constFound = &location; }

  K* found = nullptr;
  const K* constFound = nullptr;
};

}  // namespace Detector

}  // namespace Fdisk
