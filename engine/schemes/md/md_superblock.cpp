#include "engine/schemes/md/md_superblock.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/endian.h"

namespace Fdisk {
namespace MD {
namespace {

constexpr uint32_t kWords90 = kBlockBytes / 4;
constexpr uint32_t kCsumWord90 = 38;
constexpr uint32_t kCsumOffset1 = 216;
constexpr uint32_t kDisksWord90 = 128;
constexpr uint32_t kDescriptors90 = 27;
constexpr uint32_t kThisDiskWord90 = 992;

uint32_t Fold16(uint32_t x) noexcept { return (x & 0xFFFF) + (x >> 16); }

// The 32-bit sum with end-around carry.
uint32_t EndAroundSum(const uint8_t* block) noexcept {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kWords90; ++i)
    if (i != kCsumWord90) sum += Common::GetLE32(block + 4 * i);
  while (sum >> 32) sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  return static_cast<uint32_t>(sum);
}

uint32_t RoleLength1(uint32_t maxDev) noexcept { return 256 + 2 * maxDev; }

}  // namespace

uint32_t Checksum90(const uint8_t* block) { return Fold16(Fold16(EndAroundSum(block))); }

uint32_t Checksum1(const uint8_t* block, uint32_t maxDev) {
  const uint32_t length = RoleLength1(maxDev);
  uint64_t sum = 0;
  uint32_t offset = 0;
  for (; offset + 4 <= length; offset += 4)
    if (offset != kCsumOffset1) sum += Common::GetLE32(block + offset);
  if (length - offset == 2) sum += Common::GetLE16(block + offset);
  return static_cast<uint32_t>((sum & 0xFFFFFFFF) + (sum >> 32));
}

uint32_t MDSuper90Wrapper::Word(uint32_t index) const { return Common::GetLE32(image_.data() + 4 * index); }

void MDSuper90Wrapper::SetWord(uint32_t index, uint32_t value) { Common::PutLE32(image_.data() + 4 * index, value); }

namespace {

constexpr uint32_t kSameArrayWords90[] = {2u, 1u, 0u, 7u, 64u};

}  // namespace

bool MDSuper90Wrapper::IsSameArrayAs90(const MDSuper90Wrapper& other) const {
  for (uint32_t word : kSameArrayWords90)
    if (Word(word) != other.Word(word)) return false;
  return GetUuid() == other.GetUuid();
}

std::vector<uint8_t> MDSuper90Wrapper::SameArrayKey() const {
  std::vector<uint8_t> key{90};
  for (uint32_t word : kSameArrayWords90)
    key.insert(key.end(), image_.begin() + 4 * word, image_.begin() + 4 * word + 4);
  const Uuid uuid = GetUuid();
  key.insert(key.end(), uuid.begin(), uuid.end());
  return key;
}

Uuid MDSuper90Wrapper::GetUuid() const {
  Uuid uuid;
  std::memcpy(uuid.data(), image_.data() + 20, 4);
  std::memcpy(uuid.data() + 4, image_.data() + 52, 12);
  return uuid;
}

bool MDSuper90Wrapper::Load(const uint8_t* block, uint32_t size) {
  if (size < kBlockBytes) return false;
  if (Common::GetLE32(block) != kMdMagic) return false;
  if (Common::GetLE32(block + 8) != 90) return false;
  if (Common::GetLE32(block + 4) != 0) return false;
  // The stored sum may be folded to 16 bits or not.
  const uint32_t stored = Common::GetLE32(block + 4 * kCsumWord90);
  if (Fold16(Fold16(stored)) != Checksum90(block)) return false;
  std::copy(block, block + kBlockBytes, image_.begin());
  return true;
}

uint32_t MDSuper90Wrapper::Store(uint8_t* block, uint32_t size) const {
  if (size < kBlockBytes) return 0;
  std::copy(image_.begin(), image_.end(), block);
  Common::PutLE32(block + 4 * kCsumWord90, 0);
  const uint32_t sum = Checksum90(block);
  Common::PutLE32(block + 4 * kCsumWord90, sum);
  return sum;
}

void MDSuper90Wrapper::MarkFaulty(uint32_t index) {
  if (Word(kThisDiskWord90 + 3) == index) SetWord(kThisDiskWord90 + 4, 9);
  // Only the 27 descriptors of the image exist.
  if (index < kDescriptors90) {
    const uint32_t descriptor = kDisksWord90 + 32 * index;
    SetWord(descriptor + 1, 0);
    SetWord(descriptor + 2, 0);
    SetWord(descriptor + 4, 9);
  }
  SetWord(36, Word(36) + 1);
  SetWord(35, Word(35) - 1);
  SetWord(kCsumWord90, 0);
  SetWord(kCsumWord90, Checksum90(image_.data()));
}

Common::Error MDSuper90Wrapper::Init(const MDSuperParams& p) {
  std::fill(image_.begin(), image_.end(), 0);
  SetWord(0, kMdMagic);
  SetWord(1, p.major);
  SetWord(2, p.minor);
  SetWord(3, 1);
  SetWord(39, 10);
  SetWord(40, 0);
  SetWord(41, 10);
  SetWord(42, 0);
  SetWord(7, p.level);
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  SetWord(6, now);
  SetWord(32, now);
  SetWord(43, 0xFFFFFFFF);
  SetWord(10, p.raidDisks);
  SetWord(5, p.uuid0);
  SetWord(13, p.uuid1);
  SetWord(14, p.uuid2);
  SetWord(15, p.uuid3);
  SetWord(9, p.nrDisks);
  SetWord(8, p.size);
  uint32_t working = 0;
  switch (p.level) {
    case 0: working = p.nrDisks; break;
    case 1: working = 1; break;
    case 4:
    case 5: working = p.nrDisks - 1; break;
    case 6: working = p.nrDisks - 2; break;
  }
  SetWord(35, working);
  const uint32_t active = std::min(p.nrDisks, p.raidDisks);
  SetWord(34, active);
  SetWord(36, 0);
  SetWord(37, p.nrDisks - active);
  SetWord(33, 1);
  SetWord(64, p.layout);
  SetWord(65, p.chunkSize);
  return Common::NoError;
}

void MDSuper90Wrapper::AddThisDisk(uint32_t number, uint32_t raidDisk) {
  SetWord(kThisDiskWord90 + 4, 6);
  SetWord(kThisDiskWord90, number);
  SetWord(kThisDiskWord90 + 3, raidDisk);
  if (number < kDescriptors90)
    std::copy(image_.begin() + 4 * kThisDiskWord90, image_.begin() + 4 * (kThisDiskWord90 + 32),
              image_.begin() + 4 * (kDisksWord90 + 32 * number));
  const uint32_t level = GetLevel();
  const uint32_t raidDisks = GetRaidDisks();
  if ((level == 6 && number >= raidDisks - 2) || ((level == 4 || level == 5) && number >= raidDisks - 1) ||
      (level == 1 && number != 0))
    SetWord(kThisDiskWord90 + 4, 0);
}

uint32_t MDSuper1Wrapper::Field32(uint32_t offset) const { return Common::GetLE32(image_.data() + offset); }

uint64_t MDSuper1Wrapper::Field64(uint32_t offset) const { return Common::GetLE64(image_.data() + offset); }

bool MDSuper1Wrapper::IsSameArrayAs1(const MDSuper1Wrapper& other) const {
  return Field32(4) == other.Field32(4) && Field32(0) == other.Field32(0) && GetUuid() == other.GetUuid();
}

std::vector<uint8_t> MDSuper1Wrapper::SameArrayKey() const {
  // The first 8 bytes hold the magic and the major version.
  std::vector<uint8_t> key{1};
  key.insert(key.end(), image_.begin(), image_.begin() + 8);
  const Uuid uuid = GetUuid();
  key.insert(key.end(), uuid.begin(), uuid.end());
  return key;
}

Uuid MDSuper1Wrapper::GetUuid() const {
  Uuid uuid;
  std::memcpy(uuid.data(), image_.data() + 16, 16);
  return uuid;
}

uint64_t MDSuper1Wrapper::GetMemberSize() const { return Field64(136); }

uint64_t MDSuper1Wrapper::GetDataOffset() const { return Field64(128); }

uint32_t MDSuper1Wrapper::GetRole() const {
  const uint32_t number = GetNumber();
  if (number >= GetMaxDev()) return kRoleSpare;
  return Common::GetLE16(image_.data() + 256 + 2 * number);
}

uint32_t MDSuper1Wrapper::GetState() const {
  const uint32_t role = GetRole();
  if (role == kRoleFaulty) return 1;
  if (role == kRoleSpare) return 2;
  return 6;
}

void MDSuper1Wrapper::MarkFaulty(uint32_t index) {
  if (index < GetMaxDev()) Common::PutLE16(image_.data() + 256 + 2 * index, static_cast<uint16_t>(kRoleFaulty));
}

bool MDSuper1Wrapper::Load(const uint8_t* block, uint32_t size) {
  if (size < kBlockBytes) return false;
  if (Common::GetLE32(block) != kMdMagic) return false;
  if (Common::GetLE32(block + 4) != 1) return false;
  const uint32_t maxDev = Common::GetLE32(block + 220);
  if (maxDev > kMaxDevices1) return false;
  if (Common::GetLE64(block + 136) < 10) return false;
  if (Common::GetLE32(block + kCsumOffset1) != Checksum1(block, maxDev)) return false;
  image_.assign(block, block + RoleLength1(maxDev));
  return true;
}

uint32_t MDSuper1Wrapper::Store(uint8_t* block, uint32_t size) const {
  if (size < kBlockBytes) return 0;
  std::copy(image_.begin(), image_.end(), block);
  Common::PutLE32(block + kCsumOffset1, 0);
  const uint32_t sum = Checksum1(block, GetMaxDev());
  Common::PutLE32(block + kCsumOffset1, sum);
  return sum;
}

}  // namespace MD
}  // namespace Fdisk
