/*
 * Declares the request records of eleven volume operations as thin types over one shared set of
 * optional fields. Constructing a derived type fixes its operation code, and a shared field left
 * unset stays distinct from one set to zero, false or an empty string. Seven operations add
 * nothing and come from one macro; four are written out because they carry fields of their own.
 * Registration follows at global scope, under fully qualified names.
 */
#pragma once
// The eleven volume operations share one record layout and differ on the
// wire only in which elements they carry and from which version on the
// reader insists on each.
#include <cstdint>
#include <list>
#include <string>

#include "component/packets/contexts.h"
#include "component/packets/disk_layout.h"

namespace DiskManagementEx {

struct PreferredDiskSpace {
  Guid DiskID;
  Optional<uint64_t> Size;
};
// The name the operation side gives the same record.
using PreferableDiskSpace = PreferredDiskSpace;

// There is no default constructor, so a new operation type must pass its code to compile. This
// base itself is not registered as a packet record.
struct VolumeContext : Context {
  explicit VolumeContext(OperationCode code) : Context(code) {}
  Optional<uint8_t> Letter;
  Optional<uint64_t> Offset;
  Optional<uint64_t> Size;
  Optional<std::u16string> FileSystemType;
  Optional<uint64_t> BlockSize;
  Optional<uint64_t> SectorSize;
  Optional<std::u16string> Label;
  Optional<bool> Boot;
  Optional<bool> System;
  Optional<std::u16string> LayoutType;
  Optional<std::u16string> HumanReadableName;
  Optional<bool> Primary;
  Optional<bool> Active;
  Optional<std::u16string> PartitionType;
  Optional<uint8_t> MbrSpecificPartitionType;
  Optional<std::u16string> HiddenType;
  Optional<uint32_t> SpacePerINode;
  Optional<Guid> TargetSpaceId;
  Optional<Guid> SourceSpaceId;
  Optional<Guid> ResultPartitionId;
  Optional<std::list<SubDisk>> Space;
  Optional<bool> Retained;
  Optional<Guid> OperatingSystemID;
  Optional<std::list<PreferredDiskSpace>> PreferableSpace;
  Optional<std::list<SubDisk>> ExactSpace;
};

// The body ends in its own semicolon, so the uses below take none.
#define CORVANE_VOLUME_CONTEXT_CLASS(Name, Code) \
  struct Name : VolumeContext {                  \
    Name() : VolumeContext(Code) {}              \
  };

CORVANE_VOLUME_CONTEXT_CLASS(CreateVolumeContext, OPERATION_CREATE_VOLUME)
CORVANE_VOLUME_CONTEXT_CLASS(ChangeVolumeContext, OPERATION_CHANGE_VOLUME)
CORVANE_VOLUME_CONTEXT_CLASS(CopyVolumeContext, OPERATION_COPY_VOLUME)
CORVANE_VOLUME_CONTEXT_CLASS(FormatVolumeContext, OPERATION_FORMAT_VOLUME)
CORVANE_VOLUME_CONTEXT_CLASS(AddMirrorContext, OPERATION_ADD_MIRROR)
CORVANE_VOLUME_CONTEXT_CLASS(MergeVolumesContext, OPERATION_MERGE_VOLUMES)
CORVANE_VOLUME_CONTEXT_CLASS(MoveVolumeContext, OPERATION_MOVE_VOLUME)
#undef CORVANE_VOLUME_CONTEXT_CLASS

struct BreakMirrorContext : VolumeContext {
  BreakMirrorContext() : VolumeContext(OPERATION_BREAK_MIRROR) {}
  // Not Optional, unlike the shared fields: an index nobody set is 0 and cannot be told from a
  // chosen 0.
  uint32_t PlexIndex = 0;
};

struct RemoveMirrorContext : VolumeContext {
  RemoveMirrorContext() : VolumeContext(OPERATION_REMOVE_MIRROR) {}
  uint32_t PlexIndex = 0;
};

struct SplitVolumeContext : VolumeContext {
  SplitVolumeContext() : VolumeContext(OPERATION_SPLIT_VOLUME) {}
  // Both fields are plain, so an empty list and a size of 0 also stand for values nobody set.
  std::list<std::u16string> Paths;
  uint64_t TargetVolumeSize = 0;
};

struct RepairRaidColumnContext : VolumeContext {
  RepairRaidColumnContext() : VolumeContext(OPERATION_REPAIR_COLUMN) {}
  // Optional, so a request that names no column differs from one that names column 0.
  Optional<uint32_t> ColumnIndex;
};

}  // namespace DiskManagementEx

CORVANE_PACKET_RECORD(DiskManagementEx::PreferredDiskSpace, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::CreateVolumeContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::ChangeVolumeContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::CopyVolumeContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::FormatVolumeContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::AddMirrorContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::BreakMirrorContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::RemoveMirrorContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::SplitVolumeContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::MergeVolumesContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::MoveVolumeContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::RepairRaidColumnContext, 0)
