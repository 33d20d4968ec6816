#pragma once
// Real share servers for the network tests, each in a temporary folder of
// its own with a private configuration, on free loopback ports: smbd with
// a guest share and one for the account `nobody`, and nfs-ganesha behind
// rpcbind with one export. Ready when the reference client lists them
// (bounded waits), stopped by their process ids. A server that cannot run
// here says why, and the test skips with that reason.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostlibs/meskiv/meskiv.h"
#include "mount/network/nfs_browser.h"
#include "mount/network/share_browser.h"
#include "tests/support/process.h"

namespace NetTest {

// A port nobody listens on now (TCP, loopback).
inline uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Whether a TCP port of the loopback can be taken now.
inline bool PortFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

// A program started in the background, its output in a file; stopped by
// its process id when the object goes.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Nothing else of ours: a helper the server starts must not hold the
    // test runner's pipes open after the test.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A group of its own: smbd stopping signals its whole group, which
    // must not take the test with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!WaitUntil([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Stops the process a pid file names, if it is one we may stop.
inline void StopByPidFile(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return;
  kill(static_cast<pid_t>(pid), SIGTERM);
  WaitUntil([pid] { return kill(static_cast<pid_t>(pid), 0) != 0; }, std::chrono::seconds(5));
  if (kill(static_cast<pid_t>(pid), 0) == 0) kill(static_cast<pid_t>(pid), SIGKILL);
}

// Stops every process whose command line holds `marker` (a path of the
// test's own folder), by its process id.
inline void StopByCommandLine(const std::string& marker) {
  std::error_code walking;
  for (std::filesystem::directory_iterator it("/proc", walking), end; !walking && it != end; it.increment(walking)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its command line is read fails the read
    // (ESRCH), which the stream's buffer throws past the caller: at exit
    // that ended the whole test program.
    std::ifstream in(it->path() / "cmdline");
    std::string line;
    try {
      line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (line.find(marker) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid()) continue;
    kill(pid, SIGTERM);
    WaitUntil([pid] { return kill(pid, 0) != 0; }, std::chrono::seconds(5));
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
}

// The shares smbclient -L lists: name and comment of each file, IPC and
// printer share, in its order.
inline std::vector<std::pair<std::string, std::string>> SmbclientShares(const std::string& listing) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '\t') continue;
    std::istringstream words(line);
    std::string name, type;
    words >> name >> type;
    if (type != "Disk" && type != "IPC" && type != "Printer") continue;
    std::string comment;
    std::getline(words, comment);
    const size_t start = comment.find_first_not_of(' ');
    out.emplace_back(name, start == std::string::npos ? std::string() : comment.substr(start));
  }
  return out;
}

// Whether /proc/filesystems names the file system.
inline bool KernelHas(const char* fs) {
  std::ifstream in("/proc/filesystems");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(fs) != std::string::npos;
}

inline bool HaveProgram(const std::string& name) {
  return TestSupport::RunProgram({"sh", "-c", "command -v " + name}).status == 0;
}

// The host program with these environment settings beside the device
// table's; its standard output, and its exit status in `status`.
inline std::string RunHost(const std::vector<std::string>& args, const std::vector<std::string>& env, int& status) {
  std::vector<std::string> argv = {"env", "HALLORN_MANIFEST=", "CORVANE_NFS_RESPONDERS="};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(CORVANE_TEST_HOST);
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = TestSupport::RunProgram(argv);
  status = r.status;
  // A failing host's own words, for the test's log.
  if (r.status != 0) std::fprintf(stderr, "host exit %d: %s\n", r.status, r.err.c_str());
  return r.out;
}

constexpr const char* kNobodyPassword = "Nob0dy-Pass";

class SmbServer {
 public:
  // Guest shares "s0", "s1", ... beside the two of every server.
  int extraShares = 0;

  // Empty when running; otherwise why not.
  std::string Start() {
    if (!HaveProgram("smbd") || !HaveProgram("smbclient") || !HaveProgram("smbpasswd"))
      return "smbd, smbclient or smbpasswd is not installed";
    dir_.reset(new TestSupport::TempDir());
    root_ = dir_->Path();
    for (const char* d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "binddns", "guest", "user"})
      mkdir((root_ + "/" + d).c_str(), 0755);
    chmod((root_ + "/user").c_str(), 0777);
    std::ofstream(root_ + "/guest/x.txt") << "guest file\n";
    port_ = FreePort();
    conf_ = root_ + "/smb.conf";
    std::ofstream conf(conf_);
    conf << "[global]\n"
         << "  smb ports = " << port_ << "\n"
         << "  interfaces = lo\n  bind interfaces only = yes\n  map to guest = Bad User\n"
         << "  disable netbios = yes\n  server role = standalone server\n"
         << "  private dir = " << root_ << "/private\n  lock directory = " << root_ << "/lock\n"
         << "  state directory = " << root_ << "/state\n  cache directory = " << root_ << "/cache\n"
         << "  pid directory = " << root_ << "/pid\n  ncalrpc dir = " << root_ << "/ncalrpc\n"
         << "  binddns dir = " << root_ << "/binddns\n  log file = " << root_ << "/log.%m\n"
         << "  passdb backend = tdbsam:" << root_ << "/private/passdb.tdb\n"
         << "[pub]\n  path = " << root_ << "/guest\n  comment = Guest files\n  guest ok = yes\n  read only = yes\n"
         << "[mine]\n  path = " << root_ << "/user\n  comment = Files of nobody\n  valid users = nobody\n"
         << "  read only = no\n";
    for (int i = 0; i < extraShares; ++i)
      conf << "[s" << i << "]\n  path = " << root_ << "/guest\n  comment = share " << i << "\n  guest ok = yes\n";
    conf.close();
    const std::string pw = std::string(kNobodyPassword) + "\n" + kNobodyPassword + "\n";
    const auto added = TestSupport::RunProgram({"smbpasswd", "-c", conf_, "-a", "-s", "nobody"}, pw);
    if (added.status != 0) return "smbpasswd could not add nobody: " + added.err;
    if (!smbd_.Start({"smbd", "--foreground", "--no-process-group", "-s", conf_}, root_ + "/smbd.out"))
      return "smbd could not be started";
    if (!WaitUntil([this] { return List().find("pub") != std::string::npos || !smbd_.Running(); },
                   std::chrono::seconds(20))) {
      ADD_FAILURE() << "smbd did not list its guest share within 20 s (timeout)";
      return "smbd not ready";
    }
    if (!smbd_.Running()) return "smbd ended at once";
    return std::string();
  }
  ~SmbServer() {
    smbd_.Stop();
    if (root_.empty()) return;
    StopByPidFile(root_ + "/pid/samba-dcerpcd.pid");
    // The RPC helpers smbd started on demand, named by our configuration.
    StopByCommandLine("--configfile=" + conf_);
  }
  // smbclient's share list, as guest.
  std::string List() {
    return TestSupport::RunProgram({"smbclient", "-s", conf_, "-p", std::to_string(port_), "-N", "-L", "//127.0.0.1"})
        .out;
  }
  uint16_t Port() const { return port_; }
  const std::string& Root() const { return root_; }
  const std::string& Conf() const { return conf_; }

 private:
  std::unique_ptr<TestSupport::TempDir> dir_;
  std::string root_;
  std::string conf_;
  uint16_t port_ = 0;
  Daemon smbd_;
};

class NfsServer {
 public:
  // `extraNames`: more exports, folders of these names beside the first.
  std::string Start(const std::vector<std::string>& extraNames = {}) {
    if (!HaveProgram("ganesha.nfsd") || !HaveProgram("rpcbind") || !HaveProgram("showmount"))
      return "ganesha.nfsd, rpcbind or showmount is not installed";
    if (!PortFree(111)) return "port 111 (the RPC port mapper's) is taken on this machine";
    dir_.reset(new TestSupport::TempDir());
    root_ = dir_->Path();
    mkdir((root_ + "/rec").c_str(), 0755);
    exportPath_ = root_ + "/export";
    mkdir(exportPath_.c_str(), 0755);
    mkdir((exportPath_ + "/sub").c_str(), 0755);
    std::ofstream(exportPath_ + "/sub/x.txt") << "nfs file\n";
    if (!rpcbind_.Start({"rpcbind", "-f"}, root_ + "/rpcbind.out")) return "rpcbind could not be started";
    if (!WaitUntil([] { return !PortFree(111); }, std::chrono::seconds(10)) || !rpcbind_.Running())
      return "rpcbind may not listen on port 111 here";
    std::ofstream conf(root_ + "/ganesha.conf");
    conf << "NFS_CORE_PARAM { NFS_Port = " << FreePort() << "; MNT_Port = " << FreePort()
         << "; Bind_addr = 127.0.0.1; Protocols = 3, 4; Enable_NLM = false; Enable_RQUOTA = false; "
            "Enable_UDP = false; }\n"
         << "NFSV4 { RecoveryRoot = " << root_ << "/rec; Graceless = true; }\n";
    std::vector<std::string> all{exportPath_};
    for (const std::string& n : extraNames) extra_.push_back(root_ + "/" + n);
    all.insert(all.end(), extra_.begin(), extra_.end());
    int id = 1;
    for (const std::string& path : all) {
      mkdir(path.c_str(), 0755);
      conf << "EXPORT { Export_Id = " << id++ << "; Path = \"" << path << "\"; Pseudo = \"" << path
           << "\"; Access_Type = RO; Squash = No_Root_Squash; Protocols = 3, 4; FSAL { Name = VFS; } }\n";
    }
    conf.close();
    if (!ganesha_.Start({"ganesha.nfsd", "-F", "-L", root_ + "/ganesha.log", "-f", root_ + "/ganesha.conf", "-p",
                         root_ + "/ganesha.pid"},
                        root_ + "/ganesha.out"))
      return "ganesha.nfsd could not be started";
    if (!WaitUntil([this] { return Showmount().find(exportPath_) != std::string::npos || !ganesha_.Running(); },
                   std::chrono::seconds(30))) {
      ADD_FAILURE() << "ganesha did not list its export within 30 s (timeout)";
      return "ganesha not ready";
    }
    if (!ganesha_.Running()) return "ganesha.nfsd ended at once";
    return std::string();
  }
  ~NfsServer() {
    ganesha_.Stop();
    rpcbind_.Stop();
  }
  std::string Showmount() { return TestSupport::RunProgram({"showmount", "-e", "127.0.0.1"}).out; }
  // showmount's export paths, in its order.
  std::vector<std::string> ShownExports() {
    std::istringstream in(Showmount());
    std::string line;
    std::vector<std::string> out;
    std::getline(in, line);  // "Export list for ..."
    while (std::getline(in, line)) {
      const std::size_t cut = line.rfind(' ');
      std::string path = cut == std::string::npos ? line : line.substr(0, cut);
      while (!path.empty() && path.back() == ' ') path.pop_back();
      if (!path.empty()) out.push_back(path);
    }
    return out;
  }
  const std::string& ExportPath() const { return exportPath_; }
  const std::string& ExtraExport(size_t i) const { return extra_.at(i); }
  const std::string& Root() const { return root_; }

 private:
  std::unique_ptr<TestSupport::TempDir> dir_;
  std::string root_;
  std::string exportPath_;
  std::vector<std::string> extra_;
  Daemon rpcbind_;
  Daemon ganesha_;
};

// One server of each kind for the whole test binary, started on first
// use and stopped at exit: the browsers keep every host and share they
// learnt for the process's life, so a second server at the same address
// would not be seen. `why` is empty when the server runs.
inline NfsServer& SharedNfsServer(std::string& why) {
  static NfsServer* server = nullptr;
  static std::string* reason = nullptr;
  if (!server) {
    server = new NfsServer;
    reason = new std::string(server->Start({"second export"}));
    std::atexit([] { delete server; });
  }
  why = *reason;
  return *server;
}

inline SmbServer& SharedSmbServer(std::string& why) {
  static SmbServer* server = nullptr;
  static std::string* reason = nullptr;
  if (!server) {
    server = new SmbServer;
    reason = new std::string(server->Start());
    std::atexit([] { delete server; });
  }
  why = *reason;
  return *server;
}

// Both shared servers in use: the SMB stand-in browses the SMB server (as
// guest) and the NFS browser asks no responder of its own. Empty, or why
// a server cannot run here.
inline std::string UseBothServers(NfsServer*& nfs, SmbServer*& smb, std::string& hosts) {
  NfsDetails::SetRespondersForTesting([](std::vector<std::string>& addresses) { addresses.clear(); });
  std::string why;
  nfs = &SharedNfsServer(why);
  if (!why.empty()) return "no NFS server here: " + why;
  smb = &SharedSmbServer(why);
  if (!why.empty()) return "no SMB server here: " + why;
  hosts = "WORKGROUP=127.0.0.1:" + std::to_string(smb->Port());
  MeskivAddSmbHosts(hosts.c_str());
  Network::BrowseNode* host = Network::NetworkBrowser().ResolveHost(u"127.0.0.1", nullptr);
  Network::NetworkBrowser().SetCredentials(host, {u"", u""});
  return std::string();
}

}  // namespace NetTest
