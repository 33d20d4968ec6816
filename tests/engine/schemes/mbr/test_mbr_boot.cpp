// The built-in boot program, booted under qemu: it must start the active
// partition's boot sector, and say so when there is no active partition.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/schemes/mbr/mbr_partitions.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/schemes/mbr/mbr_image_support.h"

namespace {

using Fdisk::Mbr::Entry;

constexpr const char* kMarker = "CORVANE-CHAINLOAD-OK";

// A boot sector that writes the marker to the first serial port and stops.
const char* const kTestSector =
    "bits 16\n"
    "org 0x7C00\n"
    "  xor ax, ax\n"
    "  mov ds, ax\n"
    "  mov si, text\n"
    "  mov dx, 0x3F8\n"
    "next:\n"
    "  lodsb\n"
    "  test al, al\n"
    "  jz stop\n"
    "  out dx, al\n"
    "  jmp next\n"
    "stop:\n"
    "  cli\n"
    "  hlt\n"
    "  jmp stop\n"
    "text: db 'CORVANE-CHAINLOAD-OK', 13, 10, 0\n"
    "times 510 - ($ - $$) db 0\n"
    "dw 0xAA55\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How long a boot may take: software emulation on a loaded machine is slow,
// so the bound is generous; a test that passes never waits for it.
constexpr std::chrono::seconds kBootBound(150);

// Reads the monitor's output until `prompts` more prompts have come: the
// monitor prints one when it is ready and one after each command it has
// carried out. False when the monitor closes or stays silent past the bound.
bool ReadPrompts(int fd, int prompts) {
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

// qemu on the image, without display, its serial port into a file and its
// monitor on a socket; killed when the object goes.
class Qemu {
 public:
  Qemu(const std::string& image, const std::string& dir) : serial_(dir + "/serial.txt"), monitor_(dir + "/mon.sock") {
    const std::string bound = std::to_string(kBootBound.count() + 30);
    const std::vector<std::string> argv = {"timeout", bound, "qemu-system-i386", "-nodefaults", "-vga", "std",
                                           "-display", "none", "-no-reboot", "-m", "16",
                                           "-drive", "file=" + image + ",format=raw,if=ide",
                                           "-serial", "file:" + serial_, "-monitor",
                                           "unix:" + monitor_ + ",server,nowait"};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "timeout", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Qemu() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  std::string Serial() const { return ReadFile(serial_); }

  // The characters of the first text rows of the VGA buffer, through the
  // monitor's memory dump; read once the monitor says the dump is done.
  // Empty while the monitor is not up yet.
  std::string Screen(const std::string& dumpPath) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return {};
    const timeval guard{static_cast<time_t>(kBootBound.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", monitor_.c_str());
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ReadPrompts(fd, 1)) {
      std::remove(dumpPath.c_str());
      const std::string command = "pmemsave 0xb8000 1600 \"" + dumpPath + "\"\n";
      if (write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size()) && ReadPrompts(fd, 1)) {
        const std::string dump = ReadFile(dumpPath);
        for (size_t i = 0; i < dump.size(); i += 2) text += dump[i];
      }
    }
    close(fd);
    return text;
  }

 private:
  std::string serial_;
  std::string monitor_;
  pid_t pid_ = -1;
};

// Polls `done` until it holds or the boot bound has passed.
template <class Done>
bool WaitFor(Done done) {
  const auto until = std::chrono::steady_clock::now() + kBootBound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

class MbrBoot : public ::testing::Test {
 protected:
  // A fresh table with one primary partition holding the test sector.
  std::string MakeImage(bool active) {
    const std::string image = dir_ / "boot.img";
    MbrTest::MakeZeroImage(image, 8 * 1024 * 1024);
    MbrTest::LoadedSet loaded(image, 512, true);
    loaded.set.Initialize();
    loaded.set.SetDiskSignature(0xC0A7A9E5);
    const Fdisk::WiseObject<Fdisk::PSAlignerFactory> mib(
        new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
    const Entry created = loaded.set.CreateEntry(2048, 4096, true, 0x83, mib);
    if (active) {
      auto it = loaded.set.FindByStart(created.GetStart());
      it->SetActiveFlag(true);
      loaded.set.PlaceInParent(*it);
    }
    EXPECT_FALSE(loaded.set.Flush().Failed());

    const std::string source = dir_ / "test_sector.asm";
    const std::string binary = dir_ / "test_sector.bin";
    std::ofstream(source) << kTestSector;
    TestSupport::ToolOutput({"nasm", "-f", "bin", "-o", binary, source});
    const std::string sector = ReadFile(binary);
    EXPECT_EQ(sector.size(), 512u);
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(created.GetStart() * 512));
    out.write(sector.data(), static_cast<std::streamsize>(sector.size()));
    return image;
  }

  TestSupport::TempDir dir_{"corvane-mbr-boot"};
};

TEST_F(MbrBoot, StartsTheActivePartition) {
  const std::string image = MakeImage(true);
  Qemu qemu(image, dir_.Path());
  ASSERT_TRUE(qemu.Started());
  EXPECT_TRUE(WaitFor([&] { return qemu.Serial().find(kMarker) != std::string::npos; })) << qemu.Serial();
}

TEST_F(MbrBoot, SaysSoWithoutAnActivePartition) {
  const std::string image = MakeImage(false);
  Qemu qemu(image, dir_.Path());
  ASSERT_TRUE(qemu.Started());
  // The two lines are printed one after the other; a snapshot taken between
  // them holds the first alone, so wait for the second.
  std::string screen;
  EXPECT_TRUE(WaitFor([&] {
    screen = qemu.Screen(dir_ / "vga.bin");
    return screen.find("Press a key to boot from floppy.") != std::string::npos;
  })) << screen;
  EXPECT_NE(screen.find("No active partition."), std::string::npos) << screen;
  EXPECT_EQ(qemu.Serial().find(kMarker), std::string::npos);
}

}  // namespace
