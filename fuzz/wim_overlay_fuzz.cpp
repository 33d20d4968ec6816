// The WimOverlay.dat reader over a fuzzed file in memory. Invariants: a
// success gives as many records as the header counts, each path shorter
// than its entry allows; a failure leaves the outputs as they were; the
// reader opens the file once, by path after the volume refused "OFBS", and
// nothing for writing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/bootcfg/wim_overlay.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "fuzz/support/memory_ri_file.h"
#include "tests/fakes/fake_directory_base.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

class OverlayVolume : public Fakes::StubDirectory {
 public:
  explicit OverlayVolume(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  ri_file* OpenFile(const char16_t*, bool) override {
    ++opens;
    return new FuzzSupport::MemoryRiFile(bytes_);
  }
  rio_file* OpenFileReadWrite(const char16_t*, bool) override {
    ++writableOpens;
    return Refuse<rio_file>();
  }
  ro_file* OpenFileForWrite(const char16_t*, bool) override {
    ++writableOpens;
    return Refuse<ro_file>();
  }
  int opens = 0, writableOpens = 0;

 private:
  const std::vector<uint8_t>& bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  OverlayVolume volume(bytes);
  std::vector<Wim::OverlayRecord> records(2);
  records[0].DataSourceId = 0x5A5A;
  const Common::Error e = Wim::ReadOverlayRecords(volume, records);
  Check(volume.opens == 1 && volume.writableOpens == 0);
  if (e.Failed()) {
    Check(records.size() == 2 && records[0].DataSourceId == 0x5A5A);
    return 0;
  }
  Check(size >= 24 && records.size() == Common::GetLE32(data + 12));
  for (const Wim::OverlayRecord& r : records) Check(r.WimPath.size() * 2 + Wim::kOverlayFixedSize < size);
  return 0;
}
