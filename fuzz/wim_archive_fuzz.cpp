// A WIM archive part over a fuzzed file in memory: the header's checks,
// the offset table walked and indexed, and every resource it names opened
// and read in bounded steps. Invariants: no read reports more bytes than
// asked or than the resource holds, nothing lands past the asked length,
// and a part opens only over a header the rules accept.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "boot/bootcfg/wim_archive.h"
#include "common/endian.h"
#include "fuzz/support/memory_ri_file.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

constexpr uint32_t kStep = 70000;
constexpr int kResourcesRead = 8;
constexpr uint64_t kBytesRead = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  boost::shared_ptr<ri_file> file(new FuzzSupport::MemoryRiFile(bytes));
  boost::shared_ptr<Wim::ArchivePart> part;
  if (Wim::OpenArchivePart(file, part).Failed()) {
    Check(!part);
    return 0;
  }
  Check(size >= Wim::kHeaderSize && part->GetHeader() != nullptr);
  std::vector<Wim::OffsetEntry> entries;
  Wim::ForEachOffsetEntry(*part, [&](const Wim::OffsetEntry& e) {
    if (entries.size() < kResourcesRead) entries.push_back(e);
  });
  std::vector<uint8_t> buffer(kStep + 32);
  for (const Wim::OffsetEntry& e : entries) {
    Wim::ResourceLocation at;
    if (part->FindResource(e.hash.data(), at).Failed()) continue;
    Check(at.storedSize <= size && at.offset <= size - at.storedSize);
    ri_file* opened = nullptr;
    if (Wim::OpenResource(part->File(), part->GetHeader(), at, opened).Failed()) continue;
    std::unique_ptr<ri_file> stream(opened);
    uint64_t done = 0;
    while (done < std::min<uint64_t>(at.uncompressedSize, kBytesRead)) {
      std::fill(buffer.begin(), buffer.end(), 0xC3);
      uint32_t got = 0;
      stream->Seek(done);
      stream->Read(buffer.data(), kStep, got);
      Check(got <= kStep && got <= at.uncompressedSize - done);
      for (size_t k = kStep; k < buffer.size(); ++k) Check(buffer[k] == 0xC3);
      if (stream->HasError() || got == 0) break;
      done += got;
    }
  }
  return 0;
}
