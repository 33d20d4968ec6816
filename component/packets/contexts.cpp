#include "component/packets/contexts.h"

#include "component/packets/polymorphic_records.h"
#include "component/packets/volume_contexts.h"

namespace Serialization {

using namespace DiskManagementEx;

namespace {

// Every field of a context shares its class's first version.
template <class Io, class Record>
void OpcodeField(Io&& io, Record& v, uint64_t first) {
  if constexpr (std::is_const<Record>::value) {
    io("Opcode", v.Opcode, first);
  } else {
    detail::LoadOwnOpcode(io.deserializer, v.Opcode, first);
  }
}

// The check and defragment contexts come by their own routines, which name
// their class; their "Opcode" is read and dropped.
template <class Io, class Record>
void KeptOpcodeField(Io&& io, Record& v, uint64_t first) {
  if constexpr (std::is_const<Record>::value) {
    io("Opcode", v.Opcode, first);
  } else {
    OperationCode ignored = OperationCode(0);
    io("Opcode", ignored, first);
  }
}

template <class Io, class Record>
void DeleteVolumeFields(Io&& io, Record& v) {
  OpcodeField(io, v, 1);
  io("VolumeID", v.VolumeID, 1);
  io("WipePassCount", v.WipePassCount, 1);
}

template <class Io, class Record>
void ClearDiskFields(Io&& io, Record& v) {
  OpcodeField(io, v, 5);
  io("DiskID", v.DiskID, 5);
  io("WipePassCount", v.WipePassCount, 5);
}

template <class Io, class Record>
void ChangeDiskFields(Io&& io, Record& v) {
  OpcodeField(io, v, 2);
  io("DiskID", v.DiskID, 2);
  io("OperatingSystemID", v.OperatingSystemID, 2);
  io("DiskOnlineStatus", v.DiskOnlineStatus, 2);
}

// The one context whose "Opcode" comes last.
template <class Io, class Record>
void ConvertDiskFields(Io&& io, Record& v) {
  io("DiskID", v.DiskID, 1);
  io("PsType", v.PsType, 1);
  io("TargetGroupID", v.TargetGroupID, 1);
  io("OperatingSystemID", v.OperatingSystemID, 1);
  io("ResultGroupID", v.ResultGroupID, 1);
  OpcodeField(io, v, 1);
}

template <class Io, class Record>
void MigrateDisksFields(Io&& io, Record& v) {
  OpcodeField(io, v, 1);
  io("SourceGroupID", v.SourceGroupID, 1);
  io("SourceDisks", v.SourceDisks, 1);
  io("TargetGroupID", v.TargetGroupID, 1);
  io("ResultGroupID", v.ResultGroupID, 1);
}

template <class Io, class Record>
void ConfigureOperatingSystemFields(Io&& io, Record& v) {
  OpcodeField(io, v, 1);
  io("OperatingSystemID", v.OperatingSystemID, 1);
  io("PrimaryDynamicGroupID", v.PrimaryDynamicGroupID, 1);
}

template <class Io, class Record>
void CopyDiskFields(Io&& io, Record& v) {
  OpcodeField(io, v, 1);
  io("SourceDiskID", v.SourceDiskID, 1);
  io("DestinationDiskID", v.DestinationDiskID, 1);
  io("ProportionalCopy", v.ProportionalCopy, 1);
  io("NTSignatureMode", v.NTSignatureMode, 1);
}

template <class Io, class Record>
void OpenLocalComputerFields(Io&& io, Record& v) {
  OpcodeField(io, v, 4);
  io("ResultComputerID", v.ResultComputerID, 4);
}

template <class Io, class Record>
void CloseComputerFields(Io&& io, Record& v) {
  OpcodeField(io, v, 4);
}

template <class Io, class Record>
void CheckFileSystemFields(Io&& io, Record& v) {
  KeptOpcodeField(io, v, 4);
  io("VolumeID", v.VolumeID, 4);
  io("CheckFSMode", v.CheckFSMode, 4);
}

template <class Io, class Record>
void DefragFileSystemFields(Io&& io, Record& v) {
  KeptOpcodeField(io, v, 4);
  io("VolumeID", v.VolumeID, 4);
}

}  // namespace

#define CORVANE_CONTEXT_CODEC(Type, Fields)                                                 \
  void Codec<Type>::Save(Serializer& s, const Type& v) { Fields(FieldWriter{s}, v); }      \
  void Codec<Type>::Load(Deserializer& d, Type& v) { Fields(FieldReader{d}, v); }

CORVANE_CONTEXT_CODEC(DeleteVolumeContext, DeleteVolumeFields)
CORVANE_CONTEXT_CODEC(ClearDiskContext, ClearDiskFields)
CORVANE_CONTEXT_CODEC(ChangeDiskContext, ChangeDiskFields)
CORVANE_CONTEXT_CODEC(ConvertDiskContext, ConvertDiskFields)
CORVANE_CONTEXT_CODEC(MigrateDisksContext, MigrateDisksFields)
CORVANE_CONTEXT_CODEC(ConfigureOperatingSystemContext, ConfigureOperatingSystemFields)
CORVANE_CONTEXT_CODEC(CopyDiskContext, CopyDiskFields)
CORVANE_CONTEXT_CODEC(OpenLocalComputerContext, OpenLocalComputerFields)
CORVANE_CONTEXT_CODEC(CloseComputerContext, CloseComputerFields)
CORVANE_CONTEXT_CODEC(CheckFileSystemContext, CheckFileSystemFields)
CORVANE_CONTEXT_CODEC(DefragFileSystemContext, DefragFileSystemFields)
#undef CORVANE_CONTEXT_CODEC

namespace {

using ContextClass = detail::PolymorphicClass<Context>;

// The check and defragment contexts have no entry: their routines carry
// them by a pointer of their own class.
const ContextClass kContextClasses[] = {
    detail::ClassEntry<Context, DeleteVolumeContext>(OPERATION_DELETE_VOLUME),
    detail::ClassEntry<Context, CreateVolumeContext>(OPERATION_CREATE_VOLUME),
    detail::ClassEntry<Context, ChangeVolumeContext>(OPERATION_CHANGE_VOLUME),
    detail::ClassEntry<Context, CopyVolumeContext>(OPERATION_COPY_VOLUME),
    detail::ClassEntry<Context, ConvertDiskContext>(OPERATION_CONVERT_DISK),
    detail::ClassEntry<Context, CopyDiskContext>(OPERATION_COPY_DISK),
    detail::ClassEntry<Context, MigrateDisksContext>(OPERATION_MIGRATE_DISKS),
    detail::ClassEntry<Context, ConfigureOperatingSystemContext>(OPERATION_CONFIGURE_OPERATING_SYSTEM),
    detail::ClassEntry<Context, ChangeDiskContext>(OPERATION_CHANGE_DISK),
    detail::ClassEntry<Context, FormatVolumeContext>(OPERATION_FORMAT_VOLUME),
    detail::ClassEntry<Context, AddMirrorContext>(OPERATION_ADD_MIRROR),
    detail::ClassEntry<Context, BreakMirrorContext>(OPERATION_BREAK_MIRROR),
    detail::ClassEntry<Context, RemoveMirrorContext>(OPERATION_REMOVE_MIRROR),
    detail::ClassEntry<Context, SplitVolumeContext>(OPERATION_SPLIT_VOLUME),
    detail::ClassEntry<Context, MergeVolumesContext>(OPERATION_MERGE_VOLUMES),
    detail::ClassEntry<Context, OpenLocalComputerContext>(OPERATION_OPEN_LOCAL_COMPUTER),
    detail::ClassEntry<Context, CloseComputerContext>(OPERATION_CLOSE_COMPUTER),
    detail::ClassEntry<Context, MoveVolumeContext>(OPERATION_MOVE_VOLUME),
    detail::ClassEntry<Context, ClearDiskContext>(OPERATION_CLEAR_DISK),
    detail::ClassEntry<Context, RepairRaidColumnContext>(OPERATION_REPAIR_COLUMN),
};

}  // namespace

void SaveContext(Serializer& serializer, const boost::shared_ptr<Context>& context) {
  detail::SavePolymorphic(serializer, "Context", kContextClasses, context);
}

void LoadContext(Deserializer& deserializer, boost::shared_ptr<Context>& context) {
  detail::LoadPolymorphic(deserializer, "Context", kContextClasses, context);
}

}  // namespace Serialization

namespace DiskManagementEx {

boost::shared_ptr<Context> MakeContext(int32_t code) {
  const auto* entry = Serialization::detail::FindClass(Serialization::kContextClasses, code);
  return entry ? entry->make() : boost::shared_ptr<Context>();
}

}  // namespace DiskManagementEx
