// The snapshot-module device over a fake module: requests answered from the
// volume, failures that end serving, the kept writes, device nodes and the
// module search; the buffered disk's overlay and flush on its own.
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount/drivetree/krelvd_device.h"
#include "common/shared_library.h"
#include "mount/linux/command_runner.h"
#include "mount/linux/linux_utils.h"
#include "tests/mount/krelvd_fake.h"
#include "tests/support/file_digest.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/scratch_disk.h"

namespace {

// Sectors in memory, each filled with its own number; records what reaches it.
class RecordingDisk : public Fdisk::SimpleDisk {
 public:
  // One IoOp call as it arrived. The equality lets a whole vector of calls be compared with the
  // expected one, order included.
  struct Run {
    Fdisk::DiskOp op;
    uint64_t first;
    uint64_t count;
    bool operator==(const Run& o) const { return op == o.op && first == o.first && count == o.count; }
  };
  // Sector s is filled with the low byte of s, so 2052 holds 4 and sectors 256 apart look the
  // same. The expected values below are cast to uint8_t for this reason.
  explicit RecordingDisk(uint64_t sectors) : bytes_(sectors * 512) {
    SetGeometry(512, sectors - 1, Fdisk::Locus{63, 15, 0});
    for (uint64_t s = 0; s < sectors; ++s) memset(&bytes_[s * 512], static_cast<int>(s & 0xFF), 512);
  }
  // The call is recorded before any check, so refused and failing calls show up in runs too. A
  // call that fails copies nothing, not even the sectors ahead of the failing one.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    runs.push_back({op, first, count});
    if (first + count > bytes_.size() / 512) return Common::Error(1, 0x100BAE);
    // The sector fails any write whose range first to first + count - 1 contains it: with
    // failSector 40, a write of 38-41 fails and one of 41-42 does not.
    if (op == Fdisk::DiskOp::Write && failSector >= first && failSector < first + count)
      return Common::Error(1, 0x100BAD);
    if (op == Fdisk::DiskOp::Read && failReadSector >= first && failReadSector < first + count)
      return Common::Error(1, 0x100BAD);
    if (op == Fdisk::DiskOp::Read) memcpy(buffer, &bytes_[first * 512], count * 512);
    if (op == Fdisk::DiskOp::Write) memcpy(&bytes_[first * 512], buffer, count * 512);
    return Common::Error();
  }
  uint8_t At(uint64_t sector) const { return bytes_[sector * 512]; }
  std::vector<Run> Writes() const {
    std::vector<Run> w;
    for (const Run& r : runs)
      if (r.op == Fdisk::DiskOp::Write) w.push_back(r);
    return w;
  }

  std::vector<Run> runs;
  // UINT64_MAX lies beyond any range that passes the bounds check, so by default nothing fails.
  // Tests may change both fields between calls.
  uint64_t failSector = UINT64_MAX;
  uint64_t failReadSector = UINT64_MAX;

 private:
  std::vector<uint8_t> bytes_;
};

using SourceRun = RecordingDisk::Run;
constexpr auto kR = Fdisk::DiskOp::Read;
constexpr auto kW = Fdisk::DiskOp::Write;

// ServingResult stays 0xFFFFFFFF while requests are being served; afterwards the tests expect 1
// for an end by failure and 0 for one by Stop. The wait is bounded, so a server that never ends
// gives false instead of hanging the test.
bool WaitServingEnd(Mount::KrelvdMountable& m) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m.ServingResult() == 0xFFFFFFFFu && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return m.ServingResult() != 0xFFFFFFFFu;
}

TEST(KrelvdDevice, RequestsAnsweredFromTheVolume) {
  constexpr uint64_t kFirst = 2048, kCount = 1024;
  struct Case {
    const char* name;
    uint32_t kind;
    // Counted in sectors from the start of the volume, while sourceRuns holds sectors of the whole
    // disk: position 0 is disk sector 2048.
    uint64_t position;
    uint32_t length;
    // Success returns the kind itself, 0 for a read and 1 for a write. A refusal sets the top bit
    // over the kind, so a refused write gives 0x80000001.
    uint32_t status;
    std::vector<SourceRun> sourceRuns;  // what reached the volume's device
  };
  // Past the end: 1020 + 8 = 1028 exceeds 1024 sectors. In the overflow case UINT64_MAX - 2 + 8
  // wraps round to 5, which a check of the plain sum would take for a sector inside the volume.
  const Case cases[] = {
      {"kind 2 ends serving", 2, 0, 512, 0x80000002u, {}},
      {"length not whole sectors", 0, 0, 100, 0x80000000u, {}},
      {"past the last sector", 0, kCount - 4, 8 * 512, 0x80000000u, {}},
      {"position overflowing", 1, UINT64_MAX - 2, 8 * 512, 0x80000001u, {}},
      {"longer than the buffer", 0, 0, 65536 + 512, 0x80000000u, {}},
      {"read at 0 of 4096 bytes", 0, 0, 4096, 0, {{kR, 2048, 8}}},
      {"read of the last sector", 0, kCount - 1, 512, 0, {{kR, kFirst + kCount - 1, 1}}},
      {"write kept in memory", 1, 5, 1024, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KrelvdFake::Scope fake;
    RecordingDisk disk(4096);
    Mount::KrelvdMountable device(&disk, kFirst, kCount);
    // Construction alone sends these two control requests, in this order, and announces the
    // volume's 1024 sectors, not the 4096 of the disk.
    EXPECT_EQ(fake.module.requests, (std::vector<unsigned long>{0x2A00, 0x400C2A04}));
    EXPECT_EQ(fake.module.announcedUnits, kCount);
    EXPECT_EQ(fake.module.mappedAt, 2 * 65536) << "minor 3 maps the third buffer";
    EXPECT_EQ(device.devicePath, fake.devDir + "/krelvd3d");
    // The fill serves as the data of a write and as the mark that a refused request left the
    // buffer alone. It is capped at the buffer's 65536 bytes because one case asks for 512 more.
    memset(fake.module.Buffer(), 0xEE, c.length < 65536 ? c.length : 65536);
    EXPECT_EQ(fake.Request(c.kind, c.position, c.length), c.status);
    EXPECT_EQ(disk.runs, c.sourceRuns);
    if (c.status & 0x80000000u) {
      ASSERT_TRUE(WaitServingEnd(device));
      EXPECT_EQ(device.ServingResult(), 1u);
      EXPECT_EQ(fake.module.Buffer()[0], 0xEE) << "a refused request touches nothing";
      // Serving has already ended by itself here; Stop must still return.
      device.Stop();
      continue;
    }
    if (c.kind == 0) {
      // The first and last bytes come from the first and last sectors read: for 4096 bytes at disk
      // sector 2048 that is 0x00 and, from sector 2055, 0x07.
      EXPECT_EQ(fake.module.Buffer()[0], static_cast<uint8_t>(c.sourceRuns[0].first));
      EXPECT_EQ(fake.module.Buffer()[c.length - 1], static_cast<uint8_t>(c.sourceRuns[0].first + c.length / 512 - 1));
    } else {
      // Read back through the device: the kept data, the volume unchanged.
      EXPECT_EQ(fake.Request(0, 4, 4 * 512), 0);
      // Sectors 4-7 were read and the write covered 5 and 6, so the outer two must come from the
      // disk and the inner two from memory.
      const uint8_t* b = fake.module.Buffer();
      EXPECT_EQ(b[0], static_cast<uint8_t>(kFirst + 4));
      EXPECT_EQ(b[512], 0xEE);
      EXPECT_EQ(b[1024], 0xEE);
      EXPECT_EQ(b[1536], static_cast<uint8_t>(kFirst + 7));
      EXPECT_EQ(disk.At(kFirst + 5), static_cast<uint8_t>(kFirst + 5));
      EXPECT_TRUE(disk.Writes().empty());
    }
    // Serving goes on until stopped through the pipe.
    EXPECT_EQ(fake.Request(0, 0, 512), 0);
    device.Stop();
    EXPECT_EQ(device.ServingResult(), 0u);
    // A second Stop on a device already stopped must return as well.
    device.Stop();
  }
}

TEST(KrelvdDevice, RecordsOfOneReadAnsweredTogether) {
  constexpr uint64_t kFirst = 2048, kCount = 1024;
  constexpr uint32_t kBuffer = 8 * 4096;
  using Record = KrelvdFake::Scope::Record;
  struct Case {
    const char* name;
    // The data of all records lies in one shared buffer, back to back in record order; a record
    // does not carry its own offset.
    std::vector<Record> records;  // one message; passed = the index
    std::vector<int64_t> statuses;
    std::vector<SourceRun> sourceRuns;
    // A refused record ends serving only after the whole message is answered: good records that
    // follow it still get their data.
    bool servingEnds;
    // Left out of most cases and so 0, which the loop below turns into "no failing sector".
    uint64_t failReadSector;
  };
  // In the first case sectors 0-7, 8-15 and 16 join into one read of 17. In the last, the joined
  // read of 6 fails on sector 3, so each record is read again alone and just the middle one is
  // refused.
  const Case cases[] = {
      {"adjacent reads as one, a gap starts another",
       {{0, 0, 4096}, {0, 8, 4096}, {0, 16, 512}, {0, 100, 1024}},
       {0, 0, 0, 0},
       {{kR, kFirst, 17}, {kR, kFirst + 100, 2}},
       false},
      {"a write kept, read back by the next record",
       {{1, 4, 1024}, {0, 3, 2048}},
       {1, 0},
       {{kR, kFirst + 3, 4}},
       false},
      {"a bad record among good ones",
       {{0, 0, 512}, {0, 1, 100}, {2, 1, 512}, {0, 50, 512}},
       {0, 0x80000000, 0x80000002, 0},
       {{kR, kFirst, 1}, {kR, kFirst + 50, 1}},
       true},
      {"past the volume among good ones",
       {{0, kCount - 1, 512}, {0, kCount, 512}, {0, 7, 512}},
       {0, 0x80000000, 0},
       {{kR, kFirst + kCount - 1, 1}, {kR, kFirst + 7, 1}},
       true},
      {"the bytes past the buffer's end refused",
       {{0, 0, kBuffer / 2}, {0, 200, kBuffer / 2}, {0, 300, 512}},
       {0, 0, 0x80000000},
       {{kR, kFirst, kBuffer / 1024}, {kR, kFirst + 200, kBuffer / 1024}},
       true},
      {"a failing sector fails only its own record of a run",
       {{0, 0, 1024}, {0, 2, 1024}, {0, 4, 1024}},
       {0, 0x80000000, 0},
       {{kR, kFirst, 6}, {kR, kFirst, 2}, {kR, kFirst + 2, 2}, {kR, kFirst + 4, 2}},
       true,
       kFirst + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KrelvdFake::Scope fake(true, kBuffer);
    RecordingDisk disk(4096);
    disk.failReadSector = c.failReadSector ? c.failReadSector : UINT64_MAX;
    Mount::KrelvdMountable device(&disk, kFirst, kCount);
    std::vector<Record> records = c.records;
    uint8_t* buffer = fake.module.Buffer();
    memset(buffer, 0xEE, kBuffer);
    // Each record's data follows the previous one's; a write's is its index.
    std::vector<uint32_t> offsets;
    // A refused record still moves the offset on by its length. In the third case the lengths 512,
    // 100 and 512 put the last record's data at byte 1124.
    uint64_t at = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].passed = static_cast<uint32_t>(i);
      offsets.push_back(static_cast<uint32_t>(at));
      // The only write in these cases is record 0, so its fill is 0xA0, the value expected below
      // for kept sectors.
      if (records[i].kind == 1) memset(buffer + at, 0xA0 + static_cast<int>(i), records[i].length);
      at += records[i].length;
    }
    EXPECT_EQ(fake.Requests(records), c.statuses) << "one answer each, in order";
    EXPECT_EQ(disk.runs, c.sourceRuns);
    std::set<uint32_t> written;  // volume sectors kept by an earlier record
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      if (r.kind == 1) {
        for (uint32_t k = 0; k < r.length / 512; ++k) written.insert(static_cast<uint32_t>(r.position) + k);
        continue;
      }
      // This record starts at or behind the buffer's end, as the third one of the full-buffer case
      // does at 16384 + 16384 = 32768, so there are no bytes to look at.
      if (offsets[i] >= kBuffer) continue;
      const uint8_t* data = buffer + offsets[i];
      const uint32_t inBuffer = std::min<uint32_t>(r.length, kBuffer - offsets[i]);
      if (c.statuses[i] != 0) {
        // A failed read must leave its part of the buffer as it was, also when it was first tried
        // as part of a joined run. One byte in 256 is sampled.
        for (uint32_t b = 0; b < inBuffer; b += 256) ASSERT_EQ(data[b], 0xEE) << i << " touched at " << b;
        continue;
      }
      for (uint32_t k = 0; k < r.length / 512; ++k) {
        const uint64_t sector = r.position + k;
        // A sector written by an earlier record of the same message must already read back as the
        // kept data; the others show their disk sector's low byte.
        const uint8_t want =
            written.count(static_cast<uint32_t>(sector)) ? 0xA0 : static_cast<uint8_t>(kFirst + sector);
        // The first and last bytes of the sector are both checked, which would show data shifted
        // against the record's offset.
        EXPECT_EQ(data[k * 512], want) << "record " << i << " sector " << sector;
        EXPECT_EQ(data[k * 512 + 511], want) << "record " << i << " sector " << sector;
      }
    }
    EXPECT_TRUE(disk.Writes().empty());
    if (c.servingEnds) {
      ASSERT_TRUE(WaitServingEnd(device));
      EXPECT_EQ(device.ServingResult(), 1u);
    } else {
      EXPECT_EQ(fake.Request(0, 0, 512), 0) << "serving goes on";
      device.Stop();
      EXPECT_EQ(device.ServingResult(), 0u);
    }
  }
}

TEST(KrelvdDevice, PiecesOfRecordsAndMessagesQueuedAhead) {
  KrelvdFake::Scope fake;
  RecordingDisk disk(64);
  Mount::KrelvdMountable device(&disk, 0, 64);
  // Builds a request as raw bytes, so that incomplete ones can be sent too. The fields are
  // little-endian: kind at 0, passed at 4, position at 8 and length at 16.
  auto record = [](uint32_t kind, uint32_t passed, uint64_t position, uint32_t length) {
    std::vector<uint8_t> r(Mount::kRequestRecordSize);
    Common::PutLE32(r.data(), kind);
    Common::PutLE32(r.data() + 4, passed);
    Common::PutLE64(r.data() + 8, position);
    Common::PutLE32(r.data() + 16, length);
    return r;
  };
  // Waits up to 20 seconds and returns nothing on a timeout, so a missing answer fails the size
  // check instead of blocking. The room for four records lets an answer longer than expected be
  // noticed.
  auto answer = [&](size_t expectBytes) {
    pollfd p = {fake.module.kernelEnd, POLLIN, 0};
    std::vector<uint8_t> a(4 * Mount::kRequestRecordSize);
    if (poll(&p, 1, 20000) != 1) return std::vector<uint8_t>();
    const ssize_t n = ::read(fake.module.kernelEnd, a.data(), a.size());
    EXPECT_EQ(n, static_cast<ssize_t>(expectBytes));
    a.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return a;
  };
  // Two messages sent before the first is read: each its own answer.
  for (uint32_t m = 0; m < 2; ++m) {
    // The passed values 10 and 11 come back in the answers and tell which request each one belongs
    // to.
    const std::vector<uint8_t> r = record(0, 10 + m, m, 512);
    ASSERT_EQ(::write(fake.module.kernelEnd, r.data(), r.size()), static_cast<ssize_t>(r.size()));
  }
  for (uint32_t m = 0; m < 2; ++m) {
    const std::vector<uint8_t> a = answer(Mount::kRequestRecordSize);
    ASSERT_EQ(a.size(), Mount::kRequestRecordSize);
    EXPECT_EQ(Common::GetLE32(a.data()), 0u);
    EXPECT_EQ(Common::GetLE32(a.data() + 4), 10 + m);
  }
  // A whole record and a piece of one: the whole one answered, then a
  // failure record carrying its fields, and serving ends.
  std::vector<uint8_t> message = record(0, 77, 3, 1024);
  // Ten bytes are too few for a record. Their value 0x11 differs from the whole record's fields,
  // so the failure answer shows where its fields were taken from.
  message.resize(message.size() + 10, 0x11);
  ASSERT_EQ(::write(fake.module.kernelEnd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  const std::vector<uint8_t> a = answer(2 * Mount::kRequestRecordSize);
  ASSERT_EQ(a.size(), 2 * Mount::kRequestRecordSize);
  EXPECT_EQ(Common::GetLE32(a.data()), 0u);
  // The 1024 bytes cover sectors 3 and 4, and the second one starts at byte 512 of the buffer.
  EXPECT_EQ(fake.module.Buffer()[512], 4u) << "sector 4 read for the whole record";
  // The second answer starts at byte 20, so its passed field is at 24 and its position at 28. Both
  // repeat the whole record's 77 and 3.
  EXPECT_EQ(Common::GetLE32(a.data() + 20), 0x80000000u);
  EXPECT_EQ(Common::GetLE32(a.data() + 24), 77u);
  EXPECT_EQ(Common::GetLE64(a.data() + 28), 3u);
  ASSERT_TRUE(WaitServingEnd(device));
  EXPECT_EQ(device.ServingResult(), 1u);
}

TEST(KrelvdDevice, ControlDescriptorPastTheSelectLimit) {
  // An fd_set holds descriptors below FD_SETSIZE only, so a server waiting on this one must use a
  // call without that limit, such as poll.
  constexpr int kFd = FD_SETSIZE + 40;
  rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A descriptor n needs a limit of at least n + 1, and an unprivileged process cannot go above
  // the hard limit, so a lower one leaves nothing to test.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= static_cast<rlim_t>(kFd))
    GTEST_SKIP() << "descriptors are limited to " << saved.rlim_max;
  rlimit raised = saved;
  // The soft limit is raised only when it is too low, and the saved one is put back at the end
  // because it applies to the whole process.
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur <= static_cast<rlim_t>(kFd)) raised.rlim_cur = kFd + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  {
    KrelvdFake::Scope fake;
    // Must be set before the device is constructed, since the control descriptor is opened during
    // construction.
    fake.module.lowestControlFd = kFd;
    RecordingDisk disk(64);
    Mount::KrelvdMountable device(&disk, 0, 64);
    EXPECT_EQ(fake.Requests({{0, 2, 1024}, {0, 9, 512}}), (std::vector<int64_t>{0, 0}));
    // The first record's two sectors fill bytes 0-1023, so the second record's data starts at
    // 1024.
    EXPECT_EQ(fake.module.Buffer()[0], 2u);
    EXPECT_EQ(fake.module.Buffer()[1024], 9u);
    device.Stop();
    EXPECT_EQ(device.ServingResult(), 0u) << "stopped through the pipe, not by a failure";
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

// The tasks of this process, by id.
std::set<std::string> TaskIds() {
  // Linux lists one directory per thread here. Comparing two such sets gives the threads started
  // in between.
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

// The scheduler's state letter of a task ('S' asleep in a wait, 'R'
// running or ready), or 0 once it is gone.
char TaskState(const std::string& id) {
  std::ifstream stat("/proc/self/task/" + id + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain spaces or a closing parenthesis, so the last one is
  // searched for. The state follows after a blank, two characters on. For a task that is gone the
  // text is empty and the result 0.
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Bounded: true once the task is seen asleep.
bool SeenAsleep(const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // A single sighting is enough. A task that has ended gives 0 on each round, so the wait runs
    // out and returns false.
    if (TaskState(id) == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Between close requests the server looks for the next without sleeping;
// once they stop coming it must sleep, a request must wake it, and a stop
// must end it while it looks.
TEST(KrelvdDevice, IdleServerSleepsAndWakesForTheNextRequest) {
  struct Case {
    const char* name;
    int before;          // requests one at a time before the server idles
    bool oneProcessor;   // the server may run on one processor only
  };
  const Case cases[] = {
      {"never asked", 0, false},
      {"after one request", 1, false},
      {"after a stream one at a time", 500, false},
      {"one processor, after a stream", 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (c.oneProcessor) {
      cpu_set_t one;
      CPU_ZERO(&one);
      // The processor the test runs on now is certainly one it may use; 0 is the fallback when the
      // number cannot be had.
      const int cpu = sched_getcpu();
      CPU_SET(cpu >= 0 ? cpu : 0, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) {
        ADD_FAILURE() << "cannot keep to one processor";
        continue;
      }
    }
    {
      KrelvdFake::Scope fake;
      RecordingDisk disk(256);
      // Taken after the fake is set up and just before the device is constructed, so the
      // difference holds just what the device starts.
      const std::set<std::string> earlier = TaskIds();
      Mount::KrelvdMountable device(&disk, 0, 256);
      // The serving thread inherits the affinity at its start.
      if (c.oneProcessor) sched_setaffinity(0, sizeof saved, &saved);
      std::vector<std::string> started;
      for (const std::string& id : TaskIds())
        if (!earlier.count(id)) started.push_back(id);
      ASSERT_EQ(started.size(), 1u) << "the serving thread alone was started";
      for (int i = 0; i < c.before; ++i) {
        // Three sectors from at most 249 end at 251, inside the 256 of the disk, and each sector
        // number fits its fill byte without wrapping.
        const uint64_t sector = static_cast<uint64_t>(i) % 250;
        ASSERT_EQ(fake.Request(0, sector, 3 * 512, static_cast<uint32_t>(i)), 0) << "request " << i;
        ASSERT_EQ(fake.module.Buffer()[0], static_cast<uint8_t>(sector));
        ASSERT_EQ(fake.module.Buffer()[1024], static_cast<uint8_t>(sector + 2));
      }
      EXPECT_TRUE(SeenAsleep(started[0])) << "an idle server sleeps";
      // The passed value differs from the numbers 0-499 of the stream, so this answer cannot be
      // mistaken for an earlier one.
      EXPECT_EQ(fake.Request(0, 77, 512, 0xABCD), 0) << "a request wakes it";
      EXPECT_EQ(fake.module.Buffer()[0], 77u);
      // Stopped at once after an answer, while it may still be looking.
      device.Stop();
      EXPECT_EQ(device.ServingResult(), 0u) << "stopped through the pipe";
    }
    sched_setaffinity(0, sizeof saved, &saved);
  }
}

TEST(KrelvdDevice, BufferedDiskOverlayAndFlushes) {
  struct Case {
    const char* name;
    // Given out of order in two cases: the flush has to sort the sectors before it can join
    // neighbours, as 40, 6, 5, 7 must give 5-7 and 40.
    std::vector<uint64_t> kept;  // sectors written in mode 0
    uint64_t failSector;
    bool writeOk;
    // The kept sectors go out first, in rising order and at most 32 to a run; the write that set
    // this off comes last.
    std::vector<SourceRun> writes;  // to the source, at the first write after write-through
    size_t keptAfter;
  };
  std::vector<uint64_t> forty;
  for (uint64_t s = 100; s < 140; ++s) forty.push_back(s);
  // In the failing case 5-7 land and are dropped from memory, while 40 fails and stays, leaving 1
  // kept. The new write to 300 is then not tried, and its caller gets the error.
  const Case cases[] = {
      {"runs 5-7 and 40, then the write", {40, 6, 5, 7}, UINT64_MAX, true, {{kW, 5, 3}, {kW, 40, 1}, {kW, 300, 2}}, 0},
      {"40 sectors as 32 and 8", forty, UINT64_MAX, true, {{kW, 100, 32}, {kW, 132, 8}, {kW, 300, 2}}, 0},
      {"a failed run keeps its sectors", {40, 6, 5, 7}, 40, false, {{kW, 5, 3}, {kW, 40, 1}}, 1},
      {"nothing kept", {}, UINT64_MAX, true, {{kW, 300, 2}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDisk disk(512);
    Mount::MemBufferedDisk buffered(&disk);
    uint8_t sector[512];
    for (uint64_t s : c.kept) {
      memset(sector, 0xA0, sizeof sector);
      ASSERT_FALSE(buffered.IoOp(kW, s, sector, 1).Failed());
    }
    EXPECT_TRUE(disk.Writes().empty()) << "mode 0 never writes";
    if (!c.kept.empty()) {
      // A read across kept and untouched sectors mixes them sector by sector.
      const uint64_t k = c.kept.front();
      // With 40 first in the list, sectors 39-41 are read and only the middle one is kept. With
      // 100 first, 99 comes from the disk and 100 and 101 from memory.
      uint8_t three[3 * 512];
      ASSERT_FALSE(buffered.IoOp(kR, k - 1, three, 3).Failed());
      for (int i = 0; i < 3; ++i) {
        const uint64_t s = k - 1 + i;
        const bool isKept = std::find(c.kept.begin(), c.kept.end(), s) != c.kept.end();
        EXPECT_EQ(three[i * 512], isKept ? 0xA0 : static_cast<uint8_t>(s)) << s;
      }
      EXPECT_EQ(disk.At(k), static_cast<uint8_t>(k));
    }
    buffered.EnableWriteThrough();
    EXPECT_TRUE(disk.Writes().empty()) << "write-through writes nothing by itself";
    // Set only now, so that a failure can come from the flush alone and not from the steps before
    // it.
    disk.failSector = c.failSector;
    uint8_t two[1024];
    memset(two, 0xB0, sizeof two);
    EXPECT_EQ(!buffered.IoOp(kW, 300, two, 2).Failed(), c.writeOk);
    EXPECT_EQ(disk.Writes(), c.writes);
    EXPECT_EQ(buffered.KeptSectors(), c.keptAfter);
    if (c.keptAfter) {
      // The kernel was told the write succeeded: it still reads back, and
      // the next write takes it to the volume.
      uint8_t back[512];
      ASSERT_FALSE(buffered.IoOp(kR, c.failSector, back, 1).Failed());
      EXPECT_EQ(back[0], 0xA0);
      disk.failSector = UINT64_MAX;
      // Cleared so that the next check sees the second attempt alone: it writes 40 and 300, and
      // does not repeat 5-7.
      disk.runs.clear();
      ASSERT_FALSE(buffered.IoOp(kW, 300, two, 2).Failed());
      EXPECT_EQ(disk.Writes(), (std::vector<SourceRun>{{kW, 40, 1}, {kW, 300, 2}}));
      EXPECT_EQ(disk.At(40), 0xA0);
    }
    for (uint64_t s : c.kept)
      if (c.keptAfter == 0) EXPECT_EQ(disk.At(s), 0xA0) << s;
  }
}

TEST(KrelvdDevice, ControlDeviceMajorFromProcDevices) {
  struct Case {
    const char* text;
    int major;
  };
  // A missing name gives -1, but a name with no number before it gives 0, so a caller has to tell
  // the two apart. Leading blanks are skipped, and the last line needs no newline.
  const Case cases[] = {
      {"254 krelvdctl\n", 254},
      {"  10 krelvdctl\n", 10},
      {"Character devices:\n  1 mem\n 10 misc\n254 krelvdctl\nBlock devices:\n", 254},
      {"Character devices:\n  1 mem\n", -1},
      {"", -1},
      {"krelvdctl", 0},
      {"\t7 krelvdctl", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(Mount::ParseProcDevicesMajor(c.text, strlen(c.text)), c.major) << c.text;
}

struct CommandLog {
  std::vector<std::vector<std::string>> runs;
};
// Notes the command and returns 1, the status of a failed one, so loading the module does not
// succeed and construction has to give up.
int LogCommand(const std::vector<std::string>& argv, void* context) {
  static_cast<CommandLog*>(context)->runs.push_back(argv);
  return 1;
}

TEST(KrelvdDevice, WithoutTheModuleTheModuleImageBesideThePluginIsTried) {
  KrelvdFake::Scope fake(false);
  CommandLog log;
  Mount::SetCommandHook(&LogCommand, &log);
  RecordingDisk disk(64);
  try {
    Mount::KrelvdMountable device(&disk, 0, 64);
    ADD_FAILURE() << "a device without the module";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x40007u);
  }
  // The same failure that the constructor reports by throwing comes out of this function as a null
  // pointer.
  EXPECT_EQ(Mount::OpenNativeMount(&disk, 0, 64, 0, nullptr, nullptr, 0), nullptr);
  // Taken out before the first ASSERT, which may return early: the hook holds a pointer to the
  // local log.
  Mount::SetCommandHook(nullptr, nullptr);
  // One attempt comes from the constructor above and one from OpenNativeMount.
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_EQ(log.runs[0].size(), 2u);
  EXPECT_EQ(log.runs[0][0], "insmod");
  EXPECT_EQ(log.runs[0][1], Mount::ModuleImagePath());
  EXPECT_EQ(log.runs[0][1][0], '/') << "an absolute path, never one of the working directory";
  // The image is expected in the directory of the running module; its file name depends on the
  // kernel's generation.
  const std::string module = Common::GetModulePath();
  EXPECT_EQ(log.runs[0][1], module.substr(0, module.rfind('/')) +
                                (Mount::IsKernel26Or3() ? "/krelvd26.ko" : "/krelvd.ko"));
  EXPECT_EQ(log.runs[1], log.runs[0]) << "each construction tries once";
  // Neither the control device nor the volume may be touched when the module cannot be had.
  EXPECT_TRUE(fake.module.requests.empty());
  EXPECT_TRUE(disk.runs.empty());
}

TEST(KrelvdDevice, NodesReusedOrReplaced) {
  struct Case {
    const char* name;
    // Prepares the device directory before construction, which then finds the nodes already there,
    // or something else under their names.
    std::function<void(const std::string& dev)> before;
    std::set<std::string> made;  // names mknod was called for
  };
  // The case with an empty directory comes first: where nodes cannot be made, construction throws
  // and the test is skipped before a later case calls mknod itself.
  const Case cases[] = {
      {"none there", [](const std::string&) {}, {"krelvdctl", "krelvd3d"}},
      {"regular files replaced",
       [](const std::string& d) {
         std::ofstream(d + "/krelvdctl") << "x";
         std::ofstream(d + "/krelvd3d") << "x";
       },
       {"krelvdctl", "krelvd3d"}},
      {"right numbers kept",
       [](const std::string& d) {
         ASSERT_EQ(mknod((d + "/krelvdctl").c_str(), S_IFCHR | 0600, makedev(254, 0)), 0);
         ASSERT_EQ(mknod((d + "/krelvd3d").c_str(), S_IFBLK | 0600, makedev(240, 3)), 0);
       },
       {}},
      {"wrong numbers replaced",
       [](const std::string& d) {
         // One number is off in each node: major 253 instead of 254 for the control device, minor
         // 4 instead of 3 for the block device. Either must be enough for a replacement.
         ASSERT_EQ(mknod((d + "/krelvdctl").c_str(), S_IFCHR | 0600, makedev(253, 0)), 0);
         ASSERT_EQ(mknod((d + "/krelvd3d").c_str(), S_IFBLK | 0600, makedev(240, 4)), 0);
       },
       {"krelvdctl", "krelvd3d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KrelvdFake::Scope fake;
    c.before(fake.devDir);
    RecordingDisk disk(64);
    try {
      Mount::KrelvdMountable device(&disk, 0, 64);
    } catch (const Common::Error& e) {
      GTEST_SKIP() << "device nodes cannot be made here: " << e.Code();
    }
    std::set<std::string> made;
    for (const std::string& p : fake.module.nodes) made.insert(p.substr(p.rfind('/') + 1));
    EXPECT_EQ(made, c.made);
    // Whatever was there before, the outcome must be the same: right type and numbers for both
    // nodes, and a control device open to its owner only.
    struct stat st;
    ASSERT_EQ(stat((fake.devDir + "/krelvdctl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(254, 0));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((fake.devDir + "/krelvd3d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(240, 3));
  }
}

TEST(KrelvdDevice, BrowsingNeverChangesTheImage) {
  KrelvdFake::Scope fake;
  const std::string image = fake.dir / "volume.img";
  std::ofstream(image).close();
  // 4 MiB are 8192 sectors, so the device below, on sectors 8-4103, lies wholly inside the image.
  ASSERT_EQ(truncate(image.c_str(), 4 << 20), 0);
  const std::string before = TestSupport::FileSha256(image);
  {
    TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    Mount::KrelvdMountable device(&disk, 8, 4096);
    // Each write is 65536 / 512 = 128 sectors, so 32 rounds cover the volume's 4096 sectors once,
    // with no overlap.
    for (uint64_t at = 0; at < 4096; at += 128) {
      memset(fake.module.Buffer(), static_cast<int>(at), 65536);
      ASSERT_EQ(fake.Request(1, at, 65536), 1u);
      ASSERT_EQ(fake.Request(0, at, 512), 0u);
      EXPECT_EQ(fake.module.Buffer()[0], static_cast<uint8_t>(at));
    }
    // All of the volume is held in memory by now, so the count equals its size; a sector written
    // to the image instead would be missing here.
    EXPECT_EQ(device.BufferedDisk().KeptSectors(), 4096u);
  }
  // Computed after the inner scope has destroyed the device and the disk, so a write made while
  // they shut down would be noticed too.
  EXPECT_EQ(TestSupport::FileSha256(image), before);
}

}  // namespace
