#include "boot/restore_linux/loader_walker.h"

#include <algorithm>
#include <memory>

#include "boot/detect/grub_loaders.h"
#include "boot/detect/os_iterators.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/grub/grub_layout.h"
#include "boot/grub/grub_uefi_loaders.h"
#include "boot/grub/uefi_loader_detection.h"
#include "boot/restore_linux/firmware_type.h"
#include "boot/restore_linux/linux_restore.h"
#include "boot/restore_linux/loader_reconfiguration.h"
#include "boot/restore_linux/mapped_layout.h"
#include "common/file.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace RestoreAnywhere {
namespace {

constexpr int32_t kWalkTraceDebug = 1;
constexpr int32_t kWalkTraceOrdinary = 2;
constexpr int32_t kWalkTraceWarning = 3;
constexpr uint32_t kWalkTraceComponent = 29;
constexpr uint32_t kWalkFirstBiosDisk = 0x80;
constexpr uint32_t kWalkSchemeMbr = 2;
constexpr uint32_t kWalkSchemeGpt = 8;
constexpr uint32_t kWalkEspMbrType = 0xEF;
constexpr uint32_t kMsgEspNotMounted = 542;
constexpr uint32_t kMsgEspNoEfiDirectory = 543;
constexpr uint32_t kMsgWalkFixFailed = 2038;

void WalkOneDisk(DiskSubsystemVisitor& walker, const boost::shared_ptr<qir::computer_info>& computer,
                 const boost::shared_ptr<qir::disk_info>& disk) {
  if (!walker.VisitDisk(computer, disk)) return;
  const boost::shared_ptr<qir::partition_iterator> parts = disk->get_partitions();
  if (!parts) return;
  for (; parts->is_valid(); parts->next()) {
    const boost::shared_ptr<qir::partition_info> partition = parts->get();
    if (partition) walker.VisitPartition(computer, disk, partition);
  }
}

void TraceEspNoEfiDirectory(const Common::Error& reason) {
  Common::Error error =
      Common::Error::ErrorW(COMMON_LINE_TAG, kEspNoEfiDirectory, Common::Msg(kMsgEspNoEfiDirectory));
  error.SetReason(reason);
  Common::TraceError(kWalkTraceWarning, error);
}

bool IsWalkDotEntry(const char16_t* name) {
  if (name == nullptr) return false;
  const std::u16string text(name);
  return text == u"." || text == u"..";
}

// The common end of both loader tries: re-activation where the loader was
// active, detection of what is installed now, then its boot entries.
void ActivateLoaderAndFixEntries(const boost::shared_ptr<qir::GrubActivator>& activator,
                                 const boost::shared_ptr<qir::GrubLayout>& regular,
                                 const boost::shared_ptr<qir::partition_info>& esp, i_dir* directory,
                                 const PartitionMapping& mapping, const FirmwareTypeQuery& firmware) {
  const boost::shared_ptr<qir::partition_info> target = activator->GetPartition();
  if (!target) {
    Common::TraceA(kWalkTraceDebug, kWalkTraceComponent, 0, "Cannot activate previously inactivated loader.");
    return;
  }
  const Common::Error activated = activator->Activate(target);
  if (activated.Failed()) Common::TraceError(kWalkTraceWarning, activated);

  Common::Error detection;
  boost::shared_ptr<qir::GrubLoader> loader;
  if (esp && directory != nullptr)
    loader = qir::DetectUefiGrubLoader(regular, esp, *directory, &detection);
  else if (!esp && directory == nullptr)
    loader = qir::DetectGrubLoader(regular, &detection);
  else
    detection = Common::Error::ErrorW(COMMON_LINE_TAG, kLinuxPatchFailed, Common::Msg(kMsgWalkFixFailed));
  if (!loader) {
    if (detection.Failed()) Common::TraceError(kWalkTraceOrdinary, detection);
    return;
  }
  const Common::Error fixed = FixLinuxBootEntries(*loader, mapping, firmware);
  if (fixed.Failed()) Common::TraceError(kWalkTraceWarning, fixed);
}

bool WalkFileOpens(i_dir& directory, const char16_t* name) {
  std::unique_ptr<ri_file> file(directory.OpenFile(name, false));
  directory.TakeError();
  return file != nullptr;
}

// The folder's path below the ESP's root with '/' between the parts, ending
// with '/'; empty when the folder does not lie below that root.
std::u16string WalkFolderBelowRoot(i_dir& root, i_dir& folder) {
  const char16_t* rootPath = root.GetPath();
  const char16_t* folderPath = folder.GetPath();
  const std::u16string rootText = rootPath ? rootPath : u"";
  std::u16string text = folderPath ? folderPath : u"";
  if (text.compare(0, rootText.size(), rootText) != 0) return std::u16string();
  text.erase(0, rootText.size());
  for (char16_t& c : text)
    if (folder.IsSeparator(c)) c = u'/';
  if (!text.empty() && text.back() != u'/') text.push_back(u'/');
  return text;
}

std::u16string WalkLowerAscii(std::u16string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; });
  return text;
}

// The GRUB legacy EFI loader of Red Hat copied to the removable-media path
// (EFI/Boot/bootx64.efi), which the loader table does not name: it reads
// bootx64.conf beside itself, else the vendor folder's grub.conf. That
// grub.conf is left to the vendor folder's own loader when it is there.
boost::shared_ptr<qir::GrubLoader> DetectRhelFallbackLoader(const boost::shared_ptr<qir::GrubLayout>& layout,
                                                            const boost::shared_ptr<qir::partition_info>& esp,
                                                            i_dir& directory) {
  if (!esp || !WalkFileOpens(directory, u"bootx64.efi")) return boost::shared_ptr<qir::GrubLoader>();
  const qir::MountedRoot root(*esp);
  if (root.get() == nullptr) return boost::shared_ptr<qir::GrubLoader>();
  const std::u16string folder = WalkFolderBelowRoot(*root.get(), directory);
  if (WalkLowerAscii(folder) != u"efi/boot/") return boost::shared_ptr<qir::GrubLoader>();
  std::u16string config;
  if (WalkFileOpens(directory, u"bootx64.conf")) {
    config = folder + u"bootx64.conf";
  } else {
    std::unique_ptr<ri_dir> efi(qir::OpenChildDirectory(*root.get(), u"EFI"));
    root.get()->TakeError();
    std::unique_ptr<ri_dir> vendor(efi ? qir::OpenChildDirectory(*efi, u"redhat") : nullptr);
    if (efi) efi->TakeError();
    if (!vendor || !WalkFileOpens(*vendor, u"grub.conf") || WalkFileOpens(*vendor, u"grub.efi"))
      return boost::shared_ptr<qir::GrubLoader>();
    config = WalkFolderBelowRoot(*root.get(), *vendor) + u"grub.conf";
  }
  return boost::shared_ptr<qir::GrubLoader>(new qir::Grub1::Grub1UefiLoader(layout, esp, config));
}

// The fallback needs no activation: the firmware starts it by its path.
void FixRhelFallback(const boost::shared_ptr<qir::GrubLayout>& regular,
                     const boost::shared_ptr<qir::partition_info>& esp, i_dir& directory,
                     const PartitionMapping& mapping, const FirmwareTypeQuery& firmware) {
  const boost::shared_ptr<qir::GrubLoader> loader = DetectRhelFallbackLoader(regular, esp, directory);
  if (!loader) return;
  const Common::Error fixed = FixLinuxBootEntries(*loader, mapping, firmware);
  if (fixed.Failed()) Common::TraceError(kWalkTraceWarning, fixed);
}

// The path of a GRUB 2 image at the removable-media path (EFI/Boot/
// bootx64.efi, as an install for removable media or a copy leaves it);
// empty when the folder holds none.
std::u16string Grub2FallbackImagePath(const boost::shared_ptr<qir::partition_info>& esp, i_dir& directory) {
  if (!esp || !WalkFileOpens(directory, u"bootx64.efi")) return std::u16string();
  std::u16string folder;
  {
    const qir::MountedRoot root(*esp);
    if (root.get() == nullptr) return std::u16string();
    folder = WalkFolderBelowRoot(*root.get(), directory);
  }
  if (WalkLowerAscii(folder) != u"efi/boot/") return std::u16string();
  const std::u16string path = folder + u"bootx64.efi";
  try {
    (void)qir::Grub2::Grub2UefiImage::Create(esp, path)->GetPrefix();
  } catch (const Common::Error&) {
    return std::u16string();
  }
  return path;
}

// A GRUB 2 fallback whose prefix still names the old partition: repointed
// as the vendor folder's image is, then its grub.cfg rewritten (a copy of
// the vendor image reads the same grub.cfg, which the rewrite leaves as it
// is the second time).
void FixGrub2Fallback(const boost::shared_ptr<qir::GrubLayout>& mapped,
                      const boost::shared_ptr<qir::GrubLayout>& regular,
                      const boost::shared_ptr<qir::partition_info>& esp, i_dir& directory,
                      const PartitionMapping& mapping, const FirmwareTypeQuery& firmware) {
  const std::u16string path = Grub2FallbackImagePath(esp, directory);
  if (path.empty()) return;
  boost::shared_ptr<qir::GrubActivator> activator;
  try {
    activator = qir::Grub2::CreateGrub2FallbackActivator(mapped, esp, path);
  } catch (const Common::Error& cause) {
    Common::TraceError(kWalkTraceOrdinary, cause);
    return;
  }
  const boost::shared_ptr<qir::partition_info> target = activator->GetPartition();
  if (!target) {
    Common::TraceA(kWalkTraceDebug, kWalkTraceComponent, 0, "Cannot activate previously inactivated loader.");
    return;
  }
  const Common::Error activated = activator->Activate(target);
  if (activated.Failed()) {
    Common::TraceError(kWalkTraceWarning, activated);
    return;
  }
  boost::shared_ptr<qir::GrubLoader> loader;
  try {
    loader.reset(new qir::Grub2::Grub2UefiLoader(regular, esp, path));
  } catch (const Common::Error& cause) {
    Common::TraceError(kWalkTraceOrdinary, cause);
    return;
  }
  if (!loader->IsActivated()) return;
  const Common::Error fixed = FixLinuxBootEntries(*loader, mapping, firmware);
  if (fixed.Failed()) Common::TraceError(kWalkTraceWarning, fixed);
}

// Runs `work` on the ESP's EFI/Boot folder when there is one; false when
// there is none.
template <class Work>
bool WithEspFallbackFolder(const qir::partition_info& esp, const Work& work) {
  const qir::MountedRoot root(esp);
  if (root.get() == nullptr) return false;
  std::unique_ptr<ri_dir> efi(qir::OpenChildDirectory(*root.get(), u"EFI"));
  root.get()->TakeError();
  if (!efi) return false;
  std::unique_ptr<ri_dir> boot(qir::OpenChildDirectory(*efi, u"Boot"));
  efi->TakeError();
  if (!boot) return false;
  work(*boot);
  return true;
}

// A fallback folder that the re-activation made holds the loader's files as
// they were before the rewrite; the firmware boots it when its boot entries
// are gone, so its configuration is repointed as the loader's own was.
void FixNewFallbackCopy(const boost::shared_ptr<qir::GrubLayout>& regular,
                        const boost::shared_ptr<qir::partition_info>& esp, const PartitionMapping& mapping,
                        const FirmwareTypeQuery& firmware) {
  WithEspFallbackFolder(*esp, [&](i_dir& boot) {
    Common::Error detection;
    boost::shared_ptr<qir::GrubLoader> loader = qir::DetectUefiGrubLoader(regular, esp, boot, &detection);
    if (!loader && !detection.Failed()) loader = DetectRhelFallbackLoader(regular, esp, boot);
    if (!loader) {
      if (detection.Failed()) Common::TraceError(kWalkTraceOrdinary, detection);
      return;
    }
    const Common::Error fixed = FixLinuxBootEntries(*loader, mapping, firmware);
    if (fixed.Failed()) Common::TraceError(kWalkTraceWarning, fixed);
  });
}

}  // namespace

void WalkComputer(const boost::shared_ptr<qir::computer_info>& computer, DiskSubsystemVisitor& walker,
                  const FirmwareTypeQuery& firmware) {
  if (!computer || !walker.VisitComputer(computer)) return;
  const uint32_t type = firmware ? firmware(*computer) : QueryFirmwareType(*computer);
  const bool biosFirst = type == kFirmwareBios;
  if (biosFirst) {
    if (const boost::shared_ptr<qir::disk_iterator> disks = computer->get_disks())
      for (; disks->is_valid(); disks->next()) {
        const boost::shared_ptr<qir::disk_info> disk = disks->get();
        if (disk && disk->get_bios_number() == kWalkFirstBiosDisk) WalkOneDisk(walker, computer, disk);
      }
  }
  if (const boost::shared_ptr<qir::disk_iterator> disks = computer->get_disks())
    for (; disks->is_valid(); disks->next()) {
      const boost::shared_ptr<qir::disk_info> disk = disks->get();
      if (!disk || (biosFirst && disk->get_bios_number() == kWalkFirstBiosDisk)) continue;
      WalkOneDisk(walker, computer, disk);
    }
}

bool LoaderWalker::VisitComputer(const boost::shared_ptr<qir::computer_info>&) { return true; }

bool LoaderWalker::VisitDisk(const boost::shared_ptr<qir::computer_info>&, const boost::shared_ptr<qir::disk_info>& disk) {
  const uint32_t scheme = disk->get_scheme_type();
  if (scheme != kWalkSchemeMbr && scheme != kWalkSchemeGpt) return false;
  if (correspondence_.IsMappedNewDisk(disk)) {
    ActivateOnDisk(disk);
    return true;
  }
  if (correspondence_.IsReplacedDisk(disk)) return true;
  ActivateOnDisk(disk);
  return true;
}

void LoaderWalker::VisitPartition(const boost::shared_ptr<qir::computer_info>&,
                                  const boost::shared_ptr<qir::disk_info>& disk,
                                  const boost::shared_ptr<qir::partition_info>& partition) {
  if (correspondence_.IsReplacingPartition(partition)) {
    ActivateOnPartition(disk, partition);
    return;
  }
  // Old places, a partition restored onto itself among them, are not tried.
  if (correspondence_.IsMappedOldPartition(partition)) return;
  ActivateOnPartition(disk, partition);
}

void LoaderWalker::ActivateOnDisk(const boost::shared_ptr<qir::disk_info>& disk) {
  TryBiosLoader(disk, disk->get_simple_disk());
}

void LoaderWalker::ActivateOnPartition(const boost::shared_ptr<qir::disk_info>& disk,
                                       const boost::shared_ptr<qir::partition_info>& partition) {
  const uint32_t fs = partition->get_fs_type();
  if (partition->is_primary() && (fs == qir::FsTypes::kFat16 || fs == qir::FsTypes::kFat32)) {
    const qir::MountedRoot root(*partition);
    if (root.get() == nullptr) {
      Common::TraceError(kWalkTraceWarning,
                         Common::Error::ErrorW(COMMON_LINE_TAG, kEspNotMounted, Common::Msg(kMsgEspNotMounted)));
      return;
    }
    std::unique_ptr<ri_dir> efi(qir::OpenChildDirectory(*root.get(), u"EFI"));
    if (!efi) {
      const Common::Error reason = root.get()->TakeError();
      if (partition->get_partition_type() == kWalkEspMbrType) TraceEspNoEfiDirectory(reason);
      return;
    }
    ScanEfiDirectory(disk, partition, *efi);
  }
  TryBiosLoader(disk, partition->get_writable_simple_disk());
}

void LoaderWalker::ScanEfiDirectory(const boost::shared_ptr<qir::disk_info>& disk,
                                    const boost::shared_ptr<qir::partition_info>& partition, i_dir& efi) {
  std::unique_ptr<i_dir::iterator> entries(efi.CreateIterator());
  if (!entries) {
    const Common::Error reason = efi.TakeError();
    if (partition->get_partition_type() == kWalkEspMbrType) TraceEspNoEfiDirectory(reason);
    return;
  }
  for (; !entries->LastError().Failed(); entries->Next()) {
    if (!EntryKinds::IsDirectory(entries->GetFileType()) || IsWalkDotEntry(entries->GetName())) continue;
    std::unique_ptr<ri_dir> directory(efi.OpenDirectoryAt(entries.get()));
    if (directory) {
      TryUefiLoader(disk, partition, *directory);
    } else {
      efi.TakeError();
    }
  }
}

void GrubActivator::TryBiosLoader(const boost::shared_ptr<qir::disk_info>& disk,
                                  const boost::shared_ptr<Fdisk::SimpleDisk>& device) {
  if (!device) return;
  const boost::shared_ptr<qir::GrubLayout> mapped = CreateMappedLayout(Correspondence(), disk, device.get());
  const boost::shared_ptr<qir::GrubActivator> activator = qir::DetectGrubActivator(mapped);
  if (!activator) return;
  const boost::shared_ptr<qir::GrubLayout> regular = qir::CreateRegularGrubLayout(disk, device);
  ActivateLoaderAndFixEntries(activator, regular, nullptr, nullptr, Mapping(), Firmware());
}

void GrubActivator::TryUefiLoader(const boost::shared_ptr<qir::disk_info>& disk,
                                  const boost::shared_ptr<qir::partition_info>& esp, i_dir& directory) {
  const boost::shared_ptr<Fdisk::SimpleDisk> device = esp->get_writable_simple_disk();
  const boost::shared_ptr<qir::GrubLayout> mapped = CreateMappedLayout(Correspondence(), disk, device.get());
  const boost::shared_ptr<qir::GrubActivator> activator = qir::DetectUefiGrubActivator(mapped, esp, directory);
  if (!activator) {
    const boost::shared_ptr<qir::GrubLayout> regular = qir::CreateRegularGrubLayout(disk, device);
    FixRhelFallback(regular, esp, directory, Mapping(), Firmware());
    FixGrub2Fallback(mapped, regular, esp, directory, Mapping(), Firmware());
    return;
  }
  const boost::shared_ptr<qir::GrubLayout> regular = qir::CreateRegularGrubLayout(disk, device);
  const bool hadFallback = WithEspFallbackFolder(*esp, [](i_dir&) {});
  ActivateLoaderAndFixEntries(activator, regular, esp, &directory, Mapping(), Firmware());
  if (!hadFallback) FixNewFallbackCopy(regular, esp, Mapping(), Firmware());
}

OSActivator::OSActivator(const LayoutCorrespondence& correspondence, const PartitionMapping& mapping,
                         const FirmwareTypeQuery& firmware)
    : LoaderWalker(correspondence, mapping, firmware), partitions_(qir::CreatePartitionSet()) {}

OSActivator::~OSActivator() {
  partitions_.reset();
  loaders_.clear();
}

bool OSActivator::VisitDisk(const boost::shared_ptr<qir::computer_info>& computer,
                            const boost::shared_ptr<qir::disk_info>& disk) {
  if (const boost::shared_ptr<qir::partition_iterator> parts = disk->get_partitions())
    for (; parts->is_valid(); parts->next()) {
      const boost::shared_ptr<qir::partition_info> partition = parts->get();
      if (!partition) continue;
      if (Correspondence().IsReplacingPartition(partition) || !Correspondence().IsMappedOldPartition(partition))
        partitions_->AddPartition(partition);
    }
  return LoaderWalker::VisitDisk(computer, disk);
}

void OSActivator::ActivateOnPartition(const boost::shared_ptr<qir::disk_info>& disk,
                                      const boost::shared_ptr<qir::partition_info>& partition) {
  partitions_->AddPartition(partition);
  LoaderWalker::ActivateOnPartition(disk, partition);
}

void OSActivator::TryBiosLoader(const boost::shared_ptr<qir::disk_info>& disk,
                                const boost::shared_ptr<Fdisk::SimpleDisk>& device) {
  if (!device) return;
  const boost::shared_ptr<qir::GrubLayout> regular = qir::CreateRegularGrubLayout(disk, device);
  Common::Error detection;
  const boost::shared_ptr<qir::GrubLoader> loader = qir::DetectGrubLoader(regular, &detection);
  if (loader)
    loaders_.push_back(loader);
  else if (detection.Failed())
    Common::TraceError(kWalkTraceOrdinary, detection);
}

void OSActivator::TryUefiLoader(const boost::shared_ptr<qir::disk_info>& disk,
                                const boost::shared_ptr<qir::partition_info>& esp, i_dir& directory) {
  const boost::shared_ptr<qir::GrubLayout> regular = qir::CreateRegularGrubLayout(disk, esp->get_writable_simple_disk());
  Common::Error detection;
  boost::shared_ptr<qir::GrubLoader> loader = qir::DetectUefiGrubLoader(regular, esp, directory, &detection);
  if (!loader && !detection.Failed()) loader = DetectRhelFallbackLoader(regular, esp, directory);
  if (!loader && !detection.Failed()) {
    const std::u16string fallback = Grub2FallbackImagePath(esp, directory);
    try {
      if (!fallback.empty()) loader.reset(new qir::Grub2::Grub2UefiLoader(regular, esp, fallback));
    } catch (const Common::Error& cause) {
      detection = cause;
    }
  }
  if (loader)
    loaders_.push_back(loader);
  else if (detection.Failed())
    Common::TraceError(kWalkTraceOrdinary, detection);
}

}  // namespace RestoreAnywhere
