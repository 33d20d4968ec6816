/*
 * Keeps one process-wide tree of NFS servers and their exports, and mounts an export while
 * somebody uses it. The first use starts a detached thread that runs the broadcast search and
 * merges its results into the host set; lookups by name or address add further hosts through the
 * same merge. Iterators and lookups hand out raw pointers to these nodes, which stay valid because
 * the shared instance is never destroyed. The browser's lock guards the set of hosts; a host's own
 * lock guards its shares and their mount state. Listing the hosts waits for the search to end, a
 * lookup by name does not.
 */
#include "mount/network/nfs_browser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <thread>

#include "common/file.h"
#include "common/text.h"

namespace NfsDetails {

namespace {

// Guards the folder name and keeps lines of different threads from mixing in the log.
std::mutex g_traceMutex;
std::string g_traceFolder = "/tmp";
// -1 means not decided yet; TraceOn turns it into 0 or 1 on first use, unless the test setter came
// first.
std::atomic<int> g_traceOn{-1};

// The environment and the file are looked at once and the answer is kept, so a later change to
// either has no effect. Two threads that both find -1 may both do the check, which costs a second
// look and nothing more.
bool TraceOn() {
  int on = g_traceOn.load();
  if (on < 0) {
    on = (std::getenv("NFS_LOG") != nullptr || access("/etc/esx_appliance.conf", F_OK) != 0) ? 1 : 0;
    g_traceOn.store(on);
  }
  return on == 1;
}

Common::Error NotFound(uint64_t tag) { return Common::FileError(tag, Common::kErrFileNotFound); }

// Takes the host's lock itself; as that lock is recursive, a caller already holding it, such as
// GetNfsSharesByHost, may call this. Null is accepted because callers pass on the result of a
// dynamic_cast.
void DumpHost(const char* caller, HostInfo* host) {
  (void)caller;
  if (!host) return;
  std::lock_guard<std::recursive_mutex> lock(host->lock);
  Trace("%s: name = %s, ip = %s\n", "DumpHostInfo", host->hostName.c_str(), host->address.c_str());
  for (ShareInfo* s : host->shares) Trace("%s: %s\n", "DumpHostInfo", s->exportPath.c_str());
}

// Takes no lock: the caller must hold the lock of the share's host, since owners and mounted
// change under it.
void DumpShare(ShareInfo* share) {
  Trace("%s: name = %s, mpoint = %s, mount owners cnt = %d, mounted = %d\n", "DumpShareInfo",
        share->exportPath.c_str(), share->mountPoint.c_str(), static_cast<int>(share->owners), share->mounted ? 1 : 0);
}

// inet_pton wants all four decimal parts, so "10.1" is not an address here and goes to the name
// lookup instead.
bool IsDottedAddress(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

void SetTraceFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  g_traceFolder = folder;
}
void SetTraceEnabledForTesting(bool enabled) { g_traceOn.store(enabled ? 1 : 0); }

void Trace(const char* format, ...) {
  if (!TraceOn()) return;
  static const int pid = static_cast<int>(getpid());
  // A longer message is cut at 1023 characters, process id included, and a newline at its end is
  // lost with the cut.
  char line[1024];
  int used = std::snprintf(line, sizeof line, "%d ", pid);
  if (used < 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_traceMutex);
  // O_NONBLOCK in the open below keeps it from hanging when the path is a FIFO without a reader.
  const std::string path = g_traceFolder + "/nfs_browser.log";
  // A planted link or somebody else's file must not take our lines.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the file checked is the very file
  // written to, even if the name is moved meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    char out[1100];
    const int n = std::snprintf(out, sizeof out, "[%d] %s", static_cast<int>(std::time(nullptr)), line);
    if (n > 0) {
      // snprintf returns the length it wanted, which can exceed the buffer, so the count is capped
      // at 1099, the text without its final null.
      const ssize_t ignored = write(fd, out, static_cast<size_t>(n) < sizeof out ? static_cast<size_t>(n) : sizeof out - 1);
      (void)ignored;
    }
  }
  close(fd);
}

HostInfo::~HostInfo() {
  for (ShareInfo* s : shares) delete s;
}

bool HostInfoComparator::operator()(const HostInfo* a, const HostInfo* b) const {
  const std::size_t n = std::min(a->address.size(), b->address.size());
  const int c = n ? std::memcmp(a->address.data(), b->address.data(), n) : 0;
  if (c != 0) return c < 0;
  return a->address.size() < b->address.size();
}

// Reads the live collection under its owner's lock; entries are only added.
class HostSetIterator final : public Network::ShareBrowser::Iterator {
 public:
  HostSetIterator(NfsBrowser& browser, HostInfo* start) : browser_(browser), current_(start) {}
  Network::BrowseNode* Current() override {
    std::lock_guard<std::recursive_mutex> lock(browser_.lock_);
    return current_;
  }
  void Next() override {
    std::lock_guard<std::recursive_mutex> lock(browser_.lock_);
    if (!current_) return;
    // Searches for the next address afresh instead of keeping a set iterator, so a host added
    // behind the current one still turns up and one added before it is passed over. After the last
    // host current_ is null and stays so.
    auto it = browser_.hosts_.upper_bound(current_);
    current_ = it == browser_.hosts_.end() ? nullptr : *it;
  }

 private:
  NfsBrowser& browser_;
  HostInfo* current_;
};

// Walks by index and not by vector iterator, since a push_back in Merge may move the vector's
// storage. A position equal to the size means the end.
class ShareListIterator final : public Network::ShareBrowser::Iterator {
 public:
  ShareListIterator(HostInfo* host, std::size_t position) : host_(host), position_(position) {}
  Network::BrowseNode* Current() override {
    std::lock_guard<std::recursive_mutex> lock(host_->lock);
    return position_ < host_->shares.size() ? host_->shares[position_] : nullptr;
  }
  void Next() override {
    std::lock_guard<std::recursive_mutex> lock(host_->lock);
    if (position_ < host_->shares.size()) ++position_;
  }

 private:
  HostInfo* host_;
  std::size_t position_;
};

// The first call runs the constructor and so starts the search; the function-level static makes
// that happen once even when several threads call together.
NfsBrowser& NfsBrowser::Instance() {
  // Lives to the end of the process: the search thread is detached.
  static NfsBrowser* browser = new NfsBrowser;
  return *browser;
}

NfsBrowser::NfsBrowser() {
  try {
    // The thread works on this object until done_ is set, so the browser must not be destroyed
    // before WaitForDiscovery has returned.
    std::thread([this] {
      std::vector<ServerRecord> servers;
      DiscoverServers(servers);
      Merge(servers);
      // Comes after Merge, so whoever wakes finds the search's hosts in the set. Notifying with
      // the lock held keeps a waiter from going on, and perhaps destroying the object, before
      // notify_all is finished.
      std::lock_guard<std::mutex> lock(doneMutex_);
      done_ = true;
      doneChanged_.notify_all();
    }).detach();
  } catch (...) {
    // No thread could be started; without this, WaitForDiscovery would block for good. Lookups by
    // name or address can still add hosts.
    done_ = true;
  }
}

NfsBrowser::~NfsBrowser() {
  WaitForDiscovery();
  for (HostInfo* host : hosts_) {
    for (ShareInfo* s : host->shares) {
      // The unmount comes first, as a mount directory can be removed only when nothing is in it.
      if (s->mounted) UnmountExport(s->mountPoint);
      RemoveMountDirectory(s->mountPoint);
    }
    delete host;
  }
}

// The predicate makes this return at once when the search ended before the call.
void NfsBrowser::WaitForDiscovery() {
  std::unique_lock<std::mutex> lock(doneMutex_);
  doneChanged_.wait(lock, [this] { return done_; });
}

void NfsBrowser::Merge(const std::vector<ServerRecord>& servers) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (const ServerRecord& r : servers) {
    HostInfo* host = FindByAddress(r.address);
    if (!host) {
      host = new HostInfo(r.address, r.hostName);
      hosts_.insert(host);
    }
    std::lock_guard<std::recursive_mutex> hostLock(host->lock);
    // A known host that has shares keeps them, because iterators, callers and mounts hold pointers
    // to those objects. When the search and a lookup by name both find a server, the exports
    // merged first stay.
    if (host->shares.empty())
      for (const std::string& path : r.exports) host->shares.push_back(new ShareInfo(host, path));
  }
}

// The caller must hold lock_. The set compares addresses alone, so a temporary host without name
// or shares serves as the key.
HostInfo* NfsBrowser::FindByAddress(const std::string& address) {
  HostInfo probe(address, std::string());
  auto it = hosts_.find(&probe);
  return it == hosts_.end() ? nullptr : *it;
}

Network::ShareBrowser::Iterator* NfsBrowser::HostIterator(Network::BrowseNode*, Common::Error&) {
  // Has to come before the lock: the search thread needs lock_ in Merge before it can set done_,
  // so waiting with it held would deadlock.
  WaitForDiscovery();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return new HostSetIterator(*this, hosts_.empty() ? nullptr : *hosts_.begin());
}

Network::ShareBrowser::Iterator* NfsBrowser::ShareIterator(Network::BrowseNode* node, Common::Error& error) {
  auto* host = dynamic_cast<HostInfo*>(node);
  if (!host) {
    error = NotFound(COMMON_LINE_TAG);
    return nullptr;
  }
  return new ShareListIterator(host, 0);
}

// A host or share missing from its collection still gets an iterator, one whose Current is null;
// for a share, i has then run up to the size of the list.
Network::ShareBrowser::Iterator* NfsBrowser::PositionIterator(Network::BrowseNode* node, Common::Error& error) {
  if (auto* host = dynamic_cast<HostInfo*>(node)) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return new HostSetIterator(*this, FindByAddress(host->address));
  }
  if (auto* share = dynamic_cast<ShareInfo*>(node)) {
    std::lock_guard<std::recursive_mutex> lock(share->host->lock);
    std::size_t i = 0;
    while (i < share->host->shares.size() && share->host->shares[i] != share) ++i;
    return new ShareListIterator(share->host, i);
  }
  error = NotFound(COMMON_LINE_TAG);
  return nullptr;
}

Network::BrowseNode* NfsBrowser::FindShare(Network::BrowseNode* host, const std::u16string& name, Common::Error&) {
  Trace("%s: called\n", "FindShare");
  DumpHost("FindShare", dynamic_cast<HostInfo*>(host));
  Network::BrowseNode* share = nullptr;
  GetShareByName(host, name, share);
  return share;
}

Network::BrowseNode* NfsBrowser::ResolveHost(const std::u16string& name, Network::BrowseNode*) {
  Trace("%s: called\n", "ResolveHost");
  Network::BrowseNode* host = nullptr;
  GetHostByName(name, host, false);
  DumpHost("ResolveHost", dynamic_cast<HostInfo*>(host));
  return host;
}

// Makes the directory on the first request and remembers it, without mounting anything; MountShare
// later uses the same one.
Common::Error NfsBrowser::GetMountPoint(Network::BrowseNode* node, std::u16string& path) {
  auto* share = dynamic_cast<ShareInfo*>(node);
  if (!share) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  std::lock_guard<std::recursive_mutex> lock(share->host->lock);
  if (share->mountPoint.empty()) {
    const Common::Error e = MakeMountDirectory(share->mountPoint);
    if (e.Failed()) return e;
  }
  path = Common::ToUtf16(share->mountPoint);
  return Common::NoError;
}

Common::Error NfsBrowser::MountShare(Network::BrowseNode* node, const std::u16string&, std::u16string& mountPoint) {
  Trace("%s: called\n", "MountShare");
  auto* share = dynamic_cast<ShareInfo*>(node);
  if (!share) return NotFound(COMMON_LINE_TAG);
  std::lock_guard<std::recursive_mutex> lock(share->host->lock);
  DumpShare(share);
  // One mount serves every user: two MountShare calls run one mount and leave owners at 2; the
  // first UmountShare takes it to 1, the second to 0 and unmounts.
  if (share->mounted) {
    ++share->owners;
    mountPoint = Common::ToUtf16(share->mountPoint);
    return Common::NoError;
  }
  if (share->mountPoint.empty()) {
    const Common::Error e = MakeMountDirectory(share->mountPoint);
    if (e.Failed()) return e;
  }
  const Common::Error mounted = MountExport(share->host->address, share->exportPath, share->mountPoint);
  // On failure owners and mounted are untouched, so the next call tries the mount again; the error
  // of the mount itself goes along as the reason.
  if (mounted.Failed()) {
    std::u16string text = u"Failed to mount the NFS share. ('";
    text += Common::ToUtf16(share->host->address + ":" + share->exportPath) + u"')";
    Common::Error e(COMMON_LINE_TAG, kErrMountFailed, text.c_str());
    e.SetReason(mounted);
    return e;
  }
  share->mounted = true;
  ++share->owners;
  mountPoint = Common::ToUtf16(share->mountPoint);
  return Common::NoError;
}

Common::Error NfsBrowser::UmountShare(Network::BrowseNode* node, const std::u16string&) {
  Trace("%s: called\n", "UmountShare");
  auto* share = dynamic_cast<ShareInfo*>(node);
  if (!share) return NotFound(COMMON_LINE_TAG);
  std::lock_guard<std::recursive_mutex> lock(share->host->lock);
  DumpShare(share);
  if (share->owners >= 2) {
    --share->owners;
    return Common::NoError;
  }
  share->owners = 0;
  if (share->mounted) {
    const Common::Error e = UnmountExport(share->mountPoint);
    // After a failed unmount mounted stays true with owners 0: another UmountShare tries again,
    // while a MountShare counts up from 0 without running a mount.
    if (e.Failed()) return e;
    share->mounted = false;
  }
  return Common::NoError;
}

Common::Error NfsBrowser::GetName(Network::BrowseNode* node, std::u16string& name) {
  if (auto* host = dynamic_cast<HostInfo*>(node)) {
    name = Common::ToUtf16(host->hostName.empty() ? host->address : host->hostName);
    return Common::NoError;
  }
  if (auto* share = dynamic_cast<ShareInfo*>(node)) {
    name = Common::ToUtf16(share->exportPath);
    return Common::NoError;
  }
  return NotFound(COMMON_LINE_TAG);
}

// Success does not promise a host: with lookupOnly an unknown server gives NoError and a null out,
// so the caller has to check the pointer.
Common::Error NfsBrowser::GetHostByName(const std::u16string& name, Network::BrowseNode*& out, bool lookupOnly) {
  out = nullptr;
  Trace("%s: called\n", "GetHostByName");
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const std::string text = Common::ToUtf8(name);
  if (text.empty()) return NotFound(COMMON_LINE_TAG);
  std::string address;
  HostInfo* found = nullptr;
  if (IsDottedAddress(text)) {
    address = text;
  } else {
    // The set is ordered by address, so finding a name takes a full walk; a match spares the
    // address lookup.
    for (HostInfo* h : hosts_)
      if (!h->hostName.empty() && h->hostName == text) {
        found = h;
        break;
      }
    if (!found && !LookupAddress(text, address)) return NotFound(COMMON_LINE_TAG);
  }
  // The name may be a second one for a known server, so its address is tried before the server is
  // asked.
  if (!found) found = FindByAddress(address);
  if (!found) {
    if (lookupOnly) return Common::NoError;
    ServerRecord record;
    record.address = address;
    if (!QueryExports(address, record.exports) || record.exports.empty()) return NotFound(COMMON_LINE_TAG);
    // The result is not checked: a host without a verified name is still added.
    VerifiedHostName(address, record.hostName);
    // Merge takes lock_ a second time on this thread, which works because the lock is recursive.
    Merge({record});
    found = FindByAddress(address);
  }
  out = found;
  DumpHost("GetHostByName", found);
  return Common::NoError;
}

Common::Error NfsBrowser::GetShareByName(Network::BrowseNode* node, const std::u16string& name,
                                         Network::BrowseNode*& out) {
  out = nullptr;
  Trace("%s: called\n", "GetShareByName");
  auto* host = dynamic_cast<HostInfo*>(node);
  if (!host) return NotFound(COMMON_LINE_TAG);
  std::lock_guard<std::recursive_mutex> lock(host->lock);
  // The match is exact, byte by byte: "/vol" finds neither "/vol/" nor "/Vol". Of two equal paths
  // the first is returned.
  const std::string wanted = Common::ToUtf8(name);
  for (ShareInfo* s : host->shares)
    if (s->exportPath == wanted) {
      out = s;
      DumpShare(s);
      return Common::NoError;
    }
  return NotFound(COMMON_LINE_TAG);
}

Common::Error NfsBrowser::GetHostByShare(Network::BrowseNode* node, Network::BrowseNode*& out) {
  Trace("%s: called\n", "GetHostByShare");
  auto* share = dynamic_cast<ShareInfo*>(node);
  out = share ? share->host : nullptr;
  if (!share) return NotFound(COMMON_LINE_TAG);
  DumpHost("GetHostByShare", share->host);
  return Common::NoError;
}

// Appends to exports without clearing what the caller left in it.
Common::Error NfsBrowser::GetNfsSharesByHost(Network::BrowseNode* node, std::vector<std::u16string>& exports) {
  Trace("%s: called\n", "GetNfsSharesByHost");
  auto* host = dynamic_cast<HostInfo*>(node);
  if (!host) return NotFound(COMMON_LINE_TAG);
  std::lock_guard<std::recursive_mutex> lock(host->lock);
  for (ShareInfo* s : host->shares) exports.push_back(Common::ToUtf16(s->exportPath));
  DumpHost("GetNfsSharesByHost", host);
  return Common::NoError;
}

}  // namespace NfsDetails

Network::NfsBrowser& Network::TheNfsBrowser() { return NfsDetails::NfsBrowser::Instance(); }
