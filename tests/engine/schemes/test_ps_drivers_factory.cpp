// The drivers factory over the recording fake drivers: which kinds it makes,
// what it drops, what its copy holds, and how a proxy splits a layer
// between its driver and the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "tests/fakes/fake_ps_drivers.h"
#include "tests/support/error_testing.h"

namespace {

using Fakes::FakePsFamily;
using Fakes::FakePsLocation;
using Fdisk::InternalID;
using Fdisk::PS::DriversFactory;
using Fdisk::PS::Portion;
using Fdisk::PS::PortionMap;
namespace PS = Fdisk::PS;

const Fdisk::NamedVars::VarKey<InternalID> kStageID("StageID");
const Fdisk::NamedVars::VarKey<InternalID> kComputerID("ComputerID");

constexpr uint32_t kRealMask = 0x805F;

Portion Entry(const std::string& tag, uint32_t inner, uint32_t fsHint = 0, uint32_t driver = 0) {
  return Portion(InternalID(), driver, 0, std::unique_ptr<PS::Portion::Location>(new FakePsLocation(tag, 0, inner, fsHint)));
}

void Put(PortionMap& map, const Portion& portion) { map.emplace(portion.GetId().GetNumber(), portion); }

TEST(DriversFactory, MakesOnlyTheSixKindsItsMaskAllows) {
  struct Case {
    uint32_t mask;
    uint32_t kind;
    bool made;
  };
  const Case cases[] = {
      {kRealMask, 2, true},    {kRealMask, 8, true},   {kRealMask, 16, true}, {kRealMask, 4, true},
      {kRealMask, 32, false},  // md is outside the real computer's mask
      {kRealMask, 64, false},  // LVM has no driver class although its bit is set
      {kRealMask, 3, false},   {kRealMask, 0x8000, false}, {kRealMask, 0, false},
      {0x807F, 32, true},      {0x0E, 1, false},  // no raw bit: the raw driver exists all the same
  };
  for (const Case& c : cases) {
    auto family = std::make_shared<FakePsFamily>();
    DriversFactory factory(InternalID(3), InternalID(4), 0, c.mask, Fakes::FakePsMakers(family));
    ASSERT_NE(factory.GetRawDriver(), nullptr);
    EXPECT_EQ(factory.GetRawDriver()->GetType(), PS::Type::kRaw);
    const uint32_t code = TestSupport::CodeOf([&] {
      DriversFactory::DriverProxy* proxy = factory.CreateDriver(c.kind);
      EXPECT_EQ(static_cast<uint32_t>(proxy->GetDriver().GetType()), c.kind);
      EXPECT_EQ(proxy->GetDriver().GetProperties().Get(kStageID), InternalID(3));
      EXPECT_EQ(proxy->GetDriver().GetProperties().Get(kComputerID), InternalID(4));
      EXPECT_EQ(factory.GetDriver(proxy->GetDriver().GetId().GetNumber()), &proxy->GetDriver());
    });
    EXPECT_EQ(code, c.made ? 0u : PS::Codes::kDriverNotFound) << c.mask << " " << c.kind;
    EXPECT_EQ(factory.GetDrivers().size(), c.made ? 2u : 1u);
  }
}

TEST(DriversFactory, DriversAreNumberedInCreationOrderAndUnknownIdsAreRefused) {
  auto family = std::make_shared<FakePsFamily>();
  DriversFactory factory(InternalID(3), InternalID(4), 0, kRealMask, Fakes::FakePsMakers(family));
  const uint32_t raw = factory.GetRawDriver()->GetId().GetNumber();
  const uint32_t gpt = factory.CreateDriver(8)->GetDriver().GetId().GetNumber();
  const uint32_t mbr = factory.CreateDriver(2)->GetDriver().GetId().GetNumber();
  EXPECT_LT(raw, gpt);
  EXPECT_LT(gpt, mbr);
  std::list<uint32_t> ids;
  for (const auto& entry : factory.GetDrivers()) ids.push_back(entry.first);
  EXPECT_EQ(ids, (std::list<uint32_t>{raw, gpt, mbr}));
  EXPECT_EQ(TestSupport::CodeOf([&] { factory.GetDriver(mbr + 1000); }), PS::Codes::kDriverNotFound);
}

TEST(DriversFactory, DropsOnlyDriversWithNeitherPortionsNorPendingChanges) {
  auto family = std::make_shared<FakePsFamily>();
  family->AddRawDisk("d0", 2);
  family->PutScheme("d0", 2, {{"d0.p1", 0}});
  DriversFactory factory(InternalID(3), InternalID(4), 0, kRealMask, Fakes::FakePsMakers(family));
  PortionMap raw;
  Put(raw, Entry("d0", 2));
  DriversFactory::DriverProxy* holding = factory.CreateDriver(2);
  ASSERT_FALSE(holding->Process(raw, raw, {}, false).Failed());
  DriversFactory::DriverProxy* modified = factory.CreateDriver(8);
  Fdisk::NamedVars::VarContainer bag;
  PS::DirectorImpl director;
  ASSERT_FALSE(modified->GetDriver().RemoveScheme(director, raw, raw, raw, bag).Failed());
  DriversFactory::DriverProxy* idle = factory.CreateDriver(4);
  const uint32_t idleId = idle->GetDriver().GetId().GetNumber();

  factory.DropUnusedDrivers();
  EXPECT_EQ(factory.GetDrivers().size(), 3u);
  EXPECT_NE(factory.GetRawDriver(), nullptr);
  EXPECT_EQ(factory.GetProxies().count(holding->GetDriver().GetId().GetNumber()), 1u);
  EXPECT_EQ(factory.GetProxies().count(modified->GetDriver().GetId().GetNumber()), 1u);
  EXPECT_EQ(factory.GetProxies().count(idleId), 0u);
}

TEST(DriversFactory, ACopyHoldsClonesUnderTheSameIdsBoundToTheNewComputer) {
  auto family = std::make_shared<FakePsFamily>();
  DriversFactory source(InternalID(3), InternalID(4), 0, kRealMask, Fakes::FakePsMakers(family));
  source.CreateDriver(2);
  source.CreateDriver(8);
  const std::unique_ptr<DriversFactory> copy = DriversFactory::MakeCopy(source, InternalID(30), InternalID(40));
  EXPECT_EQ(copy->GetDriverMode(), 1u);
  EXPECT_EQ(copy->GetTypeMask(), kRealMask);
  ASSERT_EQ(copy->GetDrivers().size(), source.GetDrivers().size());
  for (const auto& entry : source.GetDrivers()) {
    PS::Driver* clone = copy->GetDriver(entry.first);
    EXPECT_NE(clone, entry.second);
    EXPECT_EQ(clone->GetId().GetNumber(), entry.first);
    EXPECT_EQ(clone->GetType(), entry.second->GetType());
    EXPECT_EQ(clone->GetProperties().Get(kStageID), InternalID(30));
    EXPECT_EQ(clone->GetProperties().Get(kComputerID), InternalID(40));
    EXPECT_EQ(entry.second->GetProperties().Get(kComputerID), InternalID(4));
  }
  EXPECT_EQ(copy->GetRawDriver()->GetId(), source.GetRawDriver()->GetId());
  EXPECT_NE(copy->GetRawDriver(), source.GetRawDriver());
}

TEST(DriverProxy, FileSystemPortionsAndOtherKindsPassThroughAndTheOutputKeepsItsEntries) {
  auto family = std::make_shared<FakePsFamily>();
  family->PutScheme("d0", 2, {{"d0.p1", 0}});
  family->PutScheme("d1", 2, {{"d1.p1", 0}});
  DriversFactory factory(InternalID(3), InternalID(4), 0, kRealMask, Fakes::FakePsMakers(family));
  DriversFactory::DriverProxy* proxy = factory.CreateDriver(2);

  PortionMap current;
  const Portion d0 = Entry("d0", 2), d1 = Entry("d1", 2, 7), d2 = Entry("d2", 8);
  Put(current, d0);
  Put(current, d1);
  Put(current, d2);
  ASSERT_FALSE(proxy->Process(current, current, {d1.GetId().GetNumber()}, false).Failed());
  // d1 announces MBR but holds a file system: never handed over.
  EXPECT_EQ(family->Entries("mbr#1.process"), (std::vector<std::string>{"mbr#1.process(d0)"}));
  const PortionMap& output = proxy->GetOutput();
  EXPECT_EQ(output.size(), 3u);
  EXPECT_EQ(output.count(d1.GetId().GetNumber()), 1u);
  EXPECT_EQ(output.count(d2.GetId().GetNumber()), 1u);
  EXPECT_EQ(output.count(d0.GetId().GetNumber()), 0u);
  EXPECT_NE(Fakes::FakePsTags(output).find("d0.p1"), std::string::npos);

  // A found portion whose id is already in the output leaves that entry.
  PortionMap clash;
  const Portion found = proxy->GetDriver().GetPortions().begin()->second;
  const Portion stranger(found.GetId(), 0, 0, std::unique_ptr<PS::Portion::Location>(new FakePsLocation("x", 0, 0)));
  Put(clash, d0);
  Put(clash, stranger);
  ASSERT_FALSE(proxy->Process(current, clash, {}, false).Failed());
  EXPECT_EQ(Fakes::FakePsTagOf(proxy->GetOutput().at(found.GetId().GetNumber())), "x");
}

// A layer as text, entry by entry: key, id, driver, free flag, tag and the
// location object (a portion passed through shares the one it came with).
std::vector<std::string> LayerLines(const PortionMap& layer) {
  std::vector<std::string> lines;
  for (const auto& entry : layer) {
    std::ostringstream line;
    line << entry.first << " id " << entry.second.GetId().GetNumber() << " driver " << entry.second.GetDriverId()
         << " flag " << entry.second.GetFlag() << " view " << entry.second.GetViewMode() << " "
         << Fakes::FakePsTagOf(entry.second) << " at " << &entry.second.GetLocation();
    lines.push_back(line.str());
  }
  return lines;
}

// Whatever layer it is given, the proxy brings it to the output a run
// makes: each entry that holds a copy of its source keeps its node and
// location, every other one is made again or goes, and the changes say
// which.
TEST(DriverProxy, ALayerBroughtUpToDateEqualsTheOutputAndKeepsOnlyTrueCopies) {
  auto family = std::make_shared<FakePsFamily>();
  family->PutScheme("d0", 2, {{"d0.p1", 0}, {"d0.p2", 0}});
  DriversFactory factory(InternalID(3), InternalID(4), 0, kRealMask, Fakes::FakePsMakers(family));
  DriversFactory::DriverProxy* proxy = factory.CreateDriver(2);
  PortionMap current;
  const Portion d0 = Entry("d0", 2), d2 = Entry("d2", 8), d3 = Entry("d3", 8);
  Put(current, d0);
  Put(current, d2);
  Put(current, d3);
  const uint32_t k2 = d2.GetId().GetNumber(), k3 = d3.GetId().GetNumber();
  ASSERT_FALSE(proxy->Process(current, current, {}, false).Failed());
  const PortionMap earlier = proxy->TakeOutput();
  const std::vector<uint32_t> found = [&] {
    std::vector<uint32_t> ids;
    for (const auto& entry : proxy->GetDriver().GetPortions()) ids.push_back(entry.first);
    return ids;
  }();
  ASSERT_EQ(found.size(), 2u);

  const auto stranger = [](InternalID id) {
    return Portion(id, 0, 0, std::unique_ptr<PS::Portion::Location>(new FakePsLocation("x", 0, 8)));
  };
  struct Case {
    const char* what;
    std::function<PortionMap()> layer;
    std::set<uint32_t> kept;  // keys whose node stays
    std::vector<uint32_t> gone;
    std::vector<uint32_t> remade;
  };
  const uint32_t extra = Entry("e", 8).GetId().GetNumber();
  const std::vector<Case> cases = {
      {"an empty layer", [] { return PortionMap(); }, {}, {}, {}},
      {"the earlier output", [&] { return earlier; }, {k2, k3}, {}, found},
      {"a stranger under a passed-through id and an entry that left",
       [&] {
         PortionMap layer = earlier;
         layer.insert_or_assign(k2, stranger(InternalID(k2)));
         layer.emplace(extra, stranger(InternalID(extra)));
         return layer;
       },
       {k3}, {extra}, found},
      {"a passed-through entry under another driver",
       [&] {
         PortionMap layer = earlier;
         layer.insert_or_assign(k3, Portion(InternalID(k3), 9, 0, std::unique_ptr<PS::Portion::Location>(
                                                                      new FakePsLocation("d3", 0, 8))));
         return layer;
       },
       {k2}, {}, found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(proxy->Process(current, current, {}, false).Failed());
    const PortionMap want = proxy->TakeOutput();
    PortionMap layer = c.layer();
    std::map<uint32_t, const Portion*> nodes;
    std::map<uint32_t, const PS::Portion::Location*> locations;
    for (const auto& entry : layer) {
      nodes[entry.first] = &entry.second;
      locations[entry.first] = &entry.second.GetLocation();
    }
    DriversFactory::DriverProxy::LayerChanges changes;
    ASSERT_FALSE(proxy->ProcessInto(current, current, {}, false, layer, changes).Failed());
    EXPECT_TRUE(proxy->GetOutput().empty());
    // The fake driver makes its finds afresh on each run: their locations
    // differ from the wanted output's, so those are compared by tag.
    std::vector<std::string> got = LayerLines(layer), wanted = LayerLines(want);
    ASSERT_EQ(got.size(), wanted.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const uint32_t key = std::stoul(got[i]);
      const bool passed = key == k2 || key == k3;
      if (!passed) {
        got[i] = got[i].substr(0, got[i].find(" at "));
        wanted[i] = wanted[i].substr(0, wanted[i].find(" at "));
      }
    }
    EXPECT_EQ(got, wanted);
    std::set<uint32_t> kept;
    for (const auto& entry : layer) {
      const auto was = nodes.find(entry.first);
      if (was != nodes.end() && was->second == &entry.second && locations.at(entry.first) == &entry.second.GetLocation())
        kept.insert(entry.first);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(changes.gone, c.gone);
    std::vector<uint32_t> came, remade;
    for (const auto& entry : layer)
      if (nodes.count(entry.first) == 0) came.push_back(entry.first);
    EXPECT_EQ(changes.came, came);
    for (const auto& entry : changes.remade) remade.push_back(entry.first);
    std::vector<uint32_t> wantRemade = c.remade;
    for (const uint32_t key : {k2, k3})
      if (nodes.count(key) != 0 && c.kept.count(key) == 0) wantRemade.push_back(key);
    std::sort(wantRemade.begin(), wantRemade.end());
    EXPECT_EQ(remade, wantRemade);
    // Each remade entry hands back what it held.
    for (const auto& entry : changes.remade) EXPECT_EQ(&entry.second.GetLocation(), locations.at(entry.first));
  }
}

TEST(DriverProxy, AFailedRunIsAnswerNotThrow) {
  auto family = std::make_shared<FakePsFamily>();
  DriversFactory factory(InternalID(3), InternalID(4), 0, kRealMask, Fakes::FakePsMakers(family));
  DriversFactory::DriverProxy* proxy = factory.CreateDriver(8);
  family->FailNext("gpt#1.process", Common::Error(COMMON_LINE_TAG, 0x100BAD, u"Disk read error."));
  PortionMap current;
  Put(current, Entry("d0", 8));
  EXPECT_EQ(proxy->Process(current, current, {}, false).Code(), 0x100BADu);
}

}  // namespace
