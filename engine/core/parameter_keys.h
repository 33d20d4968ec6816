#pragma once
// The parameter keys that the engine's operations, the scheme drivers, the
// file-system layer, the facade codecs and the API commands share: one
// definition per text, so that whoever writes a variable and whoever reads
// it (also back from a command text) agree on its value type. Every key has
// mode 0. A text that two groups share ("Start", "Type") is two constants of
// one value type, which address the same variable.
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "common/guid.h"
#include "component/mount_point.h"
#include "engine/core/analysis_values.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/engine_keys.h"
#include "engine/core/object_refs.h"
#include "engine/model/location.h"
#include "engine/operations/copy_values.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "engine/schemes/mbr/mbr_hidden_mode.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_type.h"

class ResizerCallback;

namespace Fdisk {

class ForeignComputerReader;

// A file-system kind number (the values of FsTypes). Its own type in a bag,
// so that "FSType" is never read as a plain number.
enum fs_type : uint32_t {};

// File-system and format parameters.
namespace FsKeys {
extern const NamedVars::VarKey<bool> FormatEnable64KClusters;
extern const NamedVars::VarKey<ULong32> FormatFSOptionsMask;
extern const NamedVars::VarKey<bool> FormatDisableFitting;
extern const NamedVars::VarKey<bool> FormatMinimizeSize;
extern const NamedVars::VarKey<bool> FormatNewSerialNumber;
extern const NamedVars::VarKey<ULong32> FormatExtPartitionStart;
extern const NamedVars::VarKey<bool> FormatDoNotFixGeometry;
extern const NamedVars::VarKey<std::u16string> FormatMergeDirName;
extern const NamedVars::VarKey<::ResizerCallback*> FormatCallback;
extern const NamedVars::VarKey<fs_type> FSType;
extern const NamedVars::VarKey<uint64_t> FSSize;
extern const NamedVars::VarKey<ULong32> Error;
extern const NamedVars::VarKey<ULong32> BlockSize;
extern const NamedVars::VarKey<ULong32> BlockCount;
extern const NamedVars::VarKey<ULong32> FreeBlockCount;
extern const NamedVars::VarKey<ULong32> ReservedSectors;
extern const NamedVars::VarKey<ULong32> FSOptions;
extern const NamedVars::VarKey<ULong32> FATSize;
extern const NamedVars::VarKey<unsigned char> FATCount;
extern const NamedVars::VarKey<ULong32> RootSize;
extern const NamedVars::VarKey<ULong32> UsedRootEntries;
extern const NamedVars::VarKey<ULong32> InodeSize;
extern const NamedVars::VarKey<ULong32> InodeCount;
extern const NamedVars::VarKey<ULong32> BytesPerInode;
extern const NamedVars::VarKey<std::u16string> VolumeLabel;
extern const NamedVars::VarKey<std::string> SerialNumber;
extern const NamedVars::VarKey<uint64_t> WriteCounter;
extern const NamedVars::VarKey<bool> UsefulInformation;
extern const NamedVars::VarKey<uint64_t> BadBlockCount;
extern const NamedVars::VarKey<uint64_t> FreeInodeCount;
extern const NamedVars::VarKey<uint64_t> FilesCount;
extern const NamedVars::VarKey<uint64_t> DirectoriesCount;
extern const NamedVars::VarKey<uint64_t> HardLinkCount;
extern const NamedVars::VarKey<uint64_t> SymLinkCount;
extern const NamedVars::VarKey<uint64_t> BlockDeviceCount;
extern const NamedVars::VarKey<uint64_t> CharDeviceCount;
extern const NamedVars::VarKey<uint64_t> SocketCount;
extern const NamedVars::VarKey<uint64_t> FifoCount;
extern const NamedVars::VarKey<uint64_t> JournalSize;
extern const NamedVars::VarKey<uint64_t> SafeShrinkSize;
// Where a resize reads its source and puts its target, in sectors.
extern const NamedVars::VarKey<uint64_t> OldStart;
extern const NamedVars::VarKey<uint64_t> OldSize;
extern const NamedVars::VarKey<uint64_t> NewStart;
extern const NamedVars::VarKey<uint64_t> NewSize;
}  // namespace FsKeys

// The entry of a GUID partition table.
namespace GptKeys {
extern const NamedVars::VarKey<uint64_t> Start;
extern const NamedVars::VarKey<Common::Guid> PartitionType;
extern const NamedVars::VarKey<Common::Guid> PartitionId;
extern const NamedVars::VarKey<std::u16string> FriendlyName;
extern const NamedVars::VarKey<Gpt::Attributes> Attributes;
extern const NamedVars::VarKey<bool> GptProtocolVersion1;
extern const NamedVars::VarKey<bool> CreateMsReserved;
extern const NamedVars::VarKey<bool> RetainPortion;
}  // namespace GptKeys

// Volume requests of the dynamic-disk driver.
namespace LdmKeys {
extern const NamedVars::VarKey<LdmVolType> VolumeType;
extern const NamedVars::VarKey<ULong32> NumberOfMirrors;
extern const NamedVars::VarKey<ULong32> StripeSize;
extern const NamedVars::VarKey<ULong32> Type;
extern const NamedVars::VarKey<std::deque<LdmOpRequest>> OpRequest;
extern const NamedVars::VarKey<std::string> DriveHint;
extern const NamedVars::VarKey<bool> BreakMirror;
extern const NamedVars::VarKey<bool> AddMirror;
extern const NamedVars::VarKey<bool> RemoveMirror;
extern const NamedVars::VarKey<bool> ReplaceColumn;
extern const NamedVars::VarKey<ULong32> PlexIndex;
extern const NamedVars::VarKey<ULong32> StripeIndex;
extern const NamedVars::VarKey<bool> ModifyVolumeType;
extern const NamedVars::VarKey<bool> ReactivateVolume;
extern const NamedVars::VarKey<bool> AutomaticLayout;
extern const NamedVars::VarKey<ULong32> AutoStrategy;
extern const NamedVars::VarKey<bool> AutomaticAlign;
extern const NamedVars::VarKey<bool> ImportForeign;
extern const NamedVars::VarKey<bool> SystemVolume;
extern const NamedVars::VarKey<bool> BootVolume;
extern const NamedVars::VarKey<Common::Guid> GroupGuid;
extern const NamedVars::VarKey<Common::Guid> VolumeGuid;
extern const NamedVars::VarKey<std::deque<LdmOpRequest2>> OpRequest2;
extern const NamedVars::VarKey<PS::LdmLocation::GroupInfo> LdmGroupInfo;
extern const NamedVars::VarKey<bool> StrictlyAsWindows;
extern const NamedVars::VarKey<bool> WindowsLdm;
extern const NamedVars::VarKey<bool> InitWindowsLdm;
extern const NamedVars::VarKey<bool> WindowsVds;
extern const NamedVars::VarKey<bool> InitWindowsVds;
extern const NamedVars::VarKey<bool> RemoveCleanup;
extern const NamedVars::VarKey<bool> ForceRawLdm;
extern const NamedVars::VarKey<bool> ForceWinLdm;
extern const NamedVars::VarKey<bool> ForceVdsLdm;
extern const NamedVars::VarKey<bool> ForceInitWinLdm;
extern const NamedVars::VarKey<bool> ForceInitVdsLdm;
extern const NamedVars::VarKey<ULong32> portion;
extern const NamedVars::VarKey<int32_t> LdmOperationWay;
// Nothing reads it; a GUID like the group's and the volume's.
extern const NamedVars::VarKey<Common::Guid> LdmLuid;
}  // namespace LdmKeys

// The entry of an MBR or extended partition table, the flags shared with
// the other schemes, and alignment.
namespace MbrKeys {
extern const NamedVars::VarKey<uint64_t> Start;
extern const NamedVars::VarKey<ULong32> Type;
extern const NamedVars::VarKey<bool> PrimaryFlag;
extern const NamedVars::VarKey<bool> ActiveFlag;
extern const NamedVars::VarKey<Mbr::HiddenMode> HiddenFlag;
extern const NamedVars::VarKey<bool> BeginAligned;
extern const NamedVars::VarKey<bool> Align;
extern const NamedVars::VarKey<bool> MbrProtocolVersion1;
extern const NamedVars::VarKey<int32_t> SlotIndex;
extern const NamedVars::VarKey<bool> AlignExtendedTables;
}  // namespace MbrKeys

// Parameters that many operations share.
namespace OperationKeys {
extern const NamedVars::VarKey<NamedVars::VarContainer> Source;
extern const NamedVars::VarKey<uint32_t> DiskSectorSize;
extern const NamedVars::VarKey<uint64_t> Size;
extern const NamedVars::VarKey<int32_t> CheckType;
extern const NamedVars::VarKey<bool> HideVolume;
extern const NamedVars::VarKey<int32_t> WipeCycles;
extern const NamedVars::VarKey<bool> ForceExactlyCopy;
extern const NamedVars::VarKey<bool> AutomaticCopy;
extern const NamedVars::VarKey<bool> ProportionalCopy;
extern const NamedVars::VarKey<bool> NoStretch;
extern const NamedVars::VarKey<double> FreeSpaceDivisionRatio;
extern const NamedVars::VarKey<std::list<CopyFileQuery>> CopyFileQueryList;
extern const NamedVars::VarKey<std::u16string> MergeDirectoryPath;
extern const NamedVars::VarKey<bool> UsingMultiVolumeSnapshot;
extern const NamedVars::VarKey<bool> NoCreateVolume;
extern const NamedVars::VarKey<bool> CreateQVK;
extern const NamedVars::VarKey<char> SetLetter;
extern const NamedVars::VarKey<std::set<MountPoint>> SetMountPoints;
extern const NamedVars::VarKey<MountPoint> AddMountPoint;
extern const NamedVars::VarKey<MountPoint> RemoveMountPoint;
extern const NamedVars::VarKey<uint32_t> CallbackID;
extern const NamedVars::VarKey<std::set<std::u16string>> IgnoreList;
extern const NamedVars::VarKey<bool volatile*> CancelFlag;
extern const NamedVars::VarKey<uint32_t> PSTypeMask;
extern const NamedVars::VarKey<FixHDDSignature::ID> FixHDDSignature;
extern const NamedVars::VarKey<InternalID> BootPortionID;
extern const NamedVars::VarKey<InternalID> SystemPortionID;
extern const NamedVars::VarKey<std::shared_ptr<Fdisk::ForeignComputerReader>> ForeignComputerReader;
extern const NamedVars::VarKey<std::set<AnalyzeRequest>> AnalyzeRequestList;
extern const NamedVars::VarKey<NamedVars::VarContainer> AnalyzeResult;
extern const NamedVars::VarKey<WiseObject<AnalyzeCache, Nolockable>> AnalyzeCache;
extern const NamedVars::VarKey<bool> PreservePortionSize;
}  // namespace OperationKeys

// The findings of an operation's probe, carried inside "AnalyzeResult".
namespace AnalyzeParameterKeys {
extern const NamedVars::VarKey<AnalyzeParameters::SizeRange> AnalysisSize;
extern const NamedVars::VarKey<std::set<DeviceSectorRange>> AnalysisPlacement;
extern const NamedVars::VarKey<std::list<AnalyzeParameters::FileSystemInfo>> AnalysisFileSystemRestrictions;
extern const NamedVars::VarKey<AnalyzeParameters::PrimaryLogicalRestrictions> AnalysisPrimaryLogicalRestrictions;
extern const NamedVars::VarKey<AnalyzeParameters::SizeRange> AnalysisSpacePerINodeRestrictions;
extern const NamedVars::VarKey<bool> AnalysisDiskCopyMethodAsIs;
}  // namespace AnalyzeParameterKeys

// The two names the facade's codecs add: a single scheme kind, and whether
// a disk is to be online.
namespace FacadeKeys {
using EngineKeys::PSType;
using EngineKeys::DiskOnlineStatus;
}  // namespace FacadeKeys

}  // namespace Fdisk
