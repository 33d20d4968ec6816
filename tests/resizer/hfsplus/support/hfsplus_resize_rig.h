#pragma once
// Volumes placed inside larger sparse images, resized, moved or copied
// through the framework, and read back by our full check, the test walk,
// blkid and 7z (whose extraction of both volumes is compared with diff).
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/hfsplus_tools.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace HfsResizeRig {

struct Place {
  std::string image;
  uint64_t start = 0;  // sectors
  uint64_t size = 0;   // sectors
};

inline std::string Text(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

inline uint64_t FileBytes(const std::string& path) {
  return std::stoull(TestSupport::ToolOutput({"stat", "-c", "%s", path}));
}

// A sparse image of `bytes` with the volume file copied in at `start`.
inline Place PlaceVolume(const std::string& volume, const std::string& image, uint64_t bytes, uint64_t start,
                         uint32_t sectorSize = 512) {
  TestSupport::ToolOutput({"rm", "-f", image});
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), image});
  TestSupport::ToolOutput({"dd", "if=" + volume, "of=" + image, "bs=" + std::to_string(sectorSize),
                           "seek=" + std::to_string(start), "conv=sparse,notrunc", "status=none"});
  return Place{image, start, FileBytes(volume) / sectorSize};
}

// The region as a file of its own, for the tools.
inline std::string Extract(const Place& p, const std::string& out, uint32_t sectorSize = 512) {
  TestSupport::ToolOutput({"rm", "-f", out});
  TestSupport::ToolOutput({"dd", "if=" + p.image, "of=" + out, "bs=" + std::to_string(sectorSize),
                           "skip=" + std::to_string(p.start), "count=" + std::to_string(p.size), "conv=sparse",
                           "status=none"});
  return out;
}

inline resizer::PartitionInformation RecordOf(Fdisk::SimpleDisk* drive, const Place& p, uint32_t kind,
                                              uint32_t sectorSize) {
  resizer::PartitionInformation record;
  record.Drive = drive;
  record.SectorSize = sectorSize;
  record.Start = p.start;
  record.Size = p.size;
  record.FSType = kind;
  return record;
}

// Resize, move or copy through the framework; the destination's record
// in `result`.
inline Common::Error ResizeVolume(const Place& from, const Place& to, uint32_t kind, uint32_t sectorSize = 512,
                                  const resizer::OperationParameters* given = nullptr,
                                  resizer::PartitionInformation* result = nullptr, bool sourceReadOnly = false) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk source(from.image,
                                     TestSupport::FileSimpleDisk::Options{sectorSize, !sourceReadOnly, false, true});
  std::unique_ptr<TestSupport::FileSimpleDisk> other;
  Fdisk::SimpleDisk* target = &source;
  if (to.image != from.image) {
    other.reset(new TestSupport::FileSimpleDisk(to.image,
                                                TestSupport::FileSimpleDisk::Options{sectorSize, true, false, true}));
    target = other.get();
  }
  resizer::PartitionInformation src = RecordOf(&source, from, kind, sectorSize);
  resizer::PartitionInformation dst = RecordOf(target, to, kind, sectorSize);
  resizer::OperationParameters parameters(kind);
  if (given != nullptr) parameters = *given;
  parameters.FSType = kind;
  uint8_t damaged = 0;
  const Common::Error error = resizer::Resize(dst, src, parameters, &damaged);
  dst.Drive = nullptr;
  if (result != nullptr) *result = dst;
  return error;
}

// The size a plan offers as the smallest, in sectors: the source read and
// checked, a destination over the same sectors planned small.
inline uint64_t MinimumSectors(const Place& from, uint32_t kind, uint32_t sectorSize = 512) {
  TestSupport::FileSimpleDisk disk(from.image, TestSupport::FileSimpleDisk::Options{sectorSize, false, false, true});
  std::unique_ptr<resizer::HFSPlusProcessor> source(kind == 8 ? new resizer::HFSXProcessor : new resizer::HFSPlusProcessor);
  std::unique_ptr<resizer::HFSPlusProcessor> plan(kind == 8 ? new resizer::HFSXProcessor : new resizer::HFSPlusProcessor);
  try {
    source->SetPlacement(&disk, sectorSize, from.start, from.size, nullptr, nullptr, nullptr, nullptr);
    source->ReadSuperblock();
    source->ReadControlStructures(0, nullptr);
    plan->SetPlacement(&disk, sectorSize, from.start, from.size, nullptr, nullptr, nullptr, nullptr);
    resizer::OperationParameters minimal(kind);
    minimal.MinimizeSize = 1;
    plan->CalculateParameters(minimal, source.get());
  } catch (const Common::Error& e) {
    ADD_FAILURE() << Text(e);
    return from.size;
  }
  return plan->FileSystemSize();
}

// Our full check of the placed volume: empty when it accepts, else why.
inline std::string OurCheck(const Place& p, uint32_t kind, uint32_t sectorSize = 512,
                            resizer::PartitionInformation* out = nullptr) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(p.image, TestSupport::FileSimpleDisk::Options{sectorSize, false, false, true});
  resizer::PartitionInformation record = RecordOf(&disk, p, kind, sectorSize);
  record.CandidateTypes = (1u << 7) | (1u << 8);
  const Common::Error error = resizer::CheckInformation(record);
  record.Drive = nullptr;
  if (out != nullptr) *out = record;
  return error.Failed() ? "refused: " + Text(error) : "";
}

// 7z's extraction of the volume file into `folder`.
inline void ExtractFiles(const std::string& volume, const std::string& folder) {
  TestSupport::ToolOutput({"rm", "-rf", folder});
  const TestSupport::RunResult r = TestSupport::RunProgram({"7z", "x", "-y", "-thfs", "-o" + folder, volume});
  EXPECT_EQ(r.status, 0) << "7z x: " << r.err << r.out;
}

// The copy holds the files 7z extracted from the original into
// `originalFiles`, names and bytes; it is sound for the walk and names the
// label.
inline void ExpectSameFiles(const std::string& originalFiles, const std::string& copy, const std::string& label) {
  ExtractFiles(copy, copy + ".files");
  // A copy sets its journal up afresh: only the journal's own files differ.
  const TestSupport::RunResult diff = TestSupport::RunProgram(
      {"diff", "-r", "-x", ".journal", "-x", ".journal_info_block", originalFiles, copy + ".files"});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  TestSupport::ToolOutput({"rm", "-rf", copy + ".files"});
  const HfsChecker::Walk walk = HfsChecker::WalkVolume(copy);
  EXPECT_TRUE(walk.problems.empty()) << HfsImages::Problems(walk);
  EXPECT_EQ(walk.freeBlocks, walk.header.freeBlocks);
  EXPECT_EQ(HfsImages::BlkidLabel(copy), label);
}

}  // namespace HfsResizeRig
