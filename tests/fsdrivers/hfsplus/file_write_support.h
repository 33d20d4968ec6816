#pragma once
// What the file-change tests share: a writable copy of the compact volume
// with room to grow, a mount of it, and 7-Zip's view of what was written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/hfsplus/hfsplus_driver.h"
#include "tests/fsdrivers/hfsplus/compact_volumes.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_edit.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace hfsplus_test {

struct Mount {
  explicit Mount(const std::string& path) : disk(path, TestSupport::ScratchDisk(512)) {
    handler = OpenFileSystemHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
    if (handler) handler->AddRef();
    driver = dynamic_cast<hfsplus::HFSPlusDriver*>(handler);
  }
  ~Mount() {
    if (handler) handler->Release();
  }
  TestSupport::FileSimpleDisk disk;
  FileSystemMountHandler* handler = nullptr;
  hfsplus::HFSPlusDriver* driver = nullptr;
};

// The compact volume unlocked, with room to grow into; HFSX in binary
// order when asked.
inline void WriteWithRoom(const std::string& path, uint32_t room = 4096, uint32_t blockSize = 2048,
                          bool hfsx = false) {
  const std::string source = HfsCompact::Shared().Get(blockSize);
  ASSERT_FALSE(source.empty());
  std::vector<uint8_t> bytes = HfsChecker::ReadFile(source);
  for (const size_t at : {size_t(1024), bytes.size() - 1024})
    Common::PutBE32(&bytes[at + 4], Common::GetBE32(&bytes[at + 4]) & ~0x8000u);
  HfsChecker::WriteFile(path, bytes);
  HfsChecker::VolumeEditor editor(path);
  editor.Grow(room);
  if (hfsx) editor.MakeHfsx(false);
  editor.Save();
}

inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline void WriteAll(FileSystemDriver::FileObject& file, const std::vector<uint8_t>& bytes, uint64_t at) {
  uint32_t done = 0;
  file.WriteAt(bytes.data(), at, static_cast<uint32_t>(bytes.size()), &done);
  ASSERT_EQ(done, bytes.size());
}

// The file's bytes as 7-Zip extracts them.
inline std::string Extracted(const TestSupport::TempDir& dir, const std::string& volume, const std::string& name) {
  const std::string out = dir / "out";
  TestSupport::RunProgram({"rm", "-rf", out});
  const TestSupport::RunResult r = TestSupport::RunProgram({"7z", "x", "-y", "-thfs", "-o" + out, volume});
  EXPECT_EQ(r.status, 0) << r.err;
  return TestSupport::ToolOutput({"cat", out + "/COMPACT/" + name});
}

inline std::string AsString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace hfsplus_test
