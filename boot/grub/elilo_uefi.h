#pragma once
// ELILO on an EFI system partition: its fixer puts elilo.efi in as the
// fallback loader with every file of its folder beside it (elilo.conf
// among them), and its activator runs that fixer.
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_esp_fixers.h"
#include "boot/grub/uefi_loader_detection.h"

namespace qir {
namespace Lilo {

constexpr uint32_t kELiloActivateFailedMessage = 4586;

class ELiloEspFixer : public CommonEspFixer {
 public:
  // The loader is elilo.efi where `configPath` names elilo.conf.
  ELiloEspFixer(const boost::shared_ptr<partition_info>& esp, const std::u16string& configPath);
  Common::Error Applies(bool& applies) override;
  Common::Error CopyCompanionFiles(i_dir& root, rio_dir& boot) override;
  std::u16string GetLoaderPath() const override { return loaderPath_; }
  std::u16string GetDisplayName() const override;

 private:
  std::u16string loaderPath_;
  std::u16string configPath_;
};

class ELiloUefiActivator : public CommonUefiActivator {
 public:
  ELiloUefiActivator(const boost::shared_ptr<GrubLayout>& layout, const boost::shared_ptr<partition_info>& esp,
                     const std::u16string& configPath);
  Common::Error Activate(const boost::shared_ptr<partition_info>& esp) override;

 private:
  std::u16string configPath_;
};

boost::shared_ptr<GrubActivator> CreateELiloUefiActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                          const boost::shared_ptr<partition_info>& esp,
                                                          const std::u16string& configPath);

}  // namespace Lilo
}  // namespace qir
