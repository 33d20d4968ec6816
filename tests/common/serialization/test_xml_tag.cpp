/*
 * Pins down how a tag behaves as a node of a document tree, from its text pieces and attributes to
 * deep copies and teardown. The hand-built cases compare exact values, while the threaded one
 * takes its trees from RandomTrees and compares them through Difference. Throughout, texts is
 * expected to hold one piece more than there are children, with piece i standing before child i
 * and the last piece after the last child.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/serialization/xml_tag.h"
#include "tests/common/serialization/tree_testing.h"

using xml_parser::tag;
using TreeTesting::Difference;
using TreeTesting::kPlain;
using TreeTesting::RandomTrees;

namespace {

std::unique_ptr<tag> Make(const char* name) { return std::unique_ptr<tag>(new tag(name)); }

}  // namespace

TEST(XmlTag, NewTagHasOneEmptyPieceAndNoParent) {
  tag t("a");
  EXPECT_EQ(t.name, "a");
  EXPECT_TRUE(t.attributes.empty());
  EXPECT_TRUE(t.children.empty());
  ASSERT_EQ(t.texts.size(), 1u);
  EXPECT_TRUE(t.texts[0].empty());
  EXPECT_EQ(t.parent, nullptr);
}

TEST(XmlTag, AppendAndInsertKeepPiecesAroundChildren) {
  tag t("r");
  t.texts[0] = u"t0";
  tag* a = t.AppendChild(Make("A"));
  // Slot 1 exists only once A has been appended: each append adds an empty piece after the new
  // child, so the text has to be filled in afterwards.
  t.texts[1] = u"t1";
  tag* b = t.AppendChild(Make("B"));
  t.texts[2] = u"t2";
  ASSERT_EQ(t.texts.size(), 3u);
  EXPECT_EQ(a->parent, &t);
  EXPECT_EQ(b->parent, &t);

  // The position counts text pieces, not children. Position 1 puts N right after t0 and ahead of
  // A, and the new empty piece follows N: t0 N "" A t1 B t2.
  tag* n = t.InsertChild(1, Make("N"));
  ASSERT_EQ(t.children.size(), 3u);
  EXPECT_EQ(t.children[0].get(), n);
  EXPECT_EQ(t.children[1].get(), a);
  EXPECT_EQ(t.children[2].get(), b);
  EXPECT_EQ(n->parent, &t);
  tag::text_list want = {u"t0", u"", u"t1", u"t2"};
  EXPECT_EQ(t.texts, want);

  // Position 0 also makes the child first, but now the new empty piece goes before it and t0 moves
  // behind Z: "" Z t0 N "" A t1 B t2.
  tag* z = t.InsertChild(0, Make("Z"));
  EXPECT_EQ(t.children[0].get(), z);
  want = {u"", u"t0", u"", u"t1", u"t2"};
  EXPECT_EQ(t.texts, want);
}

TEST(XmlTag, FindChildIsCaseSensitiveAndTakesTheFirst) {
  tag t("r");
  tag* first = t.AppendChild(Make("item"));
  t.AppendChild(Make("item"));
  t.AppendChild(Make("Other"));
  EXPECT_EQ(t.FindChild("item"), first);
  EXPECT_EQ(t.FindChild("Item"), nullptr);
  EXPECT_EQ(t.FindChild("other"), nullptr);
  EXPECT_NE(t.FindChild("Other"), nullptr);
  const tag& ct = t;
  EXPECT_EQ(ct.FindChild("item"), first);
}

TEST(XmlTag, AttributeConversions) {
  tag t("r");
  t.SetAttribute("n", "12abc");
  t.SetAttribute("e", std::string("\xE9"));
  t.SetAttributeInt("neg", -42);
  t.SetAttributeW("w", u"\u0141x");

  EXPECT_EQ(t.GetAttributeInt("n", 7), 12);
  EXPECT_EQ(t.GetAttributeInt("absent", 7), 7);
  EXPECT_EQ(t.GetAttributeUInt("absent", 9u), 9u);
  EXPECT_EQ(t.GetAttributeW("e"), std::u16string(1, char16_t(0x00E9)));
  EXPECT_EQ(t.GetAttributeW("neg"), u"-42");
  EXPECT_EQ(t.GetAttributeInt("neg"), -42);
  // Narrowing keeps the low byte of each unit.
  EXPECT_EQ(t.GetAttribute("w"), std::string("\x41x"));
  EXPECT_EQ(t.GetAttribute("absent", "dflt"), "dflt");
  EXPECT_EQ(t.GetAttributeW("absent", u"d"), u"d");

  // Both conversions skip a leading blank, stop at the first character that is not a digit and
  // give 0 when no number is found. Out-of-range values saturate: 4294967295 fits unsigned but
  // becomes INT32_MAX as signed. A minus sign wraps in the unsigned read, so -1 gives 4294967295,
  // yet -99999999999 is too large to wrap and gives UINT32_MAX.
  struct Case {
    const char* text;
    int32_t asInt;
    uint32_t asUInt;
  } cases[] = {
      {"0", 0, 0u},
      {"abc", 0, 0u},
      {"4294967295", INT32_MAX, 4294967295u},
      {"99999999999", INT32_MAX, UINT32_MAX},
      {"-1", -1, 4294967295u},
      {"-2147483648", INT32_MIN, 2147483648u},
      {"-99999999999", INT32_MIN, UINT32_MAX},
      {" 17x", 17, 17u},
  };
  for (const Case& c : cases) {
    t.SetAttribute("v", c.text);
    EXPECT_EQ(t.GetAttributeInt("v"), c.asInt) << c.text;
    EXPECT_EQ(t.GetAttributeUInt("v"), c.asUInt) << c.text;
  }
}

TEST(XmlTag, AttributesAreOrderedByteWise) {
  tag t("r");
  t.SetAttribute("b", "1");
  t.SetAttribute("\xC3", "1");
  t.SetAttribute("ab", "1");
  t.SetAttribute("a", "1");
  t.SetAttribute("B", "1");
  std::vector<std::string> names;
  for (const auto& kv : t.attributes) names.push_back(kv.first);
  // Bytes compare as unsigned: B is 0x42 and precedes a at 0x61, and 0xC3 comes last, where a
  // signed comparison would put it first. A prefix sorts before the longer name.
  std::vector<std::string> want = {"B", "a", "ab", "b", "\xC3"};
  EXPECT_EQ(names, want);
  t.SetAttribute("a", "2");
  EXPECT_EQ(t.attributes.size(), 5u);
  EXPECT_EQ(t.GetAttribute("a"), "2");
}

TEST(XmlTag, CopyIsDeepAndOutlivesTheSource) {
  std::unique_ptr<tag> src = Make("root");
  src->SetAttribute("k", "v");
  src->texts[0] = u"head";
  tag* c = src->AppendChild(Make("c"));
  c->AppendChild(Make("g"))->texts[0] = u"leaf";
  src->texts[1] = u"tail";

  std::unique_ptr<tag> dst(new tag(*src));
  tag parentHolder("p");
  src->parent = &parentHolder;  // the copy's parent must not follow the source's
  // The first copy was taken while the source had no parent, so only this one can show that the
  // link is dropped.
  std::unique_ptr<tag> second(new tag(*src));
  EXPECT_EQ(second->parent, nullptr);
  src.reset();

  EXPECT_EQ(dst->parent, nullptr);
  EXPECT_EQ(dst->GetAttribute("k"), "v");
  tag::text_list want = {u"head", u"tail"};
  EXPECT_EQ(dst->texts, want);
  ASSERT_EQ(dst->children.size(), 1u);
  tag* dc = dst->children[0].get();
  EXPECT_EQ(dc->parent, dst.get());
  ASSERT_EQ(dc->children.size(), 1u);
  EXPECT_EQ(dc->children[0]->parent, dc);
  EXPECT_EQ(dc->children[0]->texts[0], u"leaf");
}

TEST(XmlTag, DestroyingAVeryDeepTreeDoesNotRecurse) {
  std::unique_ptr<tag> root = Make("d");
  tag* at = root.get();
  // At 200000 levels, a destructor that called itself for each child would be likely to exhaust
  // the stack; getting past the reset is the whole check.
  for (int i = 0; i < 200000; ++i) at = at->AppendChild(Make("d"));
  root.reset();
  SUCCEED();
}

// Elements share slabs across threads: trees built on some threads and torn
// down on others, while yet others build, stay exactly what was built, and a
// tree built after everything was given back is whole again.
TEST(XmlTag, TreesBuiltAndFreedOnDifferentThreadsStayIntact) {
  struct Case {
    const char* name;
    uint32_t threads;
    uint32_t rounds;
  };
  const Case cases[] = {{"one thread", 1, 40}, {"two threads", 2, 40}, {"four threads", 4, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One slot per worker, sized before any thread starts. In each phase a slot is used by a
    // single worker, so the vectors need no lock.
    std::vector<std::vector<std::unique_ptr<tag>>> built(c.threads);
    std::vector<std::vector<std::unique_ptr<tag>>> copies(c.threads);
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < c.threads; ++w)
      workers.emplace_back([&, w] {
        RandomTrees random(1000 + w, kPlain, true);
        for (uint32_t r = 0; r < c.rounds; ++r) {
          built[w].push_back(random.Tree());
          copies[w].push_back(std::unique_ptr<tag>(new tag(*built[w].back())));
          // Every other tree goes at once, so slots are reused mid-build.
          if (r % 2 == 1) {
            built[w].pop_back();
            copies[w].pop_back();
          }
        }
      });
    for (auto& t : workers) t.join();
    // Joined threads stay in the vector and cannot be joined again, so it is emptied before the
    // second phase.
    workers.clear();
    // Each thread checks and frees the trees another one built.
    std::vector<std::string> differences(c.threads);
    for (uint32_t w = 0; w < c.threads; ++w)
      workers.emplace_back([&, w] {
        const uint32_t from = (w + 1) % c.threads;
        for (size_t i = 0; i < built[from].size(); ++i) {
          // The built tree goes second because Difference checks parent links only on its second
          // argument.
          const std::string d = Difference(*copies[from][i], *built[from][i]);
          if (!d.empty() && differences[w].empty()) differences[w] = d;
          built[from][i].reset();
        }
      });
    for (auto& t : workers) t.join();
    for (const std::string& d : differences) EXPECT_EQ(d, "");
    copies.clear();
    RandomTrees again(7, kPlain, true);
    const std::unique_ptr<tag> fresh = again.Tree();
    const tag copy(*fresh);
    EXPECT_EQ(Difference(*fresh, copy), "");
  }
}
