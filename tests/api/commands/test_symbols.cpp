// Symbols and the symbol table of a view.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "api/commands/symbol.h"
#include "api/view/api_error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/id_object.h"

namespace {

using Zoapi::Symbol;

// Checks the two-way table between object handles and GUID symbols, and the symbols themselves.
// Scripted or counting generators stand in for the random one, so each draw is known and a test
// can name the exact symbol it expects. The mapping tests bind, replace and copy in a fixed order,
// and later expectations rest on the bindings and refusals of earlier lines. The last test runs a
// long chain of copied mappings beside plain maps that get the same changes, and compares the two.
Symbol Sym(uint32_t data1, uint8_t last = 0) {
  Common::Guid guid;
  guid.data1 = data1;
  // The last byte is the one compared last, so it orders symbols only when data1 is equal.
  guid.data4[7] = last;
  return Symbol(guid);
}

// Each call asks for a new internal ID, so the tests can count on handles that differ from one
// another.
Fdisk::ObjectHandle NewHandle() { return Fdisk::Registry::Instance()->GetHandle(Fdisk::NewInternalID()); }

// Hands out the symbols it was given, then null ones.
class ScriptedGenerator : public Zoapi::SymbolGenerator {
 public:
  explicit ScriptedGenerator(std::deque<Symbol> script) : script_(std::move(script)) {}
  Symbol Generate() override {
    // Counted before the script is looked at, so null draws count as well.
    ++calls;
    if (script_.empty()) return Symbol::Null;
    const Symbol next = script_.front();
    script_.pop_front();
    return next;
  }
  int calls = 0;

 private:
  std::deque<Symbol> script_;
};

// Returns the code of the Zoapi::Error that the call throws, or 0 when it returns normally. Other
// exceptions pass through and fail the test.
uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Zoapi::Error& error) {
    return error.Code();
  }
  return 0;
}

TEST(Symbol, RandomSymbolsAreVersionFourAndOrderedByTheirFields) {
  Zoapi::RandomSymbolGenerator generator;
  std::set<Symbol> seen;
  for (int i = 0; i < 64; ++i) {
    const Symbol symbol = generator.Generate();
    // The top four bits of data3 hold the GUID version, and the top two bits of data4[0] hold the
    // variant, binary 10.
    EXPECT_EQ(symbol.data3 & 0xF000, 0x4000);
    EXPECT_EQ(symbol.data4[0] & 0xC0, 0x80);
    // Index 14 is the first digit of the third group: 8 digits, a dash, 4 digits and a dash come
    // before it. This also pins the text to a form without braces.
    EXPECT_EQ(symbol.ToText()[14], '4');
    EXPECT_EQ(Symbol::FromText(symbol.ToText()), symbol);
    seen.insert(symbol);
  }
  EXPECT_EQ(seen.size(), 64u);
  // data1 outweighs the last byte: (1, 0xFF) sorts before (2, 0).
  EXPECT_LT(Sym(1, 0xFF), Sym(2, 0));
  EXPECT_LT(Sym(1, 1), Sym(1, 2));
  // The order must be strict, or std::set could not recognise equal symbols.
  EXPECT_FALSE(Sym(1) < Sym(1));
  EXPECT_TRUE(Symbol().IsNull());
  // Text that does not parse gives the null symbol, not an exception.
  EXPECT_EQ(Symbol::FromText("not a guid"), Symbol::Null);
}

TEST(SymbolMapping, LookupsAndBindings) {
  boost::shared_ptr<ScriptedGenerator> generator(new ScriptedGenerator({Sym(1), Sym(2)}));
  Zoapi::SymbolMapping mapping(generator);
  const Fdisk::ObjectHandle a = NewHandle();
  const Fdisk::ObjectHandle b = NewHandle();
  const Fdisk::ObjectHandle c = NewHandle();
  EXPECT_EQ(mapping.FindSymbol(a), Symbol::Null);
  EXPECT_FALSE(mapping.FindObject(Sym(1)).IsValid());
  EXPECT_FALSE(mapping.FindObject(Symbol::Null).IsValid());

  EXPECT_EQ(mapping.GetOrCreateSymbol(a), Sym(1));
  EXPECT_EQ(mapping.GetOrCreateSymbol(a), Sym(1));
  // The second request was answered from the map, so the script still holds Sym(2) for the copy
  // below.
  EXPECT_EQ(generator->calls, 1);
  EXPECT_EQ(mapping.FindObject(Sym(1)), a);

  EXPECT_EQ(mapping.SetSymbol(b, Sym(9)), Sym(9));
  EXPECT_EQ(mapping.SetSymbol(b, Sym(9)), Sym(9));
  // A handle keeps its first symbol (0x360259), and a symbol keeps its first handle (0x36025A).
  // Only the exact same pair may be set again.
  EXPECT_EQ(CodeOf([&] { mapping.SetSymbol(b, Sym(10)); }), 0x360259u);
  EXPECT_EQ(CodeOf([&] { mapping.SetSymbol(c, Sym(9)); }), 0x36025Au);
  EXPECT_EQ(mapping.FindSymbol(c), Symbol::Null);

  // Replacing a handle by itself is no error even when it is unbound: it gives the null symbol.
  EXPECT_EQ(mapping.ReplaceObject(a, a), Sym(1));
  EXPECT_EQ(mapping.ReplaceObject(c, c), Symbol::Null);
  // Both objections apply here, as c is unbound and a is already bound; the unbound old handle is
  // the one reported.
  EXPECT_EQ(CodeOf([&] { mapping.ReplaceObject(c, a); }), 0x360258u);
  EXPECT_EQ(mapping.ReplaceObject(a, c), Sym(1));
  EXPECT_EQ(mapping.FindObject(Sym(1)), c);
  EXPECT_EQ(mapping.FindSymbol(a), Symbol::Null);
  // The new handle already has a symbol: the old one stays unbound.
  EXPECT_EQ(CodeOf([&] { mapping.ReplaceObject(c, b); }), 0x360259u);
  EXPECT_EQ(mapping.FindSymbol(c), Symbol::Null);

  // A copy shares the generator and copies the maps.
  Zoapi::SymbolMapping copy(mapping);
  EXPECT_EQ(copy.FindObject(Sym(9)), b);
  EXPECT_EQ(copy.GetOrCreateSymbol(a), Sym(2));
  // The copy drew Sym(2) for a, and the original must not see that binding.
  EXPECT_EQ(mapping.FindSymbol(a), Symbol::Null);
}

TEST(SymbolMapping, EveryChangeOfTheMapsAndNoLookupGrowsTheChangeCount) {
  boost::shared_ptr<ScriptedGenerator> generator(new ScriptedGenerator({Sym(1), Sym(2), Sym(3)}));
  Zoapi::SymbolMapping mapping(generator);
  const Fdisk::ObjectHandle a = NewHandle();
  const Fdisk::ObjectHandle b = NewHandle();
  const Fdisk::ObjectHandle c = NewHandle();
  (void)mapping.GetOrCreateSymbol(a);
  (void)mapping.SetSymbol(b, Sym(9));
  struct Step {
    const char* name;
    std::function<void()> call;
    // Whether the call must grow the count; if not, the count must stay exactly as it was.
    bool changes;
  };
  // The steps share one mapping, so their order matters. c gets its symbol in the fourth step;
  // without it, the later replacement of c by b would be refused before any unbinding, and the
  // count would not grow.
  const Step steps[] = {
      {"find a symbol", [&] { (void)mapping.FindSymbol(a); }, false},
      {"find an object", [&] { (void)mapping.FindObject(Sym(9)); }, false},
      {"symbol of a bound handle", [&] { (void)mapping.GetOrCreateSymbol(a); }, false},
      {"symbol drawn for a new handle", [&] { (void)mapping.GetOrCreateSymbol(c); }, true},
      {"the same binding again", [&] { (void)mapping.SetSymbol(b, Sym(9)); }, false},
      {"a binding refused", [&] { (void)CodeOf([&] { mapping.SetSymbol(b, Sym(10)); }); }, false},
      {"a new binding", [&] { (void)mapping.SetSymbol(NewHandle(), Sym(11)); }, true},
      {"a handle replaced by itself", [&] { (void)mapping.ReplaceObject(a, a); }, false},
      {"an unknown handle refused", [&] { (void)CodeOf([&] { mapping.ReplaceObject(NewHandle(), a); }); }, false},
      {"a handle replaced", [&] { (void)mapping.ReplaceObject(a, NewHandle()); }, true},
      // The old handle loses its symbol before the new one is refused.
      {"a replacement refused after the unbinding", [&] { (void)CodeOf([&] { mapping.ReplaceObject(c, b); }); },
       true},
      {"an assignment of a copy", [&] { mapping = Zoapi::SymbolMapping(mapping); }, true},
      {"an assignment of itself", [&] {
         // Assigning through a reference reaches the same operator without the self-assignment
         // warning some compilers give.
         const Zoapi::SymbolMapping& same = mapping;
         mapping = same;
       }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t before = mapping.GetChangeCount();
    // The copy doubles as a snapshot of both maps from before the call.
    const Zoapi::SymbolMapping copy(mapping);
    EXPECT_EQ(copy.GetChangeCount(), before);
    step.call();
    if (step.changes)
      EXPECT_GT(mapping.GetChangeCount(), before);
    else
      EXPECT_EQ(mapping.GetChangeCount(), before);
    // What the count says about the maps.
    const bool same = copy.GetSymbols() == mapping.GetSymbols() && copy.GetObjects() == mapping.GetObjects();
    // This holds in one direction only: an equal count promises equal maps, but a grown count need
    // not mean a difference, as self-assignment shows.
    if (mapping.GetChangeCount() == before) EXPECT_TRUE(same);
  }
}

TEST(SymbolMapping, ADrawThatNamesALiveObjectIsDrawnAgain) {
  boost::shared_ptr<ScriptedGenerator> generator(
      new ScriptedGenerator({Sym(1), Sym(1), Symbol::Null, Sym(2)}));
  Zoapi::SymbolMapping mapping(generator);
  const Fdisk::ObjectHandle a = NewHandle();
  const Fdisk::ObjectHandle b = NewHandle();
  EXPECT_EQ(mapping.GetOrCreateSymbol(a), Sym(1));
  EXPECT_EQ(mapping.GetOrCreateSymbol(b), Sym(2));
  EXPECT_EQ(mapping.FindObject(Sym(1)), a);
  // One draw for a, then three for b: Sym(1) is taken, null is no symbol, and Sym(2) is accepted.
  // The script is now empty, so the next request meets only nulls.
  EXPECT_EQ(generator->calls, 4);
  // A generator that only repeats itself is reported, not looped on.
  EXPECT_EQ(CodeOf([&] { mapping.GetOrCreateSymbol(NewHandle()); }), 0x36025Au);
}


// Hands out symbols that never repeat.
class CountingGenerator : public Zoapi::SymbolGenerator {
 public:
  Symbol Generate() override { return Sym(next_++); }

 private:
  // Starts far above the symbols the copy test sets itself, 1 to 300 and from 5000 up, so a drawn
  // symbol cannot collide with a set one.
  uint32_t next_ = 100000;
};

// Mappings copied from one another as the stored commands copy theirs, each
// copy then changed, and now and then an older one changed or assigned
// after its copies were taken: every mapping holds what a plain pair of
// maps given the same calls holds, however long the run.
TEST(SymbolMapping, CopiesChangedOneAfterAnotherStayApart) {
  struct Plain {
    Zoapi::SymbolMapping::Symbols symbols;
    Zoapi::SymbolMapping::Objects objects;
  };
  const boost::shared_ptr<Zoapi::SymbolGenerator> generator(new CountingGenerator());
  std::vector<Zoapi::SymbolMapping> mappings;
  std::vector<Plain> plains;
  std::vector<Fdisk::ObjectHandle> handles;
  uint32_t seed = 7;
  const auto pick = [&](size_t count) {
    // A fixed seed and wrapping 32-bit arithmetic repeat the same run each time. The low bits of
    // such a generator have short periods, so the pick drops eight of them. The count must not be
    // zero.
    seed = seed * 1103515245u + 12345u;
    return static_cast<size_t>(seed >> 8) % count;
  };
  // Needs a map that is not empty. Every mapping descends from the first with its 300 bindings,
  // and no change leaves fewer than it found.
  const auto bound = [&](const Plain& plain) { return std::next(plain.symbols.begin(), pick(plain.symbols.size())); };

  // One first mapping and one for each of the 600 steps, so the vectors never reallocate during
  // the run.
  mappings.reserve(601);
  plains.reserve(601);
  mappings.emplace_back(generator);
  plains.emplace_back();
  for (uint32_t i = 0; i < 300; ++i) {
    handles.push_back(NewHandle());
    mappings[0].SetSymbol(handles.back(), Sym(i + 1));
    plains[0].symbols.emplace(handles.back(), Sym(i + 1));
    plains[0].objects.emplace(Sym(i + 1), handles.back());
  }

  struct Change {
    const char* name;
    std::function<void(Zoapi::SymbolMapping&, Plain&)> call;
  };
  uint32_t nextSymbol = 5000;
  const Change changes[] = {
      {"a symbol drawn", [&](Zoapi::SymbolMapping& mapping, Plain& plain) {
         handles.push_back(NewHandle());
         const Symbol symbol = mapping.GetOrCreateSymbol(handles.back());
         plain.symbols.emplace(handles.back(), symbol);
         plain.objects.emplace(symbol, handles.back());
       }},
      {"a symbol set", [&](Zoapi::SymbolMapping& mapping, Plain& plain) {
         handles.push_back(NewHandle());
         const Symbol symbol = Sym(nextSymbol++);
         mapping.SetSymbol(handles.back(), symbol);
         plain.symbols.emplace(handles.back(), symbol);
         plain.objects.emplace(symbol, handles.back());
       }},
      {"a handle replaced", [&](Zoapi::SymbolMapping& mapping, Plain& plain) {
         const auto old = bound(plain);
         // Copied out because the erase below invalidates the iterator.
         const Fdisk::ObjectHandle oldHandle = old->first;
         const Symbol symbol = old->second;
         handles.push_back(NewHandle());
         EXPECT_EQ(mapping.ReplaceObject(oldHandle, handles.back()), symbol);
         plain.symbols.erase(oldHandle);
         plain.symbols.emplace(handles.back(), symbol);
         // The symbol is already a key here, so emplace would leave the old handle in place.
         plain.objects[symbol] = handles.back();
       }},
      {"a bound symbol refused", [&](Zoapi::SymbolMapping& mapping, Plain& plain) {
         EXPECT_EQ(CodeOf([&] { mapping.SetSymbol(NewHandle(), bound(plain)->second); }), 0x36025Au);
       }},
      {"a replacement refused after the unbinding", [&](Zoapi::SymbolMapping& mapping, Plain& plain) {
         const auto target = bound(plain);
         const auto old = bound(plain);
         // Both picks may hit the same entry, and replacing a handle by itself is not refused.
         if (old == target) return;
         const Fdisk::ObjectHandle oldHandle = old->first;
         EXPECT_EQ(CodeOf([&] { mapping.ReplaceObject(oldHandle, target->first); }), 0x360259u);
         // Must come before the next erase, which invalidates the iterator this line reads.
         plain.objects.erase(old->second);
         plain.symbols.erase(old);
         // Bound again under a new symbol, over the undone binding.
         const Symbol symbol = Sym(nextSymbol++);
         mapping.SetSymbol(oldHandle, symbol);
         plain.symbols.emplace(oldHandle, symbol);
         plain.objects.emplace(symbol, oldHandle);
       }},
      {"a recent state assigned", [&](Zoapi::SymbolMapping& mapping, Plain& plain) {
         // Goes back 0 to 3 places from the newest mapping; 0 assigns the mapping to itself.
         const size_t earlier = mappings.size() - 1 - pick(std::min<size_t>(mappings.size(), 4));
         mapping = mappings[earlier];
         plain = plains[earlier];
       }},
  };

  for (int step = 0; step < 600; ++step) {
    // Each mapping is copied from the previous one, so the chain of copies grows with every step.
    mappings.push_back(mappings.back());
    plains.push_back(plains.back());
    const Change& change = changes[pick(sizeof(changes) / sizeof(changes[0]))];
    SCOPED_TRACE(std::string(change.name) + " at step " + std::to_string(step));
    change.call(mappings.back(), plains.back());
    // An older mapping changed after the later ones were copied from it.
    if (step % 7 == 3) {
      const size_t older = pick(mappings.size() - 1);
      // Picks the "a symbol set" entry by its index, so the order of the table matters. The newest
      // mapping is left out of the pick.
      changes[1].call(mappings[older], plains[older]);
    }
    // Only the newest mapping is checked at each step; the older ones are compared in full after
    // the run.
    ASSERT_EQ(mappings.back().GetSymbols(), plains.back().symbols);
  }
  for (size_t i = 0; i < mappings.size(); ++i) {
    SCOPED_TRACE("mapping " + std::to_string(i));
    const Zoapi::SymbolMapping& mapping = mappings[i];
    const Plain& plain = plains[i];
    ASSERT_EQ(mapping.GetSymbols(), plain.symbols);
    ASSERT_EQ(mapping.GetObjects(), plain.objects);
    // Holds the handles bound in any of the mappings, so a binding that leaked from one copy into
    // another shows up as a symbol where null is expected.
    for (const Fdisk::ObjectHandle& handle : handles) {
      const auto known = plain.symbols.find(handle);
      const Symbol symbol = mapping.FindSymbol(handle);
      ASSERT_EQ(symbol, known == plain.symbols.end() ? Symbol::Null : known->second);
      if (!symbol.IsNull()) ASSERT_EQ(mapping.FindObject(symbol), handle);
    }
    // The first mapping's symbols may since have moved to another handle or been dropped in later
    // copies. A dropped one must give a default handle, not the one it once named.
    for (const auto& entry : plains.front().objects) {
      const auto known = plain.objects.find(entry.first);
      ASSERT_EQ(mapping.FindObject(entry.first), known == plain.objects.end() ? Fdisk::ObjectHandle() : known->second);
    }
  }
}

}  // namespace
