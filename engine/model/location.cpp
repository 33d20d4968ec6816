/*
 * Implements the larger parts of the location kinds, which say where a portion lies under its
 * partitioning scheme. Each kind's Clone builds a new object of its own kind and returns it as a
 * LocationImpl, so a caller can copy a location without knowing the scheme. GPT and dynamic-disk
 * locations can contain further locations, and their copies clone those too. A field added to a
 * kind has to pass through its constructor and its Clone, or copies lose it.
 */
#include "engine/model/location.h"

#include <algorithm>
#include <array>

#include "common/message_table.h"
#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"

namespace Fdisk {

namespace {

// Partition types that hold no user data: the Microsoft reserved partition
// and the dynamic-disk metadata and data partitions.
const char* const kServiceTypeGuids[] = {
    "E3C9E316-0B5C-4DB8-817D-F92DF00215AE",
    "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3",
    "AF9B60A0-1431-4F62-BC68-3311714A69AD",
};

// Looked up by the volume type's number, so the order is fixed: 2 is Simple, 5 is Mirror, 8 is
// Raid01.
const char* const kLdmVolTypeTexts[] = {
    "", "SimpleRestricted", "Simple", "Spanned", "Stripe", "Mirror", "Raid5", "Raid5NT4", "Raid01",
};

// Looked up by the hidden mode's number: 0 is NONE, 1 is NORMAL, 2 is NT.
const char* const kHiddenModeTexts[] = {"NONE", "NORMAL", "NT"};

}  // namespace

Platform::DiskRange LocationCommonData::ToDiskRange() const {
  // An invalid handle is not looked up in the registry and gives disk number 0; start and size
  // pass through unchanged.
  const uint32_t disk = device.IsValid() ? Registry::ToInternalID(device).GetNumber() : 0;
  return Platform::DiskRange(disk, start, size);
}

const char* LdmVolTypeText(uint32_t type) {
  // The bound comes from the table itself, so a type of 9 or more gets the fallback text instead
  // of a read past the end, and an appended name needs no change here.
  return type < sizeof(kLdmVolTypeTexts) / sizeof(kLdmVolTypeTexts[0]) ? kLdmVolTypeTexts[type] : "";
}

const char* HiddenModeText(uint32_t mode) {
  return mode < sizeof(kHiddenModeTexts) / sizeof(kHiddenModeTexts[0]) ? kHiddenModeTexts[mode] : "";
}

MbrLocationImpl::MbrLocationImpl(const CommonData& extent, uint32_t kind, uint32_t typeId, uint64_t entrySectorCount,
                                 uint64_t entryStart, uint32_t slotIndex, uint32_t hiddenMode, uint8_t active,
                                 const PartitionNumbers& partitionNumbers)
    : extent_(extent),
      kind_(kind),
      typeId_(typeId),
      entrySectorCount_(entrySectorCount),
      entryStart_(entryStart),
      slotIndex_(slotIndex),
      hiddenMode_(hiddenMode),
      active_(active),
      partitionNumbers_(partitionNumbers) {}

std::unique_ptr<LocationImpl> MbrLocationImpl::Clone() const {
  return std::unique_ptr<LocationImpl>(new MbrLocationImpl(extent_, kind_, typeId_, entrySectorCount_, entryStart_,
                                                           slotIndex_, hiddenMode_, active_, partitionNumbers_));
}

uint32_t MbrLocationImpl::GetPartitionNumber(uint32_t index) const {
  // With four numbers stored, 0 to 3 are valid and 4 throws.
  if (index >= partitionNumbers_.size())
    Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  return partitionNumbers_[index];
}

GptLocationImpl::GptLocationImpl(const CommonData& extent, const std::u16string& name, const Common::Guid& typeGuid,
                                 const Common::Guid& partitionGuid, const Common::Guid& diskGuid,
                                 uint64_t attributes, const MbrLocationImpl* mbrLocation, uint32_t entryNumber)
    : extent_(extent),
      name_(name),
      typeGuid_(typeGuid),
      partitionGuid_(partitionGuid),
      diskGuid_(diskGuid),
      attributes_(attributes),
      entryNumber_(entryNumber) {
  // The caller keeps its MBR location; this object owns a copy, or nothing when null was passed.
  if (mbrLocation != nullptr) {
    std::unique_ptr<LocationImpl> copy = mbrLocation->Clone();
    // The downcast holds because MbrLocationImpl::Clone makes an MbrLocationImpl; release hands
    // the object over so that it has one owner throughout.
    mbrLocation_.reset(static_cast<MbrLocationImpl*>(copy.release()));
  }
}

// Goes through the main constructor so that the MBR location is cloned rather than shared between
// the two objects.
GptLocationImpl::GptLocationImpl(const GptLocationImpl& other)
    : GptLocationImpl(other.extent_, other.name_, other.typeGuid_, other.partitionGuid_, other.diskGuid_,
                      other.attributes_, other.mbrLocation_.get(), other.entryNumber_) {}

std::unique_ptr<LocationImpl> GptLocationImpl::Clone() const {
  return std::unique_ptr<LocationImpl>(new GptLocationImpl(*this));
}

// The partition's type GUID decides, not its own GUID or its name.
bool GptLocationImpl::IsServicePartition() const {
  // Read once: every GPT partition of a view asks.
  static const std::array<Common::Guid, sizeof kServiceTypeGuids / sizeof kServiceTypeGuids[0]> kTypes = [] {
    // Sized from the text table, so a type added there is parsed and searched without a change
    // here.
    std::array<Common::Guid, sizeof kServiceTypeGuids / sizeof kServiceTypeGuids[0]> types;
    for (size_t i = 0; i < types.size(); ++i) Common::Guid::FromString(types[i], kServiceTypeGuids[i]);
    return types;
  }();
  return std::find(kTypes.begin(), kTypes.end(), typeGuid_) != kTypes.end();
}

std::unique_ptr<LocationImpl> RawLocationImpl::Clone() const {
  return std::unique_ptr<LocationImpl>(new RawLocationImpl(extent_, hasFileSystem_));
}

std::unique_ptr<LocationImpl> AppleLocationImpl::Clone() const {
  return std::unique_ptr<LocationImpl>(new AppleLocationImpl(extent_, name_, partitionType_, isPartitionMap_));
}

// The lower locations are taken as given, without cloning; a caller that needs separate ones
// passes fresh copies, as Clone does.
LdmLocationImpl::LdmLocationImpl(const std::list<CommonData>& extents, uint32_t volumeType, uint32_t volumeState,
                                 const Common::Guid& volumeGuid, const GroupInfo& groupInfo, uint64_t volumeSize,
                                 uint8_t systemVolume, uint8_t bootVolume, const LowerLocations& lowerLocations)
    : extents_(extents),
      volumeType_(volumeType),
      volumeState_(volumeState),
      volumeGuid_(volumeGuid),
      groupInfo_(groupInfo),
      lowerLocations_(lowerLocations),
      volumeSize_(volumeSize),
      systemVolume_(systemVolume),
      bootVolume_(bootVolume) {}

std::unique_ptr<LocationImpl> LdmLocationImpl::Clone() const {
  // The copy gets lower locations of its own, so a virtual computer shares
  // nothing with its source.
  LowerLocations lower;
  for (const WiseObject<LocationImpl>& location : lowerLocations_) {
    // Empty entries are dropped, so a list of three with one empty gives a copy with two.
    if (!location) continue;
    // Clone is virtual, so each lower location keeps its own kind; release passes ownership to the
    // WiseObject.
    lower.push_back(WiseObject<LocationImpl>(location->Clone().release()));
  }
  return std::unique_ptr<LocationImpl>(new LdmLocationImpl(extents_, volumeType_, volumeState_, volumeGuid_,
                                                           groupInfo_, volumeSize_, systemVolume_, bootVolume_,
                                                           lower));
}

// Hands out the same lower locations under their public type, not copies, and does not filter out
// empty entries as Clone does.
std::list<WiseObject<Portion::Location>> LdmLocationImpl::GetLowerLocations() const {
  std::list<WiseObject<Portion::Location>> result;
  for (const WiseObject<LocationImpl>& location : lowerLocations_)
    result.push_back(WiseObject<Portion::Location>(location));
  return result;
}

// The array UUID must go along, since ArrayUuids reads it from the location to tell md groups
// apart.
std::unique_ptr<LocationImpl> MdLocationImpl::Clone() const {
  return std::unique_ptr<LocationImpl>(new MdLocationImpl(extents_, arrayUuid_, level_));
}

// This kind is described by an index and a size, so there is no extent to copy.
std::unique_ptr<LocationImpl> ArchiveLocationImpl::Clone() const {
  return std::unique_ptr<LocationImpl>(new ArchiveLocationImpl(index_, size_));
}

std::unique_ptr<LocationImpl> UnsupportedLocationImpl::Clone() const {
  return std::unique_ptr<LocationImpl>(new UnsupportedLocationImpl(extents_));
}

}  // namespace Fdisk
