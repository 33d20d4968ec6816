#include "hostlibs/host/loader_commands.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/adler32.h"
#include "common/text.h"
#include "component/entry/boot_access.h"
#include "hostlibs/host/boot_commands.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/esp_loader_commands.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {

// The error's text and its reasons', joined.
std::string Chain(const Common::Error& error) {
  // A record without text is named by its code.
  const auto named = [](const Common::Error& e) {
    std::string text = Common::ToUtf8(e.Text());
    if (!text.empty()) return text;
    char code[16];
    std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(e.Code()));
    return std::string(code);
  };
  std::string text = named(error);
  for (Common::Error inner = error.Reason(); inner.Failed(); inner = inner.Reason()) text += ": " + named(inner);
  return text;
}

uint32_t SectorZeroSum(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  char sector[512] = {};
  if (!in.read(sector, sizeof sector)) return 0;
  return Common::Adler32(sector, sizeof sector);
}

namespace {

const CommandSyntax kBootLoadersSyntax{
    "boot-loaders",
    "[--disk N] [--json]",
    "List the GRUB legacy and GRUB 2 installations of the BIOS disks and the loaders in the folders of the EFI "
    "system partitions: the kind, the disk (and ESP, folder and loader file), the volume it reads its files from, "
    "its configuration path there and GRUB 2's prefix.",
    {{"--disk", "N", "only disk N, as view numbers them from 0"}, {"--json", nullptr, "one JSON document"}}};

const CommandSyntax kActivateLoaderSyntax{
    "activate-loader",
    "--disk N [--esp E [--directory PATH]] [--to-disk M] --partition P [--commit]",
    "Re-activate the GRUB installation of disk N onto partition P of disk M (default N): GRUB legacy's stages, or "
    "GRUB 2's core.img of P, are placed again and sector 0 is pointed at them. With --esp the loader in a folder of "
    "the EFI system partition E is re-activated instead (GRUB 2: its image's prefix names P) and its ESP repaired.",
    {{"--disk", "N", "the disk whose sector 0 holds GRUB's boot code (or that holds the ESP), as view numbers them"},
     {"--esp", "E", "the EFI system partition of disk N holding the loader, by the number view shows"},
     {"--directory", "PATH", "the loader's folder on the ESP, such as EFI/debian (default: the first holding one)"},
     {"--to-disk", "M", "the disk of the partition (default: N)"},
     {"--partition", "P", "the partition GRUB is to read its files from, by the number view shows"},
     {"--commit", nullptr, "write the change; without it nothing is written"}}};

// Where a loader's disk and volume are in the view.
struct ViewPlace {
  int disk = -1;
  int partition = -1;
};

int DiskOf(const std::vector<DiskListing>& disks, const std::vector<uint32_t>& sums, uint32_t sum, uint64_t sectors) {
  for (size_t i = 0; i < disks.size(); ++i)
    if (sums[i] == sum && disks[i].sectors == sectors) return static_cast<int>(i);
  return -1;
}

int PartitionOf(const DiskListing& disk, uint64_t start) {
  for (const auto& numbered : NumberPartitions(disk))
    if (numbered.second->start == start) return static_cast<int>(numbered.first);
  return -1;
}

std::vector<uint32_t> Sums(const std::vector<DiskListing>& disks) {
  std::vector<uint32_t> sums;
  for (const DiskListing& disk : disks) sums.push_back(disk.image.empty() ? 0 : SectorZeroSum(disk.image));
  return sums;
}

ViewPlace VolumeOf(const std::vector<DiskListing>& disks, const std::vector<uint32_t>& sums,
                   const ComponentManagement::BiosLoaderRecord& record) {
  ViewPlace place;
  if (!record.activated) return place;
  place.disk = DiskOf(disks, sums, record.volumeDiskSum, record.volumeDiskSectors);
  if (place.disk >= 0) place.partition = PartitionOf(disks[size_t(place.disk)], record.volumeStart);
  return place;
}

std::string LoaderName(const ComponentManagement::BiosLoaderRecord& r) { return r.grub2 ? "GRUB 2" : "GRUB legacy"; }

std::string Line(int disk, const ComponentManagement::BiosLoaderRecord& r, const ViewPlace& volume) {
  std::string line = "disk " + std::to_string(disk) + ": ";
  const std::string name = LoaderName(r);
  if (r.kind.empty()) return line + name + " that does not read: " + Chain(r.failure);
  line += name + ", " + r.kind;
  if (r.grub2) line += ", prefix " + (r.prefix.empty() ? std::string("none") : r.prefix);
  if (!r.activated) return line + ", not activated";
  line += ", volume " + (volume.disk < 0 ? std::string("outside the view")
                                         : "disk " + std::to_string(volume.disk) + " partition " +
                                               std::to_string(volume.partition));
  return line + ", configuration " + (r.configPath.empty() ? std::string("none") : r.configPath);
}

std::string Json(int disk, const ComponentManagement::BiosLoaderRecord& r, const ViewPlace& volume) {
  auto number = [](int n) { return n < 0 ? std::string("null") : std::to_string(n); };
  std::string json = "{\"disk\": " + std::to_string(disk) + ", \"kind\": " +
                     (r.kind.empty() ? "null" : Common::JsonString(r.kind)) +
                     ", \"activated\": " + (r.activated ? "true" : "false");
  json += ", \"volume\": " + (r.activated ? "{\"disk\": " + number(volume.disk) + ", \"partition\": " +
                                                number(volume.partition) + "}"
                                          : std::string("null"));
  json += ", \"config\": " + (r.configPath.empty() ? std::string("null") : Common::JsonString(r.configPath));
  // GRUB 2's kinds are its own; its prefix is what GRUB legacy has not.
  if (r.grub2) json += ", \"prefix\": " + Common::JsonString(r.prefix);
  if (r.kind.empty()) json += ", \"error\": " + Common::JsonString(Chain(r.failure));
  return json + "}";
}

// The view's disks and the boot access's records, each at its view disk.
bool Gather(Session& session, PluginComponents& components, ChosenDisk& chosen, std::vector<uint32_t>& sums,
            std::map<int, ComponentManagement::BiosLoaderRecord>& loaders) {
  ComponentManagement::BootAccess* access = FindBootAccess(session, components);
  if (!access) return false;
  if (!ChooseDisk(session, components, 0, chosen)) return false;
  sums = Sums(chosen.disks);
  std::vector<ComponentManagement::BiosLoaderRecord> records;
  const Common::Error failed = access->DetectBiosLoaders(records);
  if (failed.Failed()) {
    ReportError(session, session.subject, "cannot read the boot loaders: " + Common::ToUtf8(failed.Text()));
    return false;
  }
  for (const auto& record : records) {
    const int disk = DiskOf(chosen.disks, sums, record.diskSum, record.diskSectors);
    if (disk >= 0) loaders[disk] = record;
  }
  return true;
}

}  // namespace

int BootLoaders(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kBootLoadersSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  uint64_t only = 0;
  const bool one = flags.Has("--disk");
  if (one && !NumberFlag(kBootLoadersSyntax, flags, "--disk", only, session.err)) return kBadUsage;
  PluginComponents components;
  ChosenDisk chosen;
  std::vector<uint32_t> sums;
  std::map<int, ComponentManagement::BiosLoaderRecord> loaders;
  if (!Gather(session, components, chosen, sums, loaders)) return kFailed;
  if (one && only >= chosen.disks.size()) {
    ReportError(session, session.subject, "the view has no disk " + std::to_string(only));
    return kFailed;
  }
  const bool json = flags.Has("--json");
  std::string out = json ? "[" : "";
  bool first = true;
  for (size_t disk = 0; disk < chosen.disks.size(); ++disk) {
    if (one && disk != only) continue;
    const auto found = loaders.find(int(disk));
    if (json) {
      if (found == loaders.end()) continue;
      out += (first ? "" : ", ") + Json(int(disk), found->second, VolumeOf(chosen.disks, sums, found->second));
      first = false;
      continue;
    }
    out += found == loaders.end() ? "disk " + std::to_string(disk) + ": none\n"
                                  : Line(int(disk), found->second, VolumeOf(chosen.disks, sums, found->second)) + "\n";
  }
  std::vector<std::string> esp;
  if (!ListEspLoaders(session, components, chosen, json, one ? int(only) : -1, esp)) return kFailed;
  for (const std::string& entry : esp) {
    if (json) {
      out += (first ? "" : ", ") + entry;
      first = false;
    } else {
      out += entry + "\n";
    }
  }
  if (json) out += "]\n";
  std::fputs(out.c_str(), session.out);
  return 0;
}

int ActivateLoader(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kActivateLoaderSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (!RequireFlags(kActivateLoaderSyntax, flags, {"--disk", "--partition"}, session.err)) return kBadUsage;
  uint64_t disk = 0, toDisk = 0, number = 0;
  if (!NumberFlag(kActivateLoaderSyntax, flags, "--disk", disk, session.err) ||
      !NumberFlag(kActivateLoaderSyntax, flags, "--partition", number, session.err))
    return kBadUsage;
  toDisk = disk;
  if (flags.Has("--to-disk") && !NumberFlag(kActivateLoaderSyntax, flags, "--to-disk", toDisk, session.err))
    return kBadUsage;
  PluginComponents components;
  ChosenDisk chosen;
  std::vector<uint32_t> sums;
  std::map<int, ComponentManagement::BiosLoaderRecord> loaders;
  if (!Gather(session, components, chosen, sums, loaders)) return kFailed;
  if (flags.Has("--esp")) {
    uint64_t esp = 0;
    if (!NumberFlag(kActivateLoaderSyntax, flags, "--esp", esp, session.err)) return kBadUsage;
    const std::string directory = flags.Has("--directory") ? flags.Value("--directory") : std::string();
    return ActivateEspLoader(session, components, chosen, disk, esp, directory, toDisk, number, flags.Has("--commit"));
  }
  if (disk >= chosen.disks.size() || toDisk >= chosen.disks.size()) {
    ReportError(session, session.subject, "the view has no disk " + std::to_string(std::max(disk, toDisk)));
    return kFailed;
  }
  const DiskListing& loaderDisk = chosen.disks[disk];
  const DiskListing& targetDisk = chosen.disks[toDisk];
  session.subject = loaderDisk.image;
  const auto found = loaders.find(int(disk));
  if (found == loaders.end()) {
    ReportError(session, loaderDisk.image, "disk " + std::to_string(disk) + " holds no GRUB");
    return kFailed;
  }
  const auto partitions = NumberPartitions(targetDisk);
  const auto target = partitions.find(static_cast<uint32_t>(number));
  if (target == partitions.end()) {
    ReportError(session, targetDisk.image,
                "disk " + std::to_string(toDisk) + " has no partition " + std::to_string(number));
    return kFailed;
  }
  const std::string what = LoaderName(found->second) + " of disk " + std::to_string(disk) + " onto disk " + std::to_string(toDisk) +
                           " partition " + std::to_string(number);
  if (!flags.Has("--commit")) {
    std::fprintf(session.out, "activate-loader: will activate %s\n", what.c_str());
    std::fprintf(session.err, "activate-loader: nothing was written (--commit writes it)\n");
    return 0;
  }
  ComponentManagement::BootAccess* access = FindBootAccess(session, components);
  if (!access) return kFailed;
  ComponentManagement::BiosLoaderTarget request;
  request.loaderDiskSum = sums[disk];
  request.loaderDiskSectors = loaderDisk.sectors;
  request.targetDiskSum = sums[toDisk];
  request.targetDiskSectors = targetDisk.sectors;
  request.partitionStart = target->second->start;
  ComponentManagement::BiosLoaderRecord after;
  const Common::Error failed = access->ActivateBiosLoader(request, after);
  if (failed.Failed()) {
    ReportError(session, loaderDisk.image, Chain(failed));
    return kFailed;
  }
  std::fprintf(session.out, "activate-loader: activated %s\n", what.c_str());
  return 0;
}

}  // namespace Host
