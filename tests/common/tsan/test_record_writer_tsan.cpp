// The resume record's writer under ThreadSanitizer: its own thread digests
// and writes the appended buffers while the appends and reads go on, so
// what both touch unordered shows up as a reported race.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/resume_record.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Common::Resume::RecordWriter;

std::string MakeFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/record-tsan.XXXXXX";
  if (mkdtemp(&folder[0]) == nullptr) return std::string();
  return folder;
}

void RemoveFolder(const std::string& folder) {
  for (const char* suffix : {".part", ".resume"})
    for (const char* name : {"whole", "dropped"}) unlink((folder + "/" + name + suffix).c_str());
  rmdir(folder.c_str());
}

}  // namespace

TEST(RecordWriterTsan, AppendsReadsAndCompleteBesideTheWritersThread) {
  const std::string folder = MakeFolder();
  ASSERT_FALSE(folder.empty());
  constexpr uint64_t kBuffer = Common::Resume::kAppendBuffer;
  std::mt19937_64 random(7);
  Bytes area;
  {
    RecordWriter writer;
    writer.Begin(folder, "whole", Common::Resume::kVersion);
    for (int i = 0; i < 40; ++i) {
      Bytes bytes(static_cast<size_t>(random() % (i % 7 == 0 ? 3 * kBuffer : kBuffer / 3) + 1));
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      EXPECT_EQ(writer.Append(bytes.data(), bytes.size()), area.size());
      area.insert(area.end(), bytes.begin(), bytes.end());
      // A read now and then, of bytes in the file, on their way, or in memory.
      if (i % 5 == 4) {
        const uint64_t at = random() % area.size();
        Bytes back(static_cast<size_t>(std::min<uint64_t>(area.size() - at, 2 * kBuffer)));
        writer.Read(at, back.data(), back.size());
        EXPECT_TRUE(std::equal(back.begin(), back.end(), area.begin() + static_cast<std::ptrdiff_t>(at)));
      }
    }
    Common::Resume::Record record;
    record.operation = "resize";
    record.steps = 1;
    record.step = 1;
    Common::Resume::Disk disk;
    disk.sectorSize = 512;
    disk.sectorCount = area.size() / 512 + 10;
    disk.path = "/dev/sdz";
    disk.runs.push_back(Common::Resume::Run{0, area.size() / 512, 0});
    record.disks.push_back(disk);
    const std::string path = writer.Complete(record);
    Common::Resume::Record read;
    const Common::Error error = Common::Resume::ReadRecord(path, read);
    EXPECT_FALSE(error.Failed());
  }
  {
    // Dropped with buffers still on their way.
    RecordWriter writer;
    writer.Begin(folder, "dropped", Common::Resume::kVersion);
    Bytes bytes(static_cast<size_t>(5 * kBuffer + 17), 0x5A);
    writer.Append(bytes.data(), bytes.size());
    writer.Discard();
    EXPECT_NE(access((folder + "/dropped.part").c_str(), F_OK), 0);
  }
  RemoveFolder(folder);
}
