// Objects found again by a rebuild keep their identity: the old object
// takes the new content, the new one the old content; anything not found
// again by symbol and class stays the new object.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "api/view/view_refresher.h"
#include "tests/api/model/model_fixture.h"

namespace {

using namespace ApiTest;
using Zoapi::ReuseObject;
using Zoapi::View;

template <class X>
shared_ptr<X> As(const shared_ptr<Zoapi::DiskSpace>& space) {
  return boost::dynamic_pointer_cast<X>(space);
}

struct Shown {
  shared_ptr<Zoapi::FixedDisk> disk = MakeFixed(Sym(1), DiskBag(10000));
  shared_ptr<Zoapi::DiskSpace> volume = MakeSpace(Kind::MbrVolume, Sym(10), {Piece(Sym(1), 63, 100)});
  shared_ptr<Zoapi::DiskSpace> free = MakeSpace(Kind::MbrFree, Sym(11), {Piece(Sym(1), 200, 100)});
  shared_ptr<Zoapi::DiskGroup> group = MakeGroup(Sym(20), {volume, free}, {disk});
  shared_ptr<Zoapi::DiskGroup> twin = MakeGroup(Sym(20), {}, {});
  shared_ptr<Zoapi::LocalComputer> local = MakeLocal(Sym(40), {disk}, {group, twin});
  shared_ptr<View> view{new View(0, Zoapi::StoredCommandList())};

  Shown() { view->SetLocalComputer(local); }
};

TEST(ViewRefresher, ObjectsFoundAgainTakeTheNewContent) {
  Shown shown;
  View& view = *shown.view;

  const auto volume = As<Zoapi::MbrVolume>(MakeSpace(Kind::MbrVolume, Sym(10), {Piece(Sym(1), 63, 500)}));
  EXPECT_EQ(ReuseObject(view, volume), As<Zoapi::MbrVolume>(shown.volume));
  EXPECT_EQ(shown.volume->GetSize(), 500u);
  EXPECT_EQ(volume->GetSize(), 100u);

  const auto free = As<Zoapi::MbrFreeSpace>(MakeSpace(Kind::MbrFree, Sym(11), {Piece(Sym(1), 700, 20)}));
  EXPECT_EQ(ReuseObject(view, free), As<Zoapi::MbrFreeSpace>(shown.free));
  EXPECT_EQ(shown.free->GetSize(), 20u);

  const auto disk = MakeFixed(Sym(1), DiskBag(30000));
  EXPECT_EQ(ReuseObject(view, disk), shown.disk);
  EXPECT_EQ(shown.disk->GetSize(), 30000u);
  EXPECT_EQ(disk->GetSize(), 10000u);

  // Two groups of one symbol: the first in view order is kept.
  const auto group = MakeGroup(Sym(20), {}, {});
  EXPECT_EQ(ReuseObject(view, group), shown.group);
  EXPECT_FALSE(shown.group->GetDiskSpaces().IsValid());
  EXPECT_TRUE(group->GetDiskSpaces().IsValid());

  // The local computer is the view's own, whatever its symbol.
  const auto local = MakeLocal(Sym(41), {}, {});
  EXPECT_EQ(ReuseObject(view, local), shown.local);
  EXPECT_EQ(shown.local->GetSymbol(), Sym(41));
  EXPECT_EQ(local->GetSymbol(), Sym(40));
}

TEST(ViewRefresher, AnotherClassOrANewSymbolGivesTheNewObject) {
  Shown shown;
  View& view = *shown.view;
  struct Case {
    const char* what;
    shared_ptr<Zoapi::DiskSpace> fresh;
  };
  const Case cases[] = {
      {"a volume of another scheme", MakeSpace(Kind::GptVolume, Sym(10), {Piece(Sym(1), 63, 7)})},
      {"a free space where a volume was", MakeSpace(Kind::MbrFree, Sym(10), {Piece(Sym(1), 63, 7)})},
      {"a volume where a free space was", MakeSpace(Kind::MbrVolume, Sym(11), {Piece(Sym(1), 63, 7)})},
      {"a symbol the view does not have", MakeSpace(Kind::MbrVolume, Sym(12), {Piece(Sym(1), 63, 7)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shared_ptr<Zoapi::DiskSpace> answer;
    if (const auto gpt = As<Zoapi::GptVolume>(c.fresh)) answer = ReuseObject(view, gpt);
    if (const auto mbr = As<Zoapi::MbrVolume>(c.fresh)) answer = ReuseObject(view, mbr);
    if (const auto free = As<Zoapi::MbrFreeSpace>(c.fresh)) answer = ReuseObject(view, free);
    EXPECT_EQ(answer, c.fresh);
    EXPECT_EQ(shown.volume->GetSize(), 100u);
    EXPECT_EQ(shown.free->GetSize(), 100u);
  }
  const auto missing = MakeMissing(Sym(1));
  EXPECT_EQ(ReuseObject(view, missing), missing);
  EXPECT_EQ(shown.disk->GetSize(), 10000u);
  const auto group = MakeGroup(Sym(21), {}, {});
  EXPECT_EQ(ReuseObject(view, group), group);

  const shared_ptr<View> empty(new View(0, Zoapi::StoredCommandList()));
  const auto local = MakeLocal(Sym(40), {}, {});
  EXPECT_EQ(ReuseObject(*empty, local), local);
}

TEST(ViewRefresher, AnswersTheBoundViewAndMakesNoRaidDevice) {
  Shown shown;
  Zoapi::ViewRefresher refresher(shown.view);
  const Symbol id = shown.view->GetId();
  EXPECT_EQ(refresher.CreateView(1, Zoapi::StoredCommandList()), shown.view);
  EXPECT_EQ(shown.view->GetId(), id);
  EXPECT_FALSE(shown.view->IsReal());
  EXPECT_FALSE(refresher.CreateRaidDevice(Sym(3)));

  // Each slot makes the new object first and then reuses the old one.
  const auto disk = refresher.CreateFixedDisk(Sym(1), {}, DiskBag(4000), {Zoapi::SchemeNames::kMbr});
  EXPECT_EQ(disk, shown.disk);
  EXPECT_EQ(shown.disk->GetSize(), 4000u);
  const auto group = refresher.CreateDiskGroup(
      Sym(20), {}, {}, boost::make_shared<Zoapi::PS::GroupParamsBase>(shown.group->GetParams()));
  EXPECT_EQ(group, shown.group);
  const auto fresh = refresher.CreateMbrFreeSpace(Sym(77), {Piece(Sym(1), 10, 5)});
  EXPECT_NE(fresh, As<Zoapi::MbrFreeSpace>(shown.free));
  EXPECT_EQ(refresher.CreateLocalComputer(Sym(9), {}, {}, {}), shown.local);
}

}  // namespace
