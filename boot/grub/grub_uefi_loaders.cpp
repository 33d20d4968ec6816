/*
 * Turns the prefix stored in a GRUB 2 EFI image into a partition and a grub.cfg path, and writes a
 * new prefix when the boot partition changes. The loader does the reading once, in its
 * constructor, and throws when the named partition has no grub.cfg that opens. The activators wrap
 * such a loader: activation opens the image again by partition and path, rewrites the prefix if it
 * differs, then has the ESP repaired. Common::Error failures there come back as a returned error
 * with the cause attached. The GRUB legacy half has no prefix to follow and only runs the repair.
 */
#include "boot/grub/grub_uefi_loaders.h"

#include <algorithm>
#include <memory>

#include "boot/grub/grub2_boot_info.h"
#include "boot/grub/grub2_device_names.h"
#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_esp_fixers.h"
#include "boot/grub/grub_files.h"
#include "boot/restore/uefi_boot_entry.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"

namespace qir {
namespace {

// Inclusive: partition 128 is accepted, 129 refused.
constexpr uint64_t kUefiLargestGrubPartition = 128;
// GRUB counts disks from 0 and the BIOS from 0x80, so hd1 is 0x81. Both directions of the
// conversion use this value.
constexpr uint64_t kUefiFirstBiosDisk = 0x80;

// The tag comes from the caller, so the error carries the place that refused the prefix, not this
// helper. Being noreturn, it can end a check without a return after it.
[[noreturn]] void UefiPrefixNotSupported(uint64_t tag) { throw Common::FileError(tag, Common::kErrNotSupported); }

// The template takes the disk name first and the target name second. A null disk or target still
// feeds an empty string, so the second name can't slide into the first one's place.
Common::Error ActivationError(uint64_t tag, uint32_t message, const boost::shared_ptr<disk_info>& disk,
                              const boost::shared_ptr<partition_info>& target, const Common::Error& reason) {
  Fdisk::FormatMessage text(Common::Msg(message));
  text << (disk ? disk->get_display_name() : std::u16string())
       << (target ? target->get_display_name() : std::u16string());
  Common::Error error(tag, kGrubErrorCode, static_cast<const std::u16string&>(text).c_str());
  error.SetReason(reason);
  return error;
}

// Returns the error instead of throwing it; callers write the throw themselves.
Common::Error InvalidBootVolume(uint64_t tag) {
  return Common::Error(tag, kGrubErrorCode, Common::Msg(kGrub2InvalidBootVolumeMessage));
}

// The partition holding the table entry `number` (counted from 1).
boost::shared_ptr<partition_info> GrubPartitionNumbered(const GrubLayout& layout, const boost::shared_ptr<disk_info>& disk,
                                                    uint64_t number) {
  // A BIOS number the layout doesn't know gives a null disk, which ends as "no partition", not as
  // an error.
  if (!disk) return nullptr;
  // The layout counts from 0: gpt2 arrives as 2 and is asked for as 1. `number` must be at least 1
  // or the subtraction wraps; ResolveGrubDevicePartition checks that before calling.
  boost::shared_ptr<partition_info> found = layout.GetPartitionByGrubNumber(disk, uint32_t(number - 1));
  if (found) return found;
  // When the layout has no answer, the disk's own partitions are searched by Linux number, which
  // counts from 1 and is compared unshifted.
  const boost::shared_ptr<partition_iterator> partitions = disk->get_partitions();
  for (; partitions && partitions->is_valid(); partitions->next()) {
    const boost::shared_ptr<partition_info> partition = partitions->get();
    if (partition && partition->get_linux_number() == number) return partition;
  }
  return nullptr;
}

// Compares identifiers, not object addresses, so two disk_info objects for one disk match. A
// missing identifier counts as different; RepointPrefix rules that case out first, so there false
// means another disk.
bool SameUefiDisk(const disk_info& a, const disk_info& b) {
  const boost::shared_ptr<disk_identifier> first = a.get_identifier(), second = b.get_identifier();
  return first && second && first->equals(*second);
}

}  // namespace

std::string GetGrubPathDevice(const std::string& prefix) { return GetGrubDevice(prefix); }

std::string GetGrubPathFolder(const std::string& prefix) {
  const size_t open = prefix.rfind('('), close = prefix.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return prefix;
  // In "(hd0,gpt2)/boot/grub" the last ')' is at 9, so the folder starts at 10. With nothing after
  // the ')' the result is an empty string.
  return prefix.substr(close + 1);
}

namespace Grub1 {

// Only a failed repair is wrapped with the disk and ESP names. The base call's result can be
// dropped because it returns an empty error whatever it is given. Nothing is caught here, so an
// exception from the fixer reaches the caller.
Common::Error Grub1UefiActivator::Activate(const boost::shared_ptr<partition_info>& esp) {
  (void)CommonUefiActivator::Activate(esp);
  RhelEspFixer fixer(esp);
  const Common::Error fixed = fixer.Fix();
  if (!fixed.Failed()) return Common::Error();
  return ActivationError(COMMON_LINE_TAG, kGrubEfiActivateFailedMessage, GetDisk(), esp, fixed);
}

boost::shared_ptr<GrubActivator> CreateGrub1UefiActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                          const boost::shared_ptr<partition_info>& partition,
                                                          const std::u16string& configPath) {
  // This loader only stores its arguments, so creating the activator doesn't show that the
  // configuration file can be read.
  const boost::shared_ptr<GrubLoader> loader(new Grub1UefiLoader(layout, partition, configPath));
  return boost::shared_ptr<GrubActivator>(new Grub1UefiActivator(loader));
}

}  // namespace Grub1

namespace Grub2 {

boost::shared_ptr<partition_info> ResolveGrubDevicePartition(const GrubLayout& layout, const std::string& device) {
  uint64_t disk = 0, number = 0;
  if (!ParseGrubDevice(device, disk, number)) UefiPrefixNotSupported(COMMON_LINE_TAG);
  // Unlike a GRUB device that is a whole disk, a prefix has to name a partition, so a missing
  // number is refused along with one out of range.
  if (number == kGrubNoPartition || number < 1 || number > kUefiLargestGrubPartition) UefiPrefixNotSupported(COMMON_LINE_TAG);
  boost::shared_ptr<disk_info> holder;
  if (disk == kGrubCurrentDisk) {
    holder = layout.GetDisk();
  } else {
    // Keeps the sum below within a byte: disk 127 gives 0xFF, while 128 would wrap to 0.
    if (disk >= 128) UefiPrefixNotSupported(COMMON_LINE_TAG);
    holder = layout.GetDiskByBiosNumber(uint8_t(kUefiFirstBiosDisk + disk));
  }
  return GrubPartitionNumbered(layout, holder, number);
}

// Fills bootPartition_ and configPath_ together, and only after grub.cfg has opened. If no
// partition matches the prefix, both stay empty and IsActivated answers false; if one matches but
// has no usable root or grub.cfg, the constructor throws.
Grub2UefiLoader::Grub2UefiLoader(const boost::shared_ptr<GrubLayout>& layout,
                                 const boost::shared_ptr<partition_info>& partition, const std::u16string& imagePath)
    : CommonUefiLoader(layout), imagePartition_(partition), imagePath_(imagePath) {
  image_ = Grub2UefiImage::Create(partition, imagePath);
  const std::string prefix = image_->GetPrefix();
  const std::string device = GetGrubPathDevice(prefix);
  boost::shared_ptr<partition_info> boot;
  // A prefix with no device is a folder on the partition that holds the image.
  if (device.empty()) {
    boot = partition;
  } else if (layout) {
    // An md array or a logical volume by its Linux name, else a BIOS disk.
    boot = FindPartitionByGrubPath(prefix, *layout);
    // Comes second because it throws for a name it can't parse, which would cut off the lookup of
    // arrays and volumes.
    if (!boot) boot = ResolveGrubDevicePartition(*layout, device);
  }
  if (!boot) return;
  OwnedDirHandle handle(boot);
  rio_dir* root = handle.Root();
  if (root == nullptr) throw Common::Error(COMMON_LINE_TAG, kGrubBootPartitionCode);
  std::string folder = GetGrubPathFolder(prefix);
  if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
  std::u16string path = Common::ToUtf16(folder);
  // The emptiness test must come first, as back() needs a character. "/boot/grub" has become
  // "boot/grub" and gains a separator here; an empty folder becomes a lone separator, which is
  // stripped again below.
  if (path.empty() || !root->IsSeparator(path.back())) path.push_back(root->GetSeparator());
  path += u"grub.cfg";
  // The drivers' paths take '/' between components and no leading one.
  std::u16string lookup = path;
  for (char16_t& c : lookup)
    if (root->IsSeparator(c)) c = u'/';
  lookup.erase(0, std::min(lookup.find_first_not_of(u'/'), lookup.size()));
  // Declared after `handle`, so the file is destroyed before the handle on its partition.
  std::unique_ptr<ri_file> file(OpenRelativeFile(*root, Common::ToUtf8(lookup)));
  root->TakeError();
  if (!file || file->LastError().Failed()) throw Common::Error(COMMON_LINE_TAG, kGrubBootPartitionCode);
  configPath_ = lookup;
  bootPartition_ = boot;
}

// Builds the loader first, so an activator can't exist for an image the loader rejects. The
// partition and path are kept as well because RepointPrefix opens the image by them.
Grub2UefiActivator::Grub2UefiActivator(const boost::shared_ptr<GrubLayout>& layout,
                                       const boost::shared_ptr<partition_info>& partition,
                                       const std::u16string& imagePath)
    : CommonUefiActivator(boost::shared_ptr<GrubLoader>(new Grub2UefiLoader(layout, partition, imagePath))),
      layout_(layout),
      imagePartition_(partition),
      imagePath_(imagePath) {}

// Works on a newly created image object, not the loader's. The wrapped loader goes on reporting
// the partition it found at construction; a new loader is needed to see the new prefix.
void Grub2UefiActivator::RepointPrefix(const boost::shared_ptr<partition_info>& target) {
  const boost::shared_ptr<Grub2UefiImage> image = Grub2UefiImage::Create(imagePartition_, imagePath_);
  const std::string old = image->GetPrefix();
  const boost::shared_ptr<disk_info> imageDisk = imagePartition_ ? imagePartition_->get_disk() : nullptr;
  const boost::shared_ptr<disk_info> targetDisk = target ? target->get_disk() : nullptr;
  if (!imageDisk || !targetDisk || !imageDisk->get_identifier() || !targetDisk->get_identifier())
    throw InvalidBootVolume(COMMON_LINE_TAG);
  const uint32_t number = target->get_linux_number();
  std::string device;
  if (SameUefiDisk(*imageDisk, *targetDisk)) {
    // On the image's own disk the disk part is left empty: partition 3 turns
    // "(hd0,gpt2)/boot/grub" into "(,3)/boot/grub", which doesn't depend on disk numbering.
    device = "(," + std::to_string(number) + ")";
  } else if (!GetGrubDeviceName(*target, device, kNameMapper | kNameMd | kNameKindPrefix)) {
    // Not an md array or a logical volume: a plain disk, by its BIOS
    // number.
    const uint32_t bios = targetDisk->get_bios_number();
    // Guards the unsigned subtraction below: a number under 0x80 would wrap to a huge disk index.
    // BIOS disk 0x81 gives "hd1".
    if (bios < kUefiFirstBiosDisk) throw InvalidBootVolume(COMMON_LINE_TAG);
    device = "(hd" + std::to_string(bios - kUefiFirstBiosDisk) + "," + std::to_string(number) + ")";
  }
  const std::string prefix = device + GetGrubPathFolder(old);
  // An unchanged prefix leaves the image file unwritten.
  if (prefix == old) return;
  // A prefix the field cannot hold is refused before anything is written.
  if (!image->SetPrefix(prefix)) UefiPrefixNotSupported(COMMON_LINE_TAG);
  image->Save();
}

Common::Error Grub2UefiActivator::Failure(uint64_t tag, const boost::shared_ptr<partition_info>& target,
                                          const Common::Error& cause) {
  return ActivationError(tag, kGrub2EfiActivateFailedMessage, GetDisk(), target, cause);
}

// The prefix is written before the repair, and a failed repair doesn't restore the old one.
// Running it again is then cheap, since RepointPrefix finds the prefix already right.
Common::Error Grub2UefiActivator::Activate(const boost::shared_ptr<partition_info>& target) {
  (void)CommonUefiActivator::Activate(target);
  try {
    RepointPrefix(target);
    Grub2EspFixer fixer(imagePartition_, imagePath_);
    const Common::Error fixed = fixer.Fix();
    // Thrown only to reach the handler below, so a failed repair and a failed prefix change are
    // reported in the same form.
    if (fixed.Failed()) throw fixed;
  } catch (const Common::Error& cause) {
    return Failure(COMMON_LINE_TAG, target, cause);
  }
  return Common::Error();
}

boost::shared_ptr<GrubActivator> CreateGrub2UefiActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                          const boost::shared_ptr<partition_info>& partition,
                                                          const std::u16string& imagePath) {
  return boost::shared_ptr<GrubActivator>(new Grub2UefiActivator(layout, partition, imagePath));
}

Common::Error Grub2FallbackActivator::Activate(const boost::shared_ptr<partition_info>& target) {
  (void)CommonUefiActivator::Activate(target);
  try {
    // The cast holds because the inherited constructor wraps a Grub2UefiLoader and nothing else.
    // The prefix tested is the one read at construction.
    const Grub2UefiLoader& loader = static_cast<const Grub2UefiLoader&>(*Loader());
    if (!GetGrubPathDevice(loader.Image()->GetPrefix()).empty()) RepointPrefix(target);
  } catch (const Common::Error& cause) {
    return Failure(COMMON_LINE_TAG, target, cause);
  }
  return Common::Error();
}

boost::shared_ptr<GrubActivator> CreateGrub2FallbackActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                              const boost::shared_ptr<partition_info>& partition,
                                                              const std::u16string& imagePath) {
  return boost::shared_ptr<GrubActivator>(new Grub2FallbackActivator(layout, partition, imagePath));
}

}  // namespace Grub2
}  // namespace qir
