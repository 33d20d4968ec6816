// The walk's interactor between two FAT32 volumes mkfs.fat made, one filled
// by mcopy -s, through the FAT driver: the moved tree reads back as the
// local tree it came from, the source is left empty, and fsck.fat -n finds
// both volumes clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "filecopy/interactor.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

namespace F = Fdisk::Files;

constexpr uint32_t kFat32 = 14;

// The volume gets a duplicate because reset() takes ownership of what it is given, while the
// object Root() returns is left to the mount.
F::VolumeAccess FatVolume(FatTree::Mounted& mounted) {
  F::VolumeAccess volume;
  volume.root.reset(mounted.Root()->Duplicate());
  volume.fsType = kFat32;
  return volume;
}

// Empty when the tool exits with 0, otherwise what it printed, so comparing with "" puts the
// report into the failure message. With -n the check writes nothing to the image.
std::string FsckFat(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"fsck.fat", "-n", image});
  return r.status == 0 ? std::string() : r.out + r.err;
}

TEST(InteractorOnFat, MoveCarriesTheTreeIntoAFolderOfItsNeighbour) {
  TestSupport::TempDir dir("interactor-fat");
  const std::filesystem::path tree = std::filesystem::path(dir.Path()) / "tree";
  FatTree::PutFile(tree / "docs" / "A long name.txt", FatTree::Text(70000, 1));
  FatTree::PutFile(tree / "docs" / "read-only", FatTree::Text(300, 2));
  FatTree::PutFile(tree / "big.bin", FatTree::Text(3 << 20, 3));
  FatTree::PutFile(tree / "empty", "");
  // At 32 bytes for a FAT directory entry, 1000 names need at least 32000 bytes, so this one
  // directory runs over more than 60 sectors of 512 bytes.
  for (int i = 0; i < 1000; ++i)
    FatTree::PutFile(tree / "many" / ("entry " + std::to_string(i)), FatTree::Text(i % 9 == 0 ? 4000 : 7, 10 + i));
  const std::string source = dir.Path() + "/source.img";
  const std::string target = dir.Path() + "/target.img";
  FatTest::MakeFat(source, {"-F", "32"}, 64 << 10);
  FatTest::MakeFat(target, {"-F", "32"}, 64 << 10);
  // Each top entry is copied by itself so that it lands in the root of the image and not below a
  // folder named tree.
  for (const char* top : {"docs", "big.bin", "empty", "many"}) {
    const TestSupport::RunResult r = FatTree::Mtool("mcopy", source, {"-s", (tree / top).string(), "::/"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(FatTree::Mtool("mattrib", source, {"+r", "::/docs/read-only"}).status, 0);
  {
    // The block ends both mounts before fsck.fat and the second pair of mounts open the images.
    // The interactor is declared after the mounts and the cancel flag it points to, so it is
    // destroyed before them.
    FatTree::Mounted from(source, 512, true), to(target, 512, true);
    ASSERT_TRUE(from.Root() && to.Root());
    volatile bool cancel = false;
    std::unique_ptr<F::Interactor> interactor = F::CreateInteractor(FatVolume(from), FatVolume(to), nullptr, &cancel);
    F::CopyJob job;
    // The empty source path stands for the whole root, and merged does not exist yet on the fresh
    // target.
    job.queries.push_back(F::CopyQuery(u"", u"merged"));
    const Common::Error error = TestSupport::ErrorOf([&] { interactor->Move(job, nullptr, 0); });
    EXPECT_FALSE(error.Failed()) << Common::ToUtf8(error.Text());
    // A finished move takes its query out of the job.
    EXPECT_TRUE(job.queries.empty());
  }
  EXPECT_EQ(FsckFat(source), "");
  EXPECT_EQ(FsckFat(target), "");
  FatTree::Mounted check(target, 512, false), left(source, 512, false);
  ASSERT_TRUE(check.Root() && left.Root());
  std::unique_ptr<rio_dir> merged(check.Root()->OpenDirectory(u"merged"));
  ASSERT_TRUE(merged);
  FatTree::Tree got;
  std::string why;
  ASSERT_TRUE(FatTree::Walk(*merged, "", got, why)) << why;
  FatTree::ExpectSameTree(FatTree::LocalTree(tree), got);
  // The read-only bit came along and did not keep the source's copy.
  EXPECT_NE(got["docs/read-only"].attributes & 1u, 0u);
  FatTree::Tree rest;
  ASSERT_TRUE(FatTree::Walk(*left.Root(), "", rest, why)) << why;
  // The streamed part is evaluated only when the expectation fails, so begin() is not dereferenced
  // on an empty tree.
  EXPECT_TRUE(rest.empty()) << rest.begin()->first;
}

}  // namespace
