// The boot-sector view over a fuzzed buffer. Invariants: a view comes back
// only for a size that is a non-zero multiple of 512 with 0xAA55 at 510,
// its figures are the sector's own bytes for its kind and 0 otherwise, and
// it reads or writes no sector.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/workspace/bootsect_view.h"
#include "common/endian.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t kinds[] = {10, 13, 14, 6};
  const uint32_t kind = kinds[data[0] % 4];
  const std::vector<uint8_t> sector(data + 1, data + size);
  boost::shared_ptr<qir::partition_info> view;
  const Common::Error e =
      qir::CreateBootSectorPartitionInfo(sector.data(), static_cast<uint32_t>(sector.size()), kind, view);
  const bool valid = !sector.empty() && sector.size() % 512 == 0 && sector[510] == 0x55 && sector[511] == 0xAA;
  Check(e.Failed() != valid && (view != nullptr) == valid);
  if (!valid) return 0;
  Check(view->get_fs_type() == kind);
  Check(view->get_sectors_per_cluster() == (kind == 6 ? 0u : sector[13]));
  const bool fat = kind == 13 || kind == 14;
  Check(view->get_reserved_sectors() == (fat ? Common::GetLE16(&sector[14]) : 0u));
  Check(view->get_fat_count() == (fat ? sector[16] : 0u));
  Check(view->get_root_entries() == (kind == 13 ? Common::GetLE16(&sector[17]) : 0u));
  uint8_t buffer[512];
  Check(view->transfer_sectors(2, 0, buffer, 1).Failed() && view->mount() == nullptr);
  view->get_first_data_sector();
  return 0;
}
