#pragma once
// The fixed-layout records a backup hands its image builder: one per disk,
// one per partition group, one per partition. Bytes <-> plain structs, every
// field little-endian at its offset; a record is zero-filled before its
// fields are written, so a field left unset reads 0. The engine's backup
// fills them from the model; the host's archive keeps and reads them back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Common {

// Scheme kinds as the engine numbers them.
enum SchemeKind : uint32_t {
  kSchemeNone = 0,
  kSchemeRaw = 1,
  kSchemeMbr = 2,
  kSchemeApple = 4,
  kSchemeGpt = 8,
  kSchemeLdm = 16,
  kSchemeMd = 32,
};

struct DiskRecord {
  static constexpr size_t kSize = 1172;
  static constexpr size_t kModelBytes = 64;
  static constexpr size_t kNameUnits = 256;

  uint32_t orderNumber = 0;
  // The extended geometry as five 32-bit words L0..L4: sectors per track
  // and last head (low bytes of L0), cylinders (L1 low, L2 high), total
  // sectors (L3 low, L4 high).
  uint32_t locus[5] = {};
  uint32_t sectorSize = 0;
  // The BIOS number as the disk's properties hold it; only its low byte is
  // kept.
  int32_t biosNumber = 0;
  uint32_t interfaceType = 0;
  uint32_t interfaceHost = 0, interfaceBus = 0, interfaceTarget = 0;
  std::string model;
  std::u16string physicalName;
  bool partial = false;
};

// The record as the builder takes it.
std::vector<uint8_t> EncodeDiskRecord(const DiskRecord& record);
// Reads back what EncodeDiskRecord wrote; the BIOS number comes back as the
// stored byte (0 when the has-number byte is 0). `bytes` holds kSize.
DiskRecord DecodeDiskRecord(const uint8_t* bytes);

struct GroupRecord {
  static constexpr size_t kSize = 308;
  static constexpr size_t kNameUnits = 32;

  std::vector<uint32_t> diskOrderNumbers;  // kept apart from the record, after it
  uint32_t kind = kSchemeNone;
  uint8_t ldmIdentifier[16] = {};
  std::string ldmName;  // widened byte by byte
};

std::vector<uint8_t> EncodeGroupRecord(const GroupRecord& record);
// The disk count and numbers are not in the 308 bytes; the caller reads
// them after the record.
GroupRecord DecodeGroupRecord(const uint8_t* bytes, uint32_t& diskCount);

struct PartitionRecord {
  static constexpr size_t kSize = 888;
  static constexpr size_t kDescriptionUnits = 256;
  static constexpr size_t kGptNameUnits = 37;
  static constexpr size_t kAppleTextBytes = 33;

  bool sectorBySector = false;
  uint32_t kind = kSchemeNone;
  // MBR
  bool primary = false;
  bool active = false;
  bool hidden = false;
  // The entry's hidden mode as its number; 0 writes `hidden` as 0 or 1.
  uint32_t hiddenMode = 0;
  uint8_t typeId = 0;
  char letter = 0;  // the volume's drive letter, 0 for none
  std::string description;  // widened byte by byte
  // GPT (the unique GUID also holds LDM's 16-byte value)
  uint8_t uniqueGuid[16] = {};
  std::u16string gptName;
  uint8_t typeGuid[16] = {};
  uint64_t attributes = 0;
  // Apple
  std::string appleName, appleType;
  // LDM
  uint32_t ldmFirst = 0, ldmSecond = 0, ldmFlags = 0;
};

std::vector<uint8_t> EncodePartitionRecord(const PartitionRecord& record);
PartitionRecord DecodePartitionRecord(const uint8_t* bytes);

// A run of sectors: first sector and count.
struct SectorExtent {
  uint64_t first = 0;
  uint64_t count = 0;
  bool operator==(const SectorExtent& other) const { return first == other.first && count == other.count; }
};

// The extents covering exactly the given sector numbers (sorted, repeats
// dropped): 7, 3, 4, 4, 5, 10 gives (3, 3), (7, 1), (10, 1). Empty for none.
std::vector<SectorExtent> BuildSectorExtents(std::vector<uint64_t> sectors);

}  // namespace Common
