// The engine's request to restart the machine or switch it off, as the host
// answers it. The decision and the answer are driven directly, with both
// programs named by appending recorders, since this host never serves the
// machine's own disks; end to end, copy-disk --exact (which asks for the
// switch-off) shows over images that the host only reports it, with its own
// exit status and nothing but the answer on standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostlibs/host/request_context.h"
#include "hostlibs/host/restart_request.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/hostlibs/host/host_test_files.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr int kRestartNeeded = 3;

// Each run appends one line, "NAME ARGC", to the shared record.
std::string AppendingRecorder(const std::string& name) {
  return "#!/bin/sh\nprintf '%s %s\\n' '" + name + "' \"$#\" >> \"$CORVANE_TEST_RECORD\"\n";
}

class HostRestart : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    WriteProgram(dir_ / "reboot", AppendingRecorder("reboot"));
    WriteProgram(dir_ / "poweroff", AppendingRecorder("poweroff"));
    UseProgram("CORVANE_REBOOT_PROGRAM", dir_ / "reboot");
    UseProgram("CORVANE_POWEROFF_PROGRAM", dir_ / "poweroff");
  }
};

TEST(HostRestartDecision, RunsOnlyWhenAllowedAndNotEveryDiskIsAnImage) {
  struct Case {
    bool allowed, imagesOnly, run;
    const char* whyNot;
  } cases[] = {
      {false, false, false, "not asked to (--allow-restart lets the host do it)"},
      {false, true, false, "not asked to (--allow-restart lets the host do it)"},
      {true, true, false, "every disk of this run is an image file"},
      {true, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.allowed) + std::to_string(c.imagesOnly));
    const Host::RestartDecision decision = Host::DecideRestart(c.allowed, c.imagesOnly);
    EXPECT_EQ(decision.run, c.run);
    EXPECT_EQ(decision.whyNot, c.whyNot);
  }
}

TEST(HostRestartDecision, TheExitStatusSaysTheWorkWaitsForTheMachine) {
  struct Case {
    int status;
    uint32_t mode;
    int finished;
  } cases[] = {
      {0, 0, 0}, {1, 0, 1}, {2, 0, 2},
      {0, 4, kRestartNeeded}, {0, 2, kRestartNeeded}, {0, 3, kRestartNeeded},
      // Perform failed because the restart has to come first.
      {1, 1, kRestartNeeded},
      // Something failed after the commit: that failure is the status.
      {1, 4, 1}, {1, 2, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Host::StatusAfterRestartRequest(c.status, c.mode, kRestartNeeded), c.finished)
        << c.status << " " << c.mode;
}

TEST(HostRestartDecision, TheWeightierRequestIsKept) {
  // 1 (a restart first) above 4 (switch off) above 3 above 2 above none.
  struct Case {
    std::vector<uint32_t> asked;
    uint32_t kept;
  } cases[] = {
      {{}, 0}, {{2}, 2}, {{2, 3}, 3}, {{4, 3, 2}, 4}, {{2, 4}, 4}, {{4, 1}, 1}, {{1, 4}, 1}, {{3, 0}, 3},
  };
  for (const Case& c : cases) {
    Host::RestartRequest kept;
    Host::RequestContext context("restart test");
    for (const uint32_t mode : c.asked) {
      const Common::Error reason(0, 0x9500C0 + mode, u"why");
      Host::KeepRestartRequest(kept, mode, reason);
      context.RequestRestart(mode, reason);
    }
    EXPECT_EQ(kept.mode, c.kept);
    EXPECT_EQ(context.Restart().mode, c.kept);
    EXPECT_EQ(context.Restart().reason.Code(), c.kept == 0 ? 0u : 0x9500C0 + c.kept);
  }
}

// What the host says for each request and decision, and which program runs:
// only the one the request names, once, and only when decided.
TEST_F(HostRestart, TheAnswerSaysWhatWasAskedAndRunsTheProgramOnlyWhenDecided) {
  const Host::RestartDecision notAllowed = Host::DecideRestart(false, false);
  const Host::RestartDecision images = Host::DecideRestart(true, true);
  const Host::RestartDecision run = Host::DecideRestart(true, false);
  const std::string head = "corvane_host: copy-disk: ";
  struct Case {
    uint32_t mode;
    Host::RestartDecision decision;
    std::string err;
    std::string record;
  } cases[] = {
      {4, notAllowed,
       head + "the engine asks to power off the machine: REASON\n" + head +
           "did not power off the machine: not asked to (--allow-restart lets the host do it)\n",
       ""},
      {4, images,
       head + "the engine asks to power off the machine: REASON\n" + head +
           "did not power off the machine: every disk of this run is an image file\n",
       ""},
      {4, run, head + "the engine asks to power off the machine: REASON\n" + head + "going to power off the machine\n",
       "poweroff 0\n"},
      {2, images,
       head + "the engine asks to restart the machine: REASON\n" + head +
           "did not restart the machine: every disk of this run is an image file\n",
       ""},
      {3, run, head + "the engine asks to restart the machine: REASON\n" + head + "going to restart the machine\n",
       "reboot 0\n"},
      {1, notAllowed,
       head + "the engine asks to restart the machine: REASON\n" + head +
           "nothing was written; run the command again after the restart\n" + head +
           "did not restart the machine: not asked to (--allow-restart lets the host do it)\n",
       ""},
      {1, run,
       head + "the engine asks to restart the machine: REASON\n" + head +
           "nothing was written; run the command again after the restart\n" + head + "going to restart the machine\n",
       "reboot 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.err);
    std::remove(record_.c_str());
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    const bool ran = Host::AnswerRestartRequest(err, "copy-disk", c.mode, "REASON", c.decision);
    EXPECT_EQ(HostTest::Contents(err), c.err);
    EXPECT_EQ(ran, !c.record.empty());
    EXPECT_EQ(Record(), c.record) << "at most one run, of the program the request names";
  }
}

TEST_F(HostRestart, AProgramThatCannotRunIsSaidAndNotTakenForARestart) {
  UseProgram("CORVANE_POWEROFF_PROGRAM", dir_ / "missing");
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(Host::AnswerRestartRequest(err, "copy-disk", 4, "REASON", Host::DecideRestart(true, false)));
  const std::string said = HostTest::Contents(err);
  EXPECT_NE(said.find("corvane_host: copy-disk: cannot power off the machine: "), std::string::npos) << said;
  EXPECT_NE(said.find(dir_ / "missing"), std::string::npos) << said;
  EXPECT_FALSE(Recorded());
}

// copy-disk --exact gives the target the source's disk identifier, and the
// engine asks for the machine to be switched off: over images the host says
// so, with --allow-restart or without, and switches nothing off.
TEST_F(HostRestart, ASwitchOffTheEngineAsksForOverImagesIsReportedNotRun) {
  const std::string target = dir_ / "target.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(TestSupport::kHostImageBytes), target}).status, 0);
  RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: dos\nstart=2048, size=20480, type=da\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunProgram({"sfdisk", "-q", target}, "label: dos\n");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "--allow-restart" : "not allowed");
    std::vector<std::string> args = {"--image", target, "copy-disk", "--disk", "0", "--to-disk", "1", "--exact",
                                     "--commit"};
    if (allowed) args.insert(args.begin(), "--allow-restart");
    const RunResult done = Host(args);
    EXPECT_EQ(done.status, kRestartNeeded) << done.out << done.err;
    EXPECT_EQ(done.out, "copy-disk: copied disk 0 (" + image_ + ": dos, 1 partitions) onto disk 1 (" + target + ")\n")
        << "only the answer";
    EXPECT_NE(done.err.find("corvane_host: copy-disk: the engine asks to power off the machine: The changes are "
                            "written; the machine must be switched off before its disks are used again. (0x9500C2)\n"),
              std::string::npos)
        << done.err;
    EXPECT_NE(done.err.find(allowed ? "did not power off the machine: every disk of this run is an image file\n"
                                    : "did not power off the machine: not asked to (--allow-restart lets the host "
                                      "do it)\n"),
              std::string::npos)
        << done.err;
    EXPECT_FALSE(Recorded()) << Record();
    // The copy is written all the same, identifier and all.
    const std::string source = RunProgram({"sfdisk", "--dump", image_}).out;
    const std::string copied = RunProgram({"sfdisk", "--dump", target}).out;
    const auto id = [](const std::string& dump) { return dump.substr(dump.find("label-id: "), 20); };
    ASSERT_NE(copied.find("label-id: "), std::string::npos) << copied;
    EXPECT_EQ(id(copied), id(source));
  }
}

TEST_F(HostRestart, TheFlagIsGlobalTakenOnceAndDocumentedWithTheExitStatus) {
  const RunResult twice = Host({"--allow-restart", "--allow-restart", "view"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("flag given twice: --allow-restart"), std::string::npos) << twice.err;
  const RunResult help = RunProgram({CORVANE_TEST_HOST, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  --allow-restart "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  3  the engine asks to restart the machine or switch it off"), std::string::npos)
      << help.out;
  // A run the engine asks nothing of keeps its status.
  const RunResult plain = Host({"--allow-restart", "view"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("the engine asks"), std::string::npos) << plain.err;
  EXPECT_FALSE(Recorded());
}

}  // namespace
