#pragma once
// A file system's own checker over a volume cut out of an image: the real
// tool reads the sectors wherever the test expects them.
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace TestSupport {

// `checker` (the program and its options; the cut-out file goes last) over
// the 512-byte sectors [start, start + count) of `image`, copied to
// `scratch`: "" when it exits 0, else what it said.
inline std::string CheckCutVolume(const std::string& image, uint64_t start, uint64_t count,
                                  const std::string& scratch, std::vector<std::string> checker) {
  std::remove(scratch.c_str());
  const RunResult cut = RunProgram({"dd", "if=" + image, "of=" + scratch, "bs=512", "skip=" + std::to_string(start),
                                    "count=" + std::to_string(count), "conv=sparse", "status=none"});
  if (cut.status != 0) return "dd: " + cut.err;
  checker.push_back(scratch);
  const RunResult checked = RunProgram(checker);
  return checked.status == 0 ? "" : checked.out + checked.err;
}

}  // namespace TestSupport
