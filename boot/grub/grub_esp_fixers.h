#pragma once
// The ESP fixers of the Linux loaders: the common steps (a boot entry
// under the loader's description, the loader copied as the fallback
// \EFI\Boot\bootx64.efi with what it needs beside it), the Red Hat GRUB
// legacy fixer and the GRUB 2 fixer.
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/restore/esp_fixer_base.h"

class i_dir;
class rio_dir;

namespace qir {

class CommonEspFixer : public ESPFixerBase {
 public:
  using ESPFixerBase::ESPFixerBase;
  Common::Error AddBootEntry() override;
  Common::Error InstallFallbackLoader() override;
  // What goes beside the fallback copy; nothing by default.
  virtual Common::Error CopyCompanionFiles(i_dir& root, rio_dir& boot);
  // Relative to the ESP's root.
  virtual std::u16string GetLoaderPath() const = 0;
  virtual std::u16string GetDisplayName() const = 0;
};

// The folder below "EFI" the loader path names (ubuntu for
// \EFI\ubuntu\grubx64.efi); empty when there is none.
std::u16string GetLoaderDistributionName(const std::u16string& loaderPath);
// The loader path as a boot entry names it: '\'-joined, starting with '\'.
std::u16string EspEntryPath(const std::u16string& loaderPath);

namespace Grub1 {

std::u16string GetRhelEspFolder();   // \EFI\redhat
std::u16string GetRhelConfigPath();  // \EFI\redhat\grub.conf
std::u16string GetRhelLoaderPath();  // \EFI\redhat\grub.efi

class RhelEspFixer : public CommonEspFixer {
 public:
  using CommonEspFixer::CommonEspFixer;
  Common::Error Applies(bool& applies) override;
  Common::Error CopyCompanionFiles(i_dir& root, rio_dir& boot) override;
  std::u16string GetLoaderPath() const override { return GetRhelLoaderPath(); }
  std::u16string GetDisplayName() const override { return u"Red Hat  Boot Loader"; }
};

}  // namespace Grub1

namespace Grub2 {

class Grub2EspFixer : public CommonEspFixer {
 public:
  Grub2EspFixer(const boost::shared_ptr<partition_info>& esp, const std::u16string& imagePath)
      : CommonEspFixer(esp), imagePath_(imagePath) {}
  Common::Error Applies(bool& applies) override;
  std::u16string GetLoaderPath() const override { return imagePath_; }
  std::u16string GetDisplayName() const override;

 private:
  std::u16string imagePath_;
};

}  // namespace Grub2
}  // namespace qir
