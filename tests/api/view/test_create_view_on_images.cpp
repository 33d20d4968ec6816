// Views the executor makes over the images the device-table stand-in
// serves: on the real stage with the machine's disks, on a new virtual
// stage, and after a disk was added, once the pending refresh has run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/view/executor.h"
#include "hostlibs/meskiv/meskiv.h"
#include "tests/api/view/view_testing.h"

namespace {

using boost::shared_ptr;

class CreateViewOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  std::string Image(const std::string& name, uint64_t bytes, const std::string& script) {
    return ViewTesting::SfdiskImage(dir_ / name, bytes, script);
  }
};

using ViewTesting::LocalDisks;

TEST_F(CreateViewOnImages, RealAndVirtualViewsStandOnTheirStages) {
  SetManifest({Image("a.img", 16u << 20, "label: dos\nstart=2048, size=4096, type=83\n") + " 512"});
  OpenLocalComputer();
  const shared_ptr<Zoapi::Executor> executor = Zoapi::Executor::GetInstance();

  const shared_ptr<Zoapi::View> real = executor->CreateView(true);
  EXPECT_TRUE(real->IsReal());
  EXPECT_EQ(real->GetLastStage().get(), master_->GetRealStage().get());
  EXPECT_EQ(real->GetOwner(), executor);
  ASSERT_TRUE(real->HasLocalComputer());
  EXPECT_EQ(LocalDisks(*real).size(), 1u);

  // Nothing loads the local computer into a virtual view.
  const shared_ptr<Zoapi::View> planned = executor->CreateView(false);
  EXPECT_FALSE(planned->IsReal());
  EXPECT_NE(planned->GetLastStage().get(), master_->GetRealStage().get());
  EXPECT_FALSE(planned->HasLocalComputer());
  EXPECT_NE(planned->GetId(), real->GetId());
}

TEST_F(CreateViewOnImages, AnAddedImageIsOneMoreDiskOfTheNextView) {
  SetManifest({Image("a.img", 16u << 20, "label: dos\nstart=2048, size=4096, type=83\n") + " 512"});
  OpenLocalComputer();
  const shared_ptr<Zoapi::Executor> executor = Zoapi::Executor::GetInstance();
  const shared_ptr<Zoapi::View> before = executor->CreateView(true);
  ASSERT_EQ(LocalDisks(*before).size(), 1u);

  const std::string added = Image("b.img", 24u << 20, "label: gpt\nstart=2048, size=8192\n");
  ViewTesting::AddImageAndFireSnapshot(added);
  ASSERT_TRUE(master_->IsRefreshNeeded());

  const shared_ptr<Zoapi::View> after = executor->CreateView(true);
  EXPECT_FALSE(master_->IsRefreshNeeded());
  const std::vector<shared_ptr<Zoapi::Disk>> disks = LocalDisks(*after);
  ASSERT_EQ(disks.size(), 2u);
  ViewTesting::ExpectOneGptDiskOf(disks, (24u << 20) / 512, 8192);
  // The earlier view is left as it was.
  EXPECT_EQ(LocalDisks(*before).size(), 1u);
}

}  // namespace
