// Objects found again by a rebuild keep their identity: the old object
// takes the new content, the new one the old content; anything not found
// again by symbol and class stays the new object.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <map>
#include <random>
#include <typeinfo>
#include <vector>

#include "api/view/view_refresher.h"
#include "tests/api/model/model_fixture.h"

namespace {

using namespace ApiTest;
using Zoapi::ReuseObject;
using Zoapi::View;

// Gives null when the space is of another class. The tests below use that both to get a pointer of
// the concrete class and to ask which class a space has.
template <class X>
shared_ptr<X> As(const shared_ptr<Zoapi::DiskSpace>& space) {
  return boost::dynamic_pointer_cast<X>(space);
}

// The members build on one another and are initialised in the order of declaration: the group
// takes volume, free and disk, and the computer takes the group and its twin. Moving a member
// above one it uses would pass on a pointer that is not yet constructed.
struct Shown {
  shared_ptr<Zoapi::FixedDisk> disk = MakeFixed(Sym(1), DiskBag(10000));
  shared_ptr<Zoapi::DiskSpace> volume = MakeSpace(Kind::MbrVolume, Sym(10), {Piece(Sym(1), 63, 100)});
  shared_ptr<Zoapi::DiskSpace> free = MakeSpace(Kind::MbrFree, Sym(11), {Piece(Sym(1), 200, 100)});
  shared_ptr<Zoapi::DiskGroup> group = MakeGroup(Sym(20), {volume, free}, {disk});
  // Shares symbol 20 with group but has no spaces, and stands after it in the computer's list, so
  // a test can tell which of the two a lookup picked.
  shared_ptr<Zoapi::DiskGroup> twin = MakeGroup(Sym(20), {}, {});
  shared_ptr<Zoapi::LocalComputer> local = MakeLocal(Sym(40), {disk}, {group, twin});
  shared_ptr<View> view{new View(0, Zoapi::StoredCommandList())};

  Shown() { view->SetLocalComputer(local); }
};

TEST(ViewRefresher, ObjectsFoundAgainTakeTheNewContent) {
  Shown shown;
  View& view = *shown.view;

  const auto volume = As<Zoapi::MbrVolume>(MakeSpace(Kind::MbrVolume, Sym(10), {Piece(Sym(1), 63, 500)}));
  // Comparing pointers checks identity: the answer must be the object the view already held, not
  // an equal one. The sizes then show the exchange in both directions, 100 to 500 in the old
  // object and 500 to 100 in the new one.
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
  // The new group was made without spaces, so the old one must now enumerate nothing, while the
  // new one holds the volume and the free space.
  EXPECT_FALSE(shown.group->GetDiskSpaces().IsValid());
  EXPECT_TRUE(group->GetDiskSpaces().IsValid());

  // The local computer is the view's own, whatever its symbol.
  const auto local = MakeLocal(Sym(41), {}, {});
  // This step has to stay last. The new computer has no disks or groups, so once the view's
  // computer takes over its content, lookups by symbol would no longer find the objects used
  // above.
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
  // The pieces here are 7 sectors long against 100 in the view, so an exchange made by mistake
  // would show in the size checks of the loop.
  const Case cases[] = {
      {"a volume of another scheme", MakeSpace(Kind::GptVolume, Sym(10), {Piece(Sym(1), 63, 7)})},
      {"a free space where a volume was", MakeSpace(Kind::MbrFree, Sym(10), {Piece(Sym(1), 63, 7)})},
      {"a volume where a free space was", MakeSpace(Kind::MbrVolume, Sym(11), {Piece(Sym(1), 63, 7)})},
      {"a symbol the view does not have", MakeSpace(Kind::MbrVolume, Sym(12), {Piece(Sym(1), 63, 7)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shared_ptr<Zoapi::DiskSpace> answer;
    // ReuseObject is called with a pointer of the concrete class, so the class is found out first.
    // Just one of the three casts succeeds for a case; if none did, answer would stay null and the
    // comparison below would fail.
    if (const auto gpt = As<Zoapi::GptVolume>(c.fresh)) answer = ReuseObject(view, gpt);
    if (const auto mbr = As<Zoapi::MbrVolume>(c.fresh)) answer = ReuseObject(view, mbr);
    if (const auto free = As<Zoapi::MbrFreeSpace>(c.fresh)) answer = ReuseObject(view, free);
    EXPECT_EQ(answer, c.fresh);
    // Getting the fresh object back is not enough: the view's own objects must also have kept
    // their content.
    EXPECT_EQ(shown.volume->GetSize(), 100u);
    EXPECT_EQ(shown.free->GetSize(), 100u);
  }
  // Symbol 1 belongs to a fixed disk in the view, so here the symbol matches and the class does
  // not.
  const auto missing = MakeMissing(Sym(1));
  EXPECT_EQ(ReuseObject(view, missing), missing);
  EXPECT_EQ(shown.disk->GetSize(), 10000u);
  const auto group = MakeGroup(Sym(21), {}, {});
  EXPECT_EQ(ReuseObject(view, group), group);

  // This view never gets a local computer. There is nothing to reuse, so the fresh computer comes
  // back even though the other view's computer has the same symbol, 40.
  const shared_ptr<View> empty(new View(0, Zoapi::StoredCommandList()));
  const auto local = MakeLocal(Sym(40), {}, {});
  EXPECT_EQ(ReuseObject(*empty, local), local);
}

TEST(ViewRefresher, AnswersTheBoundViewAndMakesNoRaidDevice) {
  Shown shown;
  Zoapi::ViewRefresher refresher(shown.view);
  // Taken before CreateView, so that the check after it would notice a changed id.
  const Symbol id = shown.view->GetId();
  // The arguments are not taken over: the bound view is returned with its old id, and IsReal stays
  // false.
  EXPECT_EQ(refresher.CreateView(1, Zoapi::StoredCommandList()), shown.view);
  EXPECT_EQ(shown.view->GetId(), id);
  EXPECT_FALSE(shown.view->IsReal());
  EXPECT_FALSE(refresher.CreateRaidDevice(Sym(3)));

  // Each slot makes the new object first and then reuses the old one.
  const auto disk = refresher.CreateFixedDisk(Sym(1), {}, DiskBag(4000), {Zoapi::SchemeNames::kMbr});
  EXPECT_EQ(disk, shown.disk);
  EXPECT_EQ(shown.disk->GetSize(), 4000u);
  // The parameters are copied from the group in the view, while the symbol is again the one two
  // groups share, so the first of them is expected.
  const auto group = refresher.CreateDiskGroup(
      Sym(20), {}, {}, boost::make_shared<Zoapi::PS::GroupParamsBase>(shown.group->GetParams()));
  EXPECT_EQ(group, shown.group);
  const auto fresh = refresher.CreateMbrFreeSpace(Sym(77), {Piece(Sym(1), 10, 5)});
  EXPECT_NE(fresh, As<Zoapi::MbrFreeSpace>(shown.free));
  // Symbol 9 is not the computer's 40, yet the view's computer is answered. It comes after the
  // other calls because it is given empty lists.
  EXPECT_EQ(refresher.CreateLocalComputer(Sym(9), {}, {}, {}), shown.local);
}

// One index taken before a build answers each object what the lookups by
// symbol over the view answer: the first of the symbol in view order, of
// the exact class, else the fresh object; over two computers that share
// symbols, a symbol a volume and a free space share, and symbols the view
// does not have.
TEST(ViewRefresher, TheIndexFindsWhatTheLookupsBySymbolFind) {
  const auto disk = MakeFixed(Sym(1), DiskBag(10000));
  // Kept in an array so that the two groups below can share them out. Symbol 10 is a volume in the
  // first group and a free space in the second.
  const shared_ptr<Zoapi::DiskSpace> localSpaces[] = {
      MakeSpace(Kind::MbrVolume, Sym(10), {Piece(Sym(1), 63, 100)}),
      MakeSpace(Kind::MbrFree, Sym(11), {Piece(Sym(1), 200, 100)}),
      MakeSpace(Kind::MbrVolume, Sym(13), {Piece(Sym(1), 300, 100)}),
      MakeSpace(Kind::MbrFree, Sym(10), {Piece(Sym(1), 400, 100)}),
      MakeSpace(Kind::GptVolume, Sym(14), {Piece(Sym(1), 500, 100)}),
  };
  const auto local = MakeLocal(
      Sym(40), {disk},
      {MakeGroup(Sym(20), {localSpaces[0], localSpaces[1], localSpaces[2]}, {disk}),
       MakeGroup(Sym(21), {localSpaces[3], localSpaces[4]}, {disk})});
  // Repeats symbol 1 on the second computer. The local disk comes first in the view, so it is the
  // one to be found.
  const auto twinDisk = MakeFixed(Sym(1), DiskBag(20000));
  const auto otherDisk = MakeFixed(Sym(2), DiskBag(30000));
  const shared_ptr<Zoapi::ForeignComputer> foreign(new Zoapi::ForeignComputer(
      Sym(41), {twinDisk, otherDisk},
      {MakeGroup(Sym(20), {}, {}),
       MakeGroup(Sym(22),
                 {MakeSpace(Kind::MbrVolume, Sym(13), {Piece(Sym(2), 63, 7)}),
                  MakeSpace(Kind::MbrVolume, Sym(15), {Piece(Sym(2), 70, 7)})},
                 {otherDisk})},
      {}));
  LinkComputer(foreign);
  const shared_ptr<View> view(new View(0, Zoapi::StoredCommandList()));
  view->SetLocalComputer(local);
  view->SetForeignComputers({foreign});

  // Pointers to void let spaces, disks and groups stand in one list; only their addresses are
  // compared.
  struct Case {
    shared_ptr<void> fresh;
    shared_ptr<void> expected;
    std::function<shared_ptr<void>(const Zoapi::ViewObjectIndex&)> reuse;
  };
  std::vector<Case> cases;
  // The lookups by symbol, all asked before any object is exchanged.
  const auto viewAnswer = [](auto find, const auto& fresh) -> shared_ptr<void> {
    // A lookup that throws counts as not found, and the fresh object is then the expected answer.
    try {
      // Casting to the fresh object's own pointer type before the conversion to void makes the
      // addresses comparable.
      const auto found = boost::dynamic_pointer_cast<typename std::decay_t<decltype(fresh)>::element_type>(find());
      // The cast alone would also accept a derived class; comparing typeid demands the exact one.
      if (found && typeid(*found) == typeid(*fresh)) return found;
    } catch (const Zoapi::Error&) {
    }
    return fresh;
  };
  // Volumes and free spaces have separate lookups, so for symbol 10 each kind finds its own
  // object. The expected answer is worked out at once, while the reuse is stored as a function and
  // run later; it captures fresh by value because it outlives this call.
  const auto addSpace = [&](auto fresh) {
    const bool volume = boost::dynamic_pointer_cast<Zoapi::Volume>(fresh) != nullptr;
    const Symbol symbol = fresh->GetSymbol();
    cases.push_back({fresh,
                     volume ? viewAnswer([&] { return Zoapi::FindNonConstVolume(*view, symbol); }, fresh)
                            : viewAnswer([&] { return Zoapi::FindNonConstFreeSpace(*view, symbol); }, fresh),
                     [fresh](const Zoapi::ViewObjectIndex& index) { return ReuseObject(index, fresh); }});
  };
  // Six of these 24 cases are found: the MBR volumes 10, 13 and 15, the GPT volume 14 and the MBR
  // free spaces 10 and 11. Symbol 12 is in the view under no class.
  for (int number : {10, 11, 12, 13, 14, 15}) {
    const Zoapi::DeviceSpaceList pieces{Piece(Sym(1), 63, 9)};
    addSpace(As<Zoapi::MbrVolume>(MakeSpace(Kind::MbrVolume, Sym(number), pieces)));
    addSpace(As<Zoapi::GptVolume>(MakeSpace(Kind::GptVolume, Sym(number), pieces)));
    addSpace(As<Zoapi::MbrFreeSpace>(MakeSpace(Kind::MbrFree, Sym(number), pieces)));
    addSpace(As<Zoapi::GptFreeSpace>(MakeSpace(Kind::GptFree, Sym(number), pieces)));
  }
  const auto addDisk = [&](auto fresh) {
    const Symbol symbol = fresh->GetSymbol();
    cases.push_back({fresh, viewAnswer([&] { return Zoapi::FindNonConstDisk(*view, symbol); }, fresh),
                     [fresh](const Zoapi::ViewObjectIndex& index) { return ReuseObject(index, fresh); }});
  };
  // Fixed disks 1 and 2 are found; the missing disks and symbol 3 are not.
  for (int number : {1, 2, 3}) {
    addDisk(MakeFixed(Sym(number), DiskBag(5)));
    addDisk(MakeMissing(Sym(number)));
  }
  for (int number : {20, 21, 22, 23}) {
    const auto fresh = MakeGroup(Sym(number), {}, {});
    shared_ptr<void> expected = fresh;
    // Stopping at the first match matters for symbol 20, which a group on each computer has.
    // Symbol 23 matches none, so expected remains the fresh group.
    for (auto groups = view->EnumerateDiskGroups(); groups.IsValid(); groups.Next())
      if (groups.Current()->GetSymbol() == fresh->GetSymbol()) {
        expected = groups.Current();
        break;
      }
    cases.push_back({fresh, expected,
                     [fresh](const Zoapi::ViewObjectIndex& index) { return ReuseObject(index, fresh); }});
  }

  size_t found = 0;
  // Built once, after the expected answers are known and before the first exchange. It then serves
  // all the cases, although each object found again has its content exchanged along the way.
  const Zoapi::ViewObjectIndex index(*view);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].reuse(index), cases[i].expected) << "case " << i;
    if (cases[i].expected != cases[i].fresh) ++found;
  }
  // Both sides of the table: objects found again and objects not found.
  EXPECT_EQ(found, 11u);
}

// The index's table against a map that keeps the first of each symbol, on
// families of symbols that differ in one field only and on random ones,
// with repeated symbols and symbols never added.
TEST(ViewObjectIndexTable, FindsTheFirstObjectOfEachSymbolAndNothingForOthers) {
  using Maker = std::function<Symbol(uint32_t)>;
  // Writes the number with its lowest byte last: 300, which is 0x12C, puts 0x2C in data4[7] and
  // 0x01 in data4[6].
  const auto withTail = [](uint32_t n) {
    Common::Guid guid;
    for (size_t i = 0; i < 4; ++i) guid.data4[7 - i] = static_cast<uint8_t>(n >> (8 * i));
    return Symbol(guid);
  };
  // The numbers used here stay below 3500, so they fit in data2 and the part put into data3 is 0.
  const auto withMiddle = [](uint32_t n) {
    Common::Guid guid;
    guid.data2 = static_cast<uint16_t>(n);
    guid.data3 = static_cast<uint16_t>(n >> 16);
    return Symbol(guid);
  };
  // Seeding with the number makes the symbol repeatable: the same n must give the same symbol when
  // an object is made and when it is looked up.
  const auto random = [](uint32_t n) {
    std::mt19937 draw(n);
    Common::Guid guid;
    guid.data1 = draw();
    guid.data2 = static_cast<uint16_t>(draw());
    guid.data3 = static_cast<uint16_t>(draw());
    for (uint8_t& byte : guid.data4) byte = static_cast<uint8_t>(draw());
    return Symbol(guid);
  };
  const std::vector<std::pair<const char*, Maker>> families{
      {"first word", [](uint32_t n) { return Sym(n); }}, {"last bytes", withTail}, {"middle words", withMiddle},
      {"random", random}};
  for (const auto& family : families) {
    // Covers an empty fill, a single object, the sizes around 8 and a large table. With 7, the
    // repeats are 0, 3 and 6, giving 10 objects under 7 symbols.
    for (uint32_t count : {0u, 1u, 7u, 8u, 9u, 3000u}) {
      std::vector<shared_ptr<Zoapi::DiskGroup>> objects;
      for (uint32_t n = 0; n < count; ++n) objects.push_back(MakeGroup(family.second(n), {}, {}));
      // Every third symbol again, later: the earlier object stays the one found.
      for (uint32_t n = 0; n < count; n += 3) objects.push_back(MakeGroup(family.second(n), {}, {}));
      std::map<Symbol, shared_ptr<Zoapi::DiskGroup>> expected;
      // emplace leaves an existing key alone, so the map keeps the earliest object of a repeated
      // symbol, which is the rule the table is held to.
      for (const auto& object : objects) expected.emplace(object->GetSymbol(), object);

      Zoapi::ViewObjectIndex::Table<Zoapi::DiskGroup> table;
      table.Fill(objects);
      size_t wrong = 0;
      // Mismatches are summed rather than checked one by one, so a broken table gives one message
      // per family and size instead of thousands.
      for (const auto& entry : expected) wrong += table.Find(entry.first) != entry.second ? 1 : 0;
      // These 500 numbers start just past the last one added, so Find must answer null for them.
      for (uint32_t n = count; n < count + 500; ++n) wrong += table.Find(family.second(n)) ? 1 : 0;
      EXPECT_EQ(wrong, 0u) << family.first << ", " << count << " objects";
    }
  }
  // A table that was never filled must also answer null, which is a different state from one
  // filled with an empty list.
  EXPECT_FALSE(Zoapi::ViewObjectIndex::Table<Zoapi::DiskGroup>().Find(Sym(1)));
}

}  // namespace
