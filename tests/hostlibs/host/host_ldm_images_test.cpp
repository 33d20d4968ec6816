// corvane_host over images of Windows dynamic disks: `view --json` shows
// every disk, a disk the dynamic layer does not take with the MBR or GPT
// partitions the tools wrote, and looking changes no byte of any image
// (sha256). The text view's group listing is checked beside ldmtool show.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tests/hostlibs/host/host_ldm_scenario_images.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/process.h"

namespace {

using boost::property_tree::ptree;
using TestSupport::RunProgram;
using TestSupport::RunResult;

using HostLdm::Sha256;
using HostLdm::Upper;

TEST_F(HostLdmScenarioImages, ViewListsTheTablesAndTheGroupsAsLdmtoolDoesAndWritesNothing) {
  const std::string& noLoop = images->loopReason;
  std::vector<std::string> leftOut;
  for (const LdmTest::Scenario& s : images->all) {
    SCOPED_TRACE("scenario " + s.name);
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
    std::vector<const LdmTest::Disk*> disks;
    std::vector<std::string> before;
    for (const LdmTest::Disk& d : s.disks) {
      if (!d.present) continue;
      argv.push_back("--image");
      argv.push_back(d.sectorSize == 512 ? d.image : d.image + ":" + std::to_string(d.sectorSize));
      disks.push_back(&d);
      before.push_back(Sha256(d.image));
    }
    argv.push_back("view");
    argv.push_back("--json");
    const RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    ptree view;
    std::istringstream in(r.out);
    ASSERT_NO_THROW(boost::property_tree::read_json(in, view)) << r.out;

    // Disks are shown by group, each group's placeholders of missing
    // members after its present disks; a present disk is named by its image.
    size_t index = 0, placeholders = 0;
    const size_t absent = s.disks.size() - disks.size();
    // A replica read as a group of its own misses the other members there.
    const size_t instances = s.name == "othercommit" ? disks.size() : 1;
    std::vector<std::string> seen;
    for (const auto& diskNode : view.get_child("disks")) {
      const ptree& shown = diskNode.second;
      const std::string image = shown.get<std::string>("image");
      if (image.empty()) {
        ++placeholders;
        continue;
      }
      seen.push_back(image);
      const auto at = std::find_if(disks.begin(), disks.end(), [&](const LdmTest::Disk* d) { return d->image == image; });
      ASSERT_NE(at, disks.end()) << image;
      ++index;
      const LdmTest::Disk& d = **at;
      SCOPED_TRACE("disk " + d.name);
      EXPECT_EQ(shown.get<uint32_t>("sectorsize"), d.sectorSize);
      EXPECT_EQ(shown.get<uint64_t>("sectors"), d.sectors);
      const std::string label = shown.get<std::string>("label");
      if (label == "ldm") continue;
      EXPECT_EQ(label, d.table == LdmTest::Table::kMbr ? "dos" : "gpt");
      std::vector<std::string> got, want;
      for (const auto& p : shown.get_child("partitions"))
        got.push_back(p.second.get<std::string>("start") + " " + p.second.get<std::string>("size") + " " +
                      Upper(p.second.get<std::string>("type")));
      for (const LdmTest::TableEntry& e : d.entries)
        want.push_back(std::to_string(e.start) + " " + std::to_string(e.size) + " " + Upper(e.type));
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(index, disks.size());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    if (instances > 1)
      EXPECT_EQ(placeholders, instances * (instances - 1));
    else
      EXPECT_LE(placeholders, absent);
    for (size_t i = 0; i < disks.size(); ++i) EXPECT_EQ(Sha256(disks[i]->image), before[i]) << disks[i]->image;
    HostLdm::CompareGroupListingWithLdmtool(s, leftOut);
  }
  if (!noLoop.empty()) leftOut.push_back("4096-byte GPT scenarios: " + noLoop);
  if (!leftOut.empty()) {
    std::string why;
    for (const std::string& l : leftOut) why += l + "; ";
    GTEST_SKIP() << "left out: " << why;
  }
}

}  // namespace

namespace {

// A type-0x42 partition whose database was never written (or was wiped):
// the disk is a dynamic disk with a damaged database, shown, not a failed view.
TEST(HostLdmImages, APartitionOfTheDynamicTypeWithoutADatabaseIsShown) {
  TestSupport::TempDir dir("host-ldm-bare");
  const std::string image = dir.Path() + "/bare.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "64M", image}).status, 0);
  ASSERT_EQ(RunProgram({"sfdisk", "-q", image}, "start=2048, size=40960, type=42\n").status, 0);
  const std::string before = Sha256(image);
  for (const char* format : {"", "--json"}) {
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image, "view"};
    if (*format) argv.push_back(format);
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ldm"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Sha256(image), before);
}

}  // namespace
