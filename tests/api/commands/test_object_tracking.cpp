// An object's lineage through a stored command list, most recent first,
// and the load step whose state still holds a volume's content.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/commands/commands.h"
#include "api/commands/object_tracking.h"
#include "api/view/api_error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/id_object.h"
#include "tests/api/model/model_fixture.h"
#include "tests/support/error_testing.h"

namespace {

using namespace ApiTest;
using TestSupport::CodeOf;
using Bag = Fdisk::NamedVars::VarContainer;
namespace C = Zoapi::Commands;
namespace OT = Zoapi::ObjectTracking;

// A split whose result is set as a real run would set it.
class RanSplit : public C::Split {
 public:
  // The command is never run in these tests, so the result is written straight into the base's
  // field; without it the split node would have no split-off symbol to report.
  RanSplit(const Bag& bag, Symbol result) : Split(bag) { result_ = result; }
};

Bag Loaded(std::initializer_list<uint32_t> symbols) {
  Zoapi::PersistentIdSymbolMap loaded;
  // Loaded({1, 2}) gives id1 to symbol 1 and id2 to symbol 2. A load belongs to a symbol's lineage
  // when the symbol is among these values.
  for (const uint32_t s : symbols) loaded["id" + std::to_string(s)] = Sym(s);
  Bag bag;
  (void)bag.Set(Zoapi::VmTagPersistentIDToSymbolMap, loaded);
  return bag;
}

// The bag is taken by value and returned changed, so calls can be nested: WithSource(OnPortion(1),
// 2) has portion 1 as the target and 2 in an inner bag as the source.
Bag WithSource(Bag bag, uint32_t source) {
  Bag inner;
  (void)inner.Set(Zoapi::VmTagPortionSymbol, Sym(source));
  (void)bag.Set(Fdisk::OperationKeys::Source, inner);
  return bag;
}

Bag OnPortion(uint32_t portion) {
  Bag bag;
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Sym(portion));
  return bag;
}

Bag Copied(uint32_t source, uint32_t copy) {
  // The copy is recorded twice, in the source-to-copy map and among the new symbols, so a lookup
  // has to choose between a copy and a creation.
  Bag bag = WithSource(Bag(), source);
  (void)bag.Set(Zoapi::VmTagCopiedSymbolsMap, Zoapi::SymbolMap{{Sym(source), Sym(copy)}});
  (void)bag.Set(Zoapi::VmTagNewOrderedSymbolList, Zoapi::SymbolList{Sym(copy)});
  return bag;
}

// A list of the given commands; each state's mapping names its step, so a
// node's state can be told apart.
Zoapi::StoredCommandList ListOf(const std::vector<boost::shared_ptr<Zoapi::CommandBase>>& commands) {
  auto state = [](uint32_t step) {
    // No generator is needed, because the one symbol is set by hand. Offsetting it by 1000 keeps
    // it apart from the small numbers the tests use for volumes.
    Zoapi::SymbolMapping mapping{boost::shared_ptr<Zoapi::SymbolGenerator>()};
    (void)mapping.SetSymbol(Fdisk::Registry::Instance()->GetHandle(Fdisk::NewInternalID()), Sym(1000 + step));
    return mapping;
  };
  // State 0 is the one before any command; the first command then gets state 1, the second state
  // 2, and so on.
  Zoapi::StoredCommandList list = Zoapi::MakeStoredCommandList(Fdisk::WiseObject<Fdisk::Stage>(), state(0));
  uint32_t step = 0;
  for (const auto& command : commands) Zoapi::StoreCommand(list, Fdisk::WiseObject<Fdisk::Stage>(), state(++step), command);
  return list;
}

template <class Command>
boost::shared_ptr<Zoapi::CommandBase> Make(const Bag& bag) {
  return boost::shared_ptr<Zoapi::CommandBase>(new Command(bag));
}

// The kind, symbol, origin and extra symbol of each node, and the step of
// its state.
struct Seen {
  // Symbols are reduced to plain numbers, so that an expected lineage can be written as a table,
  // with 0 standing for a null symbol.
  std::string kind;
  uint32_t symbol, origin, extra, step;
  bool operator==(const Seen& o) const {
    return kind == o.kind && symbol == o.symbol && origin == o.origin && extra == o.extra && step == o.step;
  }
};

// Lets gtest print a failed comparison readably, for instance Copy(7 <- 1, 1, @2).
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.kind << "(" << s.symbol << " <- " << s.origin << ", " << s.extra << ", @" << s.step << ")";
}

// Accept picks the overload for the node's real class, which is how its kind becomes known. Copy
// and Merge add their source and Split its result; for the others extra stays null.
class Namer : public OT::NodeVisitor {
 public:
  void Visit(const OT::LoadNode&) override { kind = "Load"; }
  void Visit(const OT::CreateNode&) override { kind = "Create"; }
  void Visit(const OT::CopyNode& n) override { kind = "Copy", extra = n.GetSourceSymbol(); }
  void Visit(const OT::MoveNode&) override { kind = "Move"; }
  void Visit(const OT::MergeNode& n) override { kind = "Merge", extra = n.GetSourceSymbol(); }
  void Visit(const OT::SplitNode& n) override { kind = "Split", extra = n.GetResultSymbol(); }
  void Visit(const OT::FormatNode&) override { kind = "Format"; }
  std::string kind;
  Symbol extra;
};

// Reads back the number that Sym put into the first GUID field; a null symbol gives 0.
uint32_t N(Symbol symbol) { return symbol.GetGuid().data1; }

std::vector<Seen> Walk(OrvCommon::Enumerator<OT::NodePtr> nodes) {
  std::vector<Seen> seen;
  for (; nodes.IsValid(); nodes.Next()) {
    const OT::NodePtr node = nodes.Current();
    Namer namer;
    node->Accept(namer);
    const OT::ModelState state = node->GetState();
    // ListOf gives each state's mapping a single entry, so the first is the marker: symbol 1003
    // less 1000 means step 3.
    seen.push_back({namer.kind, N(node->GetSymbol()), N(node->GetOriginSymbol()), N(namer.extra),
                    N(state.mapping.GetObjects().begin()->first) - 1000});
  }
  return seen;
}

std::vector<Seen> Walk(const Zoapi::StoredCommandList& list, uint32_t symbol) {
  return Walk(OT::EnumerateNodes(list, Sym(symbol)));
}

TEST(ObjectTracking, AnEmptyListHasNoSteps) {
  const Zoapi::StoredCommandList list = ListOf({});
  OrvCommon::Enumerator<OT::NodePtr> nodes = OT::EnumerateNodes(list, Sym(5));
  EXPECT_FALSE(nodes.IsValid());
  // Past the end Current gives a null pointer, so callers must test IsValid or the pointer before
  // using a node.
  EXPECT_FALSE(nodes.Current());
  EXPECT_EQ(CodeOf([&] { OT::FindOriginMountNode(list, Sym(5)); }), Zoapi::Codes::kInternalError);
}

TEST(ObjectTracking, CopyThenMoveLeadsBackToTheSourcesLoad) {
  const Zoapi::StoredCommandList list = ListOf({Make<C::LoadLocalComputer>(Loaded({1, 2})),
                                                Make<C::Copy>(Copied(1, 7)), Make<C::Move>(WithSource(Bag(), 7))});
  // Read from the newest step: symbol 7 was moved at step 3 and copied from 1 at step 2. From
  // there the walk follows 1, which the load at step 1 brought in without an origin.
  const std::vector<Seen> expected = {{"Move", 7, 7, 0, 3}, {"Copy", 7, 1, 1, 2}, {"Load", 1, 0, 0, 1}};
  EXPECT_EQ(Walk(list, 7), expected);
  // The copy is also listed as created; the copy wins.
  const OT::NodePtr origin = OT::FindOriginMountNode(list, Sym(7));
  EXPECT_TRUE((OrvCommon::TL::Detector<const OT::Node, const OT::LoadNode, OT::NodeVisitor>::Detect(*origin)));
  // The content is still to be found under the source's symbol, so the origin names 1 although 7
  // was asked for.
  EXPECT_EQ(N(origin->GetSymbol()), 1u);
  EXPECT_EQ(origin->GetCommand(), list.begin()->command);
  // A symbol nothing touched has no node at all.
  EXPECT_TRUE(Walk(list, 9).empty());
  EXPECT_EQ(CodeOf([&] { OT::FindOriginMountNode(list, Sym(9)); }), Zoapi::Codes::kInternalError);
}

TEST(ObjectTracking, SplitNamesTheSourceAndTheSplitOffVolume) {
  Bag split = WithSource(Bag(), 1);
  (void)split.Set(Zoapi::VmTagNewOrderedSymbolList, Zoapi::SymbolList{Sym(8)});
  // The split needs its result set, so it is made through RanSplit instead of Make.
  const Zoapi::StoredCommandList list = ListOf(
      {Make<C::LoadLocalComputer>(Loaded({1})), boost::shared_ptr<Zoapi::CommandBase>(new RanSplit(split, Sym(8)))});
  // From the source's side the split is one step in a longer history, and the walk goes on to the
  // load.
  const std::vector<Seen> fromSource = {{"Split", 1, 1, 8, 2}, {"Load", 1, 0, 0, 1}};
  EXPECT_EQ(Walk(list, 1), fromSource);
  // The split-off volume begins at the split: its origin is null and nothing older follows.
  const std::vector<Seen> fromResult = {{"Split", 8, 0, 8, 2}};
  EXPECT_EQ(Walk(list, 8), fromResult);
  // The split lies between the load and the present for both volumes, so neither can be browsed
  // from the loaded state.
  for (const uint32_t symbol : {1u, 8u})
    EXPECT_EQ(CodeOf([&] { OT::FindOriginMountNode(list, Sym(symbol)); }), Zoapi::Codes::kCommitRequired);
}

TEST(ObjectTracking, AFormatAfterTheLoadNeedsACommit) {
  const Zoapi::StoredCommandList list = ListOf({Make<C::LoadLocalComputer>(Loaded({1, 2})),
                                                Make<C::Format>(OnPortion(1)), Make<C::Move>(WithSource(Bag(), 1))});
  // The move is passed over, as in the copy test, but the search then meets the format before the
  // load and has to stop.
  const std::vector<Seen> expected = {{"Move", 1, 1, 0, 3}, {"Format", 1, 1, 0, 2}, {"Load", 1, 0, 0, 1}};
  EXPECT_EQ(Walk(list, 1), expected);
  try {
    OT::FindOriginMountNode(list, Sym(1));
    FAIL();
  } catch (const Zoapi::Error& error) {
    EXPECT_EQ(error.Code(), 0x3602C0u);
    EXPECT_EQ(error.Text(), u"Commit is required.");
  }
  // The untouched volume of the same load is still browsable.
  const std::vector<Seen> other = {{"Load", 2, 0, 0, 1}};
  EXPECT_EQ(Walk(list, 2), other);
  // The check is made per symbol: the format of 1 does not touch the lineage of 2, though one load
  // brought in both.
  EXPECT_EQ(N(OT::FindOriginMountNode(list, Sym(2))->GetSymbol()), 2u);
}

TEST(ObjectTracking, MergeCreateAndTheCreatorsOrder) {
  // Volume 1 is the target that remains and 2 is merged into it, so the node has origin 1 and
  // extra symbol 2.
  Bag merge = WithSource(OnPortion(1), 2);
  const Zoapi::StoredCommandList list =
      ListOf({Make<C::LoadLocalComputer>(Loaded({1, 2})), Make<C::Merge>(merge),
              Make<C::Create>([] {
                Bag bag;
                (void)bag.Set(Zoapi::VmTagNewOrderedSymbolList, Zoapi::SymbolList{Sym(6)});
                return bag;
              }())});
  const std::vector<Seen> target = {{"Merge", 1, 1, 2, 2}, {"Load", 1, 0, 0, 1}};
  EXPECT_EQ(Walk(list, 1), target);
  const std::vector<Seen> created = {{"Create", 6, 0, 0, 3}};
  EXPECT_EQ(Walk(list, 6), created);
  // A created volume has no load behind it, and so no earlier state in which its content could be
  // found.
  EXPECT_EQ(CodeOf([&] { OT::FindOriginMountNode(list, Sym(6)); }), Zoapi::Codes::kCommitRequired);

  // A null source in the copies map makes no copy node.
  Bag nullCopy;
  (void)nullCopy.Set(Zoapi::VmTagCopiedSymbolsMap, Zoapi::SymbolMap{{Symbol(), Sym(4)}});
  // Symbol 4 is not listed as new either, so no other kind of node takes the copy's place.
  EXPECT_TRUE(Walk(ListOf({Make<C::Copy>(nullCopy)}), 4).empty());
}

TEST(ObjectTracking, ResetWalksTheSameNodesAgain) {
  const Zoapi::StoredCommandList list = ListOf({Make<C::LoadLocalComputer>(Loaded({1})),
                                                Make<C::Move>(WithSource(Bag(), 1)), Make<C::Move>(WithSource(Bag(), 1))});
  OrvCommon::Enumerator<OT::NodePtr> nodes = OT::EnumerateNodes(list, Sym(1));
  // Three nodes are expected, two moves and the load, so an empty second walk could not pass as
  // equal.
  const std::vector<Seen> first = Walk(nodes);
  ASSERT_EQ(first.size(), 3u);
  // The walk has run to its end; Reset has to bring the enumerator back to the newest node.
  nodes.Reset();
  EXPECT_EQ(Walk(nodes), first);
  EXPECT_EQ(N(OT::FindOriginMountNode(list, Sym(1))->GetSymbol()), 1u);
}

TEST(ObjectTracking, BagsOfTheWrongShapeFail) {
  // A Move without its source, a Format whose portion is no symbol.
  EXPECT_EQ(CodeOf([] { OT::EnumerateNodes(ListOf({Make<C::Move>(Bag())}), Sym(1)); }), 0x100803u);
  Bag wrong;
  (void)wrong.Set(Fdisk::NamedVars::VarKey<uint32_t>("VmTagPortionSymbol"), 5u);
  // The bag is checked when the enumeration is created, before a node is asked for. A portion of
  // the wrong type gives 0x100802, a missing source 0x100803.
  EXPECT_EQ(CodeOf([&] { OT::EnumerateNodes(ListOf({Make<C::Format>(wrong)}), Sym(1)); }), 0x100802u);
  // Other classes are not asked for those parameters.
  EXPECT_TRUE(Walk(ListOf({Make<C::Delete>(wrong)}), 1).empty());
}

}  // namespace
