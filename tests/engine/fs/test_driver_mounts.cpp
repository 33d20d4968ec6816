// The drivers' mounter over the local computer: an sfdisk image whose
// partitions hold trees of the test driver, installed as the first probe
// row. Mount modes and their failures, sector ranges, the system path
// lookup, the lifetime of a mounted tree and what its wrappers pass on.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "engine/core/base/error.h"
#include "engine/fs/mount_wrappers.h"
#include "engine/fs/mounter_impl.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/model/portion_ghost.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "fsdrivers/framework/mount_handler.h"
#include "hostlibs/host/file_tree_walk.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_mount_points.h"
#include "tests/fakes/fake_tree_driver.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/process.h"
#include "tests/support/error_testing.h"

namespace {

namespace Mount = Fdisk::Mount;
using Fdisk::WiseObject;
using TestFakes::Counters;
using TestFakes::TreeEntry;

using Tree = std::map<std::u16string, TreeEntry>;

using TestSupport::ErrorOf;

// Reads to the end in pieces of at most 7 bytes, so "alpha text" needs more than one read and the
// position must advance between them. A read of zero bytes ends the loop; TakeError then removes
// whatever error the end of the file left, so the caller can go on using the file.
std::string ReadAll(ri_file& file) {
  std::string out;
  char buffer[7];
  for (;;) {
    uint32_t got = 0;
    file.Read(buffer, sizeof buffer, got);
    out.append(buffer, got);
    if (got == 0) break;
  }
  file.TakeError();
  return out;
}

// The open, create and iterator calls return raw pointers that the caller must delete. Wrapping
// them at once also frees an object returned where a test expected null.
template <class T>
std::unique_ptr<T> Own(T* object) {
  return std::unique_ptr<T>(object);
}

// Sends a request of two words, the code and a slot for the answer. The slot starts at 0, so an
// object that leaves it alone gives 0, which differs from the nonzero portion id the tests compare
// with.
uint32_t Identity(file_object& object) {
  uint32_t request[2] = {0x50595347, 0};
  object.Control(request);
  EXPECT_FALSE(object.HasError());
  return request[1];
}

// A portion whose device has gone.
class GoneProvider : public Fdisk::PortionImpl::Ghost {
 public:
  // Built over the portion it replaces the provider of; each way of opening the device returns an
  // empty handle, which the mounter must report as a missing device.
  explicit GoneProvider(const WiseObject<Fdisk::PortionImpl>& portion) : Ghost(portion) {}
  WiseObject<Fdisk::SimpleDisk> OpenWithAccess(Fdisk::PortionAccessType::ID) override { return {}; }
  uint64_t GetDataOffset() override { return 0; }
  WiseObject<Fdisk::SimpleDisk> Open(uint32_t) override { return {}; }
  uint64_t GetPartitionStart() override { return 0; }
  uint32_t GetFileSystemHint() override { return 0; }
};

// Partitions: 1 a POSIX tree, 2 a Windows tree with a second tree at its
// sector 2048, 3 nothing a driver knows.
class DriverMounts : public PlatformTest::LocalComputerTest<> {
 protected:
  // Calls ImageTableTest's set-up and opens the computer by itself further down, because the
  // image, the manifest and the probe row must be ready before OpenLocalComputer reads them.
  void SetUp() override {
    ImageTableTest::SetUp();
    image_ = dir_ / "disk.img";
    PlatformTest::MakeSparse(image_, 16u << 20);
    // The partitions lie end to end: 2048 + 8192 = 10240, 10240 + 6144 = 16384, and the last ends
    // at 20480 of the image's 32768 sectors. Their sizes differ on purpose for the loop below,
    // which recognizes them by size alone.
    const TestSupport::RunResult r =
        TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image_},
                                "label: dos\n\nstart=2048, size=8192, type=83\nstart=10240, size=6144, type=7\n"
                                "start=16384, size=4096, type=83\n");
    ASSERT_EQ(r.status, 0) << r.err;
    Place(2048, TestFakes::TreeImage({{u"/", {true, ""}},
                                      {u"/docs", {true, ""}},
                                      {u"/docs/a.txt", {false, "alpha text"}},
                                      {u"/b.bin", {false, std::string(1500, 'b')}}},
                                     false));
    Place(10240, TestFakes::TreeImage({{u"/", {true, ""}}, {u"/Public", {true, ""}}, {u"/Public/p", {false, "pub"}}},
                                      true));
    // Disk sector 12288, still inside the second partition, which ends at 16384. A mount of the
    // whole partition finds the first tree; a range starting at its sector 2048 finds this one.
    Place(10240 + 2048, TestFakes::TreeImage({{u"/", {true, ""}}, {u"/inner", {false, "second tree"}}}, false));
    SetManifest({image_ + " 512"});
    // Puts the test driver into a probe row of the shared table. TearDown must reset the row, or
    // the later tests of this program would probe with it too.
    SetProbeFactory(ProbeRow::kFat, &TestFakes::TreeDriverFactory);
    OpenLocalComputer();
    ASSERT_TRUE(local_);
    for (const auto& entry : local_->GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      // The computer's list gives weak handles, so an entry may no longer lock; free space is
      // listed as a portion as well and must not be taken for a partition.
      if (!portion || portion->IsFree()) continue;
      if (portion->GetSize() == 8192) posix_ = portion;
      if (portion->GetSize() == 6144) windows_ = portion;
      if (portion->GetSize() == 4096) empty_ = portion;
    }
    ASSERT_TRUE(posix_ && windows_ && empty_);
  }
  void TearDown() override {
    // The fixture's portion handles are dropped and the probe row is restored before the base
    // class takes the computer down.
    posix_.reset();
    windows_.reset();
    empty_.reset();
    SetProbeFactory(ProbeRow::kFat, nullptr);
    LocalComputerTest::TearDown();
  }
  // Writes at a 512-byte sector of the existing image. Opening for both input and output keeps the
  // rest of the file; output alone would truncate it and lose the partition table and the trees
  // placed before.
  void Place(uint64_t sector, const std::vector<uint8_t>& bytes) {
    std::fstream out(image_, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(sector * 512));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A digest of the whole image file. Equal values before and after a step show that no byte of
  // the disk changed, whichever partition it would have been in.
  std::string Sha() { return TestSupport::ToolOutput({"sha256sum", image_}); }
  static WiseObject<Fdisk::Portion> P(const WiseObject<Fdisk::PortionImpl>& p) { return WiseObject<Fdisk::Portion>(p); }

  std::string image_;
  WiseObject<Fdisk::PortionImpl> posix_, windows_, empty_;
  // The shared instance, not a mounter of the fixture's own, so nothing a test does may leave a
  // mount behind in it; the tests check liveDrivers for that.
  const std::shared_ptr<Mount::MounterImpl> mounter_ = Mount::MounterImpl::Instance();
};

// Each failure has an outer code that depends on the mode and, except for mode 3, an inner reason
// that depends on the volume: an unknown volume gives 0x104002 in mode 1 and 0x104003 in mode 2,
// with the same reason 0x103801.
TEST_F(DriverMounts, ModesAndTheirFailures) {
  const struct {
    const char* what;
    int portion;  // 0 POSIX tree, 1 unknown volume, 2 gone device
    uint32_t mode;
    uint32_t code;
    uint32_t reason;  // 0: none
  } cases[] = {
      {"mode 3", 0, 3, 0x10047F, 0},
      {"mode 0", 0, 0, 0x104001, 0x100C07},
      {"unknown volume", 1, 1, 0x104002, 0x103801},
      {"unknown volume, automatic", 1, 2, 0x104003, 0x103801},
      {"gone device", 2, 1, 0x104002, 0x100C02},
      {"gone device, automatic", 2, 2, 0x104003, 0x100C02},
  };
  const std::string before = Sha();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The replaced provider stays on posix_ for the rest of the test. The rows for the gone device
    // must therefore come last, and the check of the error text after the loop relies on it to
    // make its mount fail.
    if (c.portion == 2) posix_->SetIOProvider(Fdisk::MakeWise<GoneProvider>(posix_));
    const WiseObject<Fdisk::PortionImpl>& portion = c.portion == 1 ? empty_ : posix_;
    std::unique_ptr<rio_dir> root;
    const Common::Error error = ErrorOf([&] { root = mounter_->Mount(P(portion), c.mode, true); });
    // The mount throws before the assignment, so the pointer keeps its empty start value.
    EXPECT_FALSE(root);
    EXPECT_EQ(error.Code(), c.code);
    if (c.reason == 0) {
      EXPECT_TRUE(error.Reason().Empty());
    } else {
      EXPECT_EQ(error.Reason().Code(), c.reason);
    }
    // A mount that fails must also release the drivers it tried, or they would pile up from row to
    // row.
    EXPECT_EQ(Counters().liveDrivers, 0);
  }
  EXPECT_EQ(ErrorOf([&] { mounter_->Mount(P(posix_), 1, false); }).Text(),
            u"Failed to mount the volume using file drivers.");
  // The rows asked for write access, yet the attempts must leave the image as it was.
  EXPECT_EQ(Sha(), before);
}

TEST_F(DriverMounts, AutomaticAndDriverModesServeTheTree) {
  // Last, the portion gets a platform volume.
  const WiseObject<Fakes::ScriptedVolume> volume(new Fakes::ScriptedVolume(posix_->GetSimpleDisk()));
  const uint32_t modes[] = {1, 2, 1, 2};
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t mode = modes[i];
    // Rounds 0 and 1 run modes 1 and 2 without a platform volume, rounds 2 and 3 repeat both with
    // one. The file must read the same in all four.
    if (i == 2) posix_->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
    // Automatic mode tries the system first where it has a volume; that
    // failure is only traced, and the drivers serve the tree.
    std::unique_ptr<rio_dir> root = mounter_->Mount(P(posix_), mode, false);
    EXPECT_EQ(posix_->HasVolume(), i >= 2);
    ASSERT_TRUE(root);
    std::unique_ptr<ri_file> file = Own(root->OpenFile(u"docs/a.txt", false));
    ASSERT_TRUE(file) << root->LastError().Code();
    EXPECT_EQ(ReadAll(*file), "alpha text");
  }
  // Takes the volume off the portion again while it is still alive, so the portion is left without
  // a stale handle.
  posix_->SetVolume(Fdisk::WeakObject<Fdisk::Volume>());
  EXPECT_EQ(Counters().liveDrivers, 0);
}

// Ranges count from the start of the portion, not of the disk: 2048 to 4096 in the Windows
// partition is disk sector 12288 and the 2047 after it. The pair 2048, 2048 has the same start but
// means the whole portion, so it finds the first tree, just as 0, 0 does.
TEST_F(DriverMounts, SectorRanges) {
  // Start equal to end: the whole device; otherwise that run alone.
  const struct {
    uint64_t start, end;
    const char16_t* file;
    const char* text;
  } cases[] = {{2048, 2048, u"Public/p", "pub"}, {2048, 4096, u"inner", "second tree"}, {0, 0, u"Public/p", "pub"}};
  for (const auto& c : cases) {
    const Mount::MounterImpl::SectorRange range{c.start, c.end};
    std::unique_ptr<rio_dir> root = mounter_->MountRange(P(windows_), false, &range);
    ASSERT_TRUE(root);
    std::unique_ptr<ri_file> file = Own(root->OpenFile(c.file, false));
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadAll(*file), c.text);
  }
  // A run of one sector, 2048 up to but not including 2049, in the partition without a tree. It
  // must fail like an unknown volume and not be widened to the whole device.
  const Mount::MounterImpl::SectorRange nothing{2048, 2049};
  const Common::Error error = ErrorOf([&] { mounter_->MountRange(P(empty_), false, &nothing); });
  EXPECT_EQ(error.Code(), 0x104002u);
  EXPECT_EQ(error.Reason().Code(), 0x103801u);
  // An end before the start is refused, not read as a huge run.
  const Mount::MounterImpl::SectorRange backwards{4096, 2048};
  const Common::Error reversed = ErrorOf([&] { mounter_->MountRange(P(windows_), false, &backwards); });
  EXPECT_EQ(reversed.Code(), 0x104002u);
  EXPECT_EQ(reversed.Reason().Code(), Fdisk::Codes::kInvalidParameter);
  EXPECT_EQ(Counters().liveDrivers, 0);
}

TEST_F(DriverMounts, InstalledAtLoadAndGetMounterIsTheInstance) {
  FsDrivers::InstallDriverMounter();
  // GetMounter deals in the interface while the fixture holds the implementation, so the pointer
  // is cast to the base before the comparison.
  EXPECT_EQ(Mount::GetMounter(), std::static_pointer_cast<Mount::Mounter>(mounter_));
  std::unique_ptr<rio_dir> root = Mount::GetMounter()->Mount(P(posix_), 1, false);
  EXPECT_TRUE(root);
}

// A holder whose resets are counted, with what was still alive then.
class CountingHolder : public Fakes::FakeFsHolder {};

// Follows the holder's reset count through three mounts: read-only leaves it at 0, the writable
// one brings it to 2 when its last object goes, and the final read-only one does not add to it.
TEST_F(DriverMounts, OnlyAWritableTreeResetsTheHolderOnceAtItsLastRelease) {
  const WiseObject<CountingHolder> holder(new CountingHolder());
  posix_->SetFsHolder(WiseObject<Fdisk::FS::Holder>(holder));
  const std::string before = Sha();
  {
    std::unique_ptr<rio_dir> root = mounter_->Mount(P(posix_), 1, false);
    std::unique_ptr<ri_file> file = Own(root->OpenFile(u"b.bin", false));
    // The root goes first; the file still has to keep the driver and the device open for the read
    // that follows.
    root.reset();
    EXPECT_EQ(ReadAll(*file), std::string(1500, 'b'));
    // A read-only tree refuses to change the device.
    std::unique_ptr<rio_dir> again = mounter_->Mount(P(posix_), 1, false);
    // Creating the file succeeds even on the read-only tree. The refusal shows after Write and
    // Flush, when the change should reach the device, so the test looks for the error there and
    // for an unchanged digest afterwards.
    std::unique_ptr<rio_file> made = Own(again->CreateFile(u"new", false, nullptr));
    ASSERT_TRUE(made);
    uint32_t wrote = 0;
    made->Write("x", 1, wrote);
    made->Flush();
    EXPECT_TRUE(made->HasError());
  }
  EXPECT_EQ(holder->policy->invalidates, 0);
  EXPECT_EQ(Sha(), before);

  std::unique_ptr<rio_dir> root = mounter_->Mount(P(posix_), 1, true);
  std::unique_ptr<rio_file> file = Own(root->CreateFile(u"docs/new.txt", false, nullptr));
  ASSERT_TRUE(file) << root->LastError().Code();
  // From here the new file alone holds the writable tree, so the holder must not be reset until
  // the file is released as well.
  root.reset();
  uint32_t wrote = 0;
  file->Write("fresh", 5, wrote);
  EXPECT_EQ(wrote, 5u);
  // The five bytes were accepted, but they wait in the driver: the image stays unchanged until
  // Flush.
  EXPECT_EQ(Sha(), before);
  // The read-write file passes Flush on: the change reaches the image.
  file->Flush();
  EXPECT_FALSE(file->HasError()) << file->LastError().Code();
  EXPECT_NE(Sha(), before);
  // Flushing is not releasing: the change is on the image, yet the holder is left alone while the
  // file is open.
  EXPECT_EQ(holder->policy->invalidates, 0);
  // The device goes first (leaving write access resets the holder), then
  // the tree's own guard resets it once more.
  file.reset();
  EXPECT_EQ(holder->policy->invalidates, 2);
  EXPECT_EQ(Counters().liveDrivers, 0);

  // Mounts the image anew, so the text must come from what Flush wrote and not from the released
  // tree's memory.
  std::unique_ptr<rio_dir> reread = mounter_->Mount(P(posix_), 1, false);
  std::unique_ptr<ri_file> back = Own(reread->OpenFile(u"docs/new.txt", false));
  ASSERT_TRUE(back);
  EXPECT_EQ(ReadAll(*back), "fresh");
  reread.reset();
  back.reset();
  EXPECT_EQ(holder->policy->invalidates, 2);
}

// An iterator from the root and one from a subdirectory are the only objects left. They must keep
// the driver alive between them, and the driver must go once both are released.
TEST_F(DriverMounts, ObjectsKeptAfterTheRootStillRead) {
  std::unique_ptr<rio_dir> root = mounter_->Mount(P(posix_), 1, false);
  std::unique_ptr<i_dir::iterator> entries = Own(root->CreateIterator());
  ASSERT_TRUE(entries);
  std::unique_ptr<rio_dir> docs = Own(root->OpenDirectory(u"docs"));
  ASSERT_TRUE(docs);
  std::unique_ptr<i_dir::iterator> a = Own(docs->GetEntryIterator(u"a.txt"));
  ASSERT_TRUE(a);
  root.reset();
  docs.reset();
  // Both directories are gone at this point, so a driver still alive can be owed only to the
  // iterators.
  EXPECT_GT(Counters().liveDrivers, 0);
  // The file's bytes are first read from the device now.
  std::vector<std::u16string> names;
  // The iterator has no separate end test: Next past the last entry leaves an error, which ends
  // the loop. The check after it makes sure that it was the end of the listing and not a failed
  // read.
  for (; !entries->HasError(); entries->Next()) names.push_back(entries->GetName());
  EXPECT_EQ(entries->LastError().Code(), Common::kErrFileEnd);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"b.bin", u"docs"}));
  // The length of "alpha text", answered by an iterator whose directory has been released.
  EXPECT_EQ(a->GetSize(), 10u);
  entries.reset();
  a.reset();
  EXPECT_EQ(Counters().liveDrivers, 0);
}

TEST_F(DriverMounts, WrappersPassErrorsIdentityAndIteratorsOn) {
  std::unique_ptr<rio_dir> root = mounter_->Mount(P(posix_), 1, true);
  const uint32_t id = posix_->GetHandle().GetNumber();
  ASSERT_NE(id, 0u);

  // A failed open leaves the driver's error; the next good call clears it.
  EXPECT_FALSE(Own(root->OpenFile(u"missing", false)));
  EXPECT_EQ(root->LastError().Code(), Common::kErrFileNotFound);
  std::unique_ptr<rio_dir> docs = Own(root->OpenDirectory(u"docs"));
  ASSERT_TRUE(docs);
  EXPECT_FALSE(root->HasError());

  // Every object of the tree answers the portion's id itself.
  std::unique_ptr<i_dir::iterator> entry = Own(docs->GetEntryIterator(u"a.txt"));
  ASSERT_TRUE(entry);
  std::unique_ptr<ri_file> byIterator = Own(docs->OpenFileAt(entry.get(), false));
  ASSERT_TRUE(byIterator) << docs->LastError().Code();
  EXPECT_EQ(ReadAll(*byIterator), "alpha text");
  std::unique_ptr<ro_file> forWrite = Own(docs->OpenFileForWrite(entry.get(), false));
  ASSERT_TRUE(forWrite);
  std::unique_ptr<rio_file> both = Own(docs->OpenFileReadWrite(u"a.txt", false));
  ASSERT_TRUE(both);
  // The writable side of the same directory, seen through its base interface. What it opens has
  // write-only types, so these calls go through other wrappers than those made from the rio_dir
  // above.
  ro_dir* writableHalf = root.get();
  std::unique_ptr<ro_dir> viaHalf = Own(writableHalf->OpenDirectory(u"docs"));
  ASSERT_TRUE(viaHalf);
  std::unique_ptr<ro_file> fromHalf = Own(viaHalf->OpenFileForWrite(u"a.txt", false));
  ASSERT_TRUE(fromHalf);
  // Covers directories, an entry iterator and files for reading, writing and both, since each kind
  // of object has to answer with the portion's id.
  for (file_object* object : std::vector<file_object*>{root.get(), docs.get(), entry.get(), byIterator.get(),
                                                        forWrite.get(), both.get(), viaHalf.get(), fromHalf.get()})
    EXPECT_EQ(Identity(*object), id);
  // Confirms that the objects handed out are the mount's wrappers and not the driver's own objects
  // passed through bare.
  EXPECT_NE(dynamic_cast<Mount::InterfaceWrapper<i_dir::iterator>*>(entry.get()), nullptr);
  EXPECT_NE(dynamic_cast<Mount::InterfaceWrapper<ro_file>*>(fromHalf.get()), nullptr);

  // Locks: a read-write file keeps them, a write-only one passes them on.
  auto* driverBoth = dynamic_cast<TestFakes::TreeFile*>(dynamic_cast<Mount::InterfaceWrapper<rio_file>&>(*both).GetWrapped());
  auto* driverWrite = dynamic_cast<TestFakes::TreeFile*>(dynamic_cast<Mount::InterfaceWrapper<ro_file>&>(*forWrite).GetWrapped());
  ASSERT_TRUE(driverBoth && driverWrite);
  both->LockExclusive(0, 1, false);
  EXPECT_EQ(both->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(driverBoth->lockCalls, 0);
  forWrite->LockExclusive(0, 1, false);
  EXPECT_FALSE(forWrite->HasError());
  EXPECT_EQ(driverWrite->lockCalls, 1);
  // Drops the error of the refused lock before the flush, whose passage to the driver is then seen
  // in the driver's own counter.
  both->TakeError();
  both->Flush();
  EXPECT_EQ(driverBoth->flushes, 1);

  // Locations compare as the driver's directories do.
  std::unique_ptr<rio_dir> same = Own(root->Duplicate());
  ASSERT_TRUE(same);
  // 0 stands for the same directory, even through a duplicate, 1 for an argument beneath this one.
  // The reverse direction, docs against its parent, gives 2, and so does null.
  EXPECT_EQ(root->CompareLocation(same.get()), 0u);
  EXPECT_EQ(root->CompareLocation(docs.get()), 1u);
  EXPECT_EQ(docs->CompareLocation(root.get()), 2u);
  EXPECT_EQ(root->CompareLocation(nullptr), 2u);
}

// The host's file commands walk what a mount serves.
TEST_F(DriverMounts, HostWalksOverAMountedTree) {
  TestSupport::TempDir local;
  {
    std::unique_ptr<rio_dir> root = mounter_->Mount(P(posix_), 1, false);
    char* text = nullptr;
    size_t size = 0;
    // The stream keeps its text in a buffer that it allocates itself. `text` and `size` can be
    // relied on once fclose has run, and the buffer is then freed by hand.
    FILE* out = open_memstream(&text, &size);
    std::string why;
    ASSERT_TRUE(Host::ListTree(*root, "/", true, true, out, why)) << why;
    std::fclose(out);
    EXPECT_EQ(std::string(text, size),
              "-         1500 1970-01-01 00:00:00 /b.bin\n"
              "d            0 1970-01-01 00:00:00 /docs\n"
              "-           10 1970-01-01 00:00:00 /docs/a.txt\n");
    std::free(text);
    // The empty path names the root, so the whole tree lands under "copy" and its files are read
    // back with the host's own tools.
    ASSERT_TRUE(Host::CopyEntryOut(*root, u"", local / "copy", {}, why)) << why;
    EXPECT_EQ(TestSupport::RunProgram({"cat", local / "copy/docs/a.txt"}).out, "alpha text");
    EXPECT_EQ(TestSupport::RunProgram({"stat", "-c", "%s", local / "copy/b.bin"}).out, "1500\n");
  }
  {
    std::unique_ptr<rio_dir> root = mounter_->Mount(P(posix_), 1, true);
    std::string why;
    ASSERT_TRUE(Host::RemoveTreeEntry(*root, u"docs", why)) << why;
    // The words after the code are zero. This request follows the removal so that the change
    // reaches the image before the root is released; the fresh mount below must then no longer
    // find the directory.
    uint32_t flush[16] = {ControlCode('D', 'M', 'N', 'T')};
    root->Control(flush);
    EXPECT_FALSE(root->HasError()) << root->LastError().Code();
  }
  std::unique_ptr<rio_dir> root = mounter_->Mount(P(posix_), 1, false);
  std::unique_ptr<rio_dir> docs(root->OpenDirectory(u"docs"));
  EXPECT_FALSE(docs);
  EXPECT_EQ(root->LastError().Code(), Common::kErrFileNotFound);
}

// A system whose mount-point map the test writes.
class MapSystem : public Fakes::FakeMountingSystem {
 public:
  // Answers with a map that each case fills in, and counts the requests. The counter is mutable
  // because the query it counts is a const method.
  explicit MapSystem(Fdisk::ComputerImpl* computer) : FakeMountingSystem(computer, "map", nullptr) {}
  std::map<Fdisk::MountPoint, Fdisk::WeakObject<Fdisk::PortionImpl>> GetMountPointMap() const override {
    ++asked;
    return map;
  }
  std::map<Fdisk::MountPoint, Fdisk::WeakObject<Fdisk::PortionImpl>> map;
  mutable int asked = 0;
};

TEST_F(DriverMounts, SystemPathsFindTheirMountPoint) {
  const WiseObject<MapSystem> system(new MapSystem(local_.get()));
  const WiseObject<Fdisk::OperatingSystem> asSystem(system);
  Fdisk::WeakObject<Fdisk::PortionImpl> gone;
  {
    // The portion dies at the closing brace and leaves `gone` as a handle that can no longer be
    // locked, as when a disk disappears after the map was built.
    const WiseObject<Fdisk::PortionImpl> doomed(new Fdisk::PortionImpl(local_.get(), false));
    gone = Fdisk::WeakObject<Fdisk::PortionImpl>(doomed);
  }
  const Fdisk::WeakObject<Fdisk::PortionImpl> p1(posix_), p2(windows_);
  // The longest mount point that ends at a separator is cut out and the rest is opened on its
  // portion: C:\Users\Public under C:\Users is shown as C:\Public\. C:\Us does not match C:\Users,
  // because an "e" follows it. When the best match has gone, the lookup fails rather than falling
  // back to C:, which would open another portion's directory.
  const struct {
    const char* what;
    std::vector<std::pair<const char16_t*, Fdisk::WeakObject<Fdisk::PortionImpl>>> points;
    const char16_t* path;
    uint32_t reason;  // 0: opens
    const char16_t* shown;
    uint32_t portion;
  } cases[] = {
      {"longest match", {{u"C:", p1}, {u"C:\\Users", p2}}, u"C:\\Users\\Public", 0, u"C:\\Public\\", 2},
      {"the mount point itself", {{u"C:", p1}, {u"C:\\Users", p2}}, u"C:\\Users", 0, u"C:\\", 2},
      {"a drive root", {{u"C:\\", p2}}, u"C:\\Public", 0, u"C:\\Public\\", 2},
      {"no separator boundary", {{u"C:\\Us", p2}}, u"C:\\Users", 0x104007, nullptr, 0},
      {"'/' wins over '\\'", {{u"C:", p1}}, u"C:\\Users/Public", 0x104007, nullptr, 0},
      {"POSIX path", {{u"/", p1}, {u"/mnt/w", p2}}, u"/docs", 0, u"/docs", 1},
      {"a missing remainder", {{u"C:", p2}}, u"C:\\Nothing", 0x103809, nullptr, 0},
      {"the best match has gone", {{u"C:", p1}, {u"C:\\Users", gone}}, u"C:\\Users\\Public", 0x100C01, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system->map.clear();
    for (const auto& point : c.points) system->map.emplace(Fdisk::MountPoint(point.first), point.second);
    std::unique_ptr<rio_dir> dir;
    // The failure rows share the outer code 0x104004 and are told apart by the reason. In rows
    // that should open, a caught error leaves `dir` empty and the assertion below prints both
    // codes.
    const Common::Error error = ErrorOf([&] { dir = mounter_->OpenDirectory(asSystem, c.path, 1, false); });
    if (c.reason != 0) {
      EXPECT_FALSE(dir);
      EXPECT_EQ(error.Code(), 0x104004u);
      EXPECT_EQ(error.Reason().Code(), c.reason);
      continue;
    }
    ASSERT_TRUE(dir) << error.Code() << " " << error.Reason().Code();
    EXPECT_EQ(std::u16string(dir->GetPath()), c.shown);
    // The shown path hides which mount point was used, so the id proves that the directory lies on
    // the expected portion.
    EXPECT_EQ(Identity(*dir), (c.portion == 1 ? posix_ : windows_)->GetHandle().GetNumber());
  }
  // A path without a separator fails before the map is read.
  const int asked = system->asked;
  const Common::Error bare = ErrorOf([&] { mounter_->OpenDirectory(asSystem, u"C:", 1, false); });
  EXPECT_EQ(bare.Code(), 0x104004u);
  EXPECT_EQ(bare.Reason().Code(), 0x104007u);
  EXPECT_EQ(system->asked, asked);
  EXPECT_EQ(Counters().liveDrivers, 0);
}

}  // namespace
