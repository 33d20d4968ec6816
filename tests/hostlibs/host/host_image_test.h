#pragma once
// A fixture for running the host over the real plug-in and one sparse image
// made in the test's own folder; restarts and power-offs only ever reach the
// recording stand-in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/power_control.h"
#include "tests/support/process.h"

namespace TestSupport {

constexpr uint64_t kHostImageBytes = 64ull << 20;

// A dos type byte and a GPT type that promise no file system: the engine
// carries what such a partition holds as raw sectors.
constexpr char kRawDosType[] = "da";
constexpr char kRawGptType[] = "8DA63339-0007-60C0-C436-083AC8230908";

// The `env` words that run a program with `library` (the failing-fsync
// stand-in) preloaded to fail the barriers of `file`; the sanitizer's
// runtime then comes after the preloaded library.
inline std::vector<std::string> FailingFsyncEnvironment(const std::string& library, const std::string& file) {
  std::vector<std::string> environment{"env", "LD_PRELOAD=" + library, "CORVANE_FAIL_FSYNC_FILE=" + file};
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
  return environment;
}

class HostImageTest : public PowerControlTest {
 protected:
  void SetUp() override {
    PowerControlTest::SetUp();
    UseProgram("CORVANE_REBOOT_PROGRAM", recorder_);
    UseProgram("CORVANE_POWEROFF_PROGRAM", recorder_);
    image_ = dir_ / "disk.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kHostImageBytes), image_}).status, 0);
  }

  RunResult Host(std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image_});
    return RunProgram(args);
  }

  std::string Sha256() { return RunProgram({"sha256sum", image_}).out.substr(0, 64); }

  std::string image_;
};

}  // namespace TestSupport
