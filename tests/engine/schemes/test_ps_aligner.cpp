// Aligners and alignment policies: the clamp-and-round rule, each aligner's
// case table, the Vista size classes (also on sparse images of exactly 4, 8
// and 32 GiB), the factories' choices, and parted's verdict on the starts
// the Vista aligner places.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/schemes/ps_aligner.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::SectorRange;
using R = SectorRange;

// Held in 64 bits so that products such as 32 * kGiB, which exceed 32 bits, are computed without
// overflow.
constexpr uint64_t kGiB = 0x40000000;
// The code the tests expect from CodeOf for a track of zero, a sector size of zero and a forced
// factory that wraps nothing.
constexpr uint32_t kInternalError = 0x10047F;

// A device of a given geometry that moves no data.
class GeometryDisk : public Fdisk::SimpleDisk {
 public:
  // The default track and head are the highest values of the classic geometry: sectors 1 to 63 and
  // heads 0 to 254, which makes the cylinder of 255 * 63 sectors used as C below.
  GeometryDisk(uint32_t sectorSize, uint64_t sectorCount, uint8_t track = 63, uint8_t head = 254) {
    // The geometry takes the last sector's number, not the count, so sectorCount must be at least
    // 1; a count of 0 would wrap to the largest 64-bit value.
    SetGeometry(sectorSize, sectorCount - 1, Fdisk::Locus{track, head, 0});
  }
  // Reports success without touching the buffer, so this disk suits only code that looks at the
  // geometry.
  Common::Error IoOp(Fdisk::DiskOp, uint64_t, void*, uint64_t) override { return Common::NoError; }
};

// An aligner that counts the calls that reach it and answers a marker.
class RecordingAligner : public Fdisk::PSAligner {
 public:
  // Mutable because the overrides that count are const.
  mutable int calls = 0;
  // Each override answers a different range, so a result shows which method was reached as well as
  // that the call was passed on.
  Range Align(Range, Range) const override { return ++calls, R(1, 2); }
  Range AlignWithHeader(Range, Range) const override { return ++calls, R(3, 4); }
  void AlignInPlace(Range, Range& range) const override { ++calls, range = R(5, 6); }
};

std::string Show(const R& r) { return "[" + std::to_string(r.begin) + ", " + std::to_string(r.end) + ")"; }

TEST(AlignRange, CaseTable) {
  struct Case {
    const char* name;
    uint64_t unit;
    R bounds, wanted, expected;
  };
  // The start is clamped into the bounds and rounded down, then the end is chosen so that the
  // result is no shorter than the wanted range where the room allows. With unit 8, [20, 30) starts
  // at 16; its length of 10 needs two units, so it ends at 32. In [0, 64) the range [60, 70) also
  // needs 16 sectors, but the end cannot pass 64, so the start drops to 48.
  const Case cases[] = {
      {"clamp only, the end restores the length", 1, R(10, 100), R(5, 20), R(10, 25)},
      {"both ends already on boundaries", 8, R(0, 800), R(16, 64), R(16, 64)},
      {"ends rounded down, end moved up to keep the length", 8, R(0, 800), R(20, 30), R(16, 32)},
      {"longer than the room: the whole aligned room", 8, R(3, 30), R(0, 100), R(8, 24)},
      {"room narrower than one unit: empty", 8, R(9, 15), R(9, 10), R(16, 16)},
      {"at the end of the room the start gives way", 8, R(0, 64), R(60, 70), R(48, 64)},
      {"below the room: raised to its start", 8, R(40, 800), R(0, 16), R(40, 56)},
      {"empty wanted range stays empty on a boundary", 8, R(0, 800), R(17, 17), R(16, 16)},
      {"unit 0 counts as 1", 0, R(10, 100), R(5, 20), R(10, 25)},
      {"room of exactly the wanted length", 8, R(1, 33), R(1, 25), R(8, 32)},
  };
  for (const Case& c : cases) {
    const R got = Fdisk::AlignRange(c.unit, c.bounds, c.wanted);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << Show(got);
    EXPECT_GE(got.begin, c.bounds.begin) << c.name;
    // The end may pass the bounds only for an empty result. In [9, 15) the first multiple of 8 is
    // 16, already past 15, and the answer is [16, 16); the maximum with got.begin admits that
    // case.
    EXPECT_LE(got.end, std::max(c.bounds.end, got.begin)) << c.name;
  }
}

// Rounding up with the usual "add unit - 1" can wrap past 2^64 this close to the top. A wrapped
// value would be a small number and fail the check against the lower bound, while a result rounded
// beyond the last multiple of 2048 would show as a wrong begin or end.
TEST(AlignRange, NearTheTopOfTheSectorSpace) {
  const uint64_t top = ~0ull;
  const R got = Fdisk::AlignRange(2048, R(top - 10000, top), R(top - 9000, top - 5000));
  EXPECT_EQ(got.begin % 2048, 0u);
  EXPECT_EQ(got.end % 2048, 0u);
  EXPECT_GE(got.begin, top - 10000);
  EXPECT_LE(got.end, top);
}

// The start moves down when there is room for the whole step, and otherwise the end moves up. With
// 5 sectors, a start of 5 still reaches 0, but a start of 3 cannot, so the end goes from 20 to 25.
TEST(WidenRange, MovesExactlyOneEnd) {
  EXPECT_EQ(Fdisk::WidenRange(R(10, 20), 5), R(5, 20));
  EXPECT_EQ(Fdisk::WidenRange(R(5, 20), 5), R(0, 20));
  EXPECT_EQ(Fdisk::WidenRange(R(3, 20), 5), R(3, 25));
}

// --- NormalAligner ---

constexpr uint64_t T = 63;
// 16065 sectors: heads 0 to 254 make 255 tracks of 63 sectors each.
constexpr uint64_t C = 255 * 63;

// The locus holds the highest head number, so the head count is one more: head 63 with 32 sectors
// per track gives a cylinder of 64 * 32 = 2048 sectors.
TEST(NormalAligner, GeometryFromTheMaximalLocus) {
  const GeometryDisk disk(512, 100 * C, 63, 254);
  const Fdisk::NormalAligner aligner(disk);
  EXPECT_EQ(aligner.GetTrack(), T);
  EXPECT_EQ(aligner.GetCylinder(), C);
  const GeometryDisk small(512, 1000, 32, 63);
  EXPECT_EQ(Fdisk::NormalAligner(small).GetCylinder(), 64u * 32u);
}

TEST(NormalAligner, TrackOfZeroIsAnInternalError) {
  const GeometryDisk disk(512, 1000, 0, 254);
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::NormalAligner aligner(disk); }), kInternalError);
}

TEST(NormalAligner, CaseTable) {
  const GeometryDisk disk(512, 100 * C);
  const Fdisk::NormalAligner aligner(disk);
  enum Op { kAlign, kWithHeader, kInPlace, kBackward };
  struct Case {
    const char* name;
    Op op;
    R bounds, wanted, expected;
  };
  // Placement at the disk's start leaves the first track free: the start becomes 63, and the
  // length of 2 * C then ends at 2 * C + 63, which rounds up to 3 * C. Backward placement moves a
  // start on a cylinder boundary into the cylinder below, one track after its beginning, and
  // shifts the end by the same amount; it needs room under the start to do so. A room without a
  // whole cylinder gives an empty range that may begin below the bounds, here 3 * C for bounds
  // from 3 * C + 1, so emptiness has to be checked before the begin is used.
  const Case cases[] = {
      {"start of the disk: one track in, ends on the next cylinder", kInPlace, R(1, 10 * C), R(1, 1 + 2 * C),
       R(T, 3 * C)},
      {"on cylinders already: unchanged", kInPlace, R(3 * C, 10 * C), R(3 * C, 5 * C), R(3 * C, 5 * C)},
      {"inside a cylinder: rounded to cylinders", kInPlace, R(3 * C, 10 * C), R(3 * C + 5, 5 * C + 5),
       R(3 * C, 5 * C)},
      {"room narrower than a cylinder: empty", kInPlace, R(3 * C + 1, 4 * C - 1), R(3 * C + 1, 3 * C + 9),
       R(3 * C, 3 * C)},
      {"backward: second track of the previous cylinder", kBackward, R(2 * C + 1, 10 * C), R(3 * C, 5 * C),
       R(2 * C + T, 4 * C + T)},
      {"backward without room below stays", kBackward, R(3 * C, 10 * C), R(3 * C, 5 * C), R(3 * C, 5 * C)},
      {"backward at the disk's start keeps the first track", kBackward, R(1, 10 * C), R(1, 1 + 2 * C),
       R(T, 3 * C)},
      {"align: cylinder boundaries", kAlign, R(0, 10 * C), R(C + 7, 2 * C + 7), R(C, 2 * C)},
      {"align with header: widened by one track", kWithHeader, R(0, 10 * C), R(C + T, 2 * C), R(C, 2 * C)},
  };
  for (const Case& c : cases) {
    R got;
    switch (c.op) {
      case kAlign:
        got = aligner.Align(c.bounds, c.wanted);
        break;
      case kWithHeader:
        got = aligner.AlignWithHeader(c.bounds, c.wanted);
        break;
      case kInPlace:
        // The in-place methods overwrite their argument, so they work on a copy and the case table
        // stays constant.
        got = c.wanted;
        aligner.AlignInPlace(c.bounds, got);
        break;
      case kBackward:
        got = c.wanted;
        aligner.AlignInPlaceBackward(c.bounds, got);
        break;
    }
    EXPECT_EQ(got, c.expected) << c.name << ": got " << Show(got);
  }
  // AlignWithin takes the range as its own bounds and shrinks it: the start moves up from C + 5 to
  // C + 63 and the end down from 4 * C + 5 to 4 * C.
  R within(C + 5, 4 * C + 5);
  aligner.AlignWithin(within);
  // Bounds that begin inside a cylinder: one track after its start.
  EXPECT_EQ(within, R(C + T, 4 * C));
}

// --- VistaAligner ---

TEST(VistaAligner, CaseTable) {
  // 4 GiB of 512-byte sectors: the standard table gives 1 MiB.
  const GeometryDisk disk(512, 4 * kGiB / 512);
  const Fdisk::VistaAligner aligner(disk, Fdisk::kStandardVistaAlignmentTable);
  const uint64_t u = aligner.GetUnit();
  // Asserted rather than expected, since every range below is written in multiples of this unit.
  ASSERT_EQ(u, 2048u);
  // The start of 34 lies below the first boundary inside the bounds, so it moves up to 2048, and
  // the end moves with it to keep ten units.
  EXPECT_EQ(aligner.Align(R(34, 100 * u), R(34, 34 + 10 * u)), R(u, 11 * u));
  EXPECT_EQ(aligner.Align(R(1, 100 * u), R(1, 1 + 2 * u)), R(u, 3 * u));
  EXPECT_EQ(aligner.Align(R(1, 100 * u), R(0, 1000 * u)), R(u, 100 * u));
  // No boundary lies strictly between u and 2 * u, so the result is empty and sits at 2 * u, one
  // sector past the end of the bounds.
  EXPECT_EQ(aligner.Align(R(u + 1, 2 * u - 1), R(u + 1, u + 2)), R(2 * u, 2 * u));
  // The header takes one whole unit in front of the range, as it takes one track with
  // NormalAligner.
  EXPECT_EQ(aligner.AlignWithHeader(R(0, 100 * u), R(3 * u, 4 * u)), R(2 * u, 4 * u));
  R range(34, 34 + 10 * u);
  aligner.AlignInPlace(R(34, 100 * u), range);
  EXPECT_EQ(range, R(u, 11 * u));
  range = R(5 * u + 3, 6 * u + 3);
  // Backward placement only rounds here; unlike NormalAligner it does not step into the unit
  // below, although the bounds leave room for it.
  aligner.AlignInPlaceBackward(R(0, 100 * u), range);
  EXPECT_EQ(range, R(5 * u, 6 * u));
}

// Every entry of this table differs, so each size class shows in the unit.
constexpr Fdisk::VistaAlignmentTable kDistinctTable{0x2000, 0x4000, 0x10000, 0x40000, 0x200000};

// Expected unit for one disk size. Below 4 GiB the sector size picks the first table entry (512)
// or the second (4096); from 4, 8 and 32 GiB on, the third, fourth and fifth entries apply to both
// sector sizes. Each threshold belongs to the larger class, so 4 GiB less one sector and exactly 4
// GiB differ.
struct SizeClassCase {
  uint32_t sectorSize;
  uint64_t bytes;
  // In bytes, as in the table; GetUnit answers in sectors, so the tests divide by sectorSize, for
  // example 0x10000 / 4096 = 16.
  uint32_t distinctUnitBytes;
};

// Either side of each threshold, for both sector sizes.
const SizeClassCase kSizeClassCases[] = {
    {512, 4 * kGiB - 512, 0x2000},  {512, 4 * kGiB, 0x10000},   {512, 8 * kGiB - 512, 0x10000},
    {512, 8 * kGiB, 0x40000},       {512, 32 * kGiB - 512, 0x40000}, {512, 32 * kGiB, 0x200000},
    {4096, 4 * kGiB - 4096, 0x4000}, {4096, 4 * kGiB, 0x10000},  {4096, 8 * kGiB - 4096, 0x10000},
    {4096, 8 * kGiB, 0x40000},      {4096, 32 * kGiB - 4096, 0x40000}, {4096, 32 * kGiB, 0x200000},
};

// The standard table gives 1 MiB for every size from 4 GiB up, so it cannot show the 8 and 32 GiB
// thresholds; those are visible only through kDistinctTable.
uint32_t StandardUnitBytes(uint32_t sectorSize, uint64_t bytes) {
  if (bytes >= 4 * kGiB) return 0x100000;
  return sectorSize == 512 ? 0x10000 : 0x40000;
}

TEST(VistaAligner, SizeClassesAtTheThresholds) {
  for (const SizeClassCase& c : kSizeClassCases) {
    const GeometryDisk disk(c.sectorSize, c.bytes / c.sectorSize);
    EXPECT_EQ(Fdisk::VistaAligner(disk, kDistinctTable).GetUnit(), c.distinctUnitBytes / c.sectorSize)
        << c.sectorSize << "-byte sectors, " << c.bytes << " bytes";
    EXPECT_EQ(Fdisk::VistaAligner(disk, Fdisk::kStandardVistaAlignmentTable).GetUnit(),
              StandardUnitBytes(c.sectorSize, c.bytes) / c.sectorSize)
        << c.sectorSize << "-byte sectors, " << c.bytes << " bytes";
  }
}

// The size now comes from a real file instead of a geometry set by hand. Truncate extends the file
// without writing data, so even the 32 GiB images take hardly any disk space.
TEST(VistaAligner, SizeClassesOnSparseImages) {
  TestSupport::TempDir dir("corvane-vista");
  for (const SizeClassCase& c : kSizeClassCases) {
    const std::string path = dir / "disk.img";
    // Every case starts from a new file, since truncate would otherwise resize the image left by
    // the case before.
    unlink(path.c_str());
    const TestSupport::RunResult made = TestSupport::RunProgram({"truncate", "-s", std::to_string(c.bytes), path});
    ASSERT_EQ(made.status, 0) << made.err;
    TestSupport::FileSimpleDisk disk(path, c.sectorSize);
    // A wrong sector count would pick another size class, so it stops the test before the unit is
    // compared.
    ASSERT_EQ(disk.SectorCount() * c.sectorSize, c.bytes);
    const Fdisk::VistaAlignerFactory factory(kDistinctTable);
    // The empty last argument means that no aligner is preset; a preset one would be handed back
    // in place of a new VistaAligner.
    const Fdisk::WiseObject<Fdisk::PSAligner> aligner =
        factory.CreateAligner(Fdisk::PS::Type::kGpt, disk, Fdisk::WiseObject<Fdisk::PSAligner>());
    const auto* vista = dynamic_cast<const Fdisk::VistaAligner*>(aligner.get());
    ASSERT_NE(vista, nullptr);
    EXPECT_EQ(vista->GetUnit(), c.distinctUnitBytes / c.sectorSize)
        << c.sectorSize << "-byte sectors, " << c.bytes << " bytes";
  }
}

// The unit is a byte count divided by the sector size, so zero must be caught before the division.
// The same holds for the sectors in 1 MiB, and the factory calls must let the error through.
TEST(VistaAligner, SectorSizeZeroIsAnErrorNotADivision) {
  const GeometryDisk disk(0, 1000);
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::VistaAligner aligner(disk, Fdisk::kStandardVistaAlignmentTable); }),
            kInternalError);
  EXPECT_EQ(TestSupport::CodeOf([&] { Fdisk::GetSectorsPerMiB(disk); }), kInternalError);
  const Fdisk::NormalAlignerFactory normal;
  EXPECT_EQ(TestSupport::CodeOf([&] { normal.CreateSizeAligner(disk); }), kInternalError);
  EXPECT_EQ(TestSupport::CodeOf([&] { normal.CreateAligner(Fdisk::PS::Type::kGpt, disk, {}); }), kInternalError);
}

// A disk of 1000 sectors is below 4 GiB, so the first two entries are used: 0 / 512 and 0x800 /
// 4096 both come to 0, and the unit is raised to 1.
TEST(VistaAligner, EntryBelowOneSectorGivesOneSectorSteps) {
  const Fdisk::VistaAlignmentTable tiny{0, 0x800, 0x800, 0x800, 0x800};
  EXPECT_EQ(Fdisk::VistaAligner(GeometryDisk(512, 1000), tiny).GetUnit(), 1u);
  EXPECT_EQ(Fdisk::VistaAligner(GeometryDisk(4096, 1000), tiny).GetUnit(), 1u);
}

// --- SizeAligner and NoneAligner ---

TEST(SizeAligner, CountsStepsFromTheBoundsBegin) {
  const Fdisk::SizeAligner aligner(2048);
  // Align and AlignWithHeader answer an empty range here although the room holds many steps; the
  // lengths in the table below come from AlignInPlace.
  EXPECT_EQ(aligner.Align(R(0, 100000), R(0, 5000)), R(0, 0));
  EXPECT_EQ(aligner.AlignWithHeader(R(0, 100000), R(0, 5000)), R(0, 0));
  struct Case {
    const char* name;
    R bounds, wanted, expected;
  };
  // Boundaries lie at bounds.begin plus multiples of 2048, not at multiples of 2048 on the disk.
  // From 100 they are 100, 2148 and 4196, so [2200, 3000) becomes [2148, 4196). In [100, 5100)
  // only two whole steps fit, and a wanted length of 4500, which would need three, is cut to 4096.
  const Case cases[] = {
      {"from the begin: length rounded up", R(100, 100000), R(100, 1100), R(100, 2148)},
      {"a whole number of steps stays", R(63, 100000), R(63, 63 + 4096), R(63, 63 + 4096)},
      {"longer than the aligned room: cut to it", R(100, 5100), R(100, 4600), R(100, 4196)},
      {"room shorter than a step: nothing fits", R(100, 1000), R(100, 600), R(100, 100)},
      {"inside the room: steps counted from the begin", R(100, 100000), R(2200, 3000), R(2148, 4196)},
      {"a begin below the bounds counts from the bounds", R(100, 100000), R(50, 1100), R(100, 2148)},
  };
  for (const Case& c : cases) {
    R got = c.wanted;
    aligner.AlignInPlace(c.bounds, got);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << Show(got);
  }
  EXPECT_EQ(Fdisk::SizeAligner(0).GetUnit(), 1u);
}

TEST(NoneAligner, ClampsAndDefersOnlyPlacementsWithoutBounds) {
  // Without an inner aligner the step is one sector: ranges are only clamped, and the header
  // widens the start by a single sector.
  const Fdisk::NoneAligner bare{Fdisk::WiseObject<Fdisk::PSAligner>()};
  EXPECT_EQ(bare.Align(R(10, 100), R(5, 20)), R(10, 25));
  EXPECT_EQ(bare.AlignWithHeader(R(0, 100), R(20, 30)), R(19, 30));
  R range(90, 120);
  bare.AlignInPlace(R(10, 100), range);
  // The length of 30 is kept by moving the start down from 90 to 70, because the end cannot pass
  // 100.
  EXPECT_EQ(range, R(70, 100));

  // The raw pointer is kept only to read the counter; inner holds the object until the end of the
  // test.
  auto* recording = new RecordingAligner();
  const Fdisk::WiseObject<Fdisk::PSAligner> inner(recording);
  const Fdisk::NoneAligner wrapped(inner);
  EXPECT_EQ(wrapped.Align(R(10, 100), R(5, 20)), R(1, 2));
  EXPECT_EQ(wrapped.AlignWithHeader(R(10, 100), R(5, 20)), R(3, 4));
  EXPECT_EQ(recording->calls, 2);
  // With an inner aligner set, the in-place methods still clamp by themselves: the result is [10,
  // 25), not the marker [5, 6), and the counter stays at 2.
  range = R(5, 20);
  wrapped.AlignInPlace(R(10, 100), range);
  EXPECT_EQ(range, R(10, 25));
  range = R(5, 20);
  wrapped.AlignInPlaceBackward(R(10, 100), range);
  EXPECT_EQ(range, R(10, 25));
  range = R(5, 20);
  wrapped.AlignWithin(range);
  EXPECT_EQ(range, R(5, 20));
  EXPECT_EQ(recording->calls, 2);
}

// --- factories ---

template <class A>
const A* As(const Fdisk::WiseObject<Fdisk::PSAligner>& aligner) {
  // Gives null for another kind and also for an empty handle, since a dynamic_cast of a null
  // pointer is null.
  return dynamic_cast<const A*>(aligner.get());
}

// The kind of an aligner and its unit (0 for kinds without one).
struct Made {
  enum Kind { kNone, kNoneWithInner, kNormal, kVista, kSize, kOther } kind;
  uint64_t unit;
};

// An empty handle fails every cast and comes out as kOther, so a factory that returned nothing
// would fail the comparison instead of crashing the test.
Made Describe(const Fdisk::WiseObject<Fdisk::PSAligner>& aligner) {
  if (const auto* none = As<Fdisk::NoneAligner>(aligner))
    return {none->GetInner() ? Made::kNoneWithInner : Made::kNone, 0};
  if (As<Fdisk::NormalAligner>(aligner) != nullptr) return {Made::kNormal, 0};
  if (const auto* vista = As<Fdisk::VistaAligner>(aligner)) return {Made::kVista, vista->GetUnit()};
  if (const auto* size = As<Fdisk::SizeAligner>(aligner)) return {Made::kSize, size->GetUnit()};
  return {Made::kOther, 0};
}

void ExpectMade(const Fdisk::WiseObject<Fdisk::PSAligner>& aligner, Made::Kind kind, uint64_t unit,
                const char* what) {
  const Made made = Describe(aligner);
  EXPECT_EQ(made.kind, kind) << what;
  EXPECT_EQ(made.unit, unit) << what;
}

TEST(AlignerFactories, WhatEachReturns) {
  // 16 GiB falls between the 8 and 32 GiB thresholds, so kDistinctTable gives 0x40000 bytes, or
  // 512 sectors, where the standard table gives 2048.
  const GeometryDisk disk(512, 16 * kGiB / 512);
  const GeometryDisk small(4096, 1 * kGiB / 4096);
  const GeometryDisk hugeSectors(0x200000, 10);
  const Fdisk::WiseObject<Fdisk::PSAligner> none;

  const Fdisk::NormalAlignerFactory normal;
  ExpectMade(normal.CreateAligner(Fdisk::PS::Type::kMbr, disk, none), Made::kNormal, 0, "normal MBR");
  ExpectMade(normal.CreateAligner(Fdisk::PS::Type::kGpt, small, none), Made::kVista, 0x40000 / 4096,
             "normal GPT: the standard table");
  ExpectMade(normal.CreateAligner(Fdisk::PS::Type::kGpt, disk, none), Made::kVista, 2048, "normal GPT, 16 GiB");
  for (Fdisk::PS::Type kind : {Fdisk::PS::Type::kRaw, Fdisk::PS::Type::kApple, Fdisk::PS::Type::kLdm,
                               Fdisk::PS::Type::kMD})
    ExpectMade(normal.CreateAligner(kind, disk, none), Made::kNone, 0, "normal, other kinds");
  // Size and LBA steps of the normal factory are 1 MiB in sectors: 256 sectors of 4096 bytes, or
  // 2048 of 512.
  ExpectMade(normal.CreateLbaAligner(small), Made::kSize, 256, "normal LBA");
  ExpectMade(normal.CreateSizeAligner(disk), Made::kSize, 2048, "normal size");

  const Fdisk::VistaAlignerFactory vista(kDistinctTable);
  ExpectMade(vista.CreateAligner(Fdisk::PS::Type::kMbr, disk, none), Made::kVista, 0x40000 / 512, "vista MBR");
  ExpectMade(vista.CreateAligner(Fdisk::PS::Type::kGpt, disk, none), Made::kVista, 0x40000 / 512, "vista GPT");
  ExpectMade(vista.CreateAligner(Fdisk::PS::Type::kApple, disk, none), Made::kNone, 0, "vista APM");
  ExpectMade(vista.CreateLbaAligner(disk), Made::kVista, 0x40000 / 512, "vista LBA: its MBR aligner");
  ExpectMade(vista.CreateSizeAligner(small), Made::kSize, 256, "vista size");

  // A sector of 2 MiB does not fit into 1 MiB, so the quotient is 0; SizeAligner then turns the 0
  // into a step of one sector.
  EXPECT_EQ(Fdisk::GetSectorsPerMiB(hugeSectors), 0u);
  ExpectMade(vista.CreateSizeAligner(hugeSectors), Made::kSize, 1, "sectors above 1 MiB");
}

TEST(AlignerFactories, PresetIsKeptUnlessForced) {
  const GeometryDisk disk(512, 16 * kGiB / 512);
  // A unit of 7 matches none of the units these factories choose, and the checks compare pointers,
  // so an equal but newly made aligner would not pass.
  const Fdisk::WiseObject<Fdisk::PSAligner> preset(new Fdisk::SizeAligner(7));
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> normal(new Fdisk::NormalAlignerFactory());
  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> vista(
      new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
  // The braced list copies both handles, but the copies are gone when the loop ends, so they do
  // not disturb the use count checked below.
  for (const auto& factory : {normal, vista}) {
    for (Fdisk::PS::Type kind : {Fdisk::PS::Type::kMbr, Fdisk::PS::Type::kGpt, Fdisk::PS::Type::kApple}) {
      EXPECT_EQ(factory->CreateAligner(kind, disk, preset).get(), preset.get());
    }
  }

  const Fdisk::WiseObject<Fdisk::PSAlignerFactory> forced = Fdisk::MakeForcedAlignerFactory(normal);
  ASSERT_NE(dynamic_cast<const Fdisk::ForcedAlignerFactory*>(forced.get()), nullptr);
  // One reference is held here and one by the forced factory, which shares the inner factory
  // instead of cloning it.
  EXPECT_EQ(normal.use_count(), 2);
  // The forced factory does not pass the preset on, so the inner factory chooses as if none were
  // given.
  const Fdisk::WiseObject<Fdisk::PSAligner> chosen = forced->CreateAligner(Fdisk::PS::Type::kMbr, disk, preset);
  EXPECT_NE(chosen.get(), preset.get());
  ExpectMade(chosen, Made::kNormal, 0, "forced normal MBR");
  ExpectMade(forced->CreateLbaAligner(disk), Made::kSize, 2048, "forced normal LBA");
  ExpectMade(forced->CreateSizeAligner(disk), Made::kSize, 2048, "forced normal size");
  ExpectMade(Fdisk::MakeForcedAlignerFactory(vista)->CreateLbaAligner(disk), Made::kVista, 2048, "forced vista LBA");

  // With no inner factory there is nothing to ask, and the calls must raise an error rather than
  // go through a null handle.
  const Fdisk::ForcedAlignerFactory empty{Fdisk::WiseObject<Fdisk::PSAlignerFactory>()};
  EXPECT_EQ(TestSupport::CodeOf([&] { empty.CreateAligner(Fdisk::PS::Type::kMbr, disk, preset); }),
            kInternalError);
  EXPECT_EQ(TestSupport::CodeOf([&] { empty.CreateSizeAligner(disk); }), kInternalError);
}

// --- parted as the oracle ---

struct Placed {
  uint64_t begin;
  uint64_t end;
};

// Three partitions one after another, each asked for an odd start and size.
std::vector<Placed> PlaceThree(const Fdisk::PSAligner& aligner, uint64_t firstFree, uint64_t endFree) {
  std::vector<Placed> placed;
  uint64_t from = firstFree;
  // The three sizes add up to 4211111 sectors, about half of the 8388608 sectors in the smallest
  // image used, so rounding and gaps cannot make them run out of room.
  const uint64_t sizes[] = {100001, 777777, 3333333};
  for (uint64_t size : sizes) {
    R range(from, from + size);
    // The bounds begin at the first free sector, which keeps a start from being rounded down into
    // the previous partition. With unit 2048, [34, 100035) becomes [2048, 102400); the next search
    // begins at 102401 and its start moves up to 104448.
    aligner.AlignInPlace(R(from, endFree), range);
    EXPECT_FALSE(range.IsEmpty());
    // Rounding may lengthen a partition but must not make it smaller than asked, as long as the
    // room suffices.
    EXPECT_GE(range.end - range.begin, size);
    placed.push_back({range.begin, range.end});
    from = range.end + 1;  // an odd gap, so the next start must be moved
  }
  return placed;
}

TEST(VistaAligner, PartedFindsTheStartsOptimallyAligned) {
  TestSupport::TempDir dir("corvane-parted");
  const uint64_t sizes[] = {4 * kGiB, 5 * kGiB, 8 * kGiB, 32 * kGiB};
  const Fdisk::VistaAlignerFactory factory(Fdisk::kStandardVistaAlignmentTable);
  for (uint64_t bytes : sizes) {
    for (const char* label : {"dos", "gpt"}) {
      const std::string path = dir / "disk.img";
      unlink(path.c_str());
      ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(bytes), path}).status, 0);
      TestSupport::FileSimpleDisk disk(path, 512);
      const bool gpt = std::string(label) == "gpt";
      const Fdisk::WiseObject<Fdisk::PSAligner> aligner = factory.CreateAligner(
          gpt ? Fdisk::PS::Type::kGpt : Fdisk::PS::Type::kMbr, disk, Fdisk::WiseObject<Fdisk::PSAligner>());
      const uint64_t sectors = disk.SectorCount();
      // With 512-byte sectors GPT uses sectors 0 to 33 for the protective MBR, the header and 32
      // sectors of entries, and the last 33 sectors for the backup copy. An MBR disk only reserves
      // sector 0.
      const std::vector<Placed> placed = PlaceThree(*aligner, gpt ? 34 : 1, gpt ? sectors - 33 : sectors);
      std::string script = std::string("label: ") + label + "\n";
      // Starts and sizes without a suffix are sectors to sfdisk, so the aligner's numbers reach
      // the partition table unchanged.
      for (const Placed& p : placed)
        script += "start=" + std::to_string(p.begin) + ", size=" + std::to_string(p.end - p.begin) + "\n";
      const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", path}, script);
      ASSERT_EQ(made.status, 0) << made.err;
      // Parted numbers partitions from 1 and reports through its exit status, where 0 means that
      // the start is aligned.
      for (size_t i = 0; i < placed.size(); ++i) {
        const TestSupport::RunResult check =
            TestSupport::RunProgram({"parted", "-s", path, "align-check", "optimal", std::to_string(i + 1)});
        EXPECT_EQ(check.status, 0) << label << " " << bytes << " bytes, partition " << i + 1 << " at "
                                   << placed[i].begin << ": " << check.out << check.err;
      }
    }
  }
}

TEST(VistaAligner, PartedRefusesAnUnalignedStartSoTheCheckBites) {
  TestSupport::TempDir dir("corvane-parted");
  const std::string path = dir / "disk.img";
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(4 * kGiB), path}).status, 0);
  // Sector 2049 is one past a 1 MiB boundary. This step must succeed first, because parted would
  // also exit with an error if partition 1 did not exist.
  ASSERT_EQ(TestSupport::RunProgram({"sfdisk", "-q", path}, std::string("label: dos\nstart=2049, size=4096\n")).status,
            0);
  EXPECT_NE(TestSupport::RunProgram({"parted", "-s", path, "align-check", "optimal", "1"}).status, 0);
}

}  // namespace
