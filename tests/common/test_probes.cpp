/*
 * Tests guarded closing, the boot-media and appliance probes, device lookup for a directory, and
 * the reboot and power-off calls. Close policy and probe answers are fixed once per process, so
 * those cases run in death-test children that report through their exit code. The parent sets the
 * environment or the child builds a fake root, and this has to happen before the first probe call.
 * Device lookups run against fake hooks that log their calls in one global, which is replaced
 * before each scenario. The power tests start a recording program and read back what it wrote.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/probes.h"
#include "common/safe_close.h"
#include "tests/support/power_control.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

using TestSupport::TempDir;

// Creates the parent directories as needed and replaces earlier content. The stream is a
// temporary, so it is flushed and closed before the function returns.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// A file that cannot be opened reads as an empty string, so a missing record fails a comparison
// with expected text instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using TestSupport::EnvGuard;

}  // namespace

// ---------------------------------------------------------------------------
// Guarded close. The policy is read when the process starts, so every case
// runs in a freshly started child with the variable set.

namespace {

// A descriptor number that is certainly not open.
int ClosedDescriptor() {
  // The number was valid a moment ago and stays unused until the process opens something else, so
  // callers pass it on at once.
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

void BadCloseReturns() {
  // Cleared first, so that an EBADF seen afterwards must come from the close under test.
  errno = 0;
  const int result = Common::SafeClose(ClosedDescriptor());
  std::_Exit(result == -1 && errno == EBADF ? 0 : 1);
}

void CloseTwice() {
  const int fd = open("/dev/null", O_RDONLY);
  // Exit code 2 keeps a failing first close apart from the outcome under test. The exit with 0
  // below is reached only if the second close returns.
  if (Common::SafeClose(fd) != 0) std::_Exit(2);
  Common::SafeClose(fd);
  std::_Exit(0);
}

void BadFcloseReturns() {
  FILE* f = std::fopen("/dev/null", "r");
  // The stream still holds the number of the closed descriptor, so closing the stream fails and
  // gives EOF when the policy lets it return.
  close(fileno(f));  // pulled from under the stream
  const int result = Common::SafeFclose(f);
  std::_Exit(result == EOF ? 0 : 1);
}

void DisabledCheckReturns() {
  // Has to come before both bad closes. With the variable unset they would abort, as the tests for
  // the unset case show.
  Common::DisableCloseCheck();
  errno = 0;
  const int result = Common::SafeClose(ClosedDescriptor());
  FILE* f = std::fopen("/dev/null", "r");
  close(fileno(f));
  const int fresult = Common::SafeFclose(f);
  std::_Exit(result == -1 && errno == EBADF && fresult == EOF ? 0 : 1);
}

void GoodClosesReturnZero() {
  const int fd = open("/dev/null", O_RDONLY);
  FILE* f = std::fopen("/dev/null", "r");
  std::_Exit(Common::SafeClose(fd) == 0 && Common::SafeFclose(f) == 0 ? 0 : 1);
}

}  // namespace

TEST(SafeClose, PolicyFromTheEnvironment) {
  // This style starts the test binary afresh for each death test, so the child reads the variable
  // as the parent has set it by then. A plain fork would inherit the policy the parent read at its
  // own start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EnvGuard keep("QUORVEL_SAFE_CLOSE");
  const auto exited = ::testing::ExitedWithCode(0);
  const auto aborted = ::testing::KilledBySignal(SIGABRT);
  const auto trapped = ::testing::KilledBySignal(SIGTRAP);

  // With no variable the strict policy applies. This differs from a variable that is set but
  // empty, tested at the end.
  unsetenv("QUORVEL_SAFE_CLOSE");
  EXPECT_EXIT(CloseTwice(), aborted, "") << "unset: the second close aborts";
  EXPECT_EXIT(BadFcloseReturns(), aborted, "");
  EXPECT_EXIT(DisabledCheckReturns(), exited, "") << "the check is off";
  EXPECT_EXIT(GoodClosesReturnZero(), exited, "");

  // The value contains both words, so the signal tells which one is looked for first: SIGTRAP for
  // "break", SIGABRT for "abort".
  setenv("QUORVEL_SAFE_CLOSE", "abort_on_break", 1);
  EXPECT_EXIT(BadCloseReturns(), trapped, "") << "\"break\" wins over \"abort\"";
  // The word is found inside a longer value, so the setting need not be exactly "abort".
  setenv("QUORVEL_SAFE_CLOSE", "please-abort", 1);
  EXPECT_EXIT(BadCloseReturns(), aborted, "");
  EXPECT_EXIT(DisabledCheckReturns(), exited, "");
  setenv("QUORVEL_SAFE_CLOSE", "ignore", 1);
  EXPECT_EXIT(BadCloseReturns(), exited, "") << "neither word: the close only returns -1";
  EXPECT_EXIT(BadFcloseReturns(), exited, "");
  setenv("QUORVEL_SAFE_CLOSE", "", 1);
  EXPECT_EXIT(BadCloseReturns(), exited, "") << "set but empty is neither word";
}

// ---------------------------------------------------------------------------
// Boot-media and appliance probes, against a fake root. Each probe answers
// from its first call on, so each case runs in a child of its own.

namespace {

// One fake root and the answer expected for it. The rows are filled by position, so a new field
// has to be added to each row at the same place.
struct MediaCase {
  const char* what;
  // When false the file is not created and cmdlineText is ignored. An empty text is therefore not
  // the same case as a missing file.
  bool cmdline;              // proc/cmdline exists
  const char* cmdlineText;
  const char* quorvel;       // "link", "file", "hardlink", "other-link", "dangling", nullptr
  bool busybox;
  bool forWindows;
  const char* forLinux;      // "file", "dir", nullptr
  bool expected;
};

// Lays out the root before any probe runs. busybox must be written before bin/quorvel, because the
// hard link needs an existing target.
void BuildMediaRoot(const std::string& root, const MediaCase& c) {
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/etc");
  if (c.cmdline) WriteFile(root + "/proc/cmdline", std::string(c.cmdlineText) + "\n");
  if (c.busybox) WriteFile(root + "/bin/busybox", "#!busybox\n");
  WriteFile(root + "/bin/other", "#!other\n");
  const std::string quorvel = root + "/bin/quorvel";
  if (c.quorvel != nullptr) {
    const std::string kind = c.quorvel;
    // The target is relative, so it resolves inside the fake bin directory. "link" and "dangling"
    // make the same symlink, and the busybox flag decides whether it leads anywhere.
    if (kind == "link" || kind == "dangling") fs::create_symlink("busybox", quorvel);
    if (kind == "other-link") fs::create_symlink("other", quorvel);
    // The content equals that of busybox, so a probe that compared contents instead of checking
    // for a link would wrongly accept this file.
    if (kind == "file") WriteFile(quorvel, "#!busybox\n");
    if (kind == "hardlink") fs::create_hard_link(root + "/bin/busybox", quorvel);
  }
  if (c.forWindows) WriteFile(root + "/etc/media_for_windows", "");
  if (c.forLinux != nullptr) {
    if (std::string(c.forLinux) == "file") WriteFile(root + "/etc/media_for_linux", "");
    else fs::create_directories(root + "/etc/media_for_linux");
  }
}

// Runs in a child and reports by exit code: 1 when both calls say true, 0 when both say false, 3
// when the second answer differs from the first.
void ProbeMedia(const MediaCase& c, const char* rootSuffix) {
  int answer = 2;
  {
    // The inner scope ends the life of the directory object before _Exit, which runs no
    // destructors.
    TempDir dir;
    BuildMediaRoot(dir.Path(), c);
    // Must precede the first probe call, since that call settles the answer for the rest of the
    // process.
    setenv("CORVANE_PROBE_ROOT", (dir.Path() + rootSuffix).c_str(), 1);
    const bool first = Common::IsMediaForLinux();
    // Later changes are not seen: the first answer is kept.
    WriteFile(dir.Path() + "/etc/media_for_windows", "");
    // For a root that gave true, the new Windows marker would make a fresh look say false, as the
    // "both markers" row shows. Exit code 1 therefore proves that the first answer was kept.
    answer = (first && Common::IsMediaForLinux()) ? 1 : (!first && !Common::IsMediaForLinux() ? 0 : 3);
  }
  std::_Exit(answer);
}

}  // namespace

TEST(EnvironmentProbes, MediaForLinux) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EnvGuard keep("CORVANE_PROBE_ROOT");
  // The first two rows are the positive ones: a kernel command line exists, bin/quorvel is a
  // symlink to busybox, no Windows marker is present, and the Linux marker is either a regular
  // file or a word on the command line. The other rows break one of these conditions at a time,
  // mostly with the Linux marker present, so that the broken condition alone explains the false.
  const MediaCase cases[] = {
      {"media with media_for_linux", true, "quiet", "link", true, false, "file", true},
      {"media, kernel command line only", true, "quiet media_for_linux=1", "link", true, false, nullptr, true},
      {"media, no marker at all", true, "quiet", "link", true, false, nullptr, false},
      {"both markers", true, "media_for_linux", "link", true, true, "file", false},
      {"windows marker only", true, "media_for_linux", "link", true, true, nullptr, false},
      {"marker is a directory", true, "quiet", "link", true, false, "dir", false},
      {"no kernel command line", false, "", "link", true, false, "file", false},
      {"quorvel is a plain file", true, "media_for_linux", "file", true, false, "file", false},
      {"quorvel is a hard link", true, "media_for_linux", "hardlink", true, false, "file", false},
      {"quorvel links elsewhere", true, "media_for_linux", "other-link", true, false, "file", false},
      {"quorvel dangles", true, "media_for_linux", "dangling", false, false, "file", false},
      {"no quorvel", true, "media_for_linux", nullptr, true, false, "file", false},
  };
  for (const MediaCase& c : cases) {
    // The child's code is 1 or 0 for a steady answer, so an answer that changed (3) fails
    // whichever result the row expects.
    EXPECT_EXIT(ProbeMedia(c, ""), ::testing::ExitedWithCode(c.expected ? 1 : 0), "") << c.what;
  }
  EXPECT_EXIT(ProbeMedia(cases[0], "///"), ::testing::ExitedWithCode(1), "")
      << "trailing slashes of the root";
}

TEST(EnvironmentProbes, RelativeProbeRootIsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EnvGuard keep("CORVANE_PROBE_ROOT");
  // The child returns 0 on agreement, 1 on a wrong answer, 8 if it cannot go back to "/" and 9 if
  // it cannot enter the directory. It leaves the directory before the directory object is
  // destroyed.
  EXPECT_EXIT(
      {
        int answer = 9;
        {
          TempDir dir;
          WriteFile(dir.Path() + "/etc/esx_appliance.conf", "");
          if (chdir(dir.Path().c_str()) == 0) {
            setenv("CORVANE_PROBE_ROOT", ".", 1);
            // The real /etc/esx_appliance.conf decides, not the one under ".".
            const bool real = access("/etc/esx_appliance.conf", F_OK) == 0;
            // The file does exist under ".", so on a machine without the real one a probe that
            // accepted the relative root would answer true and give 1.
            answer = Common::IsEsxAppliance() == real ? 0 : 1;
          }
          if (chdir("/") != 0) answer = 8;
        }
        std::_Exit(answer);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EnvironmentProbes, EsxAppliance) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EnvGuard keep("CORVANE_PROBE_ROOT");
  for (bool present : {true, false}) {
    // The child flips the file's state after the first call, removing or creating it. Both
    // directions are covered, and a second answer that follows the change ends with 3.
    EXPECT_EXIT(
        {
          int answer;
          {
            TempDir dir;
            fs::create_directories(dir.Path() + "/etc");
            if (present) WriteFile(dir.Path() + "/etc/esx_appliance.conf", "");
            setenv("CORVANE_PROBE_ROOT", dir.Path().c_str(), 1);
            const bool first = Common::IsEsxAppliance();
            if (present) unlink((dir.Path() + "/etc/esx_appliance.conf").c_str());
            else WriteFile(dir.Path() + "/etc/esx_appliance.conf", "");
            answer = first == Common::IsEsxAppliance() ? (first ? 1 : 0) : 3;
          }
          std::_Exit(answer);
        },
        ::testing::ExitedWithCode(present ? 1 : 0), "")
        << (present ? "present" : "absent");
  }
}

// ---------------------------------------------------------------------------
// Device identity and NDAS devices behind a directory, through fake hooks

namespace {

// A directory object answering "GSYP" with fixed numbers, or failing.
class FakeDirectory : public file_object {
 public:
  // Numbers written into the request on success. Callers see them through the hooks, which receive
  // either the device or the major and minor pair.
  uint32_t device = 0, major = 0, minor = 0;
  bool fail = false;
  // Counts requests even when they are refused, so a test can tell whether the directory was asked
  // at all.
  int calls = 0;
  bool sawCleanRequest = false;

  void Control(void* request) override {
    ++calls;
    // An error that is already recorded stays in place and the request is left unanswered. The
    // caller has to check the object's error state, as this method returns nothing.
    if (HasError()) return;
    uint8_t* bytes = static_cast<uint8_t*>(request);
    // Requests with another code go to the base class, so this fake answers just the one it knows.
    if (std::memcmp(bytes, "GSYP", 4) != 0) {
      file_object::Control(request);
      return;
    }
    auto* r = static_cast<Common::DirectoryDeviceRequest*>(request);
    // Looked at before the answer is written, because the fields are overwritten below.
    sawCleanRequest = r->device == 0 && r->reserved1 == 0 && r->reserved2 == 0 && r->major == 0 &&
                      r->minor == 0;
    if (fail) {
      SetError(Common::Error(COMMON_LINE_TAG, Common::kErrFileRead));
      return;
    }
    r->device = device;
    r->major = major;
    r->minor = minor;
  }
};

// The hooks are plain functions with no context argument, so their settings and log live in a
// global. Assigning a fresh HookLog clears the log and makes every lookup succeed again.
struct HookLog {
  std::vector<std::string> calls;
  bool volumeFound = true, handlerFound = true, identityFound = true, listOk = true;
  std::vector<Common::NdasDeviceInfo> devices;
} gHookLog;

// The index is written even when the hook reports failure, so a caller that ignored the result
// would go on with 5 and show up in the log.
bool FakeDiskIndexOfVolume(uint32_t major, uint32_t minor, uint32_t& index) {
  gHookLog.calls.push_back("volume " + std::to_string(major) + ":" + std::to_string(minor));
  index = 5;
  return gHookLog.volumeFound;
}
// The path carries the index it was given, so the final id reveals which lookup supplied it: 5 for
// the volume hook, the low byte of the device number for the handler hook.
bool FakeDiskIdentity(uint32_t index, uint32_t kind, std::string& text) {
  gHookLog.calls.push_back("identity " + std::to_string(index) + " kind " + std::to_string(kind));
  text = "/dev/ndas-" + std::to_string(index);
  return gHookLog.identityFound;
}
bool FakeDiskIndexOfHandler(uint32_t device, uint32_t& index) {
  gHookLog.calls.push_back("handler " + std::to_string(device));
  // Keeps the low byte: 0x803 becomes 3, and device 0 becomes index 0.
  index = device & 0xFF;
  return gHookLog.handlerFound;
}
bool FakeConnectedNdas(std::vector<Common::NdasDeviceInfo>& devices) {
  gHookLog.calls.push_back("ndas list");
  devices = gHookLog.devices;
  return gHookLog.listOk;
}

const Common::PlatformProbeHooks kFakeHooks = {&FakeDiskIndexOfVolume, &FakeDiskIdentity,
                                               &FakeDiskIndexOfHandler, &FakeConnectedNdas};

// Each test starts with a fresh log and the fakes installed, and ends with null hooks, so that
// nothing in later tests reaches the fakes.
class DeviceProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    gHookLog = HookLog();
    Common::SetPlatformProbeHooks(kFakeHooks);
    // On such media the lookup goes through the volume hook instead, and the expected call logs
    // here would not match. The call also fixes the probe's answer for this process.
    ASSERT_FALSE(Common::IsMediaForLinux()) << "these cases are for an ordinary machine";
  }
  void TearDown() override { Common::SetPlatformProbeHooks({nullptr, nullptr, nullptr, nullptr}); }
};

}  // namespace

TEST_F(DeviceProbes, RequestCodeIsTheFourCharactersInReadingOrder) {
  const uint32_t code = Common::DirectoryDeviceRequestCode();
  // Compares the bytes as they lie in memory, which is also how the fake directory recognises the
  // request.
  EXPECT_EQ(std::memcmp(&code, "GSYP", 4), 0);
  EXPECT_EQ(sizeof(Common::DirectoryDeviceRequest), 24u);
}

TEST_F(DeviceProbes, DirectoryDeviceIdThroughTheVolumeHandler) {
  FakeDirectory dir;
  // 0x803 is 2051 in decimal, the form the log uses. Its low byte 3 becomes the disk index and so
  // the end of the path.
  dir.device = 0x803;
  // A non-empty start value shows that the call replaces the string rather than appending to it.
  std::string id = "stale";
  ASSERT_TRUE(Common::GetDirectoryDeviceId(&dir, id));
  EXPECT_EQ(id, "/dev/ndas-3");
  EXPECT_TRUE(dir.sawCleanRequest) << "the request's words start at zero";
  const std::vector<std::string> expected = {"handler 2051", "identity 3 kind 1"};
  EXPECT_EQ(gHookLog.calls, expected) << "off the maker's media the device table's volumes are not asked";

  // Device number 0 is not refused before the handler is asked.
  gHookLog = HookLog();
  FakeDirectory zero;
  ASSERT_TRUE(Common::GetDirectoryDeviceId(&zero, id));
  EXPECT_EQ(id, "/dev/ndas-0");
  EXPECT_EQ(gHookLog.calls, (std::vector<std::string>{"handler 0", "identity 0 kind 1"}));
}

// Each row breaks one link of the lookup: the directory, its answer, the handler hook, the
// identity hook or the hook table itself. The result must be false and the id empty wherever the
// chain stops.
TEST_F(DeviceProbes, DirectoryDeviceIdFailures) {
  struct Case {
    const char* what;
    // handler and identity become the return values of the two fakes. With installHooks false,
    // four null pointers are installed, so the lookup must cope with a missing hook.
    bool nullDirectory, fail, handler, identity, installHooks;
    uint32_t device;
  };
  const Case cases[] = {
      {"null directory", true, false, true, true, true, 0x803},
      {"directory reports an error", false, true, true, true, true, 0x803},
      {"no volume handler", false, false, false, true, true, 0x803},
      {"identity lookup fails", false, false, true, false, true, 0x803},
      {"no hooks installed", false, false, true, true, false, 0x803},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gHookLog = HookLog();
    gHookLog.handlerFound = c.handler;
    gHookLog.identityFound = c.identity;
    Common::SetPlatformProbeHooks(c.installHooks ? kFakeHooks
                                                 : Common::PlatformProbeHooks{nullptr, nullptr, nullptr, nullptr});
    FakeDirectory dir;
    dir.device = c.device;
    dir.fail = c.fail;
    std::string id = "stale";
    EXPECT_FALSE(Common::GetDirectoryDeviceId(c.nullDirectory ? nullptr : &dir, id));
    EXPECT_EQ(id, "") << "the output is cleared first";
    // For the failing directory this shows that the recorded error does not stay behind to disturb
    // later users of the object.
    EXPECT_FALSE(dir.HasError()) << "the directory's error was taken out";
  }
}

TEST_F(DeviceProbes, ADirectoryThatDoesNotKnowTheRequestAnswersFalse) {
  file_object plain;  // records "not supported"
  std::string id;
  EXPECT_FALSE(Common::GetDirectoryDeviceId(&plain, id));
  EXPECT_FALSE(plain.HasError());
  // The lookup stops at the unanswered request, before a hook could be given a device number that
  // nobody filled in.
  EXPECT_TRUE(gHookLog.calls.empty());

  FakeDirectory earlier;  // an error recorded before the request
  earlier.device = 0x803;
  // The fake returns early on this error and leaves the request untouched. The lookup must not
  // take the zeros in it for device 0, which would be a valid number.
  earlier.SetError(Common::Error(COMMON_LINE_TAG, Common::kErrFileEnd));
  EXPECT_FALSE(Common::GetDirectoryDeviceId(&earlier, id));
  EXPECT_FALSE(earlier.HasError());
}

TEST_F(DeviceProbes, NdasDeviceIsTheFirstWhoseNodeMatches) {
  // Device 0x803 leads to "/dev/ndas-3". That is the second node of B and the first of C, so the
  // test needs a search through all nodes of a device and a stop at the first device that matches.
  gHookLog.devices = {
      {"NDAS-A", "Shelf A", {"/dev/ndas-1", "/dev/ndas-2"}},
      {"NDAS-B", "Shelf B", {"/dev/ndas-7", "/dev/ndas-3"}},
      {"NDAS-C", "Shelf C", {"/dev/ndas-3"}},
  };
  FakeDirectory dir;
  dir.device = 0x803;
  std::pair<std::string, std::string> device;
  ASSERT_TRUE(Common::IsOnNdasDevice(&dir, device));
  EXPECT_EQ(device.first, "NDAS-B");
  EXPECT_EQ(device.second, "Shelf B");
  EXPECT_EQ(gHookLog.calls.front(), "ndas list") << "the device list is asked first";
}

// On failure the output pair keeps its old values, unlike the id string of the directory lookup,
// which is cleared.
TEST_F(DeviceProbes, NdasFailures) {
  struct Case {
    const char* what;
    bool listOk;
    std::vector<Common::NdasDeviceInfo> devices;
    bool identity;
    // False for the rows that end at the device list: with a failed or empty list there is nothing
    // to compare, so the directory gets no request.
    bool directoryAsked;
  };
  const std::vector<Common::NdasDeviceInfo> other = {{"NDAS-A", "Shelf A", {"/dev/ndas-1"}}};
  const std::vector<Common::NdasDeviceInfo> matching = {{"NDAS-A", "Shelf A", {"/dev/ndas-3"}}};
  // The first row has a matching device in a list reported as failed, so using the list despite
  // the failure would give a wrong true.
  const Case cases[] = {
      {"list fails", false, matching, true, false},
      {"no devices connected", true, {}, true, false},
      {"no node matches", true, other, true, true},
      {"identity unknown", true, matching, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gHookLog = HookLog();
    gHookLog.listOk = c.listOk;
    gHookLog.devices = c.devices;
    gHookLog.identityFound = c.identity;
    FakeDirectory dir;
    dir.device = 0x803;
    std::pair<std::string, std::string> device("kept", "kept");
    EXPECT_FALSE(Common::IsOnNdasDevice(&dir, device));
    EXPECT_EQ(device.first, "kept");
    EXPECT_EQ(dir.calls > 0, c.directoryAsked);
  }
}

namespace {
// Runs in a child because the media answer is fixed by the first call. Exit code 2 means the root
// was not taken for media, 3 a wrong result, 4 wrong hook calls and 5 success without a volume.
void ProbeDeviceOnMedia() {
  int answer = 0;
  {
    TempDir dir;
    const MediaCase media = {"media", true, "media_for_linux", "link", true, false, nullptr, true};
    BuildMediaRoot(dir.Path(), media);
    setenv("CORVANE_PROBE_ROOT", dir.Path().c_str(), 1);
    gHookLog = HookLog();
    Common::SetPlatformProbeHooks(kFakeHooks);
    FakeDirectory fake;
    fake.device = 0x803;
    // These numbers lead through the volume hook to index 5 and "/dev/ndas-5". The device number
    // above would give "/dev/ndas-3", so the id shows which way was taken.
    fake.major = 43;
    fake.minor = 16;
    std::string id;
    const bool found = Common::GetDirectoryDeviceId(&fake, id);
    const std::vector<std::string> expected = {"volume 43:16", "identity 5 kind 1"};
    if (!Common::IsMediaForLinux()) answer = 2;
    else if (!found || id != "/dev/ndas-5") answer = 3;
    else if (gHookLog.calls != expected) answer = 4;  // the volume handlers are not asked
    gHookLog = HookLog();
    // The handler hook would still succeed, so a false result also shows that there is no fallback
    // to it when the volume is not found.
    gHookLog.volumeFound = false;
    if (answer == 0 && Common::GetDirectoryDeviceId(&fake, id)) answer = 5;
  }
  std::_Exit(answer);
}
}  // namespace

// A plain test instead of the fixture, whose SetUp would ask the media probe in the child before
// the fake root is in place.
TEST(DeviceProbesOnMedia, VolumeIsFoundByTheHostDeviceNumbers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EnvGuard keep("CORVANE_PROBE_ROOT");
  EXPECT_EXIT(ProbeDeviceOnMedia(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Reboot and power-off, only ever against a recording stand-in program

namespace {

const char* const kRecorder = TestSupport::kPowerControlRecorder;

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class PowerControl : public TestSupport::PowerControlTest {};

}  // namespace

TEST_F(PowerControl, RunsTheProgramByPathWithNoArgumentsAndWaits) {
  UseProgram("CORVANE_REBOOT_PROGRAM", recorder_);
  EXPECT_TRUE(Common::Reboot());
  // The record holds the program's path and an argument count of 0. It is read straight after the
  // call, which works only because Reboot waits for the program to finish.
  EXPECT_EQ(ReadFile(record_), recorder_ + "\n0\n") << "argv[0] is the path, nothing else";

  // Without this the record of the first run could be mistaken for one made by the power-off
  // program.
  unlink(record_.c_str());
  const std::string second = dir_.Path() + "/poweroff-recorder";
  WriteFile(second, kRecorder);
  // A newly written file has no execute permission, so it could not be started without this step.
  ASSERT_EQ(chmod(second.c_str(), 0700), 0);
  UseProgram("CORVANE_POWEROFF_PROGRAM", second);
  const Common::Error e = Common::PowerOff();
  // Power-off reports through an error object in which empty means success, whereas Reboot returns
  // true for success.
  EXPECT_TRUE(e.Empty());
  EXPECT_EQ(ReadFile(record_), second + "\n0\n") << "power-off has its own setting";
}

TEST_F(PowerControl, FailuresAreReturnedNotSleptOn) {
  struct Case {
    const char* what;
    std::string program;
    // Passed to the recorder through CORVANE_TEST_EXIT. A null pointer unsets the variable, so
    // that no value is left over from the row before.
    const char* exitWith;
    // Tells a program that ran and failed from one that never started. The recorder leaves its
    // record even when it then exits with 3 or dies from a signal.
    bool runs;
    int systemReason;  // errno of the reason record, 0 for none
  };
  const std::string plain = dir_.Path() + "/not-executable";
  // Written without an execute bit, so starting it fails with EACCES even for root.
  WriteFile(plain, "#!/bin/sh\nexit 0\n");
  const Case cases[] = {
      {"program fails", recorder_, "3", true, 0},
      {"program is killed", recorder_, "signal", true, 0},
      {"program is missing", dir_.Path() + "/missing", nullptr, false, ENOENT},
      {"program is not executable", plain, nullptr, false, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.exitWith != nullptr) setenv("CORVANE_TEST_EXIT", c.exitWith, 1);
    else unsetenv("CORVANE_TEST_EXIT");

    // Removed before both calls, so that each check of the record speaks for its own call.
    unlink(record_.c_str());
    UseProgram("CORVANE_REBOOT_PROGRAM", c.program);
    EXPECT_FALSE(Common::Reboot());
    EXPECT_EQ(Recorded(), c.runs);

    unlink(record_.c_str());
    UseProgram("CORVANE_POWEROFF_PROGRAM", c.program);
    const Common::Error e = Common::PowerOff();
    EXPECT_EQ(e.Code(), Common::kErrPowerControl);
    EXPECT_FALSE(e.Text().empty());
    // A start that fails carries the system's errno as a nested reason, such as ENOENT for the
    // missing file. Rows with 0 leave the reason unchecked.
    if (c.systemReason != 0) {
      EXPECT_EQ(e.Reason().Code(), Common::kSystemErrorCode);
      EXPECT_EQ(e.Reason().GetNumberParam("code"), static_cast<uint64_t>(c.systemReason));
    }
    EXPECT_EQ(Recorded(), c.runs);
  }
}

TEST_F(PowerControl, NoShellAndNoSearchPath) {
  // A program name without a path is refused, even when PATH would find it.
  fs::copy_file(recorder_, dir_.Path() + "/reboot");
  ASSERT_EQ(chmod((dir_.Path() + "/reboot").c_str(), 0700), 0);
  // The search path now leads to a working recorder called "reboot". Had the bare name been looked
  // up, the program would have run and left a record.
  setenv("PATH", dir_.Path().c_str(), 1);
  UseProgram("CORVANE_REBOOT_PROGRAM", "reboot");
  EXPECT_FALSE(Common::Reboot());
  UseProgram("CORVANE_POWEROFF_PROGRAM", "reboot");
  EXPECT_EQ(Common::PowerOff().Code(), Common::kErrPowerControl);
  EXPECT_FALSE(Recorded());

  // Shell syntax in the setting is a file name, not a command line.
  UseProgram("CORVANE_REBOOT_PROGRAM", recorder_ + " ; touch " + dir_.Path() + "/injected");
  // A shell would run the recorder and then create "injected". Taken as one file name the setting
  // matches nothing, so neither the record nor that file may exist.
  EXPECT_FALSE(Common::Reboot());
  EXPECT_FALSE(Recorded());
  EXPECT_NE(access((dir_.Path() + "/injected").c_str(), F_OK), 0);
}
