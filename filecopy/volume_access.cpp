#include "filecopy/volume_access.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/fs/mounter.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace Files {

void MountVolume(VolumeAccess& record, const WiseObject<PortionImpl>& portion, uint32_t flag, uint32_t mode) {
  std::unique_ptr<rio_dir> root = Mount::GetMounter()->Mount(WiseObject<Portion>(portion), mode, flag != 0);
  // The copy walks and changes the tree; a root that only opens
  // directories cannot serve it.
  if (dynamic_cast<browse_dir*>(root.get()) == nullptr)
    Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
  record.portion = portion;
  record.root = std::move(root);
}

}  // namespace Files
}  // namespace Fdisk
