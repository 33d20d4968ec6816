#pragma once
// The header at the start of a GRUB 2 kernel image for BIOS machines, in its
// three layouts: the install partition, the prefix GRUB loads its modules
// and configuration from, and where the compressed part lies. The two newer
// layouts keep the prefix inside the decompressed part, which the caller
// decompresses and hands over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace qir {
namespace Grub2 {

constexpr uint32_t kNoInstallPartition = 0xFFFFFFFF;
// Device-name flags: translate mapper names, md names, and use the "lvm/"
// and "md/" kind prefixes.
constexpr uint32_t kNameMapper = 1;
constexpr uint32_t kNameMd = 2;
constexpr uint32_t kNameKindPrefix = 4;

class BootInformation {
 public:
  virtual ~BootInformation() = default;
  virtual uint32_t GetInstallPartition() const = 0;
  virtual void SetInstallPartition(uint32_t partition) = 0;
  // A text that does not fit leaves everything as it was.
  virtual void SetPrefix(const std::string& prefix) = 0;
  virtual std::string GetPrefix() const = 0;
  // Offset in the kernel image, compressed and uncompressed sizes; true
  // when a compressed part is described.
  virtual bool GetCompressedPart(uint32_t& offset, uint32_t& compressed, uint32_t& uncompressed) const = 0;
  // Other offsets the compressed part is found at by some versions of
  // grub-mkimage, tried in order when it does not decode at the first.
  virtual std::vector<uint32_t> GetOtherCompressedOffsets() const { return {}; }
  // Without copying, `data` must outlive the object; writes go into it.
  virtual void SetDecompressedPart(uint8_t* data, size_t size, bool copy) = 0;
  virtual void SetCompressedSize(uint32_t size) = 0;
  virtual bool IsPartitionInPrefix() const = 0;
  virtual uint32_t GetDeviceNameFlags() const = 0;
};

// 0, 1 or 2 for the oldest to the newest layout; throws the 4649 error when
// the bytes are no kernel image.
int DetectBootInformationVersion(const uint8_t* bytes, size_t size);
// Without copying, `bytes` must outlive the object and take its writes.
// Throws the 4649 error when no layout fits.
boost::shared_ptr<BootInformation> CreateBootInformation(uint8_t* bytes, size_t size, bool copy);

// GRUB's module section: an "mimg" header at a 4-byte aligned offset, then
// modules of a type and a size (their 8 header bytes included).
constexpr uint32_t kModuleInfoMagic = 0x676D696D;
constexpr uint32_t kPrefixModule = 3;
struct ModuleSpan {
  size_t offset;  // of the module's data
  size_t length;
};
// The first header's offset; false when there is none.
bool FindModuleInfoHeader(const uint8_t* data, size_t size, size_t& header);
// The first module of `type` behind the header at `header`.
bool FindModule(const uint8_t* data, size_t size, size_t header, uint32_t type, ModuleSpan& span);

}  // namespace Grub2
}  // namespace qir
