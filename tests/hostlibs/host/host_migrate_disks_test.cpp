// corvane_host migrate-disks over generated images of two dynamic groups:
// without --commit no image byte changes; with it ldmtool reads one group
// holding every disk and both groups' volumes, and view lists one group.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// One test generates a disk in each of two groups, moves the second group's disk into the first
// through the host, and reads the result with ldmtool and with the host's own view. Hashes taken
// before any host run show that the dry run left each image alone. GUIDs tie the steps together:
// they tell which number the view gives each group, and later which group survived.
std::string Upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// sha256sum prints 64 hex digits and then the file's name; only the digits are kept.
std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

// Passes every image of the scenario in the order of its disks, ahead of the command, so each run
// sees both groups.
RunResult Host(const LdmTest::Scenario& s, const std::vector<std::string>& command) {
  std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
  for (const LdmTest::Disk& d : s.disks) {
    argv.push_back("--image");
    argv.push_back(d.image);
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return RunProgram(argv);
}

TEST(HostMigrateDisks, WithoutCommitNothingChangesWithItLdmtoolReadsOneGroup) {
  TestSupport::TempDir dir("host-migrate-disks");
  LdmTest::detail::Builder b(791, "hostmigrate");
  // The order fixes the indexes used below: groups[0] is the one that receives, groups[1] the one
  // that is emptied.
  const size_t a = b.AddGroup("CorvDgInto"), f = b.AddGroup("CorvDgFrom");
  const size_t d0 = b.AddDisk(a, LdmTest::Table::kMbr, 512), d1 = b.AddDisk(f, LdmTest::Table::kGpt, 512);
  b.AddVolume(a, LdmTest::Layout::kSimple, {d0}, 1024);
  b.AddVolume(f, LdmTest::Layout::kSimple, {d1}, 2048);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir.Path());
  std::vector<std::string> before;
  // Must follow Generate, which writes the images.
  for (const auto& d : s.disks) before.push_back(Sha256(d.image));

  // The view lists the groups in its own order: find which is which.
  const RunResult view = Host(s, {"view"});
  ASSERT_EQ(view.status, 0) << view.err;
  const size_t first = view.out.find(Upper(s.groups[0].guid)), second = view.out.find(Upper(s.groups[1].guid));
  // Both finds must succeed before the offsets are compared: npos is the largest size_t and would
  // still yield an order, only a wrong one.
  ASSERT_NE(first, std::string::npos) << view.out;
  ASSERT_NE(second, std::string::npos) << view.out;
  // If the receiving group's GUID comes first in the view, into is "0" and from is "1"; otherwise
  // they swap.
  const std::string into = first < second ? "0" : "1", from = first < second ? "1" : "0";

  const RunResult dry = Host(s, {"migrate-disks", "--group", from, "--into", into});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("will move"), std::string::npos) << dry.out;
  for (size_t i = 0; i < s.disks.size(); ++i) EXPECT_EQ(Sha256(s.disks[i].image), before[i]);

  const RunResult done = Host(s, {"migrate-disks", "--group", from, "--into", into, "--commit"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const LdmTest::LdmtoolView reader(s);
  const LdmTest::ReaderScan scan = reader.ScanNamed();
  ASSERT_EQ(scan.status, 0) << scan.err;
  // Stops the test here, as groups[0] is read next.
  ASSERT_EQ(scan.groups.size(), 1u);
  const LdmTest::ReaderGroup g = reader.Group(scan.groups[0]);
  // The receiving group keeps its identity; it now counts 1 + 1 disks and 1 + 1 volumes.
  EXPECT_EQ(g.guid, s.groups[0].guid);
  EXPECT_EQ(g.disks.size(), 2u);
  EXPECT_EQ(g.volumes.size(), 2u);
  const RunResult after = Host(s, {"view"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out.find(Upper(s.groups[1].guid)), std::string::npos) << after.out;
  EXPECT_NE(after.out.find(Upper(s.groups[0].guid)), std::string::npos) << after.out;
}

}  // namespace
