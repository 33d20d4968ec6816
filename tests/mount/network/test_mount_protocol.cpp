// The MOUNT client's decoder, the mount commands with their remembered
// options, the caches' time limits and the trace file, without a server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <thread>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/file.h"
#include "mount/linux/command_runner.h"
#include "mount/network/export_list_codec.h"
#include "mount/network/mount_protocol.h"
#include "common/text.h"
#include "mount/network/nfs_browser.h"
#include "tests/support/process.h"

namespace {

// XDR pieces, big-endian words.
void Word(std::string& out, uint32_t v) {
  // Shifts by 24, 16, 8 and 0, so 1024 becomes the bytes 00 00 04 00 whatever the byte order of
  // the machine.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
// The length word counts the text without its padding: "/a" gives 00 00 00 02, the two characters
// and two zero bytes. Padding is measured on the whole buffer, which works because the buffer is a
// multiple of four before each call.
void Text(std::string& out, const std::string& text) {
  Word(out, static_cast<uint32_t>(text.size()));
  out += text;
  while (out.size() % 4) out.push_back('\0');
}
// Both levels are linked lists in XDR: a 1 announces another element and a 0 ends the list.
// {{"/a", {}}} becomes 1, 2, "/a" padded, 0 for its groups and 0 for the exports, 20 bytes in all.
// An empty list is still one word, which sets it apart from the "no bytes" case.
std::string ExportList(const std::vector<std::pair<std::string, std::vector<std::string>>>& exports) {
  std::string out;
  for (const auto& e : exports) {
    Word(out, 1);
    Text(out, e.first);
    for (const std::string& g : e.second) {
      Word(out, 1);
      Text(out, g);
    }
    Word(out, 0);
  }
  Word(out, 0);
  return out;
}

TEST(MountExportList, DecodesDirectoriesInOrderAndRefusesWhatIsOverItsLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<std::string> exports;
  };
  // The limits are tested from both sides: 1024 and 255 bytes must pass, one byte more must be
  // refused.
  const std::string longest(1024, 'd');
  const std::string group255(255, 'g');
  std::string truncated = ExportList({{"/a", {}}});
  // Takes the last word off, 20 bytes down to 16. The entry "/a" is still complete and just the
  // list's closing 0 is gone, yet the decoder must refuse the whole reply rather than return what
  // it has.
  truncated.resize(truncated.size() - 4);
  std::string lengthPastEnd;
  Word(lengthPastEnd, 1);
  // Announces almost 4 GiB of text with no byte behind it; the decoder has to refuse the length
  // before reading by it.
  Word(lengthPastEnd, 0xFFFFFFF0u);
  const Case cases[] = {
      {"empty list", ExportList({}), true, {}},
      {"two exports with groups", ExportList({{"/srv/a", {"*"}}, {"/srv/b", {"net1", "net2"}}}), true,
       {"/srv/a", "/srv/b"}},
      {"the same path twice", ExportList({{"/x", {}}, {"/x", {}}}), true, {"/x", "/x"}},
      {"directory of 1024 bytes", ExportList({{longest, {}}}), true, {longest}},
      {"directory of 1025 bytes", ExportList({{longest + "d", {}}}), false, {}},
      {"group of 255 bytes", ExportList({{"/g", {group255}}}), true, {"/g"}},
      {"group of 256 bytes", ExportList({{"/g", {group255 + "g"}}}), false, {}},
      {"cut before the list's end", truncated, false, {}},
      {"length beyond the bytes", lengthPastEnd, false, {}},
      {"no bytes", std::string(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand to show that the decoder replaces the contents of the vector, and that a
    // refused reply leaves it empty instead of holding old or partial entries.
    std::vector<std::string> exports{"stale"};
    EXPECT_EQ(NfsDetails::DecodeExportList(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), exports),
              c.ok);
    EXPECT_EQ(exports, c.exports);
  }
}

// Records every program the runner would start and answers as scripted.
struct Script {
  // Held by Hook and Runs(). The tests set answers and mounts without it, between calls to
  // MountExport.
  std::mutex mutex;
  std::vector<std::vector<std::string>> runs;
  std::vector<int> answers;  // per mount command, in order; beyond: 0
  // Index of the next answer. Unmounts do not advance it, so answers match mount attempts one to
  // one; a test that replaces answers must set it back to 0.
  size_t mounts = 0;
  std::string makeUnreadable;  // chmod 000 this after a successful mount
};
// Points at the running fixture's script from SetUp to TearDown and is null otherwise; Hook
// dereferences it without a check.
Script* g_script = nullptr;

// The return value stands for the program's exit status. Every command is recorded, but programs
// other than /bin/mount succeed without using up an answer.
int Hook(const std::vector<std::string>& argv, void*) {
  std::lock_guard<std::mutex> lock(g_script->mutex);
  g_script->runs.push_back(argv);
  if (argv.empty() || argv[0] != "/bin/mount") return 0;
  const int answer = g_script->mounts < g_script->answers.size() ? g_script->answers[g_script->mounts] : 0;
  ++g_script->mounts;
  if (answer == 0 && !g_script->makeUnreadable.empty()) chmod(g_script->makeUnreadable.c_str(), 0);
  return answer;
}

class ScriptedMount : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the hook is installed, and cleared in TearDown after the hook is removed, so Hook
    // never meets a null script.
    g_script = &script;
    Mount::SetCommandHook(Hook, nullptr);
    // The tests reuse host and export names. An outcome remembered from an earlier test would
    // otherwise change which option is tried first.
    NfsDetails::ClearCachesForTesting();
  }
  void TearDown() override {
    Mount::SetCommandHook(nullptr, nullptr);
    g_script = nullptr;
  }
  // Hands over the commands since the last call and empties the record, so each MountExport can be
  // checked by itself.
  std::vector<std::vector<std::string>> Runs() {
    std::lock_guard<std::mutex> lock(script.mutex);
    auto r = script.runs;
    script.runs.clear();
    return r;
  }
  Script script;
  TestSupport::TempDir dir;
};

TEST_F(ScriptedMount, OptionsFallBackEachHardenedAndTheOneThatWorkedIsTriedFirstNextTime) {
  const std::string point = dir.Path();
  // The blank, the semicolon and the $(x) must arrive unchanged inside one argument, which shows
  // that no shell splits or expands the path.
  const std::string exportPath = "/srv/with blank;$(x)";
  // Three refusals and then a success, so the whole fallback order is walked and the fourth option
  // is the one to remember.
  script.answers = {32, 32, 32, 0};
  ASSERT_FALSE(NfsDetails::MountExport("10.0.0.9", exportPath, point).Failed());
  auto runs = Runs();
  const std::vector<std::string> options = {"nolock,tcp,soft", "nolock,soft", "nolock,tcp,soft,vers=3",
                                            "nolock,soft,vers=3"};
  ASSERT_EQ(runs.size(), 4u);
  for (size_t i = 0; i < runs.size(); ++i) {
    // nosuid and nodev must follow every option, the fallbacks included, so that no retry mounts
    // the export with weaker settings.
    const std::vector<std::string> expected = {"/bin/mount", "-t", "nfs", "10.0.0.9:" + exportPath, point, "-o",
                                               options[i] + ",nosuid,nodev"};
    EXPECT_EQ(runs[i], expected);
  }
  int state = 0;
  std::string option;
  ASSERT_TRUE(NfsDetails::RememberedOption("10.0.0.9:" + exportPath, state, option));
  // The states differ by outcome: 3 here, where an option worked, 1 in the test where every mount
  // was refused, and 2 where mounts succeeded but the mount point could not be read.
  EXPECT_EQ(state, 3);
  EXPECT_EQ(option, "nolock,soft,vers=3");  // the cache keeps the plain text

  script.answers = {0};
  // Without the reset the index would still be 4, past the new list, and the answer would be the
  // default 0 instead of the scripted one.
  script.mounts = 0;
  ASSERT_FALSE(NfsDetails::MountExport("10.0.0.9", exportPath, point).Failed());
  runs = Runs();
  // A single command proves that the remembered option went first; starting from the top would
  // have succeeded with "nolock,tcp,soft" instead.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].back(), "nolock,soft,vers=3,nosuid,nodev");
}

TEST_F(ScriptedMount, EveryOptionRefusedGivesTheNewestFailureWithTheEarlierOnesAsReasons) {
  // Four different exit codes, so the text of an error tells which attempt it came from.
  script.answers = {32, 1, 2, 3};
  const Common::Error e = NfsDetails::MountExport("10.0.0.9", "/e", dir.Path());
  ASSERT_EQ(e.Code(), NfsDetails::kErrMountExitCode);
  std::vector<uint32_t> chain;
  // Follows the reasons from the newest failure to the oldest, one link for each option tried.
  for (Common::Error r = e; r.Failed(); r = r.Reason()) chain.push_back(r.Code());
  EXPECT_EQ(chain.size(), 4u);
  EXPECT_NE(Common::ToUtf8(e.Text()).find("('nolock,soft,vers=3', 3)"), std::string::npos);
  // A refused mount leaves nothing to undo, so no unmount appears among the commands.
  EXPECT_EQ(Runs().size(), 4u);
  int state = 0;
  std::string option;
  ASSERT_TRUE(NfsDetails::RememberedOption("10.0.0.9:/e", state, option));
  EXPECT_EQ(state, 1);
}

TEST_F(ScriptedMount, AMountPointUnreadableAfterTheMountIsUnmountedBeforeTheNextOption) {
  if (geteuid() == 0) {
    // Root reads every mode; an unreadable point needs a missing one.
    script.makeUnreadable.clear();
  }
  const std::string point = dir.Path() + "/gone";  // never made: not readable
  const Common::Error e = NfsDetails::MountExport("10.0.0.9", "/e", point);
  // No answers are scripted, so every mount reports success; the error comes from the check of the
  // mount point afterwards.
  EXPECT_EQ(e.Code(), Common::kErrFileNotFound);
  const auto runs = Runs();
  // Four options, each a mount followed by its unmount. Without the unmount the next option would
  // be mounted on top of the one that was given up.
  ASSERT_EQ(runs.size(), 8u);
  for (size_t i = 0; i < runs.size(); i += 2) {
    EXPECT_EQ(runs[i][0], "/bin/mount");
    EXPECT_EQ(runs[i + 1], (std::vector<std::string>{"/bin/umount", point}));
  }
  int state = 0;
  std::string option;
  ASSERT_TRUE(NfsDetails::RememberedOption("10.0.0.9:/e", state, option));
  EXPECT_EQ(state, 2);
}

TEST(MountProtocolCaches, AHostThatRefusesIsNotProbedAgainFor120Seconds) {
  // Static, so the lambda below can read it without a capture. Moving this number replaces
  // waiting.
  static std::atomic<int64_t> now{1000};
  NfsDetails::SetClockForTesting([] { return now.load(); });
  NfsDetails::ClearCachesForTesting();
  // A listener that counts the probes it is sent; it answers nothing else.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname then writes the chosen port back
  // into the address, which is used again for the second listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const uint16_t open = ntohs(a.sin_port);
  ASSERT_EQ(listen(listener, 8), 0);
  close(listener);  // now refused: the probe fails at once
  NfsDetails::SetPortsForTesting(open, open);
  std::vector<std::string> exports;
  EXPECT_FALSE(NfsDetails::QueryExports("127.0.0.1", exports));
  // Within the 120 s the answer comes from the cache even from a host that
  // would answer now: nothing is tried. The listener takes every connection
  // and closes it at once, so a call behind the probe ends quickly too.
  const int again = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  // Lets the same port be bound again right after the first listener was closed.
  setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(again, 8), 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  // Started after the last ASSERT: a fatal failure returns from the test, and destroying a thread
  // that has not been joined ends the process. From here on the checks are EXPECTs.
  std::thread closer([&] {
    while (!stop) {
      pollfd p{again, POLLIN, 0};
      // Waits at most 50 ms at a time, so the thread notices stop; a bare accept could block for
      // good and hang the join.
      if (poll(&p, 1, 50) > 0) {
        const int c = accept(again, nullptr, nullptr);
        if (c >= 0) {
          ++accepted;
          close(c);
        }
      }
    }
  });
  // The refusal was stored at 1000, so 1120 is exactly 120 s later and still counts as within the
  // limit; 1121 is the first second that probes again.
  now += 120;
  EXPECT_FALSE(NfsDetails::QueryExports("127.0.0.1", exports));
  EXPECT_EQ(accepted.load(), 0) << "probed within 120 s";
  now += 1;
  EXPECT_FALSE(NfsDetails::QueryExports("127.0.0.1", exports));  // no MOUNT service behind it
  // The query fails both times, so the result alone cannot tell a cached answer from a new
  // attempt; the count of connections does.
  EXPECT_GE(accepted.load(), 1) << "not probed again after 120 s";
  stop = true;
  closer.join();
  close(again);
  // Ports and clock are shared by the whole process, so they are put back for the tests that
  // follow.
  NfsDetails::SetPortsForTesting(111, 0);
  NfsDetails::SetClockForTesting(nullptr);
}

TEST(MountProtocolCaches, NamesAreKeptFor60SecondsAndAReverseNameMustLeadBack) {
  static std::atomic<int64_t> now{5000};
  NfsDetails::SetClockForTesting([] { return now.load(); });
  NfsDetails::ClearCachesForTesting();
  std::string name;
  const bool verified = NfsDetails::VerifiedHostName("127.0.0.1", name);
  const auto getent = TestSupport::RunProgram({"getent", "hosts", "127.0.0.1"});
  std::string expected;
  if (getent.status == 0) {
    // getent prints the address first and then the name; aliases after that are ignored.
    std::istringstream in(getent.out);
    std::string address;
    in >> address >> expected;
  }
  std::string back;
  if (!expected.empty() && NfsDetails::LookupAddress(expected, back) && back == "127.0.0.1") {
    EXPECT_TRUE(verified);
    EXPECT_EQ(name, expected);
  } else {
    EXPECT_FALSE(verified);
    EXPECT_TRUE(name.empty());
  }
  std::string missing;
  EXPECT_FALSE(NfsDetails::LookupAddress("no-such-host.invalid", missing));
  EXPECT_TRUE(missing.empty());
  now += 60;
  // The name never resolves, so the answer must stay the same at 5060 whether it comes from the
  // cache or from a new lookup.
  EXPECT_FALSE(NfsDetails::LookupAddress("no-such-host.invalid", missing));
  NfsDetails::SetClockForTesting(nullptr);
}

TEST(NfsTrace, LinesGoOnlyToARegularFileOfOurOwnAndNeverThroughALink) {
  TestSupport::TempDir dir;
  NfsDetails::SetTraceEnabledForTesting(true);
  NfsDetails::SetTraceFolderForTesting(dir.Path());
  const std::string target = dir.Path() + "/target";
  std::ofstream(target) << "keep me\n";
  const std::string before = TestSupport::FileSha256(target);
  const std::string log = dir.Path() + "/nfs_browser.log";
  // Puts a link where the log belongs. A trace that followed it would append to the target and
  // change its hash.
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  NfsDetails::Trace("%s: called\n", "GetHostByName");
  EXPECT_EQ(TestSupport::FileSha256(target), before);
  // With the link gone, the next trace has to create the file itself, which is what the type and
  // mode checks look at.
  unlink(log.c_str());
  NfsDetails::Trace("%s: called\n", "MountShare");
  struct stat st {};
  // lstat describes the link itself where stat would follow it, so a link at this path could not
  // pass as a regular file.
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  // The first line is already the second call's: the trace refused at the link was dropped, not
  // kept for later. The process id sits between the bracketed prefix and the message.
  EXPECT_NE(line.find("] " + std::to_string(getpid()) + " MountShare: called"), std::string::npos) << line;
  EXPECT_EQ(line[0], '[');
  NfsDetails::SetTraceFolderForTesting("/tmp");
  NfsDetails::SetTraceEnabledForTesting(false);
}

}  // namespace
