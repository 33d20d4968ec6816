// The cancel flag shared by the host's signal thread, which raises it, and
// the thread that runs a processor's sector I/O and reads it: under
// ThreadSanitizer neither side races the other, and the running side stops
// with Canceled once the flag is up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/cancel_flag.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"

namespace {

using namespace resizer;

class BareProcessor : public FSProcessor {
 public:
  uint32_t GetFSType() const override { return 7; }
  void ReadSuperblock() override {}
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  void CalculateParameters(const OperationParameters&, FSProcessor*) override {}
  void Resize(FSProcessor&) override {}
  void Format() override {}
  void GetBitmap(Bitmap&) override {}
};

TEST(CancelFlagThreads, TheSignalThreadRaisesTheFlagWhileTheProcessorReadsIt) {
  for (const bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "writes" : "reads");
    FuzzSupport::SparseMemoryDisk disk(512, 4096);
    BareProcessor p;
    bool volatile cancel = false;
    p.SetPlacement(&disk, 512, 0, 4096, &cancel, nullptr, nullptr, nullptr);
    Buffer buffer;
    AllocateAlignedBuffer(buffer, 8 * 512, 512);
    std::atomic<bool> running{false};
    // Stands for the host's signal thread: it raises the flag once the
    // sector I/O has begun.
    std::thread signal([&] {
      while (!running.load()) std::this_thread::yield();
      Common::RequestCancel(&cancel);
    });
    bool canceled = false;
    try {
      for (uint64_t round = 0;; ++round) {
        const uint64_t first = (round * 8) % 4096;
        if (writing)
          p.WriteSectors(first, 8, buffer.data);
        else
          p.ReadSectors(first, 8, buffer.data);
        running.store(true);
      }
    } catch (const Canceled&) {
      canceled = true;
    }
    signal.join();
    EXPECT_TRUE(canceled);
    EXPECT_TRUE(Common::CancelRequested(&cancel));
  }
}

}  // namespace
