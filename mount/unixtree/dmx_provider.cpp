#include "mount/unixtree/dmx_provider.h"

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "common/trace.h"
#include "component/diskmanager/disk_manager_ex.h"
#include "vfs/uri.h"

namespace FileManagement {

namespace {

constexpr int32_t kTraceLevel = 1;
constexpr uint32_t kFirstDriveKind = 129;
constexpr uint32_t kLastDriveKind = 137;
constexpr uint32_t kFlag = 1;
// Room for the file system's name behind the request's code.
constexpr size_t kNameRequestWords = 64;

Common::Error InvalidPath(uint64_t tag, const std::u16string& zpath) {
  return ParamError(tag, VfsCodes::kInvalidPath, Common::Msg(VfsCodes::kInvalidPathText), "uri", zpath);
}

std::u16string ItemOf(const UriQuery& items, const char16_t* key) {
  const auto found = items.find(key);
  return found == items.end() ? std::u16string() : found->second;
}

// UTF-8, so a unit outside ASCII never reads as a hexadecimal digit.
bool ParseGuid(const std::u16string& text, Common::Guid& guid) {
  return Common::Guid::FromString(guid, Common::ToUtf8(text).c_str());
}

std::u16string GuidText(const Common::Guid& guid) { return Common::ToUtf16(guid.ToString()); }

// The file system's name from "GFST"; false (no error left behind) when the
// tree does not answer it.
bool FileSystemName(i_dir& root, std::u16string& name) {
  uint32_t request[kNameRequestWords] = {ControlCode('G', 'F', 'S', 'T')};
  root.Control(request);
  if (root.TakeError().Failed()) return false;
  const auto* text = reinterpret_cast<const char16_t*>(request + 1);
  const size_t room = (sizeof request - sizeof request[0]) / sizeof(char16_t);
  size_t length = 0;
  while (length < room && text[length] != 0) ++length;
  name.assign(text, length);
  return true;
}

}  // namespace

std::u16string WriteDmxUri(const std::u16string& viewId, const std::u16string& volumeId,
                           const std::u16string& fileName, const std::u16string& displayName,
                           const std::u16string& zpath) {
  UriQuery items{{u"viewID", viewId}, {u"volumeID", volumeId}, {u"file_name", fileName},
                 {u"display_name", displayName}};
  if (!zpath.empty()) items[u"zpath"] = zpath;
  URI uri(u"avfs:/dmx");
  uri.SetQuery(WriteUriQuery(items));
  return uri.ToString();
}

void DmxLock::Acquire() {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  freed_.wait(guard, [&] { return holds_ == 0 || owner_ == self; });
  owner_ = self;
  ++holds_;
}

void DmxLock::Release() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (--holds_ == 0) {
    owner_ = std::thread::id();
    freed_.notify_all();
  }
}

DmxHold HoldDmxLock(DmxLock& lock) {
  lock.Acquire();
  return DmxHold(&lock, [](void* held) { static_cast<DmxLock*>(held)->Release(); });
}

std::unique_ptr<VFSProvider> RegisterDmxProvider(VfsProviderRegistry& registry,
                                                 DiskManagementEx::DiskManagerMounter* mounter, VFSProviderDmx** made) {
  auto* provider = new VFSProviderDmx(mounter);
  if (made) *made = provider;
  return registry.Register(Common::ToUtf16(kDmxPrefix), provider, kFlag);
}

boost::shared_ptr<rio_dir> MountViewVolume(VFSProviderDmx& provider, const Common::Guid& view,
                                           const Common::Guid& volume, const std::u16string& zpath) {
  Common::Error mountError;
  boost::shared_ptr<rio_dir> root;
  if (!provider.GetMounter()) {
    mountError = Common::Error(COMMON_LINE_TAG, VfsCodes::kNoMounter, Common::Msg(VfsCodes::kNoMounterText));
  } else {
    DiskManagementEx::View reference;
    reference.ID = view;
    mountError = provider.GetMounter()->Mount(reference, volume, 0, root);
  }
  if (mountError.Failed()) {
    Common::Error error =
        ParamError(COMMON_LINE_TAG, VfsCodes::kMountFailed, Common::Msg(VfsCodes::kMountFailedText), "uri", zpath);
    error.SetReason(mountError);
    Common::TraceError(kTraceLevel, error);
    throw error;
  }
  // A mount that answers no error always delivers a root.
  if (!root) {
    Common::Error error =
        ParamError(COMMON_LINE_TAG, VfsCodes::kMountFailed, Common::Msg(VfsCodes::kMountFailedText), "uri", zpath);
    error.SetReason(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    throw error;
  }
  return root;
}

VFS* VFSProviderDmx::CreateVFS(const std::u16string& argument) {
  const UriQuery items = ParseUriQuery(argument);
  const std::u16string zpath = ItemOf(items, u"zpath");
  DmxItems named;
  // A path with a NUL would name another place once passed NUL-terminated.
  if (!ParseGuid(ItemOf(items, u"viewID"), named.view) || !ParseGuid(ItemOf(items, u"volumeID"), named.volume) ||
      zpath.find(u'\0') != std::u16string::npos) {
    const Common::Error error = InvalidPath(COMMON_LINE_TAG, zpath);
    Common::TraceError(kTraceLevel, error);
    throw error;
  }
  named.zpath = zpath;
  named.fileName = ItemOf(items, u"file_name");
  named.displayName = ItemOf(items, u"display_name");

  DmxHold hold = HoldDmxLock(lock_);
  try {
    boost::shared_ptr<rio_dir> mounted = MountViewVolume(*this, named.view, named.volume, named.zpath);
    std::unique_ptr<ri_dir> top(mounted->OpenDirectory(u"."));
    CheckOpened(*mounted, top.get());
    const char16_t* rootPath = mounted->GetPath();
    std::unique_ptr<i_dir> view(
        new FileSystemMountDir(top.release(), rootPath ? rootPath : u"", named.fileName, named.displayName));
    // Only the queries of the inner URIs are kept (FromInner), so the inner VFS is based on the bare scheme: the
    // argument is a bare query, which need not parse as a URI once it holds a colon.
    const std::u16string base = Common::ToUtf16(kDmxPrefix);
    std::unique_ptr<VFS> inner = named.zpath.empty() ? MakeSimpleVFS(std::move(view), base)
                                                     : MakeSimpleVFS2(base, std::move(view), named.zpath);
    std::unique_ptr<i_dir> root(inner->OpenRoot());
    std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
    // A start path that names nothing opens lazily: the root cannot tell
    // what it is, and that is the failure kept.
    if (!self) CheckOpened(*root, nullptr);
    if (self->GetFileType() < EntryKinds::kDirectory) {
      std::unique_ptr<i_dir> parent(root->OpenDirectory(u".."));
      CheckOpened(*root, parent.get());
      if (parent.get() != root.get()) root = std::move(parent);
    }
    self->TakeError();
    std::u16string fileSystem;
    const bool windowsPaths = FileSystemName(*root, fileSystem) &&
                              (fileSystem == u"FAT16" || fileSystem == u"FAT32" || fileSystem == u"NTFS");
    self.reset();
    root.reset();
    return new DmxLocalImpl(std::move(inner), mounted, GuidText(named.view), GuidText(named.volume), named.fileName,
                            named.displayName, windowsPaths, std::move(hold));
  } catch (const Common::Error& caught) {
    hold.reset();
    return new FailedVFS(argument, caught);
  }
}

DmxLocalImpl::DmxLocalImpl(std::unique_ptr<VFS> inner, boost::shared_ptr<rio_dir> mounted,
                           const std::u16string& viewId, const std::u16string& volumeId,
                           const std::u16string& fileName, const std::u16string& displayName, bool windowsPaths,
                           DmxHold hold)
    : VFSDelegateTempl<DefaultVFSDelegateTraits>(std::move(inner)),
      mounted_(std::move(mounted)),
      viewId_(viewId),
      volumeId_(volumeId),
      fileName_(fileName),
      displayName_(displayName),
      windowsPaths_(windowsPaths),
      hold_(std::move(hold)) {}

// The mounted tree's directories go before the mount, the lock last.
DmxLocalImpl::~DmxLocalImpl() {
  ResetInner();
  mounted_.reset();
  hold_.reset();
}

std::u16string DmxLocalImpl::FromInner(const std::u16string& innerUri) const {
  std::u16string text = innerUri;
  if (windowsPaths_) {
    (void)Common::ToLower(text);
    for (char16_t& c : text)
      if (c == u'\\') c = u'/';
  }
  // The inner URIs are the bare scheme with the path as query; a text that still fails to parse has no path.
  std::u16string query;
  try {
    query = URI(text).GetQuery();
  } catch (const Common::Error&) {
  }
  return WriteDmxUri(viewId_, volumeId_, fileName_, displayName_, query);
}

std::u16string DmxLocalImpl::GetPrefix() { return FromInner(Inner().GetPrefix()); }

std::u16string DmxLocalImpl::GetUri(i_dir::iterator* entry) { return FromInner(Inner().GetUri(entry)); }

std::u16string DmxLocalImpl::MakeUri(i_dir* dir) {
  const char16_t* path = dir ? dir->GetPath() : nullptr;
  if (!path || !*path) return u"avfs:/dmx";
  return FromInner(Inner().MakeUri(dir));
}

void DmxLocalImpl::FillProperties(PropertyList& properties) {
  properties.Add(u"local", u"");
  properties.Add(u"browsable", u"");
  properties.Add(u"resolvable", u"");
}

FileSystemMountDir::FileSystemMountDir(ri_dir* inner, const std::u16string& mountRoot,
                                       const std::u16string& fileName, const std::u16string& displayName)
    : RootDir<FilteredDir>(inner), mountRoot_(mountRoot), fileName_(fileName), displayName_(displayName) {
  if (!mountRoot_.empty() && inner && inner->IsSeparator(mountRoot_.back())) mountRoot_.pop_back();
  const char16_t* path = inner ? inner->GetPath() : nullptr;
  if (inner && inner->HasError()) ReplaceError(inner->TakeError());
  if (path) relativePath_ = path;
  if (relativePath_.compare(0, mountRoot_.size(), mountRoot_) == 0) relativePath_.erase(0, mountRoot_.size());
}

i_dir::iterator* FileSystemMountDir::WrapIterator(i_dir::iterator* inner) {
  return new FileSystemMountIterator(inner, fileName_, displayName_);
}

ri_dir* FileSystemMountDir::WrapDirectory(ri_dir* inner) {
  return new FileSystemMountDir(inner, mountRoot_, fileName_, displayName_);
}

bool FileSystemMountDir::IsAtTop() {
  return relativePath_.empty() || (relativePath_.size() == 1 && IsSeparator(relativePath_[0]));
}

bool FileSystemMountIterator::IsVolumeRoot() {
  const uint32_t kind = GetFileType();
  return kind >= kFirstDriveKind && kind <= kLastDriveKind;
}

const char16_t* FileSystemMountIterator::GetName() {
  return IsVolumeRoot() ? fileName_.c_str() : FilteredIterator::GetName();
}

const char16_t* FileSystemMountIterator::GetDisplayName() {
  return IsVolumeRoot() ? displayName_.c_str() : FilteredIterator::GetDisplayName();
}

}  // namespace FileManagement
