// The copy a table driver gives for rehearsing a request on one portion
// (CloneForPortion) holds that portion's disk alone; a delete or create
// rehearsed on it must answer exactly as on a copy of every disk, and the
// rehearsal leaves the director's layer as it was.
#include <gtest/gtest.h>

#include <memory>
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
    std::unique_ptr<PS::Portion::Location> location;
  };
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
  for (const char* name : {"dos1.img", "dos2.img"}) AddImage(SfdiskImage(name, kDosScript));
  for (const char* name : {"gpt1.img", "gpt2.img"}) AddImage(SgdiskImage(name, kGptLayout));
  const std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(75);
  const PS::PortionMap before = *director->GetTopLayer();

  size_t rehearsed[2] = {0, 0};
  size_t succeeded = 0;
  for (const auto& entry : before) {
    PS::Driver* driver = director->GetFactory().GetDriver(entry.second.GetDriverId());
    const bool gpt = dynamic_cast<PS::GptDriver*>(driver) != nullptr;
    if (!gpt && dynamic_cast<PS::MbrDriver*>(driver) == nullptr) continue;
    SCOPED_TRACE("portion " + std::to_string(entry.first) + (entry.second.IsFree() ? " (free)" : ""));
    const std::unique_ptr<PS::Driver> whole = driver->Clone();
    const std::unique_ptr<PS::Driver> alone = driver->CloneForPortion(entry.first);
    EXPECT_LT(alone->GetPortions().size(), whole->GetPortions().size()) << "the copy holds one disk";
    const Answer onWhole = Rehearse(*director, entry.second, *whole);
    const Answer onAlone = Rehearse(*director, entry.second, *alone);
    EXPECT_EQ(onAlone.code, onWhole.code);
    EXPECT_EQ(onAlone.free, onWhole.free);
    EXPECT_TRUE(*onAlone.location == *onWhole.location);
    ++rehearsed[gpt ? 1 : 0];
    if (onWhole.code == 0) ++succeeded;
  }
  EXPECT_GE(rehearsed[0], 10u) << "the dos disks' partitions and free spaces";
  EXPECT_GE(rehearsed[1], 12u) << "the GPT disks' partitions and free spaces";
  EXPECT_GE(succeeded, (rehearsed[0] + rehearsed[1]) / 2) << "most requests can be made";

  const PS::PortionMap after = *director->GetTopLayer();
  ASSERT_EQ(after.size(), before.size());
  for (auto a = before.begin(), b = after.begin(); a != before.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    EXPECT_TRUE(a->second.IsEqual(b->second)) << "portion " << a->first;
  }
}

}  // namespace
