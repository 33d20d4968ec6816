#pragma once
// Operation contexts: the host names an operation by its code and gives its
// parameters, naming objects by the ids the view lists them under. The
// volume contexts are in volume_contexts.h.
#include <cstdint>
#include <string>
#include <vector>

#include "component/packets/packet_enums.h"

namespace DiskManagementEx {

struct Context {
  explicit Context(OperationCode code) : Opcode(code) {}
  virtual ~Context() = default;
  OperationCode Opcode;
};

struct DeleteVolumeContext : Context {
  DeleteVolumeContext() : Context(OPERATION_DELETE_VOLUME) {}
  Guid VolumeID;
  Optional<uint32_t> WipePassCount;
};

struct ClearDiskContext : Context {
  ClearDiskContext() : Context(OPERATION_CLEAR_DISK) {}
  Guid DiskID;
  Optional<uint32_t> WipePassCount;
};

struct ChangeDiskContext : Context {
  ChangeDiskContext() : Context(OPERATION_CHANGE_DISK) {}
  Guid DiskID;
  Optional<Guid> OperatingSystemID;
  Optional<bool> DiskOnlineStatus;
};

struct ConvertDiskContext : Context {
  ConvertDiskContext() : Context(OPERATION_CONVERT_DISK) {}
  Guid DiskID;
  Optional<std::u16string> PsType;
  Optional<Guid> TargetGroupID;
  Optional<Guid> OperatingSystemID;
  Guid ResultGroupID;
};

struct MigrateDisksContext : Context {
  MigrateDisksContext() : Context(OPERATION_MIGRATE_DISKS) {}
  Guid SourceGroupID;
  Optional<std::vector<Guid>> SourceDisks;
  Optional<Guid> TargetGroupID;
  Guid ResultGroupID;
};

struct ConfigureOperatingSystemContext : Context {
  ConfigureOperatingSystemContext() : Context(OPERATION_CONFIGURE_OPERATING_SYSTEM) {}
  Guid OperatingSystemID;
  Optional<Guid> PrimaryDynamicGroupID;
};

struct CopyDiskContext : Context {
  CopyDiskContext() : Context(OPERATION_COPY_DISK) {}
  Guid SourceDiskID;
  Guid DestinationDiskID;
  bool ProportionalCopy = false;
  Optional<NtSignatureMode> NTSignatureMode;
};

// No code selects it on its own.
struct OpenComputerContext : Context {
 protected:
  explicit OpenComputerContext(OperationCode code) : Context(code) {}
};

struct OpenLocalComputerContext : OpenComputerContext {
  OpenLocalComputerContext() : OpenComputerContext(OPERATION_OPEN_LOCAL_COMPUTER) {}
  Guid ResultComputerID;
};

struct CloseComputerContext : Context {
  CloseComputerContext() : Context(OPERATION_CLOSE_COMPUTER) {}
};

// These two travel by a shared pointer of their own class, never through
// the polymorphic "Context" element.
struct CheckFileSystemContext : Context {
  CheckFileSystemContext() : Context(OPERATION_CHECK_FILE_SYSTEM) {}
  Guid VolumeID;
  uint32_t CheckFSMode = 0;
};

struct DefragFileSystemContext : Context {
  DefragFileSystemContext() : Context(OPERATION_DEFRAG_FILE_SYSTEM) {}
  Guid VolumeID;
};

// The class an operation code selects for the polymorphic element, with its
// defaults; null for 0, 19, 20 and codes above 22.
boost::shared_ptr<Context> MakeContext(int32_t code);

}  // namespace DiskManagementEx

CORVANE_PACKET_RECORD(DiskManagementEx::DeleteVolumeContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::ClearDiskContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::ChangeDiskContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::ConvertDiskContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::MigrateDisksContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::ConfigureOperatingSystemContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::CopyDiskContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::OpenLocalComputerContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::CloseComputerContext, 0)
CORVANE_PACKET_RECORD(DiskManagementEx::CheckFileSystemContext, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::DefragFileSystemContext, 5)

namespace Serialization {

// "Context" > "operationCode" > "impl"; an empty pointer gives an empty
// "Context", and codes without a class write "operationCode" alone.
void SaveContext(Serializer& serializer, const boost::shared_ptr<DiskManagementEx::Context>& context);
void LoadContext(Deserializer& deserializer, boost::shared_ptr<DiskManagementEx::Context>& context);

// A list of contexts holds each one as its "Context" element.
template <>
struct Codec<boost::shared_ptr<DiskManagementEx::Context>> {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const boost::shared_ptr<DiskManagementEx::Context>& context) {
    SaveContext(serializer, context);
  }
  static void Load(Deserializer& deserializer, boost::shared_ptr<DiskManagementEx::Context>& context) {
    LoadContext(deserializer, context);
  }
};

}  // namespace Serialization
