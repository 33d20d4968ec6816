#pragma once
// The file-system checker run as a child process: its output is scanned for
// percentages, which become progress, and its exit status decides the
// outcome.
#include <cstdint>
#include <string>

#include "common/error.h"

namespace Fdisk {

class ProgressObserver;

namespace Operations {

namespace CheckCodes {
// The checker could not be started, or there was no device to check.
constexpr uint32_t kCannotRun = 0x10C806;
// The checker found errors it left uncorrected, or failed itself.
constexpr uint32_t kCheckFailed = 0x10C807;
}  // namespace CheckCodes

// The checker program: the absolute path the setting CORVANE_FSCK_PROGRAM
// gives, else the system's fsck.ext2. It is run without a shell and without
// a PATH search.
constexpr const char* kCheckerSetting = "CORVANE_FSCK_PROGRAM";
constexpr const char* kDefaultChecker = "/sbin/fsck.ext2";

class CheckVolumeProcess {
 public:
  // Called with the NUL-terminated text of each read of the child's output.
  using OutputHandler = void (*)(const char* text, CheckVolumeProcess& process);

  // What a check came to.
  struct Outcome {
    Common::Error error;           // empty when the check succeeded
    int exitStatus = -1;           // the checker's, -1 when it did not exit
    bool corrected = false;        // status bit 1: errors were corrected
    bool restartRequired = false;  // status bit 2: the system must be restarted
    bool Succeeded() const noexcept { return !error.Failed(); }
  };

  virtual ~CheckVolumeProcess() = default;
  // 1 when the pipe or the child cannot be made, else 0.
  virtual int Run(OutputHandler handler) = 0;
  virtual int GetQuery3() const { return 0; }
  virtual int GetQuery4() const { return 0; }
  virtual int GetQuery5() const { return 0; }
  virtual void Progress(int percent, int divisor) = 0;

  // Runs the checker on the device and waits for it. The OS version is not
  // used on this platform. An empty device path is refused: there is
  // nothing to check, and a check that did not run must not pass.
  static Outcome Execute(uint32_t osVersion, const std::string& devicePath, Fdisk::ProgressObserver* observer);
};

// The output handler: the number before the first '%' (from index 2 on)
// becomes Progress(value, 1).
void ScanPercentage(const char* text, CheckVolumeProcess& process);

// The child-process implementation; public for tests.
class ProcessImpl : public CheckVolumeProcess {
 public:
  ProcessImpl(const std::string& program, const std::string& devicePath, Fdisk::ProgressObserver* observer)
      : program_(program), devicePath_(devicePath), observer_(observer) {}

  int Run(OutputHandler handler) override;
  void Progress(int percent, int divisor) override;

  // After Run: how the child ended.
  int GetWaitStatus() const noexcept { return waitStatus_; }
  bool Waited() const noexcept { return waited_; }
  // errno of a failed exec, 0 when the program ran.
  int GetExecError() const noexcept { return execError_; }

 private:
  int lastPercent_ = 0;
  int passes_ = 0;
  std::string program_;
  std::string devicePath_;
  Fdisk::ProgressObserver* observer_;
  int waitStatus_ = 0;
  bool waited_ = false;
  int execError_ = 0;
};

}  // namespace Operations
}  // namespace Fdisk
