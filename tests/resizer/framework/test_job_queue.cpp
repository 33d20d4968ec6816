// The job queue, progress and the sector writer: blocking, failures and
// shutdown of the queue, the reports of a progress stage and its notifier,
// and the parts of the sector writer. Also built with ThreadSanitizer. No
// test waits for a fixed time: blocked threads are recognised by the
// queue's count of waiting producers.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/thread.h"
#include "fuzz/support/sparse_memory_disk.h"
#include "resizer/framework/containers.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/job_queue.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/framework/progress.h"
#include "resizer/framework/raw_processor.h"
#include "resizer/framework/sector_writer.h"
#include "resizer/resizer_callback.h"

namespace {

using namespace resizer;

// Counts the threads of this process, the caller included: Linux lists one entry for each under
// this directory, next to "." and "..". Returns 0 when the directory cannot be opened.
uint32_t Tasks() {
  uint32_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// A latch a worker waits on until the test opens it.
class Latch {
 public:
  void Wait() { semaphore_.Wait(); }
  // The semaphore keeps the count, so an Open that comes before the Wait is not lost. Each unit of
  // n releases one Wait.
  void Open(uint32_t n = 1) { semaphore_.PostMany(n); }

 private:
  Common::Semaphore semaphore_{0};
};

// Yields the processor between checks and has no time limit, so the condition must be one that
// another thread is bound to make true.
void SpinUntil(const std::function<bool()>& condition) {
  while (!condition()) sched_yield();
}

// Jobs are numbers; the handler records them and may stall on the first or
// fail on one.
struct Record {
  // Guards the two lists, which the worker appends to while a test may be reading them. The
  // running flag is atomic because tests poll it without the lock.
  std::mutex mutex;
  std::vector<uintptr_t> ran;
  std::vector<uintptr_t> discarded;
  std::atomic<bool> running{false};
};

class RecordingThread : public JobQueue::Thread {
 public:
  // The record and the latch are only referred to, so both must outlive the queue; the tests
  // declare them before it. Passing ~0u as the failing number means that no job fails.
  RecordingThread(Record& record, Latch* stall, uintptr_t failing) : record_(record), stall_(stall), failing_(failing) {}
  void Run(void* job) override {
    // The pointer's value is the job's number and is never dereferenced, which makes job 0 a null
    // pointer that the queue has to carry like any other.
    const uintptr_t n = reinterpret_cast<uintptr_t>(job);
    // Thrown before the job is recorded, so a failing job does not show up in ran.
    if (n == failing_) throw WriteError(COMMON_LINE_TAG);
    if (stall_ != nullptr && n == 0) {
      // Set before waiting: once a test sees it, the worker has taken job 0 out of the queue and
      // holds it.
      record_.running = true;
      // Waits without holding the mutex, so a test can look at the lists while the worker is
      // stalled.
      stall_->Wait();
    }
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.ran.push_back(n);
  }
  void Discard(void* job) override {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.discarded.push_back(reinterpret_cast<uintptr_t>(job));
  }

 private:
  Record& record_;
  Latch* stall_;
  uintptr_t failing_;
};

void* Job(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Posts to a finished queue and returns the text of the refusal, or an empty string if the post
// was accepted.
std::u16string TestPostAfterFinish(JobQueue& queue) {
  try {
    queue.Post(Job(1000));
  } catch (const Common::Error& e) {
    return e.Text();
  }
  return u"";
}

TEST(JobQueue, AStalledWorkerBlocksTheThirdPostAtCapacityTwo) {
  Record record;
  Latch stall;
  JobQueue queue(new RecordingThread(record, &stall, ~0u), 2);
  EXPECT_EQ(queue.WorkerCount(), 1u);
  queue.Post(Job(0));
  // Until the worker has taken job 0 it may still occupy one of the two places. Job 2 would then
  // block this thread, the only one that opens the latch, and the test would never end.
  SpinUntil([&] { return record.running.load(); });
  queue.Post(Job(1));
  queue.Post(Job(2));
  std::atomic<bool> returned{false};
  // The post that is meant to block needs a thread of its own, since this one still has to open
  // the latch.
  std::thread third([&] {
    queue.Post(Job(3));
    returned = true;
  });
  // Only once the queue counts the blocked producer does the check below mean anything; before
  // that, the thread might simply not have started.
  SpinUntil([&] { return queue.WaitingProducers() == 1; });
  EXPECT_FALSE(returned.load());
  stall.Open();
  third.join();
  EXPECT_TRUE(returned.load());
  // The draining finish runs what is left and joins the worker, so the list can be read without
  // the lock. With one worker, jobs run in the order posted.
  queue.Finish(true);
  EXPECT_EQ(record.ran, (std::vector<uintptr_t>{0, 1, 2, 3}));
}

TEST(JobQueue, AWorkersFailureReachesTheNextPost) {
  Record record;
  JobQueue queue(new RecordingThread(record, nullptr, 1), 2);
  queue.Post(Job(1));
  uint32_t code = 0;
  uintptr_t n = 2;
  // The worker fails in its own time, so some posts may still be accepted before one throws. The
  // limit of 100 keeps the loop finite if the failure never arrives.
  for (; code == 0 && n < 100; ++n) {
    try {
      queue.Post(Job(n));
    } catch (const Common::Error& e) {
      // The loop's ++n still runs after this, so the refused job is n - 1: if job 2 is refused,
      // the loop ends with n at 3.
      code = e.Code();
    }
  }
  EXPECT_EQ(code, 0x70004u);
  // The job of the failing post was discarded, not run.
  const uintptr_t refused = n - 1;
  {
    // The queue is not finished yet and its worker may still be adding to the lists.
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_NE(std::find(record.discarded.begin(), record.discarded.end(), refused), record.discarded.end());
    EXPECT_EQ(std::find(record.ran.begin(), record.ran.end(), refused), record.ran.end());
  }
  // A draining finish throws it again, after the worker is joined.
  try {
    queue.Finish(true);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x70004u);
  }
  // The failure stays the queue's answer.
  EXPECT_EQ(Common::ToUtf8(TestPostAfterFinish(queue)), "Write error");
}

// Throws something that is not a Common::Error. The queue has to catch it in the worker, because
// an exception leaving a thread's function would end the process.
class ThrowingThread : public JobQueue::Thread {
 public:
  void Run(void*) override { throw std::runtime_error("not an error record"); }
  void Discard(void*) override {}
};

TEST(JobQueue, AnyOtherFailureOfAWorkerIsAnInternalError) {
  JobQueue queue(new ThrowingThread, 2);
  queue.Post(Job(1));
  try {
    // No further post follows, so the finish is the first call that can report the failure; it
    // arrives as an internal error, 0x70001.
    queue.Finish(true);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x70001u);
  }
}

TEST(JobQueue, FinishWithoutDrainDiscardsPendingJobsAndThrowsNothing) {
  Record record;
  Latch stall;
  {
    // The block ends the queue before the lists are read without the lock.
    JobQueue queue(new RecordingThread(record, &stall, ~0u), 4);
    queue.Post(Job(0));
    // Job 0 has to be running by now; if it were still pending, it would be discarded together
    // with the other two.
    SpinUntil([&] { return record.running.load(); });
    queue.Post(Job(1));
    queue.Post(Job(2));
    // The stalled job ends once the finish has discarded the other two.
    std::thread opener([&] {
      // Finish cannot return while job 0 is stalled, so another thread has to open the latch.
      // Waiting for two discards first shows that pending jobs are dropped before the worker is
      // joined.
      SpinUntil([&] {
        std::lock_guard<std::mutex> lock(record.mutex);
        return record.discarded.size() == 2;
      });
      stall.Open();
    });
    queue.Finish(false);
    opener.join();
    queue.Finish(false);  // a second finish does nothing
    // No worker failed here, so the refusal names the shutdown and not an earlier error. The
    // refused job is discarded too and makes the third.
    EXPECT_EQ(Common::ToUtf8(TestPostAfterFinish(queue)), "Internal error: shutdown in progress");
  }
  EXPECT_EQ(record.ran, (std::vector<uintptr_t>{0}));
  EXPECT_EQ(record.discarded.size(), 3u);  // two pending, one posted after the finish
}

// Reports with their values, in the order delivered.
class RecordingCallback : public ResizerCallback {
 public:
  struct Report {
    uint32_t perMille;
    uint32_t total;
    uint64_t amount;
  };
  void Progress(uint32_t done, uint32_t total, uint64_t amount, uint64_t) override {
    // The exchange lets only the first call block; later ones pass even if the latch is never
    // opened again. The flag entered is set before the wait, so a test knows that the callback is
    // occupied.
    if (block != nullptr && !blockedOnce.exchange(true)) {
      entered = true;
      block->Wait();
    }
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back({done, total, amount});
  }
  std::mutex mutex;
  std::vector<Report> reports;
  Latch* block = nullptr;
  std::atomic<bool> blockedOnce{false};
  std::atomic<bool> entered{false};
};

// Counts like an owner does: done rises, Report when a mark has passed.
void Count(Progress& progress, uint64_t total) {
  // The count is updated before it is compared, and only a value strictly above the mark causes a
  // report.
  for (uint64_t done = 1; done <= total; ++done) {
    progress.done = done;
    if (progress.done > progress.nextMark) progress.Report();
  }
}

TEST(Progress, AThousandSectorsGiveAtMostOneThousandAndOneReports) {
  RecordingCallback callback;
  // An amount left by earlier work, chosen nonzero to show that a stage adds to the total and does
  // not restart it.
  uint64_t shared = 777;
  {
    // Its scope ends before the checks, so the stage is over and its notifier finished when the
    // reports are read.
    Progress progress;
    progress.SetTarget(&callback, &shared);
    progress.Begin(1000, 512);
    Count(progress, 1000);
  }
  ASSERT_FALSE(callback.reports.empty());
  // One report when the stage begins and at most one for each of the 1000 steps.
  EXPECT_LE(callback.reports.size(), 1001u);
  EXPECT_EQ(callback.reports.front().perMille, 0u);
  EXPECT_EQ(callback.reports.front().amount, 777u);
  for (size_t i = 1; i < callback.reports.size(); ++i)
    ASSERT_LE(callback.reports[i - 1].perMille, callback.reports[i].perMille) << i;
  EXPECT_EQ(callback.reports.back().perMille, 1000u);
  EXPECT_EQ(callback.reports.back().total, 1000u);
  // 1000 sectors of 512 bytes are 512000, on top of the 777 that were there: 512777.
  EXPECT_EQ(callback.reports.back().amount, 512000u + 777u);
  EXPECT_EQ(shared, 777u + 512000u);
}

TEST(Progress, ATotalOfOneAndStagesSharingATotal) {
  RecordingCallback callback;
  uint64_t shared = 0;
  {
    Progress first;
    first.SetTarget(&callback, &shared);
    first.Begin(1, 512);
    Count(first, 1);
    // A total of 1 leaves just the two ends, 0 and 1000 per mille.
    EXPECT_EQ(callback.reports.size(), 2u);
  }
  {
    Progress second;
    second.SetTarget(&callback, &shared);
    second.Begin(10, 512);
    Count(second, 10);
  }
  EXPECT_EQ(callback.reports[0].perMille, 0u);
  EXPECT_EQ(callback.reports[1].perMille, 1000u);
  // The second stage starts at the first's amount.
  EXPECT_EQ(callback.reports[2].amount, 512u);
  // The first stage moved 1 x 512 bytes and the second 10 x 512, which makes 5632 in all.
  EXPECT_EQ(callback.reports.back().amount, 512u + 5120u);
  // Without a callback nothing is reported, the total still adds up.
  Progress silent;
  silent.SetTarget(nullptr, &shared);
  silent.Begin(10, 1);
  // With this mark the owner's comparison never succeeds, so counting needs no separate test for a
  // missing callback.
  EXPECT_EQ(silent.nextMark, Progress::kNoMark);
}

TEST(Progress, ABlockedCallbackStallsTheCountOnlyOnceEightReportsArePending) {
  Latch block;
  RecordingCallback callback;
  callback.block = &block;
  std::atomic<uint32_t> posted{0};
  Progress progress;
  progress.SetTarget(&callback, nullptr);
  progress.Begin(1000, 1);  // the start report reaches the callback and blocks it
  // The start report must have left the notifier's queue before counting begins, or it would take
  // one of the eight places.
  SpinUntil([&] { return callback.entered.load(); });
  std::thread counter([&] {
    for (uint64_t done = 1; done <= 1000; ++done) {
      progress.done = done;
      if (progress.done > progress.nextMark) {
        progress.Report();
        // Counted only after Report returns. The ninth report blocks inside the call and is not
        // included, so the count stands at 8 while one producer waits.
        ++posted;
      }
    }
  });
  SpinUntil([&] { return progress.Notifier()->WaitingProducers() == 1; });
  EXPECT_EQ(posted.load(), Progress::kNotifierCapacity);
  // One opening is enough, since only the callback's first call waits on the latch.
  block.Open();
  counter.join();
  EXPECT_EQ(callback.reports.back().perMille, 1000u);
}

TEST(SectorWriter, TenEntriesInFourPartsAndNoThreadOnOneDrive) {
  // Source and destination on different drives get four parts; further down both are on drive a,
  // which gives one part and no extra thread.
  FuzzSupport::SparseMemoryDisk a(512, 1000), b(512, 1000);
  NoFSProcessor destination;
  destination.SetPlacement(&b, 512, 0, 100, nullptr, nullptr, nullptr, nullptr);
  uint32_t list[10];
  Buffer aligned;
  AllocateAlignedBuffer(aligned, 10 * 512, 512);
  uint8_t* const buffer = aligned.data;
  {
    SectorWriter queued(list, 10, buffer, destination, &a, 1);
    EXPECT_EQ(SectorWriter::PartCount(destination, &a), 4u);
    // Ten entries do not divide evenly by four: 2 + 2 + 3 + 3 = 10, so every entry belongs to a
    // part.
    EXPECT_EQ(queued.PartCapacity(0), 2u);
    EXPECT_EQ(queued.PartCapacity(1), 2u);
    EXPECT_EQ(queued.PartCapacity(2), 3u);
    EXPECT_EQ(queued.PartCapacity(3), 3u);
    // Finishing without a single write is allowed.
    queued.Finish();
  }
  // Taken after the queued writer is gone, so its thread cannot blur the comparison.
  const uint32_t before = Tasks();
  NoFSProcessor sameDrive;
  sameDrive.SetPlacement(&a, 512, 0, 100, nullptr, nullptr, nullptr, nullptr);
  SectorWriter direct(list, 10, buffer, sameDrive, &a, 1);
  EXPECT_EQ(SectorWriter::PartCount(sameDrive, &a), 1u);
  EXPECT_EQ(direct.Capacity(), 10u);
  EXPECT_EQ(Tasks(), before);
  // The caller fills the current part's list itself and then tells Write how many entries are
  // valid, here 3 of 10.
  for (uint32_t i = 0; i < 3; ++i) direct.Blocks()[i] = 5 + i;
  direct.Write(3);
  direct.Finish();
  // Blocks 5, 6 and 7 adjoin, so they reach the drive as one request of three sectors.
  ASSERT_EQ(a.Writes().size(), 1u);
  EXPECT_EQ(a.Writes()[0].first, 5u);
  EXPECT_EQ(a.Writes()[0].count, 3u);
}

// The raw processor's writer thread and the progress notifier together: a
// copy between two drives, every sector once, nothing left running.
TEST(RawCopyThreads, ACopyBetweenTwoDrivesReportsAndJoinsEverything) {
  RegisterProcessors();
  FuzzSupport::SparseMemoryDisk from(512, 30000), to(512, 30000);
  std::vector<uint8_t> data(20000 * 512);
  // The value i * 7 alone repeats every 256 bytes and would make all sectors equal. Adding the
  // sector number, i >> 9, makes neighbouring sectors differ, so a swapped or shifted one is
  // noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  // Put takes a byte offset, whereas Start below is in sectors; both mean sector 1000.
  from.Put(1000 * 512, data.data(), data.size());
  PartitionInformation source;
  source.Drive = &from;
  source.SectorSize = 512;
  source.Start = 1000;
  source.Size = source.FSSize = source.BlockCount = 20000;
  source.BlockSize = 1;
  // Only the drive and the start differ from the source. With equal sizes the resize amounts to a
  // plain copy, from sector 1000 of one drive to sector 5000 of the other.
  PartitionInformation destination = source;
  destination.Drive = &to;
  destination.Start = 5000;
  RecordingCallback callback;
  uint64_t total = 0;
  OperationParameters parameters(0);
  parameters.Callback = &callback;
  parameters.ProgressTotal = &total;
  const uint32_t before = Tasks();
  uint8_t damaged = 0;
  const Common::Error error = Resize(destination, source, parameters, &damaged);
  ASSERT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
  // Both the writer's and the notifier's threads must have been joined by the time Resize returns.
  EXPECT_EQ(Tasks(), before);
  EXPECT_EQ(total, 20000u * 512);
  ASSERT_FALSE(callback.reports.empty());
  EXPECT_EQ(callback.reports.back().perMille, 1000u);
  EXPECT_EQ(callback.reports.back().amount, 20000u * 512);
  std::vector<uint8_t> copied(data.size());
  ASSERT_FALSE(to.IoOp(Fdisk::DiskOp::Read, 5000, copied.data(), 20000).Failed());
  EXPECT_EQ(copied, data);
  // Each sector written once.
  uint64_t written = 0;
  // The content check above shows that all 20000 sectors arrived, so a sum of exactly 20000 leaves
  // no room for one written twice or outside the region.
  for (const auto& w : to.Writes()) written += w.count;
  EXPECT_EQ(written, 20000u);
}

}  // namespace
