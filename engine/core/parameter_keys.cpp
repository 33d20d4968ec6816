#include "engine/core/parameter_keys.h"

namespace Fdisk {

namespace FsKeys {
const NamedVars::VarKey<bool> FormatEnable64KClusters("FormatEnable64KClusters");
const NamedVars::VarKey<ULong32> FormatFSOptionsMask("FormatFSOptionsMask");
const NamedVars::VarKey<bool> FormatDisableFitting("FormatDisableFitting");
const NamedVars::VarKey<bool> FormatMinimizeSize("FormatMinimizeSize");
const NamedVars::VarKey<bool> FormatNewSerialNumber("FormatNewSerialNumber");
const NamedVars::VarKey<ULong32> FormatExtPartitionStart("FormatExtPartitionStart");
const NamedVars::VarKey<bool> FormatDoNotFixGeometry("FormatDoNotFixGeometry");
const NamedVars::VarKey<std::u16string> FormatMergeDirName("FormatMergeDirName");
const NamedVars::VarKey<::ResizerCallback*> FormatCallback("FormatCallback");
const NamedVars::VarKey<fs_type> FSType("FSType");
const NamedVars::VarKey<uint64_t> FSSize("FSSize");
const NamedVars::VarKey<ULong32> Error("Error");
const NamedVars::VarKey<ULong32> BlockSize("BlockSize");
const NamedVars::VarKey<ULong32> BlockCount("BlockCount");
const NamedVars::VarKey<ULong32> FreeBlockCount("FreeBlockCount");
const NamedVars::VarKey<ULong32> ReservedSectors("ReservedSectors");
const NamedVars::VarKey<ULong32> FSOptions("FSOptions");
const NamedVars::VarKey<ULong32> FATSize("FATSize");
const NamedVars::VarKey<unsigned char> FATCount("FATCount");
const NamedVars::VarKey<ULong32> RootSize("RootSize");
const NamedVars::VarKey<ULong32> UsedRootEntries("UsedRootEntries");
const NamedVars::VarKey<ULong32> InodeSize("InodeSize");
const NamedVars::VarKey<ULong32> InodeCount("InodeCount");
const NamedVars::VarKey<ULong32> BytesPerInode("BytesPerInode");
const NamedVars::VarKey<std::u16string> VolumeLabel("VolumeLabel");
const NamedVars::VarKey<std::string> SerialNumber("SerialNumber");
const NamedVars::VarKey<uint64_t> WriteCounter("WriteCounter");
const NamedVars::VarKey<bool> UsefulInformation("UsefulInformation");
const NamedVars::VarKey<uint64_t> BadBlockCount("BadBlockCount");
const NamedVars::VarKey<uint64_t> FreeInodeCount("FreeInodeCount");
const NamedVars::VarKey<uint64_t> FilesCount("FilesCount");
const NamedVars::VarKey<uint64_t> DirectoriesCount("DirectoriesCount");
const NamedVars::VarKey<uint64_t> HardLinkCount("HardLinkCount");
const NamedVars::VarKey<uint64_t> SymLinkCount("SymLinkCount");
const NamedVars::VarKey<uint64_t> BlockDeviceCount("BlockDeviceCount");
const NamedVars::VarKey<uint64_t> CharDeviceCount("CharDeviceCount");
const NamedVars::VarKey<uint64_t> SocketCount("SocketCount");
const NamedVars::VarKey<uint64_t> FifoCount("FifoCount");
const NamedVars::VarKey<uint64_t> JournalSize("JournalSize");
const NamedVars::VarKey<uint64_t> SafeShrinkSize("SafeShrinkSize");
const NamedVars::VarKey<uint64_t> OldStart("OldStart");
const NamedVars::VarKey<uint64_t> OldSize("OldSize");
const NamedVars::VarKey<uint64_t> NewStart("NewStart");
const NamedVars::VarKey<uint64_t> NewSize("NewSize");
}  // namespace FsKeys

namespace GptKeys {
const NamedVars::VarKey<uint64_t> Start("Start");
const NamedVars::VarKey<Common::Guid> PartitionType("PartitionType");
const NamedVars::VarKey<Common::Guid> PartitionId("PartitionId");
const NamedVars::VarKey<std::u16string> FriendlyName("FriendlyName");
const NamedVars::VarKey<Gpt::Attributes> Attributes("Attributes");
const NamedVars::VarKey<bool> GptProtocolVersion1("GptProtocolVersion1");
const NamedVars::VarKey<bool> CreateMsReserved("CreateMsReserved");
const NamedVars::VarKey<bool> RetainPortion("RetainPortion");
}  // namespace GptKeys

namespace LdmKeys {
const NamedVars::VarKey<LdmVolType> VolumeType("VolumeType");
const NamedVars::VarKey<ULong32> NumberOfMirrors("NumberOfMirrors");
const NamedVars::VarKey<ULong32> StripeSize("StripeSize");
const NamedVars::VarKey<ULong32> Type("Type");
const NamedVars::VarKey<std::deque<LdmOpRequest>> OpRequest("OpRequest");
const NamedVars::VarKey<std::string> DriveHint("DriveHint");
const NamedVars::VarKey<bool> BreakMirror("BreakMirror");
const NamedVars::VarKey<bool> AddMirror("AddMirror");
const NamedVars::VarKey<bool> RemoveMirror("RemoveMirror");
const NamedVars::VarKey<bool> ReplaceColumn("ReplaceColumn");
const NamedVars::VarKey<ULong32> PlexIndex("PlexIndex");
const NamedVars::VarKey<ULong32> StripeIndex("StripeIndex");
const NamedVars::VarKey<bool> ModifyVolumeType("ModifyVolumeType");
const NamedVars::VarKey<bool> ReactivateVolume("ReactivateVolume");
const NamedVars::VarKey<bool> AutomaticLayout("AutomaticLayout");
const NamedVars::VarKey<ULong32> AutoStrategy("AutoStrategy");
const NamedVars::VarKey<bool> AutomaticAlign("AutomaticAlign");
const NamedVars::VarKey<bool> ImportForeign("ImportForeign");
const NamedVars::VarKey<bool> SystemVolume("SystemVolume");
const NamedVars::VarKey<bool> BootVolume("BootVolume");
const NamedVars::VarKey<Common::Guid> GroupGuid("GroupGuid");
const NamedVars::VarKey<Common::Guid> VolumeGuid("VolumeGuid");
const NamedVars::VarKey<std::deque<LdmOpRequest2>> OpRequest2("OpRequest2");
const NamedVars::VarKey<PS::LdmLocation::GroupInfo> LdmGroupInfo("LdmGroupInfo");
const NamedVars::VarKey<bool> StrictlyAsWindows("StrictlyAsWindows");
const NamedVars::VarKey<bool> WindowsLdm("WindowsLdm");
const NamedVars::VarKey<bool> InitWindowsLdm("InitWindowsLdm");
const NamedVars::VarKey<bool> WindowsVds("WindowsVds");
const NamedVars::VarKey<bool> InitWindowsVds("InitWindowsVds");
const NamedVars::VarKey<bool> RemoveCleanup("RemoveCleanup");
const NamedVars::VarKey<bool> ForceRawLdm("ForceRawLdm");
const NamedVars::VarKey<bool> ForceWinLdm("ForceWinLdm");
const NamedVars::VarKey<bool> ForceVdsLdm("ForceVdsLdm");
const NamedVars::VarKey<bool> ForceInitWinLdm("ForceInitWinLdm");
const NamedVars::VarKey<bool> ForceInitVdsLdm("ForceInitVdsLdm");
const NamedVars::VarKey<ULong32> portion("portion");
const NamedVars::VarKey<int32_t> LdmOperationWay("LdmOperationWay");
const NamedVars::VarKey<Common::Guid> LdmLuid("LdmLuid");
}  // namespace LdmKeys

namespace MbrKeys {
const NamedVars::VarKey<uint64_t> Start("Start");
const NamedVars::VarKey<ULong32> Type("Type");
const NamedVars::VarKey<bool> PrimaryFlag("PrimaryFlag");
const NamedVars::VarKey<bool> ActiveFlag("ActiveFlag");
const NamedVars::VarKey<Mbr::HiddenMode> HiddenFlag("HiddenFlag");
const NamedVars::VarKey<bool> BeginAligned("BeginAligned");
const NamedVars::VarKey<bool> Align("Align");
const NamedVars::VarKey<bool> MbrProtocolVersion1("MbrProtocolVersion1");
const NamedVars::VarKey<int32_t> SlotIndex("SlotIndex");
const NamedVars::VarKey<bool> AlignExtendedTables("AlignExtendedTables");
}  // namespace MbrKeys

namespace OperationKeys {
const NamedVars::VarKey<NamedVars::VarContainer> Source("Source");
const NamedVars::VarKey<uint32_t> DiskSectorSize("DiskSectorSize");
const NamedVars::VarKey<uint64_t> Size("Size");
const NamedVars::VarKey<int32_t> CheckType("CheckType");
const NamedVars::VarKey<bool> HideVolume("HideVolume");
const NamedVars::VarKey<int32_t> WipeCycles("WipeCycles");
const NamedVars::VarKey<bool> ForceExactlyCopy("ForceExactlyCopy");
const NamedVars::VarKey<bool> AutomaticCopy("AutomaticCopy");
const NamedVars::VarKey<bool> ProportionalCopy("ProportionalCopy");
const NamedVars::VarKey<bool> NoStretch("NoStretch");
const NamedVars::VarKey<double> FreeSpaceDivisionRatio("FreeSpaceDivisionRatio");
const NamedVars::VarKey<std::list<CopyFileQuery>> CopyFileQueryList("CopyFileQueryList");
const NamedVars::VarKey<std::u16string> MergeDirectoryPath("MergeDirectoryPath");
const NamedVars::VarKey<bool> UsingMultiVolumeSnapshot("UsingMultiVolumeSnapshot");
const NamedVars::VarKey<bool> NoCreateVolume("NoCreateVolume");
const NamedVars::VarKey<bool> CreateQVK("CreateQVK");
const NamedVars::VarKey<char> SetLetter("SetLetter");
const NamedVars::VarKey<std::set<MountPoint>> SetMountPoints("SetMountPoints");
const NamedVars::VarKey<MountPoint> AddMountPoint("AddMountPoint");
const NamedVars::VarKey<MountPoint> RemoveMountPoint("RemoveMountPoint");
const NamedVars::VarKey<uint32_t> CallbackID("CallbackID");
const NamedVars::VarKey<std::set<std::u16string>> IgnoreList("IgnoreList");
const NamedVars::VarKey<bool volatile*> CancelFlag("CancelFlag");
const NamedVars::VarKey<uint32_t> PSTypeMask("PSTypeMask");
const NamedVars::VarKey<Fdisk::FixHDDSignature::ID> FixHDDSignature("FixHDDSignature");
const NamedVars::VarKey<InternalID> BootPortionID("BootPortionID");
const NamedVars::VarKey<InternalID> SystemPortionID("SystemPortionID");
const NamedVars::VarKey<std::shared_ptr<Fdisk::ForeignComputerReader>> ForeignComputerReader("ForeignComputerReader");
const NamedVars::VarKey<std::set<AnalyzeRequest>> AnalyzeRequestList("AnalyzeRequestList");
const NamedVars::VarKey<NamedVars::VarContainer> AnalyzeResult("AnalyzeResult");
const NamedVars::VarKey<WiseObject<Fdisk::AnalyzeCache, Nolockable>> AnalyzeCache("AnalyzeCache");
const NamedVars::VarKey<bool> PreservePortionSize("PreservePortionSize");
}  // namespace OperationKeys

namespace AnalyzeParameterKeys {
const NamedVars::VarKey<AnalyzeParameters::SizeRange> AnalysisSize("AnalysisSize");
const NamedVars::VarKey<std::set<DeviceSectorRange>> AnalysisPlacement("AnalysisPlacement");
const NamedVars::VarKey<std::list<AnalyzeParameters::FileSystemInfo>> AnalysisFileSystemRestrictions("AnalysisFileSystemRestrictions");
const NamedVars::VarKey<AnalyzeParameters::PrimaryLogicalRestrictions> AnalysisPrimaryLogicalRestrictions("AnalysisPrimaryLogicalRestrictions");
const NamedVars::VarKey<AnalyzeParameters::SizeRange> AnalysisSpacePerINodeRestrictions("AnalysisSpacePerINodeRestrictions");
const NamedVars::VarKey<bool> AnalysisDiskCopyMethodAsIs("AnalysisDiskCopyMethodAsIs");
}  // namespace AnalyzeParameterKeys

}  // namespace Fdisk
