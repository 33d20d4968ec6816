#include "boot/restore/esp_fixer_base.h"

#include "boot/bootcfg/bcd_store.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/grub/grub_config_store.h"
#include "boot/restore/boot_stores.h"
#include "boot/restore/uefi_boot_entry.h"
#include "boot/uefi/uefi_errors.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/trace.h"

namespace qir {
namespace {

constexpr uint32_t kFixerVariablesRefused = 0x12F000E;
constexpr int32_t kFixerWarningLevel = 3;

Common::Error FixerMissing(uint64_t tag) { return Common::Error(tag, kEspMissingCode); }

}  // namespace

const char16_t kEspFallbackPath[] = u"\\EFI\\Boot\\bootx64.efi";
const char16_t kEspFallbackName[] = u"bootx64.efi";
const char16_t kWindowsBootManagerDescription[] = u"Windows Boot Manager";

std::u16string BuildWindowsBootManagerPath() { return u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"; }

std::u16string EspRelativePath(const std::u16string& path) {
  const size_t first = path.find_first_not_of(u"\\/");
  std::u16string relative = first == std::u16string::npos ? std::u16string() : path.substr(first);
  for (char16_t& c : relative)
    if (c == u'\\') c = u'/';
  return relative;
}

void EspRootRelease::operator()(rio_dir* root) const { ReleaseMountedDirectory(root); }

EspRoot ESPFixerBase::OpenRootDirectory() const { return EspRoot(esp_ ? esp_->mount() : nullptr); }

Common::Error ESPFixerBase::Fix() {
  bool applies = false;
  Common::Error e = Applies(applies);
  if (e.Failed()) return e;
  if (!applies) return Common::Error();
  (void)AddBootEntry();
  bool missing = false;
  e = IsFallbackLoaderMissing(missing);
  if (e.Failed()) return e;
  if (!missing) return Common::Error();
  return InstallFallbackLoader();
}

Common::Error ESPFixerBase::OpenOrCreateEfiBootDirectory(rio_dir& root, std::unique_ptr<rio_dir>& boot) {
  std::unique_ptr<ri_dir> efiProbe(OpenChildDirectory(root, u"EFI"));
  root.TakeError();
  if (!efiProbe) return FixerMissing(COMMON_LINE_TAG);
  efiProbe.reset();
  std::unique_ptr<rio_dir> efi(root.OpenDirectory(u"EFI"));
  root.TakeError();
  if (!efi) return FixerMissing(COMMON_LINE_TAG);
  std::unique_ptr<ri_dir> probe(OpenChildDirectory(*efi, u"Boot"));
  efi->TakeError();
  if (!probe) {
    efi->CreateDirectory(u"Boot", nullptr);
    const Common::Error made = efi->TakeError();
    if (made.Failed()) return made;
  }
  probe.reset();
  std::unique_ptr<rio_dir> opened(efi->OpenDirectory(u"Boot"));
  efi->TakeError();
  if (!opened) return FixerMissing(COMMON_LINE_TAG);
  boot = std::move(opened);
  return Common::Error();
}

Common::Error ESPFixerBase::IsFallbackLoaderMissing(bool& missing) const {
  EspRoot root = OpenRootDirectory();
  if (!root) return FixerMissing(COMMON_LINE_TAG);
  missing = !PartitionFileExists(*root, EspRelativePath(kEspFallbackPath).c_str());
  return Common::Error();
}

Common::Error WinESPFixer::Applies(bool& applies) {
  EspRoot root = OpenRootDirectory();
  if (!root) return FixerMissing(COMMON_LINE_TAG);
  applies = PartitionFileExists(*root, EspRelativePath(BuildWindowsBootManagerPath()).c_str());
  return Common::Error();
}

Common::Error WinESPFixer::AddBootEntry() {
  return TolerateBootVariableFailure(
      EnsureUefiBootEntry(GetPartition(), BuildWindowsBootManagerPath(), kWindowsBootManagerDescription));
}

Common::Error WinESPFixer::InstallFallbackLoader() {
  EspRoot root = OpenRootDirectory();
  if (!root) return FixerMissing(COMMON_LINE_TAG);
  std::unique_ptr<rio_dir> boot;
  const Common::Error e = OpenOrCreateEfiBootDirectory(*root, boot);
  if (e.Failed()) return e;
  return InstallEspFile(*root, BuildWindowsBootManagerPath(), *boot, kEspFallbackName);
}

Common::Error FirstAvailableESPFixerComposite::FindFirstApplicable(boost::shared_ptr<ESPFixer>& found) {
  for (const boost::shared_ptr<ESPFixer>& fixer : fixers_) {
    bool applies = false;
    const Common::Error e = fixer->Applies(applies);
    if (e.Failed()) return e;
    if (applies) {
      found = fixer;
      return Common::Error();
    }
  }
  return Common::Error();
}

Common::Error FirstAvailableESPFixerComposite::Fix() {
  boost::shared_ptr<ESPFixer> found;
  const Common::Error e = FindFirstApplicable(found);
  if (e.Failed()) return e;
  return found ? found->Fix() : Common::Error();
}

Common::Error FirstAvailableESPFixerComposite::Applies(bool& applies) {
  boost::shared_ptr<ESPFixer> found;
  const Common::Error e = FindFirstApplicable(found);
  if (e.Failed()) return e;
  applies = found != nullptr;
  return Common::Error();
}

Common::Error RunWindowsEspRepair(const boot_restore*, const boost::shared_ptr<partition_info>& esp) {
  FirstAvailableESPFixerComposite composite;
  composite.Add(boost::shared_ptr<ESPFixer>(new WinESPFixer(esp)));
  boost::shared_ptr<ESPFixer> found;
  const Common::Error e = composite.FindFirstApplicable(found);
  if (e.Failed()) return e;
  return found ? found->Fix() : Common::Error();
}

Common::Error TolerateBootVariableFailure(const Common::Error& error) {
  if (!error.Failed()) return error;
  if (ErrorChainHas(error, kFixerVariablesRefused) || ErrorChainHas(error, Uefi::kErrRecordSize)) {
    Common::TraceError(kFixerWarningLevel, error);
    return Common::Error();
  }
  return error;
}

Common::Error InstallEspFile(i_dir& root, const std::u16string& sourcePath, rio_dir& folder,
                             const std::u16string& name) {
  const std::u16string relative = EspRelativePath(sourcePath);
  const char16_t* rest = relative.c_str();
  std::unique_ptr<ri_dir> parent(root.OpenDirectoryPath(&rest));
  std::unique_ptr<ri_file> source;
  if (parent && rest != nullptr && std::u16string(rest).find_first_of(u"/\\") == std::u16string::npos)
    source.reset(parent->OpenFile(rest, false));
  root.TakeError();
  if (!source || source->LastError().Failed()) return FixerMissing(COMMON_LINE_TAG);
  return InstallEspFile(*source, folder, name);
}

Common::Error InstallEspFile(ri_file& source, rio_dir& folder, const std::u16string& name) {
  return Grub::WriteFileSafely(
      folder, name, [&](ro_file& created) { return CopyWholeFile(source, created); }, true);
}

Common::Error AddFixedStore(ri_file& source, rio_dir& folder, Grub::FileBatch& batch, const std::u16string& name,
                            const StoreCopyFix& fix) {
  Common::Error e = batch.Add(name, [&](ro_file& created) { return CopyWholeFile(source, created); });
  if (e.Failed()) return e;
  // The parser's handles go before the copy takes its name. Nothing reads
  // the copy before then, so its edits are written back once, together,
  // and land with the batch's first flush.
  bool landed = false;
  {
    const boost::shared_ptr<nt_boot_parser> copy =
        OpenBcdStoreFile(folder, Grub::FileBatch::SpareName(name), false);
    HeldStoreWrites held(copy.get(), true);
    (void)fix(copy);
    landed = held.Release();
  }
  if (landed) return Common::Error();
  batch.Drop(name);
  return Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
}

Common::Error InstallFixedStore(ri_file& source, rio_dir& folder, const std::u16string& name, const StoreCopyFix& fix) {
  Grub::FileBatch batch(folder, true);
  const Common::Error e = AddFixedStore(source, folder, batch, name, fix);
  return e.Failed() ? e : batch.Commit();
}

}  // namespace qir
