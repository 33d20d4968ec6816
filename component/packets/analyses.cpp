#include "component/packets/analyses.h"

#include <algorithm>

#include "component/packets/polymorphic_records.h"

namespace Serialization {

using namespace DiskManagementEx;

namespace {

void SaveOpcodeOnly(Serializer& s, const Analysis& v) { SaveField(s, "Opcode", v.Opcode); }

// Fields 12 to 15 arrived in later versions; a class's own first version
// raises the floor of every field.
void LoadVolumeAnalysis(Deserializer& d, VolumeAnalysis& v, uint64_t classFirst) {
  const uint64_t base = classFirst;
  detail::LoadOwnOpcode(d, v.Opcode, base);
  LoadField(d, "PossibleLetters", v.PossibleLetters, base);
  LoadField(d, "PossibleFilesystemTypes", v.PossibleFilesystemTypes, base);
  LoadField(d, "PossibleBlockSizes", v.PossibleBlockSizes, base);
  LoadField(d, "FileSystemSizeLimit", v.FileSystemSizeLimit, base);
  LoadField(d, "PossibleSpace", v.PossibleSpace, base);
  LoadField(d, "PossibleTargetSpaces", v.PossibleTargetSpaces, base);
  LoadField(d, "IsBoot", v.IsBoot, base);
  LoadField(d, "IsActive", v.IsActive, base);
  LoadField(d, "IsLogical", v.IsLogical, base);
  LoadField(d, "LabelConstraints", v.LabelConstraints, base);
  LoadField(d, "BlockStatsInformation", v.BlockStatsInformation, std::max<uint64_t>(base, 3));
  LoadField(d, "VolumeSizeRestrictions", v.VolumeSizeRestrictions, std::max<uint64_t>(base, 4));
  LoadField(d, "FileSystemsInformation", v.FileSystemsInformation, std::max<uint64_t>(base, 4));
  LoadField(d, "SpacePerINodeRestrictions", v.SpacePerINodeRestrictions, std::max<uint64_t>(base, 5));
}

// "VolumeSizeRestrictions" travels thirteenth although it is the fifth field.
void SaveVolumeAnalysis(Serializer& s, const VolumeAnalysis& v) {
  SaveField(s, "Opcode", v.Opcode);
  SaveField(s, "PossibleLetters", v.PossibleLetters);
  SaveField(s, "PossibleFilesystemTypes", v.PossibleFilesystemTypes);
  SaveField(s, "PossibleBlockSizes", v.PossibleBlockSizes);
  SaveField(s, "FileSystemSizeLimit", v.FileSystemSizeLimit);
  SaveField(s, "PossibleSpace", v.PossibleSpace);
  SaveField(s, "PossibleTargetSpaces", v.PossibleTargetSpaces);
  SaveField(s, "IsBoot", v.IsBoot);
  SaveField(s, "IsActive", v.IsActive);
  SaveField(s, "IsLogical", v.IsLogical);
  SaveField(s, "LabelConstraints", v.LabelConstraints);
  SaveField(s, "BlockStatsInformation", v.BlockStatsInformation);
  SaveField(s, "VolumeSizeRestrictions", v.VolumeSizeRestrictions);
  SaveField(s, "FileSystemsInformation", v.FileSystemsInformation);
  SaveField(s, "SpacePerINodeRestrictions", v.SpacePerINodeRestrictions);
}

}  // namespace

#define CORVANE_OPCODE_ONLY_CODEC(Type, first)                                          \
  void Codec<Type>::Save(Serializer& s, const Type& v) { SaveOpcodeOnly(s, v); }        \
  void Codec<Type>::Load(Deserializer& d, Type& v) { detail::LoadOwnOpcode(d, v.Opcode, first); }

CORVANE_OPCODE_ONLY_CODEC(DeleteVolumeAnalysis, 1)
CORVANE_OPCODE_ONLY_CODEC(ConvertDiskAnalysis, 1)
CORVANE_OPCODE_ONLY_CODEC(MigrateDisksAnalysis, 1)
CORVANE_OPCODE_ONLY_CODEC(ConfigureOperatingSystemAnalysis, 1)
CORVANE_OPCODE_ONLY_CODEC(OpenLocalComputerAnalysis, 4)
CORVANE_OPCODE_ONLY_CODEC(CloseComputerAnalysis, 4)
CORVANE_OPCODE_ONLY_CODEC(ClearDiskAnalysis, 5)
#undef CORVANE_OPCODE_ONLY_CODEC

#define CORVANE_VOLUME_ANALYSIS_CODEC(Type, first)                                        \
  void Codec<Type>::Save(Serializer& s, const Type& v) { SaveVolumeAnalysis(s, v); }      \
  void Codec<Type>::Load(Deserializer& d, Type& v) { LoadVolumeAnalysis(d, v, first); }

CORVANE_VOLUME_ANALYSIS_CODEC(CreateVolumeAnalysis, 1)
CORVANE_VOLUME_ANALYSIS_CODEC(ChangeVolumeAnalysis, 1)
CORVANE_VOLUME_ANALYSIS_CODEC(CopyVolumeAnalysis, 1)
CORVANE_VOLUME_ANALYSIS_CODEC(FormatVolumeAnalysis, 3)
CORVANE_VOLUME_ANALYSIS_CODEC(MoveVolumeAnalysis, 4)
CORVANE_VOLUME_ANALYSIS_CODEC(AddMirrorAnalysis, 4)
CORVANE_VOLUME_ANALYSIS_CODEC(BreakMirrorAnalysis, 4)
CORVANE_VOLUME_ANALYSIS_CODEC(RemoveMirrorAnalysis, 4)
CORVANE_VOLUME_ANALYSIS_CODEC(SplitVolumeAnalysis, 4)
CORVANE_VOLUME_ANALYSIS_CODEC(MergeVolumesAnalysis, 4)
CORVANE_VOLUME_ANALYSIS_CODEC(RepairRaidColumnAnalysis, 5)
#undef CORVANE_VOLUME_ANALYSIS_CODEC

void Codec<CopyDiskAnalysis>::Save(Serializer& s, const CopyDiskAnalysis& v) {
  SaveField(s, "Opcode", v.Opcode);
  SaveField(s, "MinimumTargetDiskSize", v.MinimumTargetDiskSize);
  SaveField(s, "ProportionalCopy", v.ProportionalCopy);
}
void Codec<CopyDiskAnalysis>::Load(Deserializer& d, CopyDiskAnalysis& v) {
  detail::LoadOwnOpcode(d, v.Opcode, 1);
  LoadField(d, "MinimumTargetDiskSize", v.MinimumTargetDiskSize, 5);
  LoadField(d, "ProportionalCopy", v.ProportionalCopy, 5);
}

namespace {

using AnalysisClass = detail::PolymorphicClass<Analysis>;

const AnalysisClass kAnalysisClasses[] = {
    detail::ClassEntry<Analysis, DeleteVolumeAnalysis>(OPERATION_DELETE_VOLUME),
    detail::ClassEntry<Analysis, CreateVolumeAnalysis>(OPERATION_CREATE_VOLUME),
    detail::ClassEntry<Analysis, ChangeVolumeAnalysis>(OPERATION_CHANGE_VOLUME),
    detail::ClassEntry<Analysis, CopyVolumeAnalysis>(OPERATION_COPY_VOLUME),
    detail::ClassEntry<Analysis, ConvertDiskAnalysis>(OPERATION_CONVERT_DISK),
    detail::ClassEntry<Analysis, CopyDiskAnalysis>(OPERATION_COPY_DISK),
    detail::ClassEntry<Analysis, MigrateDisksAnalysis>(OPERATION_MIGRATE_DISKS),
    detail::ClassEntry<Analysis, ConfigureOperatingSystemAnalysis>(OPERATION_CONFIGURE_OPERATING_SYSTEM),
    detail::ClassEntry<Analysis, FormatVolumeAnalysis>(OPERATION_FORMAT_VOLUME),
    detail::ClassEntry<Analysis, AddMirrorAnalysis>(OPERATION_ADD_MIRROR),
    detail::ClassEntry<Analysis, BreakMirrorAnalysis>(OPERATION_BREAK_MIRROR),
    detail::ClassEntry<Analysis, RemoveMirrorAnalysis>(OPERATION_REMOVE_MIRROR),
    detail::ClassEntry<Analysis, SplitVolumeAnalysis>(OPERATION_SPLIT_VOLUME),
    detail::ClassEntry<Analysis, MergeVolumesAnalysis>(OPERATION_MERGE_VOLUMES),
    detail::ClassEntry<Analysis, OpenLocalComputerAnalysis>(OPERATION_OPEN_LOCAL_COMPUTER),
    detail::ClassEntry<Analysis, CloseComputerAnalysis>(OPERATION_CLOSE_COMPUTER),
    detail::ClassEntry<Analysis, MoveVolumeAnalysis>(OPERATION_MOVE_VOLUME),
    detail::ClassEntry<Analysis, ClearDiskAnalysis>(OPERATION_CLEAR_DISK),
    detail::ClassEntry<Analysis, RepairRaidColumnAnalysis>(OPERATION_REPAIR_COLUMN),
};

}  // namespace

void SaveAnalysis(Serializer& serializer, const boost::shared_ptr<Analysis>& analysis) {
  detail::SavePolymorphic(serializer, "Analysis", kAnalysisClasses, analysis);
}

void LoadAnalysis(Deserializer& deserializer, boost::shared_ptr<Analysis>& analysis) {
  detail::LoadPolymorphic(deserializer, "Analysis", kAnalysisClasses, analysis);
}

}  // namespace Serialization

namespace DiskManagementEx {

boost::shared_ptr<Analysis> MakeAnalysis(int32_t code) {
  const auto* entry = Serialization::detail::FindClass(Serialization::kAnalysisClasses, code);
  return entry ? entry->make() : boost::shared_ptr<Analysis>();
}

}  // namespace DiskManagementEx
