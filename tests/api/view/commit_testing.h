#pragma once
// A view of an image-backed local computer with the delete of a
// partition queued, and the real tools' look at the image.
#include <gtest/gtest.h>

#include <string>

#include "api/commands/commands.h"
#include "api/model/free_space.h"
#include "api/view/commit.h"
#include "api/view/executor.h"
#include "tests/api/view/view_testing.h"
#include "tests/support/error_testing.h"
#include "engine/core/base/log.h"

namespace CommitTesting {

using boost::shared_ptr;

inline std::string Sha256(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// The first basic volume of the view that starts at the sector.
inline shared_ptr<Zoapi::BasicVolume> VolumeAt(Zoapi::View& view, uint64_t start) {
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto volume = boost::dynamic_pointer_cast<Zoapi::BasicVolume>(spaces.Current());
    if (volume && volume->GetStart() == start) return volume;
  }
  return shared_ptr<Zoapi::BasicVolume>();
}

// The first MBR free space of the view, by start.
inline shared_ptr<Zoapi::MbrFreeSpace> FreeSpaceAt(Zoapi::View& view, uint64_t start) {
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto free = boost::dynamic_pointer_cast<Zoapi::MbrFreeSpace>(spaces.Current());
    if (free && free->GetStart() == start) return free;
  }
  return shared_ptr<Zoapi::MbrFreeSpace>();
}

// The first basic free space of the view that holds the sector or lies
// behind it.
inline shared_ptr<Zoapi::BasicFreeSpace> FreeSpaceFrom(Zoapi::View& view, uint64_t sector) {
  shared_ptr<Zoapi::BasicFreeSpace> first;
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto space = boost::dynamic_pointer_cast<Zoapi::BasicFreeSpace>(spaces.Current());
    if (space && space->GetStart() + space->GetSize() > sector && (!first || space->GetStart() < first->GetStart()))
      first = space;
  }
  return first;
}

// The error the call throws; the empty error when it returns.
template <class Call>
Common::Error ErrorOf(Call call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// Serves one image to a Linux local computer.
class ImageComputerTest : public PlatformTest::LocalComputerTest<> {
 protected:
  void TearDown() override {
    view_.reset();
    LocalComputerTest::TearDown();
  }
  void Serve(const std::string& image) {
    image_ = image;
    SetManifest({image_ + " 512"});
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
  }

  // A virtual view with the local computer loaded and the delete of the
  // basic volume at `start` queued.
  void QueueDeleteAt(uint64_t start) {
    view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
    const shared_ptr<Zoapi::BasicVolume> doomed = VolumeAt(*view_, start);
    ASSERT_TRUE(doomed);
    deleted_ = doomed->GetSymbol();
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(Zoapi::VmTagComputerSymbol, view_->GetLocalComputer()->GetSymbol());
    (void)bag.Set(Zoapi::VmTagPortionSymbol, deleted_);
    view_->ApplyCommand(Zoapi::CommandPtr(new Zoapi::Commands::Delete(bag)));
    ASSERT_FALSE(VolumeAt(*view_, start));
  }

  std::string image_;
  shared_ptr<Zoapi::View> view_;
  Zoapi::Symbol deleted_;
};

class CommitOnImages : public ImageComputerTest {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    Serve(ViewTesting::SfdiskImage(dir_ / "dos.img", 32u << 20,
                                   "label: dos\nlabel-id: 0x30000000\nstart=2048, size=8192, type=83\n"
                                   "start=16384, size=4096, type=7\n"));
  }

  // The delete of the second partition queued.
  void QueueDelete() {
    try {
      Queue();
    } catch (const Common::Error& error) {
      FAIL() << Fdisk::Log::ErrorToString(error);
    }
  }

  void Queue() { QueueDeleteAt(16384); }
};

}  // namespace CommitTesting
