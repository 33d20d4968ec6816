#pragma once
// Reboot and power-off, only ever against a recording stand-in program: a
// fixture that points both settings at harmless programs in a temporary
// folder, and the program that records how it was run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/process.h"

namespace TestSupport {

// Restores an environment variable when it goes.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    had_ = value != nullptr;
    if (had_) value_ = value;
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_, value_.c_str(), 1);
    else
      unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string value_;
};

// Writes its path, its argument count and its arguments to
// $CORVANE_TEST_RECORD, then exits with $CORVANE_TEST_EXIT (or kills itself
// for "signal").
constexpr const char kPowerControlRecorder[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\" \"$#\" \"$@\" > \"$CORVANE_TEST_RECORD\"\n"
    "case \"$CORVANE_TEST_EXIT\" in\n"
    "  signal) kill -9 $$ ;;\n"
    "  *) exit \"${CORVANE_TEST_EXIT:-0}\" ;;\n"
    "esac\n";

class PowerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    recorder_ = dir_.Path() + "/recorder";
    record_ = dir_.Path() + "/record";
    WriteProgram(recorder_, kPowerControlRecorder);
    setenv("CORVANE_TEST_RECORD", record_.c_str(), 1);
    unsetenv("CORVANE_TEST_EXIT");
    // Both settings always name something harmless while these tests run.
    UseProgram("CORVANE_REBOOT_PROGRAM", dir_.Path() + "/missing");
    UseProgram("CORVANE_POWEROFF_PROGRAM", dir_.Path() + "/missing");
  }
  void TearDown() override {
    unsetenv("CORVANE_REBOOT_PROGRAM");
    unsetenv("CORVANE_POWEROFF_PROGRAM");
    unsetenv("CORVANE_TEST_RECORD");
    unsetenv("CORVANE_TEST_EXIT");
  }

  void UseProgram(const char* setting, const std::string& program) {
    setenv(setting, program.c_str(), 1);
    // The library reads the settings with secure_getenv; should that ignore
    // them, the real program would run, so stop here.
    const char* seen = secure_getenv(setting);
    if (seen == nullptr || program != seen) {
      std::fprintf(stderr, "the power-control setting is not honoured; not running anything\n");
      std::abort();
    }
  }

  static void WriteProgram(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  }

  bool Recorded() const { return access(record_.c_str(), F_OK) == 0; }
  std::string Record() const {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempDir dir_;
  std::string recorder_, record_;
  EnvGuard path_{"PATH"};
  EnvGuard reboot_{"CORVANE_REBOOT_PROGRAM"}, poweroff_{"CORVANE_POWEROFF_PROGRAM"};
};

}  // namespace TestSupport
