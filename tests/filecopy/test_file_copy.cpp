// The file copy's filters, its request and the mount of a volume for the
// copy.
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
using Fdisk::Files::FileEntry;
using TestSupport::CodeOf;

FileEntry File(const std::u16string& path, uint32_t attributes) {
  FileEntry entry;
  entry.path = path;
  entry.name = path.substr(path.find_last_of(u"/\\") + 1);
  entry.attributes = attributes;
  return entry;
}

TEST(FileFilters, EachFilterMatchesItsOwnFiles) {
  struct Case {
    std::u16string path;
    uint32_t attributes;
    bool encrypted, compressed, ignored;
  };
  const std::vector<Case> cases{
      {u"/plain", 0, false, false, false},
      {u"/secret", 0x4000, true, false, false},
      {u"/packed", 0x800, false, true, false},
      {u"/both", 0x4800, true, true, false},
      {u"/unknown", 0xFFFFFFFF, false, false, false},
      {u"\\pagefile.sys", 0, false, false, true},
      {u"\\hiberfil.sys", 0, false, false, true},
      {u"\\System Volume Information", 0, false, false, true},
      {u"\\RECYCLER", 0, false, false, true},
      {u"/lost+found", 0, false, false, true},
      {u"/pagefile.sys", 0, false, false, false},
      {u"\\lost+found", 0, false, false, false},
  };
  Fdisk::EncryptedFileFilter encrypted;
  Fdisk::CompressedFileFilter compressed;
  Fdisk::GlobalIgnoreFileFilter ignored;
  Fdisk::NullFileFilter none;
  for (const Case& c : cases) {
    const FileEntry entry = File(c.path, c.attributes);
    EXPECT_EQ(encrypted.Match(u"/", entry), c.encrypted) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(compressed.Match(u"/", entry), c.compressed) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(ignored.Match(u"/", entry), c.ignored) << std::string(c.path.begin(), c.path.end());
    EXPECT_FALSE(none.Match(u"/", entry));
  }
}

// The compound asks in order and stops at the first match, so a file both
// encrypted and compressed is collected as encrypted only, and an ignored
// system file with an attribute is still collected.
TEST(FileFilters, TheCompoundStopsAtTheFirstMemberAndTheCollectorsKeepSortedPaths) {
  WiseObject<Fdisk::FileCollectingFilter> encrypted(
      new Fdisk::FileCollectingFilter(WiseObject<Fdisk::FileFilter>(new Fdisk::EncryptedFileFilter())));
  WiseObject<Fdisk::FileCollectingFilter> compressed(
      new Fdisk::FileCollectingFilter(WiseObject<Fdisk::FileFilter>(new Fdisk::CompressedFileFilter())));
  Fdisk::CompoundFileFilter compound;
  compound.Add(WiseObject<Fdisk::FileFilter>(encrypted));
  compound.Add(WiseObject<Fdisk::FileFilter>(compressed));
  compound.Add(WiseObject<Fdisk::FileFilter>(new Fdisk::GlobalIgnoreFileFilter()));

  EXPECT_TRUE(compound.Match(u"/", File(u"/z-secret", 0x4000)));
  EXPECT_TRUE(compound.Match(u"/", File(u"/a-secret", 0x4000)));
  EXPECT_TRUE(compound.Match(u"/", File(u"/both", 0x4800)));
  EXPECT_TRUE(compound.Match(u"/", File(u"/packed", 0x800)));
  EXPECT_TRUE(compound.Match(u"\\", File(u"\\pagefile.sys", 0x800)));
  EXPECT_TRUE(compound.Match(u"/", File(u"/lost+found", 0)));
  EXPECT_FALSE(compound.Match(u"/", File(u"/plain", 0)));
  EXPECT_FALSE(compound.Match(u"/", File(u"/plain", 0)));

  const std::set<std::u16string> secret{u"/a-secret", u"/both", u"/z-secret"};
  const std::set<std::u16string> packed{u"/packed", u"\\pagefile.sys"};
  EXPECT_EQ(encrypted->GetFiles(), secret);
  EXPECT_EQ(compressed->GetFiles(), packed);
}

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
  EXPECT_FALSE(request.GetFilter()->Match(u"/", File(u"/secret", 0x4000)));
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
