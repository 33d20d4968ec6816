// The handlers that turn a fork's old extents into destination extents,
// one per extent class, over the allocation file's bitmaps and a recording
// drive.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/endian.h"
#include "resizer/hfsplus/specialfiles/allocation_file.h"
#include "resizer/hfsplus/specialfiles/special_file.h"
#include "tests/resizer/hfsplus/support/hfsplus_test_support.h"
#include "tests/resizer/hfsplus/support/special_files_rig.h"

namespace {

using HfsTestSupport::ExtentList;
using HfsTestSupport::Fork;
using HfsTestSupport::ListOf;
using HfsTestSupport::LoadList;
using HfsTestSupport::SpecialFilesRig;
using HfsTestSupport::TextOfCall;
using resizer::hfsplus::ExtentNumbering;
using resizer::hfsplus::ExtentsDescriptorArray;

// Runs HandleExtents on small forks and checks the new extent list, the bitmaps and the drive log
// for each outcome. In these cases class 0 keeps the blocks, class 1 renumbers them without input
// or output, class 4 allocates new blocks and copies the data, and classes 2, 5 and 6 are refused.
// ConvertorRig supplies the volumes, bitmaps and drive that the convertor works on, with a fresh
// set per scenario.
constexpr ExtentNumbering kSource = ExtentNumbering::SourceVolume;
constexpr ExtentNumbering kDestination = ExtentNumbering::DestinationVolume;

// Commit does nothing, so the checks see the effects of HandleExtents alone.
class Convertor : public resizer::hfsplus::SpecialFileConvertor {
 public:
  using SpecialFileConvertor::SpecialFileConvertor;
  void Commit() override {}
};

// The member order matters: file is built from rig and fork, and members are constructed in the
// order of declaration, so both must stand before it.
struct ConvertorRig {
  explicit ConvertorRig(SpecialFilesRig::Mode mode)
      : rig(mode, 512, 1, 1000, 50), file(4, *rig.manipulator, *rig.allocation, fork.bytes, rig.context) {}
  SpecialFilesRig rig;
  Fork fork;
  Convertor file;
};

TEST(HfsExtentHandlers, EachClassConvertsTheForkAsOnePiece) {
  {
    SCOPED_TRACE("kept");
    ConvertorRig s(SpecialFilesRig::kApart);
    ExtentsDescriptorArray oldList, newList;
    LoadList(oldList, {{100, 5}, {200, 3}}, kSource);
    // False means the extents did not change. The blocks are still marked in keptBitmap, 100 to
    // 104 and 200 to 202, and block 105 just past the first extent stays clear.
    EXPECT_FALSE(s.file.HandleExtents(0, 40, oldList, newList));
    EXPECT_EQ(ListOf(newList), (ExtentList{{100, 5}, {200, 3}}));
    for (uint32_t b : {100u, 104u, 200u, 202u}) EXPECT_TRUE(s.rig.allocation->keptBitmap.Test(b)) << b;
    EXPECT_FALSE(s.rig.allocation->keptBitmap.Test(105));
    EXPECT_TRUE(s.rig.disk.log.empty()) << "nothing copied";
  }
  {
    SCOPED_TRACE("translated through the shift");
    ConvertorRig s(SpecialFilesRig::kShifted);
    const resizer::hfsplus::BlockArea overlap = s.rig.manipulator->Scheme().areas[1].area[0];
    ASSERT_FALSE(overlap.IsEmpty());
    ExtentsDescriptorArray oldList, newList;
    // The rig is built with a shift of 50, so overlap.begin + 10 becomes overlap.begin - 40 in
    // destination numbering.
    LoadList(oldList, {{overlap.begin + 10, 5}}, kSource);
    EXPECT_TRUE(s.file.HandleExtents(1, 40, oldList, newList));
    EXPECT_EQ(ListOf(newList), (ExtentList{{overlap.begin - 40, 5}}));
    EXPECT_EQ(newList.Numbering(), kDestination);
    EXPECT_TRUE(s.rig.allocation->destinationBitmap.Test(overlap.begin - 40));
    EXPECT_TRUE(s.rig.disk.log.empty()) << "the blocks keep their sectors";
  }
  {
    SCOPED_TRACE("relocated and copied");
    ConvertorRig s(SpecialFilesRig::kApart);
    // Range ends are exclusive: blocks 0 to 299 are taken, which makes 300 the first free place.
    s.rig.allocation->destinationBitmap.SetRange(0, 300, true);
    // The old blocks must be marked first, or their release could not be seen.
    s.rig.sourceBitmap.SetRange(100, 105, true);
    const auto stamped = s.rig.Stamp({{100, 5}}, 0);
    ExtentsDescriptorArray oldList, newList;
    LoadList(oldList, {{100, 5}}, kSource);
    // Empties the log after stamping, so that the move check sees just the handler's own reads and
    // writes.
    s.rig.disk.log.clear();
    EXPECT_TRUE(s.file.HandleExtents(4, 40, oldList, newList));
    EXPECT_EQ(ListOf(newList), (ExtentList{{300, 5}}));
    EXPECT_FALSE(s.rig.sourceBitmap.Test(100)) << "the old blocks are released";
    const HfsTestSupport::MoveCheck check = HfsTestSupport::CheckMove(s.rig, stamped, s.rig.Places({{300, 5}}, 1));
    EXPECT_EQ(check.barriers, 0u);
    EXPECT_EQ(s.rig.manipulator->CopiedSectors(), 5u) << "ordinary data counts for progress";
    ExtentsDescriptorArray more;
    // With the whole bitmap taken there is no room for five blocks, and the handler throws.
    s.rig.allocation->destinationBitmap.SetRange(0, 1000, true);
    EXPECT_EQ(TextOfCall([&] { s.file.HandleExtents(4, 41, oldList, more); }),
              "Internal error: Destination volume is too low");
  }
  ConvertorRig s(SpecialFilesRig::kApart);
  ExtentsDescriptorArray oldList, newList;
  LoadList(oldList, {{100, 5}}, kSource);
  for (uint32_t extentClass : {2u, 5u, 6u})
    EXPECT_EQ(TextOfCall([&] { s.file.HandleExtents(extentClass, 40, oldList, newList); }),
              "Internal error: Cannot correct extent placement on the destination volume")
        << extentClass;
}

}  // namespace
