// The conversion's planning over plain records: ranges, the fit of saved
// volumes, the move order, the route table and its walk, the choice of
// primary volumes, the reserved-partition repair and the moves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/core/base/error.h"
#include "engine/operations/convert_plan.h"
#include "engine/schemes/gpt/gpt_type_guids.h"
#include "tests/support/error_testing.h"

namespace Fdisk {
namespace Operations {
namespace {

using TestSupport::CodeOf;

// A number-only handle outside the registry.
ObjectHandle Handle(uint32_t number) {
  return ObjectHandle(
      WiseObject<ObjectHandle::Impl>(new ObjectHandle::Impl(number, WiseObject<ObjectHandle::Impl::Observer>())));
}

// The two extents carry the whole story of a conversion: Initial is where the data lies now,
// Planned is where it is to go. Ranges are half-open, so a volume from 100 to 200 leaves 200 to
// its neighbour.
SavedVolume Volume(uint32_t handle, uint64_t begin, uint64_t end, uint64_t plannedBegin, uint64_t plannedEnd) {
  SavedVolume volume;
  volume.Initial.Handle = Handle(handle);
  volume.Initial.Extent = ExtentRange{begin, end, 0};
  volume.Planned.Extent = ExtentRange{plannedBegin, plannedEnd, 0};
  return volume;
}
// A volume planned exactly where it lies. Tests use it both for volumes that must not move and as
// input to the fitting, which sets its own planned extents.
SavedVolume Volume(uint32_t handle, uint64_t begin, uint64_t end) { return Volume(handle, begin, end, begin, end); }

// Keys are the initial begins. Two volumes with the same begin would collapse into one entry, the
// later one winning, so each case needs distinct begins.
SavedVolumeMap MapOf(std::initializer_list<SavedVolume> volumes) {
  SavedVolumeMap map;
  for (const SavedVolume& volume : volumes) map[volume.Initial.Extent.begin] = volume;
  return map;
}

// Also checks the key of each entry, so it suits maps returned by FitVolumesIntoRange, which are
// re-keyed by the new begin. It works on the inputs too because their planned and initial extents
// are equal.
std::vector<std::pair<uint64_t, uint64_t>> PlannedExtents(const SavedVolumeMap& map) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& entry : map) {
    EXPECT_EQ(entry.first, entry.second.Planned.Extent.begin) << "keyed by the planned begin";
    out.emplace_back(entry.second.Planned.Extent.begin, entry.second.Planned.Extent.end);
  }
  return out;
}

std::vector<uint32_t> Numbers(const std::list<ObjectHandle>& handles) {
  std::vector<uint32_t> out;
  for (const ObjectHandle& handle : handles) out.push_back(handle.GetNumber());
  return out;
}
// A set yields its own sort order, so an expected list built from it says which handles were
// chosen, not in what order they were picked.
std::vector<uint32_t> Numbers(const std::set<ObjectHandle>& handles) {
  return Numbers(std::list<ObjectHandle>(handles.begin(), handles.end()));
}

// Covers the edges of half-open ranges. Ranges that only touch, 10-20 and 20-30, do not meet,
// while a shared last unit, 19, is enough. An empty range meets one that surrounds it (15-15 in
// 10-20) but not one that ends at its position (10-10 against 5-10). Two equal empty ranges meet,
// and the inverted range 30-5 is expected to meet both ranges it is tried against.
TEST(ConvertPlan, IntersectsTable) {
  struct Case {
    ExtentRange a, b;
    bool meet;
  } cases[] = {
      {{10, 20, 0}, {20, 30, 0}, false}, {{10, 20, 0}, {19, 30, 0}, true}, {{15, 15, 0}, {10, 20, 0}, true},
      {{10, 10, 0}, {5, 10, 0}, false},  {{30, 5, 0}, {100, 200, 0}, true}, {{30, 5, 0}, {0, 1, 0}, true},
      {{10, 20, 0}, {0, 10, 0}, false},  {{10, 20, 0}, {12, 14, 0}, true},  {{10, 10, 0}, {10, 10, 0}, true},
      {{0, 100, 0}, {100, 100, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.meet, Intersects(c.a, c.b)) << c.a.begin << "-" << c.a.end << " / " << c.b.begin << "-" << c.b.end;
    EXPECT_EQ(c.meet, Intersects(c.b, c.a)) << "order must not matter";
  }
}

// Shrinking applies only when the lengths add up to more than the target holds. 600 + 400 into 500
// gives 600 * 500 / 1000 = 300 and 400 * 500 / 1000 = 200, laid end to end from 1000. Division
// truncates: three volumes of 3 into 8 get 3 * 8 / 9 = 2 each, end at 106 and leave 2 units free
// before 108.
TEST(ConvertPlan, FitVolumesIntoRangeTable) {
  using Extents = std::vector<std::pair<uint64_t, uint64_t>>;
  // When the lengths fit, volumes keep their size and move only as far as needed. With the target
  // 80-400, volume 50-100 shifts to 80-130, the next one, 20 long, is pushed to 130-150, and
  // 300-310 stays. At the far end the work runs backwards: 190-260 must end at 250 and becomes
  // 180-250, which pushes 150-200 down to 130-180, while 100-120 already has room.
  struct Case {
    const char* name;
    SavedVolumeMap input;
    ExtentRange target;
    Extents expected;
  } cases[] = {
      {"600 and 400 into 500 shrink in proportion", MapOf({Volume(1, 0, 600), Volume(2, 600, 1000)}),
       {1000, 1500, 0}, {{1000, 1300}, {1300, 1500}}},
      {"three of 3 into 8 truncate and leave the tail free",
       MapOf({Volume(1, 0, 3), Volume(2, 3, 6), Volume(3, 6, 9)}), {100, 108, 0},
       {{100, 102}, {102, 104}, {104, 106}}},
      {"fitting volumes stay, gaps kept", MapOf({Volume(1, 110, 120), Volume(2, 150, 160)}), {100, 200, 0},
       {{110, 120}, {150, 160}}},
      {"a total equal to the room is not shrunk", MapOf({Volume(1, 100, 150), Volume(2, 150, 200)}),
       {100, 200, 0}, {{100, 150}, {150, 200}}},
      {"touching both ends stays", MapOf({Volume(1, 100, 200)}), {100, 200, 0}, {{100, 200}}},
      {"first before the range shifts, the next follows its end",
       MapOf({Volume(1, 50, 100), Volume(2, 90, 110), Volume(3, 300, 310)}), {80, 400, 0},
       {{80, 130}, {130, 150}, {300, 310}}},
      {"shifted past the end packs back from the end",
       MapOf({Volume(1, 50, 100), Volume(2, 90, 140)}), {80, 185, 0}, {{80, 130}, {130, 180}}},
      {"shift then pack", MapOf({Volume(1, 50, 100), Volume(2, 120, 170)}), {80, 180, 0},
       {{80, 130}, {130, 180}}},
      {"last beyond the end packs from the end, earlier ones keep room",
       MapOf({Volume(1, 100, 120), Volume(2, 150, 200), Volume(3, 190, 260)}), {100, 250, 0},
       {{100, 120}, {130, 180}, {180, 250}}},
      {"empty input", SavedVolumeMap(), {0, 10, 0}, {}},
  };
  for (const Case& c : cases) {
    const SavedVolumeMap before = c.input;
    const SavedVolumeMap fitted = FitVolumesIntoRange(c.input, c.target);
    EXPECT_EQ(c.expected, PlannedExtents(fitted)) << c.name;
    EXPECT_EQ(PlannedExtents(before), PlannedExtents(c.input)) << c.name << ": input unchanged";
    // The result is a new map under new keys, so this makes sure that the entries are the caller's
    // volumes carried over and not blank records holding only an extent.
    for (const auto& entry : fitted) EXPECT_TRUE(entry.second.Initial.Handle.IsValid()) << c.name;
  }
}

// Uses the shrinking case, 1000 units into 500, so that the first volume really is rewritten. A
// fit that left it alone would prove nothing about the other fields.
TEST(ConvertPlan, FitKeepsEveryOtherField) {
  SavedVolume volume = Volume(7, 0, 600);
  volume.MinimumSize = 42;
  volume.Active = true;
  volume.MountPoints[3].insert(MountPoint('E'));
  const SavedVolumeMap fitted = FitVolumesIntoRange(MapOf({volume, Volume(8, 600, 1000)}), {0, 500, 0});
  const SavedVolume& first = fitted.begin()->second;
  EXPECT_EQ(7u, first.Initial.Handle.GetNumber());
  EXPECT_EQ(42u, first.MinimumSize);
  EXPECT_TRUE(first.Active);
  EXPECT_EQ(1u, first.MountPoints.at(3).size());
  // Initial must still say 0-600 although the plan is now shorter, because later steps read the
  // data from there.
  EXPECT_EQ(0u, first.Initial.Extent.begin);
  EXPECT_EQ(600u, first.Initial.Extent.end);
}

// A volume may go only when its planned range is clear of where other volumes still lie. In the
// chain, volume 1 wants 300-400, which volume 2 occupies, so 2 goes first to 500-600 and frees the
// place. A volume's own old extent does not block it: 300-400 may slide to 250-350.
TEST(ConvertPlan, OrderVolumeMovesTable) {
  // Volumes that can never become free are left out of the result without an error. Two volumes
  // swapping places give an empty list, and a third, unrelated one is still listed, so the caller
  // has to compare the list with the map.
  struct Case {
    const char* name;
    SavedVolumeMap work;
    std::vector<uint32_t> expected;
  } cases[] = {
      {"a chain moves the one in front first",
       MapOf({Volume(1, 100, 200, 300, 400), Volume(2, 300, 400, 500, 600)}), {2, 1}},
      {"two volumes swapping places block each other",
       MapOf({Volume(1, 100, 200, 300, 400), Volume(2, 300, 400, 100, 200)}), {}},
      {"unchanged volumes never appear",
       MapOf({Volume(1, 100, 200), Volume(2, 300, 400, 250, 350), Volume(3, 500, 600)}), {2}},
      {"moving into free space goes in map order",
       MapOf({Volume(1, 100, 200, 150, 250), Volume(2, 300, 400, 350, 450)}), {1, 2}},
      {"a cycle leaves the free one listed",
       MapOf({Volume(1, 100, 200, 300, 400), Volume(2, 300, 400, 100, 200), Volume(3, 500, 600, 700, 800)}),
       {3}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Numbers(OrderVolumeMoves(c.work))) << c.name;
}

// This is the check that turns a short list into an error. The cycle orders nothing, so both
// volumes are missing and it throws. In the chain, volume 3 is missing as well, but it is planned
// where it already lies and needs no move. CodeOf gives 0 when nothing is thrown.
TEST(ConvertPlan, EveryMovingVolumeMustBeOrdered) {
  const SavedVolumeMap cycle = MapOf({Volume(1, 100, 200, 300, 400), Volume(2, 300, 400, 100, 200)});
  EXPECT_EQ(Codes::kInternalError, CodeOf([&] { RequireEveryMoveOrdered(cycle, OrderVolumeMoves(cycle)); }));
  const SavedVolumeMap chain =
      MapOf({Volume(1, 100, 200, 300, 400), Volume(2, 300, 400, 500, 600), Volume(3, 700, 800)});
  EXPECT_EQ(0u, CodeOf([&] { RequireEveryMoveOrdered(chain, OrderVolumeMoves(chain)); }));
}

// Each cell is one hop and not the whole route. Kind 1 removes the named scheme, kind 2 adds it,
// and kind 0 means no step. Going from raw to gpt first yields {2, 2}, add mbr, and the next
// lookup, from mbr to gpt, yields {2, 8}, add gpt. The diagonal is empty because the target is
// already reached.
TEST(ConvertPlan, RouteTableCells) {
  const PS::Type kinds[] = {PS::kRaw, PS::kMbr, PS::kApple, PS::kGpt, PS::kLdm};
  // present row x target column, as kind and scheme
  const uint32_t expected[5][5][2] = {
      {{0, 0}, {2, 2}, {2, 4}, {2, 2}, {2, 2}},   {{1, 2}, {0, 0}, {1, 2}, {2, 8}, {2, 16}},
      {{1, 4}, {1, 4}, {0, 0}, {1, 4}, {1, 4}},   {{1, 8}, {1, 8}, {1, 8}, {0, 0}, {2, 16}},
      {{1, 16}, {1, 16}, {1, 16}, {1, 16}, {0, 0}},
  };
  for (int row = 0; row < 5; ++row)
    for (int column = 0; column < 5; ++column) {
      const ConvertStep step = LookupConvertStep(kinds[row], kinds[column]);
      EXPECT_EQ(expected[row][column][0], step.kind) << row << "," << column;
      EXPECT_EQ(expected[row][column][1], static_cast<uint32_t>(step.scheme)) << row << "," << column;
    }
  // A pair outside the table yields an empty step and no exception. The lookup also stores that
  // empty step, so even a lookup writes to the shared table.
  const ConvertStep unknown = LookupConvertStep(PS::kMD, PS::kGpt);
  EXPECT_EQ(0u, unknown.kind);
  EXPECT_EQ(PS::kNone, unknown.scheme);
  const ConvertStepTable table = CopyConvertStepTable();
  // Must be an ASSERT: without the row, at(32) below would throw instead of reporting a failed
  // check.
  ASSERT_TRUE(table.count(32));
  EXPECT_TRUE(table.at(32).count(8)) << "an unknown pair is added to the table";
  // Lookups of known pairs must not grow their row, which still has one entry for each of the five
  // targets.
  EXPECT_EQ(5u, table.at(1).size());
}

// Lookups share one table for the whole process and may insert, so reads and writes need a common
// guard. Without one, an insert could disturb the tree while another thread walks it.
TEST(ConvertPlan, RouteTableLookupsFromManyThreads) {
  // Threads only count mismatches here. The total is checked after the joins, which must come
  // before this counter goes out of scope because the threads hold it by reference.
  std::atomic<int> wrong(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &wrong] {
      // Each thread has 2000 keys of its own: thread 0 uses 1000-2999 and thread 7 uses
      // 15000-16999. No key repeats, so every first lookup is an insert, and all lie above the
      // real scheme values.
      for (int i = 0; i < 2000; ++i) {
        // Unknown pairs insert while the others read.
        (void)LookupConvertStep(static_cast<PS::Type>(1000 + t * 2000 + i), PS::kGpt);
        if (!(LookupConvertStep(PS::kGpt, PS::kMbr) == ConvertStep{1, PS::kGpt})) ++wrong;
        if (!(LookupConvertStep(PS::kRaw, PS::kLdm) == ConvertStep{2, PS::kMbr})) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
  // 8 * 2000 new rows plus the five known ones. It is a lower bound because other tests in the
  // same process may have added rows of their own.
  EXPECT_LE(16000u + 5u, CopyConvertStepTable().size());
}

// A device as a stack of schemes: removal uncovers the one beneath, an
// addition goes on top; volumes of the top scheme refuse a step once.
class FakeStepper : public SchemeStepper {
 public:
  explicit FakeStepper(std::vector<PS::Type> stack) : stack_(std::move(stack)) {}
  // An empty stack stands for a raw device, so removing the last scheme needs no special case.
  PS::Type PresentScheme() override { return stack_.empty() ? PS::kRaw : stack_.back(); }
  SavedVolumeMap CollectVolumes(PS::Type) override { return volumes_; }
  // Returns the smallest range that covers all deleted volumes, gaps included: 100-200 and 300-500
  // give 100-500. An empty range means that nothing was deleted.
  ExtentRange DeleteVolumes(const SavedVolumeMap& volumes) override {
    ExtentRange freed{0, 0, 0};
    for (const auto& entry : volumes) {
      EXPECT_TRUE(volumes_.count(entry.first)) << "deleted twice: " << entry.first;
      volumes_.erase(entry.first);
      deletes.push_back(entry.first);
      const ExtentRange& extent = entry.second.Initial.Extent;
      // begin == end marks the first volume. Merging it with the initial 0-0 would wrongly pull
      // the begin down to 0.
      freed = freed.begin == freed.end
                  ? extent
                  : ExtentRange{std::min(freed.begin, extent.begin), std::max(freed.end, extent.end), 0};
    }
    return freed;
  }
  // The step is recorded before its outcome is decided, so refused attempts count in the tests'
  // step totals.
  Common::Error RunStep(const ConvertStep& step) override {
    steps.push_back(step);
    // Claims success while leaving the stack as it was.
    if (stuck) return Common::Error();
    // Refuses for as long as volumes remain. Once DeleteVolumes has emptied the map, the same step
    // goes through.
    if (!volumes_.empty() && refuseWhileFull)
      return ConvertError(1, ConvertCodes::kNotEmptyDevice);
    if (step.kind == 1)
      stack_.pop_back();
    else if (step.kind == 2)
      stack_.push_back(step.scheme);
    else
      return ConvertError(1, ConvertCodes::kUnsupportedScheme);
    return Common::Error();
  }
  ExtentRange LongestFree() override { return longest; }

  SavedVolumeMap volumes_;
  std::vector<PS::Type> stack_;
  std::vector<ConvertStep> steps;
  std::vector<uint64_t> deletes;
  bool refuseWhileFull = false;
  bool stuck = false;
  ExtentRange longest{0, 1u << 20, 0};
};

// The visited list holds the starting scheme and the scheme after every step, so a device already
// at its target lists just that one. For gpt with ldm on top, going to mbr pops ldm, pops gpt and
// then adds mbr. With stopBeforeAdd the walk ends at the first step that would add a scheme, here
// at raw, while removals still run.
TEST(ConvertPlan, StepwiseRoutesTable) {
  using Types = std::vector<PS::Type>;
  struct Case {
    const char* name;
    Types stack;
    PS::Type target;
    bool stopBeforeAdd;
    Types visited;
  } cases[] = {
      {"raw to gpt adds mbr first", {}, PS::kGpt, false, {PS::kRaw, PS::kMbr, PS::kGpt}},
      {"mbr to gpt in one step", {PS::kMbr}, PS::kGpt, false, {PS::kMbr, PS::kGpt}},
      {"gpt to mbr through raw", {PS::kGpt}, PS::kMbr, false, {PS::kGpt, PS::kRaw, PS::kMbr}},
      {"dynamic gpt to mbr", {PS::kGpt, PS::kLdm}, PS::kMbr, false, {PS::kLdm, PS::kGpt, PS::kRaw, PS::kMbr}},
      {"dynamic gpt to mbr stops before the add", {PS::kGpt, PS::kLdm}, PS::kMbr, true,
       {PS::kLdm, PS::kGpt, PS::kRaw}},
      {"raw to ldm", {}, PS::kLdm, false, {PS::kRaw, PS::kMbr, PS::kLdm}},
      {"apple to gpt", {PS::kApple}, PS::kGpt, false, {PS::kApple, PS::kRaw, PS::kMbr, PS::kGpt}},
      {"mbr to apple", {PS::kMbr}, PS::kApple, false, {PS::kMbr, PS::kRaw, PS::kApple}},
      {"any to raw", {PS::kMbr, PS::kLdm}, PS::kRaw, false, {PS::kLdm, PS::kMbr, PS::kRaw}},
      {"already there", {PS::kGpt}, PS::kGpt, false, {PS::kGpt}},
      {"stop before the very first add", {}, PS::kMbr, true, {PS::kRaw}},
  };
  for (const Case& c : cases) {
    FakeStepper stepper(c.stack);
    std::vector<PS::Type> visited;
    SavedVolumeMap saved;
    const ExtentRange freed = ConvertSchemeStepwise(stepper, c.target, visited, saved, c.stopBeforeAdd);
    EXPECT_EQ(c.visited, visited) << c.name;
    EXPECT_EQ(freed.begin, freed.end) << c.name << ": nothing saved, nothing freed";
  }
}

// The first removal of gpt is refused because two volumes exist. The walk then saves them, deletes
// them and repeats the step, and finally adds mbr: three recorded steps in all. The visited list
// shows gpt once, since a refused step does not count as a change.
TEST(ConvertPlan, StepwiseSavesVolumesOfARefusedStepAndTriesOnce) {
  FakeStepper stepper({PS::kGpt});
  stepper.refuseWhileFull = true;
  stepper.volumes_ = MapOf({Volume(1, 100, 200), Volume(2, 300, 500)});
  // Overlaps the deleted region only in part, so the cut is visible: 100-500 against 50-450 leaves
  // 100-450.
  stepper.longest = ExtentRange{50, 450, 0};
  std::vector<PS::Type> visited;
  SavedVolumeMap saved;
  const ExtentRange freed = ConvertSchemeStepwise(stepper, PS::kMbr, visited, saved, false);
  EXPECT_EQ((std::vector<PS::Type>{PS::kGpt, PS::kRaw, PS::kMbr}), visited);
  EXPECT_EQ(2u, saved.size());
  EXPECT_EQ((std::vector<uint64_t>{100, 300}), stepper.deletes);
  // removal step refused once and retried, then the add
  ASSERT_EQ(3u, stepper.steps.size());
  // [100, 500) cut to the longest free extent after the add
  EXPECT_EQ(100u, freed.begin);
  EXPECT_EQ(450u, freed.end);
}

// The caller may pass in volumes saved earlier. Those still on the device are found by begin and
// end, not by handle: 9 matches 1 because both span 100-200, while 300-350 does not match 300-400.
// The leftover volume does not stop the removal, as this stepper is not set to refuse.
TEST(ConvertPlan, StepwiseDeletesSavedVolumesStillPresent) {
  FakeStepper stepper({PS::kMbr});
  stepper.volumes_ = MapOf({Volume(1, 100, 200), Volume(2, 300, 400)});
  SavedVolumeMap saved = MapOf({Volume(9, 100, 200), Volume(8, 300, 350)});
  std::vector<PS::Type> visited;
  const ExtentRange freed = ConvertSchemeStepwise(stepper, PS::kRaw, visited, saved, false);
  EXPECT_EQ((std::vector<uint64_t>{100}), stepper.deletes) << "same begin but another end is not deleted";
  // The last step leaves raw: the region is not cut to a free extent.
  EXPECT_EQ(100u, freed.begin);
  EXPECT_EQ(200u, freed.end);
}

// After the step, the present scheme is still mbr although success was reported. A walk that
// trusted the result would look up the same step again without end, so it has to compare the
// schemes and throw.
TEST(ConvertPlan, StepwiseRefusesAStepThatChangesNothing) {
  FakeStepper stepper({PS::kMbr});
  stepper.stuck = true;
  std::vector<PS::Type> visited;
  SavedVolumeMap saved;
  EXPECT_EQ(Codes::kInternalError, CodeOf([&] { ConvertSchemeStepwise(stepper, PS::kGpt, visited, saved, false); }));
  EXPECT_EQ(1u, stepper.steps.size()) << "no second try of a step that claims success";
}

// Refuses every step as long as it was ever given volumes.
class StubbornStepper : public FakeStepper {
 public:
  using FakeStepper::FakeStepper;
  // Refuses with or without volumes, so the retry after the deletion fails too and the error has
  // to reach the caller.
  Common::Error RunStep(const ConvertStep& step) override {
    steps.push_back(step);
    return ConvertError(1, ConvertCodes::kNotEmptyDevice);
  }
};

// For the scheme outside the table the lookup gives a step of kind 0. It is still handed to the
// stepper, whose refusal comes back after one attempt. Only the not-empty refusal leads to a
// second one.
TEST(ConvertPlan, StepwiseErrorsTable) {
  FakeStepper outside({PS::kMD});
  StubbornStepper stubborn({PS::kGpt});
  stubborn.volumes_ = MapOf({Volume(1, 100, 200)});
  struct Case {
    const char* name;
    // A reference, for two reasons: the recorded steps and deletes are read after the call, and a
    // copy would slice the stubborn stepper down to its base and lose its override.
    FakeStepper& stepper;
    uint32_t code;
    size_t steps;
  } cases[] = {
      {"a scheme outside the table", outside, ConvertCodes::kUnsupportedScheme, 1},
      {"refused twice", stubborn, ConvertCodes::kNotEmptyDevice, 2},
  };
  for (const Case& c : cases) {
    std::vector<PS::Type> visited;
    SavedVolumeMap saved;
    EXPECT_EQ(c.code, CodeOf([&] { ConvertSchemeStepwise(c.stepper, PS::kMbr, visited, saved, false); })) << c.name;
    EXPECT_EQ(c.steps, c.stepper.steps.size()) << c.name;
  }
  EXPECT_EQ(1u, stubborn.deletes.size()) << "the refused step's volumes are deleted once";
}

// Operating systems by id: loader and own-files portions by handle number.
class FakeQueries : public PrimaryVolumeQueries {
 public:
  // Portions are given by handle number, with 0 for none. The loader and the system's own files
  // may lie on different portions.
  struct System {
    uint32_t loader = 0;
    uint32_t files = 0;
    bool onDevice = false;
  };
  std::set<uint32_t> SystemsBootingFrom(const ObjectHandle& portion) override {
    ++asked;
    std::set<uint32_t> out;
    for (const auto& entry : systems)
      if (entry.second.files == portion.GetNumber()) out.insert(entry.first);
    return out;
  }
  std::set<uint32_t> SystemsWithLoaderOnDevice(const ObjectHandle&) override {
    ++asked;
    std::set<uint32_t> out;
    for (const auto& entry : systems)
      if (entry.second.onDevice) out.insert(entry.first);
    return out;
  }
  // Online id 0 stands for no running system and is reported by throwing, not by a return value.
  uint32_t OnlineSystem() override {
    ++asked;
    if (online == 0) Error::Throw(1, Codes::kInternalError, u"none");
    return online;
  }
  ObjectHandle SystemPortionOf(uint32_t system) override {
    // operator[] adds a blank entry for an unknown id, so such a system has loader 0 and yields an
    // empty handle.
    const uint32_t n = systems[system].loader;
    return n == 0 ? ObjectHandle() : Handle(n);
  }
  ObjectHandle BootPortionOf(uint32_t system) override {
    const uint32_t n = systems[system].files;
    return n == 0 ? ObjectHandle() : Handle(n);
  }
  std::map<uint32_t, System> systems;
  uint32_t online = 0;
  int asked = 0;
};

// At most three volumes are chosen, and the rules are applied in order of rank until the places
// are used up. In the second case the system-flagged 24 gets a place first, and the
// partition-backed 21 and 22 take the other two, leaving 23 out. In the fourth case only 42 is
// chosen: it holds the chosen system's loader, while 41 merely holds its files.
TEST(ConvertPlan, SelectPrimaryVolumesTable) {
  // Takes the volume by value and returns the tagged copy, which lets the table below stay a
  // single expression.
  auto flagged = [](SavedVolume v, bool active, bool system, bool backed) {
    v.Active = active;
    v.SystemFlag = system;
    v.PartitionBacked = backed;
    return v;
  };
  struct Case {
    const char* name;
    SavedVolumeMap saved;
    // The running system is often {99, 98, false}: its portions are not among the saved volumes
    // and its loader is not on the device, so it adds nothing to the choice and leaves the rule
    // under test alone.
    std::map<uint32_t, FakeQueries::System> systems;
    uint32_t online;
    uint32_t chosen;
    PS::Type target;
    std::vector<uint32_t> expected;
  } cases[] = {
      {"five system-flagged volumes keep the first three",
       MapOf({flagged(Volume(11, 100, 200), false, true, false), flagged(Volume(12, 200, 300), false, true, false),
              flagged(Volume(13, 300, 400), false, true, false), flagged(Volume(14, 400, 500), false, true, false),
              flagged(Volume(15, 500, 600), false, true, false)}),
       {{1, {99, 98, false}}}, 1, 1, PS::kMbr, {11, 12, 13}},
      {"system flags before partition-backed ones",
       MapOf({flagged(Volume(21, 100, 200), false, false, true), flagged(Volume(22, 200, 300), false, false, true),
              flagged(Volume(23, 300, 400), false, false, true), flagged(Volume(24, 400, 500), false, true, false)}),
       {{1, {99, 98, false}}}, 1, 1, PS::kMbr, {21, 22, 24}},
      {"the active volume and a second system's loader on ldm",
       MapOf({flagged(Volume(31, 100, 200), true, false, false), Volume(32, 200, 300), Volume(33, 300, 400)}),
       {{1, {31, 31, true}}, {2, {32, 31, true}}}, 1, 1, PS::kLdm, {31, 32}},
      {"the chosen system's loader when it is not the running one",
       MapOf({Volume(41, 100, 200), Volume(42, 200, 300)}), {{1, {99, 98, false}}, {2, {42, 41, true}}}, 1, 2,
       PS::kMbr, {42}},
      {"remaining loaders on the device last", MapOf({Volume(51, 100, 200), Volume(52, 200, 300)}),
       {{1, {99, 98, false}}, {5, {52, 51, true}}, {6, {51, 52, true}}}, 1, 1, PS::kMbr, {51, 52}},
  };
  for (const Case& c : cases) {
    FakeQueries queries;
    queries.systems = c.systems;
    queries.online = c.online;
    EXPECT_EQ(c.expected, Numbers(SelectPrimaryVolumes(queries, c.saved, Handle(500), c.target, c.chosen)))
        << c.name;
  }
}

// The three targets at the start must return before any query is made. The online id is still 0
// there, so asking for the running system would throw. With mbr as target the same question is
// asked and its error passes through.
TEST(ConvertPlan, SelectPrimaryVolumesRefusals) {
  FakeQueries queries;
  const SavedVolumeMap saved = MapOf({Volume(1, 100, 200)});
  for (PS::Type target : {PS::kGpt, PS::kRaw, PS::kApple})
    EXPECT_TRUE(SelectPrimaryVolumes(queries, saved, Handle(500), target, 1).empty());
  EXPECT_EQ(0, queries.asked) << "no question for a target without primaries";
  EXPECT_EQ(Codes::kInternalError, CodeOf([&] { SelectPrimaryVolumes(queries, saved, Handle(500), PS::kMbr, 1); }))
      << "no running system";
  queries.online = 1;
  // Loader 0 gives an empty system portion although the files are on volume 1 and the system
  // counts as being on the device. That contradiction must be an error and not a silently shorter
  // choice.
  queries.systems[1] = FakeQueries::System{0, 1, true};
  EXPECT_EQ(Codes::kInternalError, CodeOf([&] { SelectPrimaryVolumes(queries, saved, Handle(500), PS::kMbr, 1); }))
      << "a running system on the device without a loader portion";
}

// The plan covers the span from the lower begin to the higher end of the metadata and reserved
// partitions: 100-300 and 300-700 give start 100 and size 600. Without a reserved partition the
// span is the metadata partition itself, 100-300, size 200. Any other partition that meets the
// span cancels the plan, as 320-400 does within 100-700, while one starting right at 700 only
// touches it.
TEST(ConvertPlan, GptFixUpTable) {
  const Gpt::TypeGuid meta = Gpt::TypeLdmMetadata();
  const Gpt::TypeGuid reserved = Gpt::TypeMsReserved();
  const Gpt::TypeGuid data = Gpt::TypeBasicData();
  struct Case {
    const char* name;
    std::vector<GptPortionView> portions;
    GptFixUpPlan::Action action;
    uint64_t start, size;
  } cases[] = {
      {"metadata then reserved", {{1, meta, {100, 300, 0}}, {2, reserved, {300, 700, 0}}, {3, data, {700, 900, 0}}},
       GptFixUpPlan::kStretchReserved, 100, 600},
      {"reserved then metadata", {{2, reserved, {40, 100, 0}}, {1, meta, {100, 300, 0}}},
       GptFixUpPlan::kStretchReserved, 40, 260},
      {"no reserved partition", {{1, meta, {100, 300, 0}}, {3, data, {300, 900, 0}}},
       GptFixUpPlan::kCreateReserved, 100, 200},
      {"a partition inside the span", {{1, meta, {100, 300, 0}}, {3, data, {320, 400, 0}},
                                       {2, reserved, {500, 700, 0}}},
       GptFixUpPlan::kNothing, 0, 0},
      {"a partition meeting the span", {{1, meta, {100, 300, 0}}, {3, data, {250, 400, 0}}},
       GptFixUpPlan::kNothing, 0, 0},
      {"no metadata partition", {{2, reserved, {40, 100, 0}}, {3, data, {100, 400, 0}}}, GptFixUpPlan::kNothing, 0,
       0},
  };
  for (const Case& c : cases) {
    const GptFixUpPlan plan = PlanGptFixUp(c.portions);
    EXPECT_EQ(c.action, plan.action) << c.name;
    EXPECT_EQ(c.start, plan.start) << c.name;
    EXPECT_EQ(c.size, plan.size) << c.name;
    // The ids are checked only for actions that use them. Creating a reserved partition has no
    // reserved id to name.
    if (plan.action != GptFixUpPlan::kNothing) EXPECT_EQ(1u, plan.metadataId) << c.name;
    if (plan.action == GptFixUpPlan::kStretchReserved) EXPECT_EQ(2u, plan.reservedId) << c.name;
  }
}

class FakeMover : public VolumeMover {
 public:
  uint32_t AccessState() override { return state; }
  // Shortens the target as a resizer may when it settles on a smaller length. The size is
  // unsigned, so shortenBy must not exceed it.
  Common::Error Move(resizer::PartitionInformation& target, const resizer::PartitionInformation& source) override {
    moves.emplace_back(source.Start, target.Start);
    target.Size -= shortenBy;
    return failWith ? ConvertError(1, failWith) : Common::Error();
  }
  Common::Error Plan(resizer::PartitionInformation& target, const resizer::PartitionInformation& source) override {
    plans.emplace_back(source.Start, target.Start);
    target.Size -= shortenBy;
    // Leaves a mark in the target's private block, which lets a test tell whether the caller kept
    // the saved block or took over this one.
    target.PrivatePart[0] = 0xEE;
    return failWith ? ConvertError(1, failWith) : Common::Error();
  }
  void BindSource(resizer::PartitionInformation&) override {}
  uint32_t state = 0;
  uint64_t shortenBy = 0;
  uint32_t failWith = 0;
  std::vector<std::pair<uint64_t, uint64_t>> moves, plans;
};

// States 1 and 2 refuse with an error. State 3 succeeds without calling the mover, although the
// volume is listed, and the plan comes back with its begin still at 300.
TEST(ConvertPlan, RelocateVolumesStates) {
  const SavedVolumeMap saved = MapOf({Volume(1, 100, 200, 300, 400)});
  const std::list<ObjectHandle> order{Handle(1)};
  struct Case {
    uint32_t state;
    uint32_t code;
  } cases[] = {{1, ConvertCodes::kReadOnlyDisk}, {2, ConvertCodes::kOfflineDisk}, {3, 0}};
  for (const Case& c : cases) {
    FakeMover mover;
    mover.state = c.state;
    SavedVolumeMap out;
    EXPECT_EQ(c.code, CodeOf([&] { out = RelocateVolumes(mover, saved, order, 0); })) << c.state;
    EXPECT_TRUE(mover.moves.empty()) << c.state;
    // Only read on success. When the call throws, the assignment never happens and the map is
    // empty.
    if (c.code == 0) EXPECT_EQ(300u, out.begin()->second.Planned.Extent.begin);
  }
}

TEST(ConvertPlan, RelocateVolumesMovesAndPlans) {
  // 2000 units long at both ends, so any change in the planned end can come only from the mover.
  SavedVolume moving = Volume(1, 100, 2100, 3000, 5000);
  moving.Initial.FileSystemInfo.Size = 2000;
  moving.Initial.FileSystemInfo.PrivatePart[0] = 0x11;
  const SavedVolumeMap saved = MapOf({moving, Volume(2, 6000, 7000)});
  {
    FakeMover mover;
    mover.shortenBy = 1000;
    // Mode 0 moves the data. Volume 2 is listed first but has equal extents, so the mover sees one
    // call. The length falls from 2000 to 1000, which puts the end at 3000 + 1000 = 4000.
    const SavedVolumeMap out = RelocateVolumes(mover, saved, {Handle(2), Handle(1)}, 0);
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{100, 3000}}), mover.moves) << "unchanged one skipped";
    // The result keeps the keys of the input, the initial begins, unlike the map from
    // FitVolumesIntoRange.
    const SavedVolume& moved = out.at(100);
    EXPECT_EQ(3000u, moved.Planned.Extent.begin);
    EXPECT_EQ(4000u, moved.Planned.Extent.end) << "the end follows the resizer's length";
    // The file-system record is relative to its volume: the mover worked with a target start of
    // 3000, but the stored start goes back to 0.
    EXPECT_EQ(0u, moved.Planned.FileSystemInfo.Start);
    EXPECT_EQ(100u, moved.Initial.Extent.begin);
  }
  {
    FakeMover mover;
    mover.shortenBy = 500;
    // Mode 1 only asks for a plan and never calls Move. The planned length still counts, 2000 -
    // 500 = 1500, so the end is 4500, but the private block must stay 0x11 and not become the
    // mover's 0xEE.
    const SavedVolumeMap out = RelocateVolumes(mover, saved, {Handle(1)}, 1);
    EXPECT_TRUE(mover.moves.empty());
    EXPECT_EQ(1u, mover.plans.size());
    const SavedVolume& planned = out.at(100);
    EXPECT_EQ(3000u, planned.Planned.Extent.begin);
    EXPECT_EQ(4500u, planned.Planned.Extent.end);
    EXPECT_EQ(0x11, planned.Planned.FileSystemInfo.PrivatePart[0]) << "the saved file-system block is kept";
  }
}

// A failed move is wrapped: the outer code says the file system is corrupted and the mover's code
// becomes its reason. A failed plan is passed on as it came, with no reason attached.
TEST(ConvertPlan, RelocateVolumesFailures) {
  SavedVolume broken = Volume(1, 100, 200, 300, 400);
  // The mover is set to succeed in this case, so the code can come only from the error stored with
  // the volume.
  broken.Initial.FileSystemInfo.Error = ConvertError(1, ConvertCodes::kUnknownFileSystem);
  struct Case {
    const char* name;
    SavedVolumeMap saved;
    std::list<ObjectHandle> order;
    uint32_t mode;
    uint32_t failWith;
    uint32_t code;
    // 0 means that the error has no reason below it.
    uint32_t reason;
  } cases[] = {
      {"a listed volume not in the map", MapOf({Volume(1, 100, 200, 300, 400)}), {Handle(7)}, 0, 0,
       Codes::kInternalError, 0},
      {"a stored error comes first", MapOf({broken}), {Handle(1)}, 0, 0, ConvertCodes::kUnknownFileSystem, 0},
      {"the move fails", MapOf({Volume(1, 100, 200, 300, 400)}), {Handle(1)}, 0, ConvertCodes::kCannotResize,
       ConvertCodes::kCorruptedFileSystem, ConvertCodes::kCannotResize},
      {"the plan fails", MapOf({Volume(1, 100, 200, 300, 400)}), {Handle(1)}, 1, ConvertCodes::kCannotResize,
       ConvertCodes::kCannotResize, 0},
  };
  for (const Case& c : cases) {
    FakeMover mover;
    mover.failWith = c.failWith;
    const Common::Error error = TestSupport::ErrorOf([&] { RelocateVolumes(mover, c.saved, c.order, c.mode); });
    EXPECT_EQ(c.code, error.Code()) << c.name;
    EXPECT_EQ(c.reason, error.Reason().Code()) << c.name;
  }
}

// The chain is three deep, so finding the innermost code takes two hops and a check of the first
// reason alone would miss it. The outermost error's own code counts as well.
TEST(ConvertPlan, ChainHasCodeLooksAtEveryReason) {
  Common::Error outer = ConvertError(1, ConvertCodes::kConvertFailed);
  Common::Error middle = ConvertError(2, ConvertCodes::kRestartRequired);
  middle.SetReason(ConvertError(3, ConvertCodes::kNoDatabaseSpace));
  outer.SetReason(middle);
  EXPECT_TRUE(ChainHasCode(outer, ConvertCodes::kNoDatabaseSpace));
  EXPECT_TRUE(ChainHasCode(outer, ConvertCodes::kConvertFailed));
  EXPECT_FALSE(ChainHasCode(outer, ConvertCodes::kNotEmptyDevice));
  // An empty error means success and holds no code, so even a search for 0 finds nothing.
  EXPECT_FALSE(ChainHasCode(Common::Error(), 0));
  EXPECT_EQ(u"Failed to convert to the target partitioning scheme.", outer.Text());
}

}  // namespace
}  // namespace Operations
}  // namespace Fdisk
