// Long reads of a removable medium one after another, built with
// ThreadSanitizer together with the drive handlers: the run read ahead is
// filled by the pool's threads while the caller copies the one before it
// out, and a write, a medium taken away and the handler's end each wait
// for the run in flight.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "mount/drivetree/drive_handlers.h"
#include "tests/support/process.h"

namespace ReadAheadRace {

using Removable = LinuxMountManager::RemovableHandler;

TEST(ReadAheadRace, RunsReadAheadWhileTheOnesBeforeAreHandedOut) {
  constexpr uint64_t kRun = 1u << 20, kSector = 512, kRuns = 12;
  TestSupport::TempDir dir("corvane-read-ahead-race");
  const std::string img = dir / "medium.img";
  std::string bytes((kRuns + 1) * kRun, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 5 + i / 1021);
  {
    std::ofstream out(img, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good());
  }
  void* raw = nullptr;
  ASSERT_EQ(posix_memalign(&raw, 4096, kRun), 0);
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(raw), &std::free);
  const std::string written(kSector, '\x33');
  // What ends the reads: nothing, a medium taken away, the handler let go.
  for (int ending = 0; ending < 3; ++ending) {
    SCOPED_TRACE(ending);
    std::string expected = bytes;
    auto handler = std::make_shared<Removable>(img);
    rio_dir* opened = nullptr;
    handler->OpenDirectory(u"/", opened);
    ASSERT_EQ(opened, nullptr);
    if (handler->Descriptor() == -1) GTEST_SKIP() << "the folder refuses direct transfers";
    for (uint64_t i = 0; i < kRuns; ++i) {
      // A write halfway, into the run read ahead.
      if (i == kRuns / 2) {
        const uint64_t at = (i + 1) * kRun / kSector + 3;
        ASSERT_FALSE(handler->IoOp(Fdisk::DiskOp::Write, at, const_cast<char*>(written.data()), 1).Failed());
        expected.replace(at * kSector, kSector, written);
      }
      ASSERT_FALSE(handler->IoOp(Fdisk::DiskOp::Read, i * kRun / kSector, buffer.get(), kRun / kSector).Failed());
      EXPECT_EQ(std::memcmp(buffer.get(), expected.data() + i * kRun, kRun), 0) << "run " << i;
    }
    if (ending == 1) {
      handler->MarkRemoved();
      EXPECT_EQ(handler->IoOp(Fdisk::DiskOp::Read, kRuns * kRun / kSector, buffer.get(), kRun / kSector).Code(),
                Common::kErrNotReady);
    }
    handler.reset();
  }
}

}  // namespace ReadAheadRace
