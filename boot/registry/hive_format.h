#pragma once
// The byte layout of registry hive files: base block, bins, cells, key and
// value nodes and subkey lists, with the checksum, the name forms and the
// ordering and hashing rules of subkey lists. Cell offsets count from the
// first bin (file offset 4096); everything is little-endian.
#include <cstdint>
#include <string>
#include <vector>

namespace Common {

namespace Hive {
constexpr uint32_t kBaseBlockSize = 4096;
constexpr uint32_t kBinHeaderSize = 32;
constexpr uint32_t kBinUnit = 4096;
constexpr uint32_t kNoCell = 0xFFFFFFFFu;
// Offsets above this are never followed; reads and writes past it fail.
constexpr uint64_t kCellLimit = 0x80000000u;

// Base block fields.
constexpr uint32_t kRegfSignature = 0x66676572;  // "regf"
constexpr uint32_t kPrimarySequence = 4;
constexpr uint32_t kSecondarySequence = 8;
constexpr uint32_t kTimeStamp = 12;
constexpr uint32_t kMajorVersion = 20;
constexpr uint32_t kMinorVersion = 24;
constexpr uint32_t kFileFormat = 32;
constexpr uint32_t kRootCell = 36;
constexpr uint32_t kDataSize = 40;
constexpr uint32_t kChecksum = 508;

constexpr uint32_t kHbinSignature = 0x6E696268;  // "hbin"
constexpr uint16_t kKeySignature = 0x6B6E;       // "nk"
constexpr uint16_t kValueSignature = 0x6B76;     // "vk"
constexpr uint16_t kSecuritySignature = 0x6B73;  // "sk"
constexpr uint16_t kLiSignature = 0x696C;
constexpr uint16_t kLfSignature = 0x666C;
constexpr uint16_t kLhSignature = 0x686C;
constexpr uint16_t kRiSignature = 0x6972;

// Key node fields (offsets in the cell's data).
constexpr uint32_t kKeyFlags = 2;
constexpr uint32_t kKeyTimeStamp = 4;
constexpr uint32_t kKeyParent = 16;
constexpr uint32_t kKeySubkeyCount = 20;
constexpr uint32_t kKeyVolatileCount = 24;
constexpr uint32_t kKeySubkeyList = 28;
constexpr uint32_t kKeyVolatileList = 32;
constexpr uint32_t kKeyValueCount = 36;
constexpr uint32_t kKeyValueList = 40;
constexpr uint32_t kKeySecurity = 44;
constexpr uint32_t kKeyClass = 48;
constexpr uint32_t kKeyMaxSubkeyName = 52;
constexpr uint32_t kKeyMaxSubkeyClass = 56;
constexpr uint32_t kKeyMaxValueName = 60;
constexpr uint32_t kKeyMaxValueData = 64;
constexpr uint32_t kKeyNameLength = 72;
constexpr uint32_t kKeyClassLength = 74;
constexpr uint32_t kKeyFixedSize = 76;
constexpr uint16_t kKeyNarrowName = 0x20;

// Value node fields.
constexpr uint32_t kValueNameLength = 2;
constexpr uint32_t kValueDataSize = 4;
constexpr uint32_t kValueData = 8;
constexpr uint32_t kValueType = 12;
constexpr uint32_t kValueFlags = 16;
constexpr uint32_t kValueFixedSize = 20;
constexpr uint16_t kValueNarrowName = 1;
constexpr uint32_t kInlineData = 0x80000000u;

// Security cell fields.
constexpr uint32_t kSecurityRefCount = 12;
constexpr uint32_t kSecurityDescriptorSize = 16;
constexpr uint32_t kSecurityFixedSize = 20;

// An lf list refuses a new entry once it holds this many.
constexpr uint32_t kLfListLimit = 505;
}  // namespace Hive

// The checksum stored at 508: XOR of the 127 words before it, with 0 and
// 0xFFFFFFFF moved to 1 and 0xFFFFFFFE.
uint32_t HiveChecksum(const uint8_t* baseBlock);

// 0 when the base block passes the acceptance tests, else the number of
// the first test that fails (1 data size, 3 checksum, 4 signature, 5 major,
// 6 minor, 7 file format).
int CheckBaseBlock(const uint8_t* baseBlock);

// A node's name from its stored bytes: one unit per byte in the 8-bit
// form, UTF-16LE otherwise.
std::u16string DecodeHiveName(const uint8_t* bytes, uint32_t length, bool narrow);
// The stored bytes of a name and whether it takes the 8-bit form (every
// unit below 256).
std::vector<uint8_t> EncodeHiveName(const std::u16string& name, bool& narrow);
// Whether `searched` names the node whose stored name is `bytes`: ASCII
// folding against the 8-bit form, Unicode case folding against UTF-16.
bool HiveNameMatches(const std::u16string& searched, const uint8_t* bytes, uint32_t length, bool narrow);
// The upper-cased name subkey lists are ordered by.
std::u16string HiveUpperName(const std::u16string& name);
// Code-unit order of two upper-cased names, the shorter first on a common
// prefix: negative, 0 or positive.
int CompareHiveUpperNames(const std::u16string& first, const std::u16string& second);
// The name hint of an lf entry and the name hash of an lh entry.
uint32_t HiveNameHint(const std::u16string& name);
uint32_t HiveNameHash(const std::u16string& name);

// Entry size of a subkey list kind; 0 for a signature that is none.
uint32_t SubkeyListEntrySize(uint16_t signature);

// Cell sizes: data length plus the size field, raised to a multiple of 8.
inline uint32_t HiveCellSize(uint32_t dataLength) { return ((dataLength + 11u) / 8u) * 8u; }

}  // namespace Common
