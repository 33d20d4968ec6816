// The resize base over MBR images sfdisk laid out: which portion a request
// targets, how that target stands to the portion (itself, free space, the
// partition after or before it, one further away, another disk), and the
// request bag's drive letter on either stage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/operations/resize_base.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/error_testing.h"

namespace {

using ResizeTesting::Bag;
using Fdisk::WiseObject;
using TestSupport::CodeOf;
namespace Ops = Fdisk::Operations;

class ResizeBaseOnImages : public ResizeTesting::ResizeImageTest {};

// Four partitions on the first disk with free space between the first
// three, and one on a second disk.
const char* const kLayout =
    "start=2048, size=4096, type=83\n"
    "start=8192, size=4096, type=83\n"
    "start=16384, size=4096, type=83\n"
    "start=20480, size=4096, type=83\n";

TEST_F(ResizeBaseOnImages, TheRelationOfTheTargetNamesItsPlaceBesideThePortion) {
  OpenImages("dos", {kLayout, "start=2048, size=4096, type=83\n"});
  Open();
  struct Row {
    const char* what;
    uint64_t start;
    bool free;
    size_t disk;
    uint32_t relation;  // or the code thrown
  };
  const std::vector<Row> rows{
      {"free space before it", 6144, true, 0, 0},
      {"the partition after one free region", 16384, false, 0, 1},
      {"the partition before one free region", 2048, false, 0, 2},
      {"a partition further away", 20480, false, 0, 0x101C09},
      {"a partition on another disk", 2048, false, 1, 0},
      {"free space on another disk", 6144, true, 1, 0},
  };
  const Bag own = BagAt(*local_, 8192);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const WiseObject<Fdisk::PortionImpl> target = PortionAt(*local_, row.start, row.free, row.disk);
    ASSERT_TRUE(target);
    Bag request = BagFor(*local_, *target);
    std::unique_ptr<Ops::ResizeBase> resize = Make(*real_, own, request);
    ASSERT_TRUE(resize);
    EXPECT_TRUE(resize->IsOtherTarget());
    uint32_t relation = 0;
    const uint32_t code = CodeOf([&] { relation = resize->GetNeighbourRelation(); });
    EXPECT_EQ(code != 0 ? code : relation, row.relation);
  }

  // Without a target of its own the request means the portion itself.
  std::unique_ptr<Ops::ResizeBase> self = Make(*real_, own, Bag());
  EXPECT_FALSE(self->IsOtherTarget());
  EXPECT_EQ(self->GetNeighbourRelation(), 0u);
  EXPECT_EQ(self->GetTargetPortionHandle(), own.Get(Fdisk::ObjectKeys::kPortionHandle));
  // Naming another portion by its handle alone is enough.
  Bag byHandle;
  (void)byHandle.Set(Fdisk::ObjectKeys::kPortionHandle, PortionAt(*local_, 2048)->GetHandle());
  EXPECT_TRUE(Make(*real_, own, byHandle)->IsOtherTarget());
}

TEST_F(ResizeBaseOnImages, TheRequestCarriesTheDriveLetterAndTheCreationBagTheComputer) {
  OpenImages("dos", {kLayout});
  Open();
  const Bag own = BagAt(*local_, 8192);
  // Images have no drive letters: the real stage finds none, or no volume.
  std::unique_ptr<Ops::ResizeBase> real = Make(*real_, own, Bag());
  const Bag& request = real->GetResizeParameters();
  if (request.Has(Fdisk::OperationKeys::SetLetter)) EXPECT_EQ(request.Get(Fdisk::OperationKeys::SetLetter), char(0));

  const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
  ASSERT_TRUE(copy);
  Bag brought;
  (void)brought.Set(Fdisk::OperationKeys::SetLetter, 'Q');
  std::unique_ptr<Ops::ResizeBase> planned = Make(*planning, BagAt(*copy, 8192), brought);
  EXPECT_EQ(planned->GetResizeParameters().Get(Fdisk::OperationKeys::SetLetter), char(0));

  const Bag made = real->PrepareCreateParameters();
  EXPECT_EQ(made.Get(Fdisk::ObjectKeys::kComputerHandle), own.Get(Fdisk::ObjectKeys::kComputerHandle));
  EXPECT_TRUE(made.Has(Fdisk::FsKeys::FSType));
}

}  // namespace
