#include "mount/unixtree/container_tree.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/line_tag.h"
#include "filecopy/posix/posix_dir.h"
#include "mount/drivetree/drive_tree_root.h"
#include "mount/network/tree_entry_points.h"

namespace UnixTree {

namespace {

std::atomic<NetworkEntryPointsMaker> g_networkMaker{nullptr};
std::atomic<SmbLoginHandler> g_smbLogin{nullptr};

size_t Length(const char16_t* text) { return text ? std::char_traits<char16_t>::length(text) : 0; }

bool StartsWith(const char16_t* path, const std::u16string& prefix) {
  return path && Length(path) >= prefix.size() && std::char_traits<char16_t>::compare(path, prefix.data(), prefix.size()) == 0;
}

// Moves the error of a helper object into `to`.
void MoveError(file_object& to, file_object& from) {
  Common::Error e = from.TakeError();
  if (e.Failed()) to.ReplaceError(e);
}

}  // namespace

void SetNetworkEntryPointsMaker(NetworkEntryPointsMaker maker) { g_networkMaker.store(maker); }
void SetSmbLoginHandler(SmbLoginHandler handler) { g_smbLogin.store(handler); }

// ---- entry points ----------------------------------------------------------

EntryPoint::EntryPoint(ContainerDirManager* container, const char* name) : container_(container) {
  for (const char* c = name; c && *c; ++c) name_ += static_cast<char16_t>(static_cast<unsigned char>(*c));
  container_->Append(this);
}

bool EntryPoint::MatchesName(const char16_t* path) { return StartsWith(path, name_); }

ContainerDirEntryPoint::ContainerDirEntryPoint(ContainerDirManager* container, ContainerDirManager* target,
                                               const std::u16string& displayName)
    : EntryPoint(container, ""), target_(target), displayName_(displayName) {}

ContainerDirEntryPoint::~ContainerDirEntryPoint() { delete target_; }

i_dir* ContainerDirEntryPoint::Open(const char16_t* path) {
  i_dir* opened = target_->Open(path);
  MoveError(*this, *target_);
  return opened;
}

i_dir* ContainerDirEntryPoint::OpenRoot() { return new (std::nothrow) ContainerDir(target_); }
uint32_t ContainerDirEntryPoint::GetFileType() { return target_->FileType(); }
bool ContainerDirEntryPoint::MatchesName(const char16_t* path) { return target_->Contains(path); }

// ---- containers ------------------------------------------------------------

ContainerDirManager::ContainerDirManager(uint32_t fileType, const std::u16string& displayName,
                                         ContainerDirManager* parent)
    : fileType_(fileType), displayName_(displayName), parent_(parent) {}

ContainerDirManager::~ContainerDirManager() {
  std::vector<EntryPoint*> all;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    all = entries_;
    all.insert(all.end(), dropped_.begin(), dropped_.end());
    entries_.clear();
    dropped_.clear();
  }
  for (EntryPoint* e : all) delete e;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  armed_ = false;
  if (notification_) notification_->Release();
  notification_ = nullptr;
}

void ContainerDirManager::Append(EntryPoint* entry) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  entries_.push_back(entry);
}

std::vector<EntryPoint*> ContainerDirManager::Entries() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return entries_;
}

void ContainerDirManager::ReplaceEntries(std::vector<EntryPoint*> entries) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (EntryPoint* old : entries_) {
    bool kept = false;
    for (EntryPoint* e : entries) kept = kept || e == old;
    if (!kept) dropped_.push_back(old);
  }
  entries_ = std::move(entries);
}

i_dir* ContainerDirManager::Open(const char16_t* path) {
  for (EntryPoint* entry : Entries()) {
    if (!entry->MatchesName(path)) continue;
    i_dir* opened = entry->Open(path);
    ReplaceError(entry->TakeError());
    if (opened) return opened;
    break;
  }
  if (!HasError()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
  return nullptr;
}

bool ContainerDirManager::Contains(const char16_t* path) {
  for (EntryPoint* entry : Entries())
    if (entry->MatchesName(path)) return true;
  return false;
}

i_dir::iterator* ContainerDirManager::IteratorAt(const EntryPoint* entry) {
  std::vector<EntryPoint*> entries = Entries();
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i] == entry) return new (std::nothrow) ContainerDir::iterator(std::move(entries), i);
  return nullptr;
}

void ContainerDirManager::EnableNotification(i_dir::notification* sink) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (notification_) notification_->Release();
  notification_ = sink;
  if (sink) sink->AddRef();
  armed_ = sink != nullptr;
}

void ContainerDirManager::Rearm() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  armed_ = true;
}

void ContainerDirManager::NotifyChange() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!armed_ || !notification_) return;
  armed_ = false;
  i_dir::notification* sink = notification_;
  sink->AddRef();
  {
    ContainerDir changed(this);
    sink->OnChange(changed);
  }
  sink->Release();
}

// ---- container directories -------------------------------------------------

void ContainerDir::NotSupported(uint64_t lineTag) {
  ReplaceError(Common::FileError(lineTag, Common::kErrNotSupported));
}

i_dir* ContainerDir::DirectoryOf(const char16_t* name, const char16_t*& leaf) {
  leaf = name;
  i_dir* dir = OpenDirectoryPath(&leaf);
  return dir;
}

ri_file* ContainerDir::OpenFile(const char16_t* name, bool noLock) {
  const char16_t* leaf = nullptr;
  std::unique_ptr<i_dir> dir(DirectoryOf(name, leaf));
  if (!dir) return nullptr;
  ri_file* file = dir->OpenFile(leaf, noLock);
  MoveError(*this, *dir);
  return file;
}

rio_file* ContainerDir::OpenFileReadWrite(const char16_t* name, bool noLock) {
  const char16_t* leaf = nullptr;
  std::unique_ptr<i_dir> dir(DirectoryOf(name, leaf));
  if (!dir) return nullptr;
  rio_dir* writable = dynamic_cast<rio_dir*>(dir.get());
  if (!writable) {
    NotSupported(COMMON_LINE_TAG);
    return nullptr;
  }
  rio_file* file = writable->OpenFileReadWrite(leaf, noLock);
  MoveError(*this, *dir);
  return file;
}

rio_dir* ContainerDir::OpenDirectory(const char16_t* name) {
  if (!name) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  const std::u16string text(name);
  if (text == u".") return new (std::nothrow) ContainerDir(container_);
  if (text == u"..") return container_->Parent() ? new (std::nothrow) ContainerDir(container_->Parent()) : nullptr;
  i_dir* opened = container_->Open(name);
  MoveError(*this, *container_);
  if (!opened) return nullptr;
  rio_dir* dir = dynamic_cast<rio_dir*>(opened);
  if (!dir) {
    delete opened;
    NotSupported(COMMON_LINE_TAG);
  }
  return dir;
}

rio_dir* ContainerDir::OpenDirectoryAt(const i_dir::iterator* entry) {
  if (const auto* own = dynamic_cast<const ContainerDir::iterator*>(entry)) {
    EntryPoint* current = own->Current();
    i_dir* root = current ? current->OpenRoot() : nullptr;
    if (current) MoveError(*this, *current);
    rio_dir* dir = dynamic_cast<rio_dir*>(root);
    if (!dir) {
      delete root;
      if (!HasError()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    }
    return dir;
  }
  if (!entry) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  std::unique_ptr<rio_dir> root(OpenDriveTreeRoot(Writable()));
  if (!root) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  rio_dir* dir = root->OpenDirectory(const_cast<i_dir::iterator*>(entry)->GetName());
  MoveError(*this, *root);
  return dir;
}

rio_dir* ContainerDir::OpenDirectoryPath(const char16_t** path) {
  if (!path || !*path) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  const std::u16string text(*path);
  const size_t slash = text.rfind(u'/');
  if (slash == std::u16string::npos) return posix_dir::OpenCurrentDirectory();
  const std::u16string head = text.substr(0, slash + 1);
  rio_dir* dir = OpenDirectory(head.c_str());
  if (dir) *path += slash + 1;
  return dir;
}

rio_dir* ContainerDir::OpenSpecialDirectory(int32_t selector) {
  UnixMountManager* manager = UnixMountManager::Instance();
  rio_dir* dir = manager->OpenSpecialDirectory(static_cast<uint32_t>(selector));
  MoveError(*this, *manager);
  return dir;
}

i_dir::iterator* ContainerDir::CreateIterator() {
  ContainerDir::iterator* it = new (std::nothrow) ContainerDir::iterator(container_->Entries(), 0);
  if (!it) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return it;
}

i_dir::iterator* ContainerDir::GetEntryIterator(const char16_t* name) {
  std::unique_ptr<i_dir> opened(container_->Open(name));
  MoveError(*this, *container_);
  if (HasError() || !opened) return nullptr;
  i_dir::iterator* self = opened->GetSelfIterator();
  MoveError(*this, *opened);
  return self;
}

i_dir::iterator* ContainerDir::GetEntryIteratorById(const file_identifier* id) {
  if (const auto* own = dynamic_cast<const ContainerDir::identifier*>(id))
    return new (std::nothrow) ContainerDir::iterator(container_->Entries(), own->Position());
  std::unique_ptr<posix_dir> cwd(posix_dir::OpenCurrentDirectory());
  return cwd ? cwd->GetEntryIterator(u"/") : nullptr;
}

i_dir::iterator* ContainerDir::GetSelfIterator() { return new (std::nothrow) ContainerDir::root_iterator(container_); }

uint32_t ContainerDir::CompareLocation(i_dir* other) {
  if (!other) return 1;
  const auto* dir = dynamic_cast<ContainerDir*>(other);
  if (!dir) return 1;
  return dir->container_ == container_ ? 0 : 2;
}

int32_t ContainerDir::CompareNames(const file_identifier* first, const file_identifier* second) {
  const auto* a = dynamic_cast<const ContainerDir::identifier*>(first);
  const auto* b = dynamic_cast<const ContainerDir::identifier*>(second);
  if (!a || !b) return 1;
  if (a->Position() < b->Position()) return 1;
  return a->Position() == b->Position() ? 0 : -1;
}

void ContainerDir::EnableNotification(notification* sink) {
  if (container_->FileType() != kFileDrivesRoot) return NotSupported(COMMON_LINE_TAG);
  container_->EnableNotification(sink);
}

void ContainerDir::RearmNotification() {
  if (container_->FileType() != kFileDrivesRoot) return NotSupported(COMMON_LINE_TAG);
  container_->Rearm();
}

rio_file* ContainerDir::CreateFile(const char16_t* name, bool, const void*) {
  if (!IsUnixTreePath(name)) {
    NotSupported(COMMON_LINE_TAG);
    return nullptr;
  }
  const char16_t* leaf = nullptr;
  std::unique_ptr<i_dir> dir(DirectoryOf(name, leaf));
  rio_dir* writable = dynamic_cast<rio_dir*>(dir.get());
  if (!writable) {
    if (dir) NotSupported(COMMON_LINE_TAG);
    return nullptr;
  }
  rio_file* file = writable->CreateFile(leaf, false, nullptr);
  MoveError(*this, *dir);
  return file;
}

void ContainerDir::CreateDirectory(const char16_t* name, const void* attr) {
  if (!IsUnixTreePath(name)) return NotSupported(COMMON_LINE_TAG);
  const char16_t* leaf = nullptr;
  std::unique_ptr<i_dir> dir(DirectoryOf(name, leaf));
  rio_dir* writable = dynamic_cast<rio_dir*>(dir.get());
  if (!writable) {
    if (dir) NotSupported(COMMON_LINE_TAG);
    return;
  }
  writable->CreateDirectory(leaf, attr);
  MoveError(*this, *dir);
}

template <class Call>
void ContainerDir::TwoNames(const char16_t* first, const char16_t* second, Call&& call) {
  if (!IsUnixTreePath(first) || !IsUnixTreePath(second)) return NotSupported(COMMON_LINE_TAG);
  const char16_t* firstLeaf = nullptr;
  const char16_t* secondLeaf = nullptr;
  std::unique_ptr<i_dir> a(DirectoryOf(first, firstLeaf));
  std::unique_ptr<i_dir> b(DirectoryOf(second, secondLeaf));
  rio_dir* writable = dynamic_cast<rio_dir*>(a.get());
  const char16_t* pathA = a ? a->GetPath() : nullptr;
  const char16_t* pathB = b ? b->GetPath() : nullptr;
  if (!writable || !b || !pathA || !pathB) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate));
    return;
  }
  const std::u16string fullA = std::u16string(pathA) + firstLeaf;
  const std::u16string fullB = std::u16string(pathB) + secondLeaf;
  call(*writable, fullA.c_str(), fullB.c_str());
  MoveError(*this, *a);
}

void ContainerDir::Rename(const char16_t* oldName, const char16_t* newName) {
  TwoNames(oldName, newName, [](rio_dir& dir, const char16_t* a, const char16_t* b) { dir.Rename(a, b); });
}

void ContainerDir::CreateHardLink(const char16_t* name, const char16_t* existingName) {
  TwoNames(name, existingName, [](rio_dir& dir, const char16_t* a, const char16_t* b) { dir.CreateHardLink(a, b); });
}

void ContainerDir::DeleteFile(const char16_t*) {
  ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileDelete));
}

ri_file* ContainerDir::OpenFileAt(const i_dir::iterator*, bool) { return NotSupported(COMMON_LINE_TAG), nullptr; }
ri_file* ContainerDir::OpenFileById(const file_identifier*, bool) { return NotSupported(COMMON_LINE_TAG), nullptr; }
rio_dir* ContainerDir::OpenDirectoryById(const file_identifier*) { return NotSupported(COMMON_LINE_TAG), nullptr; }
ro_file* ContainerDir::OpenFileForWrite(const char16_t*, bool) { return NotSupported(COMMON_LINE_TAG), nullptr; }
ro_file* ContainerDir::OpenFileForWrite(const i_dir::iterator*, bool) { return NotSupported(COMMON_LINE_TAG), nullptr; }
ro_file* ContainerDir::OpenFileForWrite(const file_identifier*, bool) { return NotSupported(COMMON_LINE_TAG), nullptr; }
rio_file* ContainerDir::OpenFileReadWrite(const i_dir::iterator*, bool) {
  return NotSupported(COMMON_LINE_TAG), nullptr;
}
rio_file* ContainerDir::OpenFileReadWrite(const file_identifier*, bool) {
  return NotSupported(COMMON_LINE_TAG), nullptr;
}
void ContainerDir::RemoveDirectory(const char16_t*) { NotSupported(COMMON_LINE_TAG); }

// ---- container iterators ---------------------------------------------------

ContainerDir::iterator::iterator(std::vector<EntryPoint*> entries, size_t position)
    : entries_(std::move(entries)), position_(position) {
  while (position_ < entries_.size() && !entries_[position_]->IsVisible()) ++position_;
  AtEnd();
}

bool ContainerDir::iterator::AtEnd() {
  if (position_ < entries_.size()) return false;
  position_ = entries_.size();
  ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  return true;
}

EntryPoint* ContainerDir::iterator::Current() const {
  return position_ < entries_.size() ? entries_[position_] : nullptr;
}

void ContainerDir::iterator::Next() {
  if (position_ >= entries_.size()) {
    AtEnd();
    return;
  }
  ++position_;
  while (position_ < entries_.size() && !entries_[position_]->IsVisible()) ++position_;
  AtEnd();
}

file_identifier* ContainerDir::iterator::GetIdentifier() {
  EntryPoint* e = Current();
  return new (std::nothrow) ContainerDir::identifier(position_, e ? e->GetDisplayName() : std::u16string());
}

const char16_t* ContainerDir::iterator::GetName() {
  if (AtEnd()) return nullptr;
  return entries_[position_]->GetDisplayName().c_str();
}

uint64_t ContainerDir::iterator::GetSize() { return AtEnd() ? 0 : entries_[position_]->GetSize(); }
uint32_t ContainerDir::iterator::GetKind() { return AtEnd() ? 0 : entries_[position_]->GetFileType(); }

// ---- the tree's root -------------------------------------------------------

namespace {
std::atomic<uint32_t> g_writableRoots{0};
}  // namespace

UnixTreeRoot::UnixTreeRoot(bool writable) : ContainerDir(UnixMountManager::Instance(), writable) {
  if (writable) g_writableRoots.fetch_add(1, std::memory_order_acq_rel);
}

UnixTreeRoot::~UnixTreeRoot() {
  if (Writable()) g_writableRoots.fetch_sub(1, std::memory_order_acq_rel);
}

bool UnixTreeRoot::AnyWritableRoot() { return g_writableRoots.load(std::memory_order_acquire) != 0; }

rio_dir* UnixTreeRoot::OpenDirectory(const char16_t* name) {
  if (name && std::u16string(name) == u".") return new (std::nothrow) UnixTreeRoot(Writable());
  return ContainerDir::OpenDirectory(name);
}

void UnixTreeRoot::Control(void* request) {
  if (!request) return;
  uint32_t code;
  memcpy(&code, request, sizeof code);
  const SmbLoginHandler login = g_smbLogin.load();
  if (code == ControlCode('S', 'P', 'W', 'D')) {
    ReplaceError(login ? login(request) : Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return;
  }
  NotSupported(COMMON_LINE_TAG);
}

// ---- the manager's tree ----------------------------------------------------

namespace {
std::once_flag g_instanceOnce;
std::atomic<UnixMountManager*> g_instance{nullptr};
std::mutex g_resetLock;

void DestroyInstance() {
  delete g_instance.exchange(nullptr);
}
}  // namespace

UnixMountManager::UnixMountManager() : ContainerDirManager(kFileDrivesRoot, std::u16string(), nullptr) {
  network_ = new ContainerDirManager(kFileNetRoot, u"Computers Near Me", this);
  const NetworkEntryPointsMaker maker = g_networkMaker.load();
  (maker ? maker : &SmbNfs::MakeNetworkEntryPoints)(network_);
}

UnixMountManager* UnixMountManager::Instance() {
  std::lock_guard<std::mutex> guard(g_resetLock);
  UnixMountManager* existing = g_instance.load();
  if (existing) return existing;
  std::call_once(g_instanceOnce, [] { atexit(&DestroyInstance); });
  UnixMountManager* made = new UnixMountManager();
  g_instance.store(made);
  // Populating reaches the instance (its callbacks do), so it follows the store.
  made->Populate();
  new ContainerDirEntryPoint(made, made->network_, u"Network");
  made->RegisterEventCallback();
  return made;
}

void UnixMountManager::ResetForTests() {
  std::lock_guard<std::mutex> guard(g_resetLock);
  DestroyInstance();
}

bool IsUnixTreePath(const char16_t* path) { return UnixMountManager::Instance()->Contains(path); }

rio_dir* UnixMountManager::OpenSpecialDirectory(uint32_t kind) {
  switch (kind) {
    case kFileDrivesRoot: return new (std::nothrow) ContainerDir(LocalContainer());
    case kFileNetRoot: return new (std::nothrow) ContainerDir(network_);
    case kFileAppdataCommon: return new (std::nothrow) posix_dir("/var/lib");
    case kFileAppdataUser:
    case kFileAppdataUserLocal: {
      const char* home = getenv("HOME");
      if (home && home[0] == '/') return new (std::nothrow) posix_dir(home);
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
      return nullptr;
    }
    default:
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
      return nullptr;
  }
}

}  // namespace UnixTree
