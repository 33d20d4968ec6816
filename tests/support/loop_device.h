#pragma once
// A loop device over an image file with the logical sector size given, so
// that the table tools (sgdisk, sfdisk, mkfs.fat) see that size; detached
// at the end. Needs root and loop devices: Node() is empty and Why() says
// why when it cannot be made.
#include <cstdint>
#include <string>

#include "tests/support/process.h"

namespace TestSupport {

class SectorLoopDevice {
 public:
  SectorLoopDevice(const std::string& file, uint32_t sectorSize) {
    const RunResult r = RunProgram({"losetup", "-b", std::to_string(sectorSize), "--show", "-f", file});
    if (r.status == 0) node_ = r.out.substr(0, r.out.find('\n'));
    why_ = r.status == 0 ? "" : "no loop device of " + std::to_string(sectorSize) + "-byte sectors: " + r.err;
  }
  ~SectorLoopDevice() {
    if (!node_.empty()) (void)RunProgram({"losetup", "-d", node_});
  }
  SectorLoopDevice(const SectorLoopDevice&) = delete;
  SectorLoopDevice& operator=(const SectorLoopDevice&) = delete;
  const std::string& Node() const { return node_; }
  const std::string& Why() const { return why_; }

 private:
  std::string node_, why_;
};

}  // namespace TestSupport
