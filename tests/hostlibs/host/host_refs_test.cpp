// The host's view of a ReFS partition, end to end through the real plug-in:
// a volume from the tests' generator in a dos partition of type 07 and in a
// GPT basic-data partition shows as FS_REFS with its label, cluster count
// and free clusters, and looking writes nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"
#include "tests/resizer/refs/refs_image_generator.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kVolumeBytes = 512 * RefsImage::kMiB;

class HostRefs : public TestSupport::HostImageTest {
 protected:
  // The disk grown to hold the volume, partitioned by `table`, and the
  // volume written at the partition's offset.
  RefsImage::Result Make(const std::string& table) {
    EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(kVolumeBytes + 4 * RefsImage::kMiB), image_}).status, 0);
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, table);
    EXPECT_EQ(r.status, 0) << r.err;
    const int fd = open(image_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    RefsImage::Spec spec;
    const RefsImage::Result made = RefsImage::Generate(spec, [fd](uint64_t offset, const uint8_t* data, size_t n) {
      EXPECT_EQ(pwrite(fd, data, n, static_cast<off_t>(kStart * 512 + offset)), static_cast<ssize_t>(n));
    });
    close(fd);
    return made;
  }
};

TEST_F(HostRefs, ViewShowsTheVolumeInEitherScheme) {
  const uint64_t sectors = kVolumeBytes / 512;
  struct Case {
    const char* what;
    std::string table;
  } cases[] = {
      {"dos type 07", "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=7\n"},
      {"gpt basic data",
       "label: gpt\nstart=2048, size=" + std::to_string(sectors) + ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RefsImage::Result made = Make(c.table);
    const std::string before = Sha256();
    const RunResult r = Host({"view", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<int, HostTest::ViewedFileSystem> viewed = HostTest::ViewedFileSystems(r.out);
    ASSERT_EQ(viewed.count(1), 1u) << r.out;
    const HostTest::ViewedFileSystem& v = viewed.at(1);
    EXPECT_EQ(v.filesystem, "FS_REFS") << r.out;
    EXPECT_EQ(v.label, HostTest::Repr("Corvane ReFS"));
    EXPECT_EQ(v.blocks, made.clusters);
    EXPECT_EQ(v.freeBlocks, made.clusters - made.usedCount);
    EXPECT_EQ(v.used, std::to_string(made.usedCount));
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(Sha256(), before);
  }
}

}  // namespace
