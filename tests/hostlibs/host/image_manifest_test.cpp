// The manifest the host hands the device table for --image: every line
// carries the image's absolute path, its sector size, the read-only flag
// unless writable and the model naming its place; it is sealed in memory,
// so nothing is left in TMPDIR, not even by a run that is killed; and the
// device table serves what it lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostlibs/host/image_manifest.h"
#include "tests/support/power_control.h"
#include "tests/support/process.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FolderEmpty(const std::string& folder) {
  return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

TEST(ImageManifest, ListsEveryImageInMemoryAndLeavesNothingBehind) {
  TestSupport::TempDir images("image-manifest");
  TestSupport::TempDir tmp("image-manifest-tmp");
  const std::string first = images / "first.img";
  const std::string second = images / "second.img";
  std::ofstream(first) << "x";
  std::ofstream(second) << "y";
  const TestSupport::EnvGuard keepTmp("TMPDIR");
  const TestSupport::EnvGuard keepManifest("HALLORN_MANIFEST");
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  // One image named relative to the working folder: the manifest holds it absolute.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(images.Path());
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{before};

  struct Case {
    bool writable;
    std::string expected;
  };
  const std::string flags = " flags=" + std::to_string(16);
  const Case cases[] = {
      {false, first + " 512" + flags + " name=sda model=corvane_host-image-0\n" + second + " 4096" + flags +
                  " name=sdb model=corvane_host-image-1\n"},
      {true, first + " 512 name=sda model=corvane_host-image-0\n" + second +
                 " 4096 name=sdb model=corvane_host-image-1\n"},
  };
  for (const Case& c : cases) {
    std::string path;
    {
      Host::ImageManifest manifest;
      std::string why;
      ASSERT_TRUE(manifest.Install({Host::ImageSpec{"first.img", 512}, Host::ImageSpec{second, 4096}}, c.writable,
                                   why))
          << why;
      const char* named = std::getenv("HALLORN_MANIFEST");
      ASSERT_NE(named, nullptr);
      path = named;
      EXPECT_EQ(ReadAll(path), c.expected) << "writable " << c.writable;
      EXPECT_TRUE(FolderEmpty(tmp.Path())) << "the manifest went to a folder in TMPDIR";
      // Sealed: whoever opens it for writing can neither write nor cut it.
      const int fd = open(path.c_str(), O_WRONLY);
      if (fd >= 0) {
        EXPECT_LT(write(fd, "z", 1), 0) << path << " takes a write";
        EXPECT_NE(ftruncate(fd, 0), 0) << path << " can be cut";
        close(fd);
      }
      EXPECT_EQ(ReadAll(path), c.expected);
    }
    EXPECT_FALSE(std::ifstream(path).good()) << path << " outlives its manifest";
    EXPECT_TRUE(FolderEmpty(tmp.Path()));
  }
}

TEST(ImageManifest, RefusesWhatCannotBeServed) {
  TestSupport::TempDir images("image-manifest");
  const TestSupport::EnvGuard keepManifest("HALLORN_MANIFEST");
  const std::string missing = images / "missing.img";
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {{missing, missing + ": No such file or directory"}, {images.Path(), images.Path() + ": not an image file"}};
  for (const auto& c : cases) {
    Host::ImageManifest manifest;
    std::string why;
    EXPECT_FALSE(manifest.Install({Host::ImageSpec{c.path, 512}}, false, why));
    EXPECT_EQ(why, c.reason);
  }
}

// The whole program: the device table reads the disk the in-memory manifest
// lists (sfdisk made it and says what it holds), and TMPDIR stays empty.
TEST(ImageManifest, HostViewServesTheImagesWithoutATemporaryFolder) {
  TestSupport::TempDir images("image-manifest");
  TestSupport::TempDir tmp("image-manifest-tmp");
  const std::string image = images / "disk.img";
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", "8M", image}).status, 0);
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", image}, "label: dos\nstart=2048, size=4096, type=83\n").status, 0);
  const TestSupport::EnvGuard keepTmp("TMPDIR");
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  const TestSupport::RunResult view =
      TestSupport::RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image, "view", "--json"});
  ASSERT_EQ(view.status, 0) << view.err;
  const TestSupport::RunResult sfdisk = TestSupport::RunProgram({"sfdisk", "--json", image});
  ASSERT_EQ(sfdisk.status, 0);
  const std::string entries =
      "import json, sys\n"
      "d = json.load(open(sys.argv[1]))['disks'][0]\n"
      "t = json.load(open(sys.argv[2]))['partitiontable']\n"
      "print(d['id'] == t['id'], [(p['start'], p['size']) for p in d['partitions']] ==\n"
      "      [(p['start'], p['size']) for p in t['partitions']])\n";
  std::ofstream(images / "view.json") << view.out;
  std::ofstream(images / "sfdisk.json") << sfdisk.out;
  const TestSupport::RunResult compared =
      TestSupport::RunProgram({"python3", "-c", entries, images / "view.json", images / "sfdisk.json"});
  EXPECT_EQ(compared.out, "True True\n") << view.out << sfdisk.out;
  EXPECT_TRUE(FolderEmpty(tmp.Path()));
}

}  // namespace
