#include "engine/operations/change_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <tuple>

#include "common/crypto_library.h"
#include "common/endian.h"
#include "common/format_message.h"
#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/random.h"
#include "common/text.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/model/portion.h"
#include "engine/platform/resume_folder.h"
#include "engine/schemes/seen_location.h"
#include "resizer/framework/operation_interface.h"

namespace Fdisk {
namespace Operations {
namespace {

// The digest covers the volume's first sectors up to here: every kind's
// boot sector or superblock lies inside (ReiserFS's at 64 KiB).
constexpr uint64_t kHeadBytes = 68u << 10;
// A disk without partitions keeps its first MiB out of the safe set.
constexpr uint64_t kBootAreaBytes = 1u << 20;
// What a copy's target holds back at each end: every signature libblkid
// or the engine probes for lies inside (a boot sector, a superblock, the
// labels and RAID metadata at the end, NTFS's backup boot sector).
constexpr uint64_t kTargetEdgeBytes = 1u << 20;
// Bounds of what a table read here may claim.
constexpr uint32_t kMaxGptEntries = 1u << 16;
constexpr uint32_t kMaxGptEntrySize = 4096;
constexpr uint32_t kMaxChainLinks = 4096;
// The most of the allocation map's reads handed to the change (the block
// bitmaps of a 1 TiB ext volume of 4 KiB blocks); past it the rest is read
// again.
constexpr uint64_t kKeptReadBytes = 32ull << 20;

bool ReadSectors(SimpleDisk& device, uint64_t first, uint64_t count, std::vector<uint8_t>& bytes) {
  bytes.assign(static_cast<size_t>(count * device.GetSectorSize()), 0);
  return !device.IoOp(DiskOp::Read, first, bytes.data(), count).Failed();
}

bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool HasBootSignature(const std::vector<uint8_t>& sector) {
  return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA;
}

// Takes a GPT header at `lba` and its entry array out of `safe`; false
// when no header lies there.
bool RemoveGptCopy(SimpleDisk& device, uint64_t lba, uint64_t sectors, HeldBack::SectorSet& safe,
                   std::vector<uint8_t>* header) {
  std::vector<uint8_t> bytes;
  if (lba >= sectors || !ReadSectors(device, lba, 1, bytes) || bytes.size() < 92 ||
      std::memcmp(bytes.data(), "EFI PART", 8) != 0)
    return false;
  safe.Remove(lba, 1);
  const uint64_t entries = Common::GetLE64(&bytes[72]);
  const uint32_t count = std::min(Common::GetLE32(&bytes[80]), kMaxGptEntries);
  const uint32_t size = std::min(Common::GetLE32(&bytes[84]), kMaxGptEntrySize);
  const uint64_t sectorSize = device.GetSectorSize();
  const uint64_t entrySectors = (uint64_t{count} * size + sectorSize - 1) / sectorSize;
  if (entries < sectors) safe.Remove(entries, std::min(entrySectors, sectors - entries));
  if (header != nullptr) *header = bytes;
  return true;
}

void RemoveGptAreas(SimpleDisk& device, uint64_t sectors, HeldBack::SectorSet& safe) {
  std::vector<uint8_t> primary;
  const bool found = RemoveGptCopy(device, 1, sectors, safe, &primary);
  // Whatever the headers say, the last sector may hold the backup header.
  safe.Remove(sectors - 1, 1);
  if (!found) return;
  const uint64_t alternate = Common::GetLE64(&primary[32]);
  const uint64_t firstUsable = Common::GetLE64(&primary[40]);
  const uint64_t lastUsable = Common::GetLE64(&primary[48]);
  safe.Remove(0, std::min(firstUsable, sectors));
  if (lastUsable < sectors - 1) safe.Remove(lastUsable + 1, sectors - lastUsable - 1);
  (void)RemoveGptCopy(device, alternate, sectors, safe, nullptr);
}

void RemoveExtendedChains(SimpleDisk& device, uint64_t sectors, HeldBack::SectorSet& safe) {
  std::vector<uint8_t> mbr;
  if (!ReadSectors(device, 0, 1, mbr) || !HasBootSignature(mbr)) return;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    const uint8_t* entry = &mbr[446 + 16 * slot];
    if (!IsExtendedType(entry[4])) continue;
    const uint64_t base = Common::GetLE32(entry + 8);
    std::set<uint64_t> seen;
    uint64_t link = base;
    for (uint32_t n = 0; n < kMaxChainLinks && link != 0 && link < sectors && seen.insert(link).second; ++n) {
      safe.Remove(link, 1);
      std::vector<uint8_t> ebr;
      if (!ReadSectors(device, link, 1, ebr) || !HasBootSignature(ebr)) break;
      const uint8_t* next = &ebr[446 + 16];
      if (!IsExtendedType(next[4]) || Common::GetLE32(next + 8) == 0) break;
      link = base + Common::GetLE32(next + 8);
    }
  }
}

std::string TableIdOf(SimpleDisk& device) {
  std::vector<uint8_t> bytes;
  if (ReadSectors(device, 1, 1, bytes) && bytes.size() >= 72 && std::memcmp(bytes.data(), "EFI PART", 8) == 0)
    return "gpt:" + Common::Guid::FromBytes(&bytes[56]).ToString();
  if (ReadSectors(device, 0, 1, bytes) && HasBootSignature(bytes)) {
    char text[24];
    std::snprintf(text, sizeof(text), "dos:0x%08x", static_cast<unsigned>(Common::GetLE32(&bytes[440])));
    return text;
  }
  return "";
}

// The path the platform opened the disk by, where it names one the record
// can hold; the record names the disk by its storage either way.
std::string PathOf(DiskImpl& disk) {
  const std::string path =
      Common::ToUtf8JoiningPairs(disk.GetProperties().GetOr(DiskKeys::kPhysicalName, std::u16string()));
  return path.size() <= Common::Resume::kMaxText ? path : std::string();
}

const char* KindText(uint32_t type) {
  switch (type) {
    case FsTypes::kReiser4: return "reiser4";
    case FsTypes::kReiserFs: return "reiserfs";
    case FsTypes::kJfs: return "jfs";
    case FsTypes::kExt4: return "ext4";
    case FsTypes::kExt3: return "ext3";
    case FsTypes::kExt2: return "ext2";
    case FsTypes::kHfsPlus: return "hfsplus";
    case FsTypes::kHfsx: return "hfsx";
    case FsTypes::kXfs: return "xfs";
    case FsTypes::kNtfs: return "ntfs";
    case FsTypes::kRefs: return "refs";
    case FsTypes::kHpfs: return "hpfs";
    case FsTypes::kFat16: return "fat16";
    case FsTypes::kFat32: return "fat32";
    case FsTypes::kExFat: return "exfat";
    case FsTypes::kLinuxSwap: return "swap";
    default: return "";
  }
}

std::string RandomName(const std::string& operation) {
  uint8_t bytes[12];
  Common::GetRandomBytes(bytes, sizeof(bytes));
  std::string name = operation + "-";
  for (uint8_t b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", b);
    name += hex;
  }
  return name;
}

// Zeros when the library cannot digest: the record's own digest fails the
// same way, and Complete refuses.
std::array<uint8_t, 32> Sha256Of(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, 32> digest{};
  EVP_MD_CTX* context = nullptr;
  try {
    context = Common::Crypto::MdCtxNew();
    unsigned int size = 0;
    const bool done = context != nullptr &&
                      Common::Crypto::DigestInitEx(context, Common::Crypto::Sha256(), nullptr) == 1 &&
                      Common::Crypto::DigestUpdate(context, bytes.data(), bytes.size()) == 1 &&
                      Common::Crypto::DigestFinalEx(context, digest.data(), &size) == 1 && size == digest.size();
    if (!done) digest.fill(0);
  } catch (const Common::Error&) {
    digest.fill(0);
  }
  Common::Crypto::MdCtxFree(context);
  return digest;
}

using StorageKey = std::tuple<uint32_t, uint64_t, uint64_t, uint64_t>;

StorageKey KeyOf(const SectorOrigin& storage) {
  return StorageKey(static_cast<uint32_t>(storage.kind), storage.first, storage.second, storage.byte);
}

// The first extent of the portion, as the record gives it.
bool FirstExtent(const PortionImpl& portion, Platform::DiskRange& extent) {
  const std::set<Platform::DiskRange> extents = portion.GetExtents();
  if (extents.empty()) return false;
  extent = *extents.begin();
  return true;
}

[[noreturn]] void ThrowPending(const std::string& path) {
  Common::Resume::Record record;
  (void)Common::Resume::ReadRecord(path, record);
  FormatMessage text(Common::Msg(Resume::Messages::kPendingRecord));
  text << Common::ToUtf16(record.operation) << record.step << record.steps << Common::ToUtf16(path);
  Error::Throw(Common::Error(COMMON_LINE_TAG, Resume::Codes::kPendingRecord, text.Text().c_str()));
}

// The disk as the map's reader sees it, keeping what it reads.
class KeepingReads : public SimpleDisk {
 public:
  KeepingReads(SimpleDisk& inner, std::vector<HeldBack::KeptRead>& kept) : inner_(inner), kept_(kept) {}

  uint32_t GetSectorSize() const override { return inner_.GetSectorSize(); }
  uint64_t GetMaxAbsSector() const override { return inner_.GetMaxAbsSector(); }
  const Locus* GetMaxLocus() const override { return inner_.GetMaxLocus(); }
  SectorOrigin GetOrigin() const noexcept override { return inner_.GetOrigin(); }

  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    const Common::Error done = inner_.IoOp(op, first, buffer, count);
    if (op == DiskOp::Read && !done.Failed()) {
      const uint64_t bytes = count * inner_.GetSectorSize();
      if (bytes != 0 && bytes <= kKeptReadBytes - std::min(kept_bytes_, kKeptReadBytes)) {
        const uint8_t* data = static_cast<const uint8_t*>(buffer);
        kept_.push_back(HeldBack::KeptRead{first, std::vector<uint8_t>(data, data + bytes)});
        kept_bytes_ += bytes;
      }
    } else if (op == DiskOp::Write) {
      // Looking writes nothing; were it to, what was kept is the disk's no more.
      kept_.clear();
      kept_bytes_ = kKeptReadBytes;
    }
    return done;
  }

 private:
  SimpleDisk& inner_;
  std::vector<HeldBack::KeptRead>& kept_;
  uint64_t kept_bytes_ = 0;
};

// The free sectors of the file system of kind `kind` over `extent` of
// `device`, as OldFileSystemFree gives them.
HeldBack::SectorSet FreeSectorsOf(const Platform::DiskRange& extent, uint32_t kind, SimpleDisk& device,
                                  std::vector<HeldBack::KeptRead>* kept) {
  HeldBack::SectorSet free;
  const uint32_t sectorSize = device.GetSectorSize();
  if (sectorSize == 0 || extent.GetSize() == 0 || extent.GetBegin() + extent.GetSize() > device.GetMaxAbsSector() + 1)
    return free;
  resizer::PartitionInformation record;
  std::vector<HeldBack::KeptRead> reads;
  KeepingReads keeping(device, reads);
  record.Drive = kept != nullptr ? static_cast<SimpleDisk*>(&keeping) : &device;
  record.SectorSize = sectorSize;
  record.Start = extent.GetBegin();
  record.Size = extent.GetSize();
  record.FSType = kind;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  if (!resizer::ReadFreeSectors(record, runs)) return free;
  if (kept != nullptr) *kept = std::move(reads);
  for (const auto& run : runs) free.Add(extent.GetBegin() + run.first, run.second);
  // The head the record digests stays as it was, whatever its map says.
  free.Remove(extent.GetBegin(), std::max<uint64_t>(kHeadBytes / sectorSize, 1));
  return free;
}

// Whatever lies by position stays held, inside the volume or not.
void RemoveTableAreas(SimpleDisk& device, HeldBack::SectorSet& set) {
  const uint64_t sectors = device.GetMaxAbsSector() + 1;
  RemoveGptAreas(device, sectors, set);
  RemoveExtendedChains(device, sectors, set);
}

// A change that holds fewer sectors than this inside its volume (a grow's
// tables and counts) never reads the volume's allocation map; one that
// relocates blocks reads it once it has held this much.
constexpr uint64_t kWidenAfterBytes = 1u << 20;

}  // namespace

HeldBack::SectorSet OldFileSystemFree(const PortionImpl& volume, SimpleDisk& device,
                                      std::vector<HeldBack::KeptRead>* kept) {
  const std::set<Platform::DiskRange> extents = volume.GetExtents();
  const WiseObject<FileSystemImpl> fileSystem = volume.GetFileSystemImpl();
  // A volume over several extents keeps today's rule.
  if (extents.size() != 1 || !fileSystem) return HeldBack::SectorSet();
  return FreeSectorsOf(*extents.begin(), fileSystem->GetType(), device, kept);
}

HeldBack::SectorSet SafeSectors(const ComputerImpl& computer, uint32_t diskId, SimpleDisk& device) {
  HeldBack::SectorSet safe;
  const uint64_t sectors = device.GetMaxAbsSector() + 1;
  const uint32_t sectorSize = device.GetSectorSize();
  if (sectorSize == 0 || sectors == 0) return safe;
  std::vector<Platform::DiskRange> used;
  uint64_t firstUsed = UINT64_MAX;
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<PortionImpl> portion = entry.second.Lock();
    if (!portion) continue;
    for (const Platform::DiskRange& extent : portion->GetExtents()) {
      if (extent.GetDisk() != diskId || extent.GetSize() == 0) continue;
      if (portion->IsFree()) {
        safe.Add(extent.GetBegin(), extent.GetSize());
      } else {
        used.push_back(extent);
        firstUsed = std::min(firstUsed, extent.GetBegin());
      }
    }
  }
  for (const Platform::DiskRange& extent : used) safe.Remove(extent.GetBegin(), extent.GetSize());
  const uint64_t bootArea = std::max<uint64_t>(kBootAreaBytes / sectorSize, 1);
  safe.Remove(0, firstUsed == UINT64_MAX ? bootArea : firstUsed);
  safe.Remove(sectors, UINT64_MAX - sectors);
  RemoveTableAreas(device, safe);
  return safe;
}

ChangeJournal::ChangeJournal(const std::string& operation,
                             const std::vector<std::pair<ComputerImpl*, const PortionImpl*>>& portions,
                             const PortionImpl& volume) {
  struct Found {
    ComputerImpl* computer;
    uint32_t diskId;
    WiseObject<DiskImpl> disk;
    WiseObject<SimpleDisk> device;
    SectorOrigin storage;
  };
  std::vector<Found> found;
  std::set<StorageKey> keys;
  for (const auto& item : portions) {
    if (item.first == nullptr || item.second == nullptr) continue;
    for (const Platform::DiskRange& extent : item.second->GetExtents()) {
      const WiseObject<DiskImpl> disk = item.first->FindDiskById(InternalID(extent.GetDisk())).Lock();
      const WiseObject<SimpleDisk> device = disk ? disk->GetPlatformDevice() : WiseObject<SimpleDisk>();
      if (!device) continue;
      const SectorOrigin storage = device->GetOrigin();
      if (!keys.insert(KeyOf(storage)).second) continue;
      // Another change holds this disk: it finishes what this one writes.
      if (HeldBack::IsAttached(storage)) return;
      found.push_back(Found{item.first, extent.GetDisk(), disk, device, storage});
    }
  }
  if (found.empty()) return;

  const std::string folder = Resume::GetFolder();
  Resume::PrepareFolder(folder);
  for (const Found& one : found) {
    const std::vector<std::string> pending = Resume::PendingRecordsFor(folder, one.storage, one.device.get());
    if (!pending.empty()) ThrowPending(pending.front());
  }

  record_.operation = operation;
  record_.step = 1;
  record_.steps = 1;
  Platform::DiskRange extent;
  const bool placed = FirstExtent(volume, extent);
  if (placed) {
    record_.oldStart = extent.GetBegin();
    record_.oldSize = extent.GetSize();
    record_.newStart = extent.GetBegin();
    record_.newSize = extent.GetSize();
    // The first sectors as the change finds them, on the volume's disk.
    for (const Found& one : found) {
      if (one.diskId != extent.GetDisk()) continue;
      const uint32_t sectorSize = one.device->GetSectorSize();
      const uint64_t count = std::min<uint64_t>(extent.GetSize(), std::max<uint64_t>(kHeadBytes / sectorSize, 1));
      std::vector<uint8_t> head;
      if (count != 0 && ReadSectors(*one.device, extent.GetBegin(), count, head)) {
        // Digested beside the change: the record needs it only at Commit.
        const auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(head));
        try {
          headDigest_ = std::async(std::launch::async, [bytes] { return Sha256Of(*bytes); });
        } catch (const std::exception&) {
          record_.headDigest = Sha256Of(*bytes);
        }
      }
      break;
    }
  }
  if (const PS::MbrLocation* mbr = PS::Detail::SeenLocation<PS::MbrLocation>(volume.GetPsPortion()))
    if (mbr->IsPrimary()) record_.partitionNumber = mbr->GetSlotIndex() + 1;
  // As the resize reads it: what opening the computer read, read again only
  // when it did not get so far.
  const WiseObject<FileSystemImpl> fileSystem = volume.GetFsHolder().GetFileSystem();
  if (fileSystem) record_.fsKind = KindText(fileSystem->GetType());
  // A volume over several extents keeps every sector of its own held.
  const bool mapped = placed && fileSystem && volume.GetExtents().size() == 1;

  // Only a resize shifts a volume in place; other records keep the first
  // version, which every reader takes.
  change_.reset(new HeldBack::HeldChange(
      folder, RandomName(operation),
      operation == "resize" ? Common::Resume::kPatchVersion : Common::Resume::kVersion));
  for (const Found& one : found) {
    Common::Resume::Disk entry = HeldBack::DiskEntryOf(*one.device);
    entry.path = PathOf(*one.disk);
    entry.tableId = TableIdOf(*one.device);
    // Throws (and the change goes, its part file with it) when another
    // change took the disk meanwhile.
    HeldBack::SectorSet safe = SafeSectors(*one.computer, one.diskId, *one.device);
    change_->Hold(one.device, std::move(safe), entry);
    // The old file system's free sectors join the safe set once the change
    // holds enough inside the volume. Until then nothing reaches the
    // volume's sectors on the disk, so its map reads as the change found
    // it, and what that read took is the disk's until the overlay sees a
    // write there: the resize need not read it again.
    if (mapped && one.diskId == extent.GetDisk()) {
      const uint32_t kind = fileSystem->GetType();
      const WiseObject<SimpleDisk> device = one.device;
      const uint64_t threshold = std::max<uint64_t>(kWidenAfterBytes / std::max<uint32_t>(device->GetSectorSize(), 1), 1);
      (void)change_->WidenWhenHeld(
          one.storage, extent.GetBegin(), extent.GetSize(), threshold,
          [extent, kind, device](std::vector<HeldBack::KeptRead>& kept) {
            HeldBack::SectorSet free = FreeSectorsOf(extent, kind, *device, &kept);
            if (free.Sectors() != 0) RemoveTableAreas(*device, free);
            return free;
          });
    }
    disks_.push_back(one.disk);
    if (placed && one.diskId == extent.GetDisk() && !placed_) {
      volumeStorage_ = one.storage;
      placed_ = true;
    }
  }
  active_ = true;
}

ChangeJournal::~ChangeJournal() = default;

void ChangeJournal::SetNewExtent(const PortionImpl& portion) {
  Platform::DiskRange extent;
  if (FirstExtent(portion, extent)) SetNewExtent(extent.GetBegin(), extent.GetSize());
}

void ChangeJournal::HoldBackTarget(const ComputerImpl& computer, const std::vector<Platform::DiskRange>& extents) {
  for (const Platform::DiskRange& extent : extents) {
    if (extent.GetSize() == 0) continue;
    const WiseObject<DiskImpl> disk = computer.FindDiskById(InternalID(extent.GetDisk())).Lock();
    const WiseObject<SimpleDisk> device = disk ? disk->GetPlatformDevice() : WiseObject<SimpleDisk>();
    if (!device || device->GetSectorSize() == 0) continue;
    const std::shared_ptr<HeldBack::Overlay> overlay = HeldBack::Find(device->GetOrigin());
    if (!overlay) continue;
    const uint64_t edge = std::max<uint64_t>(kTargetEdgeBytes / device->GetSectorSize(), 1);
    if (extent.GetSize() <= 2 * edge) {
      overlay->HoldBack(extent.GetBegin(), extent.GetSize());
    } else {
      overlay->HoldBack(extent.GetBegin(), edge);
      overlay->HoldBack(extent.GetEnd() - edge, edge);
    }
  }
}

void ChangeJournal::MoveBy(int64_t delta) {
  if (!change_ || !placed_) return;
  (void)change_->MoveBy(volumeStorage_, delta);
  // A shift writes most of its volume: its free sectors go straight on
  // from the start.
  change_->WidenNow(volumeStorage_);
}

void ChangeJournal::Commit() {
  if (!change_) return;
  const std::unique_ptr<HeldBack::HeldChange> change = std::move(change_);
  if (headDigest_.valid()) record_.headDigest = headDigest_.get();
  change->Commit(record_);
  // The system reads the tables again now that they are on the disks.
  for (const WiseObject<DiskImpl>& disk : disks_) {
    const Common::Error reread = disk->Reread();
    if (reread.Failed()) Common::TraceError(Log::kWarningLevel, reread);
  }
}

}  // namespace Operations
}  // namespace Fdisk
