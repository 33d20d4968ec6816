#include "boot/activation/uefi_activation.h"

#include <memory>

#include "boot/activation/uefi_esp_finder.h"
#include "boot/activation/uefi_loader_entry.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/grub/grub_config_store.h"
#include "boot/restore/esp_fixer_base.h"
#include "boot/restore/uefi_boot_entry.h"
#include "boot/restore/windows_boot_files.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "mount/unixtree/memory_file.h"

namespace LoaderActivator {
namespace {

constexpr uint32_t kNoConfigurationName = 0x5F0001;
constexpr uint32_t kLastSavedName = 99;

Common::Error Wrap(uint64_t tag, uint32_t code, const Common::Error& reason) {
  return WrapUefiError(tag, code, reason);
}

bool HasEntry(rio_dir& folder, const std::u16string& name) {
  std::unique_ptr<i_dir::iterator> entry(folder.GetEntryIterator(name.c_str()));
  folder.TakeError();
  return entry && !entry->LastError().Failed();
}

std::unique_ptr<rio_dir> OpenExisting(rio_dir& parent, const char16_t* name) {
  std::unique_ptr<ri_dir> probe(qir::OpenChildDirectory(parent, name));
  parent.TakeError();
  if (!probe) return nullptr;
  probe.reset();
  std::unique_ptr<rio_dir> opened(parent.OpenDirectory(name));
  parent.TakeError();
  return opened;
}

Common::Error MakeConfiguration(const ConfigurationMaker& make,
                                boost::shared_ptr<Builder::UefiConfigurationFile>& configuration) {
  const Common::Error e = make ? make(configuration) : Common::Error(COMMON_LINE_TAG, kUefiConfigurationFailed);
  if (e.Failed()) return Wrap(COMMON_LINE_TAG, kUefiConfigurationFailed, e);
  if (!configuration) return Common::Error(COMMON_LINE_TAG, kUefiConfigurationFailed);
  return Common::Error();
}

}  // namespace

Common::Error WrapUefiError(uint64_t tag, uint32_t code, const Common::Error& reason) {
  Common::Error error(tag, code);
  if (reason.Failed()) error.SetReason(reason);
  return error;
}

Common::Error MakeConfigurationFileName(std::u16string& name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return Common::Error(COMMON_LINE_TAG, kNoConfigurationName);
  name = name.substr(0, dot + 1) + u"xml";
  const size_t slash = name.find_last_of(u"\\");
  if (slash != std::u16string::npos) name.erase(0, slash + 1);
  return Common::Error();
}

Common::Error InstallBootFileAs(rio_dir& folder, const std::u16string& folderPath, const std::u16string& name,
                                ri_file& boot, Builder::UefiConfigurationFile& configuration) {
  const bool replacing = HasEntry(folder, name);
  std::u16string saved;
  if (replacing) {
    for (uint32_t i = 1; i <= kLastSavedName && saved.empty(); ++i) {
      const std::u16string candidate = u"boot" + std::u16string(qir::WidenText(std::to_string(i)));
      if (!HasEntry(folder, candidate)) saved = candidate;
    }
    // Writing over it would lose the firmware's default loader.
    if (saved.empty()) return Common::Error(COMMON_LINE_TAG, kUefiInstallFailed);
    configuration.AddJob(boost::shared_ptr<Builder::Action>(
        new Builder::RenameJob(folderPath + u"\\" + saved, folderPath + u"\\" + name)));
  }
  if (replacing) {
    // The old loader is copied, not renamed: a rename a cut stops halfway
    // can lose both names, a copy leaves the old file where it was.
    std::unique_ptr<ri_file> old(folder.OpenFile(name.c_str(), false));
    folder.TakeError();
    if (!old) return Common::Error(COMMON_LINE_TAG, kUefiCopyFailed);
    const Common::Error kept = Grub::WriteFileSafely(folder, saved, [&](ro_file& created) {
      old->Rewind();
      return qir::CopyWholeFile(*old, created);
    }, true);
    if (kept.Failed()) return Wrap(COMMON_LINE_TAG, kUefiCopyFailed, kept);
  }
  return InstallBootFile(folder, name, boot, configuration);
}

Common::Error InstallBootFile(rio_dir& folder, const std::u16string& name, ri_file& boot,
                              Builder::UefiConfigurationFile& configuration) {
  // The new file and its configuration whole on the disk before either
  // takes its name, each in one step where the driver can.
  std::u16string configurationName = name;
  const Common::Error named = MakeConfigurationFileName(configurationName);
  if (named.Failed()) return named;
  // The configuration is written out in memory first: written straight
  // into its file, the writer's own flush would be a barrier of its own
  // where the batch's first flush covers it.
  std::unique_ptr<Common::MemoryFile> text(CreateMemoryFile());
  if (!text) return Wrap(COMMON_LINE_TAG, kUefiCopyFailed, Common::Error::NoMemoryError());
  Common::Error e = configuration.Write(*text);
  if (e.Failed()) return Wrap(COMMON_LINE_TAG, kUefiCopyFailed, e);
  Grub::FileBatch batch(folder, true);
  e = batch.Add(name, [&](ro_file& created) {
    boot.Rewind();
    return qir::CopyWholeFile(boot, created);
  });
  if (!e.Failed()) e = batch.Add(configurationName, [&](ro_file& created) {
    text->Rewind();
    return qir::CopyWholeFile(*text, created);
  });
  if (!e.Failed()) e = batch.Commit();
  return e.Failed() ? Wrap(COMMON_LINE_TAG, kUefiCopyFailed, e) : Common::Error();
}

namespace {

// The ESP's root, its "EFI" and a folder in it, made where missing.
struct EspFolders {
  qir::EspRoot root;
  std::unique_ptr<rio_dir> efi;
  std::unique_ptr<rio_dir> folder;
};

bool OpenEspFolders(const boost::shared_ptr<qir::partition_info>& esp, const char16_t* name, EspFolders& out) {
  out.root.reset(esp ? esp->mount() : nullptr);
  if (!out.root) return false;
  out.efi = qir::OpenOrCreateDirectory(*out.root, u"EFI");
  out.folder = out.efi ? qir::OpenOrCreateDirectory(*out.efi, name) : nullptr;
  return out.folder != nullptr;
}

// A configuration made for this file, then the file and it installed; a
// firmware default file (`keepOld`) is kept under a saved name first.
Common::Error InstallInFolder(rio_dir& folder, const std::u16string& folderPath, const std::u16string& name,
                              ri_file& boot, const ConfigurationMaker& makeConfiguration, bool keepOld) {
  boost::shared_ptr<Builder::UefiConfigurationFile> configuration;
  const Common::Error e = MakeConfiguration(makeConfiguration, configuration);
  if (e.Failed()) return e;
  if (!keepOld) return InstallBootFile(folder, name, boot, *configuration);
  return InstallBootFileAs(folder, folderPath, name, boot, *configuration);
}

}  // namespace

Common::Error ActivateInDefaultPaths(const boost::shared_ptr<qir::partition_info>& esp, ri_file& boot,
                                     const ConfigurationMaker& makeConfiguration) {
  EspFolders folders;
  if (!OpenEspFolders(esp, u"Boot", folders)) return Common::Error(COMMON_LINE_TAG, kUefiInstallFailed);
  Common::Error e = InstallInFolder(*folders.folder, u"\\EFI\\Boot", u"bootx64.efi", boot, makeConfiguration, true);
  if (e.Failed()) return e.Code() == kUefiConfigurationFailed ? e : Wrap(COMMON_LINE_TAG, kUefiInstallFailed, e);
  std::unique_ptr<rio_dir> microsoft = OpenExisting(*folders.efi, u"Microsoft");
  std::unique_ptr<rio_dir> manager = microsoft ? OpenExisting(*microsoft, u"Boot") : nullptr;
  if (!manager) return Common::Error();
  return InstallInFolder(*manager, u"\\EFI\\Microsoft\\Boot", u"bootmgfw.efi", boot, makeConfiguration, true);
}

Common::Error ActivateWithBootEntry(const boost::shared_ptr<qir::partition_info>& esp, ri_file& boot,
                                    const std::u16string& finalName, const ConfigurationMaker& makeConfiguration) {
  const std::u16string name = finalName.empty() ? std::u16string(u"pelmora.efi") : finalName;
  {
    EspFolders folders;
    if (!OpenEspFolders(esp, u"Quorvel", folders)) return Common::Error(COMMON_LINE_TAG, kUefiInstallFailed);
    const Common::Error e = InstallInFolder(*folders.folder, u"\\EFI\\Quorvel", name, boot, makeConfiguration, false);
    if (e.Failed()) return e.Code() == kUefiConfigurationFailed ? e : Wrap(COMMON_LINE_TAG, kUefiInstallFailed, e);
  }
  const Common::Error entry = CreateUefiLoaderBootEntry(esp, u"\\EFI\\Quorvel\\" + name);
  if (entry.Failed()) return Wrap(COMMON_LINE_TAG, kBootEntryNotMade, entry);
  return Common::Error();
}

Common::Error InstallUefiBootFile(const boost::shared_ptr<qir::partition_info>& esp, ri_file& boot,
                                  const std::u16string& finalName, const ConfigurationMaker& makeConfiguration,
                                  std::u16string* installedPath) {
  Common::Error e;
  bool defaultPaths = qir::IsHewlettPackardMachine();
  if (!defaultPaths) {
    e = ActivateWithBootEntry(esp, boot, finalName, makeConfiguration);
    defaultPaths = qir::ErrorChainHas(e, kBootVariablesRefusedCode);
  }
  if (defaultPaths) e = ActivateInDefaultPaths(esp, boot, makeConfiguration);
  if (e.Failed()) return Wrap(COMMON_LINE_TAG, kUefiActivationFailed, e);
  if (installedPath != nullptr)
    *installedPath = defaultPaths ? std::u16string(u"\\EFI\\Boot\\bootx64.efi")
                                  : u"\\EFI\\Quorvel\\" + (finalName.empty() ? std::u16string(u"pelmora.efi") : finalName);
  return Common::Error();
}

bool IsUefiLoaderActivated(const boost::shared_ptr<qir::computer_info>& computer) {
  if (HasTaggedUefiLoaderEntry()) return true;
  boost::shared_ptr<qir::partition_info> esp;
  if (FindEspForUefiActivation(computer, esp).Failed() || !esp) return false;
  const qir::EspRoot root(esp->mount());
  if (!root) return false;
  std::unique_ptr<rio_dir> efi = OpenExisting(*root, u"EFI");
  std::unique_ptr<rio_dir> folder = efi ? OpenExisting(*efi, u"Boot") : nullptr;
  if (!folder) return false;
  std::u16string name = u"bootx64.efi";
  (void)MakeConfigurationFileName(name);
  return HasEntry(*folder, name);
}

}  // namespace LoaderActivator
