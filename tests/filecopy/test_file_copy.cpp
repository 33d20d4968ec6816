// The file copy's request and the mount of a volume for the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filecopy/copy_request.h"
#include "filecopy/file_filters.h"
#include "filecopy/interactor.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/fakes/fake_mounter.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::WiseObject;
using Fdisk::Files::CopyQuery;
using Fdisk::Files::CopyRequest;
using TestSupport::CodeOf;

TEST(CopyRequestTest, QueriesStatisticsAndTheFilterGuard) {
  EXPECT_EQ(CopyQuery(u"", u"/to").source, u"/");
  EXPECT_EQ(CopyQuery(u"/from", u"/to").destination, u"/to");
  EXPECT_TRUE(CopyQuery(u"/from", u"/to").source8.empty());

  Fdisk::Files::CopyStatistics statistics{100, 3};
  statistics.Add(Fdisk::Files::CopyStatistics{20, 2});
  EXPECT_EQ(statistics.bytes, 120u);
  EXPECT_EQ(statistics.entries, 5u);
  EXPECT_EQ(statistics.Estimate(10), 170u);
  statistics.Clear();
  EXPECT_EQ(statistics.Estimate(10), 0u);

  CopyRequest request;
  ASSERT_TRUE(request.GetFilter());
  EXPECT_EQ(CodeOf([&] { request.SetFilter(WiseObject<Fdisk::FileFilter>()); }), 0x10047Fu);
  EXPECT_TRUE(request.GetFilter());
}

// Any mounted root serves the walk, and the mounter's own failure passes on.
TEST(MountVolumeTest, AnyMountedRootServesTheWalkAndMountFailuresPassOn) {
  Fdisk::Files::VolumeAccess access;
  {
    // The walk goes through the directory interfaces only.
    Fakes::ScopedFakeMounter plain;
    EXPECT_EQ(CodeOf([&] { Fdisk::Files::MountVolume(access, WiseObject<Fdisk::PortionImpl>(), 0, 1); }), 0u);
    EXPECT_TRUE(access.root);
    ASSERT_EQ(plain.log.calls.size(), 1u);
    EXPECT_EQ(plain.log.calls[0].mode, 1u);
  }
  Fakes::ScopedTreeMounter trees;
  EXPECT_EQ(CodeOf([&] { Fdisk::Files::MountVolume(access, WiseObject<Fdisk::PortionImpl>(), 0, 2); }), 0x104002u);
  EXPECT_EQ(trees.modes, std::vector<uint32_t>{2});
}

}  // namespace
