#pragma once
// A sparse image of `bytes` with one partition of dos type `type` at 1 MiB,
// filled by `make` (a command run on a file of the partition's size, given
// last): the way the copy tests build their file systems.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_image_test.h"
#include "tests/support/process.h"

namespace TestSupport {

// "" when made, else what failed.
inline std::string MakePartitionImage(const std::string& image, uint64_t bytes, const std::string& type,
                                      const std::vector<std::string>& make) {
  constexpr uint64_t kStart = 1048576;
  if (RunProgram({"truncate", "-s", std::to_string(bytes), image}).status != 0) return "truncate " + image;
  if (RunProgram({"sh", "-c", "echo 'start=2048, type=" + type + "' | sfdisk -q " + image}).status != 0)
    return "sfdisk " + image;
  const std::string part = image + ".part";
  if (RunProgram({"truncate", "-s", std::to_string(bytes - kStart), part}).status != 0) return "truncate " + part;
  std::vector<std::string> run = make;
  run.push_back(part);
  const RunResult made = RunProgram(run);
  std::string failed = made.status != 0 ? make.front() + ": " + made.err : "";
  if (failed.empty() && RunProgram({"dd", "if=" + part, "of=" + image, "bs=1M", "seek=1", "conv=notrunc,sparse",
                                    "status=none"})
                                .status != 0)
    failed = "dd into " + image;
  unlink(part.c_str());
  return failed;
}

// Two such images in the test's folder, a source and a target, and the
// host's copy-files over them.
class TwoImageCopyTest : public HostImageTest {
 protected:
  static constexpr uint64_t kPartitionOffset = 1048576;

  void SetUp() override {
    HostImageTest::SetUp();
    folder_ = dir_.Path();
    source_ = folder_ + "/source.img";
    target_ = folder_ + "/target.img";
  }

  RunResult Copy(std::vector<std::string> args) {
    std::vector<std::string> all = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", source_,
                                    "--image", target_, "copy-files"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all);
  }

  // The partition of an ext image, as e2fsprogs take it.
  std::string Ext(const std::string& image) const {
    return image + "?offset=" + std::to_string(kPartitionOffset);
  }

  std::string folder_, source_, target_;
};

}  // namespace TestSupport
