#pragma once
// The md superblock images, version 0.90 (4096 bytes at the end of a
// member) and version 1 (a 256-byte fixed part and a role table; 1.0, 1.1
// and 1.2 differ only in place). Little-endian fields read and written by
// offset; bytes not interpreted stay as read.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"

namespace Fdisk {
namespace MD {

constexpr uint32_t kMdMagic = 0xA92B4EFC;
constexpr uint32_t kBlockBytes = 4096;
constexpr uint32_t kMaxDevices1 = 1920;
// Roles of a version 1 member without a slot.
constexpr uint32_t kRoleSpare = 0xFFFF;
constexpr uint32_t kRoleFaulty = 0xFFFE;

using Uuid = std::array<uint8_t, 16>;

struct MDSuperParams {
  uint32_t major, minor, level, nrDisks, raidDisks, uuid0, uuid1, uuid2, uuid3, layout, chunkSize, size;
};

class MDSuper90Wrapper;
class MDSuper1Wrapper;

class MDSuperWrapper {
 public:
  virtual bool IsSameArray(const MDSuperWrapper& other) const = 0;
  virtual bool IsSameArrayAs90(const MDSuper90Wrapper&) const { return false; }
  virtual bool IsSameArrayAs1(const MDSuper1Wrapper&) const { return false; }
  // The bytes IsSameArray compares, behind a tag of the version: two
  // superblocks are of the same array exactly when their keys are equal.
  virtual std::vector<uint8_t> SameArrayKey() const = 0;
  virtual uint32_t GetImageSize() const = 0;
  virtual std::unique_ptr<MDSuperWrapper> Clone() const = 0;
  // Sectors of each member used for data.
  virtual uint64_t GetMemberSize() const = 0;
  virtual Uuid GetUuid() const = 0;
  virtual uint32_t GetLevel() const = 0;
  virtual uint32_t GetRaidDisks() const = 0;
  virtual uint32_t GetRole() const = 0;
  virtual uint32_t GetLayout() const = 0;
  virtual uint32_t GetState() const = 0;
  virtual uint32_t GetNumber() const = 0;
  // Bytes.
  virtual uint32_t GetChunkSize() const = 0;
  virtual void MarkFaulty(uint32_t index) = 0;
  // False, image unchanged, for a block that is no superblock of the kind.
  virtual bool Load(const uint8_t* block, uint32_t size) = 0;
  // Into a block of at least 4096 bytes; the block's checksum.
  virtual uint32_t Store(uint8_t* block, uint32_t size) const = 0;
  virtual Common::Error Init(const MDSuperParams& params) = 0;
  virtual void AddThisDisk(uint32_t number, uint32_t raidDisk) = 0;
  virtual ~MDSuperWrapper() = default;

  // Where the member's data starts, in 512-byte sectors of its device.
  virtual uint64_t GetDataOffset() const = 0;
  // The member's slot in the array, or none for a spare or faulty member.
  virtual bool HasSlot() const = 0;
};

// The 16-bit ones'-complement sum of the 1024 words, sb_csum taken as 0.
uint32_t Checksum90(const uint8_t* block);
// Over 256 + 2 * max_dev bytes, sb_csum taken as 0.
uint32_t Checksum1(const uint8_t* block, uint32_t maxDev);

class MDSuper90Wrapper : public MDSuperWrapper {
 public:
  MDSuper90Wrapper() : image_(kBlockBytes, 0) {}

  bool IsSameArray(const MDSuperWrapper& other) const override { return other.IsSameArrayAs90(*this); }
  bool IsSameArrayAs90(const MDSuper90Wrapper& other) const override;
  std::vector<uint8_t> SameArrayKey() const override;
  uint32_t GetImageSize() const override { return kBlockBytes; }
  std::unique_ptr<MDSuperWrapper> Clone() const override {
    return std::unique_ptr<MDSuperWrapper>(new MDSuper90Wrapper(*this));
  }
  uint64_t GetMemberSize() const override { return uint64_t(Word(8)) * 2; }
  Uuid GetUuid() const override;
  uint32_t GetLevel() const override { return Word(7); }
  uint32_t GetRaidDisks() const override { return Word(10); }
  uint32_t GetRole() const override { return Word(995); }
  uint32_t GetLayout() const override { return Word(64); }
  uint32_t GetState() const override { return Word(996); }
  uint32_t GetNumber() const override { return Word(992); }
  uint32_t GetChunkSize() const override { return Word(65); }
  void MarkFaulty(uint32_t index) override;
  bool Load(const uint8_t* block, uint32_t size) override;
  uint32_t Store(uint8_t* block, uint32_t size) const override;
  Common::Error Init(const MDSuperParams& params) override;
  void AddThisDisk(uint32_t number, uint32_t raidDisk) override;
  uint64_t GetDataOffset() const override { return 0; }
  bool HasSlot() const override { return true; }

  uint32_t Word(uint32_t index) const;
  void SetWord(uint32_t index, uint32_t value);

 private:
  std::vector<uint8_t> image_;
};

class MDSuper1Wrapper : public MDSuperWrapper {
 public:
  MDSuper1Wrapper() : image_(256, 0) {}

  bool IsSameArray(const MDSuperWrapper& other) const override { return other.IsSameArrayAs1(*this); }
  bool IsSameArrayAs1(const MDSuper1Wrapper& other) const override;
  std::vector<uint8_t> SameArrayKey() const override;
  uint32_t GetImageSize() const override { return 256; }
  std::unique_ptr<MDSuperWrapper> Clone() const override {
    return std::unique_ptr<MDSuperWrapper>(new MDSuper1Wrapper(*this));
  }
  uint64_t GetMemberSize() const override;
  Uuid GetUuid() const override;
  uint32_t GetLevel() const override { return Field32(72); }
  uint32_t GetRaidDisks() const override { return Field32(92); }
  // The slot of dev_roles[dev_number]; kRoleSpare past the role table.
  uint32_t GetRole() const override;
  uint32_t GetLayout() const override { return Field32(76); }
  uint32_t GetState() const override;
  uint32_t GetNumber() const override { return Field32(160); }
  uint32_t GetChunkSize() const override { return Field32(88) * 512; }
  void MarkFaulty(uint32_t index) override;
  bool Load(const uint8_t* block, uint32_t size) override;
  uint32_t Store(uint8_t* block, uint32_t size) const override;
  Common::Error Init(const MDSuperParams&) override { return Common::NoError; }
  void AddThisDisk(uint32_t, uint32_t) override {}
  uint64_t GetDataOffset() const override;
  bool HasSlot() const override { return GetRole() < kRoleFaulty; }

  uint32_t Field32(uint32_t offset) const;
  uint64_t Field64(uint32_t offset) const;
  uint32_t GetMaxDev() const { return Field32(220); }

 private:
  std::vector<uint8_t> image_;
};

}  // namespace MD
}  // namespace Fdisk
