#include "mount/network/smb_tree.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "common/message_table.h"
#include "common/text.h"
#include "mount/network/nfs_tree.h"
#include "mount/network/smb_mounts.h"

namespace SMBHandler {

using Network::BrowseNode;
using Network::NetworkBrowser;

namespace {

std::recursive_mutex& HandlerLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

std::set<SMBWorkgroups*>& Registrations() {
  static std::set<SMBWorkgroups*>* set = new std::set<SMBWorkgroups*>;
  return *set;
}

// Workgroup lists alive now, so a notice never reaches a destroyed one.
std::set<SMBWorkgroups*>& Alive() {
  static std::set<SMBWorkgroups*>* set = new std::set<SMBWorkgroups*>;
  return *set;
}

std::atomic<TreeOpener> g_treeOpener{nullptr};
std::atomic<ContainerOpener> g_containerOpener{nullptr};
std::atomic<void (*)()> g_changeListener{nullptr};

Common::Error NotFound(uint64_t tag) { return Common::FileError(tag, Common::kErrFileNotFound); }

bool StartsWith(const std::u16string& text, const char16_t* prefix) {
  return text.compare(0, std::char_traits<char16_t>::length(prefix), prefix) == 0;
}

struct CallbacksRegistered {
  CallbacksRegistered() {
    NetworkBrowser().SetChangeCallback(OnBrowserChange);
    NetworkBrowser().SetLoginCallback(OnLoginRequest);
  }
};

void EnsureCallbacks() { static CallbacksRegistered once; }

}  // namespace

void EnsureBrowserCallbacks() { EnsureCallbacks(); }
void SetChangeListener(void (*listener)()) { g_changeListener.store(listener); }

void SetTreeOpener(TreeOpener opener) { g_treeOpener.store(opener); }
void SetNetworkContainerOpener(ContainerOpener opener) { g_containerOpener.store(opener); }

bool IsTreePath(const std::u16string& path) {
  return StartsWith(path, u"/") || StartsWith(path, u"smb://") || StartsWith(path, u"nfs://");
}

rio_dir* OpenTreePath(const std::u16string& path, Common::Error& error) {
  if (StartsWith(path, u"smb://")) return OpenUri(path, error);
  if (StartsWith(path, u"nfs://")) return NFSHandler::OpenUri(path, error);
  if (TreeOpener opener = g_treeOpener.load()) return opener(path, error);
  error = NotFound(COMMON_LINE_TAG);
  return nullptr;
}

rio_dir* OpenNetworkContainer(Common::Error& error) {
  if (ContainerOpener opener = g_containerOpener.load()) return opener(error);
  error = NotFound(COMMON_LINE_TAG);
  return nullptr;
}

// ---- workgroups

SMBWorkgroups::SMBWorkgroups() {
  EnsureCallbacks();
  std::lock_guard<std::recursive_mutex> lock(HandlerLock());
  Alive().insert(this);
}

SMBWorkgroups::~SMBWorkgroups() {
  std::lock_guard<std::recursive_mutex> lock(HandlerLock());
  Registrations().erase(this);
  Alive().erase(this);
  if (listener_) listener_->Release();
}

rio_dir* SMBWorkgroups::OpenDirectory(const char16_t* name) {
  rio_dir* out = nullptr;
  if (OpenOrdinaryName(*this, name, out, [] { return new SMBWorkgroups; })) return out;
  if (std::u16string(name) == u"..") {
    Common::Error e;
    out = OpenNetworkContainer(e);
    if (!out) ReplaceError(e);
    return out;
  }
  BrowseNode* wg = NetworkBrowser().FindWorkgroup(name);
  if (!wg) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return new SMBHosts(wg);
}

rio_dir* SMBWorkgroups::OpenDirectoryAt(const i_dir::iterator* entry) {
  BrowseNode* wg = Network::NodeOf(entry, NetworkBrowser());
  if (!wg) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return new SMBHosts(wg);
}

rio_dir* SMBWorkgroups::OpenDirectoryById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  BrowseNode* wg = name ? NetworkBrowser().FindWorkgroup(name) : nullptr;
  if (!wg) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return new SMBHosts(wg);
}

rio_dir* SMBWorkgroups::OpenDirectoryPath(const char16_t** path) {
  const std::u16string text = path && *path ? *path : u"";
  const std::size_t slash = text.rfind(u'/');
  if (slash == std::u16string::npos) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  const std::u16string head = text.substr(0, slash + 1);
  if (!IsTreePath(head)) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  Common::Error e;
  rio_dir* out = OpenTreePath(head, e);
  if (!out) {
    ReplaceError(e);
    return nullptr;
  }
  *path += slash + 1;
  return out;
}

i_dir::iterator* SMBWorkgroups::CreateIterator() {
  Common::Error e;
  Network::ShareBrowser::Iterator* it = NetworkBrowser().WorkgroupIterator(e);
  return Network::ListOf(*this, NetworkBrowser(), it, e, Network::kKindWorkgroup);
}

i_dir::iterator* SMBWorkgroups::GetEntryIterator(const char16_t* name) {
  BrowseNode* wg = name ? NetworkBrowser().FindWorkgroup(name) : nullptr;
  return Network::EntryOf(*this, NetworkBrowser(), wg, Common::NoError, Network::kKindWorkgroup);
}

i_dir::iterator* SMBWorkgroups::GetEntryIteratorById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  if (!name) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return GetEntryIterator(name);
}

i_dir::iterator* SMBWorkgroups::GetSelfIterator() {
  return new Network::self_iterator(u"smb://", Common::Msg(5588), Network::kKindNetwork);
}

uint32_t SMBWorkgroups::CompareLocation(i_dir* other) {
  if (dynamic_cast<SMBWorkgroups*>(other)) return 0;
  if (dynamic_cast<SMBHosts*>(other) || dynamic_cast<SMBShares*>(other)) return 1;
  auto* mounted = dynamic_cast<Network::ShareDir*>(other);
  if (mounted && dynamic_cast<SMBMount*>(mounted->Mountable())) return 1;
  return 2;
}

int32_t SMBWorkgroups::CompareNames(const file_identifier* a, const file_identifier* b) { return Network::CompareNames(a, b, true); }

void SMBWorkgroups::Control(void* request) {
  uint32_t code = 0;
  std::memcpy(&code, request, sizeof code);
  if (code != ControlCode('S', 'P', 'W', 'D')) return ronly_dir::Control(request);
  const Common::Error e = SetPassword(static_cast<SetPasswordRequest*>(request));
  if (e.Failed()) ReplaceError(e);
}

void SMBWorkgroups::EnableNotification(i_dir::notification* listener) {
  std::lock_guard<std::recursive_mutex> lock(HandlerLock());
  if (listener) listener->AddRef();
  if (listener_) listener_->Release();
  listener_ = listener;
  if (listener_)
    Registrations().insert(this);
  else
    Registrations().erase(this);
}

void SMBWorkgroups::RearmNotification() {
  std::lock_guard<std::recursive_mutex> lock(HandlerLock());
  if (listener_) Registrations().insert(this);
}

void OnBrowserChange() {
  std::set<SMBWorkgroups*> copy;
  {
    std::lock_guard<std::recursive_mutex> lock(HandlerLock());
    copy.swap(Registrations());
  }
  for (SMBWorkgroups* dir : copy) {
    // Told under the lock, so that neither the list nor its listener can
    // go while the notice runs; the lock is recursive, so the listener may
    // arm again from inside.
    std::lock_guard<std::recursive_mutex> lock(HandlerLock());
    if (!Alive().count(dir) || !dir->listener_) continue;
    SMBWorkgroups fresh;
    dir->listener_->OnChange(fresh);
  }
  if (void (*listener)() = g_changeListener.load()) listener();
}

// ---- hosts

rio_dir* SMBHosts::OpenDirectory(const char16_t* name) {
  rio_dir* out = nullptr;
  BrowseNode* wg = workgroup_;
  if (OpenOrdinaryName(*this, name, out, [wg] { return new SMBHosts(wg); })) return out;
  if (std::u16string(name) == u"..") return new SMBWorkgroups;
  BrowseNode* host = NetworkBrowser().ResolveHost(name, workgroup_);
  if (!host) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return new SMBShares(host);
}

rio_dir* SMBHosts::OpenDirectoryAt(const i_dir::iterator* entry) {
  BrowseNode* host = Network::NodeOf(entry, NetworkBrowser());
  if (!host) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return new SMBShares(host);
}

rio_dir* SMBHosts::OpenDirectoryById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  BrowseNode* host = name ? NetworkBrowser().ResolveHost(name, workgroup_) : nullptr;
  if (!host) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return new SMBShares(host);
}

i_dir::iterator* SMBHosts::CreateIterator() {
  Common::Error e;
  Network::ShareBrowser::Iterator* it = NetworkBrowser().HostIterator(workgroup_, e);
  return Network::ListOf(*this, NetworkBrowser(), it, e, Network::kKindHost);
}

i_dir::iterator* SMBHosts::GetEntryIterator(const char16_t* name) {
  BrowseNode* host = name ? NetworkBrowser().ResolveHost(name, workgroup_) : nullptr;
  return Network::EntryOf(*this, NetworkBrowser(), host, Common::NoError, Network::kKindHost);
}

i_dir::iterator* SMBHosts::GetEntryIteratorById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  if (!name) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return GetEntryIterator(name);
}

i_dir::iterator* SMBHosts::GetSelfIterator() {
  return Network::EntryOf(*this, NetworkBrowser(), workgroup_, Common::NoError, Network::kKindWorkgroup);
}

uint32_t SMBHosts::CompareLocation(i_dir* other) {
  if (auto* hosts = dynamic_cast<SMBHosts*>(other)) return hosts->workgroup_ == workgroup_ ? 0 : 2;
  if (auto* shares = dynamic_cast<SMBShares*>(other))
    return NetworkBrowser().GetWorkgroup(shares->Host()) == workgroup_ ? 1 : 2;
  auto* mounted = dynamic_cast<Network::ShareDir*>(other);
  auto* smb = mounted ? dynamic_cast<SMBMount*>(mounted->Mountable()) : nullptr;
  if (smb && NetworkBrowser().GetWorkgroup(smb->Host()) == workgroup_) return 1;
  return 2;
}

int32_t SMBHosts::CompareNames(const file_identifier* a, const file_identifier* b) { return Network::CompareNames(a, b, true); }

void SMBHosts::EnableNotification(i_dir::notification*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }

// ---- shares

SMBShares::SMBShares(BrowseNode* host) : host_(host) {
  std::u16string name;
  NetworkBrowser().GetName(host, name);
  path_ = u"smb://" + name + u"/";
}

rio_dir* SMBShares::OpenDirectory(const char16_t* name) {
  rio_dir* out = nullptr;
  BrowseNode* host = host_;
  if (OpenOrdinaryName(*this, name, out, [host] { return new SMBShares(host); })) return out;
  const std::u16string n = name;
  if (n == u"..") return new SMBHosts(NetworkBrowser().GetWorkgroup(host_));
  const std::size_t slash = n.find(u'/');
  const std::u16string shareName = n.substr(0, slash);
  Common::Error e;
  BrowseNode* share = NetworkBrowser().FindShare(host_, shareName, e);
  if (!share) {
    ReplaceError(e.Failed() ? e : NotFound(COMMON_LINE_TAG));
    return nullptr;
  }
  return OpenShare(share, slash == std::u16string::npos ? std::u16string() : n.substr(slash));
}

rio_dir* SMBShares::OpenDirectoryAt(const i_dir::iterator* entry) {
  BrowseNode* share = Network::NodeOf(entry, NetworkBrowser());
  if (!share) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return OpenShare(share, std::u16string());
}

rio_dir* SMBShares::OpenDirectoryById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  if (!name) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  Common::Error e;
  BrowseNode* share = NetworkBrowser().FindShare(host_, name, e);
  if (!share) return ReplaceError(e.Failed() ? e : NotFound(COMMON_LINE_TAG)), nullptr;
  return OpenShare(share, std::u16string());
}

i_dir::iterator* SMBShares::CreateIterator() {
  Common::Error e;
  Network::ShareBrowser::Iterator* it = NetworkBrowser().ShareIterator(host_, e);
  return Network::ListOf(*this, NetworkBrowser(), it, e, Network::kKindShare);
}

i_dir::iterator* SMBShares::GetEntryIterator(const char16_t* name) {
  Common::Error e;
  BrowseNode* share = NetworkBrowser().FindShare(host_, name ? name : u"", e);
  return Network::EntryOf(*this, NetworkBrowser(), share, e, Network::kKindShare);
}

i_dir::iterator* SMBShares::GetEntryIteratorById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  if (!name) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return GetEntryIterator(name);
}

i_dir::iterator* SMBShares::GetSelfIterator() {
  return Network::EntryOf(*this, NetworkBrowser(), host_, Common::NoError, Network::kKindHost);
}

uint32_t SMBShares::CompareLocation(i_dir* other) {
  if (auto* shares = dynamic_cast<SMBShares*>(other)) return shares->host_ == host_ ? 0 : 2;
  auto* mounted = dynamic_cast<Network::ShareDir*>(other);
  auto* smb = mounted ? dynamic_cast<SMBMount*>(mounted->Mountable()) : nullptr;
  return smb && smb->Host() == host_ ? 1 : 2;
}

int32_t SMBShares::CompareNames(const file_identifier* a, const file_identifier* b) { return Network::CompareNames(a, b, true); }

void SMBShares::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  std::u16string label;
  NetworkBrowser().GetLabel(host_, label);
  const std::size_t n = std::min<std::size_t>(label.size(), size - 1);
  std::memcpy(buffer, label.data(), n * sizeof(char16_t));
  buffer[n] = 0;
}

void SMBShares::Control(void* request) {
  uint32_t code = 0;
  std::memcpy(&code, request, sizeof code);
  if (code != ControlCode('S', 'P', 'W', 'D')) return ronly_dir::Control(request);
  // Stored for this list's host, then the host listed once with them; the
  // request itself answers no error.
  if (ApplySetPassword(static_cast<SetPasswordRequest*>(request), host_)) {
    Common::Error ignored;
    delete NetworkBrowser().ShareIterator(host_, ignored);
  }
}

// ---- the URI

rio_dir* OpenUri(const std::u16string& uri, Common::Error& error) {
  if (!StartsWith(uri, u"smb://")) return nullptr;
  std::size_t at = 6;
  while (at < uri.size() && uri[at] == u'/') ++at;
  if (at == uri.size()) return new SMBWorkgroups;
  const std::size_t slash = uri.find(u'/', at);
  std::u16string host = uri.substr(at, slash == std::u16string::npos ? std::u16string::npos : slash - at);
  bool withUser = false;
  Network::Credentials credentials;
  const std::size_t atSign = host.find(u'@');
  if (atSign != std::u16string::npos) {
    const std::u16string info = host.substr(0, atSign);
    const std::size_t colon = info.find(u':');
    credentials.user = info.substr(0, colon);
    if (colon != std::u16string::npos) credentials.password = info.substr(colon + 1);
    host.erase(0, atSign + 1);
    withUser = true;
  }
  Common::ToUpper(host);
  BrowseNode* node = host.empty() ? nullptr : NetworkBrowser().ResolveHost(host, nullptr);
  // Credentials go to the host they were given for, and nowhere else.
  if (withUser && node) StoreCredentials(credentials, node);
  if (!node) {
    error = NotFound(COMMON_LINE_TAG);
    return nullptr;
  }
  SMBShares* shares = new SMBShares(node);
  if (shares->HasError()) {
    error = shares->TakeError();
    delete shares;
    return nullptr;
  }
  if (slash == std::u16string::npos) return shares;
  std::size_t rest = slash;
  while (rest < uri.size() && uri[rest] == u'/') ++rest;
  if (rest == uri.size()) return shares;
  rio_dir* out = shares->OpenDirectory(uri.substr(rest).c_str());
  if (!out) error = shares->TakeError();
  delete shares;
  return out;
}

Common::Error SetPassword(const SetPasswordRequest* request) {
  const Common::Error refused = Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  if (!request || !request->user || !request->password) return refused;
  BrowseNode* host = nullptr;
  std::u16string rest;
  const std::u16string path = request->path ? request->path : u"";
  if (StartsWith(path, u"smb://")) {
    const std::size_t end = path.find(u'/', 6);
    std::u16string name = path.substr(6, end == std::u16string::npos ? std::u16string::npos : end - 6);
    const std::size_t atSign = name.find(u'@');
    if (atSign != std::u16string::npos) name.erase(0, atSign + 1);
    if (end != std::u16string::npos) rest = path.substr(end + 1);
    host = name.empty() ? nullptr : NetworkBrowser().ResolveHost(name, nullptr);
    // A host nobody knows gets nothing: never everybody's credentials.
    if (!host) return refused;
  }
  if (!ApplySetPassword(request, host)) return refused;
  if (!host || rest.empty()) return Common::NoError;
  // The share (and path) named after the host, opened once to check them.
  SMBShares shares(host);
  std::unique_ptr<rio_dir> opened(shares.OpenDirectory(rest.c_str()));
  return opened ? Common::NoError : shares.TakeError();
}

}  // namespace SMBHandler
