// corvane_host view over generated dynamic-disk images: each group is
// listed with its free space and its volumes (layout, size in sectors,
// GUID) as the generator laid them out, in text and JSON, 4096-byte images
// included, and no image changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Bytes(const std::string& path) { return TestSupport::FileBytes(path); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The free sectors of one instance of `g` that holds only the disk `disk`.
uint64_t FreeOfInstance(LdmTest::Scenario s, const LdmTest::Group& g, size_t disk) {
  for (size_t d = 0; d < s.disks.size(); ++d) s.disks[d].present = s.disks[d].present && d == disk;
  return LdmTest::FreeSectorsOf(s, g);
}

TEST(HostLdmView, EachGroupIsListedWithItsFreeSpaceAndVolumesAndNoImageChanges) {
  TestSupport::TempDir dir("host-ldm-view");
  struct Case {
    const char* name;
    // Each present disk is an instance of its group of its own (a replica
    // of another commit): the group is listed once per disk.
    bool instancePerDisk;
  };
  const Case cases[] = {{"twogroups", false}, {"mbr4k", false}, {"missing", false}, {"othercommit", true}};
  for (const Case& c : cases) {
    const char* name = c.name;
    SCOPED_TRACE(name);
    LdmTest::Scenario s;
    for (LdmTest::Scenario candidate : LdmTest::AllScenarios())
      if (candidate.name == name) s = candidate;
    ASSERT_EQ(s.name, name);
    LdmTest::Generate(s, dir.Path());
    std::vector<std::string> args{CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
    std::vector<std::string> before;
    for (const auto& d : s.disks) {
      if (!d.present) continue;
      args.push_back("--image");
      args.push_back(d.sectorSize == 512 ? d.image : d.image + ":" + std::to_string(d.sectorSize));
      before.push_back(Bytes(d.image));
    }
    std::vector<std::string> text = args, json = args;
    text.push_back("view");
    json.push_back("view");
    json.push_back("--json");
    const RunResult shown = RunProgram(text, "");
    ASSERT_EQ(shown.status, 0) << shown.err;
    const RunResult document = RunProgram(json, "");
    ASSERT_EQ(document.status, 0) << document.err;
    for (const auto& g : s.groups) {
      std::vector<uint64_t> frees;
      if (c.instancePerDisk) {
        for (size_t d : g.disks)
          if (s.disks[d].present) frees.push_back(FreeOfInstance(s, g, d));
      } else {
        frees.push_back(LdmTest::FreeSectorsOf(s, g));
      }
      const size_t instances = frees.size();
      EXPECT_EQ(Count(shown.out, ": " + Upper(g.guid) + ", free "), instances) << shown.out;
      EXPECT_EQ(Count(document.out, "\"guid\": \"" + Upper(g.guid) + "\", \"free\": "), instances) << document.out;
      for (uint64_t free : frees) {
        const std::string head = ": " + Upper(g.guid) + ", free " + std::to_string(free) + " sectors\n";
        EXPECT_NE(shown.out.find(head), std::string::npos) << head << shown.out;
        EXPECT_NE(document.out.find("\"guid\": \"" + Upper(g.guid) + "\", \"free\": " + std::to_string(free)),
                  std::string::npos)
            << document.out;
      }
      for (const auto& v : g.volumes) {
        const std::string row = " " + std::to_string(v.size) + " " + Upper(v.guid) + "\n";
        EXPECT_EQ(Count(shown.out, row), instances) << v.name << shown.out;
        EXPECT_EQ(Count(document.out, "\"sectors\": " + std::to_string(v.size) + ", \"guid\": \"" + Upper(v.guid) + "\""),
                  instances)
            << v.name;
      }
    }
    size_t i = 0;
    for (const auto& d : s.disks) {
      if (d.present) EXPECT_TRUE(Bytes(d.image) == before[i++]) << d.image;
    }
  }
}

// The engine's own layer dump shows each simple volume where its one
// sub-disk lies, in the dynamic-disk layer.
TEST(HostLdmView, TheLayerDumpShowsTheSimpleVolumesInTheDynamicLayer) {
  TestSupport::TempDir dir("inspect-ldm");
  LdmTest::Scenario s;
  for (LdmTest::Scenario candidate : LdmTest::AllScenarios())
    if (candidate.name == "twogroups") s = candidate;
  LdmTest::Generate(s, dir.Path());
  std::vector<std::string> args{CORVANE_TEST_INSPECT};
  for (const auto& d : s.disks) args.push_back(d.image);
  const RunResult shown = RunProgram(args, "");
  ASSERT_EQ(shown.status, 0) << shown.err;
  for (const auto& g : s.groups)
    for (const auto& v : g.volumes) {
      const LdmTest::SubDisk& sd = v.plexes.at(0).subDisks.at(0);
      const std::string line = "portion start " + std::to_string(s.disks[sd.disk].logicalStart + sd.diskStart) +
                               " size " + std::to_string(sd.size) + " (LDM)";
      EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
    }
}

}  // namespace
