#include "mount/drivetree/drive_tree_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "common/line_tag.h"
#include "common/mutex.h"
#include "common/text.h"
#include "filecopy/file_identifier.h"
#include "filecopy/posix/posix_dir.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/network/share_routing.h"
#include "mount/network/smb_tree.h"
#include "vfs/vfs.h"

namespace {

constexpr uint32_t kHostNameCode = 0x590051;
constexpr char16_t kHostNameText[] = u"Failed to resolve the host name due to a network error.";
constexpr uint32_t kNetworkAlignment = 512;

// The keys of workgroup names: one number per name, upper-cased, for the
// process's life (a few names at most).
struct Keys {
  Common::Mutex mutex;
  std::map<std::u16string, uint32_t> byName;
};
Keys& TheKeys() {
  static Keys* keys = new Keys();
  return *keys;
}
std::u16string NameOfKey(uint32_t key) {
  Keys& keys = TheKeys();
  Common::MutexGuard guard(keys.mutex);
  for (const auto& entry : keys.byName)
    if (entry.second == key) return entry.first;
  return std::u16string();
}

// A workgroup node; the "NFS" one is the caller's own.
struct Group {
  Network::BrowseNode* node = nullptr;
  explicit Group(Network::BrowseNode* n) : node(n) {}
  ~Group() {
    if (SmbNfs::IsNfsWorkgroup(node)) delete node;
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
};

std::unique_ptr<Group> GroupOfKey(uint32_t key) {
  if (key == 0) return std::unique_ptr<Group>(new Group(nullptr));
  const std::u16string name = NameOfKey(key);
  return std::unique_ptr<Group>(new Group(name.empty() ? nullptr : SmbNfs::FindWorkgroup(name)));
}

uint32_t KeyOfNode(Network::BrowseNode* node) {
  if (!node) return 0;
  Common::Error ignored;
  std::u16string name;
  SmbNfs::GetNodeName(ignored, node, name);
  return LinuxMountManager::Directory::KeyOfWorkgroup(name);
}

// The workgroup key of a host.
uint32_t WorkgroupOf(Network::BrowseNode* host) {
  Group parent(SmbNfs::GetParent(host));
  return KeyOfNode(parent.node);
}

bool IsNetworkPath(const std::u16string& path) { return path.size() > 1 && path[0] == u'\\' && path[1] == u'\\'; }

uint32_t CodeOf(const void* request) {
  uint32_t code = 0;
  std::memcpy(&code, request, sizeof code);
  return code;
}

bool HasAny(const char16_t* name, const char16_t* set) {
  for (; name && *name; ++name)
    if (std::char_traits<char16_t>::find(set, std::char_traits<char16_t>::length(set), *name)) return true;
  return false;
}

}  // namespace

Common::Error HostNameError(uint64_t lineTag, const std::u16string& host) noexcept {
  return FileManagement::ParamError(lineTag, kHostNameCode, kHostNameText, "hostName", host);
}

using TreeDir = LinuxMountManager::Directory;

uint32_t TreeDir::KeyOfWorkgroup(const std::u16string& name) {
  if (name.empty()) return 0;
  std::u16string upper = name;
  Common::ToUpper(upper);
  Keys& keys = TheKeys();
  Common::MutexGuard guard(keys.mutex);
  const auto found = keys.byName.find(upper);
  if (found != keys.byName.end()) return found->second;
  const uint32_t key = static_cast<uint32_t>(keys.byName.size()) + 1;
  keys.byName.emplace(upper, key);
  return key;
}

TreeDir::Directory(LinuxMountManager* manager, uint32_t kind, uint32_t workgroupKey, std::u16string path)
    : MountManager::Directory(std::move(path), manager), linux_(manager), kind_(kind), key_(workgroupKey) {}

TreeDir::~Directory() = default;

void TreeDir::Fail(uint64_t tag, uint32_t code) { ReplaceError(Common::FileError(tag, code)); }

bool TreeDir::OnNetworkPath() const { return IsNetworkPath(PathText()); }

std::u16string TreeDir::HostName() const {
  const std::u16string& path = PathText();
  if (!IsNetworkPath(path)) return std::u16string();
  const size_t end = path.find(u'\\', 2);
  return path.substr(2, end == std::u16string::npos ? std::u16string::npos : end - 2);
}

Network::BrowseNode* TreeDir::FindHostNodeOfAnyKind() {
  const std::u16string host = HostName();
  if (host.empty()) return nullptr;
  std::unique_ptr<Group> group = GroupOfKey(key_);
  Network::BrowseNode* node = SmbNfs::ResolveHost(host, group->node);
  if (node) key_ = WorkgroupOf(node);
  return node;
}

Network::BrowseNode* TreeDir::FindHostNode() {
  if (kind_ != DriveKinds::kRemoteDrive && kind_ != DriveKinds::kNetHost && kind_ != DriveKinds::kNetShare)
    return nullptr;
  return FindHostNodeOfAnyKind();
}

i_dir::iterator* TreeDir::Named(uint32_t kind, Network::BrowseNode* node, std::u16string shown) {
  if (node && !(node->nfs && kind == DriveKinds::kNetShare)) {
    Common::Error ignored;
    std::u16string named;
    SmbNfs::GetNodeName(ignored, node, named);
    if (!named.empty()) shown = std::move(named);
  }
  ReplaceError(Common::NoError);
  return new (std::nothrow) SelfIterator(kind, std::move(shown));
}

TreeDir* TreeDir::Made(uint32_t kind, uint32_t key, std::u16string path) {
  TreeDir* made = new (std::nothrow) Directory(linux_, kind, key, std::move(path));
  ReplaceError(made ? Common::NoError : Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return made;
}

std::shared_ptr<MountManagerBase::DriveHandler> TreeDir::SplitDrivePath(std::u16string& path) {
  if (IsNetworkPath(path))
    return std::shared_ptr<MountManagerBase::DriveHandler>(static_cast<MountManagerBase::DriveHandler*>(this),
                                                           [](MountManagerBase::DriveHandler*) {});
  return MountManager::Directory::SplitDrivePath(path);
}

rio_dir* TreeDir::OpenDirectory(const char16_t* name) {
  ReplaceError(Common::NoError);
  if (!name) {
    Fail(COMMON_LINE_TAG, Common::kErrFileOpen);
    return nullptr;
  }
  const std::u16string n = name;
  std::u16string combined;
  bool combine = true;
  if (PathText().empty() && !HasAny(name, u"/\\:")) {
    if (kind_ == DriveKinds::kNetRoot) {
      if (n == u".") return Made(DriveKinds::kNetRoot, 0, std::u16string());
      if (n != u"..") return Made(DriveKinds::kNetWorkgroup, KeyOfWorkgroup(n), std::u16string());
    } else if (kind_ == DriveKinds::kNetWorkgroup) {
      if (n == u".") return Made(DriveKinds::kNetWorkgroup, key_, std::u16string());
      if (n == u"..") return Made(DriveKinds::kNetRoot, 0, std::u16string());
      // A host of this workgroup.
      combined = u"\\\\" + n + u"\\";
      combine = false;
    } else if (kind_ == DriveKinds::kDrivesRoot && n == u"net") {
      return Made(DriveKinds::kNetRoot, 0, std::u16string());
    }
  }
  if (combine && !PathText().empty() && kind_ == DriveKinds::kNetHost && n == u"..") {
    FindHostNode();
    return Made(DriveKinds::kNetWorkgroup, key_, std::u16string());
  }
  if (combine && !CombinePath(name, combined)) {
    Fail(COMMON_LINE_TAG, Common::kErrFileOpen);
    return nullptr;
  }
  uint32_t kind = DriveKinds::kDirectory, key = 0;
  if (combined.empty()) {
    kind = DriveKinds::kDrivesRoot;
  } else if (combined[0] == u'\\') {
    Network::BrowseNode* host = FindHostNode();
    key = key_;
    std::u16string share;
    std::unique_ptr<Group> group = GroupOfKey(key);
    Network::BrowseNode* groupNode = group->node;
    kind = DriveKinds::kNetHost;
    SmbNfs::ParsePath(combined, share, host, kind, groupNode);
    if (groupNode != group->node && SmbNfs::IsNfsWorkgroup(groupNode)) delete groupNode;
    if (host) key = WorkgroupOf(host);
  }
  return Made(kind, key, std::move(combined));
}

i_dir::iterator* TreeDir::CreateIterator() {
  Common::Error error;
  i_dir::iterator* made = nullptr;
  switch (kind_) {
    case DriveKinds::kDrivesRoot:
      if (!HostServices::HasNetwork()) return MountManager::Directory::CreateIterator();
      ReplaceError(Common::NoError);
      return new (std::nothrow) LetterIteratorWithNetwork(linux_);
    case DriveKinds::kNetRoot: made = SmbNfs::CreateWorkgroupIterator(error); break;
    case DriveKinds::kNetWorkgroup: {
      std::unique_ptr<Group> group = GroupOfKey(key_);
      if (!group->node) {
        Fail(COMMON_LINE_TAG, Common::kErrFileOpen);
        return nullptr;
      }
      made = SmbNfs::CreateHostIterator(group->node, error);
      break;
    }
    case DriveKinds::kNetHost: {
      Network::BrowseNode* host = FindHostNodeOfAnyKind();
      if (!host) {
        ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
        return nullptr;
      }
      made = SmbNfs::CreateShareIterator(host, error);
      break;
    }
    default: return MountManager::Directory::CreateIterator();
  }
  ReplaceError(error);
  return made;
}

i_dir::iterator* TreeDir::GetEntryIterator(const char16_t* name) {
  const std::u16string n = name ? name : u"";
  switch (kind_) {
    case DriveKinds::kNetRoot: {
      Group group(SmbNfs::FindWorkgroup(n));
      if (!group.node) break;
      return Named(DriveKinds::kNetWorkgroup, group.node, n);
    }
    case DriveKinds::kNetWorkgroup: {
      if (key_ == 0) break;
      std::unique_ptr<Group> group = GroupOfKey(key_);
      Network::BrowseNode* host = group->node ? SmbNfs::ResolveHost(n, group->node) : nullptr;
      if (!host || WorkgroupOf(host) != key_) break;
      return Named(DriveKinds::kNetHost, host, n);
    }
    case DriveKinds::kNetHost: {
      Network::BrowseNode* host = FindHostNodeOfAnyKind();
      if (!host) break;
      Common::Error error;
      Network::BrowseNode* share = SmbNfs::FindShare(host, n, error);
      if (error.Failed()) {
        ReplaceError(error);
        return nullptr;
      }
      return Named(DriveKinds::kNetShare, share, n);
    }
    case DriveKinds::kDrivesRoot:
      if (n != u"net") return MountManager::Directory::GetEntryIterator(name);
      if (!HostServices::HasNetwork()) break;
      ReplaceError(Common::NoError);
      return new (std::nothrow) SelfIterator(DriveKinds::kNetRoot, u"net");
    default: return MountManager::Directory::GetEntryIterator(name);
  }
  Fail(COMMON_LINE_TAG, Common::kErrFileOpen);
  return nullptr;
}

i_dir::iterator* TreeDir::GetEntryIteratorById(const file_identifier* id) {
  if (!id) {
    Fail(COMMON_LINE_TAG, Common::kErrFileOpen);
    return nullptr;
  }
  const std::u16string name = id->GetName();
  if ((kind_ == DriveKinds::kDrivesRoot && name == u"net") ||
      (kind_ >= DriveKinds::kNetRoot && kind_ <= DriveKinds::kNetHost))
    return GetEntryIterator(name.c_str());
  return MountManager::Directory::GetEntryIteratorById(id);
}

i_dir::iterator* TreeDir::GetSelfIterator() {
  switch (kind_) {
    case DriveKinds::kNetRoot:
      if (!HostServices::HasNetwork()) break;
      ReplaceError(Common::NoError);
      return new (std::nothrow) SelfIterator(DriveKinds::kNetRoot, u"net");
    case DriveKinds::kNetWorkgroup: {
      const std::u16string name = NameOfKey(key_);
      if (key_ == 0 || name.empty()) break;
      std::unique_ptr<Group> group = GroupOfKey(key_);
      return Named(DriveKinds::kNetWorkgroup, group->node, name);
    }
    case DriveKinds::kNetHost: {
      Network::BrowseNode* host = FindHostNodeOfAnyKind();
      if (!host) break;
      return Named(DriveKinds::kNetHost, host, HostName());
    }
    case DriveKinds::kNetShare:
    case DriveKinds::kRemoteDrive: {
      Network::BrowseNode* host = FindHostNodeOfAnyKind();
      if (!host) break;
      std::u16string share;
      uint32_t kind = kind_;
      Network::BrowseNode* groupNode = nullptr;
      SmbNfs::ParsePath(PathText(), share, host, kind, groupNode);
      if (SmbNfs::IsNfsWorkgroup(groupNode)) delete groupNode;
      Common::Error error;
      SmbNfs::FindShare(host, share, error);
      if (error.Failed()) {
        ReplaceError(error);
        return nullptr;
      }
      if (kind_ == DriveKinds::kRemoteDrive) return MountManager::Directory::GetSelfIterator();
      ReplaceError(Common::NoError);
      return new (std::nothrow) SelfIterator(DriveKinds::kNetShare, share);
    }
    default: return MountManager::Directory::GetSelfIterator();
  }
  Fail(COMMON_LINE_TAG, Common::kErrFileOpen);
  return nullptr;
}

uint32_t TreeDir::CompareLocation(i_dir* other) {
  auto* them = dynamic_cast<TreeDir*>(other);
  if (!them) return 2;
  const uint32_t a = kind_, b = them->kind_;
  const auto path = [&] { return MountManager::Directory::CompareLocation(other); };
  const auto sameHost = [&] { return FindHostNode() == them->FindHostNode(); };
  using namespace DriveKinds;
  switch (a) {
    case kDirectory: return b == kDirectory ? path() : 2;
    case kRemoteDrive: return b == kRemoteDrive ? (sameHost() ? path() : 2) : 2;
    case kDrivesRoot: return b == kDrivesRoot ? 0 : 1;
    case kNetRoot:
      if (b == kNetRoot) return 0;
      return b == kRemoteDrive || b == kNetWorkgroup || b == kNetHost || b == kNetShare ? 1 : 2;
    case kNetWorkgroup:
      if (b == kNetWorkgroup) return key_ == them->key_ ? 0 : 2;
      if (b == kRemoteDrive || b == kNetHost || b == kNetShare)
        return them->FindHostNode() && them->key_ == key_ ? 1 : 2;
      return 2;
    case kNetHost: {
      if (b != kRemoteDrive && b != kNetHost && b != kNetShare) return 2;
      Network::BrowseNode* mine = FindHostNode();
      Network::BrowseNode* theirs = them->FindHostNode();
      if (mine != theirs) return 2;
      if (!mine) return path();
      return b == kNetHost ? 0 : 1;
    }
    case kNetShare:
      if (b == kRemoteDrive || b == kNetShare) return sameHost() ? path() : 2;
      return 2;
    default: return path();
  }
}

int32_t TreeDir::CompareNames(const file_identifier* first, const file_identifier* second) {
  if (kind_ >= DriveKinds::kNetRoot && kind_ <= DriveKinds::kNetHost) {
    // Any identifier of these levels, the browsers' or this tree's own.
    ReplaceError(Common::NoError);
    if (!first || !second) return 1;
    std::u16string a = first->GetName(), b = second->GetName();
    Common::ToUpper(a);
    Common::ToUpper(b);
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (kind_ == DriveKinds::kDirectory || kind_ == DriveKinds::kRemoteDrive || kind_ == DriveKinds::kDrivesRoot ||
      kind_ == DriveKinds::kNetShare)
    return MountManager::Directory::CompareNames(first, second);
  return 0;
}

uint32_t TreeDir::GetFileType() {
  if (kind_ == DriveKinds::kRemoteDrive || kind_ == DriveKinds::kNetShare) return DriveKinds::kRemoteDrive;
  if (kind_ >= DriveKinds::kDrivesRoot && kind_ <= DriveKinds::kNetHost) return DriveKinds::kUnknown;
  return MountManager::Directory::GetFileType();
}

void TreeDir::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (kind_ == DriveKinds::kDirectory) return MountManager::Directory::GetVolumeLabel(buffer, size);
  std::u16string text;
  if (kind_ == DriveKinds::kNetHost || kind_ == DriveKinds::kNetShare) {
    Network::BrowseNode* host = FindHostNodeOfAnyKind();
    if (!host) {
      Fail(COMMON_LINE_TAG, Common::kErrFileOpen);
    } else if (kind_ == DriveKinds::kNetHost) {
      ReplaceError(Common::NoError);
      SmbNfs::GetHostLabel(host, text);
    } else {
      const size_t hostEnd = PathText().find(u'\\', 2);
      std::u16string share = PathText().substr(hostEnd + 1);
      if (!share.empty() && share.back() == u'\\') share.pop_back();
      Common::Error error;
      Network::BrowseNode* node = SmbNfs::FindShare(host, share, error);
      ReplaceError(error);
      if (node) SmbNfs::GetShareLabel(node, text);
    }
  } else {
    Fail(COMMON_LINE_TAG, Common::kErrNotSupported);
  }
  if (size == 0 || !buffer) return;
  const size_t units = text.size() + 1 < size ? text.size() + 1 : size;
  std::memcpy(buffer, text.c_str(), (units - 1) * sizeof(char16_t));
  buffer[units - 1] = 0;
}

void TreeDir::Control(void* request) {
  if (!request) return MountManager::Directory::Control(request);
  const uint32_t code = CodeOf(request);
  const bool shareLevel =
      kind_ == DriveKinds::kRemoteDrive || kind_ == DriveKinds::kNetHost || kind_ == DriveKinds::kNetShare;
  if (code == ControlCode('S', 'P', 'W', 'D')) {
    auto* asked = static_cast<SMBHandler::SetPasswordRequest*>(request);
    Network::BrowseNode* host = nullptr;
    bool named = false;
    if (asked->path) {
      std::u16string normal;
      if (CombineWindowsPath(std::u16string(), normal, asked->path, false) && IsNetworkPath(normal)) {
        const size_t end = normal.find(u'\\', 2);
        named = true;
        host = SmbNfs::ResolveHost(normal.substr(2, end == std::u16string::npos ? end : end - 2), nullptr);
      }
    } else if (!shareLevel) {
      return Fail(COMMON_LINE_TAG, Common::kErrNotSupported);
    } else {
      named = true;
      host = FindHostNodeOfAnyKind();
    }
    // A host that is named but unknown stores nothing: a null host would
    // make the login everyone's default.
    if ((!named || host) && SMBHandler::ApplySetPassword(asked, host)) ReplaceError(Common::NoError);
    else Fail(COMMON_LINE_TAG, Common::kErrNotSupported);
    return;
  }
  if (code == ControlCode('L', 'G', 'N', 'I')) {
    if (!shareLevel) return Fail(COMMON_LINE_TAG, Common::kErrNotSupported);
    Network::BrowseNode* host = FindHostNodeOfAnyKind();
    if (host && SMBHandler::AnswerLoginInfo(static_cast<SMBHandler::LoginInfoRequest*>(request), host))
      ReplaceError(Common::NoError);
    else Fail(COMMON_LINE_TAG, Common::kErrNotSupported);
    return;
  }
  if (code == ControlCode('N', 'C', 'D', 'R') && OnNetworkPath()) {
    // Files on shares are never opened for direct access when asked so.
    if (std::getenv("NOCIFSDIRECTIO")) return Fail(COMMON_LINE_TAG, Common::kErrNotSupported);
    static_cast<NoCacheRequest*>(request)->part = this;
    ReplaceError(Common::NoError);
    return;
  }
  if (code == ControlCode('E', 'J', 'C', 'T')) {
    std::u16string path = PathText();
    if (const auto handler = SplitDrivePath(path)) handler->Eject();
    return;
  }
  MountManager::Directory::Control(request);
}

void TreeDir::EnableNotification(i_dir::notification* sink) {
  std::fprintf(stderr, "in LinuxMountManager::Directory::EnableNotification(), type = %d\n", static_cast<int>(kind_));
  // The network root hears drive changes too.
  if (kind_ == DriveKinds::kNetRoot) linux_->SetNetRootSink(sink);
  if (kind_ == DriveKinds::kNetRoot || kind_ == DriveKinds::kDrivesRoot) linux_->SetDrivesRootSink(sink);
  Fail(COMMON_LINE_TAG, Common::kErrNotSupported);
}

void TreeDir::RearmNotification() {
  if (kind_ == DriveKinds::kNetRoot) linux_->ArmNetRoot();
  if (kind_ == DriveKinds::kNetRoot || kind_ == DriveKinds::kDrivesRoot) linux_->ArmDrivesRoot();
  Fail(COMMON_LINE_TAG, Common::kErrNotSupported);
}

void TreeDir::Rename(const char16_t* oldName, const char16_t* newName) {
  std::u16string a, b;
  if (!oldName || !newName || !CombinePath(oldName, a) || !CombinePath(newName, b) || a.size() < 7 ||
      b.size() < 7 || !IsNetworkPath(a) || !IsNetworkPath(b))
    return MountManager::Directory::Rename(oldName, newName);
  const size_t aHost = a.find(u'\\', 2), bHost = b.find(u'\\', 2);
  const size_t aShare = aHost == std::u16string::npos ? aHost : a.find(u'\\', aHost + 1);
  const size_t bShare = bHost == std::u16string::npos ? bHost : b.find(u'\\', bHost + 1);
  if (aShare == std::u16string::npos || bShare == std::u16string::npos)
    return Fail(COMMON_LINE_TAG, Common::kErrFileRename);
  std::u16string first = a.substr(0, aShare), second = b.substr(0, bShare);
  if (first != second) {
    Common::ToUpper(first);
    Common::ToUpper(second);
    // Never across shares.
    if (first != second) return Fail(COMMON_LINE_TAG, Common::kErrFileRename);
  }
  FindHostNode();
  // Both names within the share's own directory: its rename resolves them
  // beneath the share.
  rio_dir* opened = nullptr;
  const Common::Error error = OpenDirectory(a.substr(0, aShare + 1).c_str(), opened);
  std::unique_ptr<rio_dir> share(opened);
  if (error.Failed() || !share) {
    Common::Error failed = Common::FileError(COMMON_LINE_TAG, Common::kErrFileRename);
    failed.SetReason(error);
    return ReplaceError(failed);
  }
  share->Rename(a.substr(aShare + 1).c_str(), b.substr(bShare + 1).c_str());
  const Common::Error taken = share->TakeError();
  ReplaceError(taken.Code() == Common::kErrFileOpen ? Common::FileError(COMMON_LINE_TAG, Common::kErrFileRename)
                                                    : taken);
}

Common::Error TreeDir::OpenDirectory(const char16_t* text, rio_dir*& out) {
  out = nullptr;
  const std::u16string path = text ? text : u"";
  const size_t hostEnd = path.size() >= 6 && IsNetworkPath(path) ? path.find(u'\\', 2) : std::u16string::npos;
  if (hostEnd == std::u16string::npos || path.find(u'\\', hostEnd + 1) == std::u16string::npos)
    return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  const std::u16string host = path.substr(2, hostEnd - 2);
  std::unique_ptr<Group> group = GroupOfKey(key_);
  Network::BrowseNode* node = SmbNfs::ResolveHost(host, group->node);
  if (!node && group->node) node = SmbNfs::ResolveHost(host, nullptr);
  if (!node) {
    Common::Error error = Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    error.SetReason(HostNameError(COMMON_LINE_TAG, host));
    return error;
  }
  key_ = WorkgroupOf(node);
  // The routing mounts the share and keeps every name beneath it.
  Common::Error error;
  out = SmbNfs::OpenNetworkPath(path, error);
  if (out) return Common::NoError;
  if (!error.Failed() || error.Code() == Common::kErrFileNotFound)
    return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  return error;
}

rio_file* TreeDir::OpenUncached(const char16_t* name, uint32_t mode, bool noLock) {
  if (!OnNetworkPath()) return MountManager::Directory::OpenUncached(name, mode, noLock);
  Fail(COMMON_LINE_TAG, mode == 1 ? Common::kErrFileOpen : Common::kErrFileCreate);
  if (!name || !IsValidFileName(name, false)) return nullptr;
  rio_dir* opened = nullptr;
  const Common::Error error = OpenDirectory(PathText().c_str(), opened);
  std::unique_ptr<rio_dir> share(opened);
  if (error.Failed() || !share) {
    ReplaceError(error.Failed() ? error : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  rio_file* file = nullptr;
  switch (mode) {
    case 0: file = share->CreateFile(name, noLock, nullptr); break;
    case 1: file = share->OpenFileReadWrite(name, noLock); break;
    case 2:
      file = share->OpenFileReadWrite(name, noLock);
      if (!file) {
        share->TakeError();
        file = share->CreateFile(name, noLock, nullptr);
      }
      break;
    default: break;
  }
  ReplaceError(share->TakeError());
  return file;
}

uint32_t TreeDir::GetSectorSize() {
  return OnNetworkPath() ? kNetworkAlignment : MountManager::Directory::GetSectorSize();
}

// ---- iterators ----------------------------------------------------------------

LinuxMountManager::LetterIteratorWithNetwork::LetterIteratorWithNetwork(MountManagerBase* manager)
    : LetterIterator(manager) {
  if (LastError().Code() == Common::kErrFileEnd) {
    TakeError();
    onNetwork_ = true;
  }
}

void LinuxMountManager::LetterIteratorWithNetwork::Next() {
  if (HasError()) return;
  if (onNetwork_) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    return;
  }
  LetterIterator::Next();
  if (LastError().Code() == Common::kErrFileEnd) {
    TakeError();
    onNetwork_ = true;
  }
}

file_identifier* LinuxMountManager::LetterIteratorWithNetwork::GetIdentifier() {
  if (!onNetwork_ || HasError()) return LetterIterator::GetIdentifier();
  return new (std::nothrow) the_identifier(u"net", nullptr, 0);
}

const char16_t* LinuxMountManager::LetterIteratorWithNetwork::GetName() {
  if (!onNetwork_ || HasError()) return LetterIterator::GetName();
  return u"net";
}

uint32_t LinuxMountManager::LetterIteratorWithNetwork::GetKind() {
  if (!onNetwork_ || HasError()) return LetterIterator::GetKind();
  return DriveKinds::kNetRoot;
}

void LinuxMountManager::SelfIterator::Next() {
  if (!HasError()) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
}

file_identifier* LinuxMountManager::SelfIterator::GetIdentifier() {
  return new (std::nothrow) the_identifier(name_.c_str(), nullptr, 0);
}

const char16_t* LinuxMountManager::SelfIterator::GetDisplayName() {
  return kind_ == DriveKinds::kNetRoot ? u"Computers Near Me" : name_.c_str();
}
