// The model location of a scheme portion, read once from the scheme's own
// location and joined with the extents layout detection finds for it.
#include <list>
#include <memory>
#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/model/detail/computer_scheme_locations.h"
#include "engine/model/detail/layout_errors.h"
#include "engine/model/detection.h"
#include "engine/model/location.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {

namespace {

using Detail::ThrowNotImplemented;
using Detail::ThrowPartitionNotFound;

// Asks the location for its kind through its own visit, so no type identification is needed. Gives
// null for any other kind. The pointer refers to the caller's object and is valid only as long as
// that object lives.
template <class K>
const K* AsKind(const PS::Location& location) {
  Detail::ConstSchemeLocationFinder<K> finder;
  location.Accept(finder);
  return finder.found;
}

// The kinds that get a model location; the others are passed over before
// any walk, so that a missing member's absent device is no error.
class BuildsLocation : public PS::LocationVisitor {
 public:
  void Visit(const PS::MbrLocation&) override { builds = true; }
  void Visit(const PS::GptLocation&) override { builds = true; }
  void Visit(const PS::ApplePTLocation&) override { builds = true; }
  void Visit(const PS::RawLocation&) override { builds = true; }
  void Visit(const PS::LdmLocation&) override { builds = true; }
  void Visit(const PS::MDLocation&) override { builds = true; }
  // A live md array counts as buildable although no location is ever made for it. That way it
  // reaches the Builder's visit and throws there; without this line the caller would get a null,
  // as for free space.
  void Visit(const PS::MDLiveLocation&) override { builds = true; }
  bool builds = false;
};

// The extent comes from the caller and says where the portion lies, while the start and length
// recorded in the entry are stored beside it unreconciled, so the two may differ.
std::unique_ptr<MbrLocationImpl> MakeMbr(const LocationCommonData& extent, const PS::MbrLocation& mbr) {
  const MbrLocationImpl::PartitionNumbers numbers{{mbr.GetTableWord(0), mbr.GetTableWord(1), mbr.GetTableWord(2)}};
  return std::unique_ptr<MbrLocationImpl>(new MbrLocationImpl(
      extent, mbr.IsPrimary() ? 0u : 1u, mbr.GetPartitionType(), mbr.GetRecordedLength(), mbr.GetRecordedStart(),
      mbr.GetSlotIndex(), mbr.GetHiddenMode(), mbr.IsActive() ? 1 : 0, numbers));
}

std::unique_ptr<GptLocationImpl> MakeGpt(const LocationCommonData& extent, const PS::GptLocation& gpt) {
  // Only an MBR entry below the table is kept.
  std::unique_ptr<MbrLocationImpl> lower;
  // A companion of another kind leaves `lower` null. The MBR location made here gets the GPT
  // portion's extent, not one worked out from its own entry.
  if (const PS::Location* companion = gpt.GetCompanion())
    if (const PS::MbrLocation* mbr = AsKind<PS::MbrLocation>(*companion)) lower = MakeMbr(extent, *mbr);
  // The constructor clones what `lower` points to, so the local object may be freed on return.
  return std::unique_ptr<GptLocationImpl>(new GptLocationImpl(extent, gpt.GetName(), gpt.GetTypeGuid(),
                                                              gpt.GetGuid(), gpt.GetThirdGuid(),
                                                              gpt.GetAttributes(), lower.get(),
                                                              gpt.GetEntryNumber()));
}

// The extent a lower location covers, on the device of its disk's id.
LocationCommonData LowerExtent(const PS::Location& location) {
  // With no ranges this goes back as it is: empty device handle, start 0, size 0. The scheme types
  // and dynamic-volume attributes stay at their defaults in either case.
  LocationCommonData extent;
  const std::set<Platform::DiskRange> ranges = location.GetExtents();
  if (ranges.empty()) return extent;
  // Only the first range in the set's order is used; further ones are ignored.
  const Platform::DiskRange& first = *ranges.begin();
  extent.device = Registry::ToObjectHandle(InternalID(first.GetDisk()));
  extent.start = first.GetBegin();
  extent.size = first.GetSize();
  return extent;
}

// The MBR and GPT entries under the dynamic disks that hold a volume's data.
LdmLocationImpl::LowerLocations MakeLowerLocations(const PS::LdmLocation& ldm) {
  LdmLocationImpl::LowerLocations lower;
  for (const WiseObject<PS::Location>& location : ldm.GetLowerLayerLocations()) {
    // Null entries, and those neither MBR nor GPT, are dropped, so the result can be shorter than
    // the scheme's list; the order of the rest is kept.
    if (!location) continue;
    const LocationCommonData extent = LowerExtent(*location);
    if (const PS::MbrLocation* mbr = AsKind<PS::MbrLocation>(*location))
      lower.push_back(WiseObject<LocationImpl>(MakeMbr(extent, *mbr).release()));
    if (const PS::GptLocation* gpt = AsKind<PS::GptLocation>(*location))
      lower.push_back(WiseObject<LocationImpl>(MakeGpt(extent, *gpt).release()));
  }
  return lower;
}

// md levels as the superblock gives them, to the model's numbering.
uint32_t ModelMdLevel(uint32_t level) {
  // The two numberings agree only for 0 and 1: level 4 becomes 2, 5 becomes 3 and 6 becomes 4.
  // Level 10, for one, throws.
  switch (level) {
    case 0:
      return MdLocation::kRaid0;
    case 1:
      return MdLocation::kRaid1;
    case 4:
      return MdLocation::kRaid4;
    case 5:
      return MdLocation::kRaid5;
    case 6:
      return MdLocation::kRaid6;
    default:
      ThrowNotImplemented(COMMON_LINE_TAG);
  }
}

std::string ApplePartitionType(const PS::ApplePTLocation& apple) {
  char type[PS::ApplePTLocation::kTypeNameSize];
  apple.GetPartitionType(type);
  // The scan is bounded by the buffer, so a type name that fills it without a terminating zero is
  // taken whole.
  size_t length = 0;
  while (length < sizeof(type) && type[length] != '\0') ++length;
  return std::string(type, length);
}

}  // namespace

// Turns one scheme location into a model location by being visited: the extents are fixed at
// construction, the visit for the kind checks their number and stores the result, and Take hands
// it over.
class LocationFactory::Builder : public PS::LocationVisitor {
 public:
  explicit Builder(std::list<LocationCommonData> extents) : extents_(std::move(extents)) {}

  void Visit(const PS::MbrLocation& location) override { Store(MakeMbr(Single(), location)); }
  void Visit(const PS::GptLocation& location) override { Store(MakeGpt(Single(), location)); }
  void Visit(const PS::RawLocation& location) override {
    Store(std::unique_ptr<LocationImpl>(new RawLocationImpl(Single(), location.HasFileSystem() ? 1 : 0)));
  }
  void Visit(const PS::ApplePTLocation& location) override {
    Store(std::unique_ptr<LocationImpl>(new AppleLocationImpl(Single(), location.GetFriendlyName(),
                                                              ApplePartitionType(location),
                                                              location.IsPartitionMap() ? 1 : 0)));
  }
  void Visit(const PS::MDLocation& location) override {
    NotEmpty();
    Store(std::unique_ptr<LocationImpl>(
        new MdLocationImpl(extents_, location.GetArrayUuid(), ModelMdLevel(location.GetLevel()))));
  }
  void Visit(const PS::LdmLocation& location) override {
    NotEmpty();
    // The volume's size is passed separately because the extents need not add up to it: a mirror
    // over two extents of 1000 sectors holds 1000, not 2000.
    Store(std::unique_ptr<LocationImpl>(new LdmLocationImpl(
        extents_, location.GetLayout(), location.GetVolumeState(), location.GetVolumeGuid(),
        location.GetGroupInfo(), location.GetSize(), location.IsSystemVolume() ? 1 : 0,
        location.IsBootVolume() ? 1 : 0, MakeLowerLocations(location))));
  }
  void Visit(const PS::MDLiveLocation&) override { ThrowNotImplemented(COMMON_LINE_TAG); }

  // Moves the result out, so a second call gives null, as does a call before any visit has stored
  // one.
  std::unique_ptr<LocationImpl> Take() { return std::move(result_); }

 private:
  // Both no extent and two or more throw. The reference points into the builder's own list; the
  // locations made from it keep copies.
  const LocationCommonData& Single() const {
    if (extents_.size() != 1) ThrowPartitionNotFound(COMMON_LINE_TAG);
    return extents_.front();
  }
  void NotEmpty() const {
    if (extents_.empty()) ThrowPartitionNotFound(COMMON_LINE_TAG);
  }
  template <class L>
  void Store(std::unique_ptr<L> location) {
    // Ownership passes from the concrete type to the base pointer; the virtual destructor lets the
    // base pointer delete it.
    result_.reset(location.release());
  }

  std::list<LocationCommonData> extents_;
  std::unique_ptr<LocationImpl> result_;
};

std::unique_ptr<LocationImpl> LocationFactory::Make(const ComputerImpl& computer, const PS::DirectorImpl& director,
                                                    const PS::Portion& portion) {
  BuildsLocation kind;
  portion.AcceptLocation(kind);
  // Checked before the index is built, so a portion without a model location costs no layout
  // detection.
  if (!kind.builds) return std::unique_ptr<LocationImpl>();
  return Make(LayoutIndex(computer, director), portion);
}

std::unique_ptr<LocationImpl> LocationFactory::Make(const LayoutIndex& index, const PS::Portion& portion) {
  // Repeated here because callers holding an index come in directly, and BuildSpaces must not run
  // for a kind that gets no location.
  BuildsLocation kind;
  portion.AcceptLocation(kind);
  if (!kind.builds) return std::unique_ptr<LocationImpl>();
  Builder builder(BuildSpaces(index, portion));
  // The second visit of the same portion: the first only decided whether to build, this one builds
  // or throws.
  portion.AcceptLocation(builder);
  return builder.Take();
}

}  // namespace Fdisk
