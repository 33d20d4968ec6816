// A scheme portion's copies share its location until one side is handed the
// location to change, and build their views when first asked: what a copy
// shows, what a change through either side leaves of the other, and the
// I/O through the views, for every location kind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"
#include "tests/support/memory_simple_disk.h"

// Named, as the files of this binary are compiled together.
namespace portion_copies {

using Fdisk::WiseObject;
using Fdisk::Platform::DiskRange;
namespace PS = Fdisk::PS;
using Ranges = std::set<DiskRange>;

std::unique_ptr<PS::Location> Own(PS::Location* location) { return std::unique_ptr<PS::Location>(location); }

// The innermost location a changing visit reaches (decorations are seen
// through), as a visitor that changes locations gets it.
class Grab : public PS::LocationVisitor {
 public:
  using PS::LocationVisitor::Visit;
  void Visit(PS::PlainLocation& l) override { got = &l; }
  void Visit(PS::LdmLocation& l) override { got = &l; }
  void Visit(PS::RawLocation& l) override { got = &l; }
  void Visit(PS::MDLocation& l) override { got = &l; }
  void Visit(PS::MDLiveLocation& l) override { got = &l; }
  void Visit(PS::MissingLocation& l) override { got = &l; }
  PS::Location* got = nullptr;
};

Fdisk::SimpleDiskDecorated* CacheOf(PS::Location& location);

// One location kind: how to make a portion of it, the change its own
// setters make (null for a kind without any), and the text of what the
// change shows in.
struct Kind {
  const char* name;
  std::function<PS::Portion()> make;
  std::function<void(PS::Location&)> change;
  std::function<std::string(const PS::Location&)> show;
  // The location is decorated: a copy must have a clone of its own at once.
  bool decorated;
};

template <class T>
const T& As(const PS::Location& location) {
  return dynamic_cast<const T&>(location);
}
template <class T>
T& As(PS::Location& location) {
  return dynamic_cast<T&>(location);
}

std::string Basics(const PS::Location& l) {
  std::ostringstream text;
  text << l.GetType() << ' ' << l.GetExtents().size() << ' '
       << (l.GetExtents().empty() ? 0 : l.GetExtents().begin()->GetBegin());
  return text.str();
}

class PortionCopies : public ::testing::Test {
 protected:
  std::vector<Kind> Kinds() {
    const WiseObject<Fdisk::SimpleDisk> disk = disk_;
    std::vector<Kind> kinds;
    kinds.push_back(
        {"gpt",
         [disk] {
           return PS::Portion(7,
                              Own(new PS::GptLocation(1, 10, 34, 100, Common::Guid(), Common::Guid(), Common::Guid(),
                                                      disk, 0, u"data")),
                              0, PS::Portion::kViewFull);
         },
         [disk](PS::Location& l) {
           As<PS::GptLocation>(l).SetCompanion(
               Own(new PS::MbrLocation(DiskRange(1, 34, 100), 10, 100, 34, 0xEE, 1, disk, 0, 0, 0)));
         },
         [](const PS::Location& l) { return Basics(l) + (As<PS::GptLocation>(l).HasCompanion() ? " twin" : ""); },
         false});
    for (uint8_t primary : {uint8_t{1}, uint8_t{0}})
      kinds.push_back({primary ? "mbr primary" : "mbr logical",
                       [disk, primary] {
                         return PS::Portion(3,
                                            Own(new PS::MbrLocation(DiskRange(1, 100, 50), 10, 50, primary ? 100 : 63,
                                                                    0x07, primary, disk, primary ? 0 : 4, 0, 0)),
                                            0, primary ? PS::Portion::kViewFull : PS::Portion::kViewReadOnly);
                       },
                       [](PS::Location& l) {
                         As<PS::MbrLocation>(l).SetPartitionType(0x83);
                         As<PS::MbrLocation>(l).SetStart(120);
                       },
                       [](const PS::Location& l) {
                         return Basics(l) + ' ' + std::to_string(As<PS::MbrLocation>(l).GetPartitionType());
                       },
                       false});
    kinds.push_back({"apple",
                     [disk] {
                       return PS::Portion(9, Own(new PS::ApplePTLocation(1, 10, 64, 64, "Apple_HFS", "disk", disk)), 0,
                                          PS::Portion::kViewFull);
                     },
                     [](PS::Location& l) { As<PS::ApplePTLocation>(l).SetStart(80); },
                     [](const PS::Location& l) { return Basics(l); }, false});
    kinds.push_back({"dynamic",
                     [disk] {
                       PS::LdmLocation::ExtentMap runs{{1, PS::LdmLocation::Extent{1, 100, 200, 30}}};
                       return PS::Portion(11, Own(new PS::LdmLocation(runs, disk, 0, 0)), 0, PS::Portion::kViewFull);
                     },
                     [](PS::Location& l) {
                       As<PS::LdmLocation>(l).SetVolumeState(2);
                       As<PS::LdmLocation>(l).SetGroupName("Dg1");
                     },
                     [](const PS::Location& l) {
                       const PS::LdmLocation& ldm = As<PS::LdmLocation>(l);
                       return Basics(l) + ' ' + std::to_string(ldm.GetVolumeState()) + ' ' + ldm.GetGroupInfo().name;
                     },
                     false});
    kinds.push_back({"md",
                     [] {
                       return PS::Portion(
                           13,
                           Own(new PS::MDLocation(Common::Guid(), 1,
                                                  {PS::MDMember{0, 1, 8, 1000, 1}, PS::MDMember{1, 2, 8, 1000, 2}})),
                           0, PS::Portion::kViewFull);
                     },
                     nullptr, [](const PS::Location& l) { return Basics(l); }, false});
    kinds.push_back(
        {"whole disk",
         [] { return PS::Portion(2, Own(new PS::RawLocation(Fdisk::InternalID(4), 2048)), 0, PS::Portion::kViewFull); },
         [](PS::Location& l) { As<PS::RawLocation>(l).SetSchemeType(PS::kMbr); },
         [](const PS::Location& l) { return Basics(l) + ' ' + std::to_string(As<PS::RawLocation>(l).GetFlags()); },
         false});
    kinds.push_back({"missing disk",
                     [] { return PS::Portion(11, Own(new PS::MissingLocation(5, 6)), 0, PS::Portion::kViewFull); },
                     nullptr, [](const PS::Location& l) { return Basics(l); }, false});
    kinds.push_back({"free space",
                     [] {
                       return PS::Portion(1, Ranges{DiskRange(1, 0, 63), DiskRange(1, 900, 10)});
                     },
                     nullptr, [](const PS::Location& l) { return Basics(l); }, false});
    // The whole disk as the raw driver keeps it: staged sectors in front of
    // the disk. A change stages a sector (or, reached by a visit, changes the
    // wrapped location).
    kinds.push_back({"decorated whole disk",
                     [disk] {
                       std::unique_ptr<Fdisk::SimpleDiskDecorated> cache(new Fdisk::SimpleDiskDecorated(disk));
                       return PS::Portion(
                           2, Own(new PS::LocationDecorated(PS::RawLocation(Fdisk::InternalID(4), 2048), cache)), 0,
                           PS::Portion::kViewFull);
                     },
                     [](PS::Location& l) {
                       if (Fdisk::SimpleDiskDecorated* cache = CacheOf(l)) {
                         const std::vector<uint8_t> sector(512, 0x5A);
                         cache->Stage(1, sector.data());
                       } else {
                         As<PS::RawLocation>(l).SetSchemeType(PS::kMbr);
                       }
                     },
                     [](const PS::Location& l) {
                       const PS::LocationDecorated& d = As<PS::LocationDecorated>(l);
                       return Basics(l) + ' ' + std::to_string(d.GetDecoratedDisk().Lock()->GetStagedCount()) + ' ' +
                              std::to_string(As<PS::RawLocation>(d.GetInner()).GetFlags());
                     },
                     true});
    return kinds;
  }

  WiseObject<Fdisk::SimpleDisk> disk_{new TestSupport::MemorySimpleDisk()};
};

Fdisk::SimpleDiskDecorated* CacheOf(PS::Location& location) {
  Fdisk::Detector::RunTimeTypeLocation<PS::LocationDecorated> detector;
  location.AcceptRunTimeType(detector);
  return detector.Get() == nullptr ? nullptr : detector.Get()->GetDecoratedDisk().Lock().get();
}

// The change through the portion's changeable location, or through a
// changing visit.
void ChangeThrough(const Kind& kind, PS::Portion& portion, bool byVisit) {
  if (!byVisit) return kind.change(portion.GetLocation());
  Grab grab;
  portion.AcceptLocation(grab);
  ASSERT_NE(grab.got, nullptr);
  kind.change(*grab.got);
}

TEST_F(PortionCopies, ACopyReadsAsItsSourceAndSharesTheLocationUntilChanged) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    const PS::Portion source = kind.make();
    const std::string was = kind.show(source.GetLocation());
    const PS::Portion copy(source);
    const PS::Portion second(copy);
    for (const PS::Portion* p : {&copy, &second}) {
      EXPECT_EQ(kind.show(p->GetLocation()), was);
      EXPECT_EQ(p->GetId(), source.GetId());
      EXPECT_EQ(p->GetDriverId(), source.GetDriverId());
      EXPECT_EQ(p->GetFlag(), source.GetFlag());
      EXPECT_EQ(p->GetViewMode(), source.GetViewMode());
      EXPECT_EQ(p->GetLocation().GetSize(), source.GetLocation().GetSize());
      EXPECT_EQ(p->IsEqual(source), source.IsEqual(source));
      // The decorated location has a clone of its own from the start.
      EXPECT_EQ(&p->GetLocation() == &source.GetLocation(), !kind.decorated);
      const WiseObject<Fdisk::SimpleDisk> view = p->GetDisk().Lock();
      const WiseObject<Fdisk::SimpleDisk> sourceView = source.GetDisk().Lock();
      ASSERT_TRUE(view && sourceView);
      EXPECT_NE(view.get(), sourceView.get());
      EXPECT_EQ(view->GetMaxAbsSector(), sourceView->GetMaxAbsSector());
      EXPECT_EQ(view->GetSectorSize(), sourceView->GetSectorSize());
    }
  }
}

TEST_F(PortionCopies, AChangeThroughOneSideLeavesTheOthersAsTheyWere) {
  for (const Kind& kind : Kinds()) {
    if (!kind.change) continue;
    for (bool byVisit : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (byVisit ? " by visit" : " by location"));
      PS::Portion source = kind.make();
      const std::string was = kind.show(source.GetLocation());
      PS::Portion copy(source);
      PS::Portion second(copy);
      PS::Portion assigned(2u);
      assigned = copy;

      ChangeThrough(kind, copy, byVisit);
      const std::string changed = kind.show(copy.GetLocation());
      ASSERT_NE(changed, was);
      EXPECT_EQ(kind.show(source.GetLocation()), was);
      EXPECT_EQ(kind.show(second.GetLocation()), was);
      EXPECT_EQ(kind.show(assigned.GetLocation()), was);

      // The source changed after its copies were made.
      ChangeThrough(kind, source, byVisit);
      EXPECT_EQ(kind.show(source.GetLocation()), changed);
      EXPECT_EQ(kind.show(second.GetLocation()), was);
      EXPECT_EQ(kind.show(assigned.GetLocation()), was);

      // A portion moved from a sharing copy takes the shared location with
      // it; a change still unshares it.
      const PS::Location* shared = &static_cast<const PS::Portion&>(second).GetLocation();
      PS::Portion moved(std::move(second));
      EXPECT_EQ(&static_cast<const PS::Portion&>(moved).GetLocation(), shared);
      ChangeThrough(kind, moved, byVisit);
      EXPECT_EQ(kind.show(moved.GetLocation()), changed);
      EXPECT_EQ(kind.show(assigned.GetLocation()), was);

      PS::Portion swapped(1u);
      swapped.Swap(assigned);
      ChangeThrough(kind, swapped, byVisit);
      EXPECT_EQ(kind.show(swapped.GetLocation()), changed);
    }
  }
}

// A changeable reference that went out before a copy was made may still be
// used: the copy must not see what is done through it.
TEST_F(PortionCopies, ACopyMadeAfterTheLocationWasLentOutKeepsItsOwn) {
  for (const Kind& kind : Kinds()) {
    if (!kind.change) continue;
    SCOPED_TRACE(kind.name);
    PS::Portion source = kind.make();
    const std::string was = kind.show(source.GetLocation());
    PS::Location& held = source.GetLocation();
    const PS::Portion copy(source);
    PS::Portion assigned(2u);
    assigned = source;
    kind.change(held);
    EXPECT_NE(kind.show(source.GetLocation()), was);
    EXPECT_EQ(kind.show(copy.GetLocation()), was);
    EXPECT_EQ(kind.show(assigned.GetLocation()), was);
    // The copy's own copies share again.
    const PS::Portion second(copy);
    EXPECT_EQ(&second.GetLocation() == &copy.GetLocation(), !kind.decorated);
  }
}

TEST_F(PortionCopies, AKindWithoutSettersStillGivesTheChangerItsOwnAndKeepsTheView) {
  for (const Kind& kind : Kinds()) {
    if (kind.change || kind.decorated) continue;
    SCOPED_TRACE(kind.name);
    std::unique_ptr<PS::Portion> source(new PS::Portion(kind.make()));
    const PS::Portion& reader = *source;
    PS::Portion copy(reader);
    const PS::Location* shared = &reader.GetLocation();
    ASSERT_EQ(&static_cast<const PS::Portion&>(copy).GetLocation(), shared);
    // The view built over the shared location answers as before once the
    // copy has its own and the source has gone.
    const Fdisk::WeakObject<Fdisk::SimpleDisk> view = copy.GetDisk();
    std::vector<uint8_t> sector(512);
    const uint32_t code = view.Lock()->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Code();
    EXPECT_NE(&copy.GetLocation(), shared);
    EXPECT_EQ(&reader.GetLocation(), shared);
    EXPECT_EQ(kind.show(copy.GetLocation()), kind.show(reader.GetLocation()));
    source.reset();
    ASSERT_TRUE(view.Lock());
    EXPECT_EQ(view.Lock()->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Code(), code);
  }
}

// The table kinds write through their windows on the same disk: a copy's
// view reads what the source's wrote, before and after the source and its
// location are gone or the copy has a location of its own.
TEST_F(PortionCopies, ACopysViewReadsTheSameSectorsAsTheSources) {
  for (const Kind& kind : Kinds()) {
    const std::string name = kind.name;
    if (name != "gpt" && name != "apple" && name != "mbr primary" && name != "dynamic") continue;
    SCOPED_TRACE(name);
    std::unique_ptr<PS::Portion> source(new PS::Portion(kind.make()));
    PS::Portion copy(*source);
    std::vector<uint8_t> sector(512, static_cast<uint8_t>(name.size()));
    std::vector<uint8_t> back(512, 0);
    ASSERT_FALSE(source->GetDisk().Lock()->IoOp(Fdisk::DiskOp::Write, 3, sector.data(), 1).Failed());
    const WiseObject<Fdisk::SimpleDisk> view = copy.GetDisk().Lock();
    ASSERT_FALSE(view->IoOp(Fdisk::DiskOp::Read, 3, back.data(), 1).Failed());
    EXPECT_EQ(back, sector);

    // The copy's view was built over the shared location; it outlives both
    // the change that gave the copy a clone and the source.
    if (kind.change) kind.change(copy.GetLocation());
    source.reset();
    std::fill(back.begin(), back.end(), 0);
    ASSERT_FALSE(view->IoOp(Fdisk::DiskOp::Read, 3, back.data(), 1).Failed());
    EXPECT_EQ(back, sector);
    EXPECT_EQ(copy.GetDisk().Lock().get(), view.get());
  }
}

// Writes through a decorated portion's view land on its staged sectors:
// a copy's must be its own, or a write through one would show in the other.
TEST_F(PortionCopies, WritesThroughADecoratedCopyStayInTheCopy) {
  std::unique_ptr<Fdisk::SimpleDiskDecorated> cache(new Fdisk::SimpleDiskDecorated(disk_));
  const std::vector<uint8_t> staged(512, 0x11);
  cache->Stage(5, staged.data());
  const PS::Portion source(2, Own(new PS::LocationDecorated(PS::RawLocation(Fdisk::InternalID(4), 2048), cache)), 0,
                           PS::Portion::kViewFull);
  const PS::Portion copy(source);
  std::vector<uint8_t> sector(512, 0x22);
  ASSERT_FALSE(copy.GetDisk().Lock()->IoOp(Fdisk::DiskOp::Write, 5, sector.data(), 1).Failed());
  std::vector<uint8_t> back(512, 0);
  ASSERT_FALSE(source.GetDisk().Lock()->IoOp(Fdisk::DiskOp::Read, 5, back.data(), 1).Failed());
  EXPECT_EQ(back, staged);
  ASSERT_FALSE(copy.GetDisk().Lock()->IoOp(Fdisk::DiskOp::Read, 5, back.data(), 1).Failed());
  EXPECT_EQ(back, sector);
  // Nothing reached the disk itself.
  ASSERT_FALSE(disk_->IoOp(Fdisk::DiskOp::Read, 5, back.data(), 1).Failed());
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
}

// Readers of one portion run on several threads (the director's previews):
// the first request for a copy's view, made by two at once, hands both the
// same view, which stays.
TEST_F(PortionCopies, TwoThreadsAskingForACopysViewGetTheSameOne) {
  const PS::Portion source = Kinds().front().make();
  for (int round = 0; round < 20; ++round) {
    const std::vector<PS::Portion> copies(200, source);
    std::vector<Fdisk::SimpleDisk*> seen[2];
    std::atomic<int> ready{0};
    const auto ask = [&](int side) {
      ++ready;
      while (ready.load() < 2) {
      }
      for (const PS::Portion& copy : copies) seen[side].push_back(copy.GetDisk().Lock().get());
    };
    std::thread first(ask, 0), second(ask, 1);
    first.join();
    second.join();
    for (size_t i = 0; i < copies.size(); ++i) {
      ASSERT_NE(seen[0][i], nullptr);
      ASSERT_EQ(seen[0][i], seen[1][i]);
      ASSERT_EQ(copies[i].GetDisk().Lock().get(), seen[0][i]);
    }
  }
}

}  // namespace portion_copies
