#include "vfs/addon/item_properties.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "common/number.h"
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

// The properties every item has, by place in kKnownNames.
enum KnownProperty : unsigned {
  kPropId,
  kPropPath,
  kPropFileName,
  kPropVolumeLabel,
  kPropDisplayName,
  kPropPrincipalName,
  kPropSize,
  kPropFileType,
  kPropDriveType,
  kPropModificationTime,
  kPropCreationTime,
  kPropAccessTime,
  kPropHidden,
  kPropHasSubdirectories,
  kPropUnixPermissions,
  kPropPathSeparator,
  kKnownProperties
};
constexpr const char* kKnownNames[kKnownProperties] = {
    "ID",        "Path",       "FileName",      "volume_label",      "DisplayName",  "PrincipalName",
    "Size",      "FileType",   "DriveType",     "ModificationTime",  "CreationTime", "AccessTime",
    "Hidden",    "HasSubdirectoriesFlag",       "unix_permissions",  "PathSeparator"};

bool SameName(const char* a, const char* b) { return a[0] == b[0] && std::strcmp(a, b) == 0; }

// Puts the properties in the map: every one, or only those named (up to
// 64; more are filled whole and cut after). The first value under a name
// stays. The names asked for are looked up once an item, not once a value.
class PropertyFiller {
 public:
  PropertyFiller(PropertyMap& properties, const std::vector<std::string>* only)
      : properties_(properties), only_(only) {
    if (only_ && only_->size() > kMostNamed) {
      cutAfter_ = true;
      only_ = nullptr;
    }
    if (!only_) {
      properties_.clear();
      return;
    }
    for (int& at : place_) at = -1;
    for (size_t i = 0; i < only_->size(); ++i)
      for (unsigned k = 0; k < kKnownProperties; ++k)
        if (SameName((*only_)[i].c_str(), kKnownNames[k])) {
          if (place_[k] < 0) place_[k] = static_cast<int>(i);
          break;
        }
    // Nodes under the names asked for are refilled in place.
    for (auto it = properties_.begin(); it != properties_.end();)
      it = IndexOf(it->first.c_str()) < 0 ? properties_.erase(it) : std::next(it);
  }

  // Whether a value would be kept: what is not, is not read.
  bool Wants(KnownProperty property) const { return !only_ || Open(place_[property]); }
  bool Wants(const char* name) const { return !only_ || Open(IndexOf(name)); }

  void Put(KnownProperty property, PropertyValue&& value) {
    if (only_)
      PutAt(place_[property], std::move(value));
    else
      properties_.emplace(kKnownNames[property], std::move(value));
  }
  void Put(const char* name, PropertyValue&& value) {
    if (only_)
      PutAt(IndexOf(name), std::move(value));
    else
      properties_.emplace(name, std::move(value));
  }

  // Whether all the names asked for are known to be named (so none
  // passes unasked).
  bool Named() const { return only_ != nullptr; }

  // Takes out what was asked for but not there, or not asked for.
  void Finish(const std::vector<std::string>* asked) {
    if (only_) {
      for (size_t i = 0; i < only_->size(); ++i)
        // A repeated name is marked at its first place.
        if (Open(IndexOf((*only_)[i].c_str()))) properties_.erase((*only_)[i]);
      return;
    }
    if (!cutAfter_) return;
    for (auto it = properties_.begin(); it != properties_.end();) {
      bool kept = false;
      for (const std::string& name : *asked) kept = kept || name == it->first;
      it = kept ? std::next(it) : properties_.erase(it);
    }
  }

 private:
  static constexpr size_t kMostNamed = 64;

  bool Open(int at) const { return at >= 0 && (filled_ & (uint64_t{1} << at)) == 0; }

  int IndexOf(const char* name) const {
    for (size_t i = 0; i < only_->size(); ++i)
      if (SameName((*only_)[i].c_str(), name)) return static_cast<int>(i);
    return -1;
  }

  void PutAt(int at, PropertyValue&& value) {
    if (!Open(at)) return;
    filled_ |= uint64_t{1} << at;
    const std::string& name = (*only_)[static_cast<size_t>(at)];
    const auto found = properties_.find(name);
    if (found != properties_.end())
      found->second = std::move(value);
    else
      properties_.emplace(name, std::move(value));
  }

  PropertyMap& properties_;
  const std::vector<std::string>* only_;
  bool cutAfter_ = false;
  uint64_t filled_ = 0;
  int place_[kKnownProperties];
};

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

namespace {

// What the entry's description tells, after what needs its directory;
// `dir` is null when nothing asked for needs it.
void FillDescribed(i_dir* dir, i_dir::iterator* self, char16_t separator, PropertyFiller& fill) {
  if (fill.Wants(kPropFileName)) fill.Put(kPropFileName, Text(self->GetName()));
  // What a listing's directory read tells of the kind may be older than
  // the entry's attributes: one look at the entry answers both.
  if (fill.Wants(kPropSize) || fill.Wants(kPropModificationTime) || fill.Wants(kPropCreationTime) ||
      fill.Wants(kPropAccessTime) || fill.Wants(kPropUnixPermissions))
    (void)self->GetMode();
  const uint32_t kind = self->GetFileType();
  if (dir && HasVolumeLabel(kind) && fill.Wants(kPropVolumeLabel)) fill.Put(kPropVolumeLabel, VolumeLabel(*dir, *self));
  if (fill.Wants(kPropDisplayName)) fill.Put(kPropDisplayName, Text(self->GetDisplayName()));
  if (fill.Wants(kPropPrincipalName)) fill.Put(kPropPrincipalName, Text(self->GetPrincipalName()));
  if (fill.Wants(kPropSize)) fill.Put(kPropSize, static_cast<uint64_t>(self->GetSize()));
  if (fill.Wants(kPropFileType)) fill.Put(kPropFileType, static_cast<int32_t>(kind));
  // Directories that are no drive answer the default kind.
  if (fill.Wants(kPropDriveType))
    fill.Put(kPropDriveType, static_cast<int32_t>(kind >= 129 && kind <= 134 ? kind : kDefaultDirectoryKind));
  if (fill.Wants(kPropModificationTime))
    fill.Put(kPropModificationTime, static_cast<int64_t>(self->GetModificationTime()));
  if (fill.Wants(kPropCreationTime)) fill.Put(kPropCreationTime, static_cast<int64_t>(self->GetCreationTime()));
  if (fill.Wants(kPropAccessTime)) fill.Put(kPropAccessTime, static_cast<int64_t>(self->GetAccessTime()));
  if (fill.Wants(kPropHidden)) fill.Put(kPropHidden, self->IsHidden());
  if (fill.Wants(kPropHasSubdirectories))
    fill.Put(kPropHasSubdirectories, static_cast<uint32_t>(self->GetSubdirectoriesFlag()));
  if (fill.Wants(kPropUnixPermissions))
    fill.Put(kPropUnixPermissions, Common::ToUtf16(std::to_string(self->GetMode())));
  if (fill.Wants(kPropPathSeparator)) fill.Put(kPropPathSeparator, static_cast<uint64_t>(separator));
  const Common::Error pending = self->TakeError();
  if (pending.Code() != 0) throw pending;
}

void FillVfsProperties(VFS* vfs, const NamedProperties* vfsProperties, PropertyFiller& fill) {
  if (vfsProperties) {
    for (const auto& item : *vfsProperties)
      if (fill.Wants(item.first.c_str())) fill.Put(item.first.c_str(), PropertyValue(item.second));
  } else {
    for (auto& item : VfsPropertiesOf(*vfs)) fill.Put(item.first.c_str(), std::move(item.second));
  }
}

void FillItemPropertiesOrThrow(VFS& vfs, i_dir& dir, PropertyMap& properties, const NamedProperties* vfsProperties,
                               const std::vector<std::string>* only) {
  PropertyFiller fill(properties, only);
  // One description of the entry serves its URI and its properties.
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  const bool described = self && !self->HasError();
  // The URI is written and parsed again: made only when asked for.
  if (fill.Wants(kPropId))
    fill.Put(kPropId, described ? vfs.MakeUriOfKind(&dir, self->GetFileType()) : vfs.MakeUri(&dir));
  CheckOpened(dir, self.get());
  if (fill.Wants(kPropPath)) fill.Put(kPropPath, Text(dir.GetPath()));
  FillVfsProperties(&vfs, vfsProperties, fill);
  FillDescribed(&dir, self.get(), dir.GetSeparator(), fill);
  fill.Finish(only);
}

}  // namespace

namespace {

// The decimal digits of a number into a text, in place.
void AssignDecimal(std::u16string& text, uint32_t value) {
  char16_t digits[11];
  text.assign(digits, Common::FormatUInt32(digits, value, 0));
}

void AssignText(PropertyValue& value, const char16_t* text) {
  if (auto* held = boost::get<std::u16string>(&value))
    held->assign(text ? text : u"");
  else
    value = Text(text);
}

}  // namespace

EntryFillPlan::EntryFillPlan(const std::vector<std::string>& names, const NamedProperties& vfsProperties)
    : names_(names) {
  PropertyMap none;
  const PropertyFiller fill(none, &names);
  needsDirectory_ = !fill.Named() || fill.Wants(kPropId) || fill.Wants(kPropPath);
  wantsVolumeLabel_ = fill.Wants(kPropVolumeLabel);
  // As FillItemProperties puts them: the VFS's first, then the entry's.
  std::map<std::string, Slot> slots;
  for (const auto& item : vfsProperties)
    if (fill.Wants(item.first.c_str()) && !slots.count(item.first)) slots[item.first] = Slot{-1, item.second};
  for (unsigned k = 0; k < kKnownProperties; ++k) {
    if (k == kPropId || k == kPropPath || k == kPropVolumeLabel || !fill.Wants(static_cast<KnownProperty>(k)) ||
        slots.count(kKnownNames[k]))
      continue;
    slots[kKnownNames[k]] = Slot{static_cast<int>(k), PropertyValue()};
  }
  for (auto& slot : slots) {
    keys_.push_back(slot.first);
    slots_.push_back(std::move(slot.second));
    const int k = slots_.back().known;
    wantsName_ = wantsName_ || k == kPropFileName;
    wantsStat_ = wantsStat_ || k == kPropSize || k == kPropModificationTime || k == kPropCreationTime ||
                 k == kPropAccessTime || k == kPropUnixPermissions;
  }
}

void EntryFillPlan::Reshape(PropertyMap& properties) const {
  properties.clear();
  for (const std::string& key : keys_) properties.emplace_hint(properties.end(), key, PropertyValue());
}

bool EntryFillPlan::Fits(const std::vector<std::string>& names) const {
  if (names.size() != names_.size()) return false;
  for (size_t i = 0; i < names.size(); ++i)
    if (!Common::SameShortText(names[i], names_[i])) return false;
  return true;
}

bool EntryFillPlan::NeedsOwnDirectory(uint32_t kind) const {
  return needsDirectory_ || (wantsVolumeLabel_ && HasVolumeLabel(kind));
}

void EntryFillPlan::Fill(i_dir::iterator& entry, char16_t separator, PropertyMap& properties) const {
  try {
    // Read in the order FillDescribed reads them.
    const char16_t* name = wantsName_ ? entry.GetName() : nullptr;
    const uint32_t mode = wantsStat_ ? entry.GetMode() : 0;
    const uint32_t kind = entry.GetFileType();
    // The map keeps its nodes when it holds these very names; one that
    // holds others is made afresh.
    if (properties.size() != keys_.size()) Reshape(properties);
    size_t i = 0;
    for (auto it = properties.begin(); it != properties.end(); ++it, ++i) {
      if (!Common::SameShortText(it->first, keys_[i])) {
        Reshape(properties);
        it = properties.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(i));
      }
      const Slot& slot = slots_[i];
      PropertyValue& value = it->second;
      switch (slot.known) {
        case -1: value = slot.vfsValue; break;
        case kPropFileName: AssignText(value, name); break;
        case kPropDisplayName: AssignText(value, entry.GetDisplayName()); break;
        case kPropPrincipalName: AssignText(value, entry.GetPrincipalName()); break;
        case kPropSize: value = static_cast<uint64_t>(entry.GetSize()); break;
        case kPropFileType: value = static_cast<int32_t>(kind); break;
        case kPropDriveType:
          value = static_cast<int32_t>(kind >= 129 && kind <= 134 ? kind : kDefaultDirectoryKind);
          break;
        case kPropModificationTime: value = static_cast<int64_t>(entry.GetModificationTime()); break;
        case kPropCreationTime: value = static_cast<int64_t>(entry.GetCreationTime()); break;
        case kPropAccessTime: value = static_cast<int64_t>(entry.GetAccessTime()); break;
        case kPropHidden: value = entry.IsHidden(); break;
        case kPropHasSubdirectories: value = static_cast<uint32_t>(entry.GetSubdirectoriesFlag()); break;
        case kPropUnixPermissions: {
          if (auto* digits = boost::get<std::u16string>(&value)) {
            AssignDecimal(*digits, mode);
          } else {
            std::u16string text;
            AssignDecimal(text, mode);
            value = std::move(text);
          }
          break;
        }
        case kPropPathSeparator: value = static_cast<uint64_t>(separator); break;
        default: break;
      }
    }
    if (entry.HasError()) {
      const Common::Error pending = entry.TakeError();
      if (pending.Code() != 0) throw pending;
    }
  } catch (...) {
    properties.clear();
    throw;
  }
}

void FillItemProperties(VFS& vfs, i_dir& dir, PropertyMap& properties, const NamedProperties* vfsProperties,
                        const std::vector<std::string>* only) {
  try {
    FillItemPropertiesOrThrow(vfs, dir, properties, vfsProperties, only);
  } catch (...) {
    // A refilled map would still hold the last item's values.
    properties.clear();
    throw;
  }
}

}  // namespace Addon
}  // namespace FileManagement
