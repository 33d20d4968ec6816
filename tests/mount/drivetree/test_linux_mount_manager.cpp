// The Linux drive tree's manager over device lists the device table's
// images script: which letters floppies, optical drives and removable
// disks get, what a refresh keeps and frees, a device that goes while a
// file of it is open, and the one-shot change notices of the two roots.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlibs/hallorn/hallorn.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/drivetree/drive_handlers.h"
#include "mount/drivetree/drive_tree_dir.h"
#include "mount/drivetree/optical_handler.h"
#include "mount/drivetree/volume_provider.h"
#include "mount/network/smb_tree.h"
#include "tests/mount/drivetree/drive_tree_rig.h"
#include "tests/mount/drivetree/removable_rig.h"
#include "tests/mount/drivetree/walk_race.h"

namespace LinuxMountManagerTest {

using namespace RemovableRig;

// The wanted code may sit at any depth, since a read error can be wrapped in others; the walk ends
// at the first empty reason.
bool ChainHas(const Common::Error& error, uint32_t code) {
  for (Common::Error at = error; !at.Empty(); at = at.Reason())
    if (at.Code() == code) return true;
  return false;
}

// Images the device table serves as optical drives and removable disks.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceTable::InitCode code;
    DeviceTable::Initialize(code);
    ASSERT_NE(DeviceTable::instance(), nullptr);
    // Neither path exists, so A and B stay free whatever floppy nodes the host has.
    LinuxMountManager::SetFloppyCandidates({dir_ / "none0"}, {dir_ / "none1"});
  }
  void TearDown() override {
    // The device table outlives a single test, so images still listed here are taken out of it
    // before the next one starts.
    for (const std::string& image : images_) HallornRemoveImage(image.c_str());
    LinuxMountManager::SetFloppyCandidates({}, {});
    MeskivSetNetworkPresent(-1);
  }
  // Returns the path, which is also the key that LetterOfDevice looks for.
  std::string AddImage(const std::string& name, const std::string& fields, const std::string& size = "1M") {
    const std::string path = dir_ / name;
    // A file that already exists is kept with its contents and `size` is then ignored. Tests use
    // this to write a file system into the image first and add it as a device afterwards.
    if (access(path.c_str(), F_OK) != 0) Media::Must(RunProgram({"truncate", "-s", size, path}), "truncate");
    EXPECT_NE(HallornAddImage((path + " " + fields).c_str()), 0xFFFFFFFFu) << path;
    images_.push_back(path);
    return path;
  }
  std::string Optical(const std::string& name) { return AddImage(name, "2048 flags=128 name=" + name); }
  std::string Removable(const std::string& name, const std::string& size = "1M") {
    return AddImage(name, "512 removable=1 flags2=2 name=" + name, size);
  }
  // The path must still be in images_, since erasing the end iterator is undefined. The file
  // itself stays on disk; only the device goes.
  void Remove(const std::string& path) {
    HallornRemoveImage(path.c_str());
    images_.erase(std::find(images_.begin(), images_.end(), path));
  }
  // Gives one character per key, in the order of the keys: index 3 becomes 'D', and a device
  // without a letter becomes '-'.
  static std::string Letters(LinuxMountManager& manager, const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& key : keys) {
      const int index = manager.LetterOfDevice(key);
      out += index < 0 ? '-' : static_cast<char>('A' + index);
    }
    return out;
  }

  TestSupport::TempDir dir_{"corvane-drives"};
  std::vector<std::string> images_;
};

TEST_F(ManagerTest, FloppiesTakeAAndBFromTheFirstReadableNode) {
  struct Row {
    const char* name;
    // These are indexes into `nodes` below, so the order of that list matters: {0, 5} creates
    // floppy0 and fd1. Unit 1 then finds its first two candidates missing and falls through to the
    // third.
    std::vector<int> present;  // of unit 0's three nodes (0-2) and unit 1's (3-5)
    std::string a, b;          // the node each letter uses ("" none)
  };
  const Row rows[] = {
      {"the devfs-free node of unit 0, the plain node of unit 1", {0, 5}, "floppy0", "fd1"},
      {"the devfs form only", {1}, "devfs0", ""},
      {"every node present: the first of each unit", {0, 1, 2, 3, 4, 5}, "floppy0", "floppy1"},
      {"none readable", {}, "", ""},
  };
  const std::vector<std::string> nodes = {"floppy0", "devfs0", "fd0", "floppy1", "devfs1", "fd1"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so nodes made for an earlier row cannot be found.
    TestSupport::TempDir dev("corvane-floppies");
    for (int i : row.present) Media::Must(RunProgram({"truncate", "-s", "1440K", dev / nodes[i]}), "truncate");
    // Set before BuildDrives, which picks the nodes. The order within each list is the order of
    // preference.
    LinuxMountManager::SetFloppyCandidates({dev / "floppy0", dev / "devfs0", dev / "fd0"},
                                           {dev / "floppy1", dev / "devfs1", dev / "fd1"});
    LinuxMountManager manager;
    manager.BuildDrives();
    // The unit number is also the letter's index: unit 0 is A and unit 1 is B.
    const std::string want[2] = {row.a, row.b};
    for (int unit = 0; unit < 2; ++unit) {
      auto* floppy = dynamic_cast<LinuxMountManager::FloppyHandler*>(manager.Handler(unit));
      if (want[unit].empty()) {
        EXPECT_EQ(manager.Handler(unit), nullptr) << unit;
        continue;
      }
      ASSERT_NE(floppy, nullptr) << unit;
      EXPECT_EQ(floppy->DevicePath(), dev / want[unit]);
      EXPECT_EQ(floppy->GetDriveKind(), 129u);
    }
  }
}

TEST_F(ManagerTest, OpticalDrivesThenRemovableDisksTakeTheFreeLettersFromC) {
  struct Row {
    const char* name;
    std::string held;  // letters volumes hold
    int optical, removable;
    std::string want;  // the optical drives' letters, then the removable disks'
  };
  // In the row with gaps, C, E and G are held: the one optical drive takes D, and the two
  // removable disks take F and H, giving "DFH". With only Z left the optical drive gets it and the
  // disk goes without, giving "Z-".
  const Row rows[] = {
      {"nothing held", "", 2, 1, "CDE"},
      {"C and D held by volumes", "CD", 2, 1, "EFG"},
      {"gaps between volumes", "CEG", 1, 2, "DFH"},
      {"one letter left", "CDEFGHIJKLMNOPQRSTUVWXY", 1, 1, "Z-"},
      {"all 26 taken", "CDEFGHIJKLMNOPQRSTUVWXYZ", 1, 1, "--"},
  };
  // Declared outside the loop so that it outlives the managers whose drives refer to it.
  DriveTreeRig::Log log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> keys;
    // Optical keys go in first; the check of the drive kinds below relies on that order.
    for (int i = 0; i < row.optical; ++i) keys.push_back(Optical("cd" + std::to_string(i)));
    for (int i = 0; i < row.removable; ++i) keys.push_back(Removable("stick" + std::to_string(i)));
    {
      LinuxMountManager manager;
      // The held letters are filled before BuildDrives, which has to find them taken.
      for (char letter : row.held) manager.SetHandler(letter - 'A', new DriveTreeRig::CountingDrive(log, letter));
      manager.BuildDrives();
      EXPECT_EQ(Letters(manager, keys), row.want);
      for (size_t i = 0; i < keys.size(); ++i) {
        const int index = manager.LetterOfDevice(keys[i]);
        if (index < 0) continue;
        // The first row.optical keys must answer the optical kind 133, the rest the removable kind
        // 130.
        EXPECT_EQ(manager.Handler(index)->GetDriveKind(), static_cast<int>(i) < row.optical ? 133u : 130u);
      }
      EXPECT_EQ(manager.Handler(0), nullptr) << "A and B are the floppies' only";
      EXPECT_EQ(manager.Handler(1), nullptr);
      // A second build changes nothing until the handlers are released.
      Remove(keys.back());
      manager.BuildDrives();
      EXPECT_EQ(Letters(manager, {keys.back()}), row.want.substr(row.want.size() - 1));
      manager.ReleaseAllHandlers();
      // One bit for each letter, so all 26 set means that no handler is left, the held ones
      // included.
      EXPECT_EQ(manager.GetFreeLetters(), (1u << 26) - 1);
    }
    // The last key was already removed above in each row, so only those still listed may go to
    // Remove. The files remain, and the next row adds them again under the same names.
    for (const std::string& key : keys)
      if (std::find(images_.begin(), images_.end(), key) != images_.end()) Remove(key);
  }
}

TEST_F(ManagerTest, ARefreshKeepsPresentDevicesAndGivesFreedLettersOut) {
  const std::string cd0 = Optical("cd0"), cd1 = Optical("cd1"), stick = Removable("stick");
  LinuxMountManager manager;
  manager.BuildDrives();
  ASSERT_EQ(Letters(manager, {cd0, cd1, stick}), "CDE");
  // Compared by address later on: a handler made anew for the same device would not pass.
  MountManagerBase::DriveHandler* kept = manager.Handler(3);
  Remove(cd0);
  const std::string fresh = Removable("fresh");
  manager.RefreshDrives();
  // In key order: cd0 is gone, cd1 and stick keep D and E, and the new disk gets C, which cd0 left
  // free. Index 2 therefore changes from an optical drive to a removable disk.
  EXPECT_EQ(Letters(manager, {cd0, cd1, stick, fresh}), "-DEC") << "the new disk takes the lowest free letter";
  EXPECT_EQ(manager.Handler(3), kept) << "a present device keeps its handler";
  EXPECT_EQ(manager.Handler(2)->GetDriveKind(), 130u);
  // Refreshing again changes nothing.
  manager.RefreshDrives();
  EXPECT_EQ(Letters(manager, {cd0, cd1, stick, fresh}), "-DEC");
}

// The mend: a device that goes while a file of it is open. The file's
// reads answer "not ready", and the handler goes with the file.
TEST_F(ManagerTest, ADeviceThatGoesWhileAFileIsOpenAnswersNotReady) {
  const std::string refused = DirectRefusal(dir_.Path());
  if (!refused.empty()) GTEST_SKIP() << refused;
  InstallDrivers();
  const std::string image = dir_ / "stick";
  Media media(dir_.Path());
  media.Blank(image, "8M");
  // 16384 sectors of 512 bytes fill the whole 8 MiB image.
  media.Fat(image, 0, 16384, "BIG.BIN", std::string(300000, 'q'));
  // Names the same path as `image`, so AddImage keeps the file system just written.
  Removable("stick", "8M");
  LinuxMountManager manager;
  manager.BuildDrives();
  ASSERT_EQ(manager.LetterOfDevice(image), 2);
  std::unique_ptr<rio_dir> root(manager.OpenSpecialDirectory(138));
  std::unique_ptr<rio_dir> drive(root->OpenDirectory(u"C:\\"));
  ASSERT_TRUE(drive);
  std::unique_ptr<ri_file> file(drive->OpenFile(u"BIG.BIN", false));
  ASSERT_TRUE(file) << Narrow(drive->LastError().Text().c_str());
  // A weak pointer, so that the test can see when the handler ends without keeping it alive
  // itself.
  std::weak_ptr<MountManagerBase::DriveHandler> handler = manager.AcquireHandler(2);
  char buffer[4096];
  uint32_t got = 0;
  // A first read that works shows that the later error comes from the device going and not from
  // the file.
  file->Read(buffer, sizeof buffer, got);
  ASSERT_EQ(got, sizeof buffer);

  Remove(image);
  // The device goes while another thread reads the tree.
  std::atomic<bool> stop{false};
  // Makes a new iterator in each round, so the walk meets the letter table before, during and
  // after the refresh. A null iterator or an error ends only that round's inner loop.
  std::thread walker([&] {
    while (!stop) {
      std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
      for (; it && !it->HasError(); it->Next()) it->GetKind();
    }
  });
  manager.RefreshDrives();
  stop = true;
  walker.join();
  EXPECT_EQ(manager.Handler(2), nullptr) << "the letter is free at once";
  EXPECT_EQ(manager.LetterOfDevice(image), -1);
  EXPECT_FALSE(handler.expired()) << "the open file holds the handler";

  // Asks for 400000 bytes when 295904 of the file's 300000 are left, so data buffered by the first
  // read cannot answer it all.
  std::string rest(400000, '\0');
  file->Read(&rest[0], static_cast<uint32_t>(rest.size()), got);
  EXPECT_TRUE(ChainHas(file->LastError(), Common::kErrNotReady)) << Narrow(file->LastError().Text().c_str());
  // `drive` is still open at this point, so the check also shows that a directory of the lost
  // drive does not keep its handler alive; the open file did.
  file.reset();
  EXPECT_TRUE(handler.expired()) << "the handler went with its last user";
  // Opening a letter without a drive still gives a directory object. The failure shows only when
  // its iterator is asked for.
  std::unique_ptr<rio_dir> gone(root->OpenDirectory(u"C:\\"));
  ASSERT_TRUE(gone);
  std::unique_ptr<i_dir::iterator> none(gone->CreateIterator());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(gone->LastError().Code(), Common::kErrFileOpen);
}

using WalkRace::CountingSink;
using WalkRace::FireDeviceEvent;

TEST_F(ManagerTest, EachArmingGivesOneNoticeOfTheDrivesRoot) {
  LinuxMountManager manager;
  manager.BuildDrives();
  // Counted by reference: the test keeps its own reference to read the counters and gives it up
  // with Release after the sink has been withdrawn.
  auto* sink = new CountingSink();
  std::unique_ptr<rio_dir> root(manager.OpenSpecialDirectory(138));
  root->EnableNotification(sink);
  EXPECT_EQ(root->LastError().Code(), Common::kErrNotSupported) << "recorded although the sink is kept";
  const std::string cd = Optical("cd0");
  FireDeviceEvent();
  EXPECT_EQ(sink->notices, 1);
  EXPECT_EQ(sink->lastKind, 138u);
  // By the time the event has been handled the new optical drive has its letter, index 2 or C,
  // without a RefreshDrives call from the test.
  EXPECT_EQ(manager.LetterOfDevice(cd), 2) << "the event refreshed the drives";
  FireDeviceEvent();
  manager.NotifyDrivesChanged();
  EXPECT_EQ(sink->notices, 1) << "none after the one of the arming";
  // Clears the error left by EnableNotification, so that the next check sees the one
  // RearmNotification records.
  root->TakeError();
  root->RearmNotification();
  EXPECT_EQ(root->LastError().Code(), Common::kErrNotSupported);
  FireDeviceEvent();
  EXPECT_EQ(sink->notices, 2);
  // Withdrawn: no more notices, also after arming.
  root->EnableNotification(nullptr);
  root->RearmNotification();
  FireDeviceEvent();
  EXPECT_EQ(sink->notices, 2);
  sink->Release();
}

// The network root's watcher has two separate armings, one for network changes (kind 139) and one
// for drive changes (kind 138). Using up the first leaves the second, and a single
// RearmNotification renews both, which takes the count from 2 to 4.
TEST_F(ManagerTest, TheNetworkRootHearsNetworkAndDriveChanges) {
  LinuxMountManager manager;
  manager.BuildDrives();
  auto* sink = new CountingSink();
  std::unique_ptr<rio_dir> net(manager.OpenSpecialDirectory(139));
  ASSERT_TRUE(net);
  net->EnableNotification(sink);
  EXPECT_EQ(net->LastError().Code(), Common::kErrNotSupported);
  SMBHandler::OnBrowserChange();
  EXPECT_EQ(sink->notices, 1);
  EXPECT_EQ(sink->lastKind, 139u);
  SMBHandler::OnBrowserChange();
  EXPECT_EQ(sink->notices, 1) << "one per arming";
  FireDeviceEvent();
  EXPECT_EQ(sink->notices, 2) << "drive changes reach the network root's watcher";
  EXPECT_EQ(sink->lastKind, 138u);
  net->RearmNotification();
  SMBHandler::OnBrowserChange();
  FireDeviceEvent();
  EXPECT_EQ(sink->notices, 4);
  net->EnableNotification(nullptr);
  sink->Release();
}

TEST_F(ManagerTest, EventsWhileTheTreeIsWalked) {
  const std::string refused = DirectRefusal(dir_.Path());
  if (!refused.empty()) GTEST_SKIP() << refused;
  InstallDrivers();
  Media media(dir_.Path());
  std::vector<std::string> sticks;
  for (int i = 0; i < 3; ++i) {
    const std::string image = dir_ / ("walked" + std::to_string(i));
    media.Blank(image, "4M");
    media.Fat(image, 0, 8192, "F" + std::to_string(i) + ".TXT", "walked");
    Removable("walked" + std::to_string(i), "4M");
    // The same form that AddImage passes to HallornAddImage: the path, a blank, then the fields.
    sticks.push_back(image + " 512 removable=1 flags2=2");
  }
  LinuxMountManager manager;
  manager.BuildDrives();
  EXPECT_EQ(WalkRace::NoticesWhileWalked(manager, sticks, 20), 20);
}

// The tree made at each opening and ended by its last user, while device
// events come: an event either holds the manager or finds none.
TEST_F(ManagerTest, EventsWhileTheTreeComesAndGoes) {
  Optical("cd0");
  Removable("stick");
  std::atomic<bool> stop{false};
  // Fires events without a pause, so they fall into the opening, the walk and the ending of the
  // tree alike.
  std::thread events([&] {
    while (!stop) FireDeviceEvent();
  });
  for (int round = 0; round < 200; ++round) {
    // Root and iterator end with each round, the iterator first, so 200 rounds open and give up
    // the tree 200 times.
    std::unique_ptr<rio_dir> root(Mount::OpenLetterTreeRoot(false));
    ASSERT_TRUE(root);
    std::unique_ptr<i_dir::iterator> it(root->CreateIterator());
    for (; it && !it->HasError(); it->Next()) it->GetKind();
  }
  stop = true;
  // Joined before the last check, since an event still under way could be holding the manager.
  events.join();
  EXPECT_EQ(LinuxMountManager::Current(), nullptr) << "the last user ended the tree";
}

}  // namespace LinuxMountManagerTest
