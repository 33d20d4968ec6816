// libFuzzer target of the NTFS record layer's writers over a fuzzed
// in-memory volume, in the input form of fuzz_ntfs_record (pieces of a
// little-endian u16 sector number and the sector's 512 bytes; what no piece
// gives reads as zeros). The bytes after the last whole piece seed a
// sequence of edits: value writes and size changes, moves out of the
// record, writes through attribute objects, records made and deleted. No
// write may leave the volume, the bytes written stay bounded, and no read
// afterwards places more than asked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/error.h"
#include "fsdrivers/ntfs/attribute_object.h"
#include "fsdrivers/ntfs/attribute_writer.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/volume.h"
#include "fuzz/support/ntfs_layer_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kPiece = FuzzSupport::NtfsLayerVolume::kPiece;
  if (size < kPiece) return 0;
  const size_t whole = size / kPiece * kPiece;
  std::vector<uint32_t> seed(data + whole, data + size);
  seed.push_back(static_cast<uint32_t>(size));
  std::seed_seq sequence(seed.begin(), seed.end());
  std::mt19937 rng(sequence);
  try {
    FuzzSupport::NtfsLayerVolume volume(data, whole, true);
    ntfs::Mft mft(volume);
    ntfs::RecordCache cache(mft);
    const uint64_t records = std::min<uint64_t>(mft.RecordCount(), 48);
    std::vector<uint8_t> bytes(8192);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    for (int step = 0; step < 6; ++step) {
      const uint64_t n = rng() % records;
      try {
        ntfs::FileRecord file(mft, n);
        const std::vector<ntfs::AttributeInfo> streams = file.Streams();
        if (streams.empty()) continue;
        const ntfs::AttributeInfo& s = streams[rng() % streams.size()];
        switch (rng() % 6) {
          case 0:
            ntfs::AttributeWriter(mft, mft.Clusters(), n, s.type, s.name)
                .Write(rng() % 65536, bytes.data(), 1 + rng() % bytes.size());
            break;
          case 1:
            ntfs::AttributeWriter(mft, mft.Clusters(), n, s.type, s.name).SetSize(rng() % (256u << 10));
            break;
          case 2:
            ntfs::AttributeWriter(mft, mft.Clusters(), n, s.type, s.name).MakeNonResident();
            break;
          case 3: {
            ntfs::Attribute* a = file.OpenObject(s.type, s.name);
            if (!a) break;
            try {
              a->Write(rng() % 65536, 1 + rng() % bytes.size(), rng() % 2 ? bytes.data() : nullptr);
              if (a->GetSize() > (1u << 20)) a->SetSize(rng() % (1u << 20), true);
            } catch (const Common::Error&) {
            }
            file.ReleaseObject(a);
            break;
          }
          case 4: {
            uint64_t reference = 0;
            ntfs::FileRecord& made = cache.CreateRecord(&reference);
            cache.DeleteRecord(ntfs::RecordNumberOf(reference));
            cache.Release(made);
            break;
          }
          default:
            cache.DeleteRecord(n);
            break;
        }
      } catch (const Common::Error&) {
      }
      FuzzSupport::ReadEveryStream(mft, n);
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
