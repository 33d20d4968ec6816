// The walk over a stage that a view is built from: which computers it
// shows, and that a disk added to the machine shows up once the master has
// refreshed after the snapshot driver's event.
#include <gtest/gtest.h>

#include <vector>

#include "api/view/api_error.h"
#include "engine/core/base/log.h"
#include "hostlibs/meskiv/meskiv.h"
#include "tests/api/view/view_testing.h"

namespace {

class StageWalkOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  std::string Image(const std::string& name, uint64_t bytes, const std::string& script) {
    return ViewTesting::SfdiskImage(dir_ / name, bytes, script);
  }
  Zoapi::StageObjects Walk(const Fdisk::WiseObject<Fdisk::StageImpl>& stage, uint32_t real, bool wanted) {
    Zoapi::ViewBuildContext context(nullptr);
    return Zoapi::BuildStageObjects(context, stage, real, wanted, {}, builder_, view_);
  }

  Zoapi::ViewBuilder builder_;
  boost::shared_ptr<Zoapi::View> view_{new Zoapi::View(0, Zoapi::StoredCommandList())};
};

TEST_F(StageWalkOnImages, TheLocalComputerIsShownWhenWantedAndOwnedByTheView) {
  SetManifest({Image("a.img", 16u << 20, "label: dos\nstart=2048, size=4096, type=83\n") + " 512"});
  OpenLocalComputer();
  const Zoapi::StageObjects shown = Walk(real_, 1, true);
  ASSERT_TRUE(shown.local);
  EXPECT_EQ(shown.local->GetView(), view_);
  EXPECT_TRUE(shown.foreign.empty());
  EXPECT_TRUE(shown.archives.empty());
  size_t disks = 0;
  for (auto d = shown.local->GetDisks(); d.IsValid(); d.Next()) {
    ++disks;
    EXPECT_EQ(d.Current()->GetOwner(), shown.local);
  }
  EXPECT_EQ(disks, 1u);
  for (auto g = shown.local->GetDiskGroups(); g.IsValid(); g.Next()) EXPECT_EQ(g.Current()->GetOwner(), shown.local);

  EXPECT_FALSE(Walk(real_, 1, false).local);
  // A virtual copy of the stage carries the computer along.
  const auto copy = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(real_->Clone());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(Walk(copy, 0, true).local);
}

TEST_F(StageWalkOnImages, AStageWithoutLocalComputerShowsNoneOnTheRealStageAndFailsOnAVirtualOne) {
  Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
  master_ = Fdisk::GetMaster();
  real_ = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->GetRealStage());
  ASSERT_TRUE(real_);
  const Zoapi::StageObjects shown = Walk(real_, 1, true);
  EXPECT_FALSE(shown.local);
  EXPECT_TRUE(shown.foreign.empty());
  try {
    Walk(real_, 0, true);
    FAIL() << "a virtual view needs its local computer";
  } catch (const Zoapi::Error& error) {
    EXPECT_EQ(error.Code(), Zoapi::Codes::kWeakPtrExpired);
  }
  // An archive the stage does not hold is refused.
  Zoapi::ViewBuildContext context(nullptr);
  EXPECT_THROW(Zoapi::BuildStageObjects(context, real_, 1, false, {Zoapi::Symbol::Null}, builder_, view_),
               Zoapi::Error);
}

TEST_F(StageWalkOnImages, AnAddedImageShowsAsOneMoreDiskAfterTheSnapshotEventAndTheRefresh) {
  SetManifest({Image("a.img", 16u << 20, "label: dos\nstart=2048, size=4096, type=83\n") + " 512"});
  OpenLocalComputer();
  const Zoapi::StageObjects before = Walk(real_, 1, true);
  ASSERT_TRUE(before.local);
  std::vector<uint64_t> sizes;
  for (auto d = before.local->GetDisks(); d.IsValid(); d.Next()) sizes.push_back(d.Current()->GetSize());
  ASSERT_EQ(sizes.size(), 1u);

  const std::string added = Image("b.img", 24u << 20, "label: gpt\nstart=2048, size=8192\n");
  ASSERT_NE(HallornAddImage((added + " 512").c_str()), 0xFFFFFFFFu);
  frostap_message events[2] = {};
  events[0].type = 1;
  MeskivFireFrostapEvents(events);
  ASSERT_TRUE(master_->IsRefreshNeeded());
  const Common::Error refreshed = master_->Refresh(nullptr);
  ASSERT_EQ(refreshed.Code(), 0u) << Fdisk::Log::ErrorToString(refreshed);

  const Zoapi::StageObjects after = Walk(real_, 1, true);
  ASSERT_TRUE(after.local);
  std::vector<boost::shared_ptr<Zoapi::Disk>> disks;
  for (auto d = after.local->GetDisks(); d.IsValid(); d.Next()) disks.push_back(d.Current());
  ASSERT_EQ(disks.size(), 2u);
  size_t matched = 0;
  for (const auto& disk : disks) {
    if (disk->GetSize() != (24u << 20) / 512) continue;
    ++matched;
    EXPECT_EQ(disk->GetSchemeNames().front(), Zoapi::SchemeNames::kGpt);
    size_t volumes = 0;
    for (auto s = disk->GetDiskSpaces(); s.IsValid(); s.Next()) {
      Zoapi::OperatingSystemCreator::VolumeDetector detector;
      boost::const_pointer_cast<Zoapi::DiskSpace>(s.Current())->Accept(detector);
      if (!detector.IsVolume()) continue;
      ++volumes;
      EXPECT_EQ(s.Current()->GetSize(), 8192u);
    }
    EXPECT_EQ(volumes, 1u);
  }
  EXPECT_EQ(matched, 1u);
}

}  // namespace
