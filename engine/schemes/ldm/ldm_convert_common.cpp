#include "engine/schemes/ldm/ldm_convert_common.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_errors.h"
#include "engine/schemes/ldm/ldm_lower_layer.h"

namespace Fdisk {
namespace LdmConvert {

namespace {

// Texts of the message table, by code.
struct Text {
  uint32_t code;
  uint32_t message;
};
constexpr Text kTexts[] = {
    {Codes::kNoDatabaseSpace, 7750}, {Codes::kNoReservedSpace, 7751}, {Codes::kDiskHasVolumes, 7752},
    {Codes::kNoMbrDriver, 7753},     {Codes::kSeveralMbrDrivers, 7754}, {Codes::kNotEmptyDevice, 7755},
    {Codes::kInvalidDiskType, 2524}, {Codes::kNoSuchDisk, 2585},
};

}  // namespace

const NamedVars::VarKey<bool> kMbrProtocolVersion1("MbrProtocolVersion1");
const NamedVars::VarKey<bool> kGptProtocolVersion1("GptProtocolVersion1");

Common::Error MakeError(uint64_t lineTag, uint32_t code) {
  for (const Text& t : kTexts)
    if (t.code == code) return Common::Error(lineTag, code, Common::Msg(t.message));
  if (code == Fdisk::Codes::kInternalError)
    return Common::Error(lineTag, code, Common::Msg(Fdisk::Messages::kInternalError));
  if (code == Fdisk::Codes::kDiskNotFound) return Common::Error(lineTag, code, Common::Msg(Fdisk::Messages::kDiskNotFound));
  return Ldm::MakeError(lineTag, code);
}

void Throw(uint64_t lineTag, uint32_t code) { Fdisk::Error::Throw(MakeError(lineTag, code)); }

NamedVars::VarContainer StartBag(const NamedVars::VarContainer& request) {
  return MakeAdditionalOperationParameters(request);
}

bool LiesOnDisk(const PS::PlainLocation& location, const LdmDisk& disk, const LdmLayer& raw) {
  const auto it = raw.find(location.GetLowerLayerId());
  if (it == raw.end()) return false;
  LdmLowerLayerVisitor visitor(it->second);
  return visitor.isRaw && visitor.raw->GetDiskId() == disk.GetId();
}

bool ChainHasCode(const Common::Error& error, uint32_t code) {
  for (Common::Error e = error; !e.Empty(); e = e.Reason())
    if (e.Code() == code) return true;
  return false;
}

Common::Error CreatePartitionVolume(LdmDgAccess& group, LdmDisk& disk, uint64_t start, uint64_t size,
                                    uint32_t partitionType, const uint8_t guid[16], uint32_t flags) {
  // A sub-disk counts from the logical disk's start and may not leave it.
  const uint64_t offset = start - disk.logicalStart;
  if (start < disk.logicalStart || offset > disk.logicalSize || size > disk.logicalSize - offset)
    return Ldm::MakeError(COMMON_LINE_TAG, Ldm::Codes::kInternal);
  // One change of its own: nothing else carries a mark a rollback would take.
  group.BeginChange(WiseObject<LdmRecord>());
  WiseObject<LdmRecord> volume = group.NewVolumeRecord(LdmVolType::kSimpleRestricted, size, partitionType, guid);
  volume->Data().volume.flags = flags;
  volume->SetChangedMark(1);
  WiseObject<LdmRecord> plex = group.NewPlexRecord(volume, LdmVolType::kSimpleRestricted, 0, 0);
  plex->SetChangedMark(1);
  WiseObject<LdmRecord> diskRecord = group.FindRecordById(disk.diskRecordId);
  if (!diskRecord || diskRecord->GetKind() != LdmRecordData::kDisk) {
    Ldm::Trace("CreateVolumeStrictlyByPartitition - internal - Can't find Disk Record for Rid = %x",
               static_cast<uint32_t>(disk.diskRecordId));
    group.RollbackChanges();
    return MakeError(COMMON_LINE_TAG, Codes::kNoSuchDisk);
  }
  WiseObject<LdmRecord> subDisk = group.NewSubDiskRecord(diskRecord, plex, start - disk.logicalStart, size, 0, 0);
  subDisk->SetChangedMark(1);
  plex->Data().plex.commitId = group.NextCommitId();
  disk.UpdateFreeSpaces();
  volume->Data().volume.commitId2 = group.NextCommitId();
  volume->Data().volume.commitId = group.NextCommitId();
  Ldm::Trace("CreateVolumeStrictlyByPartition: success");
  group.ClearChangeMarks();
  group.DropSnapshots();
  return Common::Error();
}

}  // namespace LdmConvert
}  // namespace Fdisk
