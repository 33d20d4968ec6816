#include "engine/core/property_keys.h"

#include "common/text.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/value_text.h"

namespace Fdisk {

using NamedVars::VarKey;

namespace DiskKeys {
const VarKey<uint64_t> kSize("Size");
const VarKey<uint32_t> kSectorSize("SectorSize");
const VarKey<AdvancedLocus> kAdvancedLocus("AdvancedLocus");
const VarKey<int32_t> kBiosNumber("BIOS_NUMBER");
const VarKey<HDInterfaceType> kHDInterfaceType("HDInterfaceType");
const VarKey<uint32_t> kHDInterfaceHost("HDInterfaceHost");
const VarKey<uint32_t> kHDInterfaceBus("HDInterfaceBus");
const VarKey<uint32_t> kHDInterfaceTarget("HDInterfaceTarget");
const VarKey<std::string> kModel("Model");
const VarKey<std::u16string> kPhysicalName("PhysicalName");
const VarKey<int32_t> kMajor("Major");
const VarKey<int32_t> kMinor("Minor");
const VarKey<uint32_t> kDiskOrderNumber("DiskOrderNumber");
const VarKey<bool> kInitialized("Initialized");
const VarKey<std::string> kSignature("Signature");
const VarKey<Common::GuidTemplate<true>> kGptSignature("GptSignature");
const VarKey<ULong32> kNTSerial("NTSerial");
const VarKey<bool> kDoNotFixSignature("DoNotFixSignature");
const VarKey<bool> kDiskOffline("DiskOffline");
const VarKey<bool> kDiskRemovableMedia("DiskRemovableMedia");
}  // namespace DiskKeys

namespace ComputerOpenKeys {
const VarKey<int32_t> kDeviceOrderNumber("DeviceOrderNumber");
}  // namespace ComputerOpenKeys

namespace VolumeKeys {
const VarKey<bool> kNoPlatformLock("NoPlatformLock");
const VarKey<std::string> kDescription("Description");
const VarKey<std::u16string> kPhysicalName("PhysicalName");
}  // namespace VolumeKeys

namespace DM {
namespace Keys {
const VarKey<PlexType> kPlexTypeName("PlexTypeName");
const VarKey<LayoutType> kLayoutName("LayoutName");
const VarKey<uint32_t> kChunkSize("ChunkSize");
const VarKey<bool> kComposite("Composite");
const VarKey<PlexStatus> kPlexStatus("PlexStatus");
const VarKey<VolumeStatus> kVolumeStatus("VolumeStatus");
const VarKey<uint64_t> kSectorSize("SectorSize");
}  // namespace Keys
}  // namespace DM

namespace ApplePT {
namespace Keys {
const VarKey<uint64_t> kStart("APPLE_Start");
const VarKey<ApplePartitionType> kPartitionType("APPLE_PartitionType");
const VarKey<std::string> kFriendlyName("APPLE_FriendlyName");
const VarKey<uint32_t> kNumberInOrder("APPLE_NumberInOrder");
const VarKey<ULong32> kAttributes("APPLE_Attributes");
}  // namespace Keys
}  // namespace ApplePT

namespace OSKeys {
const VarKey<OSLocation> kOnlineOSLocation("OnlineOSLocation");
const VarKey<OSLocation> kOperatingSystemLocation("OperatingSystemLocation");
const VarKey<std::list<OSLocation>> kOperatingSystemLocationList("OperatingSystemLocationList");
}  // namespace OSKeys

namespace AlignmentKeys {
const VarKey<FactoryRef> kOSRecommendedAlignmentFactory("OSRecommendedAlignmentFactory");
const VarKey<FactoryRef> kOnlineOSRecommendedAlignmentFactory("OnlineOSRecommendedAlignmentFactory");
const VarKey<FactoryRef> kForcedAlignmentFactory("ForcedAlignmentFactory");
}  // namespace AlignmentKeys

namespace BackupKeys {
const VarKey<BackupImageReader*> kBackupImageReader("BackupImageReader");
const VarKey<BackupImageBuilder*> kBackupImageBuilder("BackupImageBuilder");
const VarKey<bool> kSectorBySector("SectorBySector");
const VarKey<bool> kArchiveExcludeQVK("ArchiveExcludeQVK");
const VarKey<std::set<ObjectHandle>> kBackupExcludeSet("BackupExcludeSet");
const VarKey<std::string> kBackupPassword("BackupPassword", NamedVars::kReadWrite, NamedVars::kSecret);
}  // namespace BackupKeys

void SetHandleVars(NamedVars::VarContainer& bag, const VarKey<InternalID>& idKey,
                   const VarKey<ObjectHandle>& handleKey, const ObjectHandle& handle) {
  // Both stores happen even when the first is refused by a read-only variable.
  bag.Set(idKey, Registry::ToInternalID(handle));
  bag.Set(handleKey, handle);
}

uint32_t ParseDecimal(const std::string& text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10u + static_cast<uint32_t>(c - '0');
  }
  return value;
}

namespace {

std::string ValueLogText(const NamedVars::Var& var) {
  using NamedVars::TypeTagOf;
  const NamedVars::TypeTag& tag = var.GetTypeInfo();
  const void* value = var.GetVar().GetValuePtr();
  if (&tag == &TypeTagOf<bool>()) return ToStringBool(*static_cast<const bool*>(value));
  if (&tag == &TypeTagOf<int16_t>()) return ToStringInt(*static_cast<const int16_t*>(value));
  if (&tag == &TypeTagOf<uint16_t>()) return ToStringUInt(*static_cast<const uint16_t*>(value));
  if (&tag == &TypeTagOf<int32_t>()) return ToStringInt(*static_cast<const int32_t*>(value));
  if (&tag == &TypeTagOf<uint32_t>()) return ToStringUInt(*static_cast<const uint32_t*>(value));
  if (&tag == &TypeTagOf<ULong32>()) return ToStringULong(*static_cast<const ULong32*>(value));
  if (&tag == &TypeTagOf<uint64_t>()) return ToStringUInt64(*static_cast<const uint64_t*>(value));
  if (&tag == &TypeTagOf<int64_t>()) {
    const int64_t v = *static_cast<const int64_t*>(value);
    if (v >= 0) return ToStringUInt64(static_cast<uint64_t>(v));
    return "-" + ToStringUInt64(0u - static_cast<uint64_t>(v));
  }
  if (&tag == &TypeTagOf<std::string>()) return *static_cast<const std::string*>(value);
  if (&tag == &TypeTagOf<std::u16string>()) return Common::ToUtf8(*static_cast<const std::u16string*>(value));
  if (&tag == &TypeTagOf<InternalID>()) return ToStringId(*static_cast<const InternalID*>(value));
  if (&tag == &TypeTagOf<ObjectHandle>())
    return "handle " + ToStringUInt(static_cast<const ObjectHandle*>(value)->GetNumber());
  const char* name = tag.name != nullptr && tag.name[0] != '\0' ? tag.name : "value";
  return std::string("<") + name + ">";
}

}  // namespace

std::string VarsToLogText(const NamedVars::VarContainer& bag) {
  std::string out;
  for (const auto& entry : bag) {
    if (!out.empty()) out += ", ";
    out += entry.first;
    out += '=';
    out += NamedVars::IsSecretName(entry.first) ? std::string(NamedVars::kHiddenValueText)
                                                : ValueLogText(entry.second);
  }
  return out;
}

}  // namespace Fdisk
