// The real-mode sectors under SeaBIOS: a valid loader record starts the
// built-in loader boot sector, which reads the boot file's sector list and
// starts a stand-in boot file; the stand-in prints a text from its last
// sector and writes a value to qemu's exit port, so qemu's exit status
// (value << 1 | 1) and the serial console prove the chain.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "boot/activation/loader_boot_records.h"
#include "boot/workspace/zo2_disk_info.h"
#include "common/endian.h"
#include "tests/boot/activation/stand_in_boot_file.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

constexpr int kValue = 0x2A;
constexpr uint32_t kPartition = 2048;


struct QemuRun {
  int status = -1;  // exit status; -1 when stopped
  std::string console;
  bool timedOut = false;
};

// The serial console without the cursor moves sga sends before each character.
std::string Plain(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), ""); }

// Boots `image`; stops at qemu's exit, or once `marker` shows on the
// console, or at the deadline, stopping qemu by its process id.
QemuRun Boot(const std::string& image, const std::string& log, const std::string& marker, int seconds) {
  // No network card: its boot ROM only slows the boot down.
  const std::vector<std::string> argv{"qemu-system-x86_64", "-nographic", "-net", "none", "-device", "sga", "-no-reboot",
                                      "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-monitor", "none",
                                      // No network card: its boot ROM's wait would come before the disk.
                                      "-net", "none",
                                      "-drive", "file=" + image + ",format=raw"};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  QemuRun run;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start qemu-system-x86_64: " << std::strerror(rc);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto read = [&] {
    std::ifstream in(log, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return Plain(s.str());
  };
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (!marker.empty() && read().find(marker) != std::string::npos) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.timedOut = true;
      break;
    }
    usleep(20000);
  }
  run.console = read();
  return run;
}

class BootCodeQemu : public testing::Test {
 protected:
  void SetUp() override {
    if (TestSupport::RunProgram({"sh", "-c", "command -v qemu-system-x86_64"}).status != 0)
      GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    const std::string source = dir_ / "standin.asm";
    std::ofstream(source) << TestSupport::kStandInBootFile;
    const TestSupport::RunResult r = TestSupport::RunProgram({"nasm", "-f", "bin", "-o", dir_ / "standin.bin", source});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir_ / "standin.bin", std::ios::binary);
    standIn_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_EQ(standIn_.size(), 512u);
  }

  void Put(std::vector<uint8_t>& image, uint32_t lba, const uint8_t* bytes) {
    std::memcpy(image.data() + static_cast<size_t>(lba) * 512, bytes, 512);
  }

  // A disk whose first partition holds the loader boot sector at 2049, its
  // sector list at 2058, the stand-in at 2068 and its text sector at 2069.
  std::vector<uint8_t> LoaderDisk(const std::string& text) {
    std::vector<uint8_t> image(4096ull * 512, 0);
    std::array<uint8_t, 512> boot{};
    LoaderActivator::CopyLoaderBootSector(boot.data());
    LoaderActivator::PatchFields fields;
    fields.w[19] = kPartition + 10;
    fields.w[20] = 16 << 16 | 16;
    fields.Encode(boot.data() + 115);
    Put(image, kPartition + 1, boot.data());
    std::array<uint8_t, 512> list{};
    Common::PutLE32(list.data(), kPartition + 20);
    Common::PutLE32(list.data() + 4, kPartition + 21);
    Put(image, kPartition + 10, list.data());
    Put(image, kPartition + 20, standIn_.data());
    std::array<uint8_t, 512> words{};
    std::memcpy(words.data(), text.data(), text.size());
    Put(image, kPartition + 21, words.data());
    // Sector 0: the boot program, one partition, the record naming 2049.
    uint8_t* mbr = image.data();
    std::memcpy(mbr, qir::ChainLoaderProgram(), qir::BootRecord::kProgramSize);
    mbr[0x1BE + 4] = 0x06;
    Common::PutLE32(mbr + 0x1BE + 8, kPartition);
    Common::PutLE32(mbr + 0x1BE + 12, 2048);
    Common::PutLE32(mbr + 0x1AA, kPartition + 1);
    mbr[0x1B2] = 0x80;
    Common::PutLE16(mbr + 0x1B6, 14);
    uint8_t sum = 0;
    for (size_t i = 0x1AA; i < 0x1B8; ++i) sum = static_cast<uint8_t>(sum + mbr[i]);
    mbr[0x1B4] = static_cast<uint8_t>(0x100 - sum);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return image;
  }

  std::string Write(const std::vector<uint8_t>& image, const std::string& name) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return path;
  }

  TestSupport::TempDir dir_{"corvane-bootcode"};
  std::vector<uint8_t> standIn_;
};

TEST_F(BootCodeQemu, RecordStartsTheLoaderBootSectorAndItsBootFile) {
  const std::string image = Write(LoaderDisk("CHAIN-OK"), "chain.img");
  const QemuRun run = Boot(image, dir_ / "chain.log", "", 150);
  EXPECT_FALSE(run.timedOut) << "qemu did not finish within 150 s:\n" << run.console;
  EXPECT_EQ(run.status, kValue << 1 | 1) << run.console;
  EXPECT_NE(run.console.find("CHAIN-OK"), std::string::npos) << run.console;
}

TEST_F(BootCodeQemu, BootSectorWithoutTheBootFileMarkPrintsItsMessage) {
  std::vector<uint8_t> disk = LoaderDisk("unused");
  // The boot file's first sector lacks E8 DC at 0x8C.
  disk[(kPartition + 20) * 512 + 0x8C] = 0x90;
  const std::string image = Write(disk, "nomark.img");
  const QemuRun run = Boot(image, dir_ / "nomark.log", "Non-system disk, press any key...", 150);
  EXPECT_FALSE(run.timedOut) << "no message within 60 s:\n" << run.console;
  EXPECT_NE(run.console.find("Non-system disk, press any key..."), std::string::npos) << run.console;
}

}  // namespace
