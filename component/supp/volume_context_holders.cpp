#include "component/supp/volume_context_holders.h"

namespace DiskManagementEx {
namespace Supp {

// Older hosts carry a format as a change with a file-system type.
OperationCode ChangeVolumeContextHolderImpl1::GetOperationCode() const {
  return held_.FileSystemType.IsInit ? OPERATION_FORMAT_VOLUME : OPERATION_CHANGE_VOLUME;
}
OperationCode ChangeVolumeContextHolderImpl3::GetOperationCode() const { return OPERATION_CHANGE_VOLUME; }
OperationCode ChangeVolumeContextHolderImpl4::GetOperationCode() const { return OPERATION_CHANGE_VOLUME; }
OperationCode ChangeVolumeContextHolderImpl5::GetOperationCode() const { return OPERATION_CHANGE_VOLUME; }

FormatVolumeContextHolderImpl1::FormatVolumeContextHolderImpl1(const VolumeContext& source)
    : HeldVolumeContext(source) {
  held_.Opcode = OPERATION_CHANGE_VOLUME;
}

boost::shared_ptr<ChangeVolumeContextHolder> MakeChangeVolumeContextHolder(uint64_t version,
                                                                           const VolumeContext& context) {
  if (version < 3) return boost::shared_ptr<ChangeVolumeContextHolder>(new ChangeVolumeContextHolderImpl1(context));
  if (version == 3) return boost::shared_ptr<ChangeVolumeContextHolder>(new ChangeVolumeContextHolderImpl3(context));
  if (version == 4) return boost::shared_ptr<ChangeVolumeContextHolder>(new ChangeVolumeContextHolderImpl4(context));
  return boost::shared_ptr<ChangeVolumeContextHolder>(new ChangeVolumeContextHolderImpl5(context));
}

boost::shared_ptr<FormatVolumeContextHolder> MakeFormatVolumeContextHolder(uint64_t version,
                                                                           const VolumeContext& context) {
  if (version < 3) return boost::shared_ptr<FormatVolumeContextHolder>(new FormatVolumeContextHolderImpl1(context));
  return boost::shared_ptr<FormatVolumeContextHolder>(new FormatVolumeContextHolderImpl3(context));
}

std::unique_ptr<CreateVolumeContextHolder> MakeCreateVolumeContextHolder(uint64_t version,
                                                                         const VolumeContext& context) {
  if (version < 3) return std::unique_ptr<CreateVolumeContextHolder>(new CreateVolumeContextHolderImpl1(context));
  if (version == 3) return std::unique_ptr<CreateVolumeContextHolder>(new CreateVolumeContextHolderImpl3(context));
  return std::unique_ptr<CreateVolumeContextHolder>(new CreateVolumeContextHolderImpl4(context));
}

std::unique_ptr<CopyVolumeContextHolder> MakeCopyVolumeContextHolder(uint64_t, const VolumeContext& context) {
  return std::unique_ptr<CopyVolumeContextHolder>(new CopyVolumeContextHolderImpl4(context));
}

std::unique_ptr<MoveVolumeContextHolder> MakeMoveVolumeContextHolder(uint64_t, const VolumeContext& context) {
  return std::unique_ptr<MoveVolumeContextHolder>(new MoveVolumeContextHolderImpl4(context));
}

}  // namespace Supp
}  // namespace DiskManagementEx
