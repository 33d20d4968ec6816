#include "engine/platform/mock_disk.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/platform/disk_properties.h"
#include "engine/platform/local_directory.h"
#include "engine/platform/sector_io_codes.h"
#include "engine/platform/virtual_disks.h"

namespace FdiskMock {
namespace {

namespace Codes = Fdisk::SectorIo::Codes;
namespace Messages = Fdisk::SectorIo::Messages;

constexpr uint32_t kChunkShift = 7;
constexpr uint32_t kOverlayAdapterKind = 1;

// The translated geometry of 255 heads of 63 sectors.
Fdisk::Locus WideLocus(uint64_t lastSector) { return Fdisk::Locus{63, 254, lastSector / 255 / 63}; }

std::string NewId() {
  Common::Guid guid;
  Common::Guid::Generate(guid);
  return guid.ToString();
}

void ThrowIfFailed(const Common::Error& error) {
  if (error.Failed()) Fdisk::Error::Throw(error);
}

}  // namespace

SimpleDiskNull::SimpleDiskNull(uint64_t sectorCount, uint32_t sectorSize) {
  if (sectorCount == 0 || sectorSize == 0)
    Fdisk::Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  const uint64_t last = sectorCount - 1;
  SetGeometry(sectorSize, last, Fdisk::Locus{63, 15, last / 16 / 63});
}

Common::Error SimpleDiskNull::IoOp(Fdisk::DiskOp op, uint64_t, void* buffer, uint64_t count) {
  if (op == Fdisk::DiskOp::Read && buffer != nullptr && count != 0)
    std::memset(buffer, 0, static_cast<size_t>(count * GetSectorSize()));
  return Common::Error();
}

struct SimpleDiskMemory::Impl {
  Fdisk::WiseObject<Fdisk::SimpleDisk> base;
  uint32_t sectorSize;
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  Common::Mutex mutex;
};

SimpleDiskMemory::SimpleDiskMemory(const Fdisk::WiseObject<Fdisk::SimpleDisk>& base) : impl_(new Impl()) {
  impl_->base = base;
  impl_->sectorSize = base->GetSectorSize();
  const uint64_t last = base->GetMaxAbsSector();
  SetGeometry(impl_->sectorSize, last, WideLocus(last));
}

SimpleDiskMemory::~SimpleDiskMemory() = default;

Common::Error SimpleDiskMemory::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  Common::MutexGuard guard(impl_->mutex);
  const uint32_t size = impl_->sectorSize;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (op == Fdisk::DiskOp::Read) {
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t* place = bytes + i * size;
      const auto stored = impl_->sectors.find(first + i);
      if (stored != impl_->sectors.end()) {
        std::memcpy(place, stored->second.data(), size);
        continue;
      }
      const Common::Error error = impl_->base->IoOp(Fdisk::DiskOp::Read, first + i, place, 1);
      if (error.Failed()) return error;
    }
    return Common::Error();
  }
  if (op == Fdisk::DiskOp::Write) {
    for (uint64_t i = 0; i < count; ++i) {
      std::vector<uint8_t>& stored = impl_->sectors[first + i];
      stored.resize(size);
      std::memcpy(stored.data(), bytes + i * size, size);
    }
    return Common::Error();
  }
  return impl_->base->IoOp(op, first, buffer, count);
}

struct SimpleDiskSplitter::Impl {
  Fdisk::WiseObject<Fdisk::SimpleDisk> base;
  Fdisk::WiseObject<Fdisk::SimpleDisk> overlay;
  uint32_t sectorSize;
  // Chunk start (low 7 bits clear) -> one bit per sector written to the
  // overlay: bit (s mod 32) of word ((s / 32) mod 4).
  std::map<uint64_t, std::array<uint32_t, 4>> chunks;
  Common::Mutex mutex;

  bool InOverlay(uint64_t sector) const {
    const auto chunk = chunks.find(sector & ~((uint64_t{1} << kChunkShift) - 1));
    if (chunk == chunks.end()) return false;
    return (chunk->second[(sector / 32) % 4] >> (sector % 32)) & 1u;
  }
  void Mark(uint64_t sector) {
    std::array<uint32_t, 4>& bits = chunks.emplace(sector & ~((uint64_t{1} << kChunkShift) - 1),
                                                   std::array<uint32_t, 4>{}).first->second;
    bits[(sector / 32) % 4] |= 1u << (sector % 32);
  }
};

SimpleDiskSplitter::SimpleDiskSplitter(const Fdisk::WiseObject<Fdisk::SimpleDisk>& base,
                                       const Fdisk::WiseObject<Fdisk::SimpleDisk>& overlay)
    : impl_(new Impl()) {
  if (base->GetSectorSize() != overlay->GetSectorSize() || base->GetMaxAbsSector() != overlay->GetMaxAbsSector())
    Fdisk::Error::Throw(COMMON_LINE_TAG, Codes::kNotSupported, Common::Msg(Messages::kNotSupported));
  impl_->base = base;
  impl_->overlay = overlay;
  impl_->sectorSize = base->GetSectorSize();
  const uint64_t last = base->GetMaxAbsSector();
  SetGeometry(impl_->sectorSize, last, WideLocus(last));
}

SimpleDiskSplitter::~SimpleDiskSplitter() = default;

Common::Error SimpleDiskSplitter::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  Common::MutexGuard guard(impl_->mutex);
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (op == Fdisk::DiskOp::Read) {
    // The first run is taken as a base run, so a read that begins in the
    // overlay starts with an empty run that makes no request.
    bool fromOverlay = false;
    uint64_t runStart = first;
    const auto readRun = [&](uint64_t end) {
      if (end == runStart) return Common::Error();
      Fdisk::SimpleDisk& source = fromOverlay ? *impl_->overlay : *impl_->base;
      return source.IoOp(Fdisk::DiskOp::Read, runStart, bytes + (runStart - first) * impl_->sectorSize,
                         end - runStart);
    };
    for (uint64_t sector = first; sector < first + count; ++sector) {
      const bool held = impl_->InOverlay(sector);
      if (held == fromOverlay) continue;
      const Common::Error error = readRun(sector);
      if (error.Failed()) return error;
      fromOverlay = held;
      runStart = sector;
    }
    const Common::Error error = readRun(first + count);
    if (error.Failed()) return error;
    return Common::Error();
  }
  if (op == Fdisk::DiskOp::Write) {
    const Common::Error error = impl_->overlay->IoOp(op, first, buffer, count);
    if (error.Failed()) return error;
    for (uint64_t sector = first; sector < first + count; ++sector) impl_->Mark(sector);
    return Common::Error();
  }
  return impl_->overlay->IoOp(op, first, buffer, count);
}

MockDisk::MockDisk(uint64_t sectorCount, uint32_t sectorSize) : id_(NewId()) {
  const Fdisk::WiseObject<Fdisk::SimpleDisk> zeros(new SimpleDiskNull(sectorCount, sectorSize));
  device_ = Fdisk::WiseObject<Fdisk::SimpleDisk>(new SimpleDiskMemory(zeros));
}

MockDisk::MockDisk(const std::shared_ptr<Fdisk::Platform::LocalDirectory>& scratch, uint64_t sectorCount,
                   uint32_t sectorSize)
    : id_(NewId()) {
  const Fdisk::WiseObject<Fdisk::SimpleDisk> zeros(new SimpleDiskNull(sectorCount, sectorSize));
  AttachOverlay(scratch, zeros);
}

MockDisk::MockDisk(const std::shared_ptr<Fdisk::Platform::LocalDirectory>& scratch, const std::u16string& path,
                   uint32_t isVolatile)
    : id_(NewId()), path_(path) {
  // An inactive reader has no scratch folder to resolve paths from.
  if (!scratch) Fdisk::Platform::ThrowDirectoryOpenFailed(COMMON_LINE_TAG);
  Fdisk::WiseObject<VirtualDisks::VirtualMachineDisk> image;
  if (isVolatile != 0) {
    ThrowIfFailed(VirtualDisks::OpenVirtualDisk(*scratch, path, image));
    // The user's image is served whatever its size: its overlay is this
    // program's own, not a new image of the user's.
    AttachOverlay(scratch, Fdisk::WiseObject<Fdisk::SimpleDisk>(image), true);
    return;
  }
  ThrowIfFailed(VirtualDisks::OpenVirtualDiskForWrite(*scratch, path, image));
  device_ = Fdisk::WiseObject<Fdisk::SimpleDisk>(image);
}

MockDisk::~MockDisk() {
  // The overlay image must be closed before its file goes.
  device_.reset();
  if (overlayDirectory_) (void)overlayDirectory_->DeleteFile(GetOverlayName());
}

void MockDisk::AttachOverlay(const std::shared_ptr<Fdisk::Platform::LocalDirectory>& scratch,
                             const Fdisk::WiseObject<Fdisk::SimpleDisk>& base, bool anySize) {
  if (!scratch) Fdisk::Platform::ThrowDirectoryOpenFailed(COMMON_LINE_TAG);
  std::shared_ptr<Fdisk::Platform::LocalDirectory> directory = scratch->OpenDirectory(".");
  if (!directory) Fdisk::Platform::ThrowDirectoryOpenFailed(COMMON_LINE_TAG);
  const std::u16string name = Common::ToUtf16(GetOverlayName());
  const uint64_t sectors = base->GetMaxAbsSector() + 1;
  ThrowIfFailed(anySize ? VirtualDisks::CreateScratchVirtualDisk(*directory, name, sectors, kOverlayAdapterKind)
                        : VirtualDisks::CreateVirtualDisk(*directory, name, sectors, kOverlayAdapterKind, 0));
  Fdisk::WiseObject<VirtualDisks::VirtualMachineDisk> overlay;
  ThrowIfFailed(VirtualDisks::OpenVirtualDiskForWrite(*directory, name, overlay));
  device_ = Fdisk::WiseObject<Fdisk::SimpleDisk>(new SimpleDiskSplitter(base, Fdisk::WiseObject<Fdisk::SimpleDisk>(overlay)));
  overlayDirectory_ = directory;
}

Fdisk::NamedVars::VarContainer MockDisk::GetProperties() const {
  namespace DiskKeys = Fdisk::DiskKeys;
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(DiskKeys::kModel, std::string("Mock disk"));
  (void)bag.Set(DiskKeys::kBiosNumber, int32_t{0});
  (void)bag.Set(DiskKeys::kHDInterfaceType, Fdisk::HDInterfaceType::Unknown);
  (void)bag.Set(DiskKeys::kHDInterfaceHost, 0u);
  (void)bag.Set(DiskKeys::kHDInterfaceBus, 0u);
  (void)bag.Set(DiskKeys::kHDInterfaceTarget, 0u);
  (void)bag.Set(DiskKeys::kDiskOrderNumber, 0u);
  if (!path_.empty()) (void)bag.Set(DiskKeys::kPhysicalName, path_);
  return bag;
}

}  // namespace FdiskMock
