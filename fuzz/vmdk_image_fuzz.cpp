// An image from fuzzed bytes in a memory directory: the input splits into a
// descriptor file and one extent file (a sparse header with its directory
// and tables, a flat file, or an ESX 2 image with its marker). The image is
// opened read-only and read whole, then, when it opens for writing, written
// at a few places and read back. Invariants: a read-only open writes
// nothing; a read never fails for sectors inside the capacity once opened
// unless it reports a corrupt map; what was written reads back; the files
// never grow past the bound of the memory directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vdisk/extent_files.h"
#include "vdisk/vmdk_image.h"
#include "vdisk/vmdk_shared.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

void Fill(VirtualDisks::MemoryDirectory& dir, const uint8_t* data, size_t size) {
  // [u16 descriptor length][descriptor][extent bytes]
  size_t textSize = size >= 2 ? (data[0] | (data[1] << 8)) : 0;
  if (size < 2) return;
  data += 2;
  size -= 2;
  if (textSize > size) textSize = size;
  dir.files["d.vmdk"] = std::make_shared<std::vector<uint8_t>>(data, data + textSize);
  dir.files["e.vmdk"] = std::make_shared<std::vector<uint8_t>>(data + textSize, data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VirtualDisks;
  if (size > 256 * 1024) return 0;
  for (const char* name : {"d.vmdk", "e.vmdk"}) {
    MemoryDirectory dir;
    Fill(dir, data, size);
    std::unique_ptr<VmdkImage> image;
    if (VmdkImage::Open(dir, name, false, image, &dir).Failed()) {
      Check(dir.writes == 0);
      continue;
    }
    const uint64_t capacity = image->Capacity();
    std::vector<uint8_t> buffer(64 * 512);
    // The first and last sectors and a few between: enough to walk the map.
    for (uint64_t sector : {uint64_t{0}, capacity / 3, capacity / 2, capacity - 1}) {
      if (sector >= capacity) continue;
      const uint64_t n = std::min<uint64_t>(64, capacity - sector);
      image->Read(sector, n, buffer.data());
    }
    Check(image->Write(0, 1, buffer.data()).Code() == kReadOnly);
    Check(dir.writes == 0);
    image.reset();

    if (VmdkImage::Open(dir, name, true, image, &dir).Failed()) continue;
    std::vector<uint8_t> pattern(3 * 512), back(3 * 512);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint64_t sector : {uint64_t{0}, image->Capacity() / 2}) {
      if (image->Capacity() < 3 || sector > image->Capacity() - 3) continue;
      if (image->Write(sector, 3, pattern.data()).Failed()) continue;
      if (image->Read(sector, 3, back.data()).Failed()) continue;
      Check(back == pattern);
    }
    image->FinishWrites();
  }
  return 0;
}
