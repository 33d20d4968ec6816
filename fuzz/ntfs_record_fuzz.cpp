// libFuzzer target of the NTFS read layer over a fuzzed in-memory volume:
// the input is a 2 MiB volume of 512-byte sectors given as pieces, each a
// little-endian u16 sector number and the sector's 512 bytes (what no piece
// gives reads as zeros; sector 0 is the boot sector). The MFT, the records, their attribute walks and
// lists and bounded reads of every attribute run; no cluster outside the
// volume is asked for, no read places more than asked, nothing is written
// (each aborts the run).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/volume.h"
#include "fuzz/support/ntfs_layer_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 514) return 0;
  try {
    FuzzSupport::NtfsLayerVolume volume(data, size, false);
    ntfs::Mft mft(volume);
    const uint64_t records = std::min<uint64_t>(mft.RecordCount(), 48);
    for (uint64_t n = 0; n < records; ++n) FuzzSupport::ReadEveryStream(mft, n);
  } catch (const Common::Error&) {
  }
  return 0;
}
