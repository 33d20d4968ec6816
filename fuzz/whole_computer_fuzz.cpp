// libFuzzer target of a whole computer loaded over one fuzzed disk: the
// disk's bytes go into a sparse memory sector device that a foreign-computer
// reader describes, and the computer loads it through the real director and
// every scheme driver (raw disk, MBR and EBRs, GPT, and what they find
// inside). Input: byte 0 picks the sector size (bit 0: 4096); a 32-bit
// little-endian sector count (raised to what the records reach, at most
// 2^32 - 1); then records of a 32-bit sector number, a 16-bit length
// and that many bytes, placed from that sector on. Any disk must load or be
// refused without a crash or a hang, and a loaded computer keeps these:
// every free space of every layer, and of the model, lies inside the disk
// (partitions may reach past it where their table says so); no free space
// of a layer overlaps a partition of that layer; and the load writes nothing
// but the MBR signature a disk without one (or with another disk's) is
// given, with the unlinking of empty EBRs that the MBR reader does on load.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/master.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/computer_foreign.h"
#include "engine/model/portion.h"
#include "engine/platform/disk_properties.h"
#include "engine/platform/foreign_computer_reader.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "fuzz/support/real_stage.h"
#include "fuzz/support/sparse_memory_disk.h"

namespace {

using Fdisk::WiseObject;
using FuzzSupport::SparseMemoryDisk;

void Check(bool condition) {
  if (!condition) std::abort();
}

class MemoryForeignDisk : public Fdisk::ForeignDisk {
 public:
  explicit MemoryForeignDisk(const WiseObject<Fdisk::SimpleDisk>& device) : device_(device) {}
  std::string GetId() const override { return "fuzzed disk"; }
  WiseObject<Fdisk::SimpleDisk> GetSimpleDisk() const override { return device_; }
  Fdisk::NamedVars::VarContainer GetProperties() const override {
    namespace DiskKeys = Fdisk::DiskKeys;
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(DiskKeys::kBiosNumber, int32_t{0x80});
    (void)bag.Set(DiskKeys::kHDInterfaceType, Fdisk::HDInterfaceType::Sata);
    (void)bag.Set(DiskKeys::kHDInterfaceHost, 0u);
    (void)bag.Set(DiskKeys::kHDInterfaceBus, 0u);
    (void)bag.Set(DiskKeys::kHDInterfaceTarget, 0u);
    (void)bag.Set(DiskKeys::kModel, std::string("fuzzed"));
    (void)bag.Set(DiskKeys::kDiskOrderNumber, 0u);
    return bag;
  }

 private:
  WiseObject<Fdisk::SimpleDisk> device_;
};

class OneDiskReader : public Fdisk::ForeignComputerReader {
 public:
  explicit OneDiskReader(const WiseObject<Fdisk::SimpleDisk>& device)
      : disk_(new MemoryForeignDisk(device)) {}
  std::string GetId() const override { return "fuzzed computer"; }
  std::list<WiseObject<Fdisk::ForeignDisk>> ReadDisks() override { return {disk_}; }
  std::list<std::string> GetAuxiliaryItems() const override { return {}; }

 private:
  WiseObject<Fdisk::ForeignDisk> disk_;
};

// The disk the input describes; null when the input is too short.
SparseMemoryDisk* MakeDisk(const uint8_t* data, size_t size) {
  if (size < 5) return nullptr;
  const uint32_t sectorSize = (data[0] & 1) ? 4096 : 512;
  uint64_t reach = 1;
  for (size_t at = 5; at + 6 <= size;) {
    const uint64_t sector = Common::GetLE32(data + at);
    const size_t length = std::min<size_t>(Common::GetLE16(data + at + 4), size - at - 6);
    reach = std::max(reach, sector + (length + sectorSize - 1) / sectorSize);
    at += 6 + length;
  }
  const uint64_t sectors = std::min<uint64_t>(std::max<uint64_t>(Common::GetLE32(data + 1), reach), 0xFFFFFFFFull);
  auto* disk = new SparseMemoryDisk(sectorSize, sectors);
  for (size_t at = 5; at + 6 <= size;) {
    const uint64_t sector = Common::GetLE32(data + at);
    const size_t length = std::min<size_t>(Common::GetLE16(data + at + 4), size - at - 6);
    disk->Put(sector * sectorSize, data + at + 6, length);
    at += 6 + length;
  }
  return disk;
}

// Says which invariant failed, and on what, before the abort.
void CheckRange(bool condition, const char* what, uint32_t layer, const Fdisk::Platform::DiskRange& range,
                const Fdisk::Platform::DiskRange* other = nullptr) {
  if (condition) return;
  std::fprintf(stderr, "%s: layer %u, sectors [%llu, %llu) of disk %u", what, layer,
               static_cast<unsigned long long>(range.GetBegin()), static_cast<unsigned long long>(range.GetEnd()),
               range.GetDisk());
  if (other != nullptr)
    std::fprintf(stderr, " and [%llu, %llu)", static_cast<unsigned long long>(other->GetBegin()),
                 static_cast<unsigned long long>(other->GetEnd()));
  std::fprintf(stderr, "\n");
  std::abort();
}

bool Overlap(const Fdisk::Platform::DiskRange& a, const Fdisk::Platform::DiskRange& b) {
  return a.GetDisk() == b.GetDisk() && a.GetBegin() < a.GetEnd() && b.GetBegin() < b.GetEnd() &&
         a.GetBegin() < b.GetEnd() && b.GetBegin() < a.GetEnd();
}

// `layer` 0: a portion of the model.
void CheckInside(const std::set<Fdisk::Platform::DiskRange>& extents, uint32_t disk, uint64_t sectors, uint32_t layer,
                 bool free) {
  for (const Fdisk::Platform::DiskRange& range : extents) {
    CheckRange(range.GetDisk() == disk, "a portion on another disk", layer, range);
    CheckRange(range.GetBegin() <= range.GetEnd(), "a portion that ends before it begins", layer, range);
    // A table entry that reaches past the disk is taken as the table says;
    // free space never is.
    if (free) CheckRange(range.GetEnd() <= sectors, "free space outside the disk", layer, range);
  }
}

// Every portion of every layer on the disk and its free space inside it; no
// free space overlaps a partition of its own layer.
void CheckLayers(const Fdisk::PS::Director& director, uint32_t disk, uint64_t sectors) {
  for (const auto& layer : director.GetLayers()) {
    std::vector<Fdisk::Platform::DiskRange> used, free;
    for (const auto& entry : layer.second) {
      const Fdisk::PS::Portion& portion = entry.second;
      const std::set<Fdisk::Platform::DiskRange> extents = portion.GetLocation().GetExtents();
      CheckInside(extents, disk, sectors, layer.first, portion.IsFree());
      (portion.IsFree() ? free : used).insert((portion.IsFree() ? free : used).end(), extents.begin(), extents.end());
    }
    for (const auto& space : free)
      for (const auto& partition : used)
        CheckRange(!Overlap(space, partition), "free space overlapping a portion", layer.first, space, &partition);
  }
}

[[noreturn]] void WriteFailure(const char* what, uint64_t sector, size_t byte) {
  std::fprintf(stderr, "a write on load %s: sector %llu, byte %zu\n", what, static_cast<unsigned long long>(sector),
               byte);
  std::abort();
}

bool IsContainerType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// What a load may write: the disk signature of sector 0 (bytes 440 to 443),
// given to a disk without one, and with it the table clean-up the MBR reader
// does on load (a link to an EBR that holds no data partition is taken out
// of its table, and an EBR is written with its boot area zeroed). So only
// table sectors are written, the MBR's boot area, the other signature bytes
// and 0x55AA stay, and every data entry stays as it was.
void CheckWrites(const SparseMemoryDisk& disk) {
  for (const auto& entry : disk.Originals()) {
    const uint64_t sector = entry.first;
    const std::vector<uint8_t>& before = entry.second;
    const std::vector<uint8_t> after = disk.Read(sector);
    if (before[510] != 0x55 || before[511] != 0xAA) WriteFailure("to a sector that held no table", sector, 510);
    for (size_t i = 0; i < 446; ++i) {
      if (sector == 0 && i >= 440 && i < 444) continue;
      // An EBR is written with a zeroed boot area.
      if (sector != 0 && i < 426 && after[i] == 0) continue;
      if (before[i] != after[i]) WriteFailure("outside the table", sector, i);
    }
    for (size_t i = 510; i < after.size(); ++i)
      if (before[i] != after[i]) WriteFailure("outside the table", sector, i);
    for (size_t slot = 0; slot < 4; ++slot) {
      const uint8_t* old = before.data() + 446 + 16 * slot;
      if (old[4] == 0 || IsContainerType(old[4])) continue;
      if (std::memcmp(old, after.data() + 446 + 16 * slot, 16) != 0)
        WriteFailure("to a data entry", sector, 446 + 16 * slot);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SparseMemoryDisk* memory = MakeDisk(data, size);
  if (memory == nullptr) return 0;
  const WiseObject<Fdisk::SimpleDisk> device(memory);
  const uint64_t sectors = memory->GetMaxAbsSector() + 1;

  Fdisk::StageImpl& stage = FuzzSupport::RealStage();
  std::shared_ptr<Fdisk::ForeignComputerReader> reader(new OneDiskReader(device));
  WiseObject<Fdisk::ForeignComputerImplReal> computer;
  try {
    computer = WiseObject<Fdisk::ForeignComputerImplReal>(new Fdisk::ForeignComputerImplReal(stage, reader));
    computer->Reload();
  } catch (const Common::Error&) {
    CheckWrites(*memory);
    return 0;  // refused
  }
  CheckWrites(*memory);

  const auto disks = computer->GetDisks();
  Check(disks.size() == 1);
  const uint32_t disk = disks.begin()->first.GetNumber();
  CheckLayers(computer->GetDirector(), disk, sectors);
  for (const auto& entry : computer->GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    Check(static_cast<bool>(portion));
    CheckInside(portion->GetExtents(), disk, sectors, 0, portion->IsFree());
  }
  return 0;
}
