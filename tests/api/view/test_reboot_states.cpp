// The reboot decision: how states combine, and what Commit and the reboot
// check answer when the machine itself needs a restart.
#include <gtest/gtest.h>

#include "api/view/commit.h"
#include "tests/api/view/commit_testing.h"
#include "tests/support/error_testing.h"

namespace {

using CommitTesting::CommitOnImages;
using CommitTesting::ErrorOf;
using CommitTesting::Sha256;

TEST(RebootStates, TheDominantStateWins) {
  struct Case {
    uint32_t a, b, combined;
  };
  // Ranked 1, 4, 3, 2, 0.
  const Case cases[] = {{2, 4, 4}, {4, 2, 4}, {3, 1, 1}, {1, 4, 1}, {0, 0, 0}, {0, 2, 2},
                        {3, 2, 3}, {4, 3, 4}, {2, 0, 2}, {0, 1, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(Zoapi::CombineRebootStates(c.a, c.b), c.combined) << c.a << " " << c.b;
  EXPECT_EQ(TestSupport::CodeOf([] { Zoapi::CombineRebootStates(5, 6); }), 0x360001u);
}

class RestartPending : public CommitOnImages {
 protected:
  void SetUp() override {
    CommitOnImages::SetUp();
    HallornSetRebootRequired(1);
  }
  void TearDown() override {
    HallornSetRebootRequired(0);
    CommitOnImages::TearDown();
  }
};

TEST_F(RestartPending, TheStatesOfTheViewsAndTheCheck) {
  const boost::shared_ptr<Zoapi::View> real = Zoapi::Executor::GetInstance()->CreateView(true);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*real));
  EXPECT_EQ(Zoapi::GetRebootState(*real), 2u);
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  EXPECT_EQ(Zoapi::GetRebootState(*view_), 0u);
  // Nothing queued: nothing needs a restart.
  EXPECT_FALSE(Zoapi::IsRebootNecessary(*view_));
  QueueDelete();
  EXPECT_TRUE(Zoapi::IsRebootNecessary(*view_));
  for (const Zoapi::RebootCheck& record : Zoapi::CheckRebootNecessity(*view_)) EXPECT_EQ(record.state, 1u);
}

TEST_F(RestartPending, CommitWritesNothing) {
  const std::string before = Sha256(image_);
  QueueDelete();
  const size_t commands = view_->GetCommands().size();
  bool volatile cancel = false;
  // The rehearsal runs on copies that need no restart; the real replay
  // refuses before its first command, and the view is rebuilt with every
  // command still queued, none having run.
  const Common::Error queued = ErrorOf([&] { Zoapi::Commit(*view_, &cancel); });
  EXPECT_EQ(queued.Code(), 0x360191u);
  EXPECT_EQ(queued.Reason().Code(), 0x360191u);
  EXPECT_EQ(Sha256(image_), before);
  EXPECT_EQ(view_->GetCommands().size(), commands);

  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  const Common::Error empty = ErrorOf([&] { Zoapi::Commit(*view_, &cancel); });
  EXPECT_EQ(empty.Code(), 0x360191u);
  EXPECT_EQ(Sha256(image_), before);
}

}  // namespace
