// Free-space lists of dynamic disks and the aligner adapters: the list's
// rules on its own, with an aligner that leaves ranges as they are, and the
// disk entry points over a group whose sub-disks take part of a disk.
#include <gtest/gtest.h>

#include <random>

#include <cstring>
#include <vector>

#include "engine/schemes/ldm/ldm_aligner_factory.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "engine/schemes/ldm/ldm_free_space.h"
#include "tests/engine/schemes/ldm/ldm_test_disks.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::LdmExtent;
using Fdisk::LdmFreeSpaceList;
using Fdisk::WiseObject;

WiseObject<Fdisk::PSAligner> None() {
  return WiseObject<Fdisk::PSAligner>(new Fdisk::NoneAligner(WiseObject<Fdisk::PSAligner>()));
}

LdmExtent E(uint64_t start, uint64_t length, uint32_t ss = 512) { return LdmExtent{start, start + length, ss}; }

// Extents of the given lengths, each 100000 sectors after the one before.
LdmFreeSpaceList ListOf(const std::vector<uint64_t>& lengths) {
  LdmFreeSpaceList list;
  uint64_t at = 0;
  for (uint64_t n : lengths) {
    list.AddExtent(E(at, n));
    at += 100000;
  }
  return list;
}

uint32_t Raised(const std::function<void()>& f) { return TestSupport::CodeOf(f); }

TEST(LdmFreeSpace, AddSubtractAndRoundKeepTheInvariants) {
  LdmFreeSpaceList list;
  list.Init(E(0, 2047));
  EXPECT_TRUE(list.Empty()) << "below 1 MiB";
  list.Init(E(0, 256, 4096));
  EXPECT_EQ(list.Extents().size(), 1u) << "1 MiB of 4096-byte sectors";

  // 1000 sectors in front of the partition, 5000 behind it.
  list.Init(E(0, 1000 + 3000 + 5000));
  list.Subtract(E(1000, 3000));
  ASSERT_EQ(list.Extents().size(), 1u);
  EXPECT_EQ(list.Extents()[0], E(4000, 5000));
  EXPECT_EQ(list.Total(), 5000u);

  EXPECT_EQ(Raised([&] { list.AddExtent(E(8000, 4000)); }), 0x10047Fu);
  list.AddExtent(E(9000, 3000));
  EXPECT_EQ(list.Extents().size(), 2u) << "insertion order, touching but not overlapping";

  LdmFreeSpaceList one;
  one.Init(E(10, 5000));
  const LdmFreeSpaceList rounded = one.Round(2048);
  ASSERT_EQ(rounded.Extents().size(), 1u);
  EXPECT_EQ(rounded.Extents()[0], E(10, 4096));
  EXPECT_EQ(one.Round(0).Extents()[0], E(10, 5000));
  EXPECT_EQ(one.Round(8192).Extents().size(), 0u);
  EXPECT_EQ(Raised([&] { one.Align(WiseObject<Fdisk::PSAligner>()); }), 0x10047Fu);
}

TEST(LdmFreeSpace, AllocateTakesBestFitPiecesInsideTheWindow) {
  struct Case {
    const char* what;
    std::vector<uint64_t> lengths;
    uint64_t size, granularity;
    LdmExtent window;
    std::vector<LdmExtent> pieces;  // empty with `raises` 0: no piece
    uint32_t raises;
  } cases[] = {
      {"best fit", {3000, 10000, 2500}, 2400, 0, {}, {E(200000, 2400)}, 0},
      {"longest first, then the best fit of the rest", {3000, 10000, 2500}, 12000, 0, {},
       {E(100000, 10000), E(200000, 2000)}, 0},
      {"equal lengths: the one added first", {4000, 4000}, 3000, 0, {}, {E(0, 3000)}, 0},
      {"too little in total", {3000, 2500}, 6000, 0, {}, {}, 0},
      {"a request of 0", {3000}, 0, 0, {}, {}, 0},
      {"window outside every extent", {3000, 10000}, 2000, 0, E(50000, 4000), {}, 0x10047F},
      {"window cuts the extent", {3000, 10000}, 2000, 0, E(101000, 2500), {E(101000, 2000)}, 0},
      {"piece not a multiple of the granularity", {10000}, 3000, 2048, {}, {}, 0x10047F},
      {"granular request", {10000}, 4096, 2048, {}, {E(0, 4096)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LdmFreeSpaceList list = ListOf(c.lengths);
    std::vector<LdmExtent> got;
    const uint32_t code = Raised([&] { got = list.Allocate(c.size, c.granularity, None(), c.window); });
    EXPECT_EQ(code, c.raises);
    if (c.raises == 0) {
      ASSERT_EQ(got.size(), c.pieces.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, c.pieces[i].start) << i;
        EXPECT_EQ(got[i].end, c.pieces[i].end) << i;
      }
    }
  }
}

// An aligner that never places anything: the allocation must end, raising.
class NothingFits : public Fdisk::PSAligner {
 public:
  Range Align(Range, Range) const override { return Range(); }
  Range AlignWithHeader(Range, Range) const override { return Range(); }
  void AlignInPlace(Range, Range& range) const override { range = Range(); }
};

// A device of the given size that holds no bytes.
class GeometryOnly : public Fdisk::SimpleDisk {
 public:
  GeometryOnly(uint64_t sectors, uint32_t sectorSize) { SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 255, sectors / 16065}); }
};

// Places whole ranges but cuts every piece to nothing: the request above 0
// would never shrink.
class EmptyPieces : public Fdisk::PSAligner {
 public:
  Range Align(Range bounds, Range wanted) const override {
    return wanted == bounds ? bounds : Range(wanted.begin, wanted.begin);
  }
  Range AlignWithHeader(Range b, Range w) const override { return Align(b, w); }
  void AlignInPlace(Range b, Range& r) const override { r = Align(b, r); }
};

TEST(LdmFreeSpace, AllocateEndsWhenPiecesComeOutEmpty) {
  LdmFreeSpaceList list = ListOf({3000, 10000});
  EXPECT_EQ(list.Allocate(100, 0, WiseObject<Fdisk::PSAligner>(new NothingFits()), {}).size(), 0u);
  LdmFreeSpaceList again = ListOf({3000, 10000});
  EXPECT_EQ(Raised([&] { again.Allocate(100, 0, WiseObject<Fdisk::PSAligner>(new EmptyPieces()), {}); }), 0x10047Fu);
}

TEST(LdmFreeSpace, FindAtAndTakeFitWithTheAligner) {
  LdmFreeSpaceList list = ListOf({3000, 10000});
  EXPECT_EQ(list.FindAt(100500, None()).start, 100000u);
  EXPECT_TRUE(list.FindAt(50000, None()).IsEmpty());
  EXPECT_EQ(list.FindAtOfSize(100500, 4000, None()).end, 104000u);
  EXPECT_TRUE(LdmFreeSpaceList::Take(LdmExtent{}, 10, None()).IsEmpty());
  // 1 MiB steps from the extent's begin.
  const WiseObject<Fdisk::PSAligner> mib(new Fdisk::SizeAligner(2048));
  EXPECT_EQ(list.FindAtOfSize(100500, 3000, mib).Length() % 2048, 0u);
}

// A disk of 64 MiB whose public region starts at 64 and has sub-disks of
// the group on it.
struct DiskRig {
  DiskRig() {
    machine.AddDevice(0x20000, 512);
    disk = machine.Disk(1);
    group = Fdisk::MakeWise<Fdisk::LdmDgAccess>(*disk);
    group->AddDisk(disk);
    disk->kind = Fdisk::LdmDisk::kDynamic;
    disk->diskRecordId = 7;
    disk->logicalStart = 64;
    disk->logicalSize = 0x1F000;
  }
  void SubDisk(uint64_t rid, uint64_t diskRid, uint64_t start, uint64_t size) {
    Fdisk::LdmRecordData d;
    d.kind = Fdisk::LdmRecordData::kSubDisk;
    d.rid = rid;
    std::strcpy(d.name, "sd");
    d.subDisk.diskRid = diskRid;
    d.subDisk.diskStart = start;
    d.subDisk.size = size;
    group->AddRecord(Fdisk::LdmRecord::MakeShared(d));
  }
  LdmRig::Machine machine;
  WiseObject<Fdisk::LdmDisk> disk;
  WiseObject<Fdisk::LdmDgAccess> group;
};

TEST(LdmFreeSpace, DiskListsFollowTheGroupsSubDisks) {
  DiskRig rig;
  rig.SubDisk(20, 7, 0x1000, 0x4000);
  rig.SubDisk(21, 8, 0x8000, 0x4000);  // another disk's
  const LdmFreeSpaceList list = rig.disk->GetFreeSpaces();
  ASSERT_EQ(list.Extents().size(), 2u);
  EXPECT_EQ(list.Extents()[0], E(64, 0x1000));
  EXPECT_EQ(list.Extents()[1], E(64 + 0x5000, 0x1F000 - 0x5000));

  const WiseObject<Fdisk::PSAlignerFactory> policy(new Fdisk::NormalAlignerFactory());
  const WiseObject<Fdisk::AlignerFactory> create = Fdisk::MakeCreateAlignerFactory(policy);
  // 1 MiB steps from each extent's start.
  EXPECT_EQ(rig.disk->GetTotalFreeSpace(0, create), 0x1000u + (0x1F000u - 0x5000u) / 2048 * 2048);
  const std::vector<LdmExtent> pieces = rig.disk->AllocateFreeSpace(0x800, 0, create, {});
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], E(64, 0x800)) << "the shortest extent that holds it";
  EXPECT_EQ(rig.disk->GetFreeSpaces().Total(), list.Total()) << "allocation works on a copy";
  EXPECT_TRUE(rig.disk->FindFreeExtentAt(0x2000).IsEmpty()) << "none inside the sub-disk";
  EXPECT_EQ(rig.disk->FindFreeExtentAt(0x6000).start, 64u + 0x5000);

  // A basic disk keeps its list; an empty factory is refused.
  EXPECT_EQ(Raised([&] { rig.disk->GetTotalFreeSpace(0, WiseObject<Fdisk::AlignerFactory>()); }), 0x10047Fu);
  rig.disk->kind = Fdisk::LdmDisk::kBasic;
  rig.SubDisk(22, 7, 0x10000, 0x4000);
  EXPECT_EQ(rig.disk->GetFreeSpaces().Total(), list.Total());

  // A record id no disk of the group has: no sector size, no list.
  EXPECT_TRUE(Fdisk::LdmDisk::ComputeFreeSpaces(*rig.group, 99, 64, 0x1F000).Empty());
  // A dynamic disk whose group has gone.
  rig.disk->kind = Fdisk::LdmDisk::kDynamic;
  rig.disk->groupLink = Fdisk::WeakObject<Fdisk::LdmDgAccess>();
  EXPECT_EQ(Raised([&] { rig.disk->GetFreeSpaces(); }), 0x100C01u);
}

TEST(LdmFreeSpace, TheWholeGroupsListsInOnePassMatchEachDisksOwnOverRandomSubDisks) {
  std::mt19937 random(72);
  DiskRig rig;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int count = static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) {
      // Overlapping, touching, past the region's end and on other disks too.
      const uint64_t start = random() % 0x21000, size = 1 + random() % 0x6000;
      rig.SubDisk(100 + i, random() % 5 == 0 ? 8 : 7, start, size);
    }
    const auto all = Fdisk::LdmDisk::ComputeGroupFreeSpaces(*rig.group);
    ASSERT_EQ(all.count(7), 1u);
    const LdmFreeSpaceList one = Fdisk::LdmDisk::ComputeFreeSpaces(*rig.group, 7, 64, 0x1F000);
    EXPECT_EQ(all.at(7).Extents(), one.Extents());
    // The next round starts from no sub-disk.
    while (WiseObject<Fdisk::LdmRecord> r = rig.group->GetRecords()) rig.group->RemoveRecord(r);
  }
}

TEST(LdmAlignerFactories, ResizeAdaptersAgreeAndOnlyCreationDiffers) {
  const GeometryOnly device(0x2000000, 512);  // 16 GiB, so the 1 MiB table row applies
  struct Case {
    const char* what;
    WiseObject<Fdisk::PSAlignerFactory> policy;
  } cases[] = {
      {"classic", WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::NormalAlignerFactory())},
      {"1 MiB", WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable))},
  };
  // Where each aligner puts a range that starts off every boundary.
  auto place = [&](const WiseObject<Fdisk::AlignerFactory>& f) {
    Fdisk::SectorRange got(100, 100 + 5000);
    f->CreateAligner(device)->AlignInPlace(Fdisk::SectorRange(63, 0x100000), got);
    return std::make_pair(got.begin, got.end);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto grow = place(Fdisk::MakeGrowAlignerFactory(c.policy));
    EXPECT_EQ(grow, place(Fdisk::MakeShrinkAlignerFactory(c.policy)));
    EXPECT_EQ((grow.second - grow.first) % 2048, 0u);
    (void)place(Fdisk::MakeCreateAlignerFactory(c.policy));
  }
  // The adapter holds the policy and lets it go once.
  WiseObject<Fdisk::PSAlignerFactory> policy(new Fdisk::NormalAlignerFactory());
  {
    WiseObject<Fdisk::AlignerFactory> f = Fdisk::MakeCreateAlignerFactory(policy);
    EXPECT_EQ(policy.use_count(), 2);
  }
  EXPECT_EQ(policy.use_count(), 1);
  EXPECT_EQ(Raised([&] { Fdisk::MakeGrowAlignerFactory(WiseObject<Fdisk::PSAlignerFactory>())->CreateAligner(device); }),
            0x10047Fu);
}

}  // namespace
