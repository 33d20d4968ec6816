/*
 * Turns the parts of a SYSTEM hive that locate volumes from raw bytes and names into values, and
 * back again. Records are decoded and encoded at fixed little-endian offsets, while instance names
 * are edited as text, with the getter and the setters all relying on the span found by
 * FindInstanceField. Registry names are UTF-16 and are worked on here as narrow strings, so they
 * pass through NarrowName and WidenName at the edges. CloneVolumeInstance joins the rest: it takes
 * a number from ClassInstanceNumbers, copies two subkeys and links the new pair through the
 * "Driver" value.
 */
#include "boot/restore/hive_records.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "boot/registry/engine_reg_key.h"
#include "common/endian.h"
#include "common/number.h"
#include "engine/core/base/named_vars.h"

namespace qir {

namespace {

using Fdisk::NamedVars::Var;

template <class T>
Var MakeVar(const char* kind, const T& value) {
  return Var(new Fdisk::NamedVars::VarT<T>(kind, Fdisk::NamedVars::kReadWrite, value));
}

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive search from `from`; npos when absent.
size_t FindNoCase(const std::string& text, const char* what, size_t from) {
  const size_t size = std::strlen(what);
  // An empty needle counts as absent, so it can't match at every position.
  if (size == 0 || text.size() < size) return std::string::npos;
  for (size_t at = from; at + size <= text.size(); ++at) {
    size_t i = 0;
    while (i < size && LowerChar(text[at + i]) == LowerChar(what[i])) ++i;
    if (i == size) return at;
  }
  return std::string::npos;
}

std::string Hex(uint64_t value) {
  // A 64-bit value takes at most 16 digits and a terminator, so 24 bytes are enough. There are no
  // leading zeros: 1048576 gives "100000" and 0 gives "0".
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%" PRIX64, value);
  return buffer;
}

}  // namespace

MountedRecord DecodeMountedRecord(const std::vector<char>& bytes) {
  MountedRecord record;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Length alone picks the form. In the 12-byte one the signature fills bytes 0 to 3 and the
  // offset bytes 4 to 11, so an offset of 1048576 is stored as 00 00 10 00 00 00 00 00.
  if (bytes.size() == kNtSignatureRecordSize) {
    record.kind = MountedRecord::kNtSignature;
    record.signature = Common::GetLE32(data);
    record.offset = Common::GetLE64(data + 4);
  } else if (bytes.size() == kGuidRecordSize) {
    record.kind = MountedRecord::kGuid;
    record.guid = Common::Guid::FromBytes(data + 8);
  }
  return record;
}

std::vector<char> EncodeNtSignatureRecord(uint32_t signature, uint64_t offset) {
  std::vector<char> bytes(kNtSignatureRecordSize);
  uint8_t* data = reinterpret_cast<uint8_t*>(bytes.data());
  Common::PutLE32(data, signature);
  Common::PutLE64(data + 4, offset);
  return bytes;
}

std::vector<char> EncodeGuidRecord(const Common::Guid& guid) {
  std::vector<char> bytes(kGuidRecordSize);
  // Eight characters are copied without the terminating zero; the GUID's 16 bytes fill the rest of
  // the 24.
  std::memcpy(bytes.data(), kGuidRecordPrefix, 8);
  guid.ToBytes(reinterpret_cast<uint8_t*>(bytes.data()) + 8);
  return bytes;
}

// `bytes` is assigned only on success; on false the caller's old content is still there.
bool ReadBinaryValue(Fdisk::RegKey& key, const std::u16string& name, std::vector<char>& bytes) {
  const std::unique_ptr<Fdisk::RegValue> value = key.GetValue(name);
  if (!value) return false;
  const Var data = value->Read();
  if (data.GetName() != Fdisk::RegKinds::kBinary) return false;
  bytes = data.Get<std::vector<char>>();
  return true;
}

void WriteBinaryValue(Fdisk::RegValue& value, const std::vector<char>& bytes) {
  (void)value.Write(MakeVar(Fdisk::RegKinds::kBinary, bytes));
}

// In "Signature1A2BOffset100000Length200000", asking for "Offset" up to "Length" gives start 19
// and length 6, the text "100000". A missing field or a missing `next` leaves the length 0, which
// callers take as no value.
FieldSpan FindInstanceField(const std::string& name, const char* field, const char* next) {
  FieldSpan span;
  const size_t at = FindNoCase(name, field, 0);
  if (at == std::string::npos) return span;
  span.start = at + std::strlen(field);
  if (next == nullptr) {
    span.length = name.size() - span.start;
    return span;
  }
  const size_t end = FindNoCase(name, next, span.start);
  if (end == std::string::npos) return span;
  span.length = end - span.start;
  return span;
}

std::string GetInstanceField(const std::string& name, const char* field, const char* next) {
  const FieldSpan span = FindInstanceField(name, field, next);
  if (span.length == 0) return std::string();
  return name.substr(span.start, span.length);
}

void ReplaceInstanceField(std::string& name, const char* field, const char* next, const std::string& text) {
  const FieldSpan span = FindInstanceField(name, field, next);
  // A field that is absent or has no text is left alone, so nothing is ever inserted into a name
  // lacking it. The new text may be longer or shorter than the old, which is why the span is
  // looked up again on each call and never kept.
  if (span.length == 0) return;
  name.replace(span.start, span.length, text);
}

void SetSignatureField(std::string& name, uint32_t signature) {
  ReplaceInstanceField(name, "Signature", "Offset", Hex(signature));
}
void SetOffsetField(std::string& name, uint64_t byteOffset) {
  ReplaceInstanceField(name, "Offset", "Length", Hex(byteOffset));
}
void SetLengthField(std::string& name, uint64_t byteLength) {
  // Being the last field, it has no following name to end it: everything up to the end of the name
  // is replaced.
  ReplaceInstanceField(name, "Length", nullptr, Hex(byteLength));
}

bool IsDynamicInstanceName(const std::string& name) {
  // The prefix must match in exact case, unlike the field names above. The shortest name accepted
  // has 53 characters.
  return name.size() > 52 && name.compare(0, kDynamicInstancePrefixSize, kDynamicInstancePrefix) == 0;
}

std::string NarrowName(const std::u16string& name) {
  std::string narrow(name.size(), '\0');
  for (size_t i = 0; i < name.size(); ++i) narrow[i] = static_cast<char>(name[i] & 0xFF);
  return narrow;
}

std::u16string WidenName(const std::string& name) {
  std::u16string wide(name.size(), u'\0');
  // The step through uint8_t prevents sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < name.size(); ++i) wide[i] = static_cast<char16_t>(static_cast<uint8_t>(name[i]));
  return wide;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) c = LowerChar(c);
  return text;
}

std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

ClassInstanceNumbers::ClassInstanceNumbers(Fdisk::RegKey& classKey) {
  uint64_t largest = 0;
  const std::unique_ptr<Fdisk::RegKey::KeyIterator> keys = classKey.CreateKeyIterator();
  for (; keys && keys->IsValid(); keys->Next()) {
    const std::unique_ptr<Fdisk::RegKey> key = keys->OpenCurrent();
    if (!key) continue;
    uint64_t number = 0;
    // Subkeys whose names aren't decimal numbers are passed over. Gaps are not reused: with 0000,
    // 0001 and 0007 present the next number is 0008. With no numbered subkey the first is 0001,
    // which keeps "0000" free as the template that CloneVolumeInstance copies from.
    if (Common::ParseUInt64(number, key->GetName(), 10) && number > largest) largest = number;
  }
  largest_ = static_cast<uint16_t>(largest);
}

std::u16string ClassInstanceNumbers::Next(bool created) {
  char buffer[8];
  // The width of four is a minimum; five digits such as 65535 still fit the buffer with the
  // terminator.
  std::snprintf(buffer, sizeof buffer, "%04u", static_cast<unsigned>(static_cast<uint16_t>(largest_ + 1)));
  // The text is made before the counter moves, so Next(false) only peeks and a following
  // Next(true) returns the same number and uses it up.
  if (created) ++largest_;
  return WidenName(buffer);
}

InstanceNameSet::InstanceNameSet(Fdisk::RegKey& volumeKey) {
  const std::unique_ptr<Fdisk::RegKey::KeyIterator> keys = volumeKey.CreateKeyIterator();
  for (; keys && keys->IsValid(); keys->Next()) {
    const std::unique_ptr<Fdisk::RegKey> key = keys->OpenCurrent();
    if (!key) continue;
    const std::string name = NarrowName(key->GetName());
    // Must come before Add, since an empty set is what marks the first readable subkey. `first_`
    // keeps the name's own case, while the set holds lower-case forms.
    if (names_.empty()) first_ = name;
    Add(name);
  }
}

bool InstanceNameSet::Contains(const std::string& name) const { return names_.count(LowerAscii(name)) != 0; }
void InstanceNameSet::Add(const std::string& name) { names_.insert(LowerAscii(name)); }

// Copies values only; subkeys below the source are not followed. True means that both keys opened:
// a value that can't be opened or written is skipped without changing the answer.
bool CopySubKeyValues(Fdisk::RegKey& key, const std::u16string& source, const std::u16string& target) {
  const std::unique_ptr<Fdisk::RegKey> from = key.OpenKey(source);
  if (!from) return false;
  const std::unique_ptr<Fdisk::RegKey> to = key.CreateKey(target);
  if (!to) return false;
  const std::unique_ptr<Fdisk::RegKey::ValueIterator> values = from->CreateValueIterator();
  for (; values && values->IsValid(); values->Next()) {
    const std::unique_ptr<Fdisk::RegValue> value = values->OpenCurrent();
    if (!value) continue;
    const std::unique_ptr<Fdisk::RegValue> copy = to->GetValue(value->GetName());
    if (copy) (void)copy->Write(value->Read());
  }
  return true;
}

void CloneVolumeInstance(Fdisk::RegKey& classKey, ClassInstanceNumbers& numbers, Fdisk::RegKey& volumeKey,
                         const std::string& source, const std::string& target) {
  // Key names compare without case: a twin differing only in case would be
  // the source itself, its Driver turned to a class instance of no use.
  if (LowerAscii(source) == LowerAscii(target)) return;
  // An instance that is there already (a repair that ran before) keeps its
  // class instance: cloning again would leave one behind each time.
  if (volumeKey.OpenKey(WidenName(target))) return;
  // Peeks at the number, as it is used up only after the copy from "0000" has succeeded. With 0007
  // the largest, both the new class subkey and the "Driver" text use 0008.
  const std::u16string number = numbers.Next(false);
  const bool created = CopySubKeyValues(classKey, u"0000", number);
  (void)numbers.Next(created);
  const std::u16string driver = std::u16string(kVolumeClassGuid) + u"\\" + number;
  if (!CopySubKeyValues(volumeKey, WidenName(source), WidenName(target))) return;
  const std::unique_ptr<Fdisk::RegKey> instance = volumeKey.OpenKey(WidenName(target));
  if (!instance) return;
  // The copy brought along the source's "Driver", which names the source's class instance. It is
  // overwritten last, or both volume instances would share a single class instance.
  const std::unique_ptr<Fdisk::RegValue> value = instance->GetValue(u"Driver");
  if (value) (void)value->Write(MakeVar(Fdisk::RegKinds::kString, driver));
}

}  // namespace qir
