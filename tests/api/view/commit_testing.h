#pragma once
// A view of an image-backed local computer with a create queued on its
// free space, and the real tools' look at the image.
#include <gtest/gtest.h>

#include <string>

#include "api/model/free_space.h"
#include "api/view/commit.h"
#include "api/view/executor.h"
#include "tests/api/view/view_testing.h"
#include "tests/support/error_testing.h"

namespace CommitTesting {

using boost::shared_ptr;

inline std::string Sha256(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"sha256sum", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// The first MBR free space of the view, by start.
inline shared_ptr<Zoapi::MbrFreeSpace> FreeSpaceAt(Zoapi::View& view, uint64_t start) {
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto free = boost::dynamic_pointer_cast<Zoapi::MbrFreeSpace>(spaces.Current());
    if (free && free->GetStart() == start) return free;
  }
  return shared_ptr<Zoapi::MbrFreeSpace>();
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

class CommitOnImages : public PlatformTest::LocalComputerTest<> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    image_ = ViewTesting::SfdiskImage(dir_ / "dos.img", 32u << 20,
                                      "label: dos\nlabel-id: 0x30000000\nstart=2048, size=8192, type=83\n");
    SetManifest({image_ + " 512"});
    Fdisk::Platform::Detail::SetLocalComputerFactory(&MakeLinuxComputer);
  }
  void TearDown() override {
    view_.reset();
    LocalComputerTest::TearDown();
  }

  // A virtual view with the local computer loaded and a 4096-sector volume
  // queued at the start of the free space after the partition.
  void QueueCreate() {
    view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
    const shared_ptr<Zoapi::MbrFreeSpace> free = FreeSpaceAt(*view_, 10240);
    ASSERT_TRUE(free);
    Zoapi::VolumeCreationParams params;
    params.size = uint64_t(4096);
    created_ = free->CreateVolume(params);
    ASSERT_TRUE(created_);
  }

  std::string image_;
  shared_ptr<Zoapi::View> view_;
  shared_ptr<Zoapi::Volume> created_;
};

}  // namespace CommitTesting
