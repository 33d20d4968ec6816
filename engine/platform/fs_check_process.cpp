/*
 * Runs the file-system checker on a device as a child process and turns its output and exit status
 * into progress and an Outcome. Execute chooses the program and passes ScanPercentage to
 * ProcessImpl::Run, which calls it for each chunk of output; the percentage found goes back
 * through Progress to the observer. A second pipe tells a failed exec apart from a checker that
 * ran. The exec errno and wait status mean something only after Run has returned 0.
 */
#include "engine/platform/fs_check_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/line_tag.h"
#include "common/safe_close.h"
#include "engine/core/base/progress_observer.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr size_t kReadSize = 1024;

// Async-signal-safe: the child of a threaded process may call nothing else.
void WriteExecFailure(int err) {
  char line[64] = "cannot run the checker: errno ";
  size_t n = strlen(line);
  char digits[16];
  size_t d = 0;
  unsigned value = static_cast<unsigned>(err);
  do {
    // Digits come out lowest first and are copied back to front: errno 13 is stored as 3, 1 and
    // printed as 13.
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && d < sizeof digits);
  while (d > 0 && n < sizeof line - 2) line[n++] = digits[--d];
  line[n++] = '\n';
  // Descriptor 1 is the output pipe by now, so the parent's handler receives this line; it has no
  // '%' and so reports no progress.
  ssize_t ignored = write(1, line, n);
  (void)ignored;
}

std::string CheckerProgram() {
  // secure_getenv ignores the setting when the process runs with raised privileges, and the
  // default is used. A setting that is present but empty is returned as it is, for Execute to
  // refuse.
  const char* configured = secure_getenv(kCheckerSetting);
  return configured != nullptr ? configured : kDefaultChecker;
}

CheckVolumeProcess::Outcome CannotRun(uint64_t tag, const std::string& why, int err) {
  CheckVolumeProcess::Outcome outcome;
  outcome.error = Common::Error(tag, CheckCodes::kCannotRun, why.c_str());
  if (err != 0) outcome.error.SetSystemReason(err);
  return outcome;
}

}  // namespace

void ScanPercentage(const char* text, CheckVolumeProcess& process) {
  const size_t n = text == nullptr ? 0 : strlen(text);
  if (n < 3) return;
  const char* found = strchr(text + 2, '%');
  if (found == nullptr) return;
  const size_t p = static_cast<size_t>(found - text);
  // A '%' that is the last character of the text is not taken as a percentage.
  if (p + 1 >= n) return;
  size_t start = p;
  while (start > 0 && ((text[start - 1] >= '0' && text[start - 1] <= '9') || text[start - 1] == '.')) --start;
  long value = 0;
  // Only the whole part counts: "at 45.3% done" gives 45, while ".5%" or a '%' with no number
  // before it gives 0.
  if (start < p && text[start] != '.') {
    for (size_t i = start; i < p && text[i] != '.'; ++i) {
      value = value * 10 + (text[i] - '0');
      // Leaving as soon as the value passes 100 also keeps a long row of digits from overflowing
      // it.
      if (value > 100) return;
    }
  }
  if (value > 100) return;
  process.Progress(static_cast<int>(value), 1);
}

int ProcessImpl::Run(OutputHandler handler) {
  int out[2];
  int status[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  // Carries the errno of a failed exec; closed by a successful one.
  if (pipe2(status, O_CLOEXEC) != 0) {
    Common::SafeClose(out[0]);
    Common::SafeClose(out[1]);
    return 1;
  }
  // -p repairs without asking, -f checks even when there seems no need, and -C 1 sends progress to
  // descriptor 1, which the child ties to the output pipe.
  const char* argv[] = {program_.c_str(), "-pfC", "1", devicePath_.c_str(), nullptr};
  const pid_t child = fork();
  if (child < 0) {
    for (int fd : {out[0], out[1], status[0], status[1]}) Common::SafeClose(fd);
    return 1;
  }
  if (child == 0) {
    close(out[0]);
    close(status[0]);
    // The duplicate does not inherit close-on-exec, so descriptor 1 stays open in the checker.
    if (dup2(out[1], 1) < 0) _exit(255);
    close(out[1]);
    execv(argv[0], const_cast<char* const*>(argv));
    const int err = errno;
    WriteExecFailure(err);
    ssize_t ignored = write(status[1], &err, sizeof err);
    (void)ignored;
    _exit(255);
  }
  // The parent must give up its write ends, or the reads below would never see the end of either
  // pipe.
  Common::SafeClose(out[1]);
  Common::SafeClose(status[1]);
  char buffer[kReadSize + 1];
  for (;;) {
    const ssize_t got = read(out[0], buffer, kReadSize);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the output like its end would.
    if (got <= 0) break;
    buffer[got] = '\0';
    handler(buffer, *this);
  }
  int err = 0;
  ssize_t got;
  // A successful exec closes the other end, so this reads 0 bytes; a failed one delivers a whole
  // errno.
  while ((got = read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  execError_ = got == static_cast<ssize_t>(sizeof err) ? err : 0;
  pid_t waited;
  while ((waited = waitpid(child, &waitStatus_, 0)) < 0 && errno == EINTR) {
  }
  waited_ = waited == child;
  Common::SafeClose(out[0]);
  Common::SafeClose(status[0]);
  return 0;
}

void ProcessImpl::Progress(int percent, int divisor) {
  // A falling percentage counts as a new pass, so the sum keeps rising: 80 and then 5 give 80 and
  // then 105.
  if (lastPercent_ > percent) ++passes_;
  lastPercent_ = percent;
  if (divisor == 0) return;
  const int done = (percent + passes_ * 100) / divisor;
  if (observer_ != nullptr) observer_->OnProgress(static_cast<uint64_t>(static_cast<int64_t>(done)), 100);
}

CheckVolumeProcess::Outcome CheckVolumeProcess::Execute(uint32_t osVersion, const std::string& devicePath,
                                                        ProgressObserver* observer) {
  if (devicePath.empty()) return CannotRun(COMMON_LINE_TAG, "There is no device path to check.", 0);
  const std::string program = CheckerProgram();
  // execv would resolve a relative path against the current directory.
  if (program.empty() || program[0] != '/')
    return CannotRun(COMMON_LINE_TAG, std::string(kCheckerSetting) + " is not an absolute path: " + program, 0);
  ProcessImpl process(program, devicePath, observer);
  if (process.Run(&ScanPercentage) != 0) return CannotRun(COMMON_LINE_TAG, "Cannot start " + program, errno);
  ScanPercentage("", process);
  // Tested before the exit status: a child whose exec failed exits with 255, which would otherwise
  // pass for a failed check.
  if (process.GetExecError() != 0)
    return CannotRun(COMMON_LINE_TAG, "Cannot run " + program, process.GetExecError());
  Outcome outcome;
  const int status = process.GetWaitStatus();
  // A checker ended by a signal has no exit status, so exitStatus stays -1.
  if (!process.Waited() || !WIFEXITED(status)) {
    outcome.error = Common::Error(COMMON_LINE_TAG, CheckCodes::kCheckFailed,
                                  (program + " did not exit normally").c_str());
    return outcome;
  }
  outcome.exitStatus = WEXITSTATUS(status);
  // e2fsck's status bits: 1 corrected, 2 restart needed; 4 and above are
  // errors left or failures of the checker.
  if (outcome.exitStatus >= 4) {
    outcome.error = Common::Error(COMMON_LINE_TAG, CheckCodes::kCheckFailed,
                                  (program + " exited with status " + std::to_string(outcome.exitStatus)).c_str());
    return outcome;
  }
  // The bits are independent: status 3 sets both flags and still counts as success.
  outcome.corrected = (outcome.exitStatus & 1) != 0;
  outcome.restartRequired = (outcome.exitStatus & 2) != 0;
  return outcome;
}

}  // namespace Operations
}  // namespace Fdisk
