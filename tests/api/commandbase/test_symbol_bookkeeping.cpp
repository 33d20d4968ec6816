// Symbols of what an operation made, replaced, copied or opened, and the
// records in the command's bag that let a replay give the same symbols.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "api/commandbase/parameter_types.h"
#include "api/commandbase/symbol_bookkeeping.h"
#include "api/commands/command_data_holder.h"
#include "api/commands/macro.h"
#include "engine/core/object_visitor.h"
#include "tests/support/command_execution.h"

namespace {

using ExecutionTests::CodeOf;
using ExecutionTests::NewHandle;
using Fdisk::NamedVars::VarContainer;

class PlainObject : public Fdisk::Object {
 public:
  explicit PlainObject(const std::string& id) : id_(id), handle_(NewHandle()) {}
  Fdisk::ObjectHandle GetHandle() const override { return handle_; }
  Fdisk::PersistentID GetPersistentID() const override { return id_; }
  void Accept(Fdisk::ObjectVisitor&) override {}
  void Accept(Fdisk::ObjectConstVisitor&) const override {}

 private:
  std::string id_;
  Fdisk::ObjectHandle handle_;
};

Fdisk::WiseObject<Fdisk::Object> Obj(const std::string& id = "x") {
  return Fdisk::WiseObject<Fdisk::Object>(new PlainObject(id));
}

class Modifying : public ExecutionTests::ScriptedOperation, public virtual Fdisk::Operations::ModifyOperation {
 public:
  std::list<Fdisk::ObjectHandle> created;
  Fdisk::Operations::ObjectMap replaced, copied;
  std::list<Fdisk::ObjectHandle> GetNewHandlesOrder() override { return created; }
  Fdisk::Operations::ObjectMap GetReplacedObjects() override { return replaced; }
  Fdisk::Operations::ObjectMap GetCopiedObjects() override { return copied; }
};

class Opening : public ExecutionTests::ScriptedOperation, public virtual Fdisk::Operations::OpenOperation {
 public:
  std::list<Fdisk::WiseObject<Fdisk::Object>> opened;
  std::list<Fdisk::WiseObject<Fdisk::Object>> GetOpenedObjects() const override { return opened; }
};

TEST(SymbolBookkeeping, ReplacedAndCopiedObjectsKeepTheirSymbolsAcrossAReplay) {
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  auto old = Obj(), replacement = Obj(), source = Obj(), copy = Obj();
  const Zoapi::Symbol oldSymbol = mapping.GetOrCreateSymbol(old->GetHandle());
  const Zoapi::Symbol sourceSymbol = mapping.GetOrCreateSymbol(source->GetHandle());
  Modifying operation;
  operation.replaced = {{old, replacement}};
  operation.copied = {{source, copy}};
  VarContainer bag;
  Zoapi::AssignResultSymbols(mapping, bag, operation);
  EXPECT_EQ(mapping.FindSymbol(replacement->GetHandle()), oldSymbol);
  EXPECT_TRUE(mapping.FindSymbol(old->GetHandle()).IsNull());
  const Zoapi::Symbol copySymbol = mapping.FindSymbol(copy->GetHandle());
  EXPECT_FALSE(copySymbol.IsNull());
  EXPECT_EQ(bag.Get(Zoapi::VmTagCopiedSymbolsMap), (Zoapi::SymbolMap{{sourceSymbol, copySymbol}}));
  EXPECT_TRUE(bag.Get(Zoapi::VmTagNewOrderedSymbolList).empty());

  // The replay: the same source symbol on a fresh mapping, a new copy.
  Zoapi::SymbolMapping fresh = ExecutionTests::NewMapping();
  auto source2 = Obj(), copy2 = Obj(), unrecorded = Obj(), unrecordedCopy = Obj();
  fresh.SetSymbol(source2->GetHandle(), sourceSymbol);
  fresh.GetOrCreateSymbol(unrecorded->GetHandle());
  Modifying replay;
  replay.copied = {{source2, copy2}, {unrecorded, unrecordedCopy}};
  Zoapi::AssignResultSymbols(fresh, bag, replay);
  EXPECT_EQ(fresh.FindSymbol(copy2->GetHandle()), copySymbol);
  EXPECT_FALSE(fresh.FindSymbol(unrecordedCopy->GetHandle()).IsNull());
  EXPECT_EQ(bag.Get(Zoapi::VmTagCopiedSymbolsMap).size(), 2u);

  // A replaced object without a symbol.
  Modifying lost;
  lost.replaced = {{Obj(), Obj()}};
  EXPECT_EQ(CodeOf([&] { Zoapi::AssignResultSymbols(fresh, bag, lost); }), 0x360258u);
}

TEST(SymbolBookkeeping, WithoutARecordACopiedObjectOfAnUnknownSourceIsRecordedUnderTheNullSymbol) {
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  auto source = Obj(), copy = Obj();
  Modifying operation;
  operation.copied = {{source, copy}};
  VarContainer bag;
  Zoapi::AssignResultSymbols(mapping, bag, operation);
  EXPECT_EQ(bag.Get(Zoapi::VmTagCopiedSymbolsMap).begin()->first, Zoapi::Symbol::Null);
}

TEST(SymbolBookkeeping, AReadOnlyRecordKeepsTheFirstRun) {
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  VarContainer bag;
  bag.Set(Fdisk::NamedVars::VarKey<Zoapi::SymbolList>(Zoapi::VmTagNewOrderedSymbolList.name,
                                                     Fdisk::NamedVars::kReadOnly),
          Zoapi::SymbolList{});
  Modifying none;
  Zoapi::AssignResultSymbols(mapping, bag, none);
  EXPECT_TRUE(bag.Get(Zoapi::VmTagNewOrderedSymbolList).empty());
  Modifying two;
  two.created = {NewHandle(), NewHandle()};
  EXPECT_EQ(CodeOf([&] { Zoapi::AssignResultSymbols(mapping, bag, two); }), 0x360069u);
  EXPECT_TRUE(mapping.GetSymbols().empty());
}

TEST(SymbolBookkeeping, OpenedObjectsGetTheirRecordedSymbols) {
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  auto computer = Obj("computer");
  Opening first;
  first.opened = {computer};
  VarContainer bag;
  Zoapi::AssignOpenedObjectSymbols(mapping, bag, first);
  const Zoapi::Symbol computerSymbol = mapping.FindSymbol(computer->GetHandle());
  EXPECT_EQ(bag.Get(Zoapi::VmTagPersistentIDToSymbolMap),
            (Zoapi::PersistentIdSymbolMap{{"computer", computerSymbol}}));

  Zoapi::SymbolMapping fresh = ExecutionTests::NewMapping();
  auto again = Obj("computer"), archive = Obj("archive");
  Opening replay;
  replay.opened = {again, archive};
  Zoapi::AssignOpenedObjectSymbols(fresh, bag, replay);
  EXPECT_EQ(fresh.FindSymbol(again->GetHandle()), computerSymbol);
  const Zoapi::Symbol archiveSymbol = fresh.FindSymbol(archive->GetHandle());
  EXPECT_FALSE(archiveSymbol.IsNull());
  EXPECT_EQ(bag.Get(Zoapi::VmTagPersistentIDToSymbolMap),
            (Zoapi::PersistentIdSymbolMap{{"computer", computerSymbol}, {"archive", archiveSymbol}}));
}

// Symbols given to opened objects leave their identifier table open only
// under a hold, and only until the next command starts or the hold ends.
TEST(SymbolBookkeeping, AHoldKeepsTheOpenedObjectsTableUntilTheNextCommand) {
  Opening operation;
  operation.opened = {Obj("a"), Obj("b")};
  const auto assign = [&operation] {
    Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
    VarContainer bag;
    Zoapi::AssignOpenedObjectSymbols(mapping, bag, operation);
  };
  assign();
  EXPECT_FALSE(Zoapi::OpenedIdTableHold::KeepsBatch()) << "kept without a hold";
  {
    const Zoapi::OpenedIdTableHold outer;
    assign();
    EXPECT_TRUE(Zoapi::OpenedIdTableHold::KeepsBatch());
    {
      const Zoapi::OpenedIdTableHold inner;
      EXPECT_TRUE(Zoapi::OpenedIdTableHold::KeepsBatch()) << "an inner hold hides the outer one's batch";
      assign();
      // Any command starting, here one with nothing to run, releases both.
      Zoapi::Commands::Macro(VarContainer()).Execute(Zoapi::ProviderPtr());
      EXPECT_FALSE(Zoapi::OpenedIdTableHold::KeepsBatch());
      assign();
      EXPECT_TRUE(Zoapi::OpenedIdTableHold::KeepsBatch());
    }
    EXPECT_FALSE(Zoapi::OpenedIdTableHold::KeepsBatch()) << "the inner hold's end left its batch open";
    assign();
    EXPECT_TRUE(Zoapi::OpenedIdTableHold::KeepsBatch());
  }
  EXPECT_FALSE(Zoapi::OpenedIdTableHold::KeepsBatch());
}

// Symbols counted out one by one, so two mappings fed the same requests give
// the same symbols.
class CountingGenerator : public Zoapi::SymbolGenerator {
 public:
  Zoapi::Symbol Generate() override {
    uint8_t bytes[16] = {};
    ++count_;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(count_ >> (8 * i));
    bytes[15] = 1;
    return Zoapi::Symbol(Common::Guid::FromBytes(bytes));
  }

 private:
  uint64_t count_ = 0;
};

Zoapi::SymbolMapping CountingMapping() { return Zoapi::SymbolMapping(boost::make_shared<CountingGenerator>()); }

// The rule opened objects were bound by before ids were asked once each:
// recorded ones first in the list's order, then new symbols in the list's
// order, then the record over the list again, a later object of an id
// overwriting an earlier one.
void AssignOpenedByOldRule(Zoapi::SymbolMapping& mapping, VarContainer& parameters,
                           const std::list<Fdisk::WiseObject<Fdisk::Object>>& opened) {
  std::list<Fdisk::WiseObject<Fdisk::Object>> remaining;
  if (parameters.Has(Zoapi::VmTagPersistentIDToSymbolMap.name)) {
    const Zoapi::PersistentIdSymbolMap recorded = parameters.Get(Zoapi::VmTagPersistentIDToSymbolMap);
    for (const auto& object : opened) {
      const auto known = recorded.find(object->GetPersistentID());
      if (known != recorded.end())
        mapping.SetSymbol(object->GetHandle(), known->second);
      else
        remaining.push_back(object);
    }
  } else {
    remaining = opened;
  }
  for (const auto& object : remaining) mapping.GetOrCreateSymbol(object->GetHandle());
  Zoapi::PersistentIdSymbolMap record;
  for (const auto& object : opened) record[object->GetPersistentID()] = mapping.FindSymbol(object->GetHandle());
  (void)parameters.Set(Zoapi::VmTagPersistentIDToSymbolMap, record);
}

// Seeded lists of opened objects, ids from a small pool so that several
// objects share one, some empty or sharing a long prefix; half the runs carry
// a record naming some of the ids (and ids nobody opened). Both rules must
// give every object the same symbol, throw the same, and leave the same record.
TEST(SymbolBookkeeping, OpenedObjectsAreBoundAsTheListByListRuleBindsThem) {
  std::mt19937 random(20261231);
  const std::vector<std::string> pool = {"", "a", "b", "ab", "computer", std::string(300, 'p') + "1",
                                         std::string(300, 'p') + "2", "\xff", std::string("nul\0in", 6)};
  for (int run = 0; run < 300; ++run) {
    std::vector<std::string> ids;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) ids.push_back(random() % 3 ? pool[random() % pool.size()] : "o" + std::to_string(random() % 60));
    Opening operation;
    for (const std::string& id : ids) operation.opened.push_back(Obj(id));
    // Now and then one object listed twice.
    if (!operation.opened.empty() && random() % 4 == 0) operation.opened.push_back(operation.opened.front());

    VarContainer oldBag, newBag;
    if (random() % 2) {
      Zoapi::PersistentIdSymbolMap recorded;
      Zoapi::SymbolMapping source = CountingMapping();
      for (int i = 0; i < 12; ++i) {
        const std::string id = random() % 2 ? pool[random() % pool.size()] : "o" + std::to_string(random() % 60);
        recorded[id] = source.GetOrCreateSymbol(ExecutionTests::NewHandle());
      }
      // A record may name one symbol twice: the second binding is refused.
      if (random() % 5 == 0 && recorded.size() > 1) recorded.rbegin()->second = recorded.begin()->second;
      (void)oldBag.Set(Zoapi::VmTagPersistentIDToSymbolMap, recorded);
      (void)newBag.Set(Zoapi::VmTagPersistentIDToSymbolMap, recorded);
    }
    Zoapi::SymbolMapping oldMapping = CountingMapping(), newMapping = CountingMapping();
    const uint32_t oldCode = CodeOf([&] { AssignOpenedByOldRule(oldMapping, oldBag, operation.opened); });
    const uint32_t newCode = CodeOf([&] { Zoapi::AssignOpenedObjectSymbols(newMapping, newBag, operation); });
    ASSERT_EQ(newCode, oldCode) << "run " << run;
    for (const auto& object : operation.opened)
      ASSERT_EQ(newMapping.FindSymbol(object->GetHandle()), oldMapping.FindSymbol(object->GetHandle()))
          << "run " << run << " id " << object->GetPersistentID();
    ASSERT_EQ(newMapping.GetSymbols(), oldMapping.GetSymbols()) << "run " << run;
    ASSERT_EQ(newBag.Has(Zoapi::VmTagPersistentIDToSymbolMap.name), oldBag.Has(Zoapi::VmTagPersistentIDToSymbolMap.name));
    if (oldBag.Has(Zoapi::VmTagPersistentIDToSymbolMap.name)) {
      ASSERT_EQ(newBag.Get(Zoapi::VmTagPersistentIDToSymbolMap), oldBag.Get(Zoapi::VmTagPersistentIDToSymbolMap))
          << "run " << run;
    }
  }
}

}  // namespace
