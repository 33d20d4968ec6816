#include "boot/grub/elilo_uefi.h"

#include <memory>

#include "boot/detect/partition_file_utils.h"
#include "boot/grub/grub_files.h"
#include "boot/restore/uefi_boot_entry.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace qir {
namespace Lilo {
namespace {

const char16_t kELiloConfigName[] = u"elilo.conf";

Common::Error ELiloMissing(uint64_t tag) { return Common::Error(tag, kEspMissingCode); }

}  // namespace

ELiloEspFixer::ELiloEspFixer(const boost::shared_ptr<partition_info>& esp, const std::u16string& configPath)
    : CommonEspFixer(esp), configPath_(configPath) {
  const size_t at = configPath.find(kELiloConfigName);
  if (at != std::u16string::npos) loaderPath_ = configPath.substr(0, at) + u"elilo.efi";
}

Common::Error ELiloEspFixer::Applies(bool& applies) {
  EspRoot root = OpenRootDirectory();
  if (!root) return ELiloMissing(COMMON_LINE_TAG);
  applies = !loaderPath_.empty() && PartitionFileExists(*root, EspRelativePath(loaderPath_).c_str()) &&
            PartitionFileExists(*root, EspRelativePath(configPath_).c_str());
  return Common::Error();
}

Common::Error ELiloEspFixer::CopyCompanionFiles(i_dir& root, rio_dir& boot) {
  const std::u16string relative = EspRelativePath(loaderPath_);
  const char16_t* rest = relative.c_str();
  std::unique_ptr<ri_dir> folder(root.OpenDirectoryPath(&rest));
  root.TakeError();
  if (!folder) return ELiloMissing(COMMON_LINE_TAG);
  // Names first: the copies go into another folder of the same volume
  // while this walk is open.
  std::vector<std::u16string> names;
  {
    std::unique_ptr<i_dir::iterator> entries(folder->CreateIterator());
    for (; entries && !entries->LastError().Failed(); entries->Next()) {
      const char16_t* name = entries->GetName();
      if (name == nullptr || *name == 0) continue;
      std::unique_ptr<ri_file> file(folder->OpenFileAt(entries.get(), false));
      folder->TakeError();
      if (file) names.emplace_back(name);
    }
  }
  for (const std::u16string& name : names) {
    std::unique_ptr<ri_file> file(folder->OpenFile(name.c_str(), false));
    folder->TakeError();
    if (!file) continue;
    const Common::Error e = InstallEspFile(*file, boot, name);
    if (e.Failed()) return e;
  }
  return Common::Error();
}

std::u16string ELiloEspFixer::GetDisplayName() const {
  const std::u16string vendor = GetLoaderDistributionName(loaderPath_);
  return vendor.empty() ? u"ELILO Loader" : vendor + u" ELILO Loader";
}

ELiloUefiActivator::ELiloUefiActivator(const boost::shared_ptr<GrubLayout>& layout,
                                       const boost::shared_ptr<partition_info>& esp, const std::u16string& configPath)
    : CommonUefiActivator(boost::shared_ptr<GrubLoader>(new ELiloUefiLoader(layout, esp, configPath))),
      configPath_(configPath) {}

Common::Error ELiloUefiActivator::Activate(const boost::shared_ptr<partition_info>& esp) {
  (void)CommonUefiActivator::Activate(esp);
  ELiloEspFixer fixer(esp, configPath_);
  const Common::Error fixed = fixer.Fix();
  if (!fixed.Failed()) return Common::Error();
  const boost::shared_ptr<disk_info> disk = GetDisk();
  Fdisk::FormatMessage text(Common::Msg(kELiloActivateFailedMessage));
  text << (disk ? disk->get_display_name() : std::u16string())
       << (esp ? esp->get_display_name() : std::u16string());
  Common::Error error(COMMON_LINE_TAG, kGrubErrorCode, static_cast<const std::u16string&>(text).c_str());
  error.SetReason(fixed);
  return error;
}

boost::shared_ptr<GrubActivator> CreateELiloUefiActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                          const boost::shared_ptr<partition_info>& esp,
                                                          const std::u16string& configPath) {
  return boost::shared_ptr<GrubActivator>(new ELiloUefiActivator(layout, esp, configPath));
}

}  // namespace Lilo
}  // namespace qir
