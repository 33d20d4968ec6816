// The native mount handler on loop devices over images made by the real
// tools: the kernel mount it asks for, the browsing view over it, and the
// unmount when the last reference goes. Where the sandbox refuses loop
// devices or mounts the tests are skipped with the reason.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount/drivetree/native_mount.h"
#include "mount/linux/command_runner.h"
#include "mount/linux/kernel_calls.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/process.h"

namespace {

// The arguments are copied into strings, since the pointers given to mount need not outlive the
// call. A null type or data is stored as an empty string.
struct MountCall {
  std::string source, target, type, data;
  unsigned long flags = 0;
  int result = 0;
};
// The mount entry is a plain function pointer without a context argument, so the recorder reaches
// the running test's vector through this global.
std::vector<MountCall>* g_mounts = nullptr;
int RecordMount(const char* source, const char* target, const char* type, unsigned long flags, const void* data) {
  MountCall call{source, target, type ? type : "", data ? static_cast<const char*>(data) : "", flags, 0};
  // The call goes through the default table and not through Mount::Kernel(), whose entry points at
  // this very function during a test and would recurse without end. The result is kept so that a
  // test can tell a refused mount from a fault in the handler.
  call.result = Mount::DefaultKernelCalls().mount(source, target, type, flags, data);
  g_mounts->push_back(call);
  return call.result;
}

std::vector<std::vector<std::string>>* g_commands = nullptr;
int RecordCommand(const std::vector<std::string>& argv, void*) {
  g_commands->push_back(argv);
  // No program is run; the hook notes the arguments and returns a failure, which the handler under
  // test then has to deal with.
  return -2;
}

bool Exists(const std::string& path) {
  // lstat does not follow links, so a dangling link also counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A loop device over an image, detached at the end.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    const TestSupport::RunResult r = TestSupport::RunProgram({"losetup", "-f", "--show", image});
    // losetup prints the chosen device followed by a line end, which is cut off. On failure the
    // node stays empty; tests check that and skip with the reason.
    if (r.status == 0) node_ = r.out.substr(0, r.out.find('\n'));
    else reason_ = r.err;
  }
  // Detaching is tried only for a device that was obtained. The object has to outlive any mount
  // made from it, so tests declare it before the mountable and the handler.
  ~LoopDevice() {
    if (!node_.empty()) TestSupport::RunProgram({"losetup", "-d", node_});
  }
  const std::string& Node() const { return node_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string node_, reason_;
};

// Walks the tree depth first and returns paths relative to the start, for example "docs",
// "docs/deep", "docs/deep/b.bin". A directory that gives no iterator adds nothing.
std::vector<std::string> ListThroughView(i_dir& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  if (!it) return names;
  // The iterator reports the end of the list as an error, so this loop also stops at a real one. A
  // listing cut short shows up when it is compared with the expected names.
  for (; !it->HasError(); it->Next()) {
    const std::u16string wide = it->GetName();
    // Each UTF-16 unit is narrowed to one char, which is right only for ASCII names like those
    // made here.
    const std::string name(wide.begin(), wide.end());
    names.push_back(prefix + name);
    if (EntryKinds::IsDirectory(it->GetFileType())) {
      std::unique_ptr<ri_dir> child(dir.OpenDirectoryAt(it.get()));
      if (child)
        for (const std::string& n : ListThroughView(*child, prefix + name + "/")) names.push_back(n);
    }
  }
  return names;
}

class NativeMount : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine enters the processors that identify volumes at its start.
    resizer::RegisterProcessors();
    mounts.clear();
    commands.clear();
    g_mounts = &mounts;
    g_commands = &commands;
    // This has to be in place before a handler is made, because the handler's constructor already
    // mounts.
    Mount::Kernel().mount = &RecordMount;
    Mount::SetCommandHook(&RecordCommand, nullptr);
  }
  void TearDown() override {
    Mount::SetCommandHook(nullptr, nullptr);
    // From here on the recorders would write through a null pointer, so no mount or command may be
    // started after this.
    g_mounts = nullptr;
    g_commands = nullptr;
  }

  TestSupport::TempDir tmp;
  Mount::ScopedKernelCalls restore;
  std::vector<MountCall> mounts;
  std::vector<std::vector<std::string>> commands;
};

TEST_F(NativeMount, XfsMountedByNameBrowsedAndUnmountedAtTheLastRelease) {
  // The tree the prototype describes, and the prototype itself.
  const std::string src = tmp / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/docs/deep").c_str(), 0700), 0);
  std::ofstream(src + "/readme") << "top";
  std::ofstream(src + "/docs/a.txt") << "alpha";
  std::ofstream(src + "/docs/deep/b.bin") << std::string(70000, 'b');
  std::ofstream proto(tmp / "proto");
  // After the boot file and the size line comes the tree, with mode, owner and group for each
  // entry. Each "$" closes one directory: first deep, then docs, then the root.
  proto << "/dev/null\n0 0\nd--755 0 0\n"
        << "readme ---644 0 0 " << src << "/readme\n"
        << "docs d--755 0 0\n"
        << "a.txt ---644 0 0 " << src << "/docs/a.txt\n"
        << "deep d--700 0 0\n"
        << "b.bin ---600 0 0 " << src << "/docs/deep/b.bin\n"
        << "$\n$\n$\n";
  // mkfs.xfs reads this file from another process, so the text must have left the stream's buffer
  // by then.
  proto.close();
  const std::string image = tmp / "xfs.img";
  // Recent mkfs.xfs versions refuse very small volumes, hence the size; the file is sparse and
  // takes little room.
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "320M", image}).status, 0);
  const TestSupport::RunResult made = TestSupport::RunProgram({"mkfs.xfs", "-q", "-L", "NATIVE", "-p", tmp / "proto", image});
  ASSERT_EQ(made.status, 0) << made.err;
  LoopDevice loop(image);
  if (loop.Node().empty()) GTEST_SKIP() << "loop devices refused here: " << loop.Reason();

  std::unique_ptr<UnixNativeMount::BlkdevMountable> holder(new UnixNativeMount::BlkdevMountable());
  holder->devicePath = loop.Node();
  UnixNativeMount::MountHandlerImpl* handler = nullptr;
  try {
    handler = new UnixNativeMount::MountHandlerImpl(holder);
  } catch (const Common::Error& e) {
    // A mount call that was made and failed means the environment forbids mounting, so the test is
    // skipped. An exception without such a call is a failure of the handler itself.
    if (!mounts.empty() && mounts.back().result != 0) GTEST_SKIP() << "mounts refused here: " << e.Code();
    FAIL() << "handler failed: " << std::hex << e.Code();
  }
  EXPECT_EQ(holder, nullptr) << "the handler took the mountable";
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].source, loop.Node());
  EXPECT_EQ(mounts[0].type, "xfs");
  EXPECT_EQ(mounts[0].data, "nouuid");
  // The value is MS_NOATIME 0x400, MS_NODIRATIME 0x800, MS_NOEXEC 8 and MS_NODEV 4 added up, the
  // same four options the mount program is given in the swap test.
  EXPECT_EQ(mounts[0].flags, 0xC0Cul);
  EXPECT_TRUE(commands.empty()) << "no program for a kind the kernel mounts by name";
  // This is a copy, so the path can still be checked after the handler is gone.
  const std::string dir = handler->GetMountDirectory();
  EXPECT_EQ(mounts[0].target, dir);
  EXPECT_EQ(dir.rfind("/tmp/.temp_mount_", 0), 0u);
  EXPECT_EQ(handler->GetFileSystemType(), 9u);
  ASSERT_NE(handler->GetVolumeLabel(), nullptr);
  // The test takes a reference of its own; without it the handler would go away with the last view
  // object.
  handler->AddRef();

  std::unique_ptr<rio_dir> root(handler->OpenRoot());
  ASSERT_NE(root, nullptr);
  std::vector<std::string> viewed = ListThroughView(*root, "");
  std::sort(viewed.begin(), viewed.end());
  // find receives a backslash and an n and turns them into a line end itself. %P prints the path
  // without the starting directory, which matches the empty prefix given to ListThroughView. Both
  // lists are sorted because directory order is not defined.
  std::istringstream found(TestSupport::RunProgram({"find", src, "-mindepth", "1", "-printf", "%P\\n"}).out);
  std::vector<std::string> expected;
  for (std::string line; std::getline(found, line);) expected.push_back(line);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(viewed, expected);
  std::unique_ptr<ri_file> file(root->OpenFile(u"/docs/a.txt", false));
  ASSERT_NE(file, nullptr);
  char text[8] = {};
  uint32_t n = 0;
  file->Read(text, sizeof text, n);
  EXPECT_EQ(std::string(text, n), "alpha");

  // A second handler over a mountable already mounted.
  std::unique_ptr<UnixNativeMount::BlkdevMountable> busy(new UnixNativeMount::BlkdevMountable());
  busy->devicePath = loop.Node();
  // The flag is set by hand, so the refusal rests on the mountable's own state and not on what the
  // kernel has mounted.
  busy->mounted = true;
  try {
    UnixNativeMount::MountHandlerImpl second(busy);
    ADD_FAILURE() << "a second handler over a mounted device";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x40010u);
  }
  EXPECT_EQ(busy, nullptr) << "the busy mountable was destroyed";

  // The prober's release leaves it mounted while view objects live.
  root.reset();
  // After this only the open file holds a reference, so the volume must still be mounted. Closing
  // the file drops the last one, which unmounts and removes the directory; the handler must not be
  // touched after that.
  handler->Release();
  EXPECT_NE(TestSupport::RunProgram({"findmnt", "-n", dir}).out, "");
  file.reset();
  EXPECT_EQ(TestSupport::RunProgram({"findmnt", "-n", dir}).out, "");
  EXPECT_FALSE(Exists(dir));
}

// The kernel table has no name for swap, so the handler turns to the mount program instead of
// calling mount itself. The hook reports failure, and the handler must throw and leave no
// directory behind.
TEST_F(NativeMount, SwapGoesToTheMountProgramAndFailsCleanly) {
  const std::string image = tmp / "swap.img";
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "8M", image}).status, 0);
  ASSERT_EQ(TestSupport::RunProgram({"mkswap", image}).status, 0);
  LoopDevice loop(image);
  if (loop.Node().empty()) GTEST_SKIP() << "loop devices refused here: " << loop.Reason();
  std::unique_ptr<UnixNativeMount::BlkdevMountable> holder(new UnixNativeMount::BlkdevMountable());
  holder->devicePath = loop.Node();
  try {
    UnixNativeMount::MountHandlerImpl handler(holder);
    ADD_FAILURE() << "swap mounted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x4000Eu);
  }
  EXPECT_TRUE(mounts.empty());
  ASSERT_EQ(commands.size(), 1u);
  const std::vector<std::string>& argv = commands[0];
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], "/bin/mount");
  EXPECT_EQ(argv[1], "-o");
  EXPECT_EQ(argv[2], "noatime,nodiratime,noexec,nodev");
  EXPECT_EQ(argv[3], loop.Node());
  EXPECT_EQ(argv[4].rfind("/tmp/.temp_mount_", 0), 0u);
  EXPECT_FALSE(Exists(argv[4])) << "the mount directory is removed";
}

// Stands in for a kernel that denies the mount: the call is recorded with result -1, and errno is
// set as it would be for a process without the privilege.
int RefuseMount(const char* source, const char* target, const char* type, unsigned long flags, const void* data) {
  g_mounts->push_back({source, target, type ? type : "", data ? static_cast<const char*>(data) : "", flags, -1});
  errno = EPERM;
  return -1;
}

TEST_F(NativeMount, RefusedKernelMountAndUnmountOfWhatIsNotMounted) {
  const std::string image = tmp / "ext2.img";
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "8M", image}).status, 0);
  ASSERT_EQ(TestSupport::RunProgram({"mkfs.ext2", "-q", "-F", image}).status, 0);
  LoopDevice loop(image);
  if (loop.Node().empty()) GTEST_SKIP() << "loop devices refused here: " << loop.Reason();
  // This replaces the recorder installed in SetUp, so nothing is really mounted in this test.
  Mount::Kernel().mount = &RefuseMount;
  std::unique_ptr<UnixNativeMount::BlkdevMountable> holder(new UnixNativeMount::BlkdevMountable());
  holder->devicePath = loop.Node();
  try {
    UnixNativeMount::MountHandlerImpl handler(holder);
    ADD_FAILURE() << "mounted with the kernel refusing";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x4000Eu);
  }
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].type, "ext2");
  EXPECT_EQ(mounts[0].data, "");
  EXPECT_TRUE(commands.empty()) << "no second attempt through the mount program";
  EXPECT_FALSE(Exists(mounts[0].target));

  // Probing reads the kind; unmounting what is not mounted changes nothing.
  UnixNativeMount::BlkdevMountable idle;
  idle.devicePath = loop.Node();
  idle.Probe();
  // 6 is the number for which the kernel name is "ext2", the same kind the refused mount above
  // asked for.
  EXPECT_EQ(idle.information.FSType, 6u);
  try {
    idle.Unmount();
    ADD_FAILURE() << "unmounted what was not mounted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x4001Cu);
  }
  // The failed Unmount must keep what Probe has read and must not alter the mounted state.
  EXPECT_TRUE(idle.informationRead);
  EXPECT_FALSE(idle.mounted);
  UnixNativeMount::BlkdevMountable nameless;
  try {
    nameless.Probe();
    ADD_FAILURE() << "probed without a device";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x4001Fu);
  }
  UnixNativeMount::BlkdevMountable plainFile;
  plainFile.devicePath = image;
  try {
    plainFile.Probe();
    ADD_FAILURE() << "a regular file taken for a block device";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x40007u);
  }
}

TEST(DiskFromUnixBlkdev, OperationsAndShortTransfers) {
  TestSupport::TempDir dir;
  const std::string file = dir / "sectors";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(4 * 512, 'x');
  }
  struct Case {
    const char* name;
    bool readOnly;
    Fdisk::DiskOp op;
    uint64_t first, count;
    uint32_t code;
  };
  // The file has sectors 0 to 3. Reading two from sector 1 fits; reading two from sector 3 would
  // need sector 4, so the transfer is short and gives 0x40001. Writing and flushing are refused on
  // a read-only disk, even a flush that has nothing to do.
  const Case cases[] = {
      {"read", true, Fdisk::DiskOp::Read, 1, 2, 0},
      {"read past the end is short", true, Fdisk::DiskOp::Read, 3, 2, 0x40001},
      {"write read-only", true, Fdisk::DiskOp::Write, 0, 1, 0x4000C},
      {"flush read-only", true, Fdisk::DiskOp::Flush, 0, 0, 0x4000C},
      {"flush writable", false, Fdisk::DiskOp::Flush, 0, 0, 0},
      {"write", false, Fdisk::DiskOp::Write, 2, 1, 0},
      {"release", false, Fdisk::DiskOp::Release, 0, 0, 0x4000E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = open(file.c_str(), c.readOnly ? O_RDONLY : O_RDWR);
    ASSERT_GE(fd, 0);
    Mount::DiskFromUnixBlkdev disk(fd, 512, 3, c.readOnly);
    EXPECT_EQ(disk.GetMaxLocus()->sector, 63);
    EXPECT_EQ(disk.GetMaxLocus()->head, 15);
    // The extra byte keeps the buffer from being empty when count is 0. The fill 'w' differs from
    // the file's 'x', so a read that delivers nothing is noticed.
    std::vector<uint8_t> buffer(c.count * 512 + 1, 'w');
    EXPECT_EQ(disk.IoOp(c.op, c.first, buffer.data(), c.count).Code(), c.code);
    if (c.op == Fdisk::DiskOp::Read && c.code == 0) EXPECT_EQ(buffer[0], 'x');
  }
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the writable case wrote, to sector 2, which is bytes 1024 to 1535. The size is still
  // 2048, so no operation made the file longer.
  EXPECT_EQ(all.substr(2 * 512, 512), std::string(512, 'w'));
  EXPECT_EQ(all.size(), 4u * 512);
}

}  // namespace
