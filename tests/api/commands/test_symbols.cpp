// Symbols and the symbol table of a view.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include "api/commands/symbol.h"
#include "api/view/api_error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/id_object.h"

namespace {

using Zoapi::Symbol;

Symbol Sym(uint32_t data1, uint8_t last = 0) {
  Common::Guid guid;
  guid.data1 = data1;
  guid.data4[7] = last;
  return Symbol(guid);
}

Fdisk::ObjectHandle NewHandle() { return Fdisk::Registry::Instance()->GetHandle(Fdisk::NewInternalID()); }

// Hands out the symbols it was given, then null ones.
class ScriptedGenerator : public Zoapi::SymbolGenerator {
 public:
  explicit ScriptedGenerator(std::deque<Symbol> script) : script_(std::move(script)) {}
  Symbol Generate() override {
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
    EXPECT_EQ(symbol.data3 & 0xF000, 0x4000);
    EXPECT_EQ(symbol.data4[0] & 0xC0, 0x80);
    EXPECT_EQ(symbol.ToText()[14], '4');
    EXPECT_EQ(Symbol::FromText(symbol.ToText()), symbol);
    seen.insert(symbol);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_LT(Sym(1, 0xFF), Sym(2, 0));
  EXPECT_LT(Sym(1, 1), Sym(1, 2));
  EXPECT_FALSE(Sym(1) < Sym(1));
  EXPECT_TRUE(Symbol().IsNull());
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
  EXPECT_EQ(generator->calls, 1);
  EXPECT_EQ(mapping.FindObject(Sym(1)), a);

  EXPECT_EQ(mapping.SetSymbol(b, Sym(9)), Sym(9));
  EXPECT_EQ(mapping.SetSymbol(b, Sym(9)), Sym(9));
  EXPECT_EQ(CodeOf([&] { mapping.SetSymbol(b, Sym(10)); }), 0x360259u);
  EXPECT_EQ(CodeOf([&] { mapping.SetSymbol(c, Sym(9)); }), 0x36025Au);
  EXPECT_EQ(mapping.FindSymbol(c), Symbol::Null);

  EXPECT_EQ(mapping.ReplaceObject(a, a), Sym(1));
  EXPECT_EQ(mapping.ReplaceObject(c, c), Symbol::Null);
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
    bool changes;
  };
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
         const Zoapi::SymbolMapping& same = mapping;
         mapping = same;
       }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t before = mapping.GetChangeCount();
    const Zoapi::SymbolMapping copy(mapping);
    EXPECT_EQ(copy.GetChangeCount(), before);
    step.call();
    if (step.changes)
      EXPECT_GT(mapping.GetChangeCount(), before);
    else
      EXPECT_EQ(mapping.GetChangeCount(), before);
    // What the count says about the maps.
    const bool same = copy.GetSymbols() == mapping.GetSymbols() && copy.GetObjects() == mapping.GetObjects();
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
  EXPECT_EQ(generator->calls, 4);
  // A generator that only repeats itself is reported, not looped on.
  EXPECT_EQ(CodeOf([&] { mapping.GetOrCreateSymbol(NewHandle()); }), 0x36025Au);
}

}  // namespace
