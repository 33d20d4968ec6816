#pragma once
// A helper process holding a file's lock as other tools take it (flock(1)),
// and whether someone other than this process holds one.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/process.h"

namespace TestSupport {

class HeldLock {
 public:
  explicit HeldLock(const std::string& path, bool exclusive = false) {
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own, so that the command flock runs goes with it.
      setpgid(0, 0);
      execlp("flock", "flock", exclusive ? "-x" : "-s", path.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~HeldLock() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // The process that took the lock (flock itself).
  pid_t Pid() const noexcept { return pid_; }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  pid_t pid_ = -1;
};

// True once another process holds a lock on the file that keeps an
// exclusive one out.
inline bool LockedElsewhere(const std::string& path) {
  return RunProgram({"flock", "-n", "-x", path, "true"}).status != 0;
}

}  // namespace TestSupport
