#include "mount/network/share_routing.h"

#include <memory>

#include "common/text.h"
#include "mount/network/browse_iterators.h"
#include "mount/network/nfs_tree.h"
#include "mount/network/smb_tree.h"

namespace SmbNfs {

using Network::BrowseNode;
using Network::ShareBrowser;

namespace {

Network::SmbBrowser& Smb() { return Network::NetworkBrowser(); }
Network::NfsBrowser& Nfs() { return Network::TheNfsBrowser(); }

bool RoutedToNfs(const BrowseNode* node) { return node && (node->nfs || IsNfsWorkgroup(node)); }
ShareBrowser& Routed(const BrowseNode* node) {
  return RoutedToNfs(node) ? static_cast<ShareBrowser&>(Nfs()) : static_cast<ShareBrowser&>(Smb());
}

Common::Error EndOfList(uint64_t tag) { return Common::FileError(tag, Common::kErrFileEnd); }

class WorkgroupDelegate final : public i_dir::iterator {
 public:
  explicit WorkgroupDelegate(ShareBrowser::Iterator* inner) : inner_(inner), onNfs_(inner->Current() == nullptr) {}
  void Next() override {
    if (HasError()) return;
    if (onNfs_) {
      SetError(EndOfList(COMMON_LINE_TAG));
      return;
    }
    inner_->Next();
    if (!inner_->Current()) onNfs_ = true;
  }
  file_identifier* GetIdentifier() override {
    const char16_t* name = GetName();
    return name ? new Network::NameIdentifier(name) : nullptr;
  }
  const char16_t* GetName() override {
    if (HasError()) return nullptr;
    if (onNfs_) return u"NFS";
    const Common::Error e = Smb().GetName(inner_->Current(), name_);
    if (e.Failed()) {
      SetError(e);
      return nullptr;
    }
    return name_.c_str();
  }
  uint64_t GetSize() override { return 0; }
  uint32_t GetFileType() override { return Network::kKindWorkgroup; }

 private:
  std::unique_ptr<ShareBrowser::Iterator> inner_;
  bool onNfs_;
  std::u16string name_;
};

class ListDelegate final : public i_dir::iterator {
 public:
  ListDelegate(uint32_t kind, ShareBrowser::Iterator* first, ShareBrowser::Iterator* second)
      : kind_(kind), first_(first), second_(second) {
    if (!CurrentNode()) SetError(EndOfList(COMMON_LINE_TAG));
  }
  ~ListDelegate() override {
    second_.reset();
    first_.reset();
  }
  void Next() override {
    if (HasError()) return;
    if (first_ && first_->Current()) {
      first_->Next();
      if (first_->Current() || (second_ && second_->Current())) return;
    } else if (second_ && second_->Current()) {
      second_->Next();
      if (second_->Current()) return;
    }
    SetError(EndOfList(COMMON_LINE_TAG));
  }
  file_identifier* GetIdentifier() override {
    const char16_t* name = GetName();
    return name ? new Network::NameIdentifier(name) : nullptr;
  }
  const char16_t* GetName() override {
    if (HasError()) return nullptr;
    BrowseNode* node = CurrentNode();
    if (!node) return nullptr;
    std::u16string name;
    const Common::Error e = Routed(node).GetName(node, name);
    if (e.Failed()) {
      SetError(e);
      return nullptr;
    }
    if (node->nfs && kind_ == Network::kKindShare) {
      const std::u16string shown = ExportDisplayPath(name);
      if (!shown.empty()) name = shown;
    }
    name_ = name;
    return name_.c_str();
  }
  uint64_t GetSize() override { return 0; }
  uint32_t GetFileType() override { return kind_; }
  BrowseNode* CurrentNode() {
    if (first_ && first_->Current()) return first_->Current();
    return second_ ? second_->Current() : nullptr;
  }

 private:
  uint32_t kind_;
  std::unique_ptr<ShareBrowser::Iterator> first_;
  std::unique_ptr<ShareBrowser::Iterator> second_;
  std::u16string name_;
};

// One level of the network branch, listed by the routing functions.
class RouteDir final : public Network::ronly_dir {
 public:
  RouteDir(uint32_t level, BrowseNode* node, std::u16string path)
      : level_(level), node_(node), path_(std::move(path)) {}
  ~RouteDir() override {
    if (IsNfsWorkgroup(node_)) delete node_;
  }
  rio_dir* OpenDirectory(const char16_t* name) override {
    const std::u16string n = name ? name : u"";
    if (n.empty() || n == u".") return Reopen();
    std::u16string target;
    if (level_ == Network::kKindNetwork) target = u"net\\" + n;
    else if (level_ == Network::kKindWorkgroup) target = u"\\\\" + n + u"\\";
    else target = path_ + n + u"\\";
    Common::Error e;
    rio_dir* out = OpenNetworkPath(target, e);
    if (!out) ReplaceError(e);
    return out;
  }
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override {
    const char16_t* name = entry ? const_cast<i_dir::iterator*>(entry)->GetName() : nullptr;
    if (!name) return ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound)), nullptr;
    return OpenDirectory(name);
  }
  rio_dir* OpenDirectoryById(const file_identifier* id) override {
    const char16_t* name = Network::IdentifierName(id);
    if (!name) return ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound)), nullptr;
    return OpenDirectory(name);
  }
  i_dir::iterator* CreateIterator() override {
    Common::Error e;
    i_dir::iterator* it = level_ == Network::kKindNetwork     ? CreateWorkgroupIterator(e)
                          : level_ == Network::kKindWorkgroup ? CreateHostIterator(node_, e)
                                                              : CreateShareIterator(node_, e);
    if (e.Failed()) {
      ReplaceError(e);
      if (!it) return nullptr;
    }
    return it;
  }
  i_dir::iterator* GetEntryIterator(const char16_t*) override {
    return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr;
  }
  i_dir::iterator* GetEntryIteratorById(const file_identifier*) override {
    return i_dir::RecordNotSupported(COMMON_LINE_TAG), nullptr;
  }
  i_dir::iterator* GetSelfIterator() override {
    return new Network::self_iterator(path_, std::u16string(), level_);
  }
  const char16_t* GetPath() override { return path_.c_str(); }
  uint32_t CompareLocation(i_dir* other) override { return other == this ? 0 : 2; }
  int32_t CompareNames(const file_identifier* a, const file_identifier* b) override { return CompareIdentifiers(a, b); }
  uint32_t GetFileType() override { return level_; }

 private:
  rio_dir* Reopen() {
    Common::Error e;
    rio_dir* out = OpenNetworkPath(path_, e);
    if (!out) ReplaceError(e);
    return out;
  }
  uint32_t level_;
  BrowseNode* node_;
  std::u16string path_;
};

Common::Error NotFound(uint64_t tag) { return Common::FileError(tag, Common::kErrFileNotFound); }

// Names reach the browsers as they are: nothing that is no name at all.
bool AcceptableName(const std::u16string& name) {
  if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

bool IsNfsWorkgroup(const BrowseNode* node) { return node && !node->nfs && node->name == u"NFS"; }

std::u16string ExportDisplayPath(const std::u16string& path) {
  if (path.size() <= 1) return std::u16string();
  std::u16string out = path.substr(1);
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  return out;
}

std::u16string ExportPathFromDisplay(const std::u16string& display) {
  std::u16string out = u"/" + display;
  for (char16_t& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

void ClassifyPath(const std::u16string& path, std::u16string& share, uint32_t& kind) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] == u'\\') at.push_back(i);
  share.clear();
  if (at.size() >= 4) share = path.substr(at[2] + 1, at[3] - at[2] - 1);
  if (at.size() == 3) kind = Network::kKindHost;
  else if (at.size() == 4) kind = Network::kKindShare;
  else if (at.size() > 4) kind = Network::kKindShareDir;
}

i_dir::iterator* CreateWorkgroupIterator(Common::Error& error) {
  Common::Error e;
  ShareBrowser::Iterator* it = Smb().WorkgroupIterator(e);
  if (e.Failed()) {
    delete it;
    error = e;
    return nullptr;
  }
  return new WorkgroupDelegate(it);
}

i_dir::iterator* CreateHostIterator(BrowseNode* workgroup, Common::Error& error) {
  Common::Error e;
  ShareBrowser::Iterator* it = Routed(workgroup).HostIterator(IsNfsWorkgroup(workgroup) ? nullptr : workgroup, e);
  if (e.Failed()) {
    delete it;
    error = e;
    return nullptr;
  }
  return new ListDelegate(Network::kKindHost, it, nullptr);
}

i_dir::iterator* CreateShareIterator(BrowseNode* host, Common::Error& error) {
  if (RoutedToNfs(host)) {
    Common::Error e;
    ShareBrowser::Iterator* it = Nfs().ShareIterator(host, e);
    if (e.Failed()) {
      delete it;
      error = e;
      return nullptr;
    }
    return new ListDelegate(Network::kKindShare, it, nullptr);
  }
  Common::Error smbError;
  std::unique_ptr<ShareBrowser::Iterator> smb(Smb().ShareIterator(host, smbError));
  if (smbError.Code() == Common::kErrAccessDenied) {
    error = smbError;
    return nullptr;
  }
  std::u16string name;
  Smb().GetName(host, name);
  BrowseNode* nfsHost = name.empty() ? nullptr : Nfs().ResolveHost(name, nullptr);
  if (!nfsHost) {
    if (smbError.Failed()) {
      error = smbError;
      return nullptr;
    }
    return new ListDelegate(Network::kKindShare, smb.release(), nullptr);
  }
  Common::Error nfsError;
  std::unique_ptr<ShareBrowser::Iterator> nfs(Nfs().ShareIterator(nfsHost, nfsError));
  if (smbError.Failed()) {
    error = smbError;
    if (nfsError.Failed()) return nullptr;
    return new ListDelegate(Network::kKindShare, nfs.release(), nullptr);
  }
  if (nfsError.Failed()) return new ListDelegate(Network::kKindShare, smb.release(), nullptr);
  return new ListDelegate(Network::kKindShare, smb.release(), nfs.release());
}

BrowseNode* ResolveHost(const std::u16string& name, BrowseNode* group) {
  if (group) return Routed(group).ResolveHost(name, IsNfsWorkgroup(group) ? nullptr : group);
  if (BrowseNode* smb = Smb().ResolveHost(name, nullptr)) return smb;
  return Nfs().ResolveHost(name, nullptr);
}

BrowseNode* FindWorkgroup(const std::u16string& name) {
  if (name == u"NFS") return new BrowseNode(u"NFS", false);
  return Smb().FindWorkgroup(name);
}

BrowseNode* GetParent(BrowseNode* node) {
  if (RoutedToNfs(node)) return new BrowseNode(u"NFS", false);
  return Smb().GetWorkgroup(node);
}

void GetNodeName(Common::Error& error, BrowseNode* node, std::u16string& name) {
  const Common::Error e = (node && node->nfs ? static_cast<ShareBrowser&>(Nfs()) : Smb()).GetName(node, name);
  if (e.Failed()) error = e;
}

BrowseNode* FindShare(BrowseNode* host, const std::u16string& name, Common::Error& error) {
  if (RoutedToNfs(host)) return Nfs().FindShare(host, ExportPathFromDisplay(name), error);
  return Smb().FindShare(host, name, error);
}

void MountShare(Common::Error& error, BrowseNode* host, const std::u16string& share, std::u16string& mountPoint) {
  if (!RoutedToNfs(host)) {
    const Common::Error e = Smb().MountShare(host, share, mountPoint);
    if (e.Failed()) error = e;
    return;
  }
  Common::Error dropped;
  BrowseNode* node = FindShare(host, share, dropped);
  const Common::Error e = Nfs().MountShare(node, share, mountPoint);
  if (e.Failed()) error = e;
}

void GetNfsExports(Common::Error& error, BrowseNode* node, std::vector<std::u16string>& exports) {
  if (!node || !node->nfs) {
    error = NotFound(COMMON_LINE_TAG);
    return;
  }
  const Common::Error e = Nfs().GetNfsSharesByHost(node, exports);
  if (e.Failed()) error = e;
}

int GetHostLabel(BrowseNode* node, std::u16string& text) {
  if (RoutedToNfs(node)) return 0;
  Smb().GetLabel(node, text);
  return 1;
}

int GetShareLabel(BrowseNode* node, std::u16string& text) {
  if (RoutedToNfs(node)) return 0;
  Smb().GetShareLabel(node, text);
  return 1;
}

bool GetLoginUser(std::u16string& user, BrowseNode* node) {
  if (RoutedToNfs(node)) return false;
  Network::Credentials c;
  if (!Smb().GetCredentials(node, c) && !Smb().GetDefaultCredentials(c)) return false;
  user = c.user;
  return true;
}

int32_t CompareIdentifiers(const file_identifier* first, const file_identifier* second) {
  return Network::CompareNames(first, second, true);
}

void ParsePath(const std::u16string& path, std::u16string& share, BrowseNode*& host, uint32_t& kind,
               BrowseNode*& group) {
  share.clear();
  std::size_t hostEnd = path.find(u'\\', 3);
  if (!host) {
    const std::u16string name = path.size() > 2 ? path.substr(2, hostEnd == std::u16string::npos ? std::u16string::npos : hostEnd - 2) : std::u16string();
    host = AcceptableName(name) ? ResolveHost(name, group) : nullptr;
    if (!host) {
      ClassifyPath(path, share, kind);
      return;
    }
    group = GetParent(host);
  }
  BrowseNode* candidate = host;
  if (!RoutedToNfs(host)) {
    const bool continues = hostEnd != std::u16string::npos && hostEnd + 1 < path.size();
    if (continues) {
      std::u16string name;
      Smb().GetName(host, name);
      BrowseNode* nfsHost = Nfs().ResolveHost(name, nullptr);
      if (!nfsHost) {
        ClassifyPath(path, share, kind);
        return;
      }
      candidate = nfsHost;
    }
  }
  if (hostEnd != std::u16string::npos && RoutedToNfs(candidate)) {
    std::u16string rest = path.substr(hostEnd + 1);
    if (!rest.empty() && rest.back() == u'\\') rest.pop_back();
    std::vector<std::u16string> exports;
    Common::Error ignored;
    GetNfsExports(ignored, candidate, exports);
    for (const std::u16string& e : exports) {
      const std::u16string shown = ExportDisplayPath(e);
      if (shown == rest) {
        share = rest;
        kind = Network::kKindShare;
        host = candidate;
        return;
      }
    }
    for (const std::u16string& e : exports) {
      const std::u16string shown = ExportDisplayPath(e);
      if (!shown.empty() && rest.size() > shown.size() && rest.compare(0, shown.size(), shown) == 0 &&
          rest[shown.size()] == u'\\') {
        share = shown;
        kind = Network::kKindShareDir;
        host = candidate;
        return;
      }
    }
  }
  if (share.empty()) ClassifyPath(path, share, kind);
}

void SetSmbLoginCallback(Network::SmbBrowser::LoginCallback callback) { Smb().SetLoginCallback(callback); }
void SetSmbChangeCallback(Network::SmbBrowser::ChangeCallback callback) { Smb().SetChangeCallback(callback); }

rio_dir* OpenNetworkPath(const std::u16string& path, Common::Error& error) {
  for (char16_t c : path)
    if (c < 0x20 || c == 0x7F) {
      error = NotFound(COMMON_LINE_TAG);
      return nullptr;
    }
  std::u16string lowered = path;
  Common::ToLower(lowered);
  if (lowered == u"net" || lowered == u"net\\") return new RouteDir(Network::kKindNetwork, nullptr, u"net\\");
  if (lowered.compare(0, 4, u"net\\") == 0) {
    std::u16string name = path.substr(4);
    if (!name.empty() && name.back() == u'\\') name.pop_back();
    BrowseNode* wg = AcceptableName(name) ? FindWorkgroup(name) : nullptr;
    if (!wg) {
      error = NotFound(COMMON_LINE_TAG);
      return nullptr;
    }
    return new RouteDir(Network::kKindWorkgroup, wg, u"net\\" + name + u"\\");
  }
  if (path.compare(0, 2, u"\\\\") != 0) {
    error = NotFound(COMMON_LINE_TAG);
    return nullptr;
  }
  std::u16string full = path;
  if (full.back() != u'\\') full.push_back(u'\\');
  std::u16string share;
  BrowseNode* host = nullptr;
  BrowseNode* group = nullptr;
  uint32_t kind = 0;
  ParsePath(full, share, host, kind, group);
  if (IsNfsWorkgroup(group)) delete group;
  if (!host) {
    error = NotFound(COMMON_LINE_TAG);
    return nullptr;
  }
  const std::size_t hostEnd = full.find(u'\\', 3);
  if (kind == Network::kKindHost) {
    return new RouteDir(Network::kKindHost, host, full.substr(0, hostEnd + 1));
  }
  std::u16string inner;
  if (RoutedToNfs(host)) {
    // What follows the export's display form is the path inside it.
    const std::size_t after = hostEnd + 1 + share.size();
    inner = after < full.size() ? full.substr(after) : std::u16string();
    for (char16_t& c : inner)
      if (c == u'\\') c = u'/';
    Common::Error e;
    BrowseNode* node = FindShare(host, share, e);
    if (!node) {
      error = e.Failed() ? e : NotFound(COMMON_LINE_TAG);
      return nullptr;
    }
    NFSHandler::NFSExports exports(host);
    std::u16string cleaned = Common::ToUtf16(Network::JoinBelow("/", Common::ToUtf8(inner)));
    cleaned.erase(0, 1);
    rio_dir* out = exports.OpenExport(node, cleaned);
    if (!out) error = exports.TakeError();
    return out;
  }
  std::u16string rest = full.substr(hostEnd + 1);
  rest.pop_back();
  for (char16_t& c : rest)
    if (c == u'\\') c = u'/';
  if (!AcceptableName(share)) {
    error = NotFound(COMMON_LINE_TAG);
    return nullptr;
  }
  SMBHandler::SMBShares shares(host);
  rio_dir* out = shares.OpenDirectory(rest.c_str());
  if (!out) error = shares.TakeError();
  return out;
}

}  // namespace SmbNfs
