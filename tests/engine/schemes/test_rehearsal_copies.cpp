// The copy a table driver gives for rehearsing a request on one portion
// (CloneForPortion) holds that portion's disk alone; a delete or create
// rehearsed on it must answer exactly as on a copy of every disk, and the
// rehearsal leaves the director's layer as it was.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/scheme_image_rig.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
namespace PS = Fdisk::PS;

// Primary partitions, an extended one with logicals, and gaps.
const char kDosScript[] =
    "label: dos\n"
    "start=2048, size=4096, type=83\n"
    "start=8192, size=12288, type=5\n"
    "start=10240, size=2048, type=83\n"
    "start=14336, size=2048, type=7\n"
    "start=24576, size=2048, type=c\n";
// sgdisk counts the last sector in, so 2048 to 4095 is 2048 sectors. The gaps between the ranges,
// such as 4096 to 8191, give free portions to rehearse creates on.
const std::vector<std::string> kGptLayout = {"-n", "1:2048:4095", "-n", "2:8192:10239", "-n", "3:16384:18431"};

class RehearsalCopies : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  RehearsalCopies() : SchemeTests::ImageRig("corvane-rehearsal-copies") {}

  static Bag Request(uint32_t portion) {
    Bag bag;
    (void)bag.Set(Fdisk::OperationVars::PortionID, Fdisk::InternalID(portion));
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  Fdisk::WiseObject<Fdisk::PSAlignerFactory>(
                      new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }

  // What a rehearsal answered: its code and the portion's free flag and
  // location (a placeholder's when it gave none).
  struct Answer {
    uint32_t code = 0;
    bool free = false;
    // Owned here as a clone, because the result it comes from dies when Rehearse returns.
    std::unique_ptr<PS::Portion::Location> location;
  };
  // The portion's own state picks the request: a free one is rehearsed as a create, a used one as
  // a delete. The request changes `copy`, so two independent answers need two copies.
  static Answer Rehearse(const PS::DirectorImpl& director, const PS::Portion& portion, PS::Driver& copy) {
    const Bag bag = Request(portion.GetId().GetNumber());
    const PS::PortionResult result = portion.IsFree() ? director.PreviewCreatePortion(bag, &copy)
                                                      : director.PreviewDeletePortion(bag, &copy);
    Answer answer;
    answer.code = result.error.Code();
    answer.free = result.portion.IsFree();
    answer.location = result.portion.GetLocation().Clone();
    return answer;
  }
};

TEST_F(RehearsalCopies, ARequestRehearsedOnItsDisksCopyAnswersAsOnACopyOfEveryDisk) {
  // Two disks per scheme, so that a copy of one disk holds strictly fewer portions than a copy of
  // the whole driver.
  for (const char* name : {"dos1.img", "dos2.img"}) AddImage(SfdiskImage(name, kDosScript));
  for (const char* name : {"gpt1.img", "gpt2.img"}) AddImage(SgdiskImage(name, kGptLayout));
  const std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(75);
  // Copied by value: a reference to the layer would leave the comparison at the end holding the
  // layer against itself.
  const PS::PortionMap before = *director->GetTopLayer();

  size_t rehearsed[2] = {0, 0};
  size_t succeeded = 0;
  for (const auto& entry : before) {
    PS::Driver* driver = director->GetFactory().GetDriver(entry.second.GetDriverId());
    const bool gpt = dynamic_cast<PS::GptDriver*>(driver) != nullptr;
    if (!gpt && dynamic_cast<PS::MbrDriver*>(driver) == nullptr) continue;
    SCOPED_TRACE("portion " + std::to_string(entry.first) + (entry.second.IsFree() ? " (free)" : ""));
    // Both copies are made anew for each portion, since a rehearsal changes the copy it is given;
    // a copy kept over the loop would carry earlier deletes into later answers.
    const std::unique_ptr<PS::Driver> whole = driver->Clone();
    const std::unique_ptr<PS::Driver> alone = driver->CloneForPortion(entry.first);
    EXPECT_LT(alone->GetPortions().size(), whole->GetPortions().size()) << "the copy holds one disk";
    const Answer onWhole = Rehearse(*director, entry.second, *whole);
    const Answer onAlone = Rehearse(*director, entry.second, *alone);
    // Refusals count as answers too: a request that fails on one copy must fail on the other with
    // the same code.
    EXPECT_EQ(onAlone.code, onWhole.code);
    EXPECT_EQ(onAlone.free, onWhole.free);
    EXPECT_TRUE(*onAlone.location == *onWhole.location);
    ++rehearsed[gpt ? 1 : 0];
    if (onWhole.code == 0) ++succeeded;
  }
  EXPECT_GE(rehearsed[0], 10u) << "the dos disks' partitions and free spaces";
  // Three partitions on each of two disks make 6, so 12 asks for at least 6 free portions besides.
  EXPECT_GE(rehearsed[1], 12u) << "the GPT disks' partitions and free spaces";
  // Two copies that refuse everything would also agree, so at least half the requests must
  // succeed; with 10 and 12 rehearsed that is 11.
  EXPECT_GE(succeeded, (rehearsed[0] + rehearsed[1]) / 2) << "most requests can be made";

  const PS::PortionMap after = *director->GetTopLayer();
  // A size mismatch has to stop the test here, as the loop below advances both iterators but
  // checks the end of `before` alone.
  ASSERT_EQ(after.size(), before.size());
  for (auto a = before.begin(), b = after.begin(); a != before.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    EXPECT_TRUE(a->second.IsEqual(b->second)) << "portion " << a->first;
  }
}

// A GPT driver's copy shares the used GUIDs; a delete rehearsed on it frees
// the portion's GUID on the copy alone, and a later change of the source
// does not show in the copy.
TEST_F(RehearsalCopies, ARehearsalOnACopyOfAGptDriverChangesTheUsedGuidsOfTheCopyAlone) {
  AddImage(SgdiskImage("gpt1.img", kGptLayout));
  AddImage(SgdiskImage("gpt2.img", kGptLayout));
  const std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(75);
  std::vector<uint32_t> partitions;
  PS::GptDriver* source = nullptr;
  for (const auto& entry : *director->GetTopLayer()) {
    auto* gpt = dynamic_cast<PS::GptDriver*>(director->GetFactory().GetDriver(entry.second.GetDriverId()));
    if (gpt == nullptr || entry.second.IsFree()) continue;
    // Ends as the driver of the last GPT partition met; the checks that follow rely on one driver
    // serving both disks.
    source = gpt;
    partitions.push_back(entry.first);
  }
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(partitions.size(), 6u);
  std::set<PS::GptDriver::GuidBytes> held;
  for (const auto& table : source->GetTables())
    for (const Fdisk::Gpt::GptEntry& entry : table.second->GetEntries())
      held.insert(PS::GptDriver::BytesOf(entry.unique));
  ASSERT_EQ(source->GetUsedGuids().size(), held.size());

  for (const bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "copy of the portion's disk" : "copy of every disk");
    const std::unique_ptr<PS::Driver> copy = alone ? source->CloneForPortion(partitions.front()) : source->Clone();
    const auto& copied = dynamic_cast<PS::GptDriver&>(*copy);
    // Checked ahead of the rehearsal, because the delete below leaves the copy with a set that
    // differs from the source's.
    EXPECT_TRUE(copied.GetUsedGuids().SharesWith(source->GetUsedGuids())) << "a copy takes no GUIDs of its own";
    const PS::Portion portion = director->GetTopLayer()->at(partitions.front());
    ASSERT_EQ(Rehearse(*director, portion, *copy).code, 0u);
    EXPECT_EQ(copied.GetUsedGuids().size(), held.size() - 1);
    EXPECT_EQ(source->GetUsedGuids().size(), held.size());
    // Sizes alone would not show one GUID swapped for another, so each held GUID is looked up on
    // both sides: the source must still have it, and the copy must lack exactly one.
    size_t freed = 0;
    for (const auto& guid : held) {
      EXPECT_EQ(source->GetUsedGuids().count(guid), 1u);
      freed += copied.GetUsedGuids().count(guid) == 0 ? 1 : 0;
    }
    EXPECT_EQ(freed, 1u) << "the deleted partition's GUID alone";
  }

  // The other way round: the source frees a GUID its copy keeps.
  const std::unique_ptr<PS::Driver> copy = source->Clone();
  const auto& copied = dynamic_cast<PS::GptDriver&>(*copy);
  // Here the source itself is the driver worked on, so its set really shrinks. The copy must
  // therefore be taken first, and this step comes last.
  ASSERT_EQ(director->PreviewDeletePortion(Request(partitions.back()), source).error.Code(), 0u);
  EXPECT_EQ(source->GetUsedGuids().size(), held.size() - 1);
  EXPECT_EQ(copied.GetUsedGuids().size(), held.size());
  for (const auto& guid : held) EXPECT_EQ(copied.GetUsedGuids().count(guid), 1u);
}

// The used-GUID set of a driver and its copies, each changed by a seeded
// random run of takes and frees, answers as a set of its own would.
TEST(UsedGuids, ADriverAndItsCopiesEachAnswerAsASetOfTheirOwn) {
  using Guids = PS::GptDriver::UsedGuids;
  using Bytes = PS::GptDriver::GuidBytes;
  // The standard fixes the sequence mt19937 gives for a seed, so a failing step number comes up
  // again on the next run.
  std::mt19937 random(20261231);
  const auto guid = [&random] {
    Bytes bytes{};
    bytes[0] = static_cast<uint8_t>(random() % 24);  // few values: takes and frees meet
    return bytes;
  };
  // holders[i] and models[i] belong together: a copy, removal, clear, take or free is applied to
  // both at the same index.
  std::vector<Guids> holders(1);
  std::vector<std::set<Bytes>> models(1);
  for (int step = 0; step < 4000; ++step) {
    const size_t at = random() % holders.size();
    // Draws 0, 1 and 2 ask for a copy, a removal and a clear. When the extra condition fails they
    // fall through to a take (even) or a free (odd): 0 with six holders is a take, 1 with a single
    // holder a free. A clear comes about once in 160 steps, which leaves the sets time to fill.
    const uint32_t what = random() % 20;
    SCOPED_TRACE("step " + std::to_string(step) + " holder " + std::to_string(at));
    if (what == 0 && holders.size() < 6) {
      holders.push_back(holders[at]);
      models.push_back(models[at]);
    } else if (what == 1 && holders.size() > 1) {
      holders.erase(holders.begin() + static_cast<long>(at));
      models.erase(models.begin() + static_cast<long>(at));
    } else if (what == 2 && random() % 8 == 0) {
      holders[at].clear();
      models[at].clear();
    } else {
      const Bytes bytes = guid();
      if (what % 2 == 0)
        ASSERT_EQ(holders[at].insert(bytes), models[at].insert(bytes).second);
      else
        ASSERT_EQ(holders[at].erase(bytes), models[at].erase(bytes) == 1);
    }
    // Holders the step did not touch are checked as well, since a change leaking through shared
    // storage would show in one of those.
    for (size_t i = 0; i < holders.size(); ++i) {
      ASSERT_EQ(holders[i].size(), models[i].size()) << "holder " << i;
      // These are the 24 values guid() can draw, so absent GUIDs are checked along with the held
      // ones.
      for (uint8_t value = 0; value < 24; ++value) {
        Bytes bytes{};
        bytes[0] = value;
        ASSERT_EQ(holders[i].count(bytes), models[i].count(bytes)) << "holder " << i << " guid " << int(value);
      }
    }
  }
}

}  // namespace
