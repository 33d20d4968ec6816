#pragma once
// The key material of an EFS-encrypted file ("$EFS", a logged utility
// stream). It is checked and walked, but no key is ever taken from it:
// encrypted data is never decrypted here.
#include <cstdint>
#include <memory>
#include <vector>

namespace ntfs {

class ClusterSource;
class FileRecord;

class EFSData {
 public:
  virtual ~EFSData() = default;
  // 0x4000D when the record has no "$EFS".
  static std::unique_ptr<EFSData> Open(FileRecord& record, ClusterSource& volume);
  // Never returns: 0x4000D for a value whose lists lead outside it,
  // otherwise 0x40014.
  virtual std::vector<uint8_t> GetFileEncryptionKey() = 0;
};

// The checks of one "$EFS" value; throws as GetFileEncryptionKey does.
[[noreturn]] void CheckEfsValue(const uint8_t* value, uint32_t size);

}  // namespace ntfs
