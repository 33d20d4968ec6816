// Entries of MBR, GPT and Apple tables.
#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "common/line_tag.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/schemes/detail/ps_location_errors.h"
#include "engine/schemes/detail/ps_location_kind.h"
#include "engine/schemes/detail/ps_location_tables.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace PS {

namespace {

WiseObject<ContiguousDisk> MakeWindow(const WeakObject<SimpleDisk>& device, uint64_t first, uint64_t count) {
  return WiseObject<ContiguousDisk>(new ContiguousDisk(device, first, count));
}

// Two windows onto the same run of sectors of the same geometry (or no
// window on either side), whichever device each looks onto.
bool SameWindow(const WiseObject<ContiguousDisk>& a, const WiseObject<ContiguousDisk>& b) {
  if (a == b) return true;
  return a && b && a->GetFirst() == b->GetFirst() && a->GetCount() == b->GetCount() &&
         a->GetSectorSize() == b->GetSectorSize() && a->GetMaxAbsSector() == b->GetMaxAbsSector();
}

// A window that cannot be locked counts as sector size 0.
uint32_t SectorSizeOf(const WiseObject<ContiguousDisk>& window) {
  const WeakObject<ContiguousDisk> weak(window);
  const WiseObject<ContiguousDisk> locked = weak.Lock();
  return locked ? locked->GetSectorSize() : 0;
}

std::vector<Common::Guid> ParseGuids(std::initializer_list<const char*> texts) {
  std::vector<Common::Guid> guids;
  for (const char* text : texts) {
    Common::Guid guid;
    Common::Guid::FromString(guid, text);
    guids.push_back(guid);
  }
  return guids;
}

bool IsOneOf(const Common::Guid& guid, const std::vector<Common::Guid>& list) {
  return std::find(list.begin(), list.end(), guid) != list.end();
}

// The type GUIDs, parsed once.
struct GptTypes {
  std::vector<Common::Guid> ldm = ParseGuids({"AF9B60A0-1431-4F62-BC68-3311714A69AD",
                                              "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3",
                                              "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"});
  std::vector<Common::Guid> md = ParseGuids({"A19D880F-05FC-4D3B-A006-743F0F84911E"});
  std::vector<Common::Guid> mbr = ParseGuids({"024DEE41-33E7-11D3-9D69-0008C781F39F"});
  std::vector<Common::Guid> lvm = ParseGuids({"E6D6D379-F507-44C2-A23C-238F2A3DF928"});
  std::vector<Common::Guid> swap = ParseGuids({"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"});
  std::vector<Common::Guid> efi = ParseGuids({"C12A7328-F81F-11D2-BA4B-00A0C93EC93B"});
  std::vector<Common::Guid> data = ParseGuids({
      "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "0FC63DAF-8483-4772-8E79-3D69D8477DE4",
      "48465300-0000-11AA-AA11-00306543ECAC", "55465300-0000-11AA-AA11-00306543ECAC",
      "6A898CC3-1DD2-11B2-99A6-080020736631", "516E7CB4-6ECF-11D6-8FF8-00022D09712B",
      "516E7CB6-6ECF-11D6-8FF8-00022D09712B", "516E7CBA-6ECF-11D6-8FF8-00022D09712B",
      "75894C1E-3AEB-11D3-B7C1-7B03A0000000", "6A85CF4D-1DD2-11B2-99A6-080020736631",
      "6A8EF2E9-1DD2-11B2-99A6-080020736631", "6A90BA39-1DD2-11B2-99A6-080020736631",
      "37AFFC90-EF7D-4e96-91C3-2D7AE055B174", "49F48D5A-B10E-11DC-B99B-0019D1879648",
      "49F48D82-B10E-11DC-B99B-0019D1879648"});
};

const GptTypes& Gpt() {
  static const GptTypes types;
  return types;
}

// Built at start-up, with the other constant tables.
const GptTypes& kGptTypesAtStartUp = Gpt();

}  // namespace

namespace Detail {

uint32_t MbrInnerTypes(uint32_t partitionType) noexcept {
  switch (partitionType) {
    case 0xEE: return kGpt;
    case 0xFD: return kMD;
    case 0x42: return kLdm;
    default: return 0;
  }
}

uint32_t MbrFileSystemHint(uint32_t partitionType) noexcept {
  switch (partitionType) {
    case 0x01: case 0x04: case 0x0E: return 13;
    case 0x07: return 10;
    case 0x0B: case 0x0C: return 14;
    case 0x82: return 16;
    case 0x83: return 5;
    default: return 0;
  }
}

uint32_t GptInnerTypes(const Common::Guid& typeGuid) {
  const GptTypes& types = Gpt();
  if (IsOneOf(typeGuid, types.ldm)) return kLdm;
  if (IsOneOf(typeGuid, types.md)) return kMD;
  if (IsOneOf(typeGuid, types.mbr)) return kMbr;
  if (IsOneOf(typeGuid, types.lvm)) return kLvm;
  return 0;
}

uint32_t GptFileSystemHint(const Common::Guid& typeGuid) {
  if (IsOneOf(typeGuid, Gpt().swap)) return 16;
  if (IsOneOf(typeGuid, Gpt().efi)) return 14;
  return 0;
}

bool IsGptDataType(const Common::Guid& typeGuid) { return IsOneOf(typeGuid, Gpt().data); }

bool IsGptReservedType(const Common::Guid& typeGuid) { return IsOneOf(typeGuid, Gpt().ldm); }

}  // namespace Detail

// MBR entries.

MbrLocation::MbrLocation(const Platform::DiskRange& extent, uint32_t lowerLayerId, uint64_t recordedLength,
                         uint64_t recordedStart, uint32_t partitionType, uint8_t primary,
                         const WeakObject<SimpleDisk>& device, uint32_t slotIndex, uint32_t hiddenMode,
                         uint8_t active, uint32_t tableWord0, uint32_t tableWord1, uint32_t tableWord2)
    : PlainLocation(extent.GetBegin(), extent.GetSize(), lowerLayerId), extent_(extent),
      recordedLength_(recordedLength), recordedStart_(recordedStart), partitionType_(partitionType),
      innerTypes_(0), primary_(primary), window_(MakeWindow(device, extent.GetBegin(), extent.GetSize())),
      slotIndex_(slotIndex), hiddenMode_(hiddenMode), active_(active),
      tableWords_{tableWord0, tableWord1, tableWord2} {}

uint32_t MbrLocation::GetTableWord(uint32_t index) const {
  if (index >= 3) Detail::ThrowInvalidParameter(COMMON_LINE_TAG);
  return tableWords_[index];
}

uint32_t MbrLocation::WindowSectorSize() const { return SectorSizeOf(window_); }

void MbrLocation::SetStart(uint64_t first) {
  extent_ = Platform::DiskRange(extent_.GetDisk(), first, extent_.GetSize(), WindowSectorSize(), 0);
  SetStoredStart(first);
}

void MbrLocation::SetLength(uint64_t count) {
  recordedLength_ = count;
  extent_ = Platform::DiskRange(extent_.GetDisk(), extent_.GetBegin(), count, WindowSectorSize(), 0);
  SetStoredLength(count);
}

std::unique_ptr<Location> MbrLocation::Clone() const { return std::unique_ptr<Location>(new MbrLocation(*this)); }

WeakObject<SimpleDisk> MbrLocation::GetDisk() const { return WeakObject<SimpleDisk>(window_); }

uint32_t MbrLocation::GetInnerTypes() const {
  return innerTypes_ != 0 ? innerTypes_ : Detail::MbrInnerTypes(partitionType_);
}

uint32_t MbrLocation::GetFileSystemHint() const {
  return innerTypes_ != 0 ? 0 : Detail::MbrFileSystemHint(partitionType_);
}

bool MbrLocation::operator==(const Location& other) const {
  const MbrLocation* mbr = Detail::AsKind<MbrLocation>(other);
  return mbr != nullptr && mbr->extent_ == extent_;
}

bool MbrLocation::IsSameRecord(const Location& other) const {
  if (typeid(*this) != typeid(MbrLocation) || typeid(other) != typeid(MbrLocation)) return false;
  const MbrLocation& mbr = static_cast<const MbrLocation&>(other);
  return SameStoredFields(mbr) && mbr.extent_ == extent_ && mbr.recordedLength_ == recordedLength_ &&
         mbr.recordedStart_ == recordedStart_ && mbr.partitionType_ == partitionType_ &&
         mbr.innerTypes_ == innerTypes_ && mbr.primary_ == primary_ && mbr.slotIndex_ == slotIndex_ &&
         mbr.hiddenMode_ == hiddenMode_ && mbr.active_ == active_ && mbr.tableWords_[0] == tableWords_[0] &&
         mbr.tableWords_[1] == tableWords_[1] && mbr.tableWords_[2] == tableWords_[2] &&
         SameWindow(mbr.window_, window_);
}

std::set<Platform::DiskRange> MbrLocation::GetExtents() const { return {extent_}; }

// GPT entries.

GptLocation::GptLocation(uint32_t diskId, uint32_t lowerLayerId, uint64_t start, uint64_t length,
                         const Common::Guid& guid, const Common::Guid& typeGuid, const Common::Guid& thirdGuid,
                         const WeakObject<SimpleDisk>& device, uint64_t attributes, const std::u16string& name,
                         const Location* companion)
    : PlainLocation(start, length, lowerLayerId), diskId_(diskId), guid_(guid), typeGuid_(typeGuid),
      thirdGuid_(thirdGuid), window_(MakeWindow(device, start, length)), attributes_(attributes), name_(name),
      companion_(companion != nullptr ? companion->Clone() : nullptr) {}

GptLocation::GptLocation(const GptLocation& other)
    : PlainLocation(other), diskId_(other.diskId_), guid_(other.guid_), typeGuid_(other.typeGuid_),
      thirdGuid_(other.thirdGuid_), window_(other.window_), attributes_(other.attributes_), name_(other.name_),
      entryNumber_(other.entryNumber_), companion_(other.companion_ ? other.companion_->Clone() : nullptr) {}

std::unique_ptr<Location> GptLocation::Clone() const { return std::unique_ptr<Location>(new GptLocation(*this)); }

WeakObject<SimpleDisk> GptLocation::GetDisk() const { return WeakObject<SimpleDisk>(window_); }

uint32_t GptLocation::GetInnerTypes() const { return Detail::GptInnerTypes(typeGuid_); }

uint32_t GptLocation::GetFileSystemHint() const { return Detail::GptFileSystemHint(typeGuid_); }

bool GptLocation::operator==(const Location& other) const {
  const GptLocation* gpt = Detail::AsKind<GptLocation>(other);
  return gpt != nullptr && gpt->GetStart() == GetStart() && gpt->GetLength() == GetLength() &&
         gpt->GetLowerLayerId() == GetLowerLayerId();
}

bool GptLocation::IsSameRecord(const Location& other) const {
  if (typeid(*this) != typeid(GptLocation) || typeid(other) != typeid(GptLocation)) return false;
  const GptLocation& gpt = static_cast<const GptLocation&>(other);
  if (!SameStoredFields(gpt) || gpt.diskId_ != diskId_ || gpt.guid_ != guid_ || gpt.typeGuid_ != typeGuid_ ||
      gpt.thirdGuid_ != thirdGuid_ || gpt.attributes_ != attributes_ || gpt.name_ != name_ ||
      gpt.entryNumber_ != entryNumber_ || !SameWindow(gpt.window_, window_))
    return false;
  // A hybrid table's MBR entry below the GPT entry is read as well.
  if (!companion_ || !gpt.companion_) return !companion_ && !gpt.companion_;
  return companion_->IsSameRecord(*gpt.companion_);
}

std::set<Platform::DiskRange> GptLocation::GetExtents() const {
  return {Platform::DiskRange(diskId_, GetStart(), GetLength(), SectorSizeOf(window_), 0)};
}

bool GptLocation::IsNonData() const {
  if ((attributes_ & 1) != 0) return true;
  return !Detail::IsGptDataType(typeGuid_);
}

bool GptLocation::IsReserved() const { return Detail::IsGptReservedType(typeGuid_); }

// Apple map entries.

ApplePTLocation::ApplePTLocation(uint32_t diskId, uint32_t lowerLayerId, uint64_t start, uint64_t length,
                                 const char* typeName, const std::string& friendlyName,
                                 const WeakObject<SimpleDisk>& device)
    : PlainLocation(start, length, lowerLayerId), diskId_(diskId), typeName_{}, friendlyName_(friendlyName),
      window_(MakeWindow(device, start, length)) {
  ApplePT::CopyTypeName(typeName_, typeName);
}

void ApplePTLocation::GetPartitionType(char out[kTypeNameSize]) const {
  std::memcpy(out, typeName_, kTypeNameSize);
}

std::unique_ptr<Location> ApplePTLocation::Clone() const {
  return std::unique_ptr<Location>(new ApplePTLocation(*this));
}

WeakObject<SimpleDisk> ApplePTLocation::GetDisk() const { return WeakObject<SimpleDisk>(window_); }

bool ApplePTLocation::operator==(const Location& other) const {
  const ApplePTLocation* apple = Detail::AsKind<ApplePTLocation>(other);
  return apple != nullptr && apple->GetStart() == GetStart() && apple->GetLength() == GetLength() &&
         apple->GetLowerLayerId() == GetLowerLayerId();
}

bool ApplePTLocation::IsSameRecord(const Location& other) const {
  if (typeid(*this) != typeid(ApplePTLocation) || typeid(other) != typeid(ApplePTLocation)) return false;
  const ApplePTLocation& apple = static_cast<const ApplePTLocation&>(other);
  return SameStoredFields(apple) && apple.diskId_ == diskId_ &&
         std::memcmp(apple.typeName_, typeName_, kTypeNameSize) == 0 && apple.friendlyName_ == friendlyName_ &&
         SameWindow(apple.window_, window_);
}

uint64_t ApplePTLocation::GetRelativeStart() const { Detail::ThrowNotImplemented(COMMON_LINE_TAG); }

std::set<Platform::DiskRange> ApplePTLocation::GetExtents() const {
  return {Platform::DiskRange(diskId_, GetStart(), GetLength(), SectorSizeOf(window_), 0)};
}

bool ApplePTLocation::IsReserved() const {
  return std::memcmp(typeName_, kApplePartitionTypeNames[0], kTypeNameSize) == 0;
}

}  // namespace PS
}  // namespace Fdisk
