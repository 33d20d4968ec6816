/*
 * Lists the device table's whole disks and carries their sector transfers. Building the list
 * creates the table if there is none, passes over excluded devices and makes an entry for each
 * other disk, which reads sector 0 to guess a geometry and fills a property bag. A sector device
 * keeps a table index instead of an identity and resolves it on every request, so it follows
 * changes in the table. Entry reads and device requests share one transfer function, so a
 * refresh's read cache also learns which sectors a write makes stale.
 */
#include "engine/platform/linux_disk_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/safe_close.h"
#include "engine/core/base/error.h"
#include "engine/platform/disk_locks.h"
#include "engine/platform/held_back_writes.h"
#include "engine/platform/sector_read_cache.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/schemes/io_correction_disk.h"

namespace Fdisk {
namespace {

// Marks a device the table did not list; IoOp and ZeroSectors refuse it before any lookup.
constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
// Devices that are never disks of the computer.
constexpr uint16_t kExcludedFlags = 0x0002 | 0x0008 | 0x0080 | 0x0100;
constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;

const NamedVars::VarKey<std::string> kMountPointKey("MountPoint");
const NamedVars::VarKey<std::string> kDeviceNameKey("DeviceName");
const NamedVars::VarKey<uint32_t> kSectorSizeKey("SectorSize");
const NamedVars::VarKey<uint64_t> kMaxAbsSectorKey("MaxAbsSector");

// Turns a refused property into an exception, so a partly filled entry never reaches the list.
template <class T>
void SetOrThrow(NamedVars::VarContainer& bag, const NamedVars::VarKey<T>& key, const T& value) {
  const Common::Error refused = bag.Set(key, value);
  if (refused.Failed()) throw NamedVars::Error(refused);
}

}  // namespace

// The init code is not passed on: callers learn of a failed build from the null instance.
DeviceTable* DeviceTableOrBuild() {
  if (DeviceTable::instance() == nullptr) {
    DeviceTable::InitCode code = DeviceTable::kInitOk;
    DeviceTable::Initialize(code);
  }
  return DeviceTable::instance();
}

Common::Error TransferThroughCache(const DeviceId& device, DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  if (!SectorReadCache::Active()) return device.Transfer(op, first, buffer, count);
  // A refresh reads each disk under its shared lock, never half a change
  // another program is writing.
  if (op == DiskOp::Read) {
    // The lock is taken before the cache lookup, so even a read answered from memory requires it,
    // and a refused lock fails the read.
    const Common::Error held = Platform::DiskLoadLocks::Hold(device);
    if (held.Failed()) return held;
  }
  if (op == DiskOp::Read) {
    if (SectorReadCache::Find(device.DevName, device.SectorSize, first, count, buffer)) return Common::Error();
    const Common::Error read = device.Transfer(op, first, buffer, count);
    // Only a successful read is kept; after a failure the buffer's content is not reliable.
    if (!read.Failed()) SectorReadCache::Keep(device.DevName, device.SectorSize, first, count, buffer);
    return read;
  }
  // Forgotten before the write, not after, so that a write that fails halfway cannot leave old
  // sectors in the cache.
  if (op == DiskOp::Write) SectorReadCache::Forget(device.DevName, first, count);
  return device.Transfer(op, first, buffer, count);
}

uint64_t SourceStampOf(const SimpleDisk& device) {
  if (HeldBack::AnyAttached() || SimpleDiskDecorated::AnyStaged()) return 0;
  const SectorOrigin origin = device.GetOrigin();
  if (origin.kind != SectorOrigin::Kind::kFile) return 0;
  const DeviceTable* table = DeviceTable::instance();
  return table != nullptr ? table->SourceStamp(origin.first, origin.second) : 0;
}

// Each used entry gives two equations, a = (c * H + h) * S, for its first and last sector, where a
// is the linear address less the sector part. Dividing one by the other removes S and leaves H =
// num / den. Example: start 0/1/1 at sector 63, end 1/254/63, length 32067: a1 = 63, a2 = 32067,
// num = -16065, den = -63, so H = 255 and S = 63 / 1 = 63.
bool GuessGeometry(const uint8_t* sector0, uint64_t lastSector, Locus& locus) {
  uint32_t heads = 0, sectors = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t* e = sector0 + kTableOffset + kEntrySize * i;
    if (e[4] == 0) continue;
    // The top two bits of the sector byte are cylinder bits 8 and 9: 0xC0 * 4 = 0x300. CHS sectors
    // count from 1, linear ones from 0.
    const int64_t h1 = e[1], s1 = e[2] & 0x3F, c1 = (e[2] & 0xC0) * 4 + e[3];
    const int64_t h2 = e[5], s2 = e[6] & 0x3F, c2 = (e[6] & 0xC0) * 4 + e[7];
    const uint32_t l = Common::GetLE32(e + 8);
    const uint32_t n = Common::GetLE32(e + 12);
    const uint32_t a1 = l - static_cast<uint32_t>(s1 - 1);
    const uint32_t a2 = l + n - static_cast<uint32_t>(s2);
    const int64_t num = h2 * static_cast<int64_t>(a1) - h1 * static_cast<int64_t>(a2);
    const int64_t den = c1 * static_cast<int64_t>(a2) - c2 * static_cast<int64_t>(a1);
    // Zero, for instance, when both ends lie in cylinder 0: the head count then has no influence
    // on the addresses, and the whole guess is given up.
    if (den == 0) return false;
    int64_t candHeads, candSectors;
    // A remainder means the CHS end does not fit the linear end. The end head and sector are then
    // taken as the last of a cylinder: 254 and 63 give 255 heads and 63 sectors.
    if (num % den != 0) {
      // Taken to end on a cylinder boundary.
      candHeads = h2 + 1;
      candSectors = s2;
    } else {
      candHeads = num / den;
      const uint32_t t = static_cast<uint32_t>(c1 * candHeads + h1);
      // A start at cylinder 0, head 0 gives t = 0, from which no sector count follows.
      if (t == 0 || a1 % t != 0) return false;
      candSectors = a1 / t;
    }
    // Zero means that no earlier entry has set a value; from then on all used entries must agree.
    if ((sectors != 0 && candSectors != sectors) || (heads != 0 && candHeads != heads)) return false;
    if (candHeads > 255 || candSectors > 63 || candHeads < 0 || candSectors < 0) return false;
    heads = static_cast<uint32_t>(candHeads);
    sectors = static_cast<uint32_t>(candSectors);
  }
  if (heads == 0 || sectors == 0) return false;
  locus.sector = static_cast<uint8_t>(sectors);
  locus.head = static_cast<uint8_t>(heads - 1);
  // The number of the cylinder holding the last sector, counted from 0. It comes from the disk's
  // size, so it is not bound by the 10 bits of a partition entry.
  locus.cylinder = lastSector / heads / sectors;
  return true;
}

LinuxDiskEntry::LinuxDiskEntry(const DeviceId& device) : identity_(device), maxLocus_(device.MaxLocus) {
  std::vector<uint8_t> sector(identity_.SectorSize == 0 ? 512 : identity_.SectorSize);
  const Common::Error read = TransferThroughCache(identity_, DiskOp::Read, 0, sector.data(), 1);
  Locus guessed{};
  // An unreadable or unpartitioned disk is still listed, with the geometry the device table
  // reported. The size check matters because the four entries reach up to byte 510.
  if (!read.Failed() && sector.size() >= 512 && GuessGeometry(sector.data(), identity_.LastSector, guessed))
    maxLocus_ = guessed;
  info_.reset(new VolumeInfoLinux::Info(device));
  NamedVars::VarContainer& bag = info_->GetProperties();
  SetOrThrow(bag, kMountPointKey, identity_.MountPoint);
  SetOrThrow(bag, kDeviceNameKey, identity_.DevName);
  SetOrThrow(bag, kSectorSizeKey, identity_.SectorSize);
  SetOrThrow(bag, kMaxAbsSectorKey, identity_.LastSector);
}

LinuxDiskList::LinuxDiskList() {
  DeviceTable* table = DeviceTableOrBuild();
  if (table == nullptr) return;
  for (const auto& device : table->Disks()) {
    if ((device.second.Flags & kExcludedFlags) != 0) continue;
    try {
      push_back(std::unique_ptr<LinuxDiskEntry>(new LinuxDiskEntry(device.second)));
    } catch (const Common::Error&) {
      // That device is left out; the others are listed.
    }
  }
}

bool IsDeviceReadable(const LinuxDiskEntry& entry) {
  const int fd = open(entry.GetDevName().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t probe[512];
  // With O_NONBLOCK a drive without a medium may still open, so only the read shows whether there
  // is data.
  const ssize_t got = read(fd, probe, sizeof probe);
  Common::SafeClose(fd);
  return got > 0;
}

LinuxSimpleDisk::LinuxSimpleDisk(const std::string& deviceName, uint32_t sectorSize, const Geometry& geometry)
    : index_(kNoIndex) {
  DeviceId wanted;
  wanted.DevName = deviceName;
  uint32_t index = 0;
  // Uses the table only if it already exists; it is not built here, so a device made earlier stays
  // without an index.
  if (DeviceTable* table = DeviceTable::instance())
    if (table->IndexByName(wanted, DeviceTable::kDisks, index)) index_ = index;
  SetGeometry(sectorSize, geometry.lastSector, geometry.maxLocus);
  // Examined once: every request asks for the origin, and the handle the
  // table keeps for transfers may be closed at any time.
  if (index_ != kNoIndex) {
    const int fd = open(deviceName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      origin_ = FileOrigin(fd, origin_);
      originKnown_ = origin_.kind != SectorOrigin::Kind::kAddress;
      Common::SafeClose(fd);
    }
  }
  TraceDebugFormat("Generate SimpleDisk %s (sector size = %d MaxAbsSector = %lli)", deviceName.c_str(),
                                static_cast<int>(sectorSize), static_cast<long long>(geometry.lastSector));
}

SectorOrigin LinuxSimpleDisk::GetOrigin() const noexcept {
  return originKnown_ ? origin_ : SimpleDisk::GetOrigin();
}

Common::Error LinuxSimpleDisk::IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  // The identity is asked for on every request, into storage the thread
  // keeps, so that a request allocates nothing; it is copied again only
  // when the table has changed or another disk was asked for.
  thread_local DeviceId device;
  thread_local uint64_t version = 0;
  DeviceTable* table = DeviceTable::instance();
  if (table == nullptr || index_ == kNoIndex || !table->IdByIndex(index_, DeviceTable::kDisks, device, version))
    return Common::Error(COMMON_LINE_TAG, LinuxCodes::kLegacyIo, u"Legacy I/O has been detected.");
  // Releasing moves no sectors, so it returns before the cache and the lock are involved.
  if (op == DiskOp::Release) {
    device.ReleaseHandles();
    return Common::Error();
  }
  return TransferThroughCache(device, op, first, buffer, count);
}

Common::Error LinuxSimpleDisk::ZeroSectors(uint64_t first, uint64_t count) {
  // The version belongs to this copy of the identity and tells whether it is stale, so the two
  // must stay a pair, separate from those in IoOp.
  thread_local DeviceId device;
  thread_local uint64_t version = 0;
  DeviceTable* table = DeviceTable::instance();
  if (table == nullptr || index_ == kNoIndex || !table->IdByIndex(index_, DeviceTable::kDisks, device, version))
    return Common::Error(COMMON_LINE_TAG, LinuxCodes::kLegacyIo, u"Legacy I/O has been detected.");
  // Zeroing bypasses TransferThroughCache, so the cached sectors have to be dropped here.
  if (SectorReadCache::Active()) SectorReadCache::Forget(device.DevName, first, count);
  return device.Zero(first, count);
}

}  // namespace Fdisk
