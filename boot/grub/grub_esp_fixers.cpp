#include "boot/grub/grub_esp_fixers.h"

#include <memory>

#include "boot/detect/partition_file_utils.h"
#include "boot/restore/uefi_boot_entry.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace qir {
namespace {

Common::Error CommonFixerMissing(uint64_t tag) { return Common::Error(tag, kEspMissingCode); }

bool IsLoaderPathSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace

std::u16string GetLoaderDistributionName(const std::u16string& loaderPath) {
  const size_t efi = loaderPath.find(u"EFI");
  if (efi == std::u16string::npos) return std::u16string();
  size_t first = std::u16string::npos;
  for (size_t at = efi; at < loaderPath.size(); ++at)
    if (IsLoaderPathSeparator(loaderPath[at])) {
      first = at;
      break;
    }
  if (first == std::u16string::npos || first + 1 >= loaderPath.size()) return std::u16string();
  size_t second = std::u16string::npos;
  for (size_t at = first + 1; at < loaderPath.size(); ++at)
    if (IsLoaderPathSeparator(loaderPath[at])) {
      second = at;
      break;
    }
  if (second == std::u16string::npos || second == first + 1) return std::u16string();
  return loaderPath.substr(first + 1, second - first - 1);
}

std::u16string EspEntryPath(const std::u16string& loaderPath) {
  std::u16string path = EspRelativePath(loaderPath);
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  return u"\\" + path;
}

Common::Error CommonEspFixer::AddBootEntry() {
  return TolerateBootVariableFailure(EnsureUefiBootEntry(GetPartition(), EspEntryPath(GetLoaderPath()), GetDisplayName()));
}

Common::Error CommonEspFixer::InstallFallbackLoader() {
  EspRoot root = OpenRootDirectory();
  if (!root) return CommonFixerMissing(COMMON_LINE_TAG);
  std::unique_ptr<rio_dir> boot;
  Common::Error e = OpenOrCreateEfiBootDirectory(*root, boot);
  if (e.Failed()) return e;
  e = InstallEspFile(*root, GetLoaderPath(), *boot, kEspFallbackName);
  if (e.Failed()) return e;
  return CopyCompanionFiles(*root, *boot);
}

Common::Error CommonEspFixer::CopyCompanionFiles(i_dir&, rio_dir&) { return Common::Error(); }

namespace Grub1 {

std::u16string GetRhelEspFolder() { return u"\\EFI\\redhat"; }
std::u16string GetRhelConfigPath() { return GetRhelEspFolder() + u"\\grub.conf"; }
std::u16string GetRhelLoaderPath() { return GetRhelEspFolder() + u"\\grub.efi"; }

Common::Error RhelEspFixer::Applies(bool& applies) {
  EspRoot root = OpenRootDirectory();
  if (!root) return CommonFixerMissing(COMMON_LINE_TAG);
  applies = PartitionFileExists(*root, EspRelativePath(GetRhelLoaderPath()).c_str()) &&
            PartitionFileExists(*root, EspRelativePath(GetRhelConfigPath()).c_str());
  return Common::Error();
}

Common::Error RhelEspFixer::CopyCompanionFiles(i_dir& root, rio_dir& boot) {
  return InstallEspFile(root, GetRhelConfigPath(), boot, u"bootx64.conf");
}

}  // namespace Grub1

namespace Grub2 {

Common::Error Grub2EspFixer::Applies(bool& applies) {
  EspRoot root = OpenRootDirectory();
  if (!root) return CommonFixerMissing(COMMON_LINE_TAG);
  applies = PartitionFileExists(*root, EspRelativePath(imagePath_).c_str());
  return Common::Error();
}

std::u16string Grub2EspFixer::GetDisplayName() const {
  const std::u16string vendor = GetLoaderDistributionName(imagePath_);
  return vendor.empty() ? u"GRUB 2 Loader" : vendor + u" GRUB 2 Loader";
}

}  // namespace Grub2
}  // namespace qir
