#pragma once
// The typed keys of the property and parameter bags that the engine core and
// the object services read and write, so that a reader and a writer in
// different layers agree on a name's text and on its value type. Every key
// here has access mode 0.
//
// Several value types belong to layers built on top of this one; they are
// only named here, and a variable of such a type can be stored once its
// layer defines it.
#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "common/guid.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/engine_keys.h"
#include "engine/core/object_refs.h"

class BackupImageReader;
class BackupImageBuilder;

namespace Fdisk {

// Disk geometry in its extended form (five 32-bit words).
struct AdvancedLocus;
// Kind of a disk's controller interface, a 32-bit number.
enum class HDInterfaceType : uint32_t;
class PSAlignerFactory;
struct DiskSpace;

namespace ApplePT {
struct ApplePartitionType;
}  // namespace ApplePT

namespace DM {
enum class PlexType : uint32_t;
enum class LayoutType : uint32_t;
enum class PlexStatus : uint32_t;
enum class VolumeStatus : uint32_t;
}  // namespace DM

namespace Files {
struct CopyQuery;
}  // namespace Files

namespace Operations {
class LocationInfo;
}  // namespace Operations

// Properties of a disk device. The platform layer fills them from the
// hardware, the archive reader for the disks of an archived computer.
namespace DiskKeys {
extern const NamedVars::VarKey<uint64_t> kSize;  // sectors: last sector + 1
extern const NamedVars::VarKey<uint32_t> kSectorSize;
extern const NamedVars::VarKey<AdvancedLocus> kAdvancedLocus;
extern const NamedVars::VarKey<int32_t> kBiosNumber;
extern const NamedVars::VarKey<HDInterfaceType> kHDInterfaceType;
extern const NamedVars::VarKey<uint32_t> kHDInterfaceHost;
extern const NamedVars::VarKey<uint32_t> kHDInterfaceBus;
extern const NamedVars::VarKey<uint32_t> kHDInterfaceTarget;
extern const NamedVars::VarKey<std::string> kModel;
extern const NamedVars::VarKey<std::u16string> kPhysicalName;
extern const NamedVars::VarKey<int32_t> kMajor;
extern const NamedVars::VarKey<int32_t> kMinor;
extern const NamedVars::VarKey<uint32_t> kDiskOrderNumber;
extern const NamedVars::VarKey<bool> kInitialized;
// The MBR signature as unsigned decimal digits (ToStringULong / ParseDecimal).
extern const NamedVars::VarKey<std::string> kSignature;
extern const NamedVars::VarKey<Common::GuidTemplate<true>> kGptSignature;
extern const NamedVars::VarKey<ULong32> kNTSerial;
extern const NamedVars::VarKey<bool> kDoNotFixSignature;
extern const NamedVars::VarKey<bool> kDiskOffline;
extern const NamedVars::VarKey<bool> kDiskRemovableMedia;
}  // namespace DiskKeys

// Read by the operations that open the local or a foreign computer.
namespace ComputerOpenKeys {
extern const NamedVars::VarKey<int32_t> kDeviceOrderNumber;
}  // namespace ComputerOpenKeys

// Properties of a platform volume.
namespace VolumeKeys {
extern const NamedVars::VarKey<bool> kNoPlatformLock;
extern const NamedVars::VarKey<std::string> kDescription;
extern const NamedVars::VarKey<std::u16string> kPhysicalName;
}  // namespace VolumeKeys

// Keys that every including source file builds for itself; copies with one
// text name one variable, since a bag is keyed by the text alone.
namespace HeaderKeys {
static const NamedVars::VarKey<std::u16string> kPath("Path");
// Start and size of a portion before and after a change.
static const NamedVars::VarKey<uint64_t> kOldStart("OldStart");
static const NamedVars::VarKey<uint64_t> kOldSize("OldSize");
static const NamedVars::VarKey<uint64_t> kNewStart("NewStart");
static const NamedVars::VarKey<uint64_t> kNewSize("NewSize");
// File-level copy requests of the merge and the file mover.
static const NamedVars::VarKey<std::list<Files::CopyQuery>> kCopyQueryList("CopyQueryList");
// What the copy-volume and copy-disk operations hand to their algorithms.
static const NamedVars::VarKey<std::list<DiskSpace>> kFilteredNewSpacePool("FilteredNewSpacePool");
static const NamedVars::VarKey<std::list<DiskSpace>> kRemaindSpacePool("RemaindSpacePool");
static const NamedVars::VarKey<Operations::LocationInfo> kPredictedLocationInfo("PredictedLocationInfo");
static const NamedVars::VarKey<bool> kIsCopyDiskOperation("IsCopyDiskOperation");
}  // namespace HeaderKeys

// The description of a dynamic-disk or md volume for the RAID volume I/O.
namespace DM {
namespace Keys {
extern const NamedVars::VarKey<PlexType> kPlexTypeName;
extern const NamedVars::VarKey<LayoutType> kLayoutName;
extern const NamedVars::VarKey<uint32_t> kChunkSize;
extern const NamedVars::VarKey<bool> kComposite;
extern const NamedVars::VarKey<PlexStatus> kPlexStatus;
extern const NamedVars::VarKey<VolumeStatus> kVolumeStatus;
// Unlike a disk device's "SectorSize", this one is 64-bit.
extern const NamedVars::VarKey<uint64_t> kSectorSize;
}  // namespace Keys
}  // namespace DM

// The fields of an Apple partition-map entry, parameters of the Apple driver.
namespace ApplePT {
namespace Keys {
extern const NamedVars::VarKey<uint64_t> kStart;
extern const NamedVars::VarKey<ApplePartitionType> kPartitionType;
extern const NamedVars::VarKey<std::string> kFriendlyName;
extern const NamedVars::VarKey<uint32_t> kNumberInOrder;
extern const NamedVars::VarKey<ULong32> kAttributes;
}  // namespace Keys
}  // namespace ApplePT

namespace OSKeys {
// A computer property: where its online operating system lives.
extern const NamedVars::VarKey<OSLocation> kOnlineOSLocation;
// Parameters of the detect-operating-systems operation.
extern const NamedVars::VarKey<OSLocation> kOperatingSystemLocation;
extern const NamedVars::VarKey<std::list<OSLocation>> kOperatingSystemLocationList;
}  // namespace OSKeys

// The alignment policies a scheme driver applies to new or moved partitions.
namespace AlignmentKeys {
using FactoryRef = WiseObject<PSAlignerFactory, Nolockable>;
extern const NamedVars::VarKey<FactoryRef> kOSRecommendedAlignmentFactory;
extern const NamedVars::VarKey<FactoryRef> kOnlineOSRecommendedAlignmentFactory;
extern const NamedVars::VarKey<FactoryRef> kForcedAlignmentFactory;
}  // namespace AlignmentKeys

// Parameters of the backup and archive-opening operations. The reader and
// builder pointers are never owned by the bag.
namespace BackupKeys {
extern const NamedVars::VarKey<BackupImageReader*> kBackupImageReader;
extern const NamedVars::VarKey<BackupImageBuilder*> kBackupImageBuilder;
extern const NamedVars::VarKey<bool> kSectorBySector;
extern const NamedVars::VarKey<bool> kArchiveExcludeQVK;
extern const NamedVars::VarKey<std::set<ObjectHandle>> kBackupExcludeSet;
// Secret: no trace or log line shows its value. The command text keeps it,
// since replaying a backup needs the password.
extern const NamedVars::VarKey<std::string> kBackupPassword;
}  // namespace BackupKeys

// The id/handle pairs that name an engine object in a bag: the engine-wide
// keys under the names the object services use.
namespace ObjectKeys {
inline const NamedVars::VarKey<InternalID>& kComputerID = EngineKeys::ComputerID;
inline const NamedVars::VarKey<ObjectHandle>& kComputerHandle = EngineKeys::ComputerHandle;
inline const NamedVars::VarKey<InternalID>& kGroupID = EngineKeys::GroupID;
inline const NamedVars::VarKey<ObjectHandle>& kGroupHandle = EngineKeys::GroupHandle;
inline const NamedVars::VarKey<InternalID>& kPortionID = EngineKeys::PortionID;
inline const NamedVars::VarKey<ObjectHandle>& kPortionHandle = EngineKeys::PortionHandle;
inline const NamedVars::VarKey<InternalID>& kOperatingSystemID = EngineKeys::OperatingSystemID;
inline const NamedVars::VarKey<ObjectHandle>& kOperatingSystemHandle = EngineKeys::OperatingSystemHandle;
}  // namespace ObjectKeys

// Stores a handle and the id it stands for (0 for the empty handle), id
// first. A read-only variable under either key keeps its value; the second
// store is made all the same.
void SetHandleVars(NamedVars::VarContainer& bag, const NamedVars::VarKey<InternalID>& idKey,
                   const NamedVars::VarKey<ObjectHandle>& handleKey, const ObjectHandle& handle);

// Stores the object's id (drawn now when it has none) and its handle (the
// registry registers the object on first use) under the two keys, with the
// same tolerance of read-only variables. Any engine object with GetId and
// GetHandle.
template <class EngineObject>
void SetObjectVars(NamedVars::VarContainer& bag, const NamedVars::VarKey<InternalID>& idKey,
                   const NamedVars::VarKey<ObjectHandle>& handleKey, const EngineObject& object) {
  bag.Set(idKey, object.GetId());  // a read-only variable's refusal is dropped
  bag.Set(handleKey, object.GetHandle());
}

template <class EngineObject>
void SetComputerVars(NamedVars::VarContainer& bag, const EngineObject& computer) {
  SetObjectVars(bag, ObjectKeys::kComputerID, ObjectKeys::kComputerHandle, computer);
}
template <class EngineObject>
void SetGroupVars(NamedVars::VarContainer& bag, const EngineObject& group) {
  SetObjectVars(bag, ObjectKeys::kGroupID, ObjectKeys::kGroupHandle, group);
}
template <class EngineObject>
void SetPortionVars(NamedVars::VarContainer& bag, const EngineObject& portion) {
  SetObjectVars(bag, ObjectKeys::kPortionID, ObjectKeys::kPortionHandle, portion);
}
template <class EngineObject>
void SetOperatingSystemVars(NamedVars::VarContainer& bag, const EngineObject& system) {
  SetObjectVars(bag, ObjectKeys::kOperatingSystemID, ObjectKeys::kOperatingSystemHandle, system);
}

// The value of a text of decimal digits in unsigned 32-bit arithmetic
// (overflow wraps). The empty text, and any text holding something other
// than '0' to '9', reads as 0. Readers of "Signature" use it; writers use
// ToStringULong (value_text.h).
uint32_t ParseDecimal(const std::string& text);

// A bag as one line of diagnostic text, "name=value" per variable in name
// order, joined by ", ". Values of secret names are shown as "(hidden)";
// values of types without a text form as their type's name in angle
// brackets. Every trace or log line that shows a bag goes through here.
std::string VarsToLogText(const NamedVars::VarContainer& bag);

}  // namespace Fdisk
