// The optical drive over a recording kernel-call table: the order of the
// kernel mounts it tries, the packet device and its setup program as
// argument vectors, the drivers as the last way, a disc change under a
// kernel mount, the one mount folder of the handler's life, and a disc
// whose link leads out of its mount folder.
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mount/drivetree/optical_handler.h"
#include "mount/linux/command_runner.h"
#include "tests/mount/drivetree/removable_rig.h"

namespace OpticalHandlerTest {

using namespace RemovableRig;
using Optical = LinuxMountManager::CDROMHandler;

// Checks which kernel mounts, helper programs and drivers an optical drive handler uses, by
// swapping the table of kernel calls for functions that note each call as a line of text. The
// fixture points one global recorder at its own member, installs the functions and a command hook,
// and gives the handler an image file in place of the drive. A test scripts the recorder's
// answers, calls the handler, then compares the noted lines and the mount state. The recorder must
// be set while a handler lives, since destroying one can unmount and remove its folder through the
// same functions.
constexpr char kDrive[] = "/dev/hdc";

// One test's script and log together: the answer fields decide what the replaced calls return, and
// calls collects what the handler asked for, in order.
struct Recorder {
  // One line per call, words joined by spaces, so a whole sequence is compared as a vector of
  // strings.
  std::vector<std::string> calls;
  // errno of a mount (0 succeeds) by source and type.
  std::function<int(const std::string& source, const std::string& type)> mountAnswer;
  std::vector<int> umountAnswers;  // errno of each unmount in turn (then 0)
  std::string image;               // what the drive's node opens
  std::string folder;              // the mount folder mkdtemp makes
  // Stands in for what a program would have done, such as making the packet device, since
  // RecordRun starts nothing.
  std::function<void(const std::vector<std::string>&)> onRun;
  // How many more media-change queries answer yes; each one uses up a count.
  int mediaChanges = 0;
};
// The replaced kernel calls are plain function pointers with no context argument, so they reach
// the running test's recorder through this global.
Recorder* g_recorder = nullptr;

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Mounts nothing: it notes the request and returns what mountAnswer says, as mount does, with -1
// and errno on failure. The flags are written in hex, so a read-only try ends in 8001 and a
// read-write one in 8000. With no mountAnswer set, every mount fails with ENODEV.
int RecordMount(const char* source, const char* target, const char* type, unsigned long flags, const void* data) {
  Recorder& r = *g_recorder;
  char text[16];
  std::snprintf(text, sizeof text, "%lX", flags);
  // The temporary folder's path differs from run to run, so it is written as DIR and the expected
  // lines can be constants.
  r.calls.push_back(Join({"mount", source, target == r.folder ? "DIR" : target, type, text,
                          static_cast<const char*>(data)}));
  const int err = r.mountAnswer ? r.mountAnswer(source, type) : ENODEV;
  return err ? (errno = err, -1) : 0;
}
int RecordUmount2(const char* target, int flags) {
  Recorder& r = *g_recorder;
  r.calls.push_back(Join({"umount2", target == r.folder ? "DIR" : target, std::to_string(flags)}));
  if (r.umountAnswers.empty()) return 0;
  const int err = r.umountAnswers.front();
  // Each answer serves one unmount: with {EBUSY} the first fails and the second, finding the list
  // empty, succeeds.
  r.umountAnswers.erase(r.umountAnswers.begin());
  return err ? (errno = err, -1) : 0;
}
// Notes the pattern but hands back the folder the fixture chose, so a test knows the path
// beforehand. The result points into a static string and holds until the next call. The result of
// mkdir is ignored, which lets a test fill the folder first: an existing one is kept with its
// contents.
char* RecordMkdtemp(char* pattern) {
  Recorder& r = *g_recorder;
  r.calls.push_back(std::string("mkdtemp ") + pattern);
  static std::string made;
  made = r.folder;
  mkdir(made.c_str(), 0700);
  return &made[0];
}
int RecordOpen(const char* path, int flags, mode_t mode) {
  Recorder& r = *g_recorder;
  const std::string p = path;
  // The loop nodes become /dev/null, which gives a real descriptor without needing loop devices or
  // root. The 7 has to agree with the free number RecordIoctl returns.
  if (p == "/dev/loop-control" || p == "/dev/loop7") {
    r.calls.push_back("open " + p);
    return Mount::DefaultKernelCalls().open("/dev/null", O_RDONLY, 0);
  }
  // Opening the drive opens the test's image, so drivers that read the node see the image's bytes.
  // Other paths open as they are.
  return Mount::DefaultKernelCalls().open(p == kDrive ? r.image.c_str() : path, flags, mode);
}
int RecordIoctl(int fd, unsigned long request, void* argument) {
  Recorder& r = *g_recorder;
  if (request == CDROM_MEDIA_CHANGED) {
    // The comma expression counts down and then answers 1: with mediaChanges at 1, the first query
    // reports a change and the next one none.
    if (r.mediaChanges > 0) return --r.mediaChanges, 1;
    return 0;
  }
  if (request == LOOP_CTL_GET_FREE) return 7;
  if (request == LOOP_SET_FD) {
    r.calls.push_back("loop set fd");
    return 0;
  }
  if (request == LOOP_SET_STATUS64) {
    const auto* info = static_cast<const struct loop_info64*>(argument);
    r.calls.push_back(std::string("loop status") + ((info->lo_flags & LO_FLAGS_AUTOCLEAR) ? " autoclear" : "") +
                      ((info->lo_flags & LO_FLAGS_READ_ONLY) ? " read-only" : ""));
    return 0;
  }
  if (request == CDROM_CLEAR_OPTIONS) {
    // The argument of this request is a number carried in the pointer, so it is printed and never
    // dereferenced.
    r.calls.push_back("clear options " + std::to_string(reinterpret_cast<uintptr_t>(argument)));
    return 0;
  }
  return Mount::DefaultKernelCalls().ioctl(fd, request, argument);
}
int RecordRmdir(const char* path) {
  g_recorder->calls.push_back(std::string("rmdir ") + (path == g_recorder->folder ? "DIR" : path));
  // Unlike the mounts, the removal really happens, so the folder does not outlast the handler when
  // it is empty.
  return Mount::DefaultKernelCalls().rmdir(path);
}
// Reports success without starting the program; any effect the test needs comes from onRun.
int RecordRun(const std::vector<std::string>& argv, void*) {
  g_recorder->calls.push_back("run " + Join(argv));
  if (g_recorder->onRun) g_recorder->onRun(argv);
  return 0;
}

// The handler must be gone before TearDown clears g_recorder, because its destructor calls
// RecordUmount2 and RecordRmdir. The tests hold it in a local variable for that reason.
class OpticalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDrivers();
    recorder_.image = dir_ / "disc.img";
    recorder_.folder = dir_ / "cd_mounted";
    // 4 MiB of zeros, so a test that wants a readable disc has to write a file system into it.
    Media::Must(RunProgram({"truncate", "-s", "4M", recorder_.image}), "truncate");
    program_ = dir_ / "pktsetup";
    Media::Must(RunProgram({"sh", "-c", "printf '#!/bin/sh\\n' > \"$1\" && chmod 755 \"$1\"", "sh", program_}),
                "program");
    mkdir((dir_ / "pktcdvd").c_str(), 0700);
    LinuxMountManager::SetPacketPaths(program_, dir_ / "pktcdvd/");
    // Set before the functions are installed, as each of them dereferences it.
    g_recorder = &recorder_;
    Mount::KernelCalls& k = Mount::Kernel();
    k.mount = &RecordMount;
    k.umount2 = &RecordUmount2;
    k.mkdtemp = &RecordMkdtemp;
    k.open = &RecordOpen;
    k.ioctl = &RecordIoctl;
    k.rmdir = &RecordRmdir;
    Mount::SetCommandHook(&RecordRun, nullptr);
  }
  void TearDown() override {
    Mount::SetCommandHook(nullptr, nullptr);
    LinuxMountManager::SetPacketPaths("/bin/pktsetup", "/dev/pktcdvd/");
    g_recorder = nullptr;
  }
  // The name is the drive's path with its slashes turned to underscores: /dev/hdc gives _dev_hdc,
  // the same word the setup program is passed.
  std::string PacketDevice() const { return dir_ / "pktcdvd/_dev_hdc"; }
  void MakePacketDevice() const { Media::Must(RunProgram({"touch", PacketDevice()}), "touch"); }
  // The rest of the record stays zero. The device field carries the "-dev=" prefix before the
  // path, here "-dev=/dev/hdc".
  static Mount::OpticalDriveRecord Record(uint32_t kind) {
    Mount::OpticalDriveRecord record{};
    record.kind = kind;
    std::snprintf(record.device, sizeof record.device, "-dev=%s", kDrive);
    return record;
  }
  // The calls of the kernel and of programs, without the tray's.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const std::string& c : recorder_.calls)
      if (c.rfind("clear options", 0) != 0) out.push_back(c);
    return out;
  }
  std::string Packet(const std::string& rest) const { return PacketDevice() + rest; }

  TestSupport::TempDir dir_{"corvane-optical"};
  Mount::ScopedKernelCalls kernel_;
  Recorder recorder_;
  std::string program_;
};

TEST_F(OpticalTest, TheKernelMountsAreTriedInOrder) {
  struct Row {
    const char* name;
    uint32_t kind;
    bool packetDevice;
    bool programMakesPacket;
    std::function<int(const std::string&, const std::string&)> answer;
    std::vector<std::string> calls;  // "PKT" stands for the packet device
    uint32_t state;
  };
  const Row rows[] = {
      {"a data CD: udf fails, iso9660 read-only", 133, false, false,
       [](const std::string&, const std::string& type) { return type == "iso9660" ? 0 : EINVAL; },
       {"mkdtemp /mnt/cd_XXXXXX", "run PROG _dev_hdc /dev/hdc", "mount /dev/hdc DIR udf C0ED8001 utf8,session=0",
        "mount /dev/hdc DIR iso9660 C0ED8001 utf8"},
       1},
      {"an existing packet device: udf read-write on it, no setup", 134, true, false,
       [](const std::string&, const std::string&) { return 0; },
       {"mkdtemp /mnt/cd_XXXXXX", "mount PKT DIR udf C0ED8000 utf8,session=0"},
       1},
      {"the setup program makes the packet device", 134, false, true,
       [](const std::string&, const std::string&) { return 0; },
       {"mkdtemp /mnt/cd_XXXXXX", "run PROG _dev_hdc /dev/hdc", "mount PKT DIR udf C0ED8000 utf8,session=0"},
       1},
      {"the packet mount fails: the device goes before the read-only tries", 134, true, false,
       [](const std::string& source, const std::string& type) {
         if (source == "/dev/hdc" && type == "udf") return 0;
         return EIO;
       },
       {"mkdtemp /mnt/cd_XXXXXX", "mount PKT DIR udf C0ED8000 utf8,session=0", "run PROG -d _dev_hdc",
        "mount /dev/hdc DIR udf C0ED8001 utf8,session=0"},
       1},
      {"nothing the kernel takes: the drivers", 133, false, false,
       [](const std::string&, const std::string&) { return EINVAL; },
       {"mkdtemp /mnt/cd_XXXXXX", "run PROG _dev_hdc /dev/hdc", "mount /dev/hdc DIR udf C0ED8001 utf8,session=0",
        "mount /dev/hdc DIR iso9660 C0ED8001 utf8"},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder_.calls.clear();
    // RecordRun deletes nothing, even for the -d command, so a packet device left by the row
    // before would change this row's first step.
    unlink(PacketDevice().c_str());
    if (row.packetDevice) MakePacketDevice();
    recorder_.mountAnswer = row.answer;
    recorder_.onRun = [&](const std::vector<std::string>& argv) {
      // The setup command has three words: program, _dev_hdc and /dev/hdc. The removal with -d has
      // three as well, so the flag belongs to a row that expects no removal before its check.
      if (row.programMakesPacket && argv.size() == 3) MakePacketDevice();
    };
    {
      auto handler = std::make_shared<Optical>(kDrive, Record(row.kind));
      rio_dir* opened = nullptr;
      // The result is left unchecked because the last row falls through to the drivers over an
      // image of zeros; the rows judge the state and the calls.
      handler->OpenDirectory(u"/", opened);
      delete opened;
      EXPECT_EQ(handler->MountState(), row.state);
      EXPECT_EQ(handler->GetDriveKind(), 133u) << "a rewritable drive too";
      std::vector<std::string> want;
      for (std::string c : row.calls) {
        // The search restarts at the front after each replacement, so it ends only because the
        // inserted path does not contain the token itself.
        for (size_t at; (at = c.find("PKT")) != std::string::npos;) c.replace(at, 3, PacketDevice());
        for (size_t at; (at = c.find("PROG")) != std::string::npos;) c.replace(at, 4, program_);
        want.push_back(c);
      }
      EXPECT_EQ(Calls(), want);
    }
    rmdir(recorder_.folder.c_str());
  }
}

TEST_F(OpticalTest, AnImageFileIsMountedThroughALoopDeviceOfItsOwn) {
  recorder_.mountAnswer = [](const std::string&, const std::string& type) { return type == "iso9660" ? 0 : EINVAL; };
  // Kind 134 makes a drive try the packet device first, so the absence of that step here comes
  // from the path being an image file.
  auto handler = std::make_shared<Optical>(recorder_.image, Record(134));
  rio_dir* opened = nullptr;
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  delete opened;
  EXPECT_EQ(handler->MountState(), 1u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"mkdtemp /mnt/cd_XXXXXX", "open /dev/loop-control", "open /dev/loop7",
                                               "loop set fd", "loop status autoclear read-only",
                                               "mount /dev/loop7 DIR udf C0ED8001 utf8,session=0",
                                               "mount /dev/loop7 DIR iso9660 C0ED8001 utf8"}))
      << "read-only, and no packet device for an image";
}

TEST_F(OpticalTest, ADiscNoKernelMountTakesIsServedByTheDrivers) {
  Media media(dir_.Path());
  media.Fat(recorder_.image, 0, 8192, "ONDISC.TXT", "through the drivers");
  recorder_.mountAnswer = [](const std::string&, const std::string&) { return EINVAL; };
  auto handler = std::make_shared<Optical>(kDrive, Record(133));
  rio_dir* opened = nullptr;
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  std::unique_ptr<rio_dir> root(opened);
  EXPECT_EQ(handler->MountState(), 2u);
  EXPECT_EQ(Names(*root), std::set<std::string>{"ONDISC.TXT"});
  // A flush closes the node: the next opening sees a change and starts over.
  root.reset();
  handler->Flush();
  recorder_.calls.clear();
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  delete opened;
  // The first call is the setup program and not mkdtemp, since the handler keeps the folder it
  // made at the first opening.
  EXPECT_EQ(Calls().front(), "run " + program_ + " _dev_hdc /dev/hdc") << "mounted again from the start";
}

TEST_F(OpticalTest, ADiscChangeUnderAKernelMountDetachesIt) {
  recorder_.mountAnswer = [](const std::string&, const std::string& type) { return type == "iso9660" ? 0 : EINVAL; };
  auto handler = std::make_shared<Optical>(kDrive, Record(133));
  rio_dir* opened = nullptr;
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  delete opened;
  ASSERT_EQ(handler->MountState(), 1u);
  const std::string folder = handler->MountDirectory();

  // A busy unmount answers 0x4001C and is tried again on the next call.
  recorder_.calls.clear();
  recorder_.mediaChanges = 1;
  // One change and one busy answer: the first opening uses up both, so the second unmounts because
  // state 3 was kept, not because another change is reported.
  recorder_.umountAnswers = {EBUSY};
  EXPECT_EQ(handler->OpenDirectory(u"/", opened).Code(), 0x4001Cu);
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(handler->MountState(), 3u);
  EXPECT_EQ(Calls(), std::vector<std::string>{"umount2 DIR 3"});

  recorder_.calls.clear();
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  delete opened;
  EXPECT_EQ(handler->MountState(), 1u);
  const std::vector<std::string> calls = Calls();
  // Stops the test before front and back would be called on an empty vector.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), "umount2 DIR 3") << "forced and detached";
  EXPECT_EQ(calls.back(), "mount /dev/hdc DIR iso9660 C0ED8001 utf8");
  EXPECT_EQ(handler->MountDirectory(), folder) << "one folder for the handler's life";
  int made = 0;
  for (const std::string& c : recorder_.calls) made += c.rfind("mkdtemp", 0) == 0;
  EXPECT_EQ(made, 0) << "no second folder";

  recorder_.calls.clear();
  handler.reset();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"umount2 DIR 3", "rmdir DIR"}));
}

TEST_F(OpticalTest, ADiscsLinkOutOfItsFolderLeadsNowhere) {
  const std::string outside = dir_ / "outside";
  mkdir(outside.c_str(), 0700);
  const std::string canary = outside + "/canary.txt";
  Media::Must(RunProgram({"sh", "-c", "printf keep > \"$1\"", "sh", canary}), "canary");
  const std::string before = TestSupport::FileSha256(canary);
  // The "disc" is the mount folder itself, with a link to a folder of the
  // host.
  mkdir(recorder_.folder.c_str(), 0700);
  // RecordMkdtemp keeps this folder, and no mount covers it, so the handler sees the link as if it
  // were on the disc.
  ASSERT_EQ(symlink(outside.c_str(), (recorder_.folder + "/etc").c_str()), 0);
  recorder_.mountAnswer = [](const std::string&, const std::string& type) { return type == "iso9660" ? 0 : EINVAL; };
  auto handler = std::make_shared<Optical>(kDrive, Record(133));
  rio_dir* opened = nullptr;
  ASSERT_FALSE(handler->OpenDirectory(u"/", opened).Failed());
  std::unique_ptr<rio_dir> root(opened);
  ASSERT_TRUE(root);
  // The result does not matter; the canary's hash at the end tells whether the deletion went
  // through the link.
  root->DeleteFile(u"etc/canary.txt");
  std::unique_ptr<ri_file> through(root->OpenFile(u"etc/canary.txt", false));
  EXPECT_EQ(through, nullptr);
  std::unique_ptr<rio_dir> linked(root->OpenDirectory(u"etc"));
  // Both refusing the link and opening it as an empty folder pass; listing canary.txt does not.
  if (linked) {
    EXPECT_TRUE(Names(*linked).empty()) << "the link reached the host's folder";
  }
  rio_dir* direct = nullptr;
  // The same link again, this time resolved by the handler from a full path and not from an opened
  // root.
  handler->OpenDirectory(u"/etc", direct);
  std::unique_ptr<rio_dir> viaPath(direct);
  if (viaPath) {
    EXPECT_TRUE(Names(*viaPath).empty());
  }
  EXPECT_EQ(TestSupport::FileSha256(canary), before);
}

}  // namespace OpticalHandlerTest
