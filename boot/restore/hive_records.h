#pragma once
// The pieces of a Windows system's SYSTEM hive that name where its volumes
// lie: MountedDevices records (a disk signature and byte offset, or a
// partition GUID) and the names of volume device instances (signature,
// byte offset and byte length in upper-case hexadecimal, or a dynamic
// volume's GUID). Offsets and lengths here are always bytes; callers turn
// sectors into bytes with the sector size of the disk in question.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/guid.h"

namespace Fdisk {
class RegKey;
class RegValue;
}  // namespace Fdisk

namespace qir {

constexpr size_t kNtSignatureRecordSize = 12;
constexpr size_t kGuidRecordSize = 24;
constexpr char kGuidRecordPrefix[] = "DMIO:ID:";
constexpr char kDynamicInstancePrefix[] = "1&3735c57b&0&LDM#";
constexpr size_t kDynamicInstancePrefixSize = 17;
constexpr char16_t kVolumeClassGuid[] = u"{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

struct MountedRecord {
  enum Kind { kNone, kNtSignature, kGuid } kind = kNone;
  uint32_t signature = 0;
  uint64_t offset = 0;
  Common::Guid guid;
};

// A record of 12 or 24 bytes; any other length is none. The 24-byte form's
// prefix is not examined.
MountedRecord DecodeMountedRecord(const std::vector<char>& bytes);
std::vector<char> EncodeNtSignatureRecord(uint32_t signature, uint64_t offset);
std::vector<char> EncodeGuidRecord(const Common::Guid& guid);

// The binary data of a value, or false for any other kind.
bool ReadBinaryValue(Fdisk::RegKey& key, const std::u16string& name, std::vector<char>& bytes);

// Writes a binary value; what the write answers is not examined.
void WriteBinaryValue(Fdisk::RegValue& value, const std::vector<char>& bytes);

// Instance-name fields. A field's value runs from the end of its name to
// the next field's name (or the end); names are found case-insensitively.
struct FieldSpan {
  size_t start = 0;
  size_t length = 0;
};
FieldSpan FindInstanceField(const std::string& name, const char* field, const char* next);
std::string GetInstanceField(const std::string& name, const char* field, const char* next);
void ReplaceInstanceField(std::string& name, const char* field, const char* next, const std::string& text);
void SetSignatureField(std::string& name, uint32_t signature);
void SetOffsetField(std::string& name, uint64_t byteOffset);
void SetLengthField(std::string& name, uint64_t byteLength);
// Longer than 52 characters and beginning with the dynamic prefix.
bool IsDynamicInstanceName(const std::string& name);
// The low byte of each unit, and back.
std::string NarrowName(const std::u16string& name);
std::u16string WidenName(const std::string& name);

std::string LowerAscii(std::string text);
std::string UpperAscii(std::string text);

// The class key's instance numbers: the largest is found once, and each new
// instance takes the next one.
class ClassInstanceNumbers {
 public:
  explicit ClassInstanceNumbers(Fdisk::RegKey& classKey);
  // "NNNN" one above the largest so far; the largest moves on only once
  // the new instance was created under the class key.
  std::u16string Next(bool created);
  uint16_t Largest() const noexcept { return largest_; }

 private:
  uint16_t largest_ = 0;
};

// The volume key's subkey names, case-insensitively.
class InstanceNameSet {
 public:
  explicit InstanceNameSet(Fdisk::RegKey& volumeKey);
  bool Contains(const std::string& name) const;
  void Add(const std::string& name);
  const std::string& First() const noexcept { return first_; }
  bool Empty() const noexcept { return names_.empty(); }

 private:
  std::unordered_set<std::string> names_;
  std::string first_;
};

// Copies the values of `source` under `key` into a new subkey `target`;
// false when the source is missing or the subkey could not be made.
bool CopySubKeyValues(Fdisk::RegKey& key, const std::u16string& source, const std::u16string& target);
// A new instance `target` from `source`, with a class instance of its own
// copied from "0000" and "Driver" naming it; nothing when `target` is
// there already, or is `source` but for case.
void CloneVolumeInstance(Fdisk::RegKey& classKey, ClassInstanceNumbers& numbers, Fdisk::RegKey& volumeKey,
                         const std::string& source, const std::string& target);

}  // namespace qir
