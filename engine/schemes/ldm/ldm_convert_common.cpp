#include "engine/schemes/ldm/ldm_convert_common.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/schemes/ldm/ldm_disk.h"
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

}  // namespace LdmConvert
}  // namespace Fdisk
