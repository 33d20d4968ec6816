#pragma once
// File-system records of a view and the component's name tables: file
// systems, partition schemes, MBR and GPT partition types, dynamic-volume
// types, hidden modes and capability bits. Every lookup walks its table in
// order and takes the first row whose key column matches; a key no row
// holds raises 0x950035.
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/guid.h"
#include "component/facade/record_errors.h"
#include "component/packets/volume_records.h"

namespace Zoapi {
class FileSystem;
}  // namespace Zoapi

namespace DiskManagementEx {

struct FileSystemRow {
  uint32_t fsType;
  uint32_t code;
  std::u16string identifier;
  std::u16string displayName;
  std::u16string notAllowedInLabel;
  uint32_t maxLabelLength;
};

struct SchemeRow {
  std::string tag;
  uint32_t psType;
  std::u16string identifier;
  std::u16string displayName;
};

struct MbrShortNameRow {
  uint8_t type;
  std::u16string identifier;
};

struct GptNameRow {
  Common::Guid type;
  std::u16string displayName;
};

struct ValueNameRow {
  uint32_t engineValue;
  uint32_t componentValue;
  std::u16string identifier;
};

struct CapabilityRow {
  uint32_t engineBit;
  uint32_t componentBit;
};

const std::vector<FileSystemRow>& FileSystemTable();
const std::vector<SchemeRow>& SchemeTable();
const std::vector<MbrShortNameRow>& MbrShortNameTable();
const std::vector<GptNameRow>& GptNameTable();
const std::vector<ValueNameRow>& DynamicVolumeTypeTable();
const std::vector<ValueNameRow>& HiddenModeTable();
const std::vector<CapabilityRow>& CapabilityTable();

// The first row of `table` whose `column` equals `key`; 0x950035 when none.
template <class Row, class Key>
const Row& FindRow(const std::vector<Row>& table, Key Row::*column, const Key& key) {
  for (const Row& row : table)
    if (row.*column == key) return row;
  ThrowRecordError(COMMON_LINE_TAG, Codes::kNoTableEntry, Messages::kNoTableEntry);
}

template <class Key>
const FileSystemRow& FindFileSystemRow(Key FileSystemRow::*column, const Key& key) {
  return FindRow(FileSystemTable(), column, key);
}
// By scheme tag ("Mbr", "Gpt", ...).
const SchemeRow& FindSchemeRow(const std::string& tag);
std::u16string GetSchemeIdentifier(const std::string& tag);
std::u16string GetSchemeDisplayName(const std::string& tag);

// Display names that never fail: "Unknown" for a key without a name.
std::u16string GetMbrTypeDisplayName(uint8_t type);
std::u16string GetGptTypeDisplayName(Common::Guid type);

// A sector count of the file system in bytes, saturated; 0 when the file
// system has no sector size.
uint64_t FileSystemSectorsToBytes(uint64_t count, const Zoapi::FileSystem& fileSystem);

// Makes the record, hands it to `out`, then fills it; no file system
// leaves `out` empty.
void LoadFileSystem(const boost::shared_ptr<const Zoapi::FileSystem>& fileSystem,
                    boost::shared_ptr<FileSystem>& out);

// A GUID from its text form; all zero when the text does not parse.
Common::Guid GuidFromText(const char* text);
// Each byte becomes one 16-bit unit of the same value.
std::u16string WidenBytes(const std::string& text);

}  // namespace DiskManagementEx
