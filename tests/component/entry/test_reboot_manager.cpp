#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/entry/reboot_manager.h"
#include "tests/support/power_control.h"

namespace {

using RebootManagement::RebootManagerImpl;

Common::Guid Id(uint32_t first) {
  Common::Guid guid;
  guid.data1 = first;
  guid.data4[0] = 0xC3;
  return guid;
}

const std::vector<uint8_t> kFirst = {1, 2}, kSecond = {3};

// Every case points both settings at a harmless program first.
class RebootManager : public TestSupport::PowerControlTest {
 protected:
  RebootManagerImpl manager;
};

TEST_F(RebootManager, TheFirstGuidOwnsTheSessionAndTheFirstValueOfANameWins) {
  EXPECT_TRUE(manager.SetSessionValue(Id(1), u"name", kFirst).Empty());
  EXPECT_TRUE(manager.SetSessionValue(Id(1), u"name", kSecond).Empty());
  EXPECT_TRUE(manager.SetSessionValue(Id(1), u"other", kSecond).Empty());
  ASSERT_NE(manager.Session(), nullptr);
  EXPECT_EQ(manager.Session()->GetSessionId(), Id(1));
  EXPECT_EQ(manager.Session()->Values().at(u"name"), kFirst);
  EXPECT_EQ(manager.Session()->Values().size(), 2u);

  EXPECT_TRUE(manager.SetRestartParameter(Id(1), 5).Empty());
  EXPECT_TRUE(manager.SetRestartParameter(Id(1), 6).Empty());
  EXPECT_EQ(manager.Session()->Parameter(), 6u);
}

TEST_F(RebootManager, AnotherGuidIsRefusedAndChangesNothing) {
  UseProgram("CORVANE_REBOOT_PROGRAM", recorder_);
  ASSERT_TRUE(manager.SetRestartParameter(Id(1), 5).Empty());
  const Common::Error refusals[] = {
      manager.SetRestartParameter(Id(2), 9),
      manager.SetSessionValue(Id(2), u"name", kFirst),
      manager.RestartNow(Id(2)),
  };
  for (const Common::Error& e : refusals) {
    EXPECT_EQ(e.Code(), RebootManagement::kErrSessionActive);
    EXPECT_EQ(e.Text(), u"Another machine restart scheduling session is already active.");
  }
  EXPECT_FALSE(Recorded()) << "a refused restart runs nothing";
  ASSERT_NE(manager.Session(), nullptr);
  EXPECT_EQ(manager.Session()->GetSessionId(), Id(1));
  EXPECT_EQ(manager.Session()->Parameter(), 5u);
  EXPECT_TRUE(manager.Session()->Values().empty());
}

TEST_F(RebootManager, RestartRunsTheProgramOnceByPathWithoutAShell) {
  UseProgram("CORVANE_REBOOT_PROGRAM", recorder_);
  // The very first call opens the session and restarts at once.
  EXPECT_TRUE(manager.RestartNow(Id(7)).Empty());
  EXPECT_EQ(Record(), recorder_ + "\n0\n") << "argv[0] is the path, no arguments";
  ASSERT_NE(manager.Session(), nullptr);
  EXPECT_EQ(manager.Session()->GetSessionId(), Id(7));
}

TEST_F(RebootManager, AFailedRestartIsAnsweredAndEndsTheSession) {
  struct Case {
    const char* what;
    std::string program;
    const char* exitWith;
  };
  const Case cases[] = {
      {"missing program", dir_.Path() + "/missing", nullptr},
      {"program fails", recorder_, "1"},
      {"shell syntax is a file name", recorder_ + " ; true", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.exitWith) setenv("CORVANE_TEST_EXIT", c.exitWith, 1);
    else unsetenv("CORVANE_TEST_EXIT");
    UseProgram("CORVANE_REBOOT_PROGRAM", c.program);
    RebootManagerImpl manager;
    ASSERT_TRUE(manager.SetSessionValue(Id(1), u"kept", kFirst).Empty());

    const Common::Error e = manager.RestartNow(Id(1));
    EXPECT_EQ(e.Code(), RebootManagement::kErrRestartFailed);
    EXPECT_EQ(e.Text(), u"Failed to restart the machine.");
    EXPECT_EQ(manager.Session(), nullptr);
    // A new client may open the next session.
    EXPECT_TRUE(manager.SetRestartParameter(Id(2), 1).Empty());
    EXPECT_EQ(manager.Session()->GetSessionId(), Id(2));
    EXPECT_TRUE(manager.Session()->Values().empty());
  }
}

TEST_F(RebootManager, TheReservedOperationsNeitherOpenNorConsultTheSession) {
  EXPECT_EQ(manager.ReservedQuery(), 0u);
  EXPECT_TRUE(manager.ReservedCall(1, 2).Empty());
  EXPECT_EQ(manager.Session(), nullptr);
  ASSERT_TRUE(manager.SetRestartParameter(Id(1), 5).Empty());
  EXPECT_EQ(manager.ReservedQuery(), 0u);
  EXPECT_TRUE(manager.ReservedCall(3, 4).Empty());
}

TEST_F(RebootManager, ComponentAnswers) {
  ComponentManagement::Component& component = manager;
  EXPECT_EQ(component.GetId(), 207u);
  EXPECT_EQ(component.GetDescription(), "RebootManager");
  EXPECT_EQ(&component.GetDescription(), &RebootManagerImpl().GetDescription()) << "one process-wide string";
  EXPECT_EQ(component.GetMajorVersion(), 1u);
  EXPECT_EQ(component.GetMinorVersion(), 1u);
}

}  // namespace
