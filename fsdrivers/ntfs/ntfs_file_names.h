#pragma once
// The pieces of a file's names: $FILE_NAME values, the index entries that
// carry them, and attributes placed into or taken out of one record.
#include <cstdint>
#include <string>
#include <vector>

namespace ntfs {

class UpcaseTable;

constexpr uint8_t kNamespacePosix = 0;
constexpr uint8_t kNamespaceWin32 = 1;
constexpr uint8_t kNamespaceDos = 2;
constexpr uint8_t kNamespaceWin32AndDos = 3;
// A $FILE_NAME value without its name.
constexpr uint32_t kFileNameMinimum = 66;
constexpr uint16_t kRecordIsDirectory = 0x0002;

// Places a new attribute in type order, giving it the record's next
// instance; 0x4000E when the record has no room for it.
void InsertAttribute(std::vector<uint8_t>& record, std::vector<uint8_t> attribute);
// Takes the attribute at `offset` out of the record.
void RemoveAttributeAt(std::vector<uint8_t>& record, uint32_t offset);
// A resident attribute holding `value`.
std::vector<uint8_t> ResidentAttribute(uint32_t type, const std::u16string& name, const std::vector<uint8_t>& value,
                                       bool indexed);
// A $FILE_NAME value under `parent` with all four times `now`.
std::vector<uint8_t> FileNameValue(uint64_t parent, uint64_t now, uint32_t attributes, const std::u16string& name,
                                   uint8_t space);
// The index entry of `file` carrying a $FILE_NAME value as its key.
std::vector<uint8_t> FileNameEntry(uint64_t file, const std::vector<uint8_t>& value);
// The offset of the record's $FILE_NAME naming `name` under `parent`
// (names compared through the upcase table), or 0.
uint32_t FindFileName(const std::vector<uint8_t>& record, uint64_t parent, const std::u16string& name,
                      const UpcaseTable& upcase);
// The namespace and the name of a resident $FILE_NAME header whose value
// holds its whole name (0x4000D otherwise).
uint8_t FileNameSpace(const uint8_t* header);
std::u16string FileNameOf(const uint8_t* header);
// Whether a name may be given to a new entry.
bool IsValidLeafName(const std::u16string& name);
// Whether a name may stand in the Win32 namespace: a valid leaf name that
// does not end in a dot or a space.
bool IsValidWin32Name(const std::u16string& name);

}  // namespace ntfs
