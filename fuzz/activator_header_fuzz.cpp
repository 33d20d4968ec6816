// libFuzzer target of the activator header checks: the input's first 12
// bytes are a volume's sector size, block size and a container size, the
// rest the container's head. Looking at the head reads its first 37 bytes
// and nothing else, writes nothing, and a header the checks accept is
// valid, names the volume's geometry and extents inside the container.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/activation/activator_header.h"
#include "common/endian.h"
#include "common/file.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A container head that counts what is read and refuses every write.
class HeadFile : public rio_file {
 public:
  explicit HeadFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    const uint64_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    count = static_cast<uint32_t>(std::min<uint64_t>(size, left));
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    readUpTo = std::max(readUpTo, position_);
  }
  void Write(const void*, uint32_t, uint32_t& count) override {
    count = 0;
    std::abort();
  }
  void SetSize(uint64_t) override { std::abort(); }
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ += offset; }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = bytes_.size() + offset; }

  uint64_t readUpTo = 0;

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const uint32_t sectorSize = Common::GetLE32(data);
  const uint32_t blockSize = Common::GetLE32(data + 4);
  const uint64_t containerSize = Common::GetLE32(data + 8);
  HeadFile file(std::vector<uint8_t>(data + 12, data + size));
  const bool valid = LoaderActivator::IsActivatorHeaderFile(file);
  Check(file.readUpTo <= LoaderActivator::ActivatorHeader::kBytes);
  Check(valid == (size - 12 >= LoaderActivator::ActivatorHeader::kBytes && !file.HasError() &&
                  [&] {
                    LoaderActivator::ActivatorHeader h;
                    std::memcpy(h.bytes.data(), data + 12, LoaderActivator::ActivatorHeader::kBytes);
                    return h.IsValid();
                  }()));
  if (size - 12 < LoaderActivator::ActivatorHeader::kBytes) return 0;
  LoaderActivator::ActivatorHeader header;
  std::memcpy(header.bytes.data(), data + 12, LoaderActivator::ActivatorHeader::kBytes);
  const char* why = nullptr;
  const Common::Error checked =
      LoaderActivator::CheckRecoveryHeader(header, sectorSize, blockSize, containerSize, why);
  Check(checked.Failed() == (why != nullptr));
  if (!checked.Failed()) {
    Check(header.IsValid() && valid);
    Check(header.SectorSize() == sectorSize && header.BlockSize() == blockSize);
    Check(uint64_t(header.FileAreaOffset()) + header.FileAreaLength() <= containerSize);
    Check(uint64_t(header.BootFileOffset()) + header.BootFileSize() <= containerSize);
  }
  return 0;
}
