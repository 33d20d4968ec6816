// The Windows NT family is found through its loader's menu, never by
// searching partitions for a Windows directory: every entry that starts a
// Windows system names its partition, whose kernel gives the system's type.
#include <memory>
#include <string>

#include "boot/bootcfg/bcd_store.h"
#include "boot/bootcfg/boot_ini_parser.h"
#include "boot/bootcfg/wimboot_resolver.h"
#include "boot/detect/boot_device_resolution.h"
#include "boot/detect/detection_trace.h"
#include "boot/detect/os_iterators.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/detect/win9x_detection.h"
#include "common/file.h"

namespace qir {
namespace {

constexpr uint32_t kBiosFirmware = 0;
constexpr uint32_t kUefiFirmware = 1;
constexpr uint32_t kNt3Loader = 1;
constexpr uint32_t kLastReadLoaderKind = 2;
constexpr uint32_t kNt3LetterClass = 6;
constexpr uint32_t kNtLetterClass = 7;
constexpr size_t kDrivePrefix = 3;  // "C:\"
constexpr uint32_t kSectorBytes = 512;

}  // namespace

void DetectOsIteratorImpl::DetectNtldrPartition(const boost::shared_ptr<disk_info>& disk,
                                                const boost::shared_ptr<partition_info>& partition) {
  LogScope scope("DetectNtldrPartition");
  // Keeps the root mounted for the whole detection, which works on the directory by reference
  // until this method returns.
  const MountedRoot root(*partition);
  if (root.get() == nullptr) {
    DebugTrace("Root folder not mounted!");
    return;
  }
  DetectNtldr(disk, partition, *root.get());
}

void DetectOsIteratorImpl::DetectBootmgrPartition(const boost::shared_ptr<disk_info>& disk,
                                                  const boost::shared_ptr<partition_info>& partition) {
  LogScope scope("DetectBootmgrPartition");
  const MountedRoot root(*partition);
  if (root.get() == nullptr) {
    DebugTrace("Root folder not mounted!");
    return;
  }
  DetectBootmgr(disk, partition, *root.get());
}

void DetectOsIteratorImpl::DetectUefiWindows(const boost::shared_ptr<disk_info>& disk,
                                             const boost::shared_ptr<partition_info>& esp, i_dir& efi) {
  LogScope scope("DetectUefiWindows");
  std::unique_ptr<ri_dir> microsoft(OpenChildDirectory(efi, u"Microsoft"));
  // A system partition without this folder is an ordinary case and ends without a trace.
  if (!microsoft) return;
  const boost::shared_ptr<nt_boot_parser> parser = OpenBcdParser(microsoft.get(), kUefiFirmware, true);
  // The folder, not the partition's root, is passed on, so an ntldr entry in this store would be
  // searched for inside it.
  if (parser) DetectFromBootConfiguration(disk, esp, *parser, *microsoft);
}

void DetectOsIteratorImpl::DetectBootmgr(const boost::shared_ptr<disk_info>& disk,
                                         const boost::shared_ptr<partition_info>& boot, i_dir& root) {
  LogScope scope("DetectBootmgr");
  // The mere presence of the file decides. Once bootmgr exists, a store that cannot be opened ends
  // the detection here and ntldr is not tried.
  const std::unique_ptr<i_dir::iterator> entry(root.GetEntryIterator(u"bootmgr"));
  if (!entry) {
    DebugTrace("Bootmgr is absent. Try to detect ntldr");
    DetectNtldr(disk, boot, root);
    return;
  }
  const boost::shared_ptr<nt_boot_parser> parser = OpenBcdParser(&root, kBiosFirmware, true);
  if (parser) DetectFromBootConfiguration(disk, boot, *parser, root);
}

void DetectOsIteratorImpl::DetectNtldr(const boost::shared_ptr<disk_info>& disk,
                                       const boost::shared_ptr<partition_info>& boot, i_dir& directory) {
  LogScope scope("DetectNtldr");
  // A size of zero covers both a missing and an empty loader; a boot.ini without a loader beside
  // it is not considered.
  if (GetFileSize(directory, u"ntldr") == 0) {
    DebugTrace("ntldr is absent or empty");
    return;
  }
  std::unique_ptr<uint8_t[]> text;
  // The text read here serves the emptiness test and the trace only; the parser is given the
  // directory and not this buffer.
  const uint32_t size = ReadSmallFile(directory, u"boot.ini", text);
  if (size == 0) {
    DebugTrace("boot.ini is absent or empty");
    return;
  }
  {
    LogScope content("boot.ini file content");
    uint32_t position = 0;
    std::string line;
    while (ReadTextLine(text.get(), size, position, line)) DebugTrace("%s", line.c_str());
  }
  // The parser keeps a handle of its own for edits; a directory that
  // cannot give one holds no boot.ini we can read through it.
  rio_dir* editable = dynamic_cast<rio_dir*>(&directory);
  if (editable == nullptr) return;
  const boost::shared_ptr<nt_boot_parser> parser = CreateBootIniParser(editable);
  if (parser) DetectFromBootConfiguration(disk, boot, *parser, directory);
}

void DetectOsIteratorImpl::DetectFromBootConfiguration(const boost::shared_ptr<disk_info>& disk,
                                                       const boost::shared_ptr<partition_info>& boot,
                                                       nt_boot_parser& parser, i_dir& directory) {
  LogScope scope("DetectFromBootConfiguration");
  const std::unique_ptr<nt_boot_iterator> entries(parser.CreateIterator());
  if (!entries) return;
  const uint32_t loaderKind = parser.GetLoaderKind();
  // A loader kind above 2 ends the detection before any entry is looked at.
  if (loaderKind > kLastReadLoaderKind) return;
  for (; entries->IsValid(); entries->Next()) {
    const std::unique_ptr<nt_boot_entry> entry(entries->CreateEntry());
    if (!entry) continue;
    if (entry->IsNtldrEntry()) {
      // Comes back into this method through DetectNtldr, this time with a boot.ini parser for the
      // same directory, so the systems of an older menu behind a boot store are found as well. The
      // outer loop then goes on with its next entry.
      DetectNtldr(disk, boot, directory);
    } else if (entry->IsWindowsEntry()) {
      DetectWindowsEntry(disk, boot, *entry, loaderKind);
    } else if (entry->IsBootSectorEntry()) {
      DetectBootSectorEntry(boot, *entry, loaderKind);
    }
  }
}

// Fills one record step by step and hands it over only at the end; every early return drops it, so
// an entry whose partition, root folder or kernel version cannot be determined adds nothing. The
// loop over the menu goes on with the next entry.
void DetectOsIteratorImpl::DetectWindowsEntry(const boost::shared_ptr<disk_info>& disk,
                                              const boost::shared_ptr<partition_info>& boot,
                                              const nt_boot_entry& entry, uint32_t loaderKind) {
  // Starts from the systems found so far. Each entry that succeeds adds to them below, so the
  // order of the menu can matter for the later ones.
  BootDeviceQuery query(knownSystems_);
  query.filter = Filter();
  // The type is provisional until the kernel's version has been read.
  const boost::shared_ptr<os_info_impl> record(new os_info_impl(kOsTypeUndetermined));
  record->SetName(entry.GetName());
  record->SetBootPartition(boot);
  FillBootDeviceQuery(query, entry, loaderKind, kOsDevice);
  const boost::shared_ptr<partition_info> system = FindSystemPartition(query, disk, boot);
  if (!system) {
    DebugTrace("System partition not defined!");
    return;
  }
  record->SetSystemPartition(system);
  const std::u16string systemRoot = entry.GetSystemRoot();
  // Without a system root there is no path under which to look for the kernel, so the entry is
  // given up before anything is mounted.
  if (systemRoot.empty()) {
    DebugTrace("System root not defined!");
    return;
  }
  record->SetSystemRoot(systemRoot);
  // A WIMBoot system keeps its kernel in an archive elsewhere: the
  // resolver reads it through the volume's pointer files.
  const std::unique_ptr<rio_dir, void (*)(rio_dir*)> root(CreateWimbootResolver(system), &UnmountRoot);
  if (root.get() == nullptr) {
    DebugTrace("System root folder not mounted!");
    return;
  }
  uint16_t major = 0;
  uint16_t minor = 0;
  if (!GetNtKernelVersion(root.get(), systemRoot, major, minor)) return;
  const uint32_t osType = OsTypeFromNtVersion(major, minor);
  // A kernel version that maps to no known type is not reported at all, rather than as an
  // undetermined system.
  if (osType == kOsTypeUndetermined) return;
  record->SetOsType(osType);
  // Done only after every check has passed, so a stale menu entry never counts as a known system
  // for later lookups.
  AddKnownSystem(system, systemRoot, knownSystems_);
  AddOs(record);
}

// Follows an entry that starts a saved boot sector: the file's drive letter is resolved to a
// partition, the file is read from there and its code classified. Only a DOS boot sector leads on
// to the Windows 9x detection.
void DetectOsIteratorImpl::DetectBootSectorEntry(const boost::shared_ptr<partition_info>& boot,
                                                 const nt_boot_entry& entry, uint32_t loaderKind) {
  // The letter is looked up in the class that goes with the loader that wrote the path: 6 for
  // loader kind 1, otherwise 7.
  const uint32_t letterClass = loaderKind == kNt3Loader ? kNt3LetterClass : kNtLetterClass;
  std::u16string path = entry.GetBootSectorFile();
  if (path.empty()) return;
  boost::shared_ptr<partition_info> partition;
  // No partition is the answer; the lookup's reason is not needed.
  Computer()->find_partition_by_letter(Filter(), static_cast<char>(path[0] & 0xFF), letterClass, partition);
  if (!partition) return;
  // Cuts the drive off, as the file is opened from the partition's root: "C:\BOOTSECT.DOS" becomes
  // "BOOTSECT.DOS". A path shorter than three units becomes empty.
  path.erase(0, path.size() < kDrivePrefix ? path.size() : kDrivePrefix);
  const MountedRoot root(*partition);
  if (root.get() == nullptr) return;
  std::unique_ptr<uint8_t[]> sector;
  const uint32_t size = ReadSmallFile(*root.get(), path.c_str(), sector);
  // Only whole sectors are classified: 512 or 8192 bytes pass, 500 do not. Zero needs its own test
  // because it is a multiple of 512 too.
  if (size == 0 || size % kSectorBytes != 0) return;
  // The search goes on in the boot partition, not in the one the letter led to; that one only
  // supplied the file.
  if (ClassifyBootSector(*partition, sector.get()) == kLoaderDos) DetectWin9x(boot);
}

}  // namespace qir
