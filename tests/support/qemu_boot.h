#pragma once
// qemu booting test images headless: SeaBIOS or OVMF, the serial port into a
// file, the monitor on a socket for VGA text, a bounded wait for a marker or
// for qemu's own exit, and qemu stopped by its process id when the object
// goes. A run that passes never waits for the bound.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

extern char** environ;

namespace TestSupport {

// Software emulation on a loaded machine is slow, so the default bound is
// generous.
constexpr std::chrono::seconds kQemuBootBound(150);

struct QemuOptions {
  std::vector<std::string> drives;   // raw images, in BIOS order
  bool uefi = false;                 // OVMF instead of SeaBIOS
  std::string ovmfVars;              // UEFI: the writable variable store (made from OVMF_VARS when empty)
  int memoryMiB = 128;
  bool debugExit = false;            // isa-debug-exit at port 0xF4: qemu's exit status is value * 2 + 1
  bool vga = true;                   // a VGA card whose text rows Screen() reads; else none
  std::vector<std::string> extra;    // further arguments (devices, -drive if=none, ...)
  std::chrono::seconds bound = kQemuBootBound;
};

// The firmware files OVMF needs; empty with `reason` set when absent.
struct OvmfFiles {
  std::string code;
  std::string vars;
};
inline OvmfFiles FindOvmf(std::string* reason = nullptr) {
  for (const char* suffix : {"_4M", ""}) {
    const std::string code = std::string("/usr/share/OVMF/OVMF_CODE") + suffix + ".fd";
    const std::string vars = std::string("/usr/share/OVMF/OVMF_VARS") + suffix + ".fd";
    if (std::filesystem::exists(code) && std::filesystem::exists(vars)) return {code, vars};
  }
  if (reason != nullptr) *reason = "OVMF is not installed (/usr/share/OVMF)";
  return {};
}

inline bool HaveQemu(std::string* reason = nullptr) {
  if (RunProgram({"sh", "-c", "command -v qemu-system-x86_64"}).status == 0) return true;
  if (reason != nullptr) *reason = "qemu-system-x86_64 is not installed";
  return false;
}

namespace detail {

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the monitor's output until `prompts` more prompts have come: one when
// it is ready and one after each command.
inline bool ReadMonitorPrompts(int fd, int prompts) {
  std::string seen;
  char buffer[512];
  while (prompts > 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
    for (size_t at; prompts > 0 && (at = seen.find("(qemu)")) != std::string::npos;) {
      --prompts;
      seen.erase(0, at + 6);
    }
  }
  return true;
}

}  // namespace detail

class QemuBoot {
 public:
  // `dir` holds the serial file, the monitor socket and the variable copy.
  QemuBoot(const QemuOptions& options, const std::string& dir)
      : options_(options), serial_(dir + "/qemu-serial.txt"), monitor_(dir + "/qemu-mon.sock"), dir_(dir) {
    // Under timeout(1), so a test that dies never leaves qemu behind.
    std::vector<std::string> argv = {"timeout", "-k", "5", std::to_string(options.bound.count() + 60),
                                     "qemu-system-x86_64", "-accel", "tcg", "-nodefaults", "-display", "none",
                                     "-no-reboot", "-m", std::to_string(options.memoryMiB), "-net", "none",
                                     "-serial", "file:" + serial_, "-monitor", "unix:" + monitor_ + ",server,nowait"};
    if (options.vga) argv.insert(argv.end(), {"-vga", "std"});
    if (options.debugExit) argv.insert(argv.end(), {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    if (options.uefi) {
      const OvmfFiles ovmf = FindOvmf(&error_);
      if (ovmf.code.empty()) return;
      std::string vars = options.ovmfVars;
      if (vars.empty()) {
        vars = dir + "/qemu-vars.fd";
        std::error_code ec;
        std::filesystem::copy_file(ovmf.vars, vars, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
          error_ = "cannot copy " + ovmf.vars + ": " + ec.message();
          return;
        }
      }
      argv.insert(argv.end(), {"-drive", "if=pflash,format=raw,readonly=on,file=" + ovmf.code, "-drive",
                               "if=pflash,format=raw,file=" + vars});
    }
    for (const std::string& drive : options.drives) argv.insert(argv.end(), {"-drive", "file=" + drive + ",format=raw"});
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string errLog = dir + "/qemu-stderr.txt";
    posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    started_ = rc == 0;
    if (rc != 0) {
      pid_ = -1;
      error_ = std::string("cannot start qemu-system-x86_64: ") + std::strerror(rc);
    }
  }
  ~QemuBoot() { Stop(); }
  QemuBoot(const QemuBoot&) = delete;
  QemuBoot& operator=(const QemuBoot&) = delete;

  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }

  // The serial output, without the cursor moves a serial console sends.
  std::string Serial() const {
    return std::regex_replace(detail::ReadWhole(serial_), std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
  }
  std::string Stderr() const { return detail::ReadWhole(dir_ + "/qemu-stderr.txt"); }

  // True once qemu has exited by itself; its exit status in `status`.
  bool Exited(int* status = nullptr) {
    Reap(false);
    if (exited_ && status != nullptr) *status = exitStatus_;
    return exited_;
  }

  // Waits for `marker` on the serial port (true), or qemu's exit or the
  // bound (false).
  bool WaitForSerial(const std::string& marker) {
    return WaitUntil([&] { return Serial().find(marker) != std::string::npos; });
  }

  // Waits for qemu to exit by itself within the bound; its status in `status`.
  bool WaitForExit(int* status) {
    const bool done = WaitUntil([] { return false; });
    (void)done;
    return Exited(status);
  }

  // Polls `done` until it holds, qemu has exited (a last look then) or the
  // bound has passed.
  template <class Done>
  bool WaitUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + options_.bound;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (Exited()) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  // The characters of the first 25 text rows of the VGA buffer, through the
  // monitor's memory dump. Empty while the monitor is not up.
  std::string Screen() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return {};
    const timeval guard{static_cast<time_t>(options_.bound.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", monitor_.c_str());
    const std::string dumpPath = dir_ + "/qemu-vga.bin";
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && detail::ReadMonitorPrompts(fd, 1)) {
      std::remove(dumpPath.c_str());
      const std::string command = "pmemsave 0xb8000 4000 \"" + dumpPath + "\"\n";
      if (write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size()) &&
          detail::ReadMonitorPrompts(fd, 1)) {
        const std::string dump = detail::ReadWhole(dumpPath);
        for (size_t i = 0; i < dump.size(); i += 2) text += dump[i];
      }
    }
    close(fd);
    return text;
  }

  // Waits for `marker` in the VGA text rows.
  bool WaitForScreen(const std::string& marker) {
    return WaitUntil([&] { return Screen().find(marker) != std::string::npos; });
  }

  // Stops qemu (through its timeout(1) parent's process id) when it is still
  // running.
  void Stop() {
    if (pid_ <= 0) return;
    Reap(false);
    if (pid_ <= 0) return;
    // timeout(1) hands the signal on to qemu and then exits.
    kill(pid_, SIGTERM);
    Reap(true);
  }

 private:
  void Reap(bool block) {
    if (pid_ <= 0) return;
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      exited_ = WIFEXITED(status);
      exitStatus_ = exited_ ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
  }

  QemuOptions options_;
  std::string serial_;
  std::string monitor_;
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  bool started_ = false;
  bool exited_ = false;
  int exitStatus_ = -1;
};

}  // namespace TestSupport
