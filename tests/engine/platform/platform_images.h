#pragma once
// Image files served by the device-table stand-in in place of the machine's
// disks, made at test time with the real partitioning tools.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/trace.h"
#include "hostlibs/hallorn/hallorn.h"
#include "tests/support/process.h"

namespace PlatformTest {

// Before any test runs, the stand-in is told to serve images only, so that
// a test which forgets its own table still sees no disk of the machine.
inline const bool kImagesOnly = (setenv("HALLORN_MANIFEST", "", 0), true);

// The partitioning tools live in sbin, which a test's PATH may lack.
inline std::string SbinTool(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

inline void MakeSparse(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  close(fd);
}

inline void WriteAt(const std::string& path, uint64_t offset, const void* bytes, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  close(fd);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

// A fresh device table over the images this fixture adds, and nothing else.
class ImageTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = dir_ / "manifest";
    std::ofstream(manifest_).close();
    setenv("HALLORN_MANIFEST", manifest_.c_str(), 1);
    HallornReset();
  }
  void TearDown() override { HallornReset(); }

  // Writes the manifest; the table is read from it on its next Initialize.
  void SetManifest(const std::vector<std::string>& lines) {
    std::ofstream out(manifest_);
    for (const std::string& line : lines) out << line << "\n";
  }
  void InitializeTable() {
    DeviceTable::InitCode code;
    DeviceTable::Initialize(code);
    ASSERT_EQ(code, DeviceTable::kInitOk);
  }

  // An image of `bytes` partitioned by fdisk reading `script`.
  std::string FdiskImage(const std::string& name, uint64_t bytes, const std::vector<std::string>& options,
                         const std::string& script) {
    const std::string fdisk = SbinTool("fdisk");
    EXPECT_FALSE(fdisk.empty()) << "fdisk is missing: install the Debian package fdisk";
    const std::string path = dir_ / name;
    MakeSparse(path, bytes);
    std::vector<std::string> argv{fdisk};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    const TestSupport::RunResult r = TestSupport::RunProgram(argv, script);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  TestSupport::TempDir dir_;
  std::string manifest_;
};

// Collects the trace entries of one level while it lives.
class TraceCapture {
 public:
  explicit TraceCapture(int32_t level) {
    Level() = level;
    Lines().clear();
    Common::AddTraceSink(&Sink, nullptr, nullptr);
  }
  ~TraceCapture() { Common::RemoveTraceSink(&Sink); }
  const std::vector<std::u16string>& GetLines() const { return Lines(); }

 private:
  static int32_t& Level() {
    static int32_t level = 0;
    return level;
  }
  static std::vector<std::u16string>& Lines() {
    static std::vector<std::u16string> lines;
    return lines;
  }
  static void Sink(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
    if (level == Level() && component == 16) Lines().push_back(text);
  }
};

}  // namespace PlatformTest
