#pragma once
// $Secure: every distinct security descriptor of a volume kept once in its
// "$SDS" stream (each entry also in the mirror chunk 256 KiB on), found by
// id through "$SII" and by hash through "$SDH".
#include <cstdint>
#include <memory>
#include <vector>

#include "fsdrivers/ntfs/ntfs_index.h"

namespace ntfs {

class NTFSDriver;

constexpr uint32_t kFirstSecurityId = 256;
constexpr uint32_t kSecurityHeadBytes = 20;
constexpr uint64_t kSdsChunk = 0x40000;
// A descriptor plus its head and the next entry's head fill a chunk at most.
constexpr uint32_t kMaxStoredDescriptor = kSdsChunk - 2 * kSecurityHeadBytes;

// The descriptor hash: each whole u32 word added to the sum rotated left by 3.
uint32_t SecurityDescriptorHash(const uint8_t* descriptor, uint32_t length) noexcept;
// What an entry without any descriptor of its own answers: administrators
// own it, and the system and administrators have full access.
std::vector<uint8_t> DefaultSecurityDescriptor();
// Whether `d` is a self-relative descriptor whose owner, group and lists
// lie wholly inside its `length` bytes.
bool IsSelfRelativeDescriptor(const uint8_t* d, uint32_t length) noexcept;

class SecurityStore {
 public:
  // Opens record 9's "$SDS", "$SII" (collation 16) and "$SDH" (18).
  explicit SecurityStore(NTFSDriver& driver);
  ~SecurityStore();
  SecurityStore(const SecurityStore&) = delete;
  SecurityStore& operator=(const SecurityStore&) = delete;

  // The descriptor of an id: 0x40011 when "$SII" lacks it, 0x4000D when its
  // entry does not lead to a whole descriptor.
  std::vector<uint8_t> GetDescriptor(uint32_t id);
  // The id of an equal stored descriptor, or of a new one appended with
  // its mirror copy and indexed; 0 for an empty descriptor.
  uint32_t FindOrAddDescriptor(const uint8_t* descriptor, uint32_t length);
  std::unique_ptr<IndexCursor> FindById(uint32_t id);
  uint32_t NextId() const noexcept { return next_; }

 private:
  void Open();
  uint32_t Append(const uint8_t* descriptor, uint32_t length, uint32_t hash);

  NTFSDriver& driver_;
  std::shared_ptr<FileRecord> record_;
  std::unique_ptr<SecurityIdIndex> ids_;
  std::unique_ptr<SecurityHashIndex> hashes_;
  uint32_t next_ = kFirstSecurityId;
};

}  // namespace ntfs
