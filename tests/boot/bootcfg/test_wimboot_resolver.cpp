// The WIMBoot resolver over volumes held in memory and a computer of fake
// disks: pointer files read out of a wimcapture archive on another
// partition, found by GUID or by disk signature and byte offset, with the
// archive opened and its partition mounted once; writes to pointer files
// refused; subdirectories resolved too. Then every failure as one table,
// each answered again from memory on the second request; the forwarding
// directory's handling of errors; and the per-thread handler value.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boot/bootcfg/dir_delegate.h"
#include "boot/bootcfg/handler_value.h"
#include "boot/bootcfg/wimboot_resolver.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "common/serialization/serializer.h"
#include "tests/boot/bootcfg/wim_overlay_builder.h"
#include "tests/boot/bootcfg/wim_test_support.h"
#include "tests/boot/bootcfg/wimboot_fakes.h"
#include "tests/boot/detect/fake_detection_workspace.h"
#include "tests/fakes/fake_directory_base.h"

namespace {

using Bytes = WimTest::Bytes;
using namespace WimbootFakes;


qir::Guid WbGuid(const uint8_t* bytes) { return qir::Guid::FromBytes(bytes); }

// The id that joins the two sides: pointer files carry it together with a hash, and the overlay
// record with the same id says which partition and path hold the archive.
constexpr uint64_t kSource = 0xAABBCCDD00112233ull;
// Partition 3 starts at sector 6144 on a disk of signature 0x12345678.
constexpr uint64_t kArchiveStartBytes = 3 * 2048 * 512;


// A computer of one disk: partition 2 the WIMBoot volume, partition 3 the
// archive's.
struct WbComputer {
  WbComputer(std::shared_ptr<WbTree> system, std::shared_ptr<WbTree> archive) : computer(new FakeDetect::Computer()) {
    uint8_t g2[16], g3[16];
    // The overlay records name the archive's partition by the range from 0x30, so these values
    // must agree with GptSource().
    for (int i = 0; i < 16; ++i) {
      g2[i] = static_cast<uint8_t>(0x20 + i);
      g3[i] = static_cast<uint8_t>(0x30 + i);
    }
    systemPart.reset(new WbPartition(2, counters, system, WbGuid(g2)));
    archivePart.reset(new WbPartition(3, counters, archive, WbGuid(g3)));
    disk.reset(new FakeDetect::Disk(1, {systemPart, archivePart}));
    // Disk and partitions refer to each other, so the links back to the computer and the disk can
    // be set only after the objects exist.
    disk->SetComputer(computer);
    systemPart->SetDisk(disk);
    archivePart->SetDisk(disk);
    computer->disks.push_back(disk);
  }
  FakeDetect::Counters counters;
  boost::shared_ptr<FakeDetect::Computer> computer;
  boost::shared_ptr<FakeDetect::Disk> disk;
  boost::shared_ptr<WbPartition> systemPart, archivePart;
};

// The disk GUID keeps its default, so a record of this kind has to be resolved by the GUID of the
// partition alone.
WimTest::OverlaySource GptSource() {
  WimTest::OverlaySource s;
  s.id = kSource;
  s.gpt = true;
  for (int i = 0; i < 16; ++i) s.partitionGuid[i] = static_cast<uint8_t>(0x30 + i);
  s.path = u"\\Images\\install.wim";
  return s;
}

// Names the same partition as GptSource(), this time by the disk signature and the start in bytes:
// sector 6144 times 512 is 3145728.
WimTest::OverlaySource MbrSource() {
  WimTest::OverlaySource s;
  s.id = kSource;
  s.signature = 0x12345678;
  s.partitionStart = kArchiveStartBytes;
  s.path = u"\\Images\\install.wim";
  return s;
}

// Asks for the whole file in one read and cuts the result to what arrived, so a short read shows
// as a difference from the expected bytes. An empty file is not read, because data() of an empty
// vector may be null.
Bytes ReadWhole(ri_file& f) {
  Bytes out(static_cast<size_t>(f.GetSize()));
  uint32_t got = 0;
  f.Seek(0);
  if (!out.empty()) f.Read(out.data(), static_cast<uint32_t>(out.size()), got);
  out.resize(got);
  return out;
}

class WimbootResolverTest : public ::testing::Test {
 protected:
  // The archive is a real one, captured from two files. The bytes and their SHA-1 values are kept,
  // because a pointer file names its content by that hash and the tests compare what comes back
  // with the bytes.
  void SetUp() override {
    if (!WimTest::HaveWimtools()) GTEST_SKIP() << "wimtools are not installed";
    std::filesystem::create_directories(dir_ / "tree/Windows/System32");
    kernel_.assign(50000, 0);
    for (size_t i = 0; i < kernel_.size(); ++i) kernel_[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
    other_ = Bytes(3000, 'd');
    WimTest::WriteBytes(dir_ / "tree/Windows/System32/ntoskrnl.exe", kernel_);
    WimTest::WriteBytes(dir_ / "tree/Windows/System32/hal.dll", other_);
    ASSERT_EQ(WimTest::Capture(dir_ / "tree", dir_ / "install.wim", "XPRESS"), "");
    wim_ = WimTest::ReadBytes(dir_ / "install.wim");
    kernelHash_ = WimTest::Sha1Hex(kernel_.data(), kernel_.size());
    otherHash_ = WimTest::Sha1Hex(other_.data(), other_.size());
  }
  // The WIMBoot volume over `overlay` and the archive's volume.
  void Build(const std::vector<WimTest::OverlaySource>& overlay, bool withOverlay = true) {
    // The two pointer files are empty themselves and have only reparse data, so any bytes read
    // from them must come out of the archive. Every call replaces both trees and the computer,
    // which also starts the counters of the fakes afresh. It has to run before Resolver().
    system_ = std::make_shared<WbTree>();
    system_->Add(u"/Windows/System32/ntoskrnl.exe", {}, WbPointerData(kSource, kernelHash_));
    system_->Add(u"/Windows/System32/hal.dll", {}, WbPointerData(kSource, otherHash_));
    system_->Add(u"/Windows/System32/config/SYSTEM", Bytes{'r', 'e', 'g', 'f'});
    if (withOverlay) system_->Add(u"/System Volume Information/WimOverlay.dat", WimTest::MakeOverlay(overlay));
    archive_ = std::make_shared<WbTree>();
    archive_->Add(u"/Images/install.wim", wim_);
    computer_.reset(new WbComputer(system_, archive_));
  }
  std::unique_ptr<rio_dir, void (*)(rio_dir*)> Resolver() {
    // The root is released through UnmountRoot and not by delete, hence the deleter. Directories
    // opened from it are held by an ordinary unique_ptr.
    return std::unique_ptr<rio_dir, void (*)(rio_dir*)>(qir::CreateWimbootResolver(computer_->systemPart),
                                                       &qir::UnmountRoot);
  }

  TestSupport::TempDir dir_{"wimboot-resolver"};
  Bytes kernel_, other_, wim_;
  std::string kernelHash_, otherHash_;
  std::shared_ptr<WbTree> system_, archive_;
  std::unique_ptr<WbComputer> computer_;
};

// The same steps run for both kinds of record, because the way the partition is found must make no
// difference to what follows.
TEST_F(WimbootResolverTest, PointerFilesReadFromTheArchiveByGuidAndBySignature) {
  for (const bool gpt : {true, false}) {
    SCOPED_TRACE(gpt ? "GPT" : "MBR");
    Build({gpt ? GptSource() : MbrSource()});
    auto root = Resolver();
    ASSERT_TRUE(qir::IsWimbootResolver(root.get()));
    std::unique_ptr<rio_dir> windows(root->OpenDirectory(u"Windows"));
    // Subdirectories must be resolvers themselves; a plain directory would serve the pointer file
    // as its own empty contents.
    ASSERT_TRUE(windows && qir::IsWimbootResolver(windows.get()));
    std::unique_ptr<rio_dir> system32(windows->OpenDirectory(u"System32"));
    ASSERT_TRUE(system32 && qir::IsWimbootResolver(system32.get()));
    {
      std::unique_ptr<ri_file> kernel(system32->OpenFile(u"ntoskrnl.exe", false));
      ASSERT_NE(kernel, nullptr) << system32->LastError().Code();
      EXPECT_EQ(ReadWhole(*kernel), kernel_);
      // A path from the root reaches the same.
      std::unique_ptr<ri_file> again(root->OpenFile(u"Windows\\System32\\hal.dll", false));
      ASSERT_NE(again, nullptr) << root->LastError().Code();
      EXPECT_EQ(ReadWhole(*again), other_);
      // An ordinary file is the volume's own.
      std::unique_ptr<ri_file> hive(system32->OpenFile(u"config\\SYSTEM", false));
      ASSERT_NE(hive, nullptr);
      EXPECT_EQ(ReadWhole(*hive), (Bytes{'r', 'e', 'g', 'f'}));
    }
    // Two pointer files of one archive: it is read, opened and mounted once.
    const qir::WimbootCounts counts = qir::GetWimbootCounts(system32.get());
    EXPECT_EQ(counts.overlayReads, 1u);
    EXPECT_EQ(counts.archivesOpened, 1u);
    EXPECT_EQ(counts.partitionsMounted, 1u);
    // The fakes count on their own, which confirms the counts that the resolver reports about
    // itself.
    EXPECT_EQ(computer_->archivePart->mounts, 1);
    EXPECT_EQ(system_->overlayOpens, 1);

    // Writing a pointer file is refused before the volume is asked.
    EXPECT_EQ(system32->OpenFileReadWrite(u"ntoskrnl.exe", false), nullptr);
    EXPECT_EQ(system32->LastError().Code(), Common::kErrReadOnly);
    EXPECT_EQ(system32->OpenFileForWrite(u"hal.dll", false), nullptr);
    EXPECT_EQ(system32->LastError().Code(), Common::kErrReadOnly);
    // Still 0 after two refused opens, so the refusal did not come from the volume.
    EXPECT_EQ(system_->writeOpens, 0);
    // An ordinary file goes to the volume.
    EXPECT_EQ(system32->OpenFileReadWrite(u"config\\SYSTEM", false), nullptr);
    EXPECT_EQ(system_->writeOpens, 1);
    // Opening by an iterator takes its name; without one, 0x40007.
    WbEntry entry(u"ntoskrnl.exe");
    EXPECT_EQ(system32->OpenFileReadWrite(&entry, false), nullptr);
    EXPECT_EQ(system32->LastError().Code(), Common::kErrReadOnly);
    std::unique_ptr<ri_file> byEntry(system32->OpenFileAt(&entry, false));
    ASSERT_NE(byEntry, nullptr);
    EXPECT_EQ(ReadWhole(*byEntry), kernel_);
    EXPECT_EQ(system32->OpenFileAt(nullptr, false), nullptr);
    EXPECT_EQ(system32->LastError().Code(), Common::kErrFileOpen);
    // The backup request is not for a resolver.
    uint32_t backup[4] = {ControlCode('B', 'K', 'U', 'P'), 0, 0, 0};
    system32->Control(backup);
    EXPECT_EQ(system32->LastError().Code(), Common::kErrNotSupported);
    // The resolvers are dropped by hand so that the count below is read after the last one is
    // gone. It counts mounts made, so 1 also shows that no release mounted the partition again.
    windows.reset();
    system32.reset();
    root.reset();
    // The archive's partition stays mounted until the last resolver goes.
    EXPECT_EQ(computer_->archivePart->mounts, 1);
  }
}

// Without the overlay file there is nothing to resolve with. The pointer file then opens as the
// empty file it is on the volume, and no reparse data is asked for.
TEST_F(WimbootResolverTest, AVolumeWithoutOverlayGivesItsPlainRoot) {
  Build({}, false);
  auto root = Resolver();
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(qir::IsWimbootResolver(root.get()));
  std::unique_ptr<ri_file> kernel(root->OpenFile(u"Windows\\System32\\ntoskrnl.exe", false));
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->GetSize(), 0u);
  EXPECT_EQ(system_->reparseAsks, 0);
}

TEST_F(WimbootResolverTest, FailuresAreWrappedAndRemembered) {
  // The code names the stage that failed, and inner is the code of the reason wrapped in it, so
  // two causes at one stage stay distinguishable.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint32_t code;
    uint32_t inner;
  };
  auto source = [](uint64_t id) {
    WimTest::OverlaySource s = GptSource();
    s.id = id;
    return s;
  };
  const std::vector<Case> cases = {
      {"unknown data source", [&]() { Build({source(kSource + 1)}); },
       qir::WimbootCodes::kNoLocation, Common::kErrFileNotFound},
      {"unreadable overlay", [&]() {
         Build({GptSource()});
         // Spoils the first byte of the magic. The root is still a resolver, since the contents of
         // the overlay are not judged when it is created.
         system_->files[u"/System Volume Information/WimOverlay.dat"].data[0] = 'X';
       }, qir::WimbootCodes::kNoLocation, Common::kErrFileCorrupted},
      {"no partition of that GUID", [&]() {
         WimTest::OverlaySource s = GptSource();
         // A single flipped bit is enough: the GUID has to match completely.
         s.partitionGuid[0] ^= 1;
         Build({s});
       }, qir::WimbootCodes::kNoPartitionInfo, qir::WimbootCodes::kNoPartitionByGuid},
      {"no disk of that signature", [&]() {
         WimTest::OverlaySource s = MbrSource();
         s.signature = 0x87654321;
         Build({s});
       }, qir::WimbootCodes::kNoPartitionInfo, qir::WimbootCodes::kNoDiskBySignature},
      {"no partition at that offset", [&]() {
         WimTest::OverlaySource s = MbrSource();
         // One sector further, at 6145, no partition starts.
         s.partitionStart += 512;
         Build({s});
       }, qir::WimbootCodes::kNoPartitionInfo, qir::WimbootCodes::kNoPartitionByOffset},
      {"an offset inside a sector", [&]() {
         WimTest::OverlaySource s = MbrSource();
         // 3145729 is no multiple of 512. Rounding it down to a sector would give 6144 and wrongly
         // find the archive's partition.
         s.partitionStart += 1;
         Build({s});
       }, qir::WimbootCodes::kNoPartitionInfo, qir::WimbootCodes::kNoPartitionByOffset},
      {"no WIM file", [&]() {
         WimTest::OverlaySource s = GptSource();
         s.path = u"\\Images\\other.wim";
         Build({s});
       }, qir::WimbootCodes::kArchiveOpenFailed, Common::kErrFileNotFound},
      {"no WIM archive in the file", [&]() {
         Build({GptSource()});
         // 300 bytes are more than the header of 208, so the file fails on its contents and not
         // for being too short.
         archive_->files[u"/Images/install.wim"].data.assign(300, 0);
       }, qir::WimbootCodes::kArchiveOpenFailed, Common::kErrFileCorrupted},
      {"a hash the table lacks", [&]() {
         Build({GptSource()});
         // The 8-byte id starts at byte 24 and the hash follows it, so byte 40 changes the hash
         // and leaves the id intact. The archive is found and opened, and the lookup in it fails.
         system_->files[u"/Windows/System32/ntoskrnl.exe"].reparse[40] ^= 1;
       }, qir::WimbootCodes::kResourceOpenFailed, Common::kErrFileNotFound},
      {"a data source id of all ones", [&]() {
         Build({GptSource()});
         Common::PutLE64(system_->files[u"/Windows/System32/ntoskrnl.exe"].reparse.data() + 24, ~0ull);
       }, qir::WimbootCodes::kNoLocation, Common::kErrFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto root = Resolver();
    ASSERT_TRUE(qir::IsWimbootResolver(root.get()));
    // Both attempts must give the same outer and inner code. Together with the counts below this
    // shows that the second answer comes from what was remembered.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(root->OpenFile(u"Windows\\System32\\ntoskrnl.exe", false), nullptr);
      // Taking the error clears it, so the second round cannot pass on a leftover of the first.
      const Common::Error e = root->TakeError();
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(e.Reason().Code(), c.inner);
    }
    // Read once, mounted at most once, nothing written.
    EXPECT_EQ(system_->overlayOpens, 1);
    // Cases that fail before the partition is found never mount it, hence at most one and not
    // exactly one.
    EXPECT_LE(computer_->archivePart->mounts, 1);
    EXPECT_EQ(system_->writeOpens + archive_->writeOpens, 0);
  }
  {
    // The archive's partition cannot be mounted.
    Build({GptSource()});
    // A partition without a tree cannot be mounted. It keeps the old GUID, so the search still
    // finds it and the failure belongs to the mount.
    computer_->archivePart.reset(new WbPartition(3, computer_->counters, nullptr,
                                                   computer_->archivePart->get_partition_guid()));
    computer_->archivePart->SetDisk(computer_->disk);
    computer_->disk.reset(new FakeDetect::Disk(1, {computer_->systemPart, computer_->archivePart}));
    computer_->disk->SetComputer(computer_->computer);
    computer_->systemPart->SetDisk(computer_->disk);
    computer_->computer->disks = {computer_->disk};
    auto root = Resolver();
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(root->OpenFile(u"Windows\\System32\\ntoskrnl.exe", false), nullptr);
      EXPECT_EQ(root->TakeError().Code(), qir::WimbootCodes::kMountFailed);
    }
    // Two requests and a single mount: a failed mount is remembered and not tried again.
    EXPECT_EQ(computer_->archivePart->mounts, 1);
  }
  {
    // 95 bytes with the tag: an ordinary entry.
    Build({GptSource()});
    system_->files[u"/Windows/System32/ntoskrnl.exe"].reparse.resize(95);
    // Gives the file contents of its own, so the test can tell the volume's bytes from those in
    // the archive.
    system_->files[u"/Windows/System32/ntoskrnl.exe"].data = Bytes{'o', 'w', 'n'};
    auto root = Resolver();
    std::unique_ptr<ri_file> own(root->OpenFile(u"Windows\\System32\\ntoskrnl.exe", false));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(ReadWhole(*own), (Bytes{'o', 'w', 'n'}));
    // The overlay is read when a pointer file first needs it; opening an ordinary file does not
    // touch it.
    EXPECT_EQ(system_->overlayOpens, 0);
  }
}

// A target that fails every open and counts what it is asked.
class FailingTarget : public Fakes::StubDirectory {
 public:
  // Accepts a character that is no usual path separator, so a true answer can have come only from
  // this target.
  bool IsSeparator(char16_t c) override {
    ++separatorAsks;
    return c == u'|';
  }
  int separatorAsks = 0;
};

TEST(DirectoryDelegate, ErrorsMoveToTheDelegate) {
  auto* target = new FailingTarget();
  rio_dir_delegate delegate(target);
  // The open fails in the target, and the error must end up on the delegate and be gone from the
  // target, so that a caller needs to look in one place.
  EXPECT_EQ(delegate.OpenFile(u"a", false), nullptr);
  EXPECT_EQ(delegate.LastError().Code(), Common::kErrNotSupported);
  EXPECT_FALSE(target->HasError());
  // A success clears the delegate's older error.
  EXPECT_EQ(std::u16string(delegate.GetPath()), u"");
  EXPECT_FALSE(delegate.HasError());
  // Asked without touching either error.
  target->ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead));
  // The read error planted in the target must survive the question, and the delegate must stay
  // without one: IsSeparator is forwarded without the moving of errors that the other calls do.
  EXPECT_TRUE(delegate.IsSeparator(u'|'));
  EXPECT_EQ(target->separatorAsks, 1);
  EXPECT_EQ(target->LastError().Code(), Common::kErrFileRead);
  EXPECT_FALSE(delegate.HasError());
  // A control request reaches the target; its refusal is the delegate's.
  target->TakeError();
  // With the planted error gone, the checks below are about the control request alone.
  uint32_t request[2] = {ControlCode('B', 'K', 'U', 'P'), 0};
  delegate.Control(request);
  EXPECT_EQ(delegate.LastError().Code(), Common::kErrNotSupported);
  EXPECT_FALSE(target->HasError());
}

// Stands for a system that has no thread-local key left to give.
uint32_t FailingCreate(void (*)(void*)) { return Common::kInvalidThreadLocalKey; }
// Atomic because CountingGet also runs on a second thread in the test below.
std::atomic<int> g_gets{0};
void* CountingGet(uint32_t key) {
  ++g_gets;
  return Common::ThreadLocalKeyGet(key);
}
// Takes the place of the real delete where no key was ever created.
bool NoDelete(uint32_t) { return true; }

TEST(HandlerValue, ZeroOnEveryThreadAndTheDefaultWithoutAKey) {
  EXPECT_EQ(Wim::HandlerValue().Get(), 0u);
  std::vector<std::thread> threads;
  std::atomic<int> nonZero{0};
  // Four threads ask without having stored anything, so each must see the default and not a value
  // of another thread. They report through an atomic counter, which is read after all are joined.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (Wim::HandlerValue().Get() != 0) ++nonZero;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(nonZero.load(), 0);
  {
    // Without a key no thread is asked and the default is the answer.
    g_gets = 0;
    Wim::ThreadLocalValue failed({&FailingCreate, &CountingGet, &NoDelete});
    EXPECT_EQ(failed.Key(), Common::kInvalidThreadLocalKey);
    // The default has to come back without a lookup under the invalid key, and the zero count of
    // gets confirms that.
    EXPECT_EQ(failed.Get(), 0u);
    EXPECT_EQ(g_gets.load(), 0);
  }
  {
    // A thread's stored word is the complement of its value.
    Wim::ThreadLocalValue own({&Common::ThreadLocalKeyCreate, &CountingGet, &Common::ThreadLocalKeyDelete});
    ASSERT_NE(own.Key(), Common::kInvalidThreadLocalKey);
    // An unset slot reads as null, so null has to mean that nothing is stored. With the complement
    // even a value of 0 is stored as all ones and differs from null; here ~5 is stored and Get()
    // gives 5 back.
    ASSERT_TRUE(Common::ThreadLocalKeySet(own.Key(), reinterpret_cast<void*>(~uintptr_t{5})));
    EXPECT_EQ(own.Get(), 5u);
    // The word belongs to the thread that set it, so a second thread gets the default 0 from the
    // same key.
    std::thread other([&] { EXPECT_EQ(own.Get(), 0u); });
    other.join();
    // The word is a number and not a real pointer; it is cleared while the key still exists,
    // before own goes out of scope.
    Common::ThreadLocalKeySet(own.Key(), nullptr);
  }
}

}  // namespace
