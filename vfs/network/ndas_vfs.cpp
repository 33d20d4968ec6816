#include "vfs/network/ndas_vfs.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/probes.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/drivetree/drive_tree_root.h"
#include "vfs/filtered_views.h"
#include "vfs/provider_registry.h"
#include "vfs/uri.h"
#include "vfs/vfs.h"

namespace FileManagement {

namespace {

constexpr int32_t kDriveList = 138;
constexpr uint32_t kKindDrive = 131;
constexpr uint32_t kKindDriveList = 138;
constexpr uint32_t kKindDeviceList = 139;
constexpr uint32_t kKindDevice = 146;
constexpr uint32_t kAlreadyConnected = 0x40013;

// The devices this process connected: id to its connection parameter.
// Browsers and items run on the host's threads, so every look is taken
// under the lock and answers a copy.
class NdasConnectionTable {
 public:
  static NdasConnectionTable& Instance() {
    static NdasConnectionTable table;
    return table;
  }
  void Record(const std::string& id, const std::string& parameter) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_[id] = parameter;
  }
  bool Find(const std::string& id, std::string& parameter) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    parameter = found->second;
    return true;
  }
  bool Empty() {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_.empty();
  }
  // The first id after `id` in byte order (the first of all for an empty
  // `first`); false at the end.
  bool Following(const std::string& id, bool first, std::string& next) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = first ? entries_.begin() : entries_.upper_bound(id);
    if (found == entries_.end()) return false;
    next = found->first;
    return true;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> entries_;
};

std::u16string MakeNdasVfsUri(const std::string& id, const std::u16string& path) {
  if (id.empty()) return URI(u"avfs:/ndas").ToString();
  std::string parameter;
  RequireNdasLocation(NdasConnectionTable::Instance().Find(id, parameter));
  return MakeAvfsNdasUri(id, parameter, path);
}

std::u16string MakeNdasLocation(const std::string& id, i_dir* dir) {
  URI location(u"ndas:/");
  if (!id.empty()) {
    std::string parameter;
    RequireNdasLocation(NdasConnectionTable::Instance().Find(id, parameter));
    location.SetPath(u"/" + WidenNdasText(id));
    location.SetQuery(WidenNdasText(parameter));
  }
  if (dir) {
    const char16_t* path = dir->GetPath();
    if (path) location.SetFragment(path);
  }
  return location.ToString();
}

// The drive list of the local drive tree.
ri_dir* OpenNdasBase() {
  std::unique_ptr<rio_dir> root(OpenDriveTreeRoot(false));
  if (!root) ThrowPendingError(nullptr);
  std::unique_ptr<ri_dir> list(root->OpenSpecialDirectory(kDriveList));
  CheckOpened(*root, list.get());
  return list.release();
}

// The connected device that holds the directory.
bool FindNdasDevice(i_dir& dir, std::string& id, std::string& parameter) {
  std::pair<std::string, std::string> device;
  if (!Common::IsOnNdasDevice(&dir, device)) return false;
  id = device.first;
  parameter = device.second;
  return true;
}

bool IsNdasEntry(const i_dir::iterator* entry, const std::string& id) {
  std::unique_ptr<ri_dir> list(OpenNdasBase());
  std::unique_ptr<ri_dir> drive(list->OpenDirectoryAt(entry));
  if (!drive) CheckOpened(*list, nullptr);
  ThrowPendingError(drive.get());
  std::string found, parameter;
  return FindNdasDevice(*drive, found, parameter) && found == id;
}

// An entry of a device's drive list: plain entries, and the drives of the
// device only.
class NdasIterDecorator : public IteratorDelegate {
 public:
  NdasIterDecorator(i_dir::iterator* inner, const std::string& id) : IteratorDelegate(inner), id_(id) {}
  void Next() override {
    for (;;) {
      IteratorDelegate::Next();
      if (HasError()) return;
      if (Accepted()) return;
    }
  }
  bool Accepted() {
    const uint32_t kind = GetFileType();
    if (HasError()) return true;
    if (kind < 129) return true;
    return kind == kKindDrive && IsNdasEntry(GetDelegate(), id_);
  }

 private:
  std::string id_;
};

// The device list's entries, the ids of the table in byte order.
class NdasDeviceIterDecorator : public IteratorDelegate {
 public:
  explicit NdasDeviceIterDecorator(const std::string& first) : IteratorDelegate(nullptr), id_(first), name_(WidenNdasText(first)) {}
  void Next() override {
    std::string next;
    if (!NdasConnectionTable::Instance().Following(id_, id_.empty(), next)) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
      return;
    }
    id_ = next;
    name_ = WidenNdasText(next);
  }
  const char16_t* GetName() override { return name_.c_str(); }
  const char16_t* GetDisplayName() override { return name_.c_str(); }
  uint32_t GetFileType() override { return kKindDevice; }

 private:
  std::string id_;
  std::u16string name_;
};

// What a device list or a device root says of itself.
class SelfIterDecorator : public IteratorDelegate {
 public:
  SelfIterDecorator(uint32_t kind, const std::u16string& name) : IteratorDelegate(nullptr), kind_(kind), name_(name) {}
  void Next() override { ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd)); }
  const char16_t* GetName() override { return name_.c_str(); }
  const char16_t* GetDisplayName() override { return name_.c_str(); }
  uint32_t GetFileType() override { return kind_; }

 private:
  uint32_t kind_;
  std::u16string name_;
};

// Every directory of the NDAS tree: the device list (no id, no delegate),
// a device root over the whole drive list, and places inside its drives.
class NdasDirDecorator : public FilteredDir {
 public:
  NdasDirDecorator(const std::string& id, i_dir* delegate) : FilteredDir(delegate), id_(id) {
    if (delegate && delegate->HasError()) ReplaceError(delegate->TakeError());
    location_ = MakeNdasLocation(id, delegate);
    if (id.empty()) {
      ownType_ = kKindDeviceList;
      return;
    }
    RequireNdasLocation(delegate != nullptr);
    std::unique_ptr<i_dir::iterator> self(delegate->GetSelfIterator());
    RequireNdasLocation(self != nullptr);
    ownType_ = self->GetFileType();
  }

  const std::string& Id() const { return id_; }
  const std::u16string& Location() const { return location_; }

  ri_dir* OpenDirectory(const char16_t* name) override {
    const std::u16string asked = name ? name : u"";
    if (asked == u"..") {
      if (ownType_ == kKindDriveList || ownType_ == kKindDeviceList) return CreateTop();
      std::unique_ptr<ri_dir> up(IsAtTop() ? (TakeError(), CreateTop()) : FilteredDir::OpenDirectory(name));
      if (up && !up->HasError()) return up.release();
    }
    // "." is this place again: the device list; a device root as its
    // location opens it; a folder as its delegate's own (else through its
    // location).
    if (asked == u".") {
      if (id_.empty()) return CreateTop();
      if (ownType_ != kKindDriveList) {
        std::unique_ptr<ri_dir> again(FilteredDir::OpenDirectory(name));
        if (again && !again->HasError()) return again.release();
        TakeError();
      }
    }
    const NdasLocation location = ParseNdasLocationText(asked == u"." ? location_ : asked);
    std::unique_ptr<ri_dir> list(OpenNdasBase());
    if (!location.path.empty()) {
      std::unique_ptr<ri_dir> inside(list->OpenDirectory(location.path.c_str()));
      if (!inside) CheckOpened(*list, nullptr);
      list = std::move(inside);
    }
    return new NdasDirDecorator(location.id, list.release());
  }

  ri_dir* OpenDirectoryAt(const iterator* entry) override {
    auto* through = const_cast<iterator*>(entry);
    if (!through || !through->GetName()) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
      return nullptr;
    }
    if (auto* ours = dynamic_cast<NdasIterDecorator*>(through)) {
      through = ours->GetDelegate();
      if (!through) ThrowPendingError(nullptr);
    }
    ThrowPendingError(through);
    if (GetDelegate()) {
      std::unique_ptr<ri_dir> opened(FilteredDir::OpenDirectoryAt(through));
      if (opened) return opened.release();
    }
    if (!id_.empty()) {
      if (through->GetFileType() == kKindDrive && IsNdasEntry(through, id_)) {
        std::unique_ptr<ri_dir> list(OpenNdasBase());
        std::unique_ptr<ri_dir> drive(list->OpenDirectoryAt(through));
        if (!drive) CheckOpened(*list, nullptr);
        ThrowPendingError(drive.get());
        TakeError();
        return new NdasDirDecorator(id_, drive.release());
      }
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
      return nullptr;
    }
    TakeError();
    return OpenDirectory(MakeNdasLocation(NarrowNdasText(through->GetName()), nullptr).c_str());
  }

  iterator* CreateIterator() override {
    if (ownType_ == kKindDeviceList) {
      std::string first;
      if (!NdasConnectionTable::Instance().Following(std::string(), true, first)) return nullptr;
      return new NdasDeviceIterDecorator(first);
    }
    return FilteredDir::CreateIterator();
  }

  iterator* GetSelfIterator() override {
    if (ownType_ == kKindDeviceList) return new SelfIterDecorator(kKindDeviceList, u"ndas");
    if (ownType_ == kKindDriveList) return new SelfIterDecorator(kKindDevice, WidenNdasText(id_));
    return FilteredDir::GetSelfIterator();
  }

  const char16_t* GetPath() override { return location_.c_str(); }

  uint32_t CompareLocation(i_dir* other) override {
    auto* theirs = dynamic_cast<NdasDirDecorator*>(other);
    if (!theirs) return 2;
    if (theirs->location_ == location_) return 0;
    if (id_.empty()) return 1;
    if (theirs->id_.empty() || theirs->id_ != id_) return 2;
    i_dir* mine = GetDelegate();
    return mine ? Relay(mine->CompareLocation(theirs->GetDelegate())) : 2;
  }

  i_dir::iterator* WrapIterator(i_dir::iterator* inner) override {
    auto* wrapped = new NdasIterDecorator(inner, id_);
    if (inner->HasError()) wrapped->ReplaceError(inner->TakeError());
    if (wrapped->HasError()) return wrapped;
    std::unique_ptr<NdasIterDecorator> held(wrapped);
    if (!held->Accepted()) held->Next();
    return held.release();
  }

  ri_dir* WrapDirectory(ri_dir* inner) override { return new NdasDirDecorator(id_, inner); }
  virtual ri_dir* CreateTop() { return new NdasDirDecorator(std::string(), nullptr); }

 private:
  std::string id_;
  std::u16string location_;
  uint32_t ownType_ = kKindDeviceList;
};

class NdasVFS : public SimpleVFSBase {
 public:
  NdasVFS(const std::string& id, const std::u16string& path) : id_(id), path_(path) {}

  std::u16string GetPrefix() override { return id_.empty() ? URI(u"avfs:/ndas").ToString() : MakeNdasVfsUri(id_, path_); }

  i_dir* OpenRoot() override {
    if (id_.empty()) return new NdasDirDecorator(std::string(), nullptr);
    std::unique_ptr<ri_dir> list(OpenNdasBase());
    if (path_.empty()) return new NdasDirDecorator(id_, list.release());
    std::unique_ptr<ri_dir> inside(list->OpenDirectory(path_.c_str()));
    if (!inside) CheckOpened(*list, nullptr);
    list.reset();
    ThrowPendingError(inside.get());
    return new NdasDirDecorator(id_, inside.release());
  }

  std::u16string GetUri(i_dir::iterator* entry) override {
    const char16_t* raw = entry->GetName();
    const std::u16string name = raw ? raw : u"";
    if (!id_.empty()) {
      if (entry->GetFileType() == kKindDrive) {
        i_dir::iterator* through = entry;
        if (auto* ours = dynamic_cast<NdasIterDecorator*>(entry)) through = ours->GetDelegate();
        std::unique_ptr<ri_dir> list(OpenNdasBase());
        std::unique_ptr<ri_dir> drive(through ? list->OpenDirectoryAt(through) : nullptr);
        RequireNdasLocation(drive != nullptr);
        const char16_t* path = drive->GetPath();
        return MakeNdasVfsUri(id_, path ? path : u"");
      }
      return MakeNdasVfsUri(id_, JoinPath(path_, name));
    }
    if (!name.empty()) return MakeNdasVfsUri(NarrowNdasText(name), path_);
    return URI(u"avfs:/ndas").ToString();
  }

  std::u16string MakeUri(i_dir* dir) override {
    const char16_t* raw = dir->GetPath();
    const std::u16string path = raw ? raw : u"";
    if (path == u"ndas:/") return URI(u"avfs:/ndas").ToString();
    try {
      const NdasLocation location = ParseNdasLocationText(path);
      return MakeAvfsNdasUri(location.id, location.parameter, location.path);
    } catch (const Common::Error&) {
    }
    std::string id, parameter;
    RequireNdasLocation(FindNdasDevice(*dir, id, parameter));
    return MakeAvfsNdasUri(id, parameter, path);
  }

  void FillProperties(PropertyList& properties) override {
    properties.Insert(u"net", u"");
    properties.Insert(u"browsable", u"");
  }

 private:
  std::string id_;
  std::u16string path_;
};

class VFSProviderNdas : public VFSProvider {
 public:
  VFS* CreateVFS(const std::u16string& text) override {
    if (text.empty()) return new NdasVFS(std::string(), std::u16string());
    const NdasLocation location = ParseNdasLocationText(text);
    if (location.id.empty()) return new NdasVFS(std::string(), std::u16string());
    const uint32_t code = HostServices::Ndas::Connect(location.id, location.parameter);
    if (code != 0 && code != kAlreadyConnected) ThrowNdasError();
    if (code == 0) NdasConnectionTable::Instance().Record(location.id, location.parameter);
    return new NdasVFS(location.id, location.path);
  }
  VFS* CreateVFSWith(const std::u16string& text) override { return CreateVFS(text); }
};

}  // namespace

void RegisterNdasVfsProvider(VfsProviderRegistry& registry) {
  (void)registry.Register(u"avfs:/ndas", new VFSProviderNdas, kVfsProviderHidden);
}

}  // namespace FileManagement
