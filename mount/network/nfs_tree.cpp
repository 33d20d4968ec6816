#include "mount/network/nfs_tree.h"

#include <map>
#include <mutex>

#include "common/message_table.h"
#include "common/text.h"
#include "mount/network/smb_tree.h"

namespace NFSHandler {

using Network::BrowseNode;

namespace {

Network::NfsBrowser& Browser() { return Network::TheNfsBrowser(); }

// Allocated and never freed, as is the table below, so both can still be used while static objects
// are destroyed at exit.
std::mutex& TableLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Never emptied while the process runs: every directory of an export keeps
// its object.
std::map<BrowseNode*, ExportInfo*>& Exports() {
  static std::map<BrowseNode*, ExportInfo*>* table = new std::map<BrowseNode*, ExportInfo*>;
  return *table;
}

Common::Error NotFound(uint64_t tag) { return Common::FileError(tag, Common::kErrFileNotFound); }

// '/'-joined onto `base` with "." dropped and ".." taking the part before.
std::u16string Normalised(const std::u16string& path) {
  // With "/" as the base, "vol/./a/../data" becomes "/vol/data", the rooted form in which exports
  // are looked up.
  return Common::ToUtf16(Network::JoinBelow("/", Common::ToUtf8(path)));
}

// Leaves the error on self and returns null on failure; otherwise the result is a new NFSExports
// that the caller owns. Success with a null host is possible in GetHostByName, so it is turned
// into not found here.
rio_dir* HostExports(file_object& self, const std::u16string& name) {
  BrowseNode* host = nullptr;
  const Common::Error e = Browser().GetHostByName(name, host, false);
  if (e.Failed() || !host) {
    self.ReplaceError(e.Failed() ? e : NotFound(COMMON_LINE_TAG));
    return nullptr;
  }
  return new NFSExports(host);
}

}  // namespace

std::size_t ExportObjectCount() {
  std::lock_guard<std::mutex> lock(TableLock());
  return Exports().size();
}

// ---- hosts

rio_dir* NFSHosts::OpenDirectory(const char16_t* name) {
  rio_dir* out = nullptr;
  // True means the name has been dealt with and out is the answer, even when it is null.
  if (SMBHandler::OpenOrdinaryName(*this, name, out, [] { return new NFSHosts; })) return out;
  const std::u16string n = name;
  if (n == u"..") {
    Common::Error e;
    out = SMBHandler::OpenNetworkContainer(e);
    if (!out) ReplaceError(e);
    return out;
  }
  const std::size_t slash = n.find(u'/');
  // For "srv/vol/data" the slash is at 3: "srv" names the host and "vol/data" goes on to its
  // exports. "srv" and "srv/" both stop at the list of exports. The cast holds because HostExports
  // makes nothing but NFSExports.
  NFSExports* exports = static_cast<NFSExports*>(HostExports(*this, n.substr(0, slash)));
  if (!exports) return nullptr;
  if (slash == std::u16string::npos || slash + 1 >= n.size()) return exports;
  std::u16string rest = Normalised(n.substr(slash));
  if (!rest.empty() && rest[0] == u'/') rest.erase(0, 1);
  out = exports->OpenDirectory(rest.c_str());
  // The error has to be taken before the delete, since it belongs to exports.
  if (!out) ReplaceError(exports->TakeError());
  delete exports;
  return out;
}

rio_dir* NFSHosts::OpenDirectoryAt(const i_dir::iterator* entry) {
  BrowseNode* host = Network::NodeOf(entry, Browser());
  if (!host) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return new NFSExports(host);
}

// Goes by the name in the identifier, so a host the browser does not know yet is looked up and
// queried again.
rio_dir* NFSHosts::OpenDirectoryById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  if (!name) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return HostExports(*this, name);
}

rio_dir* NFSHosts::OpenDirectoryPath(const char16_t** path) {
  const std::u16string text = path && *path ? *path : u"";
  const std::size_t slash = text.rfind(u'/');
  if (slash == std::u16string::npos) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  const std::u16string head = text.substr(0, slash + 1);
  if (!SMBHandler::IsTreePath(head)) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  Common::Error e;
  rio_dir* out = SMBHandler::OpenTreePath(head, e);
  if (!out) return ReplaceError(e), nullptr;
  *path += slash + 1;
  return out;
}

i_dir::iterator* NFSHosts::CreateIterator() {
  Common::Error e;
  // Waits for the background search, so a first listing can take as long as that search.
  Network::ShareBrowser::Iterator* it = Browser().HostIterator(nullptr, e);
  return Network::ListOf(*this, Browser(), it, e, Network::kKindHost);
}

// A host that the search did not find can still get an entry: the browser queries it and adds it.
// A null name becomes empty text, which the browser answers with not found.
i_dir::iterator* NFSHosts::GetEntryIterator(const char16_t* name) {
  BrowseNode* host = nullptr;
  const Common::Error e = Browser().GetHostByName(name ? name : u"", host, false);
  return Network::EntryOf(*this, Browser(), e.Failed() ? nullptr : host, e, Network::kKindHost);
}

i_dir::iterator* NFSHosts::GetEntryIteratorById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  if (!name) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return GetEntryIterator(name);
}

i_dir::iterator* NFSHosts::GetSelfIterator() {
  return new Network::self_iterator(u"nfs://", Common::Msg(4423), Network::kKindNetwork);
}

// 0 for another list of hosts, 1 for something below it, be it a list of exports or a directory on
// a mounted export, and 2 for anything else.
uint32_t NFSHosts::CompareLocation(i_dir* other) {
  if (dynamic_cast<NFSHosts*>(other)) return 0;
  if (dynamic_cast<NFSExports*>(other)) return 1;
  auto* mounted = dynamic_cast<Network::ShareDir*>(other);
  return mounted && dynamic_cast<ExportInfo*>(mounted->Mountable()) ? 1 : 2;
}

int32_t NFSHosts::CompareNames(const file_identifier* a, const file_identifier* b) { return Network::CompareNames(a, b, false); }

// ---- exports

NFSExports::NFSExports(BrowseNode* host) : host_(host) {
  std::u16string name;
  Browser().GetName(host, name);
  path_ = u"nfs://" + name + u"/";
}

rio_dir* NFSExports::OpenDirectory(const char16_t* name) {
  rio_dir* out = nullptr;
  // A local copy, so that the callback captures the node and not this object.
  BrowseNode* host = host_;
  if (SMBHandler::OpenOrdinaryName(*this, name, out, [host] { return new NFSExports(host); })) return out;
  const std::u16string n = name;
  if (n == u"..") return new NFSHosts;
  // The first colon parts the export from the path inside it: "vol/data:sub/x" gives export
  // "/vol/data" and inner path "sub/x". Without a colon the whole name must be an export;
  // "vol/data/sub" is not split at a shorter one.
  const std::size_t colon = n.find(u':');
  const std::u16string exportPath = Normalised(n.substr(0, colon));
  BrowseNode* share = nullptr;
  const Common::Error e = Browser().GetShareByName(host_, exportPath, share);
  if (e.Failed() || !share) return ReplaceError(e.Failed() ? e : NotFound(COMMON_LINE_TAG)), nullptr;
  std::u16string inner;
  if (colon != std::u16string::npos) {
    inner = Normalised(n.substr(colon + 1));
    if (!inner.empty() && inner[0] == u'/') inner.erase(0, 1);
  }
  return OpenExport(share, inner);
}

rio_dir* NFSExports::OpenDirectoryAt(const i_dir::iterator* entry) {
  // The const_cast is there because GetName is not a const method. A missing entry or name is
  // looked up as empty text instead of being dereferenced.
  const char16_t* name = entry ? const_cast<i_dir::iterator*>(entry)->GetName() : nullptr;
  BrowseNode* share = nullptr;
  const Common::Error e = Browser().GetShareByName(host_, name ? name : u"", share);
  if (e.Failed() || !share) return ReplaceError(e.Failed() ? e : NotFound(COMMON_LINE_TAG)), nullptr;
  return OpenExport(share, std::u16string());
}

rio_dir* NFSExports::OpenDirectoryById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  BrowseNode* share = nullptr;
  const Common::Error e = Browser().GetShareByName(host_, name ? name : u"", share);
  if (e.Failed() || !share) return ReplaceError(e.Failed() ? e : NotFound(COMMON_LINE_TAG)), nullptr;
  return OpenExport(share, std::u16string());
}

i_dir::iterator* NFSExports::CreateIterator() {
  Common::Error e;
  // Lists the exports the browser already holds for this host; the server is not asked again.
  Network::ShareBrowser::Iterator* it = Browser().ShareIterator(host_, e);
  return Network::ListOf(*this, Browser(), it, e, Network::kKindShare);
}

i_dir::iterator* NFSExports::GetEntryIterator(const char16_t* name) {
  BrowseNode* share = nullptr;
  const Common::Error e = Browser().GetShareByName(host_, name ? name : u"", share);
  return Network::EntryOf(*this, Browser(), e.Failed() ? nullptr : share, e, Network::kKindShare);
}

i_dir::iterator* NFSExports::GetEntryIteratorById(const file_identifier* id) {
  const char16_t* name = Network::IdentifierName(id);
  if (!name) return ReplaceError(NotFound(COMMON_LINE_TAG)), nullptr;
  return GetEntryIterator(name);
}

i_dir::iterator* NFSExports::GetSelfIterator() {
  return Network::EntryOf(*this, Browser(), host_, Common::NoError, Network::kKindHost);
}

// Comparing node pointers is enough because the browser keeps one node per address and never
// replaces it. A directory on an export of this host gives 1; if the share's host cannot be found,
// host stays null and the answer is 2.
uint32_t NFSExports::CompareLocation(i_dir* other) {
  if (auto* exports = dynamic_cast<NFSExports*>(other)) return exports->host_ == host_ ? 0 : 2;
  auto* mounted = dynamic_cast<Network::ShareDir*>(other);
  auto* info = mounted ? dynamic_cast<ExportInfo*>(mounted->Mountable()) : nullptr;
  if (!info) return 2;
  BrowseNode* host = nullptr;
  Browser().GetHostByShare(info->Share(), host);
  return host == host_ ? 1 : 2;
}

int32_t NFSExports::CompareNames(const file_identifier* a, const file_identifier* b) { return Network::CompareNames(a, b, false); }

rio_dir* NFSExports::OpenExport(BrowseNode* share, const std::u16string& innerPath) {
  std::u16string hostName, exportName;
  Common::Error e = Browser().GetName(host_, hostName);
  if (!e.Failed()) e = Browser().GetName(share, exportName);
  if (e.Failed()) return ReplaceError(e), nullptr;
  // Ends in a colon so that an inner path can follow it, the same form that OpenDirectory splits.
  const std::string prefix =
      "nfs://" + Network::EncodeFileName(hostName) + Network::EncodeFileName(exportName) + ":";
  ExportInfo* info = nullptr;
  {
    // Held from the search to the insert, so two threads opening the same export cannot both make
    // a mount object. GetMountPoint takes the host's lock inside this one; code holding a host's
    // lock must therefore not come here.
    std::lock_guard<std::mutex> lock(TableLock());
    auto it = Exports().find(share);
    if (it != Exports().end()) {
      info = it->second;
    } else {
      std::u16string point;
      e = Browser().GetMountPoint(share, point);
      // Nothing has been entered in the table yet, so a later open tries again.
      if (e.Failed()) return ReplaceError(e), nullptr;
      info = new ExportInfo(share, Common::ToUtf8(point));
      Exports()[share] = info;
    }
  }
  auto* root = new Network::ShareDir(info->GetMountPoint(), info, Network::kKindShareDir, prefix);
  if (innerPath.empty()) return root;
  rio_dir* out = root->OpenDirectory(innerPath.c_str());
  if (!out) ReplaceError(root->TakeError());
  // Deleting root leaves info alone: the table keeps it for the directory that is returned.
  delete root;
  return out;
}

// ---- the mount object

ExportInfo::ExportInfo(BrowseNode* share, std::string mountPoint)
    : Network::ShareMountable(std::move(mountPoint), "nfs"), share_(share) {}

// Teardown is called here because in the base destructor virtual calls no longer reach this
// class's Mount and Unmount. The path is cleared after it.
ExportInfo::~ExportInfo() {
  Teardown();
  mountPoint_.clear();
}

// Each success adds one owner in the browser and needs one Unmount to match. The returned path is
// ignored, as it is the directory GetMountPoint already gave to the constructor.
bool ExportInfo::Mount() {
  std::u16string ignored;
  const Common::Error e = Browser().MountShare(share_, std::u16string(), ignored);
  if (e.Failed()) SetError(e);
  return !e.Failed();
}

// Success may mean just that the owner count went down; the export stays mounted while other
// owners remain.
bool ExportInfo::Unmount() {
  const Common::Error e = Browser().UmountShare(share_, std::u16string());
  if (e.Failed()) SetError(e);
  return !e.Failed();
}

rio_dir* ExportInfo::OpenParentDirectory() {
  BrowseNode* host = nullptr;
  const Common::Error e = Browser().GetHostByShare(share_, host);
  if (e.Failed()) return SetError(e), nullptr;
  return new NFSExports(host);
}

i_dir::iterator* ExportInfo::GetRootIterator() {
  Common::Error e;
  i_dir::iterator* it = Network::PositionedIterator(Browser(), share_, Network::kKindShare, e);
  if (!it) SetError(e);
  return it;
}

// ---- the URI

rio_dir* OpenUri(const std::u16string& uri, Common::Error& error) {
  // Null with error untouched means the text is not an nfs URI, as opposed to an open that failed.
  // The scheme must be in lower case.
  if (uri.compare(0, 6, u"nfs://") != 0) return nullptr;
  std::size_t at = 6;
  while (at < uri.size() && uri[at] == u'/') ++at;
  NFSHosts* hosts = new NFSHosts;
  if (at == uri.size()) return hosts;
  rio_dir* out = hosts->OpenDirectory(uri.substr(at).c_str());
  if (!out) error = hosts->TakeError();
  delete hosts;
  return out;
}

}  // namespace NFSHandler
