#include "mount/network/mount_protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "common/file.h"
#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/linux/command_runner.h"
#include "mount/network/export_list_codec.h"
#include "mount/network/rpc_library.h"
#include "mount/linux/linux_utils.h"

namespace NfsDetails {

const char* const kMountHardening = ",nosuid,nodev";

namespace {

constexpr rpcprog_t kMountProgram = 100005;
constexpr rpcvers_t kMountVersion = 1;
constexpr rpcproc_t kProcNull = 0;
constexpr rpcproc_t kProcExport = 5;
constexpr int64_t kUnreachableSeconds = 120;
constexpr int64_t kNameSeconds = 60;
constexpr int kProbeSeconds = 5;
constexpr long kExportCallSeconds = 20;

std::atomic<Clock> g_clock{nullptr};
std::atomic<Responders> g_responders{nullptr};
std::atomic<uint16_t> g_probePort{111};
std::atomic<uint16_t> g_mountPort{0};

int64_t Now() {
  const Clock clock = g_clock.load();
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

struct Caches {
  std::mutex unreachableMutex;
  std::map<std::string, int64_t> unreachable;
  std::mutex forwardMutex;
  std::map<std::string, std::pair<std::string, int64_t>> forward;
  std::mutex reverseMutex;
  std::map<std::string, std::pair<std::string, int64_t>> reverse;
  std::mutex optionMutex;
  std::map<std::string, std::pair<int, std::string>> options;
};

Caches& TheCaches() {
  static Caches* caches = new Caches;  // lives to the end: detached threads may still ask
  return *caches;
}

bool_t XdrNothing(XDR*, void*) { return TRUE; }

// The port mapper's port answers at all within the probe time.
bool Probe(const in_addr& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(g_probePort.load());
  target.sin_addr = address;
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd, &writable);
    timeval wait{kProbeSeconds, 0};
    if (select(fd + 1, nullptr, &writable, nullptr, &wait) > 0) {
      int pending = 0;
      socklen_t length = sizeof pending;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
    }
  }
  close(fd);
  return ok;
}

void MarkUnreachable(const std::string& address) {
  Caches& c = TheCaches();
  std::lock_guard<std::mutex> lock(c.unreachableMutex);
  c.unreachable.emplace(address, Now());
}

bool RecentlyUnreachable(const std::string& address) {
  Caches& c = TheCaches();
  std::lock_guard<std::mutex> lock(c.unreachableMutex);
  auto it = c.unreachable.find(address);
  if (it == c.unreachable.end()) return false;
  if (Now() - it->second > kUnreachableSeconds) {
    c.unreachable.erase(it);
    return false;
  }
  return true;
}

using Resolver = bool (*)(const char* in, std::string& out);

bool CachedLookup(std::mutex& mutex, std::map<std::string, std::pair<std::string, int64_t>>& cache,
                  const std::string& key, std::string& value, Resolver resolve) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it != cache.end()) {
      if (Now() - it->second.second <= kNameSeconds) {
        value = it->second.first;
        return !value.empty();
      }
      cache.erase(it);
    }
  }
  value.clear();
  resolve(key.c_str(), value);
  std::lock_guard<std::mutex> lock(mutex);
  cache.emplace(key, std::make_pair(value, Now()));  // the first stored stays
  return !value.empty();
}

bool ResolveAddress(const char* name, std::string& out) { return HostServices::AddressOf(name, out); }
bool ResolveName(const char* address, std::string& out) { return HostServices::NameOf(address, out); }

// Collects the replying servers of the broadcast; the broadcast call has no
// context, so the map it fills is reached through this.
std::map<std::string, std::string>* g_collecting = nullptr;

void Collect(const std::string& address, std::map<std::string, std::string>& responders) {
  if (responders.count(address) != 0) return;
  std::string& name = responders[address];
  VerifiedHostName(address, name);
}

// The replier's address as the UDP transport hands it over. The broadcast
// of the older interface keeps this callback in thread data that the
// library frees when the thread ends, so the newer one is called.
bool_t OnBroadcastReply(caddr_t, struct netbuf* address, struct netconfig*) {
  char text[16];
  if (g_collecting && address && address->buf && address->len >= sizeof(sockaddr_in)) {
    const auto* from = static_cast<const sockaddr_in*>(address->buf);
    if (from->sin_family == AF_INET && inet_ntop(AF_INET, &from->sin_addr, text, sizeof text))
      Collect(text, *g_collecting);
  }
  return FALSE;  // more replies are welcome until the library's time-out
}

void Broadcast(std::map<std::string, std::string>& responders) {
  const Responders fed = g_responders.load();
  const char* env = std::getenv("CORVANE_NFS_RESPONDERS");
  if (fed || env) {
    std::vector<std::string> addresses;
    if (fed) {
      fed(addresses);
    } else {
      std::string list = env;
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) addresses.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    }
    for (const std::string& a : addresses) Collect(a, responders);
    return;
  }
  const RpcLibrary* rpc = Rpc();
  if (!rpc) return;
  g_collecting = &responders;
  rpc->rpcBroadcast(kMountProgram, kMountVersion, kProcNull, reinterpret_cast<xdrproc_t>(XdrNothing), nullptr,
                reinterpret_cast<xdrproc_t>(XdrNothing), nullptr,
                reinterpret_cast<resultproc_t>(OnBroadcastReply), "udp");
  g_collecting = nullptr;
}

const char16_t* MountFailureText(uint32_t code) {
  switch (code) {
    case kErrMountFailed: return u"Failed to mount the NFS share.";
    case kErrMountExitCode: return u"A non-zero exit code has been returned while mounting the NFS share.";
    case kErrNotReady: return u"The drive is not ready.";
    default: return nullptr;
  }
}

const char* const kOptions[] = {"nolock,tcp,soft", "nolock,soft", "nolock,tcp,soft,vers=3", "nolock,soft,vers=3"};

void Remember(const std::string& source, int state, const std::string& option) {
  Caches& c = TheCaches();
  std::lock_guard<std::mutex> lock(c.optionMutex);
  c.options[source] = std::make_pair(state, option);
}

}  // namespace

void SetClockForTesting(Clock clock) { g_clock.store(clock); }
void SetRespondersForTesting(Responders responders) { g_responders.store(responders); }
void SetPortsForTesting(uint16_t probePort, uint16_t mountPort) {
  g_probePort.store(probePort);
  g_mountPort.store(mountPort);
}

void ClearCachesForTesting() {
  Caches& c = TheCaches();
  {
    std::lock_guard<std::mutex> lock(c.unreachableMutex);
    c.unreachable.clear();
  }
  {
    std::lock_guard<std::mutex> lock(c.forwardMutex);
    c.forward.clear();
  }
  {
    std::lock_guard<std::mutex> lock(c.reverseMutex);
    c.reverse.clear();
  }
  std::lock_guard<std::mutex> lock(c.optionMutex);
  c.options.clear();
}

void DiscoverServers(std::vector<ServerRecord>& servers) {
  std::map<std::string, std::string> responders;
  Broadcast(responders);
  servers.clear();
  for (const auto& r : responders) {
    ServerRecord record;
    record.address = r.first;
    record.hostName = r.second;
    if (QueryExports(r.first, record.exports) && !record.exports.empty()) servers.push_back(std::move(record));
  }
}

bool QueryExports(const std::string& address, std::vector<std::string>& exports) {
  exports.clear();
  if (RecentlyUnreachable(address)) return false;
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  if (!Probe(parsed)) {
    MarkUnreachable(address);
    return false;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = parsed;
  target.sin_port = htons(g_mountPort.load());
  const RpcLibrary* rpc = Rpc();
  if (!rpc) return false;
  int sock = RPC_ANYSOCK;
  CLIENT* client = rpc->clnttcpCreate(&target, kMountProgram, kMountVersion, &sock, 0, 0);
  if (!client) {
    target.sin_port = htons(g_mountPort.load());
    sock = RPC_ANYSOCK;
    client = rpc->clntudpCreate(&target, kMountProgram, kMountVersion, timeval{3, 0}, &sock);
  }
  if (!client) return false;
  client->cl_auth = rpc->authunixCreateDefault();
  std::vector<std::string> result;
  const timeval total{kExportCallSeconds, 0};
  const enum clnt_stat status =
      clnt_call(client, kProcExport, reinterpret_cast<xdrproc_t>(XdrNothing), nullptr,
                reinterpret_cast<xdrproc_t>(XdrExportList), reinterpret_cast<caddr_t>(&result),
                total);
  const bool ok = status == RPC_SUCCESS;
  if (ok) exports = result;
  clnt_freeres(client, reinterpret_cast<xdrproc_t>(XdrExportList), reinterpret_cast<caddr_t>(&result));
  if (client->cl_auth) auth_destroy(client->cl_auth);
  clnt_destroy(client);
  return ok;
}

bool LookupAddress(const std::string& name, std::string& address) {
  Caches& c = TheCaches();
  return CachedLookup(c.forwardMutex, c.forward, name, address, ResolveAddress);
}

bool LookupName(const std::string& address, std::string& name) {
  Caches& c = TheCaches();
  return CachedLookup(c.reverseMutex, c.reverse, address, name, ResolveName);
}

bool VerifiedHostName(const std::string& address, std::string& name) {
  name.clear();
  std::string candidate;
  if (!LookupName(address, candidate)) return false;
  std::string back;
  if (!LookupAddress(candidate, back) || back != address) return false;
  name = candidate;
  return true;
}

Common::Error MakeMountDirectory(std::string& path) {
  path.clear();
  if (Mount::MakeNetMountDir(path)) return Common::NoError;
  const int saved = errno;
  Common::Error e = Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  e.SetSystemReason(saved);
  return e;
}

void RemoveMountDirectory(const std::string& path) { Mount::RemoveNetMountDir(path); }

bool RunProgram(const std::vector<std::string>& arguments, int* status) {
  const int code = Mount::RunProgram(arguments, false);
  if (status) *status = code;
  return code == 0;
}

bool RememberedOption(const std::string& source, int& state, std::string& option) {
  Caches& c = TheCaches();
  std::lock_guard<std::mutex> lock(c.optionMutex);
  auto it = c.options.find(source);
  if (it == c.options.end()) return false;
  state = it->second.first;
  option = it->second.second;
  return true;
}

Common::Error MountExport(const std::string& address, const std::string& exportPath, const std::string& mountPoint) {
  const std::string source = address + ":" + exportPath;
  std::vector<std::string> tries;
  int state = 0;
  std::string remembered;
  if (RememberedOption(source, state, remembered) && state == 3) tries.push_back(remembered);
  for (const char* o : kOptions) tries.emplace_back(o);

  Common::Error newestFailure;
  Common::Error unreadable;
  for (const std::string& option : tries) {
    int exitStatus = 0;
    const bool ran =
        RunProgram({"/bin/mount", "-t", "nfs", source, mountPoint, "-o", option + kMountHardening}, &exitStatus);
    if (!ran) {
      char detail[255];
      std::snprintf(detail, sizeof detail, " ('%s', %d)", option.c_str(), exitStatus);
      std::u16string text = MountFailureText(kErrMountExitCode);
      for (const char* p = detail; *p; ++p) text.push_back(static_cast<char16_t>(static_cast<uint8_t>(*p)));
      Common::Error failure(COMMON_LINE_TAG, kErrMountExitCode, text.c_str());
      if (newestFailure.Failed()) failure.SetReason(newestFailure);
      newestFailure = failure;
      Remember(source, 1, option);
      continue;
    }
    if (access(mountPoint.c_str(), R_OK) != 0) {
      Common::Error e = ErrorFromErrno(COMMON_LINE_TAG);
      if (!unreadable.Failed())
        unreadable = e;
      else
        unreadable.SetReason(e);
      UnmountExport(mountPoint);
      Remember(source, 2, option);
      continue;
    }
    Remember(source, 3, option);
    return Common::NoError;
  }
  return unreadable.Failed() ? unreadable : newestFailure;
}

Common::Error UnmountExport(const std::string& mountPoint) {
  if (RunProgram({"/bin/umount", mountPoint}, nullptr)) return Common::NoError;
  return Common::Error(COMMON_LINE_TAG, kErrNotReady, MountFailureText(kErrNotReady));
}

Common::Error ErrorFromErrno(uint64_t lineTag) {
  const int saved = errno;
  if (saved != EOPNOTSUPP) return posix_dir::ErrorFromErrno(lineTag, Common::kErrFileRead);
  Common::Error e = Common::FileError(lineTag, Common::kErrFileRead);
  e.SetSystemReason(saved);
  return e;
}

}  // namespace NfsDetails
