#include "boot/grub/grub2_boot_info.h"

#include <cstring>

#include "boot/grub/grub2_messages.h"
#include "boot/grub/grub_stage_images.h"
#include "common/endian.h"
#include "common/line_tag.h"

namespace qir {
namespace Grub2 {
namespace {

constexpr size_t kVer1Minimum = 92;
constexpr size_t kVer2Minimum = 32;
constexpr size_t kVer3Minimum = 28;
constexpr uint8_t kVer1FirstJump = 92;
constexpr uint8_t kVer2FirstJump = 32;

constexpr uint32_t kInstallPartition = 0x14;
constexpr uint32_t kInstallBsdPartition = 0x18;
constexpr uint32_t kVer1Prefix = 0x1C;
constexpr size_t kPrefixField = 64;

constexpr uint32_t kVer2ModuleSize = 0x08;
constexpr uint32_t kVer2KernelSize = 0x0C;
constexpr uint32_t kVer2CompressedSize = 0x10;
constexpr uint32_t kVer2Redundancy = 0x1C;
constexpr uint32_t kVer2CompressedStart = 0xCD0;

constexpr uint32_t kVer3CompressedSize = 0x08;
constexpr uint32_t kVer3UncompressedSize = 0x0C;
constexpr uint32_t kVer3Redundancy = 0x10;
constexpr uint32_t kVer3CompressedStart = 0xB00;
// Where grub-mkimage 2.06 puts it: its decompressor grew by 32 bytes.
constexpr uint32_t kVer3LaterCompressedStart = 0xB20;

constexpr size_t kModuleInfoBytes = 12;
constexpr size_t kModuleHeaderBytes = 8;

[[noreturn]] void ThrowInvalidCore(uint64_t tag) { throw MakeGrubError(tag, Grub2Messages::kInvalidCoreImage); }

std::string CoreTextUpToNul(const uint8_t* data, size_t length) {
  const void* nul = std::memchr(data, 0, length);
  return std::string(reinterpret_cast<const char*>(data),
                     nul ? static_cast<const uint8_t*>(nul) - data : length);
}

// The header bytes, kept or referred to.
class KernelHeaderBytes {
 protected:
  KernelHeaderBytes(uint8_t* bytes, size_t size, bool copy) {
    if (copy) {
      own_.assign(bytes, bytes + size);
      header_ = own_.data();
    } else {
      header_ = bytes;
    }
    size_ = size;
  }
  uint32_t Get(uint32_t offset) const { return Common::GetLE32(header_ + offset); }
  void Put(uint32_t offset, uint32_t value) { Common::PutLE32(header_ + offset, value); }

  std::vector<uint8_t> own_;
  uint8_t* header_ = nullptr;
  size_t size_ = 0;
};

class Ver1 : public BootInformation, KernelHeaderBytes {
 public:
  Ver1(uint8_t* bytes, size_t size, bool copy) : KernelHeaderBytes(bytes, size, copy) {}
  uint32_t GetInstallPartition() const override { return Get(kInstallPartition); }
  void SetInstallPartition(uint32_t partition) override {
    Put(kInstallPartition, partition);
    Put(kInstallBsdPartition, kNoInstallPartition);
  }
  void SetPrefix(const std::string& prefix) override {
    if (prefix == GetPrefix() || prefix.size() >= kPrefixField) return;
    std::memset(header_ + kVer1Prefix, 0, kPrefixField);
    std::memcpy(header_ + kVer1Prefix, prefix.data(), prefix.size());
  }
  std::string GetPrefix() const override { return CoreTextUpToNul(header_ + kVer1Prefix, kPrefixField); }
  bool GetCompressedPart(uint32_t&, uint32_t&, uint32_t&) const override { return false; }
  void SetDecompressedPart(uint8_t*, size_t, bool) override {}
  void SetCompressedSize(uint32_t) override {}
  bool IsPartitionInPrefix() const override { return false; }
  uint32_t GetDeviceNameFlags() const override { return kNameMapper | kNameMd; }
};

// The two layouts with a compressed part.
class Compressed : public BootInformation, protected KernelHeaderBytes {
 public:
  Compressed(uint8_t* bytes, size_t size, bool copy) : KernelHeaderBytes(bytes, size, copy) {}
  void SetDecompressedPart(uint8_t* data, size_t size, bool copy) override {
    if (copy) {
      ownPart_.assign(data, data + size);
      part_ = ownPart_.data();
    } else {
      ownPart_.clear();
      part_ = data;
    }
    partSize_ = size;
    PartChanged();
  }

 protected:
  virtual void PartChanged() {}
  std::vector<uint8_t> ownPart_;
  uint8_t* part_ = nullptr;
  size_t partSize_ = 0;
};

class Ver2 : public Compressed {
 public:
  using Compressed::Compressed;
  uint32_t GetInstallPartition() const override { return Get(kInstallPartition); }
  void SetInstallPartition(uint32_t partition) override {
    Put(kInstallPartition, partition);
    Put(kInstallBsdPartition, kNoInstallPartition);
    Put(kVer2Redundancy, 0);
  }
  void SetPrefix(const std::string& prefix) override {
    if (prefix == GetPrefix() || part_ == nullptr || partSize_ < kPrefixField || prefix.size() > kPrefixField) return;
    std::memset(part_, 0, kPrefixField);
    std::memcpy(part_, prefix.data(), prefix.size());
  }
  std::string GetPrefix() const override {
    if (part_ == nullptr || partSize_ < kPrefixField) return std::string();
    return CoreTextUpToNul(part_, kPrefixField);
  }
  bool GetCompressedPart(uint32_t& offset, uint32_t& compressed, uint32_t& uncompressed) const override {
    offset = kVer2CompressedStart;
    compressed = Get(kVer2CompressedSize);
    uncompressed = Get(kVer2KernelSize) + Get(kVer2ModuleSize) - kVer2CompressedStart;
    return compressed != 0 && uncompressed >= compressed;
  }
  void SetCompressedSize(uint32_t size) override { Put(kVer2CompressedSize, size); }
  bool IsPartitionInPrefix() const override { return false; }
  uint32_t GetDeviceNameFlags() const override { return kNameMapper | kNameMd; }
};

class Ver3 : public Compressed {
 public:
  using Compressed::Compressed;
  uint32_t GetInstallPartition() const override { return kNoInstallPartition; }
  void SetInstallPartition(uint32_t) override {}
  void SetPrefix(const std::string& prefix) override {
    ModuleSpan span{};
    if (prefix == GetPrefix() || !FindPrefix(span) || span.length < prefix.size()) return;
    std::memset(part_ + span.offset, 0, span.length);
    std::memcpy(part_ + span.offset, prefix.data(), prefix.size());
    Put(kVer3Redundancy, 0);
  }
  std::string GetPrefix() const override {
    ModuleSpan span{};
    if (!FindPrefix(span)) return std::string();
    return CoreTextUpToNul(part_ + span.offset, span.length);
  }
  bool GetCompressedPart(uint32_t& offset, uint32_t& compressed, uint32_t& uncompressed) const override {
    offset = kVer3CompressedStart;
    compressed = Get(kVer3CompressedSize);
    uncompressed = Get(kVer3UncompressedSize);
    return compressed != 0 && uncompressed >= compressed;
  }
  std::vector<uint32_t> GetOtherCompressedOffsets() const override { return {kVer3LaterCompressedStart}; }
  void SetCompressedSize(uint32_t size) override { Put(kVer3CompressedSize, size); }
  bool IsPartitionInPrefix() const override { return true; }
  uint32_t GetDeviceNameFlags() const override { return kNameMapper | kNameMd | kNameKindPrefix; }

 protected:
  void PartChanged() override { looked_ = false; }

 private:
  bool FindPrefix(ModuleSpan& span) const {
    if (part_ == nullptr) return false;
    if (!looked_) {
      found_ = FindModuleInfoHeader(part_, partSize_, header_offset_);
      looked_ = true;
    }
    return found_ && FindModule(part_, partSize_, header_offset_, kPrefixModule, span);
  }
  mutable bool looked_ = false;
  mutable bool found_ = false;
  mutable size_t header_offset_ = 0;
};

}  // namespace

int DetectBootInformationVersion(const uint8_t* bytes, size_t size) {
  if (size < 3 || (bytes[0] != 0xEA && bytes[2] != 0x82)) ThrowInvalidCore(COMMON_LINE_TAG);
  if (bytes[1] >= kVer1FirstJump) return 0;
  if (bytes[1] >= kVer2FirstJump) return 1;
  return 2;
}

boost::shared_ptr<BootInformation> CreateBootInformation(uint8_t* bytes, size_t size, bool copy) {
  switch (DetectBootInformationVersion(bytes, size)) {
    case 0:
      if (size < kVer1Minimum) ThrowInvalidCore(COMMON_LINE_TAG);
      return boost::shared_ptr<BootInformation>(new Ver1(bytes, size, copy));
    case 1:
      if (size < kVer2Minimum) ThrowInvalidCore(COMMON_LINE_TAG);
      return boost::shared_ptr<BootInformation>(new Ver2(bytes, size, copy));
    default:
      if (size < kVer3Minimum) ThrowInvalidCore(COMMON_LINE_TAG);
      return boost::shared_ptr<BootInformation>(new Ver3(bytes, size, copy));
  }
}

bool FindModuleInfoHeader(const uint8_t* data, size_t size, size_t& header) {
  for (size_t p = 0; p + kModuleInfoBytes <= size; p += 4) {
    if (Common::GetLE32(data + p) != kModuleInfoMagic) continue;
    if (Common::GetLE32(data + p + 4) != kModuleInfoBytes) continue;
    const uint32_t total = Common::GetLE32(data + p + 8);
    if (total < kModuleInfoBytes || total > size - p) continue;
    header = p;
    return true;
  }
  return false;
}

bool FindModule(const uint8_t* data, size_t size, size_t header, uint32_t type, ModuleSpan& span) {
  if (header > size || size - header < kModuleInfoBytes) return false;
  const uint32_t total = Common::GetLE32(data + header + 8);
  if (total < kModuleInfoBytes || total > size - header) return false;
  const size_t end = header + total;
  size_t at = header + kModuleInfoBytes;
  while (end - at >= kModuleHeaderBytes + 1) {
    const uint32_t moduleType = Common::GetLE32(data + at);
    const uint32_t moduleSize = Common::GetLE32(data + at + 4);
    if (moduleSize == 0 || moduleSize > end - at) return false;
    // A size inside its own header names no data and would walk backwards.
    if (moduleSize < kModuleHeaderBytes) return false;
    if (moduleType == type) {
      span.offset = at + kModuleHeaderBytes;
      span.length = moduleSize - kModuleHeaderBytes;
      return true;
    }
    at += moduleSize;
  }
  return false;
}

}  // namespace Grub2
}  // namespace qir
