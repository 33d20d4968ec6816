#pragma once
// What a requested operation allows, as the host asks for it: one analysis
// class per operation kind that has one. The host marks each facet it wants
// by sending it present; facets sent absent stay absent.
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "component/packets/fs_information.h"
#include "component/packets/packet_enums.h"

namespace DiskManagementEx {

struct Analysis {
  explicit Analysis(OperationCode code) : Opcode(code) {}
  virtual ~Analysis() = default;
  OperationCode Opcode;
};

#define CORVANE_ANALYSIS_CLASS(Name, Base, Code) \
  struct Name : Base {                           \
    Name() : Base(Code) {}                       \
  };

CORVANE_ANALYSIS_CLASS(DeleteVolumeAnalysis, Analysis, OPERATION_DELETE_VOLUME)
CORVANE_ANALYSIS_CLASS(ConvertDiskAnalysis, Analysis, OPERATION_CONVERT_DISK)
CORVANE_ANALYSIS_CLASS(MigrateDisksAnalysis, Analysis, OPERATION_MIGRATE_DISKS)
CORVANE_ANALYSIS_CLASS(ConfigureOperatingSystemAnalysis, Analysis, OPERATION_CONFIGURE_OPERATING_SYSTEM)
CORVANE_ANALYSIS_CLASS(ClearDiskAnalysis, Analysis, OPERATION_CLEAR_DISK)
CORVANE_ANALYSIS_CLASS(CloseComputerAnalysis, Analysis, OPERATION_CLOSE_COMPUTER)

// No code selects it on its own.
struct OpenComputerAnalysis : Analysis {
 protected:
  explicit OpenComputerAnalysis(OperationCode code) : Analysis(code) {}
};
CORVANE_ANALYSIS_CLASS(OpenLocalComputerAnalysis, OpenComputerAnalysis, OPERATION_OPEN_LOCAL_COMPUTER)

struct CopyDiskAnalysis : Analysis {
  CopyDiskAnalysis() : Analysis(OPERATION_COPY_DISK) {}
  Optional<uint64_t> MinimumTargetDiskSize;
  Optional<std::set<AnalyseSetValue>> ProportionalCopy;
};

struct VolumeAnalysis : Analysis {
  explicit VolumeAnalysis(OperationCode code) : Analysis(code) {}
  Optional<std::set<uint8_t>> PossibleLetters;
  Optional<std::set<std::u16string>> PossibleFilesystemTypes;
  Optional<std::set<uint64_t>> PossibleBlockSizes;
  Optional<SizeRange> FileSystemSizeLimit;
  Optional<SizeRange> VolumeSizeRestrictions;
  Optional<std::vector<DiskExtent>> PossibleSpace;
  Optional<std::vector<Guid>> PossibleTargetSpaces;
  Optional<std::set<AnalyseSetValue>> IsBoot;
  Optional<std::set<AnalyseSetValue>> IsActive;
  Optional<std::set<AnalyseSetValue>> IsLogical;
  Optional<DiskManagementEx::LabelConstraints> LabelConstraints;
  Optional<std::list<BlockStats>> BlockStatsInformation;
  Optional<std::list<FileSystemInformation>> FileSystemsInformation;
  Optional<SizeRange> SpacePerINodeRestrictions;
};

CORVANE_ANALYSIS_CLASS(CreateVolumeAnalysis, VolumeAnalysis, OPERATION_CREATE_VOLUME)
CORVANE_ANALYSIS_CLASS(ChangeVolumeAnalysis, VolumeAnalysis, OPERATION_CHANGE_VOLUME)
CORVANE_ANALYSIS_CLASS(CopyVolumeAnalysis, VolumeAnalysis, OPERATION_COPY_VOLUME)
CORVANE_ANALYSIS_CLASS(MoveVolumeAnalysis, VolumeAnalysis, OPERATION_MOVE_VOLUME)
CORVANE_ANALYSIS_CLASS(FormatVolumeAnalysis, VolumeAnalysis, OPERATION_FORMAT_VOLUME)
CORVANE_ANALYSIS_CLASS(AddMirrorAnalysis, VolumeAnalysis, OPERATION_ADD_MIRROR)
CORVANE_ANALYSIS_CLASS(BreakMirrorAnalysis, VolumeAnalysis, OPERATION_BREAK_MIRROR)
CORVANE_ANALYSIS_CLASS(RemoveMirrorAnalysis, VolumeAnalysis, OPERATION_REMOVE_MIRROR)
CORVANE_ANALYSIS_CLASS(SplitVolumeAnalysis, VolumeAnalysis, OPERATION_SPLIT_VOLUME)
CORVANE_ANALYSIS_CLASS(MergeVolumesAnalysis, VolumeAnalysis, OPERATION_MERGE_VOLUMES)
CORVANE_ANALYSIS_CLASS(RepairRaidColumnAnalysis, VolumeAnalysis, OPERATION_REPAIR_COLUMN)

#undef CORVANE_ANALYSIS_CLASS

// The class an operation code selects, with its defaults; null for the codes
// without an analysis (0, 9, 19, 20, above 22).
boost::shared_ptr<Analysis> MakeAnalysis(int32_t code);

}  // namespace DiskManagementEx

CORVANE_PACKET_RECORD(DiskManagementEx::DeleteVolumeAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::ConvertDiskAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::MigrateDisksAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::ConfigureOperatingSystemAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::ClearDiskAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::CloseComputerAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::OpenLocalComputerAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::CopyDiskAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::CreateVolumeAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::ChangeVolumeAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::CopyVolumeAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::MoveVolumeAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::FormatVolumeAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::AddMirrorAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::BreakMirrorAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::RemoveMirrorAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::SplitVolumeAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::MergeVolumesAnalysis, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::RepairRaidColumnAnalysis, 0)

namespace Serialization {

// "Analysis" > "operationCode" > "impl"; an empty pointer gives an empty
// "Analysis".
void SaveAnalysis(Serializer& serializer, const boost::shared_ptr<DiskManagementEx::Analysis>& analysis);
void LoadAnalysis(Deserializer& deserializer, boost::shared_ptr<DiskManagementEx::Analysis>& analysis);

// Routine replies hold an analysis as its "Analysis" element.
template <>
struct Codec<boost::shared_ptr<DiskManagementEx::Analysis>> {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const boost::shared_ptr<DiskManagementEx::Analysis>& analysis) {
    SaveAnalysis(serializer, analysis);
  }
  static void Load(Deserializer& deserializer, boost::shared_ptr<DiskManagementEx::Analysis>& analysis) {
    LoadAnalysis(deserializer, analysis);
  }
};

}  // namespace Serialization
