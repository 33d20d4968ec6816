#include "boot/osobjects/registry_access.h"

#include <memory>

#include "boot/registry/raw_reg_key.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/platform/win_registry_online.h"

namespace Fdisk {
namespace WinRegistry {

// The platform's hook refuses every key of the running system.
KeyPtr OnlineAccessProvider::OpenHive(const std::u16string& name) { (void)OpenOnlineKey(rootKey_, name, writable_); }

OfflineAccessProvider::OfflineAccessProvider(const WiseObject<rio_dir>& systemRoot, bool writable)
    : writable_(writable), hiveDirectory_(systemRoot) {
  if (!systemRoot) return;
  // Without a configuration directory the hives are looked for beside it.
  rio_dir* config = systemRoot->OpenDirectory(u"SYSTEM32\\CONFIG");
  if (config != nullptr)
    hiveDirectory_ = WiseObject<rio_dir>(config);
  else
    (void)systemRoot->TakeError();
}

KeyPtr OfflineAccessProvider::OpenHive(const std::u16string& name) {
  Common::Error error;
  std::unique_ptr<Common::RegKey> root;
  if (!hiveDirectory_) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  Common::RawRegKey::Open(error, root, hiveDirectory_.get(), name, !IsWritable());
  if (error.Code() != 0) throw error;
  return KeyPtr(root.release());
}

}  // namespace WinRegistry
}  // namespace Fdisk
