/*
 * Saves and loads the volume operation records. One field table, run with a FieldWriter or a
 * FieldReader, keeps the order of the shared elements equal in both directions. Opcode goes before
 * the table, and a class's own fields follow it.
 */
#include "component/packets/volume_contexts.h"

#include <algorithm>

#include "component/packets/polymorphic_records.h"

namespace Serialization {

using namespace DiskManagementEx;

namespace {

// The base elements in wire order (not the declared order). `classFirst` is
// the class's own first version, the floor of every element's;
// "SectorSize" travels only for the kinds that carry it.
template <class Io, class Record>
void VolumeContextFields(Io&& io, Record& v, uint64_t classFirst, bool sectorSize) {
  // FieldWriter ignores this number, so the floors matter only on reading. With classFirst 4 the
  // base is 4, PreferableSpace gets max(4, 3) = 4 and SpacePerINode max(4, 5) = 5.
  const uint64_t base = std::max<uint64_t>(classFirst, 1);
  io("Letter", v.Letter, base);
  io("Offset", v.Offset, base);
  io("Size", v.Size, base);
  io("FileSystemType", v.FileSystemType, base);
  io("BlockSize", v.BlockSize, base);
  if (sectorSize) io("SectorSize", v.SectorSize, base);
  io("PartitionType", v.PartitionType, base);
  io("Label", v.Label, base);
  io("LayoutType", v.LayoutType, base);
  io("HumanReadableName", v.HumanReadableName, base);
  io("Primary", v.Primary, base);
  io("Active", v.Active, base);
  io("Boot", v.Boot, base);
  io("System", v.System, base);
  io("HiddenType", v.HiddenType, base);
  io("TargetSpaceId", v.TargetSpaceId, base);
  io("SourceSpaceId", v.SourceSpaceId, base);
  io("ResultPartitionId", v.ResultPartitionId, base);
  io("Space", v.Space, base);
  io("Retained", v.Retained, base);
  io("OperatingSystemID", v.OperatingSystemID, base);
  // For a class with first version 1, a version 2 record may lack this element, since 2 < 3 drops
  // the failure; at version 3 the failure is rethrown.
  io("PreferableSpace", v.PreferableSpace, std::max<uint64_t>(classFirst, 3));
  io("ExactSpace", v.ExactSpace, std::max<uint64_t>(classFirst, 3));
  io("MbrSpecificPartitionType", v.MbrSpecificPartitionType, std::max<uint64_t>(classFirst, 4));
  // When a version 4 record ends before this element, LoadField returns without attempting the
  // read.
  io("SpacePerINode", v.SpacePerINode, std::max<uint64_t>(classFirst, 5));
}

void SaveVolumeContext(Serializer& s, const VolumeContext& v, bool sectorSize) {
  SaveField(s, "Opcode", v.Opcode);
  VolumeContextFields(FieldWriter{s}, v, 0, sectorSize);
}

void LoadVolumeContext(Deserializer& d, VolumeContext& v, uint64_t classFirst, bool sectorSize) {
  // The record must arrive with its class's Opcode already set: it is passed by value as the
  // expected code and stays unchanged. A mismatch throws before any other field is read.
  detail::LoadOwnOpcode(d, v.Opcode, std::max<uint64_t>(classFirst, 1));
  VolumeContextFields(FieldReader{d}, v, classFirst, sectorSize);
}

}  // namespace

void Codec<PreferredDiskSpace>::Save(Serializer& s, const PreferredDiskSpace& v) {
  SaveField(s, "DiskID", v.DiskID);
  SaveField(s, "Size", v.Size);
}
void Codec<PreferredDiskSpace>::Load(Deserializer& d, PreferredDiskSpace& v) {
  LoadField(d, "DiskID", v.DiskID, 3);
  LoadField(d, "Size", v.Size, 3);
}

// The sectorSize flag is given once per class so that both directions agree on whether the element
// exists; `first` affects Load alone.
#define CORVANE_VOLUME_CONTEXT_CODEC(Type, first, sectorSize)                                       \
  void Codec<Type>::Save(Serializer& s, const Type& v) { SaveVolumeContext(s, v, sectorSize); }    \
  void Codec<Type>::Load(Deserializer& d, Type& v) { LoadVolumeContext(d, v, first, sectorSize); }

CORVANE_VOLUME_CONTEXT_CODEC(CreateVolumeContext, 1, true)
CORVANE_VOLUME_CONTEXT_CODEC(ChangeVolumeContext, 1, true)
CORVANE_VOLUME_CONTEXT_CODEC(CopyVolumeContext, 1, true)
CORVANE_VOLUME_CONTEXT_CODEC(MoveVolumeContext, 4, true)
CORVANE_VOLUME_CONTEXT_CODEC(FormatVolumeContext, 3, false)
CORVANE_VOLUME_CONTEXT_CODEC(AddMirrorContext, 4, false)
CORVANE_VOLUME_CONTEXT_CODEC(MergeVolumesContext, 4, false)
#undef CORVANE_VOLUME_CONTEXT_CODEC

void Codec<BreakMirrorContext>::Save(Serializer& s, const BreakMirrorContext& v) {
  SaveVolumeContext(s, v, false);
  SaveField(s, "PlexIndex", v.PlexIndex);
}
void Codec<BreakMirrorContext>::Load(Deserializer& d, BreakMirrorContext& v) {
  LoadVolumeContext(d, v, 4, false);
  // PlexIndex has floor 4 but SpacePerINode, read just before it, has 5: a version 4 record
  // without SpacePerINode still has an element left, so that read is tried and its failure
  // dropped.
  LoadField(d, "PlexIndex", v.PlexIndex, 4);
}

void Codec<RemoveMirrorContext>::Save(Serializer& s, const RemoveMirrorContext& v) {
  SaveVolumeContext(s, v, false);
  SaveField(s, "PlexIndex", v.PlexIndex);
}
void Codec<RemoveMirrorContext>::Load(Deserializer& d, RemoveMirrorContext& v) {
  LoadVolumeContext(d, v, 4, false);
  LoadField(d, "PlexIndex", v.PlexIndex, 4);
}

void Codec<SplitVolumeContext>::Save(Serializer& s, const SplitVolumeContext& v) {
  SaveVolumeContext(s, v, true);
  // Load must read these two in the same order, after the shared fields.
  SaveField(s, "Paths", v.Paths);
  SaveField(s, "TargetVolumeSize", v.TargetVolumeSize);
}
void Codec<SplitVolumeContext>::Load(Deserializer& d, SplitVolumeContext& v) {
  LoadVolumeContext(d, v, 4, true);
  LoadField(d, "Paths", v.Paths, 4);
  LoadField(d, "TargetVolumeSize", v.TargetVolumeSize, 4);
}

void Codec<RepairRaidColumnContext>::Save(Serializer& s, const RepairRaidColumnContext& v) {
  SaveVolumeContext(s, v, false);
  SaveField(s, "ColumnIndex", v.ColumnIndex);
}
void Codec<RepairRaidColumnContext>::Load(Deserializer& d, RepairRaidColumnContext& v) {
  // First version 5 lifts every shared floor to 5, so a failed read of any field is fatal from
  // version 5 on and dropped below it.
  LoadVolumeContext(d, v, 5, false);
  LoadField(d, "ColumnIndex", v.ColumnIndex, 5);
}

}  // namespace Serialization
