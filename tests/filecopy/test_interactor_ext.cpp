// The walk's interactor between two ext4 volumes the real mkfs made (one
// filled with -d), through the ext driver: the moved tree reads back with
// debugfs as the source held it, and e2fsck -fn finds both volumes clean.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filecopy/file_filters.h"
#include "filecopy/interactor.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/support/process.h"

namespace {

namespace F = Fdisk::Files;

// An ext image served by the driver for the length of a test.
class ExtVolume {
 public:
  explicit ExtVolume(const std::string& image) : disk_(image, 512, true) {
    FileSystemMountHandler* h = CreateExtfsHandler(&disk_, 0, disk_.SectorCount(), 0, nullptr, nullptr, 0);
    EXPECT_NE(h, nullptr) << image;
    if (h == nullptr) return;
    h->AddRef();
    held_.reset(h);
    driver_ = static_cast<extfs::ExtfsDriver*>(h);
  }
  bool Ok() const { return driver_ != nullptr; }
  F::VolumeAccess Access() {
    F::VolumeAccess volume;
    volume.root.reset(driver_->OpenRoot());
    volume.fsType = 4;
    return volume;
  }

 private:
  TestSupport::FileSimpleDisk disk_;
  ExtfsTest::Held held_;
  extfs::ExtfsDriver* driver_ = nullptr;
};

std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + i / 511) & 0xFF);
  return out;
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Debugfs(const std::string& image, const std::string& request) {
  return TestSupport::RunProgram({"debugfs", "-R", request, image}).out;
}

TEST(InteractorOnExt, MoveCarriesTheTreeIntoAFolderOfItsNeighbour) {
  TestSupport::TempDir dir("interactor-ext");
  const std::string tree = dir.Path() + "/tree";
  std::map<std::string, std::string> files = {
      {"a/f", Pattern(70000, 1)}, {"a/ro", Pattern(3000, 2)}, {"big", Pattern(3 << 20, 3)}, {"empty", ""}};
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((tree + "/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/many").c_str(), 0755), 0);
  for (int i = 0; i < 1000; ++i) files["many/n" + std::to_string(i)] = Pattern(i % 7 == 0 ? 5000 : 10, 10 + i);
  for (const auto& f : files) Write(tree + "/" + f.first, f.second);
  ASSERT_EQ(chmod((tree + "/a/ro").c_str(), 0444), 0);
  ASSERT_EQ(link((tree + "/a/f").c_str(), (tree + "/b/h2").c_str()), 0);
  ASSERT_EQ(symlink("a/f", (tree + "/sym").c_str()), 0);
  const std::string source = dir.Path() + "/source.img";
  const std::string target = dir.Path() + "/target.img";
  ExtfsTest::Make(source, 48ull << 20, {"mkfs.ext4", "-O", "^metadata_csum", "-d", tree});
  ExtfsTest::Make(target, 48ull << 20, {"mkfs.ext4", "-O", "^metadata_csum"});
  const std::string sourceTimes = Debugfs(source, "stat /a/f");
  {
    ExtVolume from(source), to(target);
    ASSERT_TRUE(from.Ok() && to.Ok());
    volatile bool cancel = false;
    std::unique_ptr<F::Interactor> interactor = F::CreateInteractor(from.Access(), to.Access(), nullptr, &cancel);
    F::CopyJob job;
    job.queries.push_back(F::CopyQuery(u"", u"merged"));
    F::SetJobFilter(job, Fdisk::WiseObject<Fdisk::FileFilter>(new Fdisk::GlobalIgnoreFileFilter()));
    interactor->Move(job, nullptr, 0);
    EXPECT_TRUE(job.queries.empty());
  }
  EXPECT_EQ(ExtfsTest::FsckProblems(source), "");
  EXPECT_EQ(ExtfsTest::FsckProblems(target), "");
  for (const auto& f : files)
    EXPECT_EQ(ExtfsTest::DebugfsCat(target, "/merged/" + f.first), f.second) << f.first;
  EXPECT_EQ(ExtfsTest::DebugfsCat(target, "/merged/b/h2"), files["a/f"]);
  const std::string moved = Debugfs(target, "stat /merged/a/f");
  EXPECT_NE(moved.find("Links: 2"), std::string::npos) << moved;
  // The source's modification time came along.
  const auto mtime = [](const std::string& stat) {
    const size_t at = stat.find("mtime:");
    return at == std::string::npos ? std::string("<none>") : stat.substr(at, stat.find('\n', at) - at);
  };
  EXPECT_EQ(mtime(moved), mtime(sourceTimes));
  EXPECT_NE(Debugfs(target, "stat /merged/sym").find("Fast link dest: \"a/f\""), std::string::npos);
  EXPECT_NE(Debugfs(target, "stat /merged/a/ro").find("Mode:  0444"), std::string::npos)
      << Debugfs(target, "stat /merged/a/ro");
  EXPECT_NE(Debugfs(target, "stat /merged/a").find("Mode:  0750"), std::string::npos);
  // The source keeps its lost+found and nothing else.
  const std::string left = Debugfs(source, "ls /");
  EXPECT_NE(left.find("lost+found"), std::string::npos) << left;
  for (const char* name : {"many", "big", "sym", " a ", " b "})
    EXPECT_EQ(left.find(name), std::string::npos) << name << "\n" << left;
}

}  // namespace
