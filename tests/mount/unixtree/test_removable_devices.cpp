// Device entries over device-table images, and an ext2 volume browsed
// through the tree with real mounts where the kernel allows them.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <mutex>
#include <vector>

#include "hostlibs/meskiv/meskiv.h"
#include "mount/drivetree/drive_tree_root.h"
#include "mount/linux/command_runner.h"
#include "mount/unixtree/removable_devices.h"
#include "common/probes.h"
#include "common/text.h"
#include "tests/mount/unixtree/unix_tree_fixture.h"
#include "tests/support/file_digest.h"

using namespace UnixTreeTest;
using UnixTree::UnixMountManager;

namespace {

std::vector<std::string> Devices() {
  std::vector<std::string> names;
  for (UnixTree::EntryPoint* e : UnixMountManager::Instance()->Entries())
    if (auto* d = dynamic_cast<UnixTree::RemovableDevice*>(e)) names.push_back(d->GetDeviceId().Name);
    else names.push_back("Network");
  return names;
}

// Records every child's argument vector and answers 0 without running it.
std::mutex g_recordLock;
std::vector<std::vector<std::string>> g_commands;
int Record(const std::vector<std::string>& arguments, void*) {
  std::lock_guard<std::mutex> guard(g_recordLock);
  g_commands.push_back(arguments);
  return 0;
}

}  // namespace

TEST(UnixTreeDevices, DriveKinds) {
  TestSupport::TempDir dir;
  InitTable();
  const std::string disk = MakeSparse(dir / "disk", 1 << 20);
  const std::string usb = MakeSparse(dir / "usb", 1 << 20);
  ASSERT_NE(HallornAddImage((disk + " 512 name=fixed").c_str()), 0xFFFFFFFFu);
  ASSERT_NE(HallornAddImage((usb + " 512 type=7 name=usb").c_str()), 0xFFFFFFFFu);
  struct Row {
    uint16_t flags;
    uint32_t type;
    uint32_t kind;
  };
  const Row rows[] = {{0x20 | 0x80, 0, 133}, {0x20 | 0x100, 0, 129}, {0x20, 0, 130},
                      {0x80, 7, 130},        {0, 3, 131},            {0x100, 0, 131}};
  for (const Row& r : rows) {
    DeviceId id;
    id.DevName = "/nowhere";
    id.Flags = r.flags;
    id.InterfaceType = r.type;
    EXPECT_EQ(UnixTree::ComputeDriveType(id), r.kind) << r.flags << " " << r.type;
  }
  // A volume answers its disk's kind.
  for (const auto& v : DeviceTable::instance()->Volumes()) (void)v;
  DeviceId onUsb;
  onUsb.DevName = usb;
  EXPECT_EQ(UnixTree::ComputeDriveType(onUsb), 131u) << "a disk, not a volume: no disk holds it";
}

TEST(UnixTreeDevices, OnTheMediaVolumesWithFileSystemsAreListedInOrderAndRefreshesKeepEntries) {
  ScopedMedia media(true);
  TestSupport::TempDir dir;
  InitTable();
  // Two disks with one partition each: libblkid finds ext2 on one only.
  auto diskWithPartition = [&](const std::string& name, bool format) {
    const std::string path = MakeSparse(dir / name, 8 << 20);
    TestSupport::ToolOutput({"sfdisk", "-q", path}, std::string("2048,,83\n"));
    if (format) {
      const std::string part = MakeSparse(dir / (name + ".p"), (8 << 20) - (2048 << 9));
      TestSupport::ToolOutput({"mkfs.ext2", "-q", "-F", part});
      TestSupport::ToolOutput({"dd", "if=" + part, "of=" + path, "bs=512", "seek=2048", "conv=notrunc,sparse",
                               "status=none"});
    }
    return path;
  };
  const std::string a = diskWithPartition("a", true), b = diskWithPartition("b", false);
  const std::string c = diskWithPartition("c", true);
  const std::string stick = MakeSparse(dir / "stick", 1 << 20), cd = MakeSparse(dir / "cd", 1 << 20);
  const std::string hidden = MakeSparse(dir / "hidden", 1 << 20);
  ASSERT_NE(HallornAddImage((a + " 512 type=3 name=sda mount=/media/stick").c_str()), 0xFFFFFFFFu);
  ASSERT_NE(HallornAddImage((b + " 512 type=3 name=sdb").c_str()), 0xFFFFFFFFu);
  ASSERT_NE(HallornAddImage((c + " 512 type=1 name=sdc").c_str()), 0xFFFFFFFFu);
  ASSERT_NE(HallornAddImage((stick + " 512 removable=1 flags2=2 name=stick").c_str()), 0xFFFFFFFFu);
  ASSERT_NE(HallornAddImage((cd + " 2048 removable=1 flags=128 name=cd").c_str()), 0xFFFFFFFFu);
  ASSERT_NE(HallornAddImage((hidden + " 512 removable=1 flags=2304 name=hidden").c_str()), 0xFFFFFFFFu);

  ASSERT_TRUE(Common::IsMediaForLinux());
  for (const auto& v : DeviceTable::instance()->Volumes())
    EXPECT_EQ(DeviceTable::instance()->DetectFileSystem(v.second), v.second.Name != "sdb1") << v.second.DevName;
  // Removable disks from the highest index, then type-3 volumes, then the rest.
  EXPECT_EQ(Devices(), (std::vector<std::string>{"hidden", "cd", "stick", "sda1", "sdc1", "Network"}));
  UnixTree::UnixTreeRoot root;
  EXPECT_EQ(Names(root), (std::vector<std::u16string>{u"cd", u"stick", u"sda1", u"sdc1", u"Network"}))
      << "a device flagged 0x800 is listed but not shown";
  std::unique_ptr<i_dir::iterator> first(root.CreateIterator());
  EXPECT_EQ(first->GetFileType(), 133u);
  EXPECT_EQ(first->GetSubdirectoriesFlag(), 2u);

  // A refresh keeps what is still there, appends the new after "Network".
  auto* stickEntry = dynamic_cast<UnixTree::RemovableDevice*>(UnixMountManager::Instance()->Entries()[2]);
  ASSERT_NE(stickEntry, nullptr);
  const std::string stickDirectory = stickEntry->GetMountDirectory();
  const std::string late = MakeSparse(dir / "late", 1 << 20);
  ASSERT_NE(HallornAddImage((late + " 512 removable=1 flags2=2 name=late").c_str()), 0xFFFFFFFFu);
  ASSERT_EQ(HallornRemoveImage(cd.c_str()), 1);
  const frostap_message events[2] = {{1, {}}, {0, {}}};
  MeskivFireFrostapEvents(events);
  EXPECT_EQ(Devices(), (std::vector<std::string>{"hidden", "stick", "sda1", "sdc1", "Network", "late"}));
  EXPECT_EQ(UnixMountManager::Instance()->Entries()[1], stickEntry);
  EXPECT_EQ(stickEntry->GetMountDirectory(), stickDirectory);
  struct stat st;
  EXPECT_EQ(stat(stickDirectory.c_str(), &st), 0);

  // A path under a volume the system has mounted leads to the volume's entry.
  std::unique_ptr<rio_dir> docs(root.OpenDirectory(u"/media/stick/docs"));
  ASSERT_NE(docs, nullptr) << root.LastError().Code();
  EXPECT_EQ(std::u16string(docs->GetPath()), u"sda1:/docs/");
  std::unique_ptr<rio_dir> climbing(root.OpenDirectory(u"/media/stick/../../etc"));
  ASSERT_NE(climbing, nullptr);
  EXPECT_EQ(std::u16string(climbing->GetPath()), u"sda1:/etc/") << "kept on the device";

  // "GSYP" on a device's directory answers its device numbers.
  std::unique_ptr<rio_dir> sdir(root.OpenDirectory(u"stick:/"));
  ASSERT_NE(sdir, nullptr);
  Common::DirectoryDeviceRequest numbers = {Common::DirectoryDeviceRequestCode(), 0, 0, 0, 0, 0};
  sdir->Control(&numbers);
  EXPECT_FALSE(sdir->HasError());
  EXPECT_EQ(numbers.major, stickEntry->GetDeviceId().Major);
  EXPECT_EQ(numbers.minor, stickEntry->GetDeviceId().Minor);
}

TEST(UnixTreeDevices, OffTheMediaNoFixedVolumeAndPathsRewriteAndDismountEvents) {
  ScopedMedia media(false);
  TestSupport::TempDir dir;
  InitTable();
  const std::string a = MakeSparse(dir / "a", 1 << 20), b = MakeSparse(dir / "b", 1 << 20);
  const std::string c = MakeSparse(dir / "c", 1 << 20);
  const uint32_t ia = HallornAddImage((a + " 512 removable=1 flags2=2 name=sdb1 mount=/media/stick").c_str());
  const uint32_t ib = HallornAddImage((b + " 512 removable=1 flags2=2 name=sdc1 mount=/media/st").c_str());
  ASSERT_NE(HallornAddImage((c + " 512 type=3 name=fixed").c_str()), 0xFFFFFFFFu);
  ASSERT_NE(ia, 0xFFFFFFFFu);
  ASSERT_NE(ib, 0xFFFFFFFFu);
  EXPECT_EQ(Devices(), (std::vector<std::string>{"sdc1", "sdb1", "Network"}));

  // The rewrite is by the volumes' mount points: none of these images has
  // partitions, so an absolute path reaches no entry.
  UnixTree::UnixTreeRoot root;
  EXPECT_EQ(root.OpenDirectory(u"/media/stick/docs"), nullptr);
  EXPECT_EQ(root.TakeError().Code(), Common::kErrFileNotFound);
  auto* sdb1 = dynamic_cast<UnixTree::RemovableDevice*>(UnixMountManager::Instance()->Entries()[1]);
  ASSERT_NE(sdb1, nullptr);
  std::string devicePath;
  ASSERT_TRUE(sdb1->DevicePath(u"sdb1://docs", devicePath));
  EXPECT_EQ(devicePath, "/docs");
  std::unique_ptr<rio_dir> docs(root.OpenDirectory(u"sdb1://docs/"));
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(std::u16string(docs->GetPath()), u"sdb1:/docs/");

  // Mount-point events: every device, or the disk's own and those after it.
  Mount::SetCommandHook(&Record, nullptr);
  auto targets = [] {
    std::lock_guard<std::mutex> guard(g_recordLock);
    std::vector<std::string> out;
    for (const auto& argv : g_commands) {
      EXPECT_EQ(argv.size(), 2u);
      EXPECT_EQ(argv[0], "umount") << "no shell";
      out.push_back(argv.back());
    }
    g_commands.clear();
    return out;
  };
  HallornFireMountPointsChanged(0);
  EXPECT_EQ(targets(), (std::vector<std::string>{b, a}));
  HallornFireMountPointsChanged(ib);
  EXPECT_EQ(targets(), (std::vector<std::string>{b, a})) << "sdc1 is listed first";
  HallornFireMountPointsChanged(ia);
  EXPECT_EQ(targets(), (std::vector<std::string>{a}));
  Mount::SetCommandHook(nullptr, nullptr);
}

// ---- real mounts -----------------------------------------------------------

namespace {

bool MountPermitted(const std::string& image, std::string& why) {
  TestSupport::TempDir probe;
  const TestSupport::RunResult r = TestSupport::RunProgram({"mount", "-o", "ro", image, probe.Path()});
  if (r.status != 0) {
    why = "the kernel refuses the mount here: " + r.err;
    return false;
  }
  TestSupport::RunProgram({"umount", probe.Path()});
  return true;
}

bool Mounted(const std::string& directory) {
  return TestSupport::RunProgram({"findmnt", "-n", directory}).status == 0;
}

// "name kind size" per entry of every directory, from the tree.
void Walk(i_dir& dir, const std::string& at, std::map<std::string, std::set<std::string>>& out) {
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  ASSERT_NE(it, nullptr) << at;
  auto& names = out[at];
  for (; !it->HasError(); it->Next()) {
    std::string name;
    Common::Utf16ToUtf8(name, it->GetName());
    const bool directory = EntryKinds::IsDirectory(it->GetFileType());
    names.insert(name + (directory ? "/" : " " + std::to_string(it->GetSize())));
    if (directory) {
      std::unique_ptr<i_dir> child(dir.OpenDirectoryAt(it.get()));
      ASSERT_NE(child, nullptr) << name;
      Walk(*child, at + name + "/", out);
    }
  }
}

// The same from debugfs.
void DebugfsWalk(const std::string& image, const std::string& at, std::map<std::string, std::set<std::string>>& out) {
  const std::string text = TestSupport::ToolOutput({"debugfs", "-R", "ls -l " + at, image});
  auto& names = out[at];
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::istringstream line(text.substr(from, end - from));
    from = end + 1;
    std::string inode, mode, paren, uid, gid, size, date, time, name;
    // inode, mode, "(kind)", uid, gid, size, date, time, name
    if (!(line >> inode >> mode >> paren >> uid >> gid >> size >> date >> time >> name)) continue;
    if (name == "." || name == "..") continue;
    const bool directory = mode.size() >= 2 && mode[0] == '4';
    names.insert(name + (directory ? "/" : " " + size));
    if (directory) DebugfsWalk(image, at + name + "/", out);
  }
}

}  // namespace

TEST(UnixTreeMounted, AnExt2VolumeBrowsesLikeDebugfsSaysAndUnmountsWhenIdle) {
  ScopedMedia media(true);
  TestSupport::TempDir dir;
  const std::string content = dir / "content";
  mkdir(content.c_str(), 0755);
  mkdir((content + "/docs").c_str(), 0755);
  mkdir((content + "/docs/deep").c_str(), 0755);
  WriteText(content + "/a.txt", "alpha");
  WriteText(content + "/docs/b.txt", std::string(5000, 'b'));
  WriteText(content + "/docs/deep/c", "c");
  ASSERT_EQ(symlink("/etc", (content + "/escape").c_str()), 0);
  const std::string image = MakeSparse(dir / "vol.ext2", 16 << 20);
  TestSupport::ToolOutput({"mkfs.ext2", "-q", "-F", "-d", content, image});
  std::string why;
  if (!MountPermitted(image, why)) GTEST_SKIP() << why;

  InitTable();
  ASSERT_NE(HallornAddImage((image + " 512 removable=1 flags2=2 name=sdb1").c_str()), 0xFFFFFFFFu);
  {
    // Opened for looking, the device is mounted read-only.
    std::unique_ptr<rio_dir> looking(OpenDriveTreeRoot(false));
    ASSERT_NE(looking, nullptr);
    std::unique_ptr<rio_dir> top(looking->OpenDirectory(u"sdb1:/"));
    ASSERT_NE(top, nullptr);
    std::unique_ptr<i_dir::iterator> holding(top->CreateIterator());
    ASSERT_NE(holding, nullptr) << top->LastError().Code();
    auto* device = dynamic_cast<UnixTree::RemovableDevice*>(UnixMountManager::Instance()->Entries()[0]);
    ASSERT_NE(device, nullptr);
    const std::string where = device->GetMountDirectory();
    const TestSupport::RunResult options = TestSupport::RunProgram({"findmnt", "-n", "-o", "OPTIONS", where});
    EXPECT_EQ(options.out.compare(0, 3, "ro,"), 0) << options.out;
    holding.reset();
    top.reset();
    EXPECT_TRUE(WaitFor([&] { return !Mounted(where); }, 15)) << "idle unmount";
  }
  std::unique_ptr<rio_dir> root(OpenDriveTreeRoot(true));
  ASSERT_NE(root, nullptr);
  std::unique_ptr<rio_dir> other(OpenDriveTreeRoot(true));
  EXPECT_NE(root.get(), other.get());
  EXPECT_EQ(root->CompareLocation(other.get()), 0u) << "two objects over one tree";
  auto* device = dynamic_cast<UnixTree::RemovableDevice*>(UnixMountManager::Instance()->Entries()[0]);
  ASSERT_NE(device, nullptr);
  const std::string mountDirectory = device->GetMountDirectory();
  EXPECT_EQ(mountDirectory.compare(0, 9, "/tmp/mnt_"), 0);

  std::map<std::string, std::set<std::string>> ours, theirs;
  {
    std::unique_ptr<rio_dir> top(root->OpenDirectory(u"sdb1:/"));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(std::u16string(top->GetPath()), u"sdb1:/");
    std::unique_ptr<i_dir::iterator> holding(top->CreateIterator());
    ASSERT_NE(holding, nullptr) << top->LastError().Code();
    EXPECT_TRUE(Mounted(mountDirectory));
    Walk(*top, "/", ours);
    UnixTree::FileSystemNameRequest name = {ControlCode('G', 'F', 'S', 'T'), {}};
    top->Control(&name);
    EXPECT_EQ(std::u16string(name.name), u"EXT2");
  }
  DebugfsWalk(image, "/", theirs);
  ASSERT_EQ(theirs["/docs/"], (std::set<std::string>{"b.txt 5000", "deep/"}));
  EXPECT_EQ(ours["/"], theirs["/"]);
  EXPECT_EQ(ours["/docs/"], theirs["/docs/"]);
  EXPECT_EQ(ours["/docs/deep/"], theirs["/docs/deep/"]);
  EXPECT_TRUE(WaitFor([&] { return !Mounted(mountDirectory); }, 15)) << "idle unmount";

  // Hostile names stay on the device; the host's files keep their bytes.
  const std::string canary = dir / "canary";
  WriteText(canary, "canary");
  const std::string canarySum = TestSupport::FileSha256(canary);
  const std::string passwdSum = TestSupport::FileSha256("/etc/passwd");
  for (const char16_t* hostile : {u"sdb1:/../../etc", u"sdb1:/docs/../../.."}) {
    std::unique_ptr<rio_dir> d(root->OpenDirectory(hostile));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::u16string(d->GetPath()).compare(0, 6, u"sdb1:/"), 0);
    std::unique_ptr<ri_file> f(d->OpenFile(u"passwd", false));
    EXPECT_EQ(f, nullptr) << "the device has no passwd file";
  }
  {
    std::unique_ptr<rio_dir> top(root->OpenDirectory(u"sdb1:/"));
    std::unique_ptr<ri_file> through(top->OpenFile(u"escape/passwd", false));
    EXPECT_EQ(through, nullptr) << "a link of the device leads nowhere outside it";
    std::u16string canaryWide(canary.begin(), canary.end());
    top->Rename(u"a.txt", canaryWide.c_str());
    EXPECT_TRUE(top->TakeError().Failed()) << "no such folder on the device";
    top->Rename(u"a.txt", u"/etc/x");
    EXPECT_TRUE(top->TakeError().Failed());
    std::unique_ptr<ri_file> still(top->OpenFile(u"a.txt", false));
    EXPECT_NE(still, nullptr);
  }
  EXPECT_EQ(TestSupport::FileSha256(canary), canarySum);
  EXPECT_EQ(TestSupport::FileSha256("/etc/passwd"), passwdSum);
  EXPECT_TRUE(WaitFor([&] { return !Mounted(mountDirectory); }, 15));

  // A link planted at the mount directory's name: a fresh directory instead.
  std::unique_ptr<rio_dir> before(root->OpenDirectory(u"sdb1:/docs"));
  ASSERT_NE(before, nullptr);
  const std::string target = dir / "target";
  mkdir(target.c_str(), 0755);
  WriteText(target + "/mine", "mine");
  ASSERT_EQ(rmdir(mountDirectory.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), mountDirectory.c_str()), 0);
  std::set<std::u16string> listed;
  for (const auto& n : Names(*before)) listed.insert(n);
  EXPECT_EQ(listed, (std::set<std::u16string>{u"b.txt", u"deep"}));
  EXPECT_NE(device->GetMountDirectory(), mountDirectory);
  EXPECT_FALSE(Mounted(target));
  EXPECT_EQ(Names(*std::unique_ptr<posix_dir>(new posix_dir(target))), std::vector<std::u16string>{u"mine"});
  unlink(mountDirectory.c_str());

  // At exit the directory goes.
  const std::string fresh = device->GetMountDirectory();
  before.reset();
  root.reset();
  other.reset();
  UnixMountManager::ResetForTests();
  struct stat st;
  EXPECT_NE(lstat(fresh.c_str(), &st), 0);
  EXPECT_FALSE(Mounted(fresh));
}

TEST(UnixTreeMounted, ADeviceThatCannotBeMountedIsNotReady) {
  ScopedMedia media(true);
  TestSupport::TempDir dir;
  InitTable();
  const std::string blank = MakeSparse(dir / "blank", 1 << 20);
  ASSERT_NE(HallornAddImage((blank + " 512 removable=1 flags2=2 name=sdq1").c_str()), 0xFFFFFFFFu);
  UnixTree::UnixTreeRoot root;
  std::unique_ptr<rio_dir> d(root.OpenDirectory(u"sdq1:/"));
  ASSERT_NE(d, nullptr);
  std::unique_ptr<i_dir::iterator> it(d->CreateIterator());
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(d->LastError().Code(), 0x4000Bu);
  EXPECT_EQ(d->LastError().Text(), u"The drive is not ready.");
}

// ---- the user's path -------------------------------------------------------

namespace {

// A disk image with one DOS partition holding `fill` made by the tool.
std::string PartitionedDisk(const TestSupport::TempDir& dir, const std::string& name,
                            const std::vector<std::string>& tool, std::string& partition) {
  const std::string disk = MakeSparse(dir / name, 16 << 20);
  TestSupport::ToolOutput({"sfdisk", "-q", disk}, std::string("2048,,83\n"));
  partition = MakeSparse(dir / (name + ".part"), (16 << 20) - (2048 << 9));
  std::vector<std::string> argv = tool;
  argv.push_back(partition);
  TestSupport::ToolOutput(argv);
  TestSupport::ToolOutput({"dd", "if=" + partition, "of=" + disk, "bs=512", "seek=2048", "conv=notrunc,sparse",
                           "status=none"});
  return disk;
}

// The tree's mounts of loop devices over `image` alone: other tests running
// beside this one mount and unmount their own.
size_t TreeMountsOf(const std::string& image) {
  std::set<std::string> loops;
  std::istringstream listed(TestSupport::RunProgram({"losetup", "-n", "-O", "NAME", "-j", image}).out);
  for (std::string line; std::getline(listed, line);)
    if (!line.empty()) loops.insert(line.substr(0, line.find_last_not_of(' ') + 1));
  std::istringstream mounts(TestSupport::RunProgram({"findmnt", "-rn", "-o", "SOURCE,TARGET"}).out);
  size_t n = 0;
  for (std::string source, target; mounts >> source >> target;)
    if (target.compare(0, 9, "/tmp/mnt_") == 0 && loops.count(source) != 0) ++n;
  return n;
}

}  // namespace

TEST(UnixTreeUserPath, TheHostListsTheDevicesAndBrowsesAVolumeLikeDebugfs) {
  ScopedMedia media(true);
  TestSupport::TempDir dir;
  const std::string content = dir / "content";
  mkdir(content.c_str(), 0755);
  mkdir((content + "/docs").c_str(), 0755);
  WriteText(content + "/a.txt", "alpha");
  WriteText(content + "/docs/b.txt", std::string(3000, 'b'));
  std::string partition, swapPartition;
  const std::string disk = PartitionedDisk(dir, "disk", {"mkfs.ext2", "-q", "-F", "-d", content}, partition);
  const std::string swap = PartitionedDisk(dir, "swap", {"mkswap", "-q"}, swapPartition);
  std::string why;
  if (!MountPermitted(partition, why)) GTEST_SKIP() << why;
  const std::string diskSum = TestSupport::FileSha256(disk);

  auto host = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", disk,
                                     "--image", swap};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestSupport::RunProgram(argv);
  };
  const TestSupport::RunResult top = host({"drive-ls"});
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_EQ(top.out, "/sdb1/\n/sda1/\n/Network/\n") << "type-0 volumes from the highest index, then the network";

  const TestSupport::RunResult listed = host({"drive-ls", "-l", "-R", "sda1:/"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::map<std::string, std::set<std::string>> ours, theirs;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind, size, date, time, path;
    ASSERT_TRUE(static_cast<bool>(fields >> kind >> size >> date >> time >> path)) << line;
    ASSERT_EQ(path.compare(0, 6, "sda1:/"), 0) << line;
    const std::string below = path.substr(5);
    const size_t slash = below.rfind('/');
    const std::string at = below.substr(0, slash + 1), name = below.substr(slash + 1);
    ours[at].insert(name + (kind == "d" ? "/" : " " + size));
  }
  DebugfsWalk(partition, "/", theirs);
  ASSERT_EQ(theirs["/docs/"], (std::set<std::string>{"b.txt 3000"}));
  for (const auto& d : theirs) EXPECT_EQ(ours[d.first], d.second) << d.first;

  const TestSupport::RunResult cat = host({"drive-cat", "sda1:/docs/b.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, std::string(3000, 'b'));

  // A volume the kernel cannot mount names the entry and why.
  const TestSupport::RunResult refused = host({"drive-ls", "sdb1:/"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("sdb1:/"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("The drive is not ready."), std::string::npos) << refused.err;

  // Off the media the tree is the drive letters: the disk's volumes.
  unsetenv("CORVANE_PROBE_ROOT");
  const TestSupport::RunResult off = host({"drive-ls"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out.compare(0, 9, "C: fixed\n"), 0) << off.out;

  // Nothing stays mounted, and looking wrote nothing.
  EXPECT_TRUE(WaitFor([&] { return TreeMountsOf(disk) + TreeMountsOf(partition) == 0; }, 15));
  EXPECT_EQ(TestSupport::FileSha256(disk), diskSum);
}
