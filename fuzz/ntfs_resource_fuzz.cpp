// libFuzzer target of the chunked resource reader: the first 8 bytes give
// the uncompressed size (bounded) and chunk size, the rest is the stored
// resource. Reads at offsets from the input never place more bytes than
// asked or past the end, and never read outside the source.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/ntfs/resource_reader.h"

namespace {

class Source : public ri_file {
 public:
  Source(const uint8_t* data, size_t size) : data_(data, data + size) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (position_ >= data_.size()) return;
    count = static_cast<uint32_t>(std::min<uint64_t>(size, data_.size() - position_));
    std::memcpy(buffer, data_.data() + position_, count);
    position_ += count;
  }
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ += static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = data_.size() + offset; }

 private:
  std::vector<uint8_t> data_;
  uint64_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint64_t uncompressed = Common::GetLE32(data) % (1u << 20);
  const uint32_t chunk = 4096u << (data[4] % 3);
  auto source = std::make_shared<Source>(data + 8, size - 8);
  std::unique_ptr<ri_file> reader;
  if (ntfs::ResourceReader::Create(uncompressed, size - 8, 0, ntfs::CreateWofDecompressor(chunk), source, reader)
          .Failed())
    return 0;
  std::vector<uint8_t> buffer(70000 + 32);
  for (int i = 0; i < 4; ++i) {
    const uint64_t at = (Common::GetLE16(data + 5) * 37u * (i + 1)) % (uncompressed + 2);
    const uint32_t n = static_cast<uint32_t>((data[7] + 1) * 271u * (i + 1)) % 70000;
    std::fill(buffer.begin(), buffer.end(), 0xC3);
    uint32_t done = 0;
    reader->Seek(at);
    reader->Read(buffer.data(), n, done);
    reader->TakeError();
    if (done > n || (at <= uncompressed && done > uncompressed - at) || (at > uncompressed && done != 0)) std::abort();
    for (uint32_t k = n; k < buffer.size(); ++k)
      if (buffer[k] != 0xC3) std::abort();
  }
  return 0;
}
