#pragma once
// The image both split power-cut tests cut: a dos table with one 8 MiB
// partition at 2048 holding an ext2, and the ext2 stand-in that writes
// sectors of its own with each shrink and format, so that data writes stand
// between the table writes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "resizer/operation_parameters.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/fakes/fake_fs_processor.h"
#include "tests/support/process.h"

namespace OperationsTesting {

constexpr uint64_t kSplitCutImageSectors = 65536;

// The image under `folder` (made there); "" with a test failure when a tool
// fails.
inline std::string MakeSplitCutImage(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "disk.img").string();
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, kSplitCutImageSectors * 512);
  if (TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", path}, "label: dos\nstart=2048, size=16384, type=83\n")
          .status != 0)
    return "";
  const std::string part = (folder / "part.img").string();
  PlatformTest::MakeSparse(part, 16384 * 512);
  if (TestSupport::RunProgram({"mkfs.ext2", "-q", "-F", part}, "").status != 0) return "";
  const std::string bytes = PlatformTest::ReadAll(part);
  PlatformTest::WriteAt(path, 2048 * 512, bytes.data(), bytes.size());
  return path;
}

inline Fakes::FakeProcessorScript SplitCutExt2Script() {
  Fakes::FakeProcessorScript script;
  script.ext2Superblock = true;
  script.writtenSectors = 8;
  script.plan = [](const resizer::OperationParameters&, uint64_t placement, Fakes::FakePlan& plan) {
    plan.fileSystemSize = std::min<uint64_t>(placement, 2048);
    plan.sectorsPerBlock = 1;
    plan.blockCount = static_cast<uint32_t>(plan.fileSystemSize);
  };
  return script;
}

}  // namespace OperationsTesting
