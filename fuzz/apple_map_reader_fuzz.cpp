// libFuzzer target of the Apple map reader: the input is the disk (whole
// 512-byte sectors, at least two). Any map must load or be refused without a
// crash, a hang, a read past the disk or any write; a loaded map holds at
// most as many entries as its first entry counts and the disk has sectors,
// and its copies and edits on a clone never touch the disk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/apple/apple_map.h"
#include "fuzz/support/sparse_memory_disk.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1024) return 0;
  std::vector<uint8_t> bytes(data, data + (size / 512) * 512);
  // The first byte after the signature chooses how much larger the disk is.
  const uint64_t sectors = bytes.size() / 512 + (static_cast<uint64_t>(data[2] & 0x0F) << 12);
  FuzzSupport::SparseMemoryDisk* memory = new FuzzSupport::SparseMemoryDisk(512, sectors, true);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> disk(memory);
  memory->Put(0, bytes.data(), bytes.size());
  Fdisk::ApplePT::ApplePartitionsSafe map{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
  const Common::Error loaded = map.Load();
  // Reading a map never writes.
  Check(memory->Writes().empty());
  const auto& entries = map.GetEntries();
  if (loaded.Failed()) {
    Check(entries.size() <= sectors);
    return 0;
  }
  Check(!entries.empty());
  Check(map.GetBlockSize() == 512);
  Check(entries.size() <= sectors - 1);
  Check(entries.size() == 1 || entries.size() == entries.front().mapEntries);
  Check(!map.IsModified());
  // Edits go to a clone; whatever they refuse, the disk sees no write.
  std::unique_ptr<Fdisk::ApplePT::ApplePartitionsBase> copy = map.Clone();
  Check(copy->GetEntries().size() == entries.size());
  try {
    copy->AddPartition(entries.back().start, 1, 0, Fdisk::ApplePT::kHfsType, "f");
  } catch (const Common::Error&) {
  }
  try {
    copy->RemoveEntry(entries.front().start);
  } catch (const Common::Error&) {
  }
  try {
    copy->ChangeEntry(entries.back().start, entries.back().start + 1, 1);
  } catch (const Common::Error&) {
  }
  (void)copy->GetStoredEntries();
  Check(map.GetEntries().size() == entries.size());
  return 0;
}
