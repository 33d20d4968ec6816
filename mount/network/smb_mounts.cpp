#include "mount/network/smb_mounts.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "common/text.h"

namespace SMBHandler {

using Network::BrowseNode;
using Network::NetworkBrowser;

namespace {

std::recursive_mutex& MountLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

std::map<BrowseNode*, SMBMount*>& Mounts() {
  static std::map<BrowseNode*, SMBMount*>* table = new std::map<BrowseNode*, SMBMount*>;
  return *table;
}

// At unload every share still mounted is unmounted; the browser's mount
// directories stay for the browser.
struct Unload {
  ~Unload() {
    DestroyMounts();
  }
} g_unload;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

}  // namespace

SMBMount::SMBMount(BrowseNode* host, std::u16string share, std::string mountPoint)
    : Network::ShareMountable(std::move(mountPoint), "cifs"),
      host_(host),
      share_(std::move(share)),
      directIo_(std::getenv("NOCIFSDIRECTIO") ? -1 : 0) {}

SMBMount::~SMBMount() {
  Teardown();
  // The browser's mount directory stays for the browser.
  mountPoint_.clear();
}

bool SMBMount::Mount() {
  std::u16string ignored;
  const Common::Error e = NetworkBrowser().MountShare(host_, share_, ignored);
  if (e.Failed()) SetError(e);
  return !e.Failed();
}

bool SMBMount::Unmount() {
  const Common::Error e = NetworkBrowser().UmountShare(host_, share_);
  if (e.Failed()) SetError(e);
  return !e.Failed();
}

std::string SMBMount::GetMountPoint() {
  const std::string current = NetworkBrowser().FindMount(host_, share_);
  if (!current.empty()) mountPoint_ = current;
  return mountPoint_;
}

rio_dir* SMBMount::OpenParentDirectory() { return new SMBShares(host_); }

i_dir::iterator* SMBMount::GetRootIterator() {
  Common::Error e;
  BrowseNode* share = NetworkBrowser().FindShare(host_, share_, e);
  i_dir::iterator* it = share ? Network::PositionedIterator(NetworkBrowser(), share, Network::kKindShare, e) : nullptr;
  if (!it) SetError(e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
  return it;
}

void SMBMount::Control(void* request) {
  uint32_t code = 0;
  std::memcpy(&code, request, sizeof code);
  if (code == ControlCode('S', 'P', 'W', 'D')) {
    if (!ApplySetPassword(static_cast<SetPasswordRequest*>(request), host_))
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return;
  }
  if (code == ControlCode('L', 'G', 'N', 'I')) {
    if (!AnswerLoginInfo(static_cast<LoginInfoRequest*>(request), host_))
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
    return;
  }
  Network::ShareMountable::Control(request);
}

void SMBDir::Control(void* request) {
  uint32_t code = 0;
  std::memcpy(&code, request, sizeof code);
  if (code == ControlCode('S', 'P', 'W', 'D') || code == ControlCode('L', 'G', 'N', 'I')) {
    Mountable()->Control(request);
    const Common::Error e = Mountable()->TakeError();
    if (e.Failed()) ReplaceError(e);
    return;
  }
  Network::ShareDir::Control(request);
}

rio_dir* SMBShares::OpenShare(BrowseNode* share, const std::u16string& innerPath) {
  std::u16string shareName;
  NetworkBrowser().GetName(share, shareName);
  SMBMount* mount = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(MountLock());
    auto it = Mounts().find(share);
    if (it != Mounts().end()) {
      mount = it->second;
    } else {
      std::u16string point;
      const Common::Error e = NetworkBrowser().GetMountPoint(share, point);
      if (e.Failed()) {
        ReplaceError(e);
        return nullptr;
      }
      mount = new SMBMount(host_, shareName, Narrow(point));
      Mounts()[share] = mount;
    }
  }
  const std::string inner = innerPath == u"/" ? std::string() : Network::EncodeFileName(innerPath);
  // ".." inside the path never leads out of the share.
  const std::string local = Network::JoinBelow(mount->GetMountPoint(), inner);
  std::string prefix = Network::EncodeFileName(path_) + Network::EncodeFileName(shareName);
  return new SMBDir(local, mount, Network::kKindShareDir, prefix);
}

bool StoreCredentials(const Network::Credentials& credentials, BrowseNode* host) {
  return host ? NetworkBrowser().SetCredentials(host, credentials) : NetworkBrowser().SetDefaultCredentials(credentials);
}

bool LoadCredentials(Network::Credentials& out, BrowseNode* host, bool fallBack) {
  if (host && NetworkBrowser().GetCredentials(host, out)) return true;
  return fallBack && NetworkBrowser().GetDefaultCredentials(out);
}

bool ApplySetPassword(const SetPasswordRequest* request, BrowseNode* host) {
  if (!request || !request->user || !request->password) return false;
  return StoreCredentials({request->user, request->password}, host);
}

bool AnswerLoginInfo(LoginInfoRequest* request, BrowseNode* host) {
  Network::Credentials c;
  if (!request || !LoadCredentials(c, host, false)) return false;
  std::u16string hostName;
  NetworkBrowser().GetName(host, hostName);
  std::string h, u, p;
  Common::Utf16ToUtf8(h, hostName);
  Common::Utf16ToUtf8(u, c.user);
  Common::Utf16ToUtf8(p, c.password);
  char* block = new char[h.size() + u.size() + p.size() + 3];
  char* at = block;
  for (const std::string* s : {&h, &u, &p}) {
    std::memcpy(at, s->c_str(), s->size() + 1);
    at += s->size() + 1;
  }
  request->scheme = "file";
  request->host = block;
  request->number1 = 0;
  request->user = block + h.size() + 1;
  request->password = block + h.size() + u.size() + 2;
  request->number2 = 0;
  request->block = block;
  return true;
}

Common::Error OnLoginRequest(BrowseNode*, const std::u16string&) {
  // Canceled: no per-thread login handler is ever registered in this
  // program; the credentials come from "SPWD" and from the URIs' user
  // information.
  return Common::FileError(COMMON_LINE_TAG, Common::kErrAccessDenied);
}

void DestroyMounts() {
  std::map<BrowseNode*, SMBMount*> table;
  {
    std::lock_guard<std::recursive_mutex> lock(MountLock());
    table.swap(Mounts());
  }
  for (auto& entry : table) delete entry.second;
}

}  // namespace SMBHandler
