#include "boot/activation/loader_presence.h"

#include <memory>

#include "boot/activation/uefi_activation.h"

namespace LoaderActivator {

namespace {

bool HasEntry(LoaderDirImpl& dir, const char16_t* name) {
  const std::unique_ptr<i_dir::iterator> it(dir.GetEntryIterator(name));
  return it && !it->HasError();
}

}  // namespace

bool IsLoaderPresentIn(LoaderDirImpl& dir, int32_t mode) {
  if (mode < 0 || mode > 2) return false;
  if (mode == 0) return HasEntry(dir, u"qvk.dat");
  for (const char16_t* name : {u"kernel.dat", u"bootmenu.exe", u"mouse.com"})
    if (!HasEntry(dir, name)) return false;
  return !HasEntry(dir, u"not_serv.dat");
}

bool IsLoaderPresent(const boost::shared_ptr<qir::computer_info>& computer, int32_t mode, bool uefi,
                     const BiosDiskLookup& lookup) {
  const std::unique_ptr<LoaderDirImpl> dir(CreateLoaderDir(computer, lookup, false));
  if (mode < 0 || mode > 2) return false;
  // A UEFI machine boots the loader from its system partition, whatever
  // the BIOS disk's first sector says.
  if (uefi) return IsUefiLoaderActivated(computer);
  return IsLoaderPresentIn(*dir, mode);
}

}  // namespace LoaderActivator
