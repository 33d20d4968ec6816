#include "boot/restore_linux/device_references.h"

#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "boot/restore_linux/device_texts.h"
#include "boot/restore_linux/partition_mapping.h"
#include "boot/restore_linux/restore_flags.h"
#include "boot/workspace/workspace_model.h"
#include "common/format_message.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace RestoreAnywhere {
namespace {

constexpr int32_t kReferenceTraceOrdinary = 2;
constexpr int32_t kReferenceTraceWarning = 3;
constexpr uint32_t kReferenceTraceComponent = 29;
constexpr uint32_t kReferenceNoDevice = 0x1D0325;
constexpr uint32_t kReferenceInvalidLocation = 0x1D0338;
constexpr uint32_t kMsgChangingReference = 4030;
constexpr uint32_t kMsgInvalidLocation = 1232;
constexpr uint32_t kMsgNoDeviceInMapping = 5865;
constexpr uint32_t kFirstBiosDisk = 0x80;

void WarnReference(uint32_t code, uint32_t message, const std::string& argument) {
  const std::u16string text = FormatWithNarrowArg(Common::Msg(message), argument);
  Common::TraceError(kReferenceTraceWarning, Common::Error::ErrorW(COMMON_LINE_TAG, code, text.c_str()));
}

void TraceChange(const std::string& from, const std::string& to) {
  Fdisk::FormatMessage message(Common::Msg(kMsgChangingReference));
  message << detail::WidenText(from) << detail::WidenText(to);
  const std::u16string text = message;
  Common::Trace(kReferenceTraceOrdinary, kReferenceTraceComponent, 0, text.c_str());
}

// Counted from 1; engine GPT records answer 0 for the plain number.
uint32_t PartitionNumberOf(const qir::partition_info& partition) { return partition.get_linux_number(); }

bool StartsWithText(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

bool IsEmptyLocation(const GrubLocation& location) {
  return location.disk == kLocationNoNumber && location.partition == kLocationNoNumber &&
         location.kind == kLocationNone;
}

bool LocationsEqual(const GrubLocation& a, const GrubLocation& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == kLocationUefi) return UefiSetsIntersect(a.uefi, b.uefi) && a.partition == b.partition;
  if (a.kind == kLocationLvm) return a.vg == b.vg && a.lv == b.lv;
  return a.disk == b.disk && a.partition == b.partition;
}

void MapGrubLocation(const GrubLocation& old, GrubLocation& out, const PartitionMapping& mapping,
                     const qir::partition_info& bootPartition, bool currentDiskForm) {
  const uint32_t number = PartitionNumberOf(bootPartition);
  const boost::shared_ptr<qir::disk_info> disk = bootPartition.get_disk();
  // (hd0,N) of the configuration's own partition on the first BIOS disk
  // already names it.
  if (disk && disk->get_bios_number() == kFirstBiosDisk && old.kind == kLocationBios && old.disk == 0 &&
      old.partition + 1 == number) {
    out = GrubLocation();
    return;
  }
  if (old.disk == kLocationNoDisk) {
    if (old.partition + 1 == number) return;
    out.disk = kLocationNoDisk;
    out.partition = number - 1;
    return;
  }
  const PartitionInfoPtr info = mapping.FindByLocation(old);
  if (!info) {
    WarnReference(kReferenceNoDevice, kMsgNoDeviceInMapping, FormatGrubDevice(old));
    out = GrubLocation();
    return;
  }
  out = info->GetLocation();
  if (out.kind == kLocationNone) {
    if (out.disk == kLocationNoNumber && out.partition == kLocationNoNumber)
      WarnReference(kReferenceInvalidLocation, kMsgInvalidLocation, FormatGrubDevice(old));
    return;
  }
  if (currentDiskForm && out.kind == kLocationBios) out.disk = kLocationNoDisk;
}

void RemapConfigurationLocation(const GrubLocation& current, const PartitionMapping& mapping, LinuxBoot& boot,
                                const qir::partition_info& bootPartition, ConfigurationLocation which) {
  GrubLocation mapped;
  MapGrubLocation(current, mapped, mapping, bootPartition, true);
  if (IsEmptyLocation(mapped) || LocationsEqual(mapped, current)) return;
  TraceChange(FormatGrubDevice(current), FormatGrubDevice(mapped));
  if (which == ConfigurationLocation::kSplashImage)
    boot.SetSplashImageLocation(mapped);
  else
    boot.SetGfxMenuLocation(mapped);
}

void RewriteKernelDeviceOption(BootEntry& entry, const PartitionMapping& mapping, uint32_t option,
                               const std::u16string& diskName, bool& resumeChanged,
                               const KernelOptionContext& context) {
  const bool root = option == kKernelRootOption;
  const std::string value = root ? entry.GetRootParameter() : entry.GetResumeParameter();
  if (value.empty()) return;
  PartitionInfoPtr info;
  if (StartsWithText(value, "LABEL="))
    info = mapping.FindByLabel(value.substr(6), diskName);
  else if (StartsWithText(value, "UUID="))
    info = mapping.FindByUuid(value.substr(5), diskName);
  if (!info) {
    if (root) {
      info = mapping.FindByMountPoint("/", diskName);
    } else {
      const std::list<PartitionInfoPtr> swaps = mapping.GetSwapPartitions();
      if (!swaps.empty()) info = swaps.front();
    }
  }
  if (!info) {
    WarnReference(kReferenceNoDevice, kMsgNoDeviceInMapping, value);
    return;
  }
  std::u16string label;
  bool byDevice = false;
  if (root) {
    const uint32_t flags = context.meta ? context.meta->GetFlags(info) : 0;
    byDevice = (flags & 3) == 3;
    if (context.oldKernelSeen && (flags & 2) == 0) {
      // Kernels before 2.6.18 take no UUID=. A label is good only when the
      // file system has it: one given to the record alone names nothing
      // at boot, so the device path serves instead.
      label = info->GetLabel();
      if (label.empty()) byDevice = true;
    }
  }
  const std::string replacement = MakeFstabDeviceSpec(*info, label, byDevice);
  if (replacement == value) return;
  TraceChange(value, replacement);
  if (root) {
    entry.SetRootParameter(replacement);
  } else {
    entry.SetResumeParameter(replacement);
    resumeChanged = true;
  }
}

}  // namespace RestoreAnywhere
