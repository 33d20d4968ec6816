/*
 * Builds the bytes of $FILE_NAME values, resident attributes and index entries, and edits the run
 * of attributes of one record held in memory. Nothing here reads or writes the volume: each
 * function works on the buffers it is given, and storing a changed record is left to the caller.
 * The value made by FileNameValue can be wrapped by ResidentAttribute for a record and by
 * FileNameEntry for the parent's index. An attribute gets its instance number only when
 * InsertAttribute places it.
 */
#include "fsdrivers/ntfs/ntfs_file_names.h"

#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/upcase.h"

namespace ntfs {

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

uint32_t Align8(uint32_t n) { return (n + 7) & ~7u; }

}  // namespace

void InsertAttribute(std::vector<uint8_t>& record, std::vector<uint8_t> attribute) {
  uint8_t* r = record.data();
  const uint32_t inUse = RecordBytesInUse(r);
  const uint32_t length = static_cast<uint32_t>(attribute.size());
  // The first test keeps the subtraction in the second from wrapping. With 400 bytes in use, a
  // 104-byte attribute fits a 1024-byte record and leaves 504 in use.
  if (inUse > record.size() || length > record.size() - inUse) Throw(COMMON_LINE_TAG, Common::kErrNotSupported);
  uint32_t at = RecordFirstAttribute(r);
  // Equal types are stepped over as well, so a further attribute of a type lands behind those
  // already there. Only types are compared, not names.
  while (at + 8 <= inUse && AttrType(r + at) != kAttrEnd && AttrType(r + at) <= AttrType(attribute.data())) {
    const uint32_t n = AttrLength(r + at);
    // A zero length would keep the walk on the same spot forever.
    if (n == 0 || at + n > inUse) NTFS_CORRUPTED();
    at += n;
  }
  if (at + 8 > inUse) NTFS_CORRUPTED();
  const uint16_t instance = GetLE16(r + layout::frh::kNextInstance);
  PutLE16(attribute.data() + layout::attr::kInstance, instance);
  PutLE16(r + layout::frh::kNextInstance, static_cast<uint16_t>(instance + 1));
  // The tail, end marker included, must move up before the new bytes are copied over its old
  // place.
  std::memmove(r + at + length, r + at, inUse - at);
  std::memcpy(r + at, attribute.data(), length);
  PutLE32(r + layout::frh::kBytesInUse, inUse + length);
}

void RemoveAttributeAt(std::vector<uint8_t>& record, uint32_t offset) {
  uint8_t* r = record.data();
  const uint32_t inUse = RecordBytesInUse(r);
  CheckAttributeHeader(r, offset);
  const uint32_t length = AttrLength(r + offset);
  if (offset + length > inUse) NTFS_CORRUPTED();
  // Closes the gap, then clears the bytes freed at the end. The check above keeps the count from
  // wrapping.
  std::memmove(r + offset, r + offset + length, inUse - offset - length);
  std::memset(r + inUse - length, 0, length);
  PutLE32(r + layout::frh::kBytesInUse, inUse - length);
}

std::vector<uint8_t> ResidentAttribute(uint32_t type, const std::u16string& name, const std::vector<uint8_t>& value,
                                       bool indexed) {
  // The name follows the header directly and the value starts at the next multiple of 8. The total
  // is rounded up too, while the value length field keeps the exact size.
  const uint32_t valueAt = Align8(kResidentHeaderSize + 2 * static_cast<uint32_t>(name.size()));
  std::vector<uint8_t> a(Align8(valueAt + static_cast<uint32_t>(value.size())), 0);
  PutLE32(a.data(), type);
  PutLE32(a.data() + 4, static_cast<uint32_t>(a.size()));
  a[9] = static_cast<uint8_t>(name.size());
  PutLE16(a.data() + layout::attr::kNameOffset, kResidentHeaderSize);
  PutLE32(a.data() + layout::attr::kValueLength, static_cast<uint32_t>(value.size()));
  PutLE16(a.data() + layout::attr::kValueOffset, static_cast<uint16_t>(valueAt));
  a[0x16] = indexed ? 1 : 0;
  for (size_t i = 0; i < name.size(); ++i) PutLE16(a.data() + kResidentHeaderSize + 2 * i, name[i]);
  if (!value.empty()) std::memcpy(a.data() + valueAt, value.data(), value.size());
  return a;
}

std::vector<uint8_t> FileNameValue(uint64_t parent, uint64_t now, uint32_t attributes, const std::u16string& name,
                                   uint8_t space) {
  // The two sizes at 40 and 48 and the tag at 60 stay zero. The name length is one byte, so a name
  // may have at most 255 units.
  std::vector<uint8_t> v(66 + 2 * name.size(), 0);
  PutLE64(v.data(), parent);
  for (int i = 0; i < 4; ++i) PutLE64(v.data() + 8 + 8 * i, now);
  PutLE32(v.data() + 56, attributes);
  v[64] = static_cast<uint8_t>(name.size());
  v[65] = space;
  for (size_t i = 0; i < name.size(); ++i) PutLE16(v.data() + 66 + 2 * i, name[i]);
  return v;
}

std::vector<uint8_t> FileNameEntry(uint64_t file, const std::vector<uint8_t>& value) {
  // A name of 5 units makes a 76-byte value: 16 + 76 = 92, rounded up to an entry of 96. The key
  // length field still says 76, so a reader does not take the padding for key bytes.
  std::vector<uint8_t> e(Align8(16 + static_cast<uint32_t>(value.size())), 0);
  PutLE64(e.data(), file);
  PutLE16(e.data() + 8, static_cast<uint16_t>(e.size()));
  PutLE16(e.data() + 10, static_cast<uint16_t>(value.size()));
  std::memcpy(e.data() + 16, value.data(), value.size());
  return e;
}

uint32_t FindFileName(const std::vector<uint8_t>& record, uint64_t parent, const std::u16string& name,
                      const UpcaseTable& upcase) {
  const uint8_t* r = record.data();
  const uint32_t inUse = RecordBytesInUse(r);
  for (uint32_t at = RecordFirstAttribute(r); at + 8 <= inUse && AttrType(r + at) != kAttrEnd;) {
    const uint32_t n = AttrLength(r + at);
    if (n == 0 || at + n > inUse) NTFS_CORRUPTED();
    if (AttrType(r + at) == kAttrFileName && !AttrNonResident(r + at) && AttrValueLength(r + at) >= 66) {
      const uint8_t* v = r + at + AttrValueOffset(r + at);
      const uint32_t length = v[64];
      // Parents match on the record number alone; the sequence number is masked off. A name that
      // runs past its attribute is passed over here, not reported as damage.
      if (AttrValueOffset(r + at) + 66 + 2 * length <= n && (GetLE64(v) & kRecordNumberMask) == (parent & kRecordNumberMask)) {
        std::u16string have(length, u'\0');
        for (uint32_t i = 0; i < length; ++i) have[i] = static_cast<char16_t>(GetLE16(v + 66 + 2 * i));
        if (CompareNames(upcase, have.data(), length, name.data(), static_cast<uint32_t>(name.size()), false) == 0)
          return at;
      }
    }
    at += n;
  }
  // 0 can mean "not found" because the record's own header lies there, so no attribute starts at
  // that offset.
  return 0;
}

namespace {

const uint8_t* CheckedFileName(const uint8_t* header) {
  if (AttrType(header) != kAttrFileName || AttrNonResident(header) || AttrValueLength(header) < kFileNameMinimum)
    NTFS_CORRUPTED();
  const uint8_t* v = AttrValue(header);
  // The name must fit both the attribute and its value: a count of 10 needs a value of at least 66
  // + 20 = 86 bytes.
  if (AttrValueOffset(header) + kFileNameMinimum + 2u * v[64] > AttrLength(header) ||
      kFileNameMinimum + 2u * v[64] > AttrValueLength(header))
    NTFS_CORRUPTED();
  return v;
}

}  // namespace

uint8_t FileNameSpace(const uint8_t* header) { return CheckedFileName(header)[65]; }

std::u16string FileNameOf(const uint8_t* header) {
  const uint8_t* v = CheckedFileName(header);
  std::u16string name(v[64], u'\0');
  for (uint32_t i = 0; i < v[64]; ++i) name[i] = static_cast<char16_t>(GetLE16(v + 66 + 2 * i));
  return name;
}

bool IsValidLeafName(const std::u16string& name) {
  // 255 is the largest count the length byte of a $FILE_NAME can hold.
  if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
        c == u'>' || c == u'|')
      return false;
  return true;
}

bool IsValidWin32Name(const std::u16string& name) {
  // The leaf check comes first because it turns away the empty name, on which back() is undefined.
  // A name such as "a." passes it and fails here.
  return IsValidLeafName(name) && name.back() != u'.' && name.back() != u' ';
}

}  // namespace ntfs
