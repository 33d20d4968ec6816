#pragma once
// Shared by the HFS+ tests: volumes made by xorriso and cut out of its
// image where the Apple partition map says, and a processor placed on a
// volume file through a file-backed sector device.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace HfsTestSupport {

inline std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

// The text of the internal error the call throws; empty when it throws none.
inline std::string TextOfCall(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x70001u);
    return TextOf(e);
  }
  return "";
}

inline std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

// Runs xorriso as `argv` (writing `iso`) and keeps the HFS side alone, cut
// where the Apple partition map says, in `volumePath`. Empty on failure
// (the caller's test fails saying why).
inline std::vector<uint8_t> XorrisoVolume(const std::vector<std::string>& argv, const std::string& iso,
                                          const std::string& volumePath) {
  const TestSupport::RunResult made = TestSupport::RunProgram(argv);
  if (made.status != 0) {
    ADD_FAILURE() << "xorriso failed (" << made.status << "): " << made.err;
    return {};
  }
  const std::vector<uint8_t> image = HfsChecker::ReadFile(iso);
  uint64_t offset = 0;
  uint64_t length = 0;
  if (!HfsChecker::FindApmPartition(image, "Apple_HFS", offset, length) || offset + length > image.size()) {
    ADD_FAILURE() << "no Apple_HFS partition in the xorriso image";
    return {};
  }
  std::vector<uint8_t> volume(image.begin() + static_cast<std::ptrdiff_t>(offset),
                              image.begin() + static_cast<std::ptrdiff_t>(offset + length));
  HfsChecker::WriteFile(volumePath, volume);
  return volume;
}

// A small tree, an xorriso image with an HFS+ side over it, and the HFS+
// volume alone in `volumePath`. Empty when xorriso is missing (the caller
// fails saying so).
inline std::vector<uint8_t> MakeXorrisoVolume(const TestSupport::TempDir& dir, uint32_t hfsBlockSize,
                                              uint32_t apmBlockSize, const std::string& label,
                                              const std::string& volumePath) {
  const std::string tree = dir / "tree";
  TestSupport::ToolOutput({"mkdir", "-p", tree + "/sub/deeper"});
  HfsChecker::WriteFile(tree + "/a.txt", std::vector<uint8_t>(3000, 'a'));
  HfsChecker::WriteFile(tree + "/sub/b.bin", std::vector<uint8_t>(70000, 'b'));
  HfsChecker::WriteFile(tree + "/sub/deeper/c", std::vector<uint8_t>(1, 'c'));
  const std::string iso = dir / ("image-" + std::to_string(hfsBlockSize) + "-" + std::to_string(apmBlockSize));
  std::vector<std::string> argv = {"xorriso", "-as", "mkisofs", "-hfsplus", "-hfsplus-block-size",
                                   std::to_string(hfsBlockSize)};
  if (apmBlockSize != 512) {
    argv.push_back("-apm-block-size");
    argv.push_back(std::to_string(apmBlockSize));
  }
  for (const std::string& a : {std::string("-V"), label, std::string("-o"), iso, tree}) argv.push_back(a);
  return XorrisoVolume(argv, iso, volumePath);
}

// A file of `bytes` bytes formatted whole by our Format, HFS+ (7) or
// HFSX (8), with the default parameters; Format's error.
inline Common::Error FormatWholeFile(const std::string& path, uint64_t bytes, uint32_t kind, uint32_t sectorSize) {
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
  TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, true, false, true});
  resizer::RegisterProcessors();
  resizer::PartitionInformation record;
  record.Drive = &disk;
  record.SectorSize = sectorSize;
  record.Size = disk.GetMaxAbsSector() + 1;
  record.FSType = kind;
  resizer::OperationParameters parameters(kind);
  return resizer::Format(record, parameters);
}

// Our full check of the volume filling the whole file, HFS+ or HFSX; the
// record it fills, or its error.
inline Common::Error CheckWholeVolume(const std::string& path, uint32_t sectorSize,
                                      resizer::PartitionInformation& record) {
  TestSupport::FileSimpleDisk disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, false, false, true});
  resizer::RegisterProcessors();
  record = resizer::PartitionInformation();
  record.Drive = &disk;
  record.SectorSize = sectorSize;
  record.Size = disk.GetMaxAbsSector() + 1;
  record.FSType = 7;
  record.CandidateTypes = (1u << 7) | (1u << 8);
  const Common::Error error = resizer::CheckInformation(record);
  record.Drive = nullptr;
  return error;
}

// A processor of type P placed on the whole file.
template <class P>
struct Opened {
  Opened(const std::string& path, uint32_t sectorSize, bool writable = false)
      : disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, writable, false, true}) {
    processor.SetPlacement(&disk, sectorSize, 0, disk.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  }
  uint64_t Writes() const {
    uint64_t n = 0;
    for (const auto& request : disk.Requests())
      if (request.op != Fdisk::DiskOp::Read) ++n;
    return n;
  }
  TestSupport::FileSimpleDisk disk;
  P processor;
};

}  // namespace HfsTestSupport
