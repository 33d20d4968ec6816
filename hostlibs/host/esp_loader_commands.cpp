#include "hostlibs/host/esp_loader_commands.h"
#include "hostlibs/host/loader_commands.h"

#include <cstdio>
#include <fstream>

#include "common/adler32.h"
#include "common/text.h"
#include "component/entry/boot_access.h"
#include "hostlibs/host/boot_commands.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {
namespace {

using ComponentManagement::EspLoaderRecord;

struct Place {
  int disk = -1;
  int partition = -1;
};

Place PlaceOf(const std::vector<DiskListing>& disks, const std::vector<uint32_t>& sums, uint32_t sum, uint64_t sectors,
              uint64_t start) {
  Place place;
  for (size_t i = 0; i < disks.size(); ++i)
    if (sums[i] == sum && disks[i].sectors == sectors) place.disk = int(i);
  if (place.disk < 0) return place;
  for (const auto& numbered : NumberPartitions(disks[size_t(place.disk)]))
    if (numbered.second->start == start) place.partition = int(numbered.first);
  return place;
}

std::vector<uint32_t> DiskSums(const std::vector<DiskListing>& disks) {
  std::vector<uint32_t> sums;
  for (const DiskListing& disk : disks) sums.push_back(disk.image.empty() ? 0 : SectorZeroSum(disk.image));
  return sums;
}

std::string Text(const Place& esp, const Place& volume, const EspLoaderRecord& r) {
  std::string line = "disk " + std::to_string(esp.disk) + " partition " + std::to_string(esp.partition) + ": ";
  if (r.kind.empty()) return line + r.path + " does not read: " + Chain(r.failure);
  line += r.kind + " in " + r.directory + " (" + r.path + ")";
  if (!r.activated) return line + ", not activated";
  line += ", volume " + (volume.disk < 0 ? std::string("outside the view")
                                         : "disk " + std::to_string(volume.disk) + " partition " +
                                               std::to_string(volume.partition));
  return line + ", configuration " + (r.configPath.empty() ? std::string("none") : r.configPath);
}

std::string Json(const Place& esp, const Place& volume, const EspLoaderRecord& r) {
  auto number = [](int n) { return n < 0 ? std::string("null") : std::to_string(n); };
  std::string json = "{\"disk\": " + number(esp.disk) + ", \"esp\": " + number(esp.partition) +
                     ", \"kind\": " + (r.kind.empty() ? "null" : Common::JsonString(r.kind)) +
                     ", \"directory\": " + Common::JsonString(r.directory) + ", \"path\": " + Common::JsonString(r.path) +
                     ", \"activated\": " + (r.activated ? "true" : "false");
  json += ", \"partition\": " + (r.activated ? "{\"disk\": " + number(volume.disk) + ", \"partition\": " +
                                                   number(volume.partition) + "}"
                                             : std::string("null"));
  json += ", \"config\": " + (r.configPath.empty() ? std::string("null") : Common::JsonString(r.configPath));
  if (r.kind.empty()) json += ", \"error\": " + Common::JsonString(Chain(r.failure));
  return json + "}";
}

}  // namespace

bool ListEspLoaders(Session& session, PluginComponents& components, const ChosenDisk& chosen, bool json, int onlyDisk,
                    std::vector<std::string>& out) {
  ComponentManagement::BootAccess* access = FindBootAccess(session, components);
  if (!access) return false;
  std::vector<EspLoaderRecord> records;
  const Common::Error failed = access->DetectEspLoaders(records);
  if (failed.Failed()) {
    ReportError(session, session.subject, "cannot read the EFI system partitions: " + Chain(failed));
    return false;
  }
  const std::vector<uint32_t> sums = DiskSums(chosen.disks);
  for (const EspLoaderRecord& r : records) {
    const Place esp = PlaceOf(chosen.disks, sums, r.diskSum, r.diskSectors, r.espStart);
    if (esp.disk < 0 || (onlyDisk >= 0 && esp.disk != onlyDisk)) continue;
    const Place volume = PlaceOf(chosen.disks, sums, r.volumeDiskSum, r.volumeDiskSectors, r.volumeStart);
    out.push_back(json ? Json(esp, volume, r) : Text(esp, volume, r));
  }
  return true;
}

int ActivateEspLoader(Session& session, PluginComponents& components, const ChosenDisk& chosen, uint64_t disk,
                      uint64_t esp, const std::string& directory, uint64_t toDisk, uint64_t partition, bool commit) {
  if (disk >= chosen.disks.size() || toDisk >= chosen.disks.size()) {
    ReportError(session, session.subject, "the view has no disk " + std::to_string(std::max(disk, toDisk)));
    return kFailed;
  }
  const DiskListing& espDisk = chosen.disks[disk];
  const DiskListing& targetDisk = chosen.disks[toDisk];
  session.subject = espDisk.image;
  const auto espPartitions = NumberPartitions(espDisk);
  const auto espFound = espPartitions.find(uint32_t(esp));
  if (espFound == espPartitions.end()) {
    ReportError(session, espDisk.image, "disk " + std::to_string(disk) + " has no partition " + std::to_string(esp));
    return kFailed;
  }
  const auto targets = NumberPartitions(targetDisk);
  const auto target = targets.find(uint32_t(partition));
  if (target == targets.end()) {
    ReportError(session, targetDisk.image,
                "disk " + std::to_string(toDisk) + " has no partition " + std::to_string(partition));
    return kFailed;
  }
  // The loader must be there before anything is promised.
  ComponentManagement::BootAccess* access = FindBootAccess(session, components);
  if (!access) return kFailed;
  std::vector<EspLoaderRecord> records;
  const Common::Error failed = access->DetectEspLoaders(records);
  if (failed.Failed()) {
    ReportError(session, espDisk.image, "cannot read the EFI system partitions: " + Chain(failed));
    return kFailed;
  }
  const std::vector<uint32_t> sums = DiskSums(chosen.disks);
  const EspLoaderRecord* chosenLoader = nullptr;
  for (const EspLoaderRecord& r : records) {
    const Place place = PlaceOf(chosen.disks, sums, r.diskSum, r.diskSectors, r.espStart);
    if (place.disk != int(disk) || place.partition != int(esp)) continue;
    if (!directory.empty() && r.directory != directory && r.directory != directory + "/") continue;
    chosenLoader = &r;
    break;
  }
  if (chosenLoader == nullptr) {
    ReportError(session, espDisk.image,
                "partition " + std::to_string(esp) + " of disk " + std::to_string(disk) + " holds no loader" +
                    (directory.empty() ? std::string() : " in " + directory));
    return kFailed;
  }
  const std::string kind = chosenLoader->kind.empty() ? std::string("loader") : chosenLoader->kind;
  const std::string what = kind + " in " + chosenLoader->directory + " of disk " + std::to_string(disk) +
                           " partition " + std::to_string(esp) + " onto disk " + std::to_string(toDisk) +
                           " partition " + std::to_string(partition);
  if (!commit) {
    std::fprintf(session.out, "activate-loader: will activate %s\n", what.c_str());
    std::fprintf(session.err, "activate-loader: nothing was written (--commit writes it)\n");
    return 0;
  }
  ComponentManagement::EspLoaderTarget request;
  request.espDiskSum = sums[disk];
  request.espDiskSectors = espDisk.sectors;
  request.espStart = espFound->second->start;
  request.directory = chosenLoader->directory;
  request.targetDiskSum = sums[toDisk];
  request.targetDiskSectors = targetDisk.sectors;
  request.partitionStart = target->second->start;
  EspLoaderRecord after;
  const Common::Error done = access->ActivateEspLoader(request, after);
  if (done.Failed()) {
    ReportError(session, espDisk.image, Chain(done));
    return kFailed;
  }
  std::fprintf(session.out, "activate-loader: activated %s\n", what.c_str());
  return 0;
}

}  // namespace Host
