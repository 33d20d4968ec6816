/*
 * Answers questions about the machine the process runs on and starts the programs that restart it
 * or power it off. File probes go through ProbePath; the media and appliance answers are kept
 * after the first call, so later changes to the files or the root have no effect. The NDAS check
 * chains a control request to the directory, a volume-to-disk lookup and a disk identity, and is
 * false until SetPlatformProbeHooks has supplied those services. Both power calls share one
 * run-and-wait routine.
 */
#include "common/probes.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file.h"
#include "common/mutex.h"
#include "common/safe_close.h"
#include "common/trace.h"

extern char** environ;

namespace Common {

namespace {

Mutex gHooksLock;
PlatformProbeHooks gHooks = {nullptr, nullptr, nullptr, nullptr};

// Returns a copy, so callers invoke the hooks with the lock released, and a SetPlatformProbeHooks
// meanwhile cannot change the set they hold.
PlatformProbeHooks Hooks() {
  MutexGuard guard(gHooksLock);
  return gHooks;
}

}  // namespace

// Ignored in privileged (setuid) processes.
std::string ProbeRoot() {
  const char* root = secure_getenv("CORVANE_PROBE_ROOT");
  // A relative value counts as unset. Of the absolute ones, "/img//" becomes "/img", while "///"
  // is cut down to "/" and gives an empty root.
  if (root == nullptr || root[0] != '/') return std::string();
  std::string full(root);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full == "/") return std::string();
  return full;
}

std::string ProbePath(const char* path) { return ProbeRoot() + path; }

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ProbeMediaForLinux() {
  char commandLine[4096];
  commandLine[0] = 0;
  FILE* f = std::fopen(ProbePath("/proc/cmdline").c_str(), "r");
  if (f == nullptr) return false;
  if (std::fgets(commandLine, sizeof commandLine, f) == nullptr) commandLine[0] = 0;
  SafeFclose(f);

  // The maker's media: /bin/quorvel is a link to the same regular file as
  // /bin/busybox.
  const std::string quorvel = ProbePath("/bin/quorvel");
  const std::string busybox = ProbePath("/bin/busybox");
  struct stat link, target, box;
  // lstat looks at the link itself and stat follows it. Both names must end at one file, which
  // equal device and inode numbers prove and equal contents would not.
  if (lstat(quorvel.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  if (stat(quorvel.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  if (stat(busybox.c_str(), &box) != 0 || !S_ISREG(box.st_mode)) return false;
  if (target.st_dev != box.st_dev || target.st_ino != box.st_ino) return false;

  // The Windows marker wins when both markers exist; the kernel command line decides only when
  // neither is a regular file.
  if (IsRegularFile(ProbePath("/etc/media_for_windows"))) return false;
  if (IsRegularFile(ProbePath("/etc/media_for_linux"))) return true;
  return std::strstr(commandLine, "media_for_linux") != nullptr;
}

std::atomic<bool> gMediaProbed{false};
std::atomic<bool> gMediaForLinux{false};

}  // namespace

uint32_t DirectoryDeviceRequestCode() noexcept {
  // Copying the bytes keeps G, S, Y, P in memory order whatever the byte order; read as a number
  // this is 0x50595347 on a little-endian host.
  uint32_t code;
  std::memcpy(&code, "GSYP", 4);
  return code;
}

void SetPlatformProbeHooks(const PlatformProbeHooks& hooks) {
  MutexGuard guard(gHooksLock);
  gHooks = hooks;
}

bool IsMediaForLinux() {
  if (!gMediaProbed.load()) {
    // Two threads may both probe; they store the same answer.
    gMediaForLinux.store(ProbeMediaForLinux());
    // Set after the answer: a thread that sees this flag must find the answer already stored, or
    // it would return the initial false.
    gMediaProbed.store(true);
  }
  return gMediaForLinux.load();
}

bool IsEsxAppliance() {
  static const bool appliance = access(ProbePath("/etc/esx_appliance.conf").c_str(), F_OK) == 0;
  return appliance;
}

bool GetDirectoryDeviceId(file_object* directory, std::string& id) {
  id.clear();
  if (directory == nullptr) return false;
  DirectoryDeviceRequest request = {DirectoryDeviceRequestCode(), 0, 0, 0, 0, 0};
  directory->Control(&request);
  if (directory->TakeError().Failed()) return false;

  const PlatformProbeHooks hooks = Hooks();
  uint32_t diskIndex = 0;
  // On Linux media the host's major and minor numbers name the volume, otherwise the engine's
  // device number does; both ways end in a disk index.
  if (IsMediaForLinux()) {
    if (hooks.DiskIndexOfVolume == nullptr ||
        !hooks.DiskIndexOfVolume(request.major, request.minor, diskIndex))
      return false;
  } else {
    // Device number 0 is the handler's to judge, like any other.
    if (hooks.DiskIndexOfVolumeHandler == nullptr ||
        !hooks.DiskIndexOfVolumeHandler(request.device, diskIndex))
      return false;
  }
  std::string text;
  if (hooks.DiskIdentity == nullptr || !hooks.DiskIdentity(diskIndex, 1, text)) return false;
  id = text;
  return true;
}

bool IsOnNdasDevice(file_object* directory, std::pair<std::string, std::string>& device) {
  const PlatformProbeHooks hooks = Hooks();
  std::vector<NdasDeviceInfo> devices;
  // Asked first, so that with no device connected the directory gets no control request.
  if (hooks.ConnectedNdasDevices == nullptr || !hooks.ConnectedNdasDevices(devices) ||
      devices.empty())
    return false;
  std::string id;
  if (!GetDirectoryDeviceId(directory, id)) return false;
  for (const NdasDeviceInfo& info : devices) {
    for (const std::string& node : info.nodes) {
      if (node == id) {
        device.first = info.id;
        device.second = info.name;
        return true;
      }
    }
  }
  return false;
}

namespace {

// Runs the program (no shell, no PATH search) with itself as the only
// argument and waits for it.
Error RunPowerControl(const char* setting, const char* fallback) {
  const char* configured = secure_getenv(setting);
  // A variable set to an empty string still replaces the fallback and is then refused by the check
  // for a leading slash.
  const char* program = configured != nullptr ? configured : fallback;
  if (program[0] != '/') {
    std::string text = std::string(setting) + " is not an absolute path: " + program;
    return Error(COMMON_LINE_TAG, kErrPowerControl, text.c_str());
  }
  char* const argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) {
    Error e(COMMON_LINE_TAG, kErrPowerControl, (std::string("Cannot run ") + program).c_str());
    // posix_spawn returns its error number instead of setting errno, so rc is the reason recorded.
    e.SetSystemReasonAt(COMMON_LINE_TAG, rc);
    return e;
  }
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) {
    Error e = ErrnoError(COMMON_LINE_TAG, kErrPowerControl);
    return e;
  }
  // Only a normal exit with status 0 is success. Status 3 gives "exited with status 3", a kill by
  // signal 9 gives "ended by signal 9".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  char text[256];
  if (WIFEXITED(status))
    std::snprintf(text, sizeof text, "%s exited with status %d", program, WEXITSTATUS(status));
  else
    std::snprintf(text, sizeof text, "%s ended by signal %d", program,
                  WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return Error(COMMON_LINE_TAG, kErrPowerControl, text);
}

}  // namespace

Error TryReboot() { return RunPowerControl("CORVANE_REBOOT_PROGRAM", "/sbin/reboot"); }

bool Reboot() {
  const Error e = TryReboot();
  if (!e.Failed()) return true;
  TraceError(3, e);  // the answer alone does not say why
  return false;
}

Error PowerOff() { return RunPowerControl("CORVANE_POWEROFF_PROGRAM", "/sbin/poweroff"); }

}  // namespace Common
