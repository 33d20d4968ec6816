// The SMB browser stand-in: a fixed list of hosts, shares asked of the
// server each time, credentials kept per host, mounts through mount.cifs.
#include "hostlibs/meskiv/smb_browser.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "hostlibs/meskiv/meskiv.h"

extern char** environ;

namespace MeskivSmb {
namespace {

constexpr uint32_t kNotFound = 0x40011;
constexpr uint32_t kOpenFailed = 0x40007;
constexpr uint32_t kAccessDenied = 0x40014;
constexpr uint32_t kNotReady = 0x4000B;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string Widen(const char* text) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    if (*p < 0x80) {
      out.push_back(*p++);
    } else if ((*p & 0xE0) == 0xC0 && p[1]) {
      out.push_back(static_cast<char16_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F)));
      p += 2;
    } else if ((*p & 0xF0) == 0xE0 && p[1] && p[2]) {
      out.push_back(static_cast<char16_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)));
      p += 3;
    } else {
      out.push_back(u'?');
      ++p;
    }
  }
  return out;
}

std::u16string Upper(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return text;
}

// Runs a program without a shell and waits; the exit code or -1.
int Spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// libsmbclient brings about a hundred libraries with it; loaded with the
// plug-in they cost every command some 25 ms, though only a share listing
// needs them. They are loaded at the first listing and kept.
struct SmbClient {
  decltype(&smbc_new_context) newContext = nullptr;
  decltype(&smbc_free_context) freeContext = nullptr;
  decltype(&smbc_init_context) initContext = nullptr;
  decltype(&smbc_getOptionUserData) getUserData = nullptr;
  decltype(&smbc_setOptionUserData) setUserData = nullptr;
  decltype(&smbc_setFunctionAuthDataWithContext) setAuthentication = nullptr;
  decltype(&smbc_setOptionNoAutoAnonymousLogin) setNoAnonymousLogin = nullptr;
  decltype(&smbc_setPort) setPort = nullptr;
  decltype(&smbc_getFunctionOpendir) opendirOf = nullptr;
  decltype(&smbc_getFunctionReaddir) readdirOf = nullptr;
  decltype(&smbc_getFunctionClosedir) closedirOf = nullptr;
  bool loaded = false;
};

template <typename Function>
bool Resolve(void* library, const char* name, Function& to) {
  to = reinterpret_cast<Function>(dlsym(library, name));
  return to != nullptr;
}

// Null when the library or one of its calls is missing.
const SmbClient* Client() {
  static const SmbClient client = [] {
    SmbClient c;
    void* library = dlopen(MESKIV_SMBCLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return c;
    c.loaded = Resolve(library, "smbc_new_context", c.newContext) &&
               Resolve(library, "smbc_free_context", c.freeContext) &&
               Resolve(library, "smbc_init_context", c.initContext) &&
               Resolve(library, "smbc_getOptionUserData", c.getUserData) &&
               Resolve(library, "smbc_setOptionUserData", c.setUserData) &&
               Resolve(library, "smbc_setFunctionAuthDataWithContext", c.setAuthentication) &&
               Resolve(library, "smbc_setOptionNoAutoAnonymousLogin", c.setNoAnonymousLogin) &&
               Resolve(library, "smbc_setPort", c.setPort) &&
               Resolve(library, "smbc_getFunctionOpendir", c.opendirOf) &&
               Resolve(library, "smbc_getFunctionReaddir", c.readdirOf) &&
               Resolve(library, "smbc_getFunctionClosedir", c.closedirOf);
    return c;
  }();
  return client.loaded ? &client : nullptr;
}

const char* ProgramOr(const char* variable, const char* fallback) {
  const char* value = getenv(variable);
  return value && *value ? value : fallback;
}

Common::MadeFolders& MadeMountDirs() {
  // Never destroyed: a late thread may still make one.
  static Common::MadeFolders* dirs = new Common::MadeFolders;
  return *dirs;
}

// The browser lives as long as the process: the shares' mount folders left
// go with it.
struct MountDirSweeper {
  ~MountDirSweeper() { MadeMountDirs().RemoveAll(); }
} g_mountDirSweeper;

class StandIn final : public Browser {
 public:
  StandIn() { Parse(getenv("MESKIV_SMB_HOSTS")); }

  // More hosts; a host named again takes the new port.
  void Add(const char* text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Parse(text);
  }

  std::vector<Node*> Workgroups() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Node*> out;
    for (auto& n : nodes_)
      if (n->kind == kWorkgroup) out.push_back(n.get());
    return out;
  }

  std::vector<Node*> Hosts(Node* workgroup) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Node*> out;
    for (auto& n : nodes_)
      if (n->kind == kHost && (workgroup == nullptr || n->parent == workgroup)) out.push_back(n.get());
    return out;
  }

  uint32_t Shares(Node* host, std::vector<Node*>& shares) override {
    shares.clear();
    if (!IsNode(host, kHost)) return kNotFound;
    std::vector<std::pair<std::u16string, std::u16string>> listed;
    uint32_t code = List(host, listed);
    if (code == kAccessDenied && login_ && login_(host, std::u16string()) == 0) code = List(host, listed);
    if (code != 0) return code;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& entry : listed) {
      Node* share = Child(host, entry.first);
      if (!share) {
        nodes_.emplace_back(new Node{kShare, entry.first, entry.second, host, std::string(), 0});
        share = nodes_.back().get();
      }
      share->comment = entry.second;
      shares.push_back(share);
    }
    return 0;
  }

  Node* FindWorkgroup(const std::u16string& name) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& n : nodes_)
      if (n->kind == kWorkgroup && Upper(n->name) == Upper(name)) return n.get();
    return nullptr;
  }

  Node* ResolveHost(const std::u16string& name, Node* workgroup) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::u16string wanted = Upper(name);
    for (auto& n : nodes_)
      if (n->kind == kHost && (workgroup == nullptr || n->parent == workgroup) &&
          (Upper(n->name) == wanted || Widen(n->address.c_str()) == name))
        return n.get();
    return nullptr;
  }

  uint32_t MountPointOf(Node* share, std::string& path) override {
    if (!IsNode(share, kShare)) return kNotFound;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string& dir = mountDirs_[share];
    if (dir.empty()) {
      const std::string pattern = Common::TempFolderBase() + "/.mnt_smb_XXXXXX";
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      if (!mkdtemp(buffer.data())) {
        mountDirs_.erase(share);
        return kOpenFailed;
      }
      dir = buffer.data();
      MadeMountDirs().Add(dir);
    }
    path = dir;
    return 0;
  }

  uint32_t MountShare(Node* host, const std::u16string& share, std::string& mountPoint) override {
    if (!IsNode(host, kHost)) return kNotFound;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* node = Child(host, share);
    if (!node) {
      std::vector<Node*> listed;
      const uint32_t code = Shares(host, listed);
      if (code != 0) return code;
      node = Child(host, share);
      if (!node) return kNotFound;
    }
    if (mounted_.count(node)) {
      mountPoint = mountDirs_[node];
      return 0;
    }
    std::string dir;
    const uint32_t code = MountPointOf(node, dir);
    if (code != 0) return code;
    // The password goes into a file only this user reads, in a folder of
    // its own, never into an argument or the environment.
    char folder[] = "/tmp/.meskiv_cred_XXXXXX";
    if (!mkdtemp(folder)) return kOpenFailed;
    const std::string file = std::string(folder) + "/credentials";
    Credentials c;
    if (!GetCredentials(host, c)) GetDefaultCredentials(c);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    uint32_t result = kOpenFailed;
    if (fd >= 0) {
      const std::string body = "username=" + (c.user.empty() ? std::string("guest") : Narrow(c.user)) +
                               "\npassword=" + Narrow(c.password) + "\n";
      const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
      close(fd);
      if (written) {
        std::string options = "credentials=" + file;
        if (host->port) options = "port=" + std::to_string(host->port) + "," + options;
        const int status = Spawn({ProgramOr("MESKIV_MOUNT_CIFS", "mount.cifs"),
                                  "//" + host->address + "/" + Narrow(share), dir, "-o", options});
        result = status == 0 ? 0 : kNotReady;
      }
      unlink(file.c_str());
    }
    rmdir(folder);
    if (result == 0) {
      mounted_[node] = true;
      mountPoint = dir;
    }
    return result;
  }

  uint32_t UmountShare(Node* host, const std::u16string& share) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* node = IsNode(host, kHost) ? Child(host, share) : nullptr;
    if (!node) return kNotFound;
    if (!mounted_.count(node)) return 0;
    if (Spawn({ProgramOr("MESKIV_UMOUNT", "umount"), mountDirs_[node]}) != 0) return kNotReady;
    mounted_.erase(node);
    return 0;
  }

  std::string FindMount(Node* host, const std::u16string& share) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* node = IsNode(host, kHost) ? Child(host, share) : nullptr;
    if (!node || !mounted_.count(node)) return std::string();
    return mountDirs_[node];
  }

  bool GetCredentials(Node* host, Credentials& out) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = credentials_.find(host);
    if (host == nullptr || it == credentials_.end()) return false;
    out = it->second;
    return true;
  }
  bool SetCredentials(Node* host, const Credentials& credentials) override {
    if (!IsNode(host, kHost)) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    credentials_[host] = credentials;
    return true;
  }
  bool GetDefaultCredentials(Credentials& out) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!hasDefault_) return false;
    out = default_;
    return true;
  }
  bool SetDefaultCredentials(const Credentials& credentials) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    default_ = credentials;
    hasDefault_ = true;
    return true;
  }
  void SetChangeCallback(ChangeCallback callback) override { change_ = callback; }
  void SetLoginCallback(LoginCallback callback) override { login_ = callback; }

 private:
  void Parse(const char* text) {
    if (!text) return;
    std::string list = text;
    std::size_t start = 0;
    while (start < list.size()) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string item = list.substr(start, comma - start);
      start = comma + 1;
      const std::size_t eq = item.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 >= item.size()) continue;
      std::string host = item.substr(eq + 1);
      uint16_t port = 0;
      const std::size_t colon = host.find(':');
      if (colon != std::string::npos) {
        port = static_cast<uint16_t>(strtoul(host.c_str() + colon + 1, nullptr, 10));
        host.resize(colon);
      }
      const std::u16string group = Upper(Widen(item.substr(0, eq).c_str()));
      Node* wg = FindWorkgroup(group);
      if (!wg) {
        nodes_.emplace_back(new Node{kWorkgroup, group, std::u16string(), nullptr, std::string(), 0});
        wg = nodes_.back().get();
      }
      const std::u16string name = Upper(Widen(host.c_str()));
      Node* known = nullptr;
      for (auto& n : nodes_)
        if (n->kind == kHost && n->parent == wg && n->name == name) known = n.get();
      if (known) {
        known->port = port;
        continue;
      }
      nodes_.emplace_back(new Node{kHost, name, std::u16string(), wg, host, port});
    }
  }

  bool IsNode(Node* node, NodeKind kind) {
    if (!node) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& n : nodes_)
      if (n.get() == node) return n->kind == kind;
    return false;
  }

  Node* Child(Node* host, const std::u16string& name) {
    for (auto& n : nodes_)
      if (n->kind == kShare && n->parent == host && Upper(n->name) == Upper(name)) return n.get();
    return nullptr;
  }

  static void Authenticate(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroupLength,
                           char* user, int userLength, char* password, int passwordLength) {
    auto* self = static_cast<StandIn*>(Client()->getUserData(context));
    Credentials c;
    if (!self->GetCredentials(self->asking_, c)) self->GetDefaultCredentials(c);
    const std::string u = Narrow(c.user), p = Narrow(c.password);
    if (workgroupLength > 0) workgroup[0] = '\0';
    snprintf(user, static_cast<size_t>(userLength), "%s", u.c_str());
    snprintf(password, static_cast<size_t>(passwordLength), "%s", p.c_str());
  }

  // One fresh client per listing: nothing is cached between two.
  uint32_t List(Node* host, std::vector<std::pair<std::u16string, std::u16string>>& out) {
    std::lock_guard<std::mutex> listing(listMutex_);
    out.clear();
    const SmbClient* smb = Client();
    if (!smb) return kOpenFailed;
    SMBCCTX* context = smb->newContext();
    if (!context) return kOpenFailed;
    asking_ = host;
    smb->setUserData(context, this);
    smb->setAuthentication(context, Authenticate);
    // A login without a password is the anonymous guest's (as smbclient -N):
    // libsmbclient refuses a named user with an empty password unless it
    // may fall back to the anonymous login.
    Credentials login;
    if (!GetCredentials(host, login)) GetDefaultCredentials(login);
    smb->setNoAnonymousLogin(context, login.password.empty() ? 0 : 1);
    if (host->port) smb->setPort(context, host->port);
    if (!smb->initContext(context)) {
      smb->freeContext(context, 0);
      return kOpenFailed;
    }
    const std::string uri = "smb://" + host->address + "/";
    SMBCFILE* dir = smb->opendirOf(context)(context, uri.c_str());
    uint32_t code = 0;
    if (!dir) {
      code = (errno == EACCES || errno == EPERM) ? kAccessDenied : kNotFound;
    } else {
      while (smbc_dirent* entry = smb->readdirOf(context)(context, dir)) {
        if (entry->smbc_type != SMBC_FILE_SHARE && entry->smbc_type != SMBC_PRINTER_SHARE &&
            entry->smbc_type != SMBC_IPC_SHARE)
          continue;
        out.emplace_back(Widen(entry->name), Widen(entry->comment ? entry->comment : ""));
      }
      smb->closedirOf(context)(context, dir);
    }
    smb->freeContext(context, 1);
    asking_ = nullptr;
    return code;
  }

  std::recursive_mutex mutex_;
  std::mutex listMutex_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<Node*, Credentials> credentials_;
  Credentials default_;
  bool hasDefault_ = false;
  std::map<Node*, std::string> mountDirs_;
  std::map<Node*, bool> mounted_;
  ChangeCallback change_ = nullptr;
  LoginCallback login_ = nullptr;
  Node* asking_ = nullptr;
};

}  // namespace
}  // namespace MeskivSmb

namespace {
MeskivSmb::StandIn* TheBrowser() {
  static MeskivSmb::StandIn* browser = new MeskivSmb::StandIn;
  return browser;
}
}  // namespace

MeskivSmb::Browser* HostServices::NetworkBrowser() { return TheBrowser(); }

void MeskivAddSmbHosts(const char* hosts) { TheBrowser()->Add(hosts); }

bool HostServices::AddressOf(const char* name, std::string& address) {
  address.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (!name || getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
  char text[INET_ADDRSTRLEN];
  if (list && inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text))
    address = text;
  freeaddrinfo(list);
  return !address.empty();
}

bool HostServices::NameOf(const char* address, std::string& name) {
  name.clear();
  sockaddr_in in{};
  in.sin_family = AF_INET;
  if (!address || inet_pton(AF_INET, address, &in.sin_addr) != 1) return false;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  name = host;
  return true;
}
