// Sector views and locks of disk devices, the lock question put to the host,
// and reads through a device over a partitioned image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/model/device.h"
#include "engine/model/device_kinds.h"
#include "tests/engine/model/device_test_rig.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_lockable_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::DiskDeviceImpl;
using Fdisk::DiskOp;
using Fdisk::WiseObject;
using Fdisk::IOAccessMode::ID;

// Codes the tests compare with Code(). kReadOnly answers a write through an unlocked view or a
// virtual copy. kLockFailed wraps the disk's own error, which then sits in Reason().
constexpr uint32_t kReadOnly = 0x100402;
constexpr uint32_t kLockFailed = 0x101801;
constexpr uint32_t kDiskNotFound = 0x101C06;

// Eight 512-byte sectors in memory.
struct MemoryDisk : DeviceTests::MemoryDisk {
  // With eight sectors the last sector number is 7, and sector n begins at bytes[n * 512].
  MemoryDisk() : DeviceTests::MemoryDisk(8) {}
};

// AttachDisk gets weak objects, so the rig's own members keep the fake disk and the sectors alive;
// clearing rig.disk is enough to make the disk go. The host is handed over as a plain pointer. The
// device is declared last and therefore destroyed first, while the host still exists.
struct DeviceRig {
  WiseObject<Fakes::FakeLockableDisk> disk{new Fakes::FakeLockableDisk()};
  WiseObject<MemoryDisk> sectors{new MemoryDisk()};
  Fakes::ScriptedLockHost host;
  WiseObject<DiskDeviceImpl> device{new DiskDeviceImpl(nullptr)};

  // The BIOS number travels to the host with each lock question. LockQuestionAnswerTable passes
  // 0x81 so that a number fixed at the default would show.
  explicit DeviceRig(int bios = 0x80) {
    device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(disk), Fdisk::WeakObject<Fdisk::SimpleDisk>(sectors),
                       &host, bios);
  }
};

// Writes one whole sector of a single repeated value, so checking one byte of the target is enough
// to tell that it arrived.
Common::Error WriteSector(Fdisk::SimpleDisk& disk, uint64_t sector, uint8_t fill) {
  std::vector<uint8_t> buffer(512, fill);
  return disk.IoOp(DiskOp::Write, sector, buffer.data(), 1);
}

TEST(DeviceIo, UnlockedViewReadsRefusesWritesAndTakesNoLock) {
  DeviceRig rig;
  // Byte 512 is the first byte of sector 1. Marking sector 1 rather than 0 shows that the view
  // passes the sector number on.
  rig.sectors->bytes[512] = 0x5A;
  const WiseObject<Fdisk::SimpleDisk> view = rig.device->GetSimpleDisk(ID::Unlocked);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetSectorSize(), 512u);
  EXPECT_EQ(view->GetMaxAbsSector(), 7u);
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(view->IoOp(DiskOp::Read, 1, buffer.data(), 1).Code(), 0u);
  EXPECT_EQ(buffer[0], 0x5A);
  // The refusal comes back as an error value, not an exception, and the write counter below shows
  // that it happens before the sectors are reached.
  const Common::Error refused = WriteSector(*view, 1, 0xEE);
  EXPECT_EQ(refused.Code(), kReadOnly);
  EXPECT_EQ(refused.Text(), std::u16string(u"I/O object 'SimpleDisk' is read-only."));
  EXPECT_EQ(rig.sectors->writes, 0);
  EXPECT_EQ(rig.disk->lockCalls, 0);
  EXPECT_TRUE(rig.host.askedCodes.empty());
}

TEST(DeviceIo, LockedViewWritesUnderExactlyOneLockHeldAsLongAsTheView) {
  DeviceRig rig;
  {
    // GetSimpleDisk takes the lock itself. The hold belongs to the view object, so it ends when
    // the last reference to that object goes, without an unlock call by the user.
    WiseObject<Fdisk::SimpleDisk> view = rig.device->GetSimpleDisk(ID::Locked);
    ASSERT_TRUE(view);
    EXPECT_EQ(rig.disk->lockCalls, 1);
    EXPECT_EQ(rig.disk->holds, 1);
    EXPECT_EQ(WriteSector(*view, 3, 0xA5).Code(), 0u);
    EXPECT_EQ(rig.sectors->bytes[3 * 512], 0xA5);
    WiseObject<Fdisk::SimpleDisk> copy = view;
    // Clearing the first handle leaves the copy as the last reference. If the lock were tied to a
    // handle instead of the shared view, holds would drop to 0 here.
    view = WiseObject<Fdisk::SimpleDisk>();
    EXPECT_EQ(rig.disk->holds, 1) << "a copy keeps the lock";
    EXPECT_EQ(rig.disk->unlockCalls, 0);
    {
      // Two views nest on the disk's count.
      const WiseObject<Fdisk::SimpleDisk> second = rig.device->GetSimpleDisk(ID::Locked);
      EXPECT_EQ(rig.disk->holds, 2);
    }
    EXPECT_EQ(rig.disk->holds, 1);
  }
  // The first view and the nested one account for one lock and one unlock each; copying the handle
  // added neither.
  EXPECT_EQ(rig.disk->lockCalls, 2);
  EXPECT_EQ(rig.disk->unlockCalls, 2);
  EXPECT_EQ(rig.disk->holds, 0);
}

TEST(DeviceIo, UnknownModeAnswersNoDevice) {
  DeviceRig rig;
  // Values outside the two modes used here give an empty object instead of an exception, and no
  // lock is taken before the mode is rejected.
  EXPECT_FALSE(rig.device->GetSimpleDisk(static_cast<ID>(2)));
  EXPECT_FALSE(rig.device->GetSimpleDisk(static_cast<ID>(0xFFFFFFFFu)));
  EXPECT_EQ(rig.disk->lockCalls, 0);
}

TEST(DeviceIo, FailingLockStillHandsOutTheView) {
  DeviceRig rig;
  // The disk refuses once and the host answers 1, which ends the attempt with the disk's error.
  // GetSimpleDisk does not pass that on, so a view in hand is no proof that the lock was obtained;
  // LockDevice is the call that reports it.
  rig.disk->lockFailures = 1;
  rig.host.answers = {1};
  const WiseObject<Fdisk::SimpleDisk> view = rig.device->GetSimpleDisk(ID::Locked);
  EXPECT_TRUE(view);
  EXPECT_EQ(rig.host.askedCodes.size(), 1u);
}

TEST(DeviceIo, VirtualCopyLocksTheRealDiskButNeverWritesIt) {
  DeviceRig rig;
  rig.disk->rereadError = 0x120009;
  const WiseObject<Fdisk::DeviceImpl> copy = rig.device->CopyFor(nullptr);
  // CopyFor answers the base type, while the checks need the disk device behind it. The assertion
  // stops the test before a failed cast could be used.
  auto* virtualDevice = dynamic_cast<DiskDeviceImpl*>(copy.get());
  ASSERT_NE(virtualDevice, nullptr);

  // The explicit lock, unlock and re-read do not reach the disk.
  EXPECT_EQ(virtualDevice->LockDevice().Code(), 0u);
  EXPECT_EQ(virtualDevice->UnlockDevice().Code(), 0u);
  EXPECT_EQ(virtualDevice->RereadDevice().Code(), 0u);
  // The counters carry the proof here. A zero code from RereadDevice would not be enough, because
  // a real device answers zero even when the disk's re-read fails.
  EXPECT_EQ(rig.disk->lockCalls + rig.disk->unlockCalls + rig.disk->rereadCalls, 0);

  {
    // Unlike the explicit LockDevice above, a locked view of the copy does take a hold on the real
    // disk. What it lacks is the right to write: the refusal leaves the write counter at 0, while
    // reads go through.
    const WiseObject<Fdisk::SimpleDisk> view = virtualDevice->GetSimpleDisk(ID::Locked);
    ASSERT_TRUE(view);
    EXPECT_EQ(rig.disk->holds, 1) << "the locked replay takes the real lock";
    EXPECT_EQ(WriteSector(*view, 2, 0x11).Code(), kReadOnly);
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(view->IoOp(DiskOp::Read, 2, buffer.data(), 1).Code(), 0u);
  }
  EXPECT_EQ(rig.disk->holds, 0);
  EXPECT_EQ(rig.sectors->writes, 0);

  // The real device still writes.
  const WiseObject<Fdisk::SimpleDisk> real = rig.device->GetSimpleDisk(ID::Locked);
  // Device and copy share the same disk and sectors, so this write also shows that the copy's
  // read-only rule has not spread to the device it was made from.
  EXPECT_EQ(WriteSector(*real, 2, 0x22).Code(), 0u);
  EXPECT_EQ(rig.sectors->writes, 1);
}

TEST(DeviceIo, ExplicitLockUnlockAndRereadReachTheDisk) {
  DeviceRig rig;
  EXPECT_EQ(rig.device->LockDevice().Code(), 0u);
  EXPECT_EQ(rig.device->UnlockDevice().Code(), 0u);
  EXPECT_EQ(rig.device->RereadDevice().Code(), 0u);
  EXPECT_EQ(rig.disk->lockCalls, 1);
  EXPECT_EQ(rig.disk->unlockCalls, 1);
  EXPECT_EQ(rig.disk->rereadCalls, 1);
}

TEST(DeviceIo, FailedRereadMarksTheComputerForARestartWithoutFailing) {
  // The device gets the computer as a plain pointer, so the computer is declared first and
  // outlives it.
  WiseObject<Fakes::FakeComputer> computer(new Fakes::FakeComputer(nullptr));
  WiseObject<Fakes::FakeLockableDisk> disk(new Fakes::FakeLockableDisk());
  WiseObject<MemoryDisk> sectors(new MemoryDisk());
  WiseObject<DiskDeviceImpl> device(new DiskDeviceImpl(computer.get()));
  device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(disk), Fdisk::WeakObject<Fdisk::SimpleDisk>(sectors),
                     nullptr, 0);
  disk->rereadError = 0x120009;
  // Checking the flag beforehand ties its later change to the re-read. The caller sees success
  // either way; the restart mark on the computer is the trace that the failure leaves.
  ASSERT_FALSE(computer->IsRebootRequired());
  EXPECT_EQ(device->RereadDevice().Code(), 0u);
  EXPECT_TRUE(computer->IsRebootRequired());
}

// A disk device whose sector device went before it was attached: its own
// view reports the device gone on every transfer and leaves the buffer as
// it was.
TEST(DeviceIo, ASectorDeviceGoneBeforeAttachingIsReportedGone) {
  WiseObject<Fakes::FakeLockableDisk> disk(new Fakes::FakeLockableDisk());
  WiseObject<DiskDeviceImpl> device(new DiskDeviceImpl(nullptr));
  Fdisk::WeakObject<Fdisk::SimpleDisk> gone;
  {
    WiseObject<MemoryDisk> sectors(new MemoryDisk());
    // The weak object is taken while the sectors exist and outlives them: the strong reference
    // ends with this block, before AttachDisk runs.
    gone = Fdisk::WeakObject<Fdisk::SimpleDisk>(sectors);
  }
  device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(disk), gone, nullptr, 0);
  // The device's own view is a separate object from the sectors behind it, so locking it succeeds
  // although those have gone. The loss shows up when a transfer is tried.
  const WiseObject<Fdisk::SimpleDisk> own = device->GetOwnSimpleDisk().Lock();
  ASSERT_TRUE(own);
  for (const DiskOp op : {DiskOp::Read, DiskOp::Write}) {
    // The fill value lets the comparison below catch a read that clears or partly fills the buffer
    // before reporting the error.
    std::vector<uint8_t> buffer(512, 0xA5);
    EXPECT_EQ(own->IoOp(op, 0, buffer.data(), 1).Code(), 0x100C02u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xA5));
  }
}

TEST(DeviceIo, GoneDiskAndMissingDiskFail) {
  // Never attached and attached but gone are different failures. Without AttachDisk, LockDevice
  // throws an internal error and GetSimpleDisk throws BadWeakPtr; with a vanished disk, LockDevice
  // throws the "cannot be found" error checked further down.
  WiseObject<DiskDeviceImpl> bare(new DiskDeviceImpl(nullptr));
  try {
    bare->LockDevice();
    FAIL() << "a device without disk locked";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), Fdisk::Codes::kInternalError);
  }
  EXPECT_THROW(bare->GetSimpleDisk(ID::Unlocked), Fdisk::BadWeakPtr);

  DeviceRig rig;
  // Drops the last strong reference to the fake disk, leaving the device with a weak one that no
  // longer resolves.
  rig.disk = WiseObject<Fakes::FakeLockableDisk>();
  try {
    rig.device->LockDevice();
    FAIL() << "a gone disk locked";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), kDiskNotFound);
    EXPECT_EQ(error.Text(), std::u16string(u"Object 'Disk' cannot be found."));
  }
}

// The host's answers to a failing lock.
struct AnswerCase {
  const char* name;
  int failures;              // how often the disk refuses
  std::vector<int> answers;  // the host's script
  uint32_t code;             // what LockDevice answers
  int asked;                 // how often the host was asked
  // Attempts made on the disk: the first one plus one for each retry.
  int lockCalls;
};

// Answer 0 or an untouched answer gives kLockFailed, 1 gives the disk's own error, and the other
// values in the table retry. Example with failures 2 and answers {-7, 42}: attempt 1 is refused
// and -7 retries, attempt 2 is refused and 42 retries, attempt 3 succeeds, so the code is 0 with
// two questions and three lock calls. Answer 2 is left out because its effect would outlast the
// case.
TEST(DeviceIo, LockQuestionAnswerTable) {
  const std::vector<AnswerCase> cases = {
      {"success asks nothing", 0, {}, 0, 0, 1},
      {"answer 0 fails", 1, {0}, kLockFailed, 1, 1},
      {"untouched answer fails", 1, {}, kLockFailed, 1, 1},
      {"answer 1 passes the disk's error", 1, {1}, 0x120005, 1, 1},
      {"answer 3 retries", 1, {3}, 0, 1, 2},
      {"answer -7 retries", 2, {-7, 42}, 0, 2, 3},
      {"retry then give up", 2, {3, 0}, kLockFailed, 2, 2},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRig rig(0x81);
    rig.disk->lockFailures = c.failures;
    // An empty script stands for a host that leaves the answer as it found it, which must count as
    // giving up.
    rig.host.answers.assign(c.answers.begin(), c.answers.end());
    const Common::Error error = rig.device->LockDevice();
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(static_cast<int>(rig.host.askedCodes.size()), c.asked);
    EXPECT_EQ(rig.disk->lockCalls, c.lockCalls);
    for (uint32_t asked : rig.host.askedCodes) EXPECT_EQ(asked, 0x120005u);
    for (int bios : rig.host.askedBiosNumbers) EXPECT_EQ(bios, 0x81);
    // When locking is given up, the disk's error becomes the reason inside the new one. With
    // answer 1 it is the outer error itself, so there is no such text to check.
    if (c.code == kLockFailed) {
      EXPECT_EQ(error.Text(), std::u16string(u"Failed to lock the object."));
      EXPECT_EQ(error.Reason().Code(), 0x120005u);
    }
  }
  // The flag is shared by the whole process. Had one of these answers set it, later tests would no
  // longer see their lock questions asked.
  EXPECT_FALSE(Fdisk::DeviceLocking::IgnoresLockFailures());
}

TEST(DeviceIo, LockWithoutHandlerFails) {
  WiseObject<Fakes::FakeLockableDisk> disk(new Fakes::FakeLockableDisk());
  disk->lockFailures = 1;
  // The strategy is built directly, without a device or a host. With nobody to ask, a refusal ends
  // as answer 0 would.
  const WiseObject<Fdisk::DeviceLockingStrategy> strategy =
      Fdisk::CreateRegularLockingStrategy(Fdisk::WeakObject<Fdisk::LockableDisk>(disk), nullptr, 0);
  EXPECT_EQ(strategy->LockDevice().Code(), kLockFailed);
}

class ScriptedIoHost : public Fdisk::Callback::DeviceIOError {
 public:
  // Records the question, then plays the host. An answer of 0 leaves info.answer untouched and
  // returns false, as a host that does not handle the error would. The error and the BIOS number
  // are read through pointers, so both must be set by the caller.
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo& info) override {
    code = info.error->Code();
    bios = *info.biosNumber;
    sector = info.sector;
    op = info.op;
    if (answer != 0) *info.answer = answer;
    return answer != 0;
  }
  uint32_t answer = 0;
  uint32_t code = 0;
  int bios = 0;
  uint64_t sector = 0;
  // Starts as an operation the test does not send, so the check for Write cannot pass on the
  // initial value.
  DiskOp op = DiskOp::Flush;
};

TEST(DeviceIo, DiskIoQuestionCarriesTheFailureAndTheHostsAnswer) {
  ScriptedIoHost host;
  Common::Error error(COMMON_LINE_TAG, 0x120011, u"Bad sector.");
  // 1, 2 and 4 must come back unchanged, which shows that the bundle does not interpret them. 0
  // makes the host decline, and the bundle then answers 0, the same as with no host at all.
  for (const uint32_t answer : {1u, 2u, 4u, 0u}) {
    host.answer = answer;
    const auto bundle = Fdisk::CreateDiskCallbacksBundle(&host, 0x82);
    EXPECT_EQ(bundle->OnIOError(77, DiskOp::Write, error), answer);
    EXPECT_EQ(host.code, 0x120011u);
    EXPECT_EQ(host.bios, 0x82);
    EXPECT_EQ(host.sector, 77u);
    EXPECT_EQ(host.op, DiskOp::Write);
  }
  EXPECT_EQ(Fdisk::CreateDiskCallbacksBundle(nullptr, 0)->OnIOError(1, DiskOp::Read, error), 0u);
}

// Answer 2 sets a process-wide flag, so it is exercised in a child process.
int IgnoreFromNowOnThenResetCode() {
  DeviceRig first;
  // With -1 the fake keeps refusing, so both LockDevice calls on this disk fail.
  first.disk->lockFailures = -1;
  first.host.answers = {2};
  // Answer 2 passes on the disk's own error, as answer 1 does, and also sets the flag checked
  // next.
  if (first.device->LockDevice().Code() != 0x120005) return 2;
  if (!Fdisk::DeviceLocking::IgnoresLockFailures()) return 3;

  // Every later failure of any device returns at once.
  DeviceRig second;
  second.disk->lockFailures = -1;
  // This answer must stay unused for now. If the host were asked, the result would be kLockFailed
  // instead of 0x120005.
  second.host.answers = {0};
  if (second.device->LockDevice().Code() != 0x120005) return 4;
  if (!second.host.askedCodes.empty() || second.disk->lockCalls != 1) return 5;
  // An empty script confirms that the first call consumed the 2. The device that heard it now also
  // fails at once with the disk's error.
  if (!first.host.answers.empty() || first.device->LockDevice().Code() != 0x120005) return 6;

  // The commit that heard the answer has ended: ask again.
  Fdisk::DeviceLocking::ResetIgnoreLockFailures();
  if (Fdisk::DeviceLocking::IgnoresLockFailures()) return 7;
  // With the flag cleared the second host is asked for the first time, and its waiting 0 turns the
  // refusal into kLockFailed.
  if (second.device->LockDevice().Code() != kLockFailed) return 8;
  if (second.host.askedCodes.size() != 1) return 9;
  return 0;
}

// std::exit skips the destructors of the rigs, and their image folders
// with them, so the checks return their code first.
void IgnoreFromNowOnThenReset() { std::exit(IgnoreFromNowOnThenResetCode()); }

TEST(DeviceIoDeathTest, AnswerTwoIgnoresLaterFailuresUntilReset) {
  // The threadsafe style runs the test program anew for the child instead of continuing from a
  // plain fork, so the child does not depend on threads the parent may have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(IgnoreFromNowOnThenReset(), ::testing::ExitedWithCode(0), "");
  // The child set the flag in its own memory, so the parent's must still be clear.
  EXPECT_FALSE(Fdisk::DeviceLocking::IgnoresLockFailures());
}

// A disk device over an image partitioned by sfdisk reads the same bytes
// as dd of each partition.
TEST(DeviceIo, ReadsOfPartitionsMatchDd) {
  TestSupport::TempDir dir("corvane-device");
  const std::string image = dir.Path() + "/disk.img";
  TestSupport::ToolOutput({"truncate", "-s", "64M", image});
  // The image is a plain file, so sfdisk is told not to re-read a kernel partition table or notify
  // the kernel. The first three entries adjoin (2048 + 16384 = 18432, 18432 + 8192 = 26624); the
  // last two lie inside the extended one, with gaps before them for their tables.
  TestSupport::ToolOutput({"sfdisk", "--no-reread", "--no-tell-kernel", image},
                          std::string("label: dos\n"
                                      "start=2048, size=16384, type=83\n"
                                      "start=18432, size=8192, type=7\n"
                                      "start=26624, size=90112, type=5\n"
                                      "start=28672, size=20480, type=83\n"
                                      "start=51200, size=20480, type=82\n"));
  // Scatter recognisable bytes over the image, partitions and gaps alike.
  TestSupport::ToolOutput({"dd", "if=/dev/urandom", "of=" + image, "bs=512", "seek=2047", "count=40",
                           "conv=notrunc", "status=none"});
  // Covers 28660 to 28959, across the start of the logical partition at 28672. None of the three
  // writes touches sector 0 or 26624, where tables lie.
  TestSupport::ToolOutput({"dd", "if=/dev/urandom", "of=" + image, "bs=512", "seek=28660", "count=300",
                           "conv=notrunc", "status=none"});
  // Sectors 71600 to 71602 fall near the end of the last partition, which stops before 51200 +
  // 20480 = 71680, so the tail of a long read is tested too.
  TestSupport::ToolOutput({"dd", "if=/dev/urandom", "of=" + image, "bs=512", "seek=71600", "count=3",
                           "conv=notrunc", "status=none"});

  const std::string json = TestSupport::ToolOutput({"sfdisk", "--json", image});
  // start and size pairs in the order sfdisk lists them.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // The offsets 8 and 7 skip the quoted key and its colon. Each size is searched for from its own
  // start onwards, which keeps the pairs together.
  for (size_t at = json.find("\"start\":"); at != std::string::npos; at = json.find("\"start\":", at + 1)) {
    const uint64_t start = std::strtoull(json.c_str() + at + 8, nullptr, 10);
    const size_t sizeAt = json.find("\"size\":", at);
    ASSERT_NE(sizeAt, std::string::npos);
    ranges.emplace_back(start, std::strtoull(json.c_str() + sizeAt + 7, nullptr, 10));
  }
  // Five entries, the extended partition included. A listing the loop cannot parse stops here
  // instead of leaving little to compare.
  ASSERT_EQ(ranges.size(), 5u) << json;
  // The first sectors of the image too, where the tables lie.
  ranges.emplace_back(0, 2049);
  // Runs from the extended partition's own table over the gap and 52 sectors into the logical
  // partition, since 28672 - 26624 = 2048.
  ranges.emplace_back(26624, 2100);

  WiseObject<Fakes::FakeLockableDisk> lock(new Fakes::FakeLockableDisk());
  WiseObject<TestSupport::FileSimpleDisk> file(new TestSupport::FileSimpleDisk(image));
  WiseObject<DiskDeviceImpl> device(new DiskDeviceImpl(nullptr));
  device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(lock), Fdisk::WeakObject<Fdisk::SimpleDisk>(file),
                     nullptr, 0);
  const WiseObject<Fdisk::SimpleDisk> view = device->GetSimpleDisk(ID::Unlocked);
  ASSERT_TRUE(view);
  // 64 MiB holds 2048 sectors per MiB, 131072 in all, so the last number is 131071.
  EXPECT_EQ(view->GetMaxAbsSector(), 64u * 2048 - 1);
  for (const auto& range : ranges) {
    SCOPED_TRACE("start " + std::to_string(range.first));
    std::vector<uint8_t> bytes(range.second * 512);
    // Sector numbers count from the start of the image, not of a partition, and the whole range is
    // fetched in one transfer.
    ASSERT_EQ(view->IoOp(DiskOp::Read, range.first, bytes.data(), range.second).Code(), 0u);
    const std::string ours = dir.Path() + "/ours.bin";
    const std::string theirs = dir.Path() + "/dd.bin";
    {
      // The inner block closes the stream, so the bytes are flushed to the file before cmp opens
      // it.
      std::ofstream out(ours, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    TestSupport::ToolOutput({"dd", "if=" + image, "of=" + theirs, "bs=512", "skip=" + std::to_string(range.first),
                             "count=" + std::to_string(range.second), "status=none"});
    // cmp also answers non-zero when the lengths differ, so a short result cannot pass.
    EXPECT_EQ(TestSupport::RunProgram({"cmp", ours, theirs}).status, 0);
  }
}

// The same over 4096-byte sectors, laid out by fdisk fed a script.
TEST(DeviceIo, ReadsOfPartitionsMatchDdAt4096BytesASector) {
  TestSupport::TempDir dir("corvane-device");
  const std::string image = dir.Path() + "/disk4k.img";
  TestSupport::ToolOutput({"truncate", "-s", "64M", image});
  // A primary, an extended one and a logical one inside it.
  TestSupport::ToolOutput({"fdisk", "-b", "4096", image},
                          std::string("o\nn\np\n1\n256\n+8M\nn\ne\n2\n\n\nn\n\n+4M\nw\n"));
  // Covers sectors 250 to 269, across the partition start at 256. The second write begins at 2550,
  // past the primary's end at 256 + 2048 = 2304.
  TestSupport::ToolOutput({"dd", "if=/dev/urandom", "of=" + image, "bs=4096", "seek=250", "count=20",
                           "conv=notrunc", "status=none"});
  TestSupport::ToolOutput({"dd", "if=/dev/urandom", "of=" + image, "bs=4096", "seek=2550", "count=30",
                           "conv=notrunc", "status=none"});
  const std::string listing =
      TestSupport::ToolOutput({"fdisk", "-b", "4096", "-l", "-o", "Device,Start,Sectors", image});
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  size_t at = 0;
  // Device rows begin with the image path followed by a partition number; the path elsewhere, as
  // in the heading, has no digit after it and is skipped. Moving to the end of the line first lets
  // the search go on past either kind. If there is no further newline, the next find starts at
  // npos and ends the loop.
  while ((at = listing.find(image, at)) != std::string::npos) {
    const size_t number = at + image.size();
    at = listing.find('\n', at);
    if (number >= listing.size() || listing[number] < '0' || listing[number] > '9') continue;
    char* end = nullptr;
    // This call just steps over the partition number so that end points at the Start column.
    // Asking fdisk for three columns keeps the boot mark from standing between the numbers.
    std::strtoull(listing.c_str() + number, &end, 10);
    const uint64_t start = std::strtoull(end, &end, 10);
    ranges.emplace_back(start, std::strtoull(end, nullptr, 10));
  }
  ASSERT_EQ(ranges.size(), 3u) << listing;
  // 8 MiB divided by 4096 gives 2048 sectors. This pins both the parsing and the sector unit
  // before the ranges are used.
  EXPECT_EQ(ranges[0], (std::pair<uint64_t, uint64_t>(256, 2048)));
  // Takes in the table, the gap and the first 44 sectors of the primary partition.
  ranges.emplace_back(0, 300);

  WiseObject<Fakes::FakeLockableDisk> lock(new Fakes::FakeLockableDisk());
  WiseObject<TestSupport::FileSimpleDisk> file(new TestSupport::FileSimpleDisk(image, 4096));
  WiseObject<DiskDeviceImpl> device(new DiskDeviceImpl(nullptr));
  device->AttachDisk(Fdisk::WeakObject<Fdisk::LockableDisk>(lock), Fdisk::WeakObject<Fdisk::SimpleDisk>(file),
                     nullptr, 0);
  const WiseObject<Fdisk::SimpleDisk> view = device->GetSimpleDisk(ID::Unlocked);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetSectorSize(), 4096u);
  // 64 MiB / 4096 = 16384 sectors, numbered from 0.
  EXPECT_EQ(view->GetMaxAbsSector(), 16383u);
  for (const auto& range : ranges) {
    SCOPED_TRACE("start " + std::to_string(range.first));
    std::vector<uint8_t> bytes(range.second * 4096);
    // The view and dd both count in 4096-byte units here, so a view still computing offsets with
    // 512 would return other bytes.
    ASSERT_EQ(view->IoOp(DiskOp::Read, range.first, bytes.data(), range.second).Code(), 0u);
    const std::string ours = dir.Path() + "/ours.bin";
    const std::string theirs = dir.Path() + "/dd.bin";
    {
      std::ofstream out(ours, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    TestSupport::ToolOutput({"dd", "if=" + image, "of=" + theirs, "bs=4096", "skip=" + std::to_string(range.first),
                             "count=" + std::to_string(range.second), "status=none"});
    EXPECT_EQ(TestSupport::RunProgram({"cmp", ours, theirs}).status, 0);
  }
}

}  // namespace
