// The process-wide mounter: until the file-system layer installs its
// maker, every request fails the way its mode fails; an installed maker's
// mounter is handed out until another one is installed.
#include <gtest/gtest.h>

#include <functional>

#include "engine/core/base/error.h"
#include "engine/fs/mounter.h"
#include "engine/fs/mounter_impl.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "tests/fakes/fake_mounter.h"
#include "tests/support/error_testing.h"

namespace {

namespace Mount = Fdisk::Mount;

using TestSupport::ErrorOf;

// Takes the drivers' mounter away while it lives (the framework installs it
// when the binary loads).
struct WithoutDefaultMounter {
  // The maker is process-wide state, so the destructor has to install the drivers again; otherwise
  // the tests that follow in this binary would find the maker still cleared.
  WithoutDefaultMounter() { Mount::Mounter::SetDefaultMaker(nullptr); }
  ~WithoutDefaultMounter() { FsDrivers::InstallDriverMounter(); }
};

TEST(Mounter, WithoutDriversEachModeFailsOverNotImplemented) {
  WithoutDefaultMounter none;
  const struct {
    uint32_t mode;
    uint32_t code;
    const char16_t* text;
  } cases[] = {{Mount::Modes::kOperatingSystem, 0x104001, u"Failed to mount the volume using operating system API."},
               {Mount::Modes::kDrivers, 0x104002, u"Failed to mount the volume using file drivers."},
               {Mount::Modes::kAutomatic, 0x104003, u"Failed to mount the volume in automatic mode."}};
  const std::shared_ptr<Mount::Mounter> mounter = Mount::GetMounter();
  ASSERT_TRUE(mounter);
  for (const auto& c : cases) {
    std::unique_ptr<rio_dir> root;
    // root is declared outside the lambda so that it can be looked at after the throw; a mount
    // that throws must leave it null.
    const Common::Error error = ErrorOf([&] { root = mounter->Mount({}, c.mode, 5); });
    EXPECT_FALSE(root);
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(error.Text(), c.text);
    EXPECT_EQ(error.Reason().Code(), Fdisk::Codes::kNotImplemented);
  }
  // Mode 3 takes none of the three codes above. It is an internal error with no reason beneath it,
  // not a mode that lacks its mounter.
  const Common::Error other = ErrorOf([&] { mounter->Mount({}, 3, 0); });
  EXPECT_EQ(other.Code(), Fdisk::Codes::kInternalError);
  EXPECT_TRUE(other.Reason().Empty());

  const Common::Error bare = ErrorOf([&] { mounter->OpenDirectory({}, u"C:", 1, 0); });
  EXPECT_EQ(bare.Code(), 0x104007u);
  EXPECT_EQ(bare.Text(), u"An invalid directory path.");
  // Unlike the bare "C:", these two get past the path check and fail one step later: 0x104004 over
  // the same reason as the mounts.
  for (const char16_t* path : {u"C:\\Users", u"/home/a"}) {
    const Common::Error error = ErrorOf([&] { mounter->OpenDirectory({}, path, 1, 0); });
    EXPECT_EQ(error.Code(), 0x104004u);
    EXPECT_EQ(error.Text(), u"Failed to open the directory.");
    EXPECT_EQ(error.Reason().Code(), Fdisk::Codes::kNotImplemented);
  }
}

TEST(Mounter, AnInstalledMakerServesUntilItIsRemoved) {
  // Held to the end of the test, so the old mounter stays alive and its address cannot be reused
  // by the new one; that keeps the pointer comparison below meaningful.
  const std::shared_ptr<Mount::Mounter> before = Mount::GetMounter();
  {
    Fakes::ScopedFakeMounter fake;
    const std::shared_ptr<Mount::Mounter> mounter = Mount::GetMounter();
    EXPECT_NE(mounter, before);
    // Two requests under one installation must share one object.
    EXPECT_EQ(Mount::GetMounter(), mounter);
    const std::unique_ptr<rio_dir> root = mounter->Mount({}, 1, 9);
    ASSERT_TRUE(root);
    ASSERT_EQ(fake.log.calls.size(), 1u);
    EXPECT_EQ(fake.log.calls[0].what, "mount");
    EXPECT_EQ(fake.log.calls[0].mode, 1u);
    EXPECT_TRUE(fake.log.calls[0].writable);
  }
  {
    // A second installation makes a fresh mounter over its own log.
    Fakes::ScopedFakeMounter fake;
    (void)Mount::GetMounter()->OpenDirectory({}, u"/srv", 2, 0);
    // The count is 1 and not 2, since the mount of the first block went to a different log.
    ASSERT_EQ(fake.log.calls.size(), 1u);
    EXPECT_EQ(fake.log.calls[0].path, u"/srv");
  }
  // With both fakes destroyed, the mount fails again with the code the first test lists for
  // kDrivers.
  const Common::Error error = ErrorOf([] { Mount::GetMounter()->Mount({}, 1, 0); });
  EXPECT_EQ(error.Code(), 0x104002u);
}

TEST(Mounter, TheDriversServeWhereNoMakerIsInstalled) {
  // Installed explicitly, so that the result does not depend on what earlier tests left behind.
  FsDrivers::InstallDriverMounter();
  EXPECT_EQ(Mount::GetMounter(), std::static_pointer_cast<Mount::Mounter>(Mount::MounterImpl::Instance()));
  {
    Fakes::ScopedFakeMounter fake;
    EXPECT_NE(Mount::GetMounter(), std::static_pointer_cast<Mount::Mounter>(Mount::MounterImpl::Instance()));
  }
  EXPECT_EQ(Mount::GetMounter(), std::static_pointer_cast<Mount::Mounter>(Mount::MounterImpl::Instance()));
  // Without a portion nothing is mounted.
  const Common::Error error = ErrorOf([] { Mount::GetMounter()->Mount({}, 1, false); });
  EXPECT_EQ(error.Code(), 0x104002u);
  // The outer code is the same with and without drivers. The reason tells the cases apart:
  // kInvalidParameter here, kNotImplemented when the maker is cleared.
  EXPECT_EQ(error.Reason().Code(), Fdisk::Codes::kInvalidParameter);
}

}  // namespace
