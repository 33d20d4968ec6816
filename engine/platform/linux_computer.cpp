#include "engine/platform/linux_computer.h"

#include <map>
#include <mutex>

#include "common/message_table.h"
#include "engine/model/mount_point_manager.h"
#include "engine/schemes/io_correction_disk.h"
#include "engine/platform/linux_disk.h"
#include "engine/platform/volume_virtual.h"
#include "hostlibs/meskiv/meskiv.h"

namespace Fdisk {
namespace Platform {
namespace {

constexpr uint32_t kBootableMediaKind = 33;
constexpr uint32_t kBootableMediaMessage = 2290;  // "Bootable media environment"

const NamedVars::VarKey<uint32_t> kDeviceNumberKey("DeviceNumber");

// Checksums of sector 0 that more than one of the disks has.
DiskLinux::Checksums SharedChecksums(const LinuxDiskList& entries) {
  std::map<uint32_t, int> counts;
  for (const auto& entry : entries) {
    if (!IsDeviceReadable(*entry)) continue;
    LinuxSimpleDisk probe(entry->GetDevName(), entry->GetSectorSize(), {Locus{0, 0, 0}, 0});
    ++counts[GetFirstSectorChecksum(&probe)];
  }
  DiskLinux::Checksums shared;
  for (const auto& count : counts)
    if (count.second > 1) shared.insert(count.first);
  return shared;
}

// The library keeps one registration per function, and events go to the
// dispatcher's computer whoever registered: the callback is registered
// while any Linux computer lives, so one going away does not cut off
// another.
std::mutex g_registrationMutex;
int g_registrations = 0;

// No context: the callback finds its computer through the dispatcher.
void AddRegistration() {
  std::lock_guard<std::mutex> guard(g_registrationMutex);
  if (g_registrations++ == 0) HostServices::RegisterFrostapCallback(&LinuxComputer::OnSnapshotEvents, nullptr);
}

void DropRegistration() {
  std::lock_guard<std::mutex> guard(g_registrationMutex);
  if (--g_registrations == 0) HostServices::UnregisterFrostapCallback(&LinuxComputer::OnSnapshotEvents);
}

}  // namespace

LinuxComputer::LinuxComputer() : mountPoints_(new MountPointManager()) {
  AddRegistration();
  ComputerDispatcher::SetComputer(this);
}

LinuxComputer::~LinuxComputer() {
  ComputerDispatcher::ClearComputer(this);
  DropRegistration();
}

std::unique_ptr<LinuxComputer> LinuxComputer::Create() { return std::unique_ptr<LinuxComputer>(new LinuxComputer()); }

bool LinuxComputer::IsRebootRequired() const { return DeviceTable::rebootRequired(); }

WiseObject<VirtualVolumeCreator> LinuxComputer::CreateVirtualVolumeCreator() {
  return WiseObject<VirtualVolumeCreator>(new LinuxVirtualVolumeCreator());
}

OSDescription LinuxComputer::GetCurrentOS() const {
  OSDescription description;
  description.kind = kBootableMediaKind;
  description.name = Common::Msg(kBootableMediaMessage);
  return description;
}

void LinuxComputer::OnSnapshotEvents(const frostap_message* messages, void* context) {
  if (messages == nullptr) return;
  for (const frostap_message* m = messages; m->type != 0; ++m) {
    if (m->type != 1 && m->type != 3 && m->type != 4) continue;
    DisksRefreshCallback callback;
    ComputerDispatcher::Dispatch(callback);
  }
}

Common::Error LinuxComputer::BuildDisks() {
  DiskList& disks = GetDiskList();
  disks.clear();
  LinuxDiskList entries;
  const DiskLinux::Checksums shared = SharedChecksums(entries);
  for (const auto& entry : entries) {
    if (!IsDeviceReadable(*entry)) continue;
    WiseObject<Disk> disk(new DiskLinux(*entry, shared));
    disk->GetProperties().Set(kDeviceNumberKey, (entry->GetMajor() << 16) | entry->GetMinor());
    disks.push_back(disk);
  }
  return Common::Error();
}

}  // namespace Platform
}  // namespace Fdisk
