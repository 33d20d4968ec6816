// Offline Windows installations on images made at test time (XP on NTFS
// through boot.ini, 7 with a System Reserved partition and a BCD, the same
// on 4096-byte sectors, 10 on UEFI with an ESP on GPT) through
// `corvane-inspect --os --json` and `view`, one image at a time and all
// three together; partition numbers and starts against `sfdisk --json`,
// nothing written by looking; and a move of the 7's system partition
// committed.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/boot/detect/windows_images.h"
#include "tests/support/process.h"

namespace WindowsSystemsTest {

using boost::property_tree::ptree;

ptree Json(const std::string& text) {
  ptree tree;
  std::istringstream in(text);
  try {
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what() << ": " << text;
  }
  return tree;
}

std::string Sha256(const std::string& file) { return TestSupport::RunProgram({"sha256sum", file}).out.substr(0, 64); }

using WinImages::SfdiskStart;

struct Row {
  const char* what;
  std::function<std::string(const TestSupport::TempDir&, const std::string&)> make;
  uint32_t sectorSize;
  int type;
  const char* name;
  int boot;
  int system;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows{
      {"XP through boot.ini on NTFS", WinImages::MakeXp, 512, 20, "Microsoft Windows XP Professional", 1, 1},
      {"7 with System Reserved and a BCD",
       [](const TestSupport::TempDir& d, const std::string& i) { return WinImages::Make7(d, i, 512); }, 512, 23,
       "Windows 7", 1, 2},
      {"7 on 4096-byte sectors",
       [](const TestSupport::TempDir& d, const std::string& i) { return WinImages::Make7(d, i, 4096); }, 4096, 23,
       "Windows 7", 1, 2},
      {"10 on UEFI", WinImages::Make10, 512, 26, "Windows 10", 1, 3},
  };
  return rows;
}

class HostWindowsSystems : public ::testing::Test {
 protected:
  std::string Argument(const std::string& image, uint32_t sectorSize) {
    return sectorSize == 512 ? image : image + ":" + std::to_string(sectorSize);
  }
  TestSupport::RunResult Host(const std::vector<std::string>& images, std::vector<std::string> args) {
    std::vector<std::string> argv{CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
    for (const std::string& image : images) argv.insert(argv.end(), {"--image", image});
    argv.insert(argv.end(), args.begin(), args.end());
    return TestSupport::RunProgram(argv);
  }
  TestSupport::TempDir dir_{"corvane-host-windows"};
};

TEST_F(HostWindowsSystems, EachImageThroughInspectAndView) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    const std::string image = dir_ / (std::string("disk-") + std::to_string(&row - Rows().data()) + ".img");
    const std::string why = row.make(dir_, image);
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    ASSERT_FALSE(HasFatalFailure());
    const std::string before = Sha256(image);
    const std::string argument = Argument(image, row.sectorSize);

    const TestSupport::RunResult records = TestSupport::RunProgram({CORVANE_TEST_INSPECT, "--os", "--json", argument});
    ASSERT_EQ(records.status, 0) << records.err;
    const ptree found = Json(records.out);
    ASSERT_EQ(found.size(), 1u) << records.out;
    const ptree& os = found.begin()->second;
    EXPECT_EQ(os.get<int>("type"), row.type) << records.out;
    EXPECT_EQ(os.get<std::string>("name"), row.name);
    // The records number the partitions of an MBR only.
    if (row.type != 26) {
      EXPECT_EQ(os.get<int>("boot.partition"), row.boot);
      EXPECT_EQ(os.get<int>("system.partition"), row.system);
    }
    EXPECT_EQ(os.get<uint64_t>("boot.start"), SfdiskStart(image, row.boot));
    EXPECT_EQ(os.get<uint64_t>("system.start"), SfdiskStart(image, row.system));

    const TestSupport::RunResult json = Host({argument}, {"view", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const ptree tree = Json(json.out);
    // The running host's own system, then the offline one.
    ASSERT_EQ(tree.get_child("systems").size(), 2u) << json.out;
    const ptree& listed = std::next(tree.get_child("systems").begin())->second;
    EXPECT_EQ(listed.get<std::string>("type"), "windows") << json.out;
    EXPECT_EQ(listed.get<std::string>("running"), "false");
    const std::string root = row.type == 20 ? "\\WINDOWS" : "\\Windows";
    EXPECT_EQ(listed.get<std::string>("root"), root);
    EXPECT_EQ(listed.get<int>("systemdisk"), 0);
    EXPECT_EQ(listed.get<int>("systempartition"), row.system);
    EXPECT_EQ(listed.get<int>("bootdisk"), 0);
    EXPECT_EQ(listed.get<int>("bootpartition"), row.boot);
    const TestSupport::RunResult text = Host({argument}, {"view"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nsystem 1: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" (windows, offline), id "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("system: disk 0 partition " + std::to_string(row.system) + " " +
                            root + ", boot: disk 0 partition " +
                            std::to_string(row.boot) + "\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(Sha256(image), before);
  }
}

TEST_F(HostWindowsSystems, ThreeImagesTogether) {
  std::vector<std::string> images, sums;
  for (const size_t at : {size_t{0}, size_t{1}, size_t{3}}) {
    const std::string image = dir_ / ("three-" + std::to_string(at) + ".img");
    const std::string why = Rows()[at].make(dir_, image);
    if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "") << Rows()[at].what;
    images.push_back(image);
    sums.push_back(Sha256(image));
  }
  const TestSupport::RunResult json = Host(images, {"view", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const ptree tree = Json(json.out);
  ASSERT_EQ(tree.get_child("systems").size(), 4u) << json.out;
  std::vector<std::string> names;
  std::vector<std::string> ids;
  bool first = true;
  for (const auto& entry : tree.get_child("systems")) {
    const ptree& s = entry.second;
    if (first) {
      EXPECT_EQ(s.get<std::string>("running"), "true");
      first = false;
      continue;
    }
    EXPECT_EQ(s.get<std::string>("type"), "windows") << json.out;
    EXPECT_EQ(s.get<std::string>("running"), "false");
    EXPECT_NE(s.get<std::string>("systemdisk"), "null");
    EXPECT_NE(s.get<std::string>("bootpartition"), "null");
    EXPECT_EQ(s.get<std::string>("root").substr(0, 1), "\\");
    ids.push_back(s.get<std::string>("id"));
  }
  // Three systems, each its own.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  const TestSupport::RunResult text = Host(images, {"view"});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line : {"\nsystem 1: ", "\nsystem 2: ", "\nsystem 3: "})
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("\nsystem 4: "), std::string::npos) << text.out;
  for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(Sha256(images[i]), sums[i]) << images[i];
}

// A 7's BCD store names its partitions by disk and start, and no pass
// rewrites the store yet: a move of its system partition is refused before
// anything is written. A resize that keeps the start leaves the store
// right and commits.
TEST_F(HostWindowsSystems, AMoveOfA7IsRefusedBeforeAnyWriteAndAResizeInPlaceCommits) {
  const std::string image = dir_ / "seven.img";
  const std::string why = WinImages::Make7(dir_, image, 512);
  if (why.rfind("ntfs-3g cannot mount", 0) == 0) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  const TestSupport::RunResult json = Host({image}, {"view", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const ptree view = Json(json.out);
  const ptree& free = view.get_child("disks").begin()->second.get_child("free");
  ASSERT_GE(free.size(), 1u) << json.out;
  // The last free space is the one behind the partitions.
  const std::string last = std::to_string(free.size() - 1);
  const std::string before = Sha256(image);
  const TestSupport::RunResult refused =
      Host({image}, {"move-volume", "--disk", "0", "--partition", "2", "--to-disk", "0", "--free", last, "--commit"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find(image), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("cannot repair"), std::string::npos) << refused.err;
  EXPECT_EQ(Sha256(image), before);

  const uint64_t start = WinImages::SfdiskStart(image, 2);
  const TestSupport::RunResult resized =
      Host({image}, {"resize-volume", "--disk", "0", "--partition", "2", "--size", "30M", "--commit"});
  ASSERT_EQ(resized.status, 0) << resized.out << resized.err;
  EXPECT_EQ(WinImages::SfdiskStart(image, 2), start);
  const TestSupport::RunResult dump = TestSupport::RunProgram({PlatformTest::SbinTool("sfdisk"), "--dump", image});
  EXPECT_NE(dump.out.find("size=       61440"), std::string::npos) << dump.out;
}

}  // namespace WindowsSystemsTest
