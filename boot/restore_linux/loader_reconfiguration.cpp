#include "boot/restore_linux/loader_reconfiguration.h"

#include <memory>
#include <string>
#include <vector>

#include "boot/grub/grub_files.h"
#include "boot/grub/grub_loader.h"
#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "boot/restore_linux/device_references.h"
#include "boot/restore_linux/device_texts.h"
#include "boot/restore_linux/firmware_type.h"
#include "boot/restore_linux/partition_mapping.h"
#include "boot/restore_linux/restore_flags.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace RestoreAnywhere {
namespace {

constexpr int32_t kLoaderTraceOrdinary = 2;
constexpr uint32_t kLoaderTraceComponent = 29;
constexpr uint32_t kOpenFileFailed = 0x40007;
constexpr uint32_t kMsgChangingLoader = 4029;
constexpr uint32_t kMsgChangingReferenceOfEntry = 4030;
constexpr uint32_t kMsgLoaderFailed = 4035;
constexpr uint32_t kMsgProcessingEntry = 4061;
constexpr uint32_t kMsgReconfiguringMode = 4064;
constexpr uint32_t kMsgOptionDeleted = 1175;
constexpr uint32_t kMsgKernelMissing = 5770;
constexpr uint32_t kMsgNoBootPartition = 5814;
constexpr uint32_t kMsgOpenFailed = 3480;

const char* const kInitrdPinningOptions[] = {"rd_NO_LVM",     "rd_NO_LVM.vg", "rd_LVM_LV", "rd_NO_LVMCONF",
                                             "rd_NO_MD",      "rd_MD_UUID",   "rd_NO_DM",  "rd_DM_UUID"};

void TraceLoaderLine(const std::u16string& text) {
  Common::Trace(kLoaderTraceOrdinary, kLoaderTraceComponent, 0, text.c_str());
}

void TraceLoaderMessage(uint32_t message, std::initializer_list<std::u16string> args) {
  Fdisk::FormatMessage formatted(Common::Msg(message));
  for (const std::u16string& arg : args) formatted << arg;
  TraceLoaderLine(formatted);
}

// The folder of a '/'-separated path relative to the partition's root and
// the file's name in it; null when the folder does not open.
rio_dir* OpenFolderOf(qir::OwnedDirHandle& handle, const std::string& path, std::u16string& name) {
  const size_t slash = path.rfind('/');
  name = detail::WidenText(slash == std::string::npos ? path : path.substr(slash + 1));
  rio_dir* root = handle.Root();
  if (!root) return nullptr;
  if (slash == std::string::npos) return root->Duplicate();
  // A path opens as far as its folder, leaving the file's name; without
  // the folder the save could only rewrite the file in place.
  const std::u16string whole = detail::WidenText(path);
  const char16_t* rest = whole.c_str();
  std::unique_ptr<rio_dir> dir(root->OpenDirectoryPath(&rest));
  root->TakeError();
  if (dir && rest != nullptr && name == rest) return dir.release();
  const std::u16string folder = detail::WidenText(path.substr(0, slash));
  rest = folder.c_str();
  dir.reset(root->OpenDirectoryPath(&rest));
  root->TakeError();
  return dir && *rest == 0 ? dir.release() : nullptr;
}

Common::Error FixEntries(const qir::GrubLoader& loader, const PartitionMapping& mapping,
                         const FirmwareTypeQuery& firmware) {
  TraceLoaderLine(Common::Msg(kMsgChangingLoader));
  const boost::shared_ptr<qir::disk_info> disk = loader.GetDisk();
  const std::u16string diskName = disk ? disk->get_display_name() : std::u16string();
  const boost::shared_ptr<qir::computer_info> computer = disk ? disk->get_computer() : nullptr;
  if (computer) {
    const bool uefi = (firmware ? firmware(*computer) : QueryFirmwareType(*computer)) == kFirmwareUefi;
    TraceLoaderMessage(kMsgReconfiguringMode, {uefi ? u"UEFI" : u"BIOS"});
  }
  const boost::shared_ptr<qir::partition_info> bootPartition = loader.GetPartition();
  if (!bootPartition)
    throw Common::Error::ErrorW(COMMON_LINE_TAG, kGrubBootPartitionMissing, Common::Msg(kMsgNoBootPartition));

  qir::OwnedDirHandle partitionRoot(bootPartition);
  const std::string configPath = loader.GetConfigPath();
  std::unique_ptr<rio_file> file(qir::OpenPathOnPartition(partitionRoot, configPath));
  if (!file) throw Common::Error::ErrorW(COMMON_LINE_TAG, kOpenFileFailed, Common::Msg(kMsgOpenFailed));
  std::u16string name;
  std::unique_ptr<rio_dir> folder(OpenFolderOf(partitionRoot, configPath, name));
  std::unique_ptr<LinuxBoot> boot = CreateLinuxBoot(file, folder.get(), name);
  std::string mapPath;
  std::unique_ptr<i_file> deviceMap(qir::FindGrubFile(partitionRoot, "device.map", mapPath));
  if (deviceMap) boot->SetDeviceMap(deviceMap);

  const GrubLocation splash = boot->GetSplashImageLocation();
  if (!IsEmptyLocation(splash))
    RemapConfigurationLocation(splash, mapping, *boot, *bootPartition, ConfigurationLocation::kSplashImage);
  const GrubLocation gfxmenu = boot->GetGfxMenuLocation();
  if (!IsEmptyLocation(gfxmenu))
    RemapConfigurationLocation(gfxmenu, mapping, *boot, *bootPartition, ConfigurationLocation::kGfxmenu);

  std::unique_ptr<i_file> noDeviceMap;
  const boost::shared_ptr<GrubLocationParser> pathParser = CreateGrubLocationParser(noDeviceMap);
  const bool grub2 = loader.GetType() == Grub::kGrub2;
  const std::vector<std::string> options(std::begin(kInitrdPinningOptions), std::end(kInitrdPinningOptions));
  const boost::shared_ptr<OSMetaProvider> meta(new OSMetaProvider());
  bool kernelOnBootPartition = true;
  bool oldKernelSeen = false;
  bool resumeChanged = false;
  for (std::unique_ptr<BootEntriesIterator> it = boot->GetBootEntries(); it->IsValid(); it->Next()) {
    const BootEntryPtr entry = it->Current();
    TraceLoaderMessage(kMsgProcessingEntry, {entry->GetTitle()});

    const std::string kernelPath = entry->GetKernelPath();
    {
      std::unique_ptr<rio_file> kernel(qir::OpenPathOnPartition(partitionRoot, kernelPath));
      if (!kernel || kernel->HasError()) {
        TraceLoaderLine(FormatWithNarrowArg(Common::Msg(kMsgKernelMissing), kernelPath));
        kernelOnBootPartition = false;
      } else {
        const std::string version = ReadKernelVersion(*kernel, entry->IsModuleKernel() ? kernelPath : std::string());
        if (!KernelVersionAtLeast(version, "2.6.18")) oldKernelSeen = true;
      }
    }

    const GrubLocation rootLocation = entry->GetRootLocation();
    if (!IsEmptyLocation(rootLocation)) {
      GrubLocation mapped;
      MapGrubLocation(rootLocation, mapped, mapping, *bootPartition, kernelOnBootPartition);
      if (!IsEmptyLocation(mapped) && !LocationsEqual(mapped, rootLocation)) {
        TraceLoaderMessage(kMsgChangingReferenceOfEntry, {detail::WidenText(FormatGrubDevice(rootLocation)),
                                                          detail::WidenText(FormatGrubDevice(mapped))});
        entry->SetRootLocation(mapped);
        if (mapped.kind == kLocationUefi) boot->ReplaceUefiDevice(rootLocation, mapped);
      }
    }

    // A kernel or initrd path that keeps a device of its own is loaded from
    // there: that device moves as the root does.
    for (const std::string& device : entry->GetPathDevices()) {
      GrubLocation old;
      if (!pathParser->Parse(device, old)) continue;
      const bool shifted = grub2 && old.kind != kLocationMd;
      if (shifted) old.partition -= 1;
      GrubLocation mapped;
      MapGrubLocation(old, mapped, mapping, *bootPartition, kernelOnBootPartition);
      if (IsEmptyLocation(mapped) || LocationsEqual(mapped, old)) continue;
      TraceLoaderMessage(kMsgChangingReferenceOfEntry,
                         {detail::WidenText(FormatGrubDevice(old)), detail::WidenText(FormatGrubDevice(mapped))});
      GrubLocation written = mapped;
      if (grub2 && written.kind != kLocationMd) written.partition += 1;
      entry->SetPathDevice(device, FormatGrubDevice(written));
    }

    for (const std::string& option : options) {
      if (!entry->HasKernelParameter(option)) continue;
      entry->RemoveKernelParameter(option);
      TraceLoaderMessage(kMsgOptionDeleted, {detail::WidenText(option), entry->GetTitle()});
    }

    KernelOptionContext context;
    context.oldKernelSeen = oldKernelSeen;
    context.meta = meta;
    RewriteKernelDeviceOption(*entry, mapping, kKernelRootOption, diskName, resumeChanged, context);
    RewriteKernelDeviceOption(*entry, mapping, kKernelResumeOption, diskName, resumeChanged, context);
  }
  if (resumeChanged)
    Common::TraceA(kLoaderTraceOrdinary, kLoaderTraceComponent, 0,
                   "A resume option was found in the boot configuration; the system may have boot problems if "
                   "the swap partitions were not restored with it.");
  return boot->Save();
}

}  // namespace

Common::Error FixLinuxBootEntries(const qir::GrubLoader& loader, const PartitionMapping& mapping,
                                  const FirmwareTypeQuery& firmware) {
  try {
    return FixEntries(loader, mapping, firmware);
  } catch (const Common::Error& e) {
    Common::Error error =
        Common::Error::ErrorW(COMMON_LINE_TAG, kLoaderReconfigurationFailed, Common::Msg(kMsgLoaderFailed));
    error.SetReason(e);
    return error;
  }
}

}  // namespace RestoreAnywhere
