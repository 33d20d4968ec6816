#include "mount/linux/command_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

extern char** environ;

namespace Mount {

struct CommandRunner {
  std::string text;
  std::vector<std::string> arguments;
  bool dropLibraryPath = false;
  int pid = -1;
};

namespace {

constexpr int kRunProgram = -2;

std::mutex g_hookMutex;
CommandHook g_hook = nullptr;
void* g_hookContext = nullptr;

bool HasName(const char* entry, const char* name) {
  const size_t n = strlen(name);
  return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// Everything the child needs is made before the fork: after it only
// async-signal-safe calls are allowed in a threaded program.
std::vector<char*> ChildEnvironment(bool dropLibraryPath) {
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    if (dropLibraryPath && HasName(*e, "LD_LIBRARY_PATH")) continue;
    if (HasName(*e, "QUORVEL_ERROR_REPORT_FILE")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

[[noreturn]] void ChildExec(const std::vector<char*>& argv, const std::vector<char*>& env, int standIn) {
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(127);
  for (int fd = 0; fd <= 2; ++fd)
    if (null != fd && dup2(null, fd) < 0) _exit(127);
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
  {
    const long top = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
  }
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
  if (standIn != kRunProgram) _exit(standIn & 0xFF);
  execvpe(argv[0], argv.data(), env.data());
  _exit(127);
}

}  // namespace

CommandRunner* CreateCommandRunner() { return new CommandRunner(); }
void DestroyCommandRunner(CommandRunner* runner) { delete runner; }
void SetCommandArguments(CommandRunner* runner, const std::vector<std::string>& arguments) {
  runner->arguments = arguments;
}
void SetCommandText(CommandRunner* runner, const std::string& text) { runner->text = text; }
void SetDropLibraryPath(CommandRunner* runner, bool drop) { runner->dropLibraryPath = drop; }

void SetCommandHook(CommandHook hook, void* context) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_hook = hook;
  g_hookContext = context;
}

int RunCommand(CommandRunner* runner) {
  if (!runner) return -1;
  if (runner->pid != -1) return runner->pid;
  if (runner->text.empty() == runner->arguments.empty()) return -1;
  std::vector<std::string> arguments = runner->arguments;
  if (!runner->text.empty()) arguments = {"/bin/sh", "-c", runner->text};
  int standIn = kRunProgram;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_hook) standIn = g_hook(arguments, g_hookContext);
  }
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const std::vector<char*> env = ChildEnvironment(runner->dropLibraryPath);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) ChildExec(argv, env, standIn);
  runner->pid = pid;
  return pid;
}

int WaitForExit(int pid) {
  if (pid == -1) return -1;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunAndWait(CommandRunner* runner) {
  const int result = WaitForExit(RunCommand(runner));
  if (runner) runner->pid = -1;
  return result;
}

int StartShellCommand(const std::string& command, bool dropLibraryPath) {
  CommandRunner runner;
  runner.text = command;
  runner.dropLibraryPath = dropLibraryPath;
  return RunCommand(&runner);
}

int RunShellCommand(const std::string& command, bool dropLibraryPath) {
  return WaitForExit(StartShellCommand(command, dropLibraryPath));
}

int RunProgram(const std::vector<std::string>& arguments, bool dropLibraryPath) {
  CommandRunner runner;
  runner.arguments = arguments;
  runner.dropLibraryPath = dropLibraryPath;
  return RunAndWait(&runner);
}

}  // namespace Mount
