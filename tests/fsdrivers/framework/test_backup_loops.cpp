// The backup and restore loops over scripted objects, sinks and sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "fsdrivers/framework/backup_loops.h"
#include "tests/fakes/fake_fs_driver.h"

namespace {

using TestFakes::Piece;
using TestFakes::Recorded;

uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

TEST(BackupLoop, PiecesGoToOneSinkPerRunOfAKind) {
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::string> log;
    std::vector<uint8_t> sinks;
  } cases[] = {
      {"nothing to produce", {}, {}, {}},
      {"runs of kinds", {{1, "attr"}, {2, "ab"}, {2, "cd"}, {5, "times"}},
       {"1:attr", "2:ab", "2:cd", "5:times"}, {1, 2, 5}},
      {"a size too small is asked again", {{2, "security", 8}, {4, "x"}}, {"2:security", "4:x"}, {2, 4}},
      {"the low byte picks the sink", {{0x102, "hi"}}, {"2:hi"}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Common::Mutex mutex;
    TestFakes::RecordingSinks sinks;
    sinks.mutex = &mutex;
    TestFakes::CountingProgress progress;
    TestFakes::ScriptedBackupObject object(c.pieces, &mutex);
    mutex.Lock();
    RunBackupLoop(object, sinks, &progress, mutex);
    EXPECT_FALSE(TestFakes::FreeForOthers(mutex)) << "held again on return";
    mutex.Unlock();
    EXPECT_EQ(sinks.log, c.log);
    EXPECT_EQ(sinks.sinkKinds, c.sinks);
    EXPECT_EQ(sinks.liveSinks, 0);
    EXPECT_EQ(sinks.lockedCalls, 0) << "sinks work without the mutex";
    EXPECT_EQ(object.unlockedReads, 0) << "the object is read under it";
    EXPECT_EQ(object.misaligned, 0);
    EXPECT_EQ(progress.totals.size(), c.log.size());
  }
}

TEST(BackupLoop, FailuresStopTheLoopAndLeaveNothingAlive) {
  enum class Fault { kCancel, kNoSink, kSinkError, kStuck };
  const struct {
    const char* name;
    Fault fault;
    uint32_t code;
    size_t piecesTaken;
  } cases[] = {
      {"cancelled between pieces", Fault::kCancel, Common::kErrCanceled, 2},
      {"the factory makes no sink", Fault::kNoSink, Common::kErrDiskFull, 0},
      {"the sink reports an error", Fault::kSinkError, Common::kErrDiskFull, 1},
      {"an object that never advances", Fault::kStuck, Common::kErrFileCorrupted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Common::Mutex mutex;
    TestFakes::RecordingSinks sinks;
    TestFakes::CountingProgress progress;
    if (c.fault == Fault::kCancel) progress.cancelAfter = 2;
    if (c.fault == Fault::kNoSink) sinks.refuse = true;
    if (c.fault == Fault::kSinkError) sinks.failAfter = 0;
    TestFakes::ScriptedBackupObject scripted({{2, "a"}, {2, "b"}, {2, "c"}}, &mutex);
    TestFakes::StuckBackupObject stuck;
    FileSystemDriver::BackupObject& object =
        c.fault == Fault::kStuck ? static_cast<FileSystemDriver::BackupObject&>(stuck) : scripted;
    mutex.Lock();
    EXPECT_EQ(CodeOf([&] { RunBackupLoop(object, sinks, &progress, mutex); }), c.code);
    EXPECT_FALSE(TestFakes::FreeForOthers(mutex)) << "held again after a failure";
    mutex.Unlock();
    EXPECT_EQ(sinks.log.size(), c.piecesTaken);
    EXPECT_EQ(sinks.liveSinks, 0);
  }
}

TEST(RestoreLoop, TheFirstRecordDecidesAndEveryRecordIsWritten) {
  const std::string dirAttr("\x10\0\0\0", 4), fileAttr("\x20\0\0\0", 4);
  const struct {
    const char* name;
    std::vector<Recorded> streams;
    bool directory;
    std::vector<std::string> writes;
  } cases[] = {
      {"a directory", {{1, dirAttr}, {5, "0123456789abcdef"}}, true,
       {"1:" + dirAttr, "5:0123", "5:4567", "5:89ab", "5:cdef"}},
      {"a file", {{1, fileAttr}, {4, "data!"}}, false, {"1:" + fileAttr, "4:data", "4:!"}},
      {"a 0-byte first stream still names its kind", {{2, ""}, {4, "xy"}}, false, {"2:", "4:xy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Common::Mutex mutex;
    TestFakes::ScriptedSource source(c.streams);
    TestFakes::CountingProgress progress;
    std::vector<std::string> log;
    int live = 0, created = 0;
    bool directory = !c.directory;
    mutex.Lock();
    RunRestoreLoop(source, &progress, mutex, [&](bool dir) -> FileSystemDriver::RestoreObject* {
      EXPECT_FALSE(TestFakes::FreeForOthers(mutex)) << "created under the mutex";
      ++created;
      directory = dir;
      return new TestFakes::RecordingRestoreObject(log, live);
    });
    EXPECT_FALSE(TestFakes::FreeForOthers(mutex));
    mutex.Unlock();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(directory, c.directory);
    EXPECT_EQ(log, c.writes);
    EXPECT_EQ(live, 0);
  }
}

TEST(RestoreLoop, BadSourcesFailWithTheirReason) {
  const struct {
    const char* name;
    std::vector<Recorded> streams;
    bool failAtEnd;
    int cancelAfter;
    uint32_t code;
    int created;
  } cases[] = {
      {"no record at all", {}, false, -1, Common::kErrFileCorrupted, 0},
      {"a single empty attribute stream", {{1, ""}}, false, -1, Common::kErrFileCorrupted, 0},
      {"a short attribute record", {{1, "ab"}}, false, -1, Common::kErrFileCorrupted, 0},
      {"the source fails", {{4, "abc"}}, true, -1, Common::kErrFileRead, 1},
      {"a stream fails", {{4, "abc"}, {5, "x", true}}, false, -1, Common::kErrFileRead, 1},
      {"cancelled", {{4, "abcdefgh"}}, false, 1, Common::kErrCanceled, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Common::Mutex mutex;
    TestFakes::ScriptedSource source(c.streams);
    source.failAtEnd = c.failAtEnd;
    TestFakes::CountingProgress progress;
    progress.cancelAfter = c.cancelAfter;
    std::vector<std::string> log;
    int live = 0, created = 0;
    mutex.Lock();
    EXPECT_EQ(CodeOf([&] {
                RunRestoreLoop(source, &progress, mutex, [&](bool) -> FileSystemDriver::RestoreObject* {
                  ++created;
                  return new TestFakes::RecordingRestoreObject(log, live);
                });
              }),
              c.code);
    EXPECT_FALSE(TestFakes::FreeForOthers(mutex));
    mutex.Unlock();
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(live, 0) << "the restore object is gone";
  }
}

}  // namespace
