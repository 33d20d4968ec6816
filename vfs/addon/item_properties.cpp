#include "vfs/addon/item_properties.h"

#include <cstring>
#include <memory>

#include "common/text.h"

namespace FileManagement {
namespace Addon {

namespace {

constexpr uint32_t kVolumeLabelUnits = 32;
constexpr int32_t kDefaultDirectoryKind = 137;

std::string Narrow(const std::u16string& text) {
  std::unique_ptr<char[]> narrow(WideToNarrowDup(text.c_str()));
  return narrow.get();
}

std::u16string Text(const char16_t* text) { return text ? text : u""; }

void Add(PropertyMap& properties, const std::string& name, const PropertyValue& value) {
  properties.emplace(name, value);
}

// Made in place: neither the name nor the value is copied.
void Add(PropertyMap& properties, const char* name, PropertyValue&& value) {
  properties.emplace(name, std::move(value));
}

bool HasVolumeLabel(uint32_t kind) { return kind == 129 || kind == 130 || kind == 131 || kind == 133 || kind == 134; }

std::u16string VolumeLabel(i_dir& dir, i_dir::iterator& self) {
  std::unique_ptr<i_dir> volume(dir.OpenDirectoryAt(&self));
  if (!volume || volume->LastError().Code() != 0) return u"";
  char16_t buffer[kVolumeLabelUnits] = {};
  volume->GetVolumeLabel(buffer, kVolumeLabelUnits);
  size_t length = 0;
  while (length < kVolumeLabelUnits && buffer[length]) ++length;
  return std::u16string(buffer, length);
}

}  // namespace

char* WideToNarrowDup(const char16_t* text) {
  if (!text) return nullptr;
  const size_t length = std::char_traits<char16_t>::length(text);
  char* narrow = new char[length + 1];
  for (size_t i = 0; i < length; ++i) narrow[i] = static_cast<char>(text[i] & 0xFF);
  narrow[length] = '\0';
  return narrow;
}

NamedProperties VfsPropertiesOf(VFS& vfs) {
  PropertyList own;
  vfs.FillProperties(own);
  NamedProperties named;
  for (const auto& item : own.Items()) named.emplace_back(Narrow(item.first), item.second);
  return named;
}

void FillItemProperties(VFS& vfs, i_dir& dir, PropertyMap& properties, const NamedProperties* vfsProperties) {
  properties.clear();
  // One description of the entry serves its URI and its properties.
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  const bool described = self && !self->HasError();
  Add(properties, "ID", described ? vfs.MakeUriOfKind(&dir, self->GetFileType()) : vfs.MakeUri(&dir));
  CheckOpened(dir, self.get());
  Add(properties, "Path", Text(dir.GetPath()));
  if (vfsProperties) {
    for (const auto& item : *vfsProperties) Add(properties, item.first, item.second);
  } else {
    for (const auto& item : VfsPropertiesOf(vfs)) Add(properties, item.first, item.second);
  }
  Add(properties, "FileName", Text(self->GetName()));
  const uint32_t kind = self->GetFileType();
  if (HasVolumeLabel(kind)) Add(properties, "volume_label", VolumeLabel(dir, *self));
  Add(properties, "DisplayName", Text(self->GetDisplayName()));
  Add(properties, "PrincipalName", Text(self->GetPrincipalName()));
  Add(properties, "Size", static_cast<uint64_t>(self->GetSize()));
  Add(properties, "FileType", static_cast<int32_t>(kind));
  // Directories that are no drive answer the default kind.
  Add(properties, "DriveType", static_cast<int32_t>(kind >= 129 && kind <= 134 ? kind : kDefaultDirectoryKind));
  Add(properties, "ModificationTime", static_cast<int64_t>(self->GetModificationTime()));
  Add(properties, "CreationTime", static_cast<int64_t>(self->GetCreationTime()));
  Add(properties, "AccessTime", static_cast<int64_t>(self->GetAccessTime()));
  Add(properties, "Hidden", self->IsHidden());
  Add(properties, "HasSubdirectoriesFlag", static_cast<uint32_t>(self->GetSubdirectoriesFlag()));
  Add(properties, "unix_permissions", Common::ToUtf16(std::to_string(self->GetMode())));
  Add(properties, "PathSeparator", static_cast<uint64_t>(dir.GetSeparator()));
  const Common::Error pending = self->TakeError();
  if (pending.Code() != 0) {
    properties.clear();
    throw pending;
  }
}

}  // namespace Addon
}  // namespace FileManagement
