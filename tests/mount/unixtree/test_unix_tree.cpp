// The browse tree: containers and their directories, the idle unmount of a
// mountable, the device entries of the device table, and a real ext2
// volume browsed through the tree where the kernel lets us mount.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "hostlibs/meskiv/meskiv.h"
#include "mount/drivetree/drive_tree_root.h"
#include "mount/linux/command_runner.h"
#include "mount/linux/kernel_calls.h"
#include "mount/unixtree/removable_devices.h"
#include "common/probes.h"
#include "common/text.h"
#include "tests/mount/unixtree/unix_tree_fixture.h"
#include "tests/support/file_digest.h"

using namespace UnixTreeTest;
using UnixTree::ContainerDir;
using UnixTree::UnixMountManager;

namespace {

// The count lives with the test and the sink only refers to it, so the number can still be read
// once the sink has been released. It is atomic because the tests poll it with WaitFor while
// events are delivered.
struct CountingSink : i_dir::notification {
  explicit CountingSink(std::atomic<int>& calls) : calls_(calls) {}
  void OnChange(i_dir& changed) override {
    EXPECT_EQ(changed.GetFileType(), UnixTree::kFileDrivesRoot);
    ++calls_;
  }
  std::atomic<int>& calls_;
};

// An entry that fails with its own error, and one that counts its opens.
struct FailingEntry : UnixTree::EntryPoint {
  FailingEntry(UnixTree::ContainerDirManager* c, const char* name) : EntryPoint(c, name) {}
  i_dir* Open(const char16_t*) override {
    // The error stays on the entry itself and Open returns null; the container's directory has to
    // fetch it from there, which is what AFailingEntryStopsTheSearch checks.
    ReplaceError(Common::FileError(1, Common::kErrAccessDenied));
    return nullptr;
  }
  i_dir* OpenRoot() override { return nullptr; }
  const std::u16string& GetDisplayName() override { return name_; }
  uint32_t GetFileType() override { return 130; }
};
// Its Open returns null without recording an error, so only the opens counter shows whether a
// search got this far.
struct CountingEntry : FailingEntry {
  using FailingEntry::FailingEntry;
  i_dir* Open(const char16_t*) override {
    ++opens;
    return nullptr;
  }
  int opens = 0;
};

uint32_t Code(const file_object& o) { return o.LastError().Code(); }

}  // namespace

TEST(UnixTreeContainers, EdgeCasesOfTheRootAndTheNetworkContainer) {
  // Declared before the root so that it is destroyed after it: the probe variable stays set for
  // the whole life of the tree.
  ScopedMedia media(true);
  InitTable();
  UnixTree::UnixTreeRoot root;
  EXPECT_EQ(Names(root), std::vector<std::u16string>{u"Network"});

  // ".." at the top gives nothing and no error; at the network, the root.
  EXPECT_EQ(root.OpenDirectory(u".."), nullptr);
  // A null result alone is ambiguous. The error state tells "nothing above" from a failed open.
  EXPECT_FALSE(root.HasError());
  std::unique_ptr<rio_dir> network(root.OpenSpecialDirectory(UnixTree::kFileNetRoot));
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(Names(*network), (std::vector<std::u16string>{u"SAMBA", u"NFS"}));
  std::unique_ptr<rio_dir> up(network->OpenDirectory(u".."));
  ASSERT_NE(up, nullptr);
  // The location is compared, not the object: up is a new directory object and still gives 0,
  // while the network container below the root gives 2.
  EXPECT_EQ(root.CompareLocation(up.get()), 0u);
  EXPECT_EQ(root.CompareLocation(network.get()), 2u);
  std::unique_ptr<rio_dir> same(root.OpenDirectory(u"."));
  ASSERT_NE(same, nullptr);
  EXPECT_NE(dynamic_cast<UnixTree::UnixTreeRoot*>(same.get()), nullptr);

  // The network entry points lead to the browsers: a host they do not
  // know is not found.
  EXPECT_EQ(root.OpenDirectory(u"smb://host/share"), nullptr);
  EXPECT_EQ(Code(root), Common::kErrFileNotFound);
  // Taking the error clears it, so the next check cannot pass on this one left over; both failures
  // carry the same code.
  root.TakeError();
  EXPECT_EQ(root.OpenDirectory(u"zz:/x"), nullptr);
  EXPECT_EQ(Code(root), Common::kErrFileNotFound);
  root.TakeError();

  // Without '/' the working directory, the name left as it was.
  const char16_t* name = u"plain";
  // The pointer is passed by address because the call may move it past the part it has resolved.
  // Here nothing is consumed, so the whole of "plain" is left for the caller to look up in the
  // returned directory.
  std::unique_ptr<rio_dir> cwd(root.OpenDirectoryPath(&name));
  ASSERT_NE(cwd, nullptr);
  EXPECT_EQ(std::u16string(name), u"plain");
  EXPECT_NE(dynamic_cast<posix_dir*>(cwd.get()), nullptr);

  // Special kinds.
  struct Special {
    int32_t kind;
    const char* home;  // null: unset
    uint32_t code;
  };
  // A code of 0 means a directory must come back. Kind 144 depends on HOME and refuses both an
  // unset and a relative one, while 143 and 138 open with HOME unset.
  const Special specials[] = {{140, "/tmp", Common::kErrNotSupported}, {143, nullptr, 0},
                              {144, nullptr, Common::kErrFileOpen},   {144, "relative/home", Common::kErrFileOpen},
                              {145, "/tmp", 0},                       {138, nullptr, 0}};
  for (const Special& s : specials) {
    SCOPED_TRACE(s.kind);
    if (s.home) setenv("HOME", s.home, 1);
    else unsetenv("HOME");
    std::unique_ptr<rio_dir> dir(root.OpenSpecialDirectory(s.kind));
    EXPECT_EQ(dir == nullptr, s.code != 0);
    // Taken on each turn, so a refused row leaves no error behind for the row after it.
    EXPECT_EQ(root.TakeError().Code(), s.code);
  }
  std::unique_ptr<rio_dir> lib(root.OpenSpecialDirectory(143));
  EXPECT_EQ(std::u16string(lib->GetPath()), u"/var/lib/");

  // Deleting is refused whatever the name; other writes need a tree path.
  for (const char16_t* n : {u"x", u"Network", u"/tmp/x", u""}) {
    root.DeleteFile(n);
    EXPECT_EQ(root.TakeError().Code(), Common::kErrFileDelete);
  }
  root.CreateDirectory(u"plain", nullptr);
  EXPECT_EQ(root.TakeError().Code(), Common::kErrNotSupported);
  // One plain name is enough for a refusal, even though the target "/b" starts with a slash.
  root.Rename(u"a", u"/b");
  EXPECT_EQ(root.TakeError().Code(), Common::kErrNotSupported);
}

TEST(UnixTreeContainers, AFailingEntryStopsTheSearch) {
  UnixTree::ContainerDirManager container(UnixTree::kFileNetRoot, u"c", nullptr);
  // Passing the container to the constructor is what enters it there. Both entries are called
  // "a:", so both would match "a:/x", and the one built first is asked first.
  new FailingEntry(&container, "a:");
  auto* later = new CountingEntry(&container, "a:");
  ContainerDir dir(&container);
  EXPECT_EQ(dir.OpenDirectory(u"a:/x"), nullptr);
  EXPECT_EQ(Code(dir), Common::kErrAccessDenied);
  EXPECT_EQ(later->opens, 0);
}

TEST(UnixTreeContainers, IdentifiersCompareByPositionAndNotificationsComeOncePerArming) {
  ScopedMedia media(true);
  InitTable();
  UnixTree::UnixTreeRoot root;
  UnixTree::ContainerDir::identifier first(1, u"a"), second(2, u"b");
  // The sign is the reverse of strcmp's: position 1 against position 2 gives 1, not -1. A missing
  // second identifier also gives 1.
  EXPECT_EQ(root.CompareNames(&first, &second), 1);
  EXPECT_EQ(root.CompareNames(&second, &first), -1);
  EXPECT_EQ(root.CompareNames(&first, &first), 0);
  EXPECT_EQ(root.CompareNames(&first, nullptr), 1);

  std::unique_ptr<rio_dir> network(root.OpenSpecialDirectory(UnixTree::kFileNetRoot));
  std::atomic<int> calls{0};
  auto* sink = new CountingSink(calls);
  network->EnableNotification(sink);
  EXPECT_EQ(network->TakeError().Code(), Common::kErrNotSupported);
  network->RearmNotification();
  EXPECT_EQ(network->TakeError().Code(), Common::kErrNotSupported);

  // Enabling arms as well: the first event below is counted without a RearmNotification call.
  root.EnableNotification(sink);
  sink->Release();  // the root holds its own reference
  const frostap_message events[2] = {{1, {}}, {0, {}}};
  MeskivFireFrostapEvents(events);
  EXPECT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  MeskivFireFrostapEvents(events);
  EXPECT_EQ(calls.load(), 1) << "told once per arming";
  root.RearmNotification();
  MeskivFireFrostapEvents(events);
  EXPECT_TRUE(WaitFor([&] { return calls.load() == 2; }));
  // The counter was declared after the root and is destroyed before it, so the sink must be
  // detached while the counter still exists.
  root.EnableNotification(nullptr);
  MeskivFireFrostapEvents(events);
  EXPECT_EQ(calls.load(), 2);
}

TEST(UnixTreeContainers, LoginRequestsReachTheNetworkSideAndNothingElseIsAnswered) {
  ScopedMedia media(true);
  InitTable();
  // Static because the handler captures nothing and can reach no local. It is set back to zero
  // below since a static keeps its value when the test is repeated in one process.
  static std::atomic<int> logins{0};
  logins = 0;
  UnixTree::SetSmbLoginHandler([](void*) {
    ++logins;
    return Common::FileError(1, Common::kErrAccessDenied);
  });
  UnixTree::UnixTreeRoot root;
  uint32_t spwd[4] = {ControlCode('S', 'P', 'W', 'D'), 0, 0, 0};
  root.Control(spwd);
  EXPECT_EQ(logins.load(), 1);
  // The handler's return value becomes the root's own error.
  EXPECT_EQ(root.TakeError().Code(), Common::kErrAccessDenied);
  uint32_t dmnt[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  root.Control(dmnt);
  EXPECT_EQ(root.TakeError().Code(), Common::kErrNotSupported);
  UnixTree::SetSmbLoginHandler(nullptr);
}

// ---- mountables ------------------------------------------------------------

TEST(UnixTreeMountables, IdleUnmountFollowsTheClockAndTheUses) {
  // Order matters: the mountable is destroyed first, and its Shutdown still finds the test clock
  // installed and the folder in place.
  ScopedTestClock clock;
  TestSupport::TempDir folder;
  CountingMountable m(folder.Path());

  // GFST before any use: an empty name.
  UnixTree::FileSystemNameRequest name;
  // Filled with ones so that a request left unanswered would not look like an empty name.
  memset(&name, 0xFF, sizeof name);
  name.code = ControlCode('G', 'F', 'S', 'T');
  m.Control(&name);
  EXPECT_EQ(name.name[0], 0);

  ASSERT_TRUE(m.Acquire());
  m.Release();
  ASSERT_TRUE(m.Acquire());
  m.Release();
  EXPECT_EQ(m.mounts.load(), 1);
  EXPECT_EQ(m.unmounts.load(), 0) << "the clock has not reached the next second";

  // The fixture's clock starts at 1000.1 s and stands still between calls; one second more makes
  // 1001.1 and crosses the boundary at 1001.
  AdvanceClock(1.0);
  ASSERT_TRUE(WaitFor([&] { return m.unmounts.load() == 1; }));
  EXPECT_FALSE(m.IsMounted());
  ASSERT_TRUE(m.Acquire());
  EXPECT_EQ(m.mounts.load(), 2);
  m.Release();  // joins the finished watcher, starts a new one
  AdvanceClock(1.0);
  ASSERT_TRUE(WaitFor([&] { return m.unmounts.load() == 2; }));

  // An open file holds a use: no watcher runs while it exists.
  {
    UnixTree::MountedDir dir("/", &m, 130, "sdz1:");
    WriteText(folder / "kept", "kept");
    std::unique_ptr<ri_file> file(dir.OpenFile(u"kept", false));
    ASSERT_NE(file, nullptr) << dir.LastError().Code();
    const int unmountsBefore = m.unmounts.load();
    AdvanceClock(5.0);
    // The directory and the file are both alive, yet there is one use: the file holds it, the
    // directory none. That is why the unmount below can happen while dir still exists.
    EXPECT_EQ(m.UseCount(), 1);
    EXPECT_EQ(m.unmounts.load(), unmountsBefore);
    file.reset();
    AdvanceClock(1.0);
    ASSERT_TRUE(WaitFor([&] { return m.unmounts.load() == unmountsBefore + 1; }));
  }

  // A busy unmount is tried again each second.
  ASSERT_TRUE(m.Acquire());
  // Set while a use is held, so no watcher can spend the refusals early. Attempts 1 and 2 each
  // take one and fail, attempt 3 succeeds. The loop waits for each attempt before moving the clock
  // again.
  m.busyUnmounts = 2;
  const int attempts = m.unmountAttempts.load();
  m.Release();
  for (int i = 1; i <= 3; ++i) {
    AdvanceClock(1.0);
    ASSERT_TRUE(WaitFor([&] { return m.unmountAttempts.load() == attempts + i; })) << i;
  }
  // The attempt counter rises on entry to Unmount, before its result is known, so the mounted
  // state has to be polled.
  EXPECT_TRUE(WaitFor([&] { return !m.IsMounted(); }));
  m.Forget();
}

TEST(UnixTreeMountables, FileSystemNamesOfTheMagicNumbers) {
  struct Row {
    uint32_t magic;
    const char* name;
  };
  const Row rows[] = {{0xEF53, "ext2"}, {0x9FA2, "usbfs"}, {0, ""},           {0x5346544E, "ntfs"},
                      {0xFF534D42, "cifs"}, {0x4D44, "vfat"}, {0x12345, ""}, {0xF995E849, "hpfs"}};
  // The cast makes the high values negative: 0xFF534D42 arrives as -11317950 and must still match.
  // Zero and unknown numbers give an empty string, not null, which EXPECT_STREQ would tell apart.
  for (const Row& r : rows) EXPECT_STREQ(UnixTree::StatfsTypeName(static_cast<int32_t>(r.magic)), r.name) << r.magic;
}

TEST(UnixTreeMountables, DismountTheWatcherAndAcquisitionsSideBySide) {
  ScopedTestClock clock;
  TestSupport::TempDir folder;
  CountingMountable m(folder.Path());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      // Release follows only a successful Acquire, so every thread leaves the count as it found it
      // and the final zero is a fair check.
      while (!stop.load())
        if (m.Acquire()) m.Release();
    });
  threads.emplace_back([&] {
    uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
    while (!stop.load()) m.Control(request);
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      AdvanceClock(0.5);
      std::this_thread::yield();
    }
  });
  // Acquiring a mounted volume does not mount it again, so more than 50 mounts prove about as many
  // unmounts in between. EXPECT rather than ASSERT: an early return would destroy joinable threads
  // and terminate the process.
  EXPECT_TRUE(WaitFor([&] { return m.mounts.load() > 50; }));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.UseCount(), 0);
  m.Forget();
}

TEST(UnixTreeRoot, OffTheMediaTheRootIsTheRegisteredDriveLetterTree) {
  ScopedMedia media(false);
  ASSERT_FALSE(Common::IsMediaForLinux());
  EXPECT_EQ(OpenDriveTreeRoot(false), nullptr) << "no drive-letter tree registered";
  // Static for the same reason as asked: the opener captures nothing.
  static TestSupport::TempDir letters;  // removed at exit
  static bool asked[2] = {false, false};
  SetDriveLetterTreeOpener([](bool writable) -> rio_dir* {
    asked[writable] = true;
    return new posix_dir(letters.Path());
  });
  std::unique_ptr<rio_dir> first(OpenDriveTreeRoot(false)), second(OpenDriveTreeRoot(true));
  EXPECT_TRUE(asked[0] && asked[1]) << "the opener hears the choice";
  ASSERT_NE(first, nullptr);
  // Each call yields a new object owned by the caller, though both stand at the same location.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(dynamic_cast<UnixTree::UnixTreeRoot*>(first.get()), nullptr);
  EXPECT_EQ(first->CompareLocation(second.get()), 0u);
  // The opener is process-wide, so it is removed here to keep it from answering in other tests.
  SetDriveLetterTreeOpener(nullptr);
}
