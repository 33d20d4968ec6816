#include "api/view/view_mount_providers.h"

#include "api/view/api_error.h"
#include "common/line_tag.h"
#include "engine/model/os_manager.h"

namespace Zoapi {

void BackSearchVolumeMountProvider::CheckVolume() const {
  if (!GetOwner()) ThrowError(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
}

boost::shared_ptr<rio_dir> BackSearchVolumeMountProvider::Mount(uint32_t, uint32_t) {
  CheckVolume();
  ThrowError(COMMON_LINE_TAG, Codes::kNotSupported, Messages::kNotSupported);
}

boost::shared_ptr<rio_dir> BackSearchVolumeMountProvider::OpenDirectory(const std::u16string&, uint32_t mode,
                                                                        uint32_t argument) {
  return Mount(mode, argument);
}

boost::shared_ptr<SimpleDisk> BackSearchVolumeMountProvider::GetSimpleDisk(uint32_t) {
  CheckVolume();
  ThrowError(COMMON_LINE_TAG, Codes::kNotSupported, Messages::kNotSupported);
}

boost::shared_ptr<rio_dir> EngineOSMountProvider::OpenDirectory(const std::u16string&, uint32_t, uint32_t) {
  if (!system_.Lock()) ThrowError(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
  ThrowError(COMMON_LINE_TAG, Codes::kNotSupported, Messages::kNotSupported);
}

}  // namespace Zoapi
