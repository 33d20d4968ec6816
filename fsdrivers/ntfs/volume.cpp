/*
 * Turns an NTFS boot sector into checked volume geometry and moves clusters, sectors and byte
 * ranges between callers and a sector device. The disk source's constructor fills geometry_, on
 * which later range checks and cluster-to-sector conversions rest. WriteClusters and WriteBytes
 * run BeforeWrite, the virtual WriteSectors and AfterWrite in that order, while a direct
 * WriteSectors call runs no hooks.
 */
#include "fsdrivers/ntfs/volume.h"

#include <cstring>
#include <vector>

#include "common/endian.h"
#include "engine/platform/simple_disk.h"
#include "fsdrivers/ntfs/ntfs_errors.h"

namespace ntfs {

namespace {

// A size byte of the boot sector: clusters when positive, 2^-n bytes when negative.
uint64_t SizeField(int8_t v, uint32_t clusterSize) {
  if (v > 0) return uint64_t(v) * clusterSize;
  // Zero lands here too, since it is greater than -9. Accepted exponents run from 9 to 31, so -10
  // gives 1 << 10 = 1024 bytes.
  if (v < -31 || v > -9) NTFS_CORRUPTED();
  return uint64_t{1} << -v;
}

}  // namespace

VolumeGeometry ParseBootSector(const uint8_t* boot, uint32_t sectorSize) {
  if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) NTFS_CORRUPTED();
  VolumeGeometry g;
  g.sectorSize = Common::GetLE16(boot + 0x0B);
  // The field must match the device's own sector size, because sector numbers computed from this
  // geometry go to the device unconverted.
  if (g.sectorSize != sectorSize || g.sectorSize < 256 || (g.sectorSize & (g.sectorSize - 1))) NTFS_CORRUPTED();
  const uint8_t spc = boot[0x0D];
  // Above 0x80 the byte is a negative power of two.
  const uint64_t sectorsPerCluster = spc <= 0x80 ? spc : uint64_t{1} << (256 - spc);
  // A byte of 0xF4 became 1 << 12 = 4096 sectors, the most accepted; 3 fails because 3 & 2 is not
  // zero.
  if (sectorsPerCluster == 0 || (sectorsPerCluster & (sectorsPerCluster - 1)) || sectorsPerCluster > 4096)
    NTFS_CORRUPTED();
  // Multiplied in 64 bits, so the 2 MiB limit is tested before the result is narrowed to 32 bits.
  if (g.sectorSize * sectorsPerCluster > (uint64_t{1} << 21)) NTFS_CORRUPTED();
  g.clusterSize = static_cast<uint32_t>(g.sectorSize * sectorsPerCluster);
  g.sectorCount = Common::GetLE64(boot + 0x28);
  // The division rounds down: sectors left over after the last whole cluster can be reached by
  // sector number but not by cluster number.
  g.clusterCount = g.sectorCount / sectorsPerCluster;
  g.mftLcn = Common::GetLE64(boot + 0x30);
  g.mftMirrorLcn = Common::GetLE64(boot + 0x38);
  const uint64_t record = SizeField(static_cast<int8_t>(boot[0x40]), g.clusterSize);
  const uint64_t index = SizeField(static_cast<int8_t>(boot[0x44]), g.clusterSize);
  if (record < 512 || record > 65536 || (record & (record - 1)) || index < 512 || index > 65536) NTFS_CORRUPTED();
  g.recordSize = static_cast<uint32_t>(record);
  g.indexBlockSize = static_cast<uint32_t>(index);
  if (g.mftLcn >= g.clusterCount || g.mftMirrorLcn >= g.clusterCount) NTFS_CORRUPTED();
  return g;
}

void ClusterSource::ReadSectors(uint64_t sector, uint64_t count, uint8_t* out) {
  (void)sector, (void)count, (void)out;
  Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
}

void ClusterSource::WriteSectors(uint64_t sector, uint64_t count, const uint8_t* in) {
  (void)sector, (void)count, (void)in;
  Throw(COMMON_LINE_TAG, kErrAccessDenied);
}

void ClusterSource::Flush() { Throw(COMMON_LINE_TAG, kErrAccessDenied); }

void ClusterSource::SetChangeHooks(std::function<void()> probe, std::function<void()> prepare) {
  probe_ = std::move(probe);
  prepare_ = std::move(prepare);
  probed_ = false;
}

void ClusterSource::BeforeWrite() {
  if (probed_ || !probe_) return;
  try {
    probe_();
  } catch (const Common::Error& e) {
    Common::Error refused = MakeError(COMMON_LINE_TAG, Common::kErrReadOnly);
    refused.SetReason(e);
    throw refused;
  }
  // Set only after the probe returns, so a refused write leaves it false and the next write asks
  // again.
  probed_ = true;
}

void ClusterSource::AfterWrite() {
  if (prepare_) prepare_();
}

void ClusterSource::WriteClusters(uint64_t lcn, uint64_t count, const uint8_t* in) {
  const VolumeGeometry& g = geometry_;
  // Compared by subtraction, as lcn + count could wrap around 64 bits.
  if (lcn >= g.clusterCount || count > g.clusterCount - lcn) NTFS_CORRUPTED();
  const uint64_t perCluster = g.clusterSize / g.sectorSize;
  BeforeWrite();
  WriteSectors(lcn * perCluster, count * perCluster, in);
  // Not reached when WriteSectors throws, so `prepare` follows only writes that went through.
  AfterWrite();
}

void ClusterSource::WriteBytes(uint64_t offset, const uint8_t* in, uint32_t count) {
  const VolumeGeometry& g = geometry_;
  if (count == 0) return;
  const uint64_t volumeBytes = g.clusterCount * g.clusterSize;
  if (offset >= volumeBytes || count > volumeBytes - offset) NTFS_CORRUPTED();
  const uint64_t first = offset / g.sectorSize;
  // Offset 1000 with 100 bytes and 512-byte sectors gives first 1, last 1099 / 512 = 2 and head
  // 488, so two sectors are rewritten and the new bytes start at 488 in the buffer.
  const uint64_t last = (offset + count - 1) / g.sectorSize;
  const uint32_t head = static_cast<uint32_t>(offset % g.sectorSize);
  BeforeWrite();
  if (head == 0 && (offset + count) % g.sectorSize == 0) {
    WriteSectors(first, last - first + 1, in);
    AfterWrite();
    return;
  }
  // Partial sectors keep the bytes around the change.
  std::vector<uint8_t> buffer((last - first + 1) * g.sectorSize);
  ReadSectors(first, 1, buffer.data());
  // Only the two edge sectors can hold bytes to keep; those between are covered fully by `in`, so
  // they are not read.
  if (last != first) ReadSectors(last, 1, buffer.data() + (last - first) * g.sectorSize);
  std::memcpy(buffer.data() + head, in, count);
  WriteSectors(first, last - first + 1, buffer.data());
  AfterWrite();
}

DiskClusterSource::DiskClusterSource(Fdisk::SimpleDisk* disk, uint64_t firstSector, bool writable)
    : disk_(disk), firstSector_(firstSector), writable_(writable) {
  const uint32_t sectorSize = disk->GetSectorSize();
  // At least 512 bytes, so that the offsets ParseBootSector reads exist whatever size the device
  // reports.
  std::vector<uint8_t> boot(sectorSize < 512 ? 512 : sectorSize);
  Common::Error e = disk->IoOp(Fdisk::DiskOp::Read, firstSector, boot.data(), 1);
  if (e.Failed()) throw e;
  geometry_ = ParseBootSector(boot.data(), sectorSize);
}

void DiskClusterSource::ReadClusters(uint64_t lcn, uint64_t count, uint8_t* out) {
  const VolumeGeometry& g = geometry_;
  if (lcn >= g.clusterCount || count > g.clusterCount - lcn) NTFS_CORRUPTED();
  const uint64_t perCluster = g.clusterSize / g.sectorSize;
  Common::Error e = disk_->IoOp(Fdisk::DiskOp::Read, firstSector_ + lcn * perCluster, out, count * perCluster);
  if (e.Failed()) {
    // The device error is kept as the reason under kErrFileRead; write and flush errors pass on
    // unwrapped.
    Common::Error read = MakeError(COMMON_LINE_TAG, Common::kErrFileRead);
    read.SetReason(e);
    throw read;
  }
}

void DiskClusterSource::ReadSectors(uint64_t sector, uint64_t count, uint8_t* out) {
  if (sector >= geometry_.sectorCount || count > geometry_.sectorCount - sector) NTFS_CORRUPTED();
  Common::Error e = disk_->IoOp(Fdisk::DiskOp::Read, firstSector_ + sector, out, count);
  if (e.Failed()) {
    Common::Error read = MakeError(COMMON_LINE_TAG, Common::kErrFileRead);
    read.SetReason(e);
    throw read;
  }
}

void DiskClusterSource::WriteSectors(uint64_t sector, uint64_t count, const uint8_t* in) {
  if (!writable_) Throw(COMMON_LINE_TAG, kErrAccessDenied);
  if (sector >= geometry_.sectorCount || count > geometry_.sectorCount - sector) NTFS_CORRUPTED();
  Common::Error e = disk_->IoOp(Fdisk::DiskOp::Write, firstSector_ + sector, const_cast<uint8_t*>(in), count);
  if (e.Failed()) throw e;
}

void DiskClusterSource::Flush() {
  if (!writable_) Throw(COMMON_LINE_TAG, kErrAccessDenied);
  Common::Error e = disk_->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (e.Failed()) throw e;
}

}  // namespace ntfs
