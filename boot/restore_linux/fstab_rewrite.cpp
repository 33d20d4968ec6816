#include "boot/restore_linux/fstab_rewrite.h"

#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "boot/grub/grub_config_file.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "boot/restore_linux/device_texts.h"
#include "boot/restore_linux/fs_spec.h"
#include "boot/restore_linux/fstab_meta.h"
#include "boot/restore_linux/fstab_model.h"
#include "boot/restore_linux/grub_locations.h"
#include "boot/restore_linux/partition_mapping.h"
#include "common/file.h"
#include "common/guid.h"
#include "common/message_table.h"
#include "common/text.h"
#include "common/trace.h"

namespace RestoreAnywhere {
namespace {

constexpr int32_t kFstabTraceOrdinary = 2;
constexpr int32_t kFstabTraceWarning = 3;
constexpr uint32_t kFstabTraceComponent = 29;

constexpr uint32_t kFstabFailed = 0x1D032B;
constexpr uint32_t kFstabMissing = 0x1D0323;
constexpr uint32_t kFstabUnknownSpec = 0x1D0324;
constexpr uint32_t kFstabNoDevice = 0x1D0325;
constexpr uint32_t kMsgFstabChangingReference = 4030;
constexpr uint32_t kMsgFstabNoDeviceInMapping = 5865;

std::string FstabText(std::string templ, const std::string& first, const std::string& second = std::string()) {
  const size_t at0 = templ.find("{0}");
  if (at0 != std::string::npos) templ.replace(at0, 3, first);
  const size_t at1 = templ.find("{1}");
  if (at1 != std::string::npos) templ.replace(at1, 3, second);
  return templ;
}

void WarnFstab(uint32_t code, const std::string& text) {
  Common::TraceError(kFstabTraceWarning, Common::Error::ErrorA(COMMON_LINE_TAG, code, text.c_str()));
}

// The device paths of the old system's meta file with the UUIDs they named.
std::map<std::string, std::string> ReadMetaDeviceUuids(rio_dir& etc) {
  std::map<std::string, std::string> devices;
  std::unique_ptr<ri_dir> meta(etc.OpenDirectory(u"Quorvel"));
  if (!meta) {
    etc.TakeError();
    return devices;
  }
  std::unique_ptr<ri_file> file(meta->OpenFile(u"fstab_devices.meta", true));
  if (!file || file->HasError()) {
    meta->TakeError();
    return devices;
  }
  Grub::LineReader reader(*file);
  std::string path;
  std::string uuid;
  while (reader.ReadLine())
    if (ParseDeviceMetaLine(reader.Line(), path, uuid)) devices[path] = uuid;
  return devices;
}

bool FstabOptionsHold(const std::string& options, const char* name) {
  size_t from = 0;
  for (;;) {
    const size_t comma = options.find(',', from);
    if (options.compare(from, comma == std::string::npos ? std::string::npos : comma - from, name) == 0) return true;
    if (comma == std::string::npos) return false;
    from = comma + 1;
  }
}

Common::Error FstabFailure(const Common::Error& cause) {
  Common::Error error = Common::Error::ErrorA(COMMON_LINE_TAG, kFstabFailed, "Failed to process /etc/fstab.");
  error.SetReason(cause);
  return error;
}

// Which new partition the entry names, or null when none is found; true in
// `keep` for an entry left as it is, with no fallback.
PartitionInfoPtr FindEntryPartition(const FstabEntry& entry, const PartitionMapping& mapping, const std::u16string& diskName,
                        const std::map<std::string, std::string>& devices, std::list<PartitionInfoPtr>& swaps,
                        bool& keep) {
  keep = false;
  const FSSpecHelper spec(entry.device);
  PartitionInfoPtr found;
  switch (spec.GetKind()) {
    case FSSpecHelper::Name:
    case FSSpecHelper::HostPath:
      keep = true;
      return found;
    case FSSpecHelper::DiskByUuid:
    case FSSpecHelper::Uuid:
      found = mapping.FindByUuid(spec.GetUUID(), diskName);
      break;
    case FSSpecHelper::DiskByLabel:
    case FSSpecHelper::Label:
      found = mapping.FindByLabel(spec.GetLabel(), diskName);
      break;
    case FSSpecHelper::DevicePath: {
      GrubLocation location;
      if (ParseMapperName(entry.device, location)) found = mapping.FindByLocation(location);
      if (!found) {
        const auto known = devices.find(entry.device);
        if (known != devices.end()) found = mapping.FindByUuid(known->second, diskName);
      }
      break;
    }
    case FSSpecHelper::Unrecognized:
      WarnFstab(kFstabUnknownSpec, FstabText("Unknown FS_SPEC device: {0}", entry.device));
      // A swap file or a folder bound elsewhere is no partition: putting
      // one in its place would mount the wrong thing or swap over data.
      if (entry.type == "swap") keep = true;
      break;
    default:
      break;
  }
  if (FstabOptionsHold(entry.options, "bind") || FstabOptionsHold(entry.options, "rbind")) keep = true;
  if (keep) return PartitionInfoPtr();
  if (found) return found;
  if (entry.mountPoint == "swap" && !swaps.empty()) {
    found = swaps.front();
    swaps.pop_front();
  }
  if (!found) found = mapping.FindByMountPoint(entry.mountPoint, std::u16string());
  return found;
}

}  // namespace

const std::string& FstabRunId() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] {
    Common::Guid guid;
    if (Common::Guid::Generate(guid)) id = guid.ToString();
  });
  return id;
}

Common::Error RewriteFstab(rio_dir& root, const PartitionMapping& mapping, const std::u16string& diskName) {
  Common::TraceA(kFstabTraceOrdinary, kFstabTraceComponent, 0, "Processing /etc/fstab entries.");
  const std::string& runId = FstabRunId();
  try {
    std::unique_ptr<rio_dir> etc(root.OpenDirectory(u"etc"));
    std::unique_ptr<rio_file> file;
    if (etc) file.reset(etc->OpenFileReadWrite(u"fstab", true));
    if (!file) {
      Common::Error missing =
          Common::Error::ErrorA(COMMON_LINE_TAG, kFstabMissing, "Failed to find the FSTAB configuration file.");
      const Common::Error pending = etc ? etc->TakeError() : root.TakeError();
      if (pending.Failed()) missing.SetReason(pending);
      throw missing;
    }
    const std::map<std::string, std::string> devices = ReadMetaDeviceUuids(*etc);
    std::unique_ptr<FstabConfig> config = FstabConfig::Create(file, etc.get(), u"fstab");
    const std::string previous = config->GetChangeId();
    if (!previous.empty() && previous == runId) return Common::Error();
    config->SetChangeId(runId);

    const uint32_t count = config->GetEntryCount();
    std::list<PartitionInfoPtr> swaps = mapping.GetSwapPartitions();
    bool changed = false;
    for (uint32_t i = 0; i < count; ++i) {
      FstabEntry entry = config->GetEntry(i);
      bool keep = false;
      const PartitionInfoPtr found = FindEntryPartition(entry, mapping, diskName, devices, swaps, keep);
      if (keep) continue;
      if (found) {
        const std::string spec = MakeFstabDeviceSpec(*found, std::u16string(), false);
        const std::string line =
            FstabText(detail::NarrowText(Common::Msg(kMsgFstabChangingReference)), entry.device, spec);
        Common::TraceA(kFstabTraceOrdinary, kFstabTraceComponent, 0, line.c_str());
        entry.device = spec;
      } else if (entry.pass != 0) {
        WarnFstab(kFstabNoDevice, FstabText("Disabling device mounting because of unknown device '{0}'.", entry.device));
        entry.pass = 0;
      } else {
        WarnFstab(kFstabNoDevice,
                  FstabText(detail::NarrowText(Common::Msg(kMsgFstabNoDeviceInMapping)), entry.device));
        continue;
      }
      config->SetEntry(i, entry);
      changed = true;
    }
    if (changed) {
      const Common::Error saved = config->Save();
      if (saved.Failed()) throw saved;
    }
    return Common::Error();
  } catch (const Common::Error& e) {
    return FstabFailure(e);
  }
}

}  // namespace RestoreAnywhere
