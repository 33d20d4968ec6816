// The bracketed element text: groups cut out of a text, elements wrapped on
// indented lines, and elements read back one by one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/serialization/bracket_text.h"

namespace {

using Zoapi::Serialization::Detail::BracketTokenizer;
using Zoapi::Serialization::Detail::TextReader;
using Zoapi::Serialization::Detail::TextWriter;

TEST(BracketTokenizer, CutsTheNameAndTheBalancedBody) {
  const BracketTokenizer tokenizer("(", ")");
  const std::string text = "  Name (a(b)c) rest";
  size_t position = 0;
  const auto group = tokenizer.Next(text, position);
  EXPECT_EQ(group.first, "Name");
  EXPECT_EQ(group.second, "a(b)c");
  EXPECT_EQ(position, text.find(" rest"));
}

TEST(BracketTokenizer, IncompleteTextsGiveNothingAndKeepThePosition) {
  const BracketTokenizer tokenizer("(", ")");
  for (const std::string text : {" \t\r\n ", "no brackets", "Name(open (never closed)", ""}) {
    size_t position = 0;
    const auto group = tokenizer.Next(text, position);
    EXPECT_EQ(group.first, "") << text;
    EXPECT_EQ(group.second, "") << text;
    EXPECT_EQ(position, 0u) << text;
  }
  EXPECT_EQ(tokenizer.FindClosing("(x)", std::string::npos), std::string::npos);
  EXPECT_EQ(tokenizer.FindClosing("(x)", 3), std::string::npos);
  EXPECT_EQ(tokenizer.FindClosing("((x))", 0), 4u);
}

TEST(BracketTokenizer, BracesCountInsideABody) {
  const BracketTokenizer tokenizer("{", "}");
  const std::string text = "A{x{y}z}\r\nB{w}";
  size_t position = 0;
  auto group = tokenizer.Next(text, position);
  EXPECT_EQ(group.first, "A");
  EXPECT_EQ(group.second, "x{y}z");
  group = tokenizer.Next(text, position);
  EXPECT_EQ(group.first, "B");
  EXPECT_EQ(group.second, "w");
  EXPECT_EQ(position, text.size());
}

TEST(BracketTokenizer, AHeadOfTwoWordsIsNamedByItsFirst) {
  const BracketTokenizer tokenizer("(", ")");
  size_t position = 0;
  EXPECT_EQ(tokenizer.Next("\r\n  Size junk(5)", position).first, "Size");
  position = 0;
  EXPECT_EQ(tokenizer.Next("Size   (5)", position).first, "Size");
  position = 0;
  EXPECT_EQ(tokenizer.Next("(5)", position).first, "");
  EXPECT_EQ(position, 3u);
}

TEST(TextWriter, OneElementIsBareAndMoreAreWrapped) {
  TextWriter one(2);
  one.AddElement("x", 0);
  EXPECT_EQ(one.GetText(), "x");

  TextWriter two(2);
  two.AddElement("x", 0);
  two.AddElement("y", 0);
  EXPECT_EQ(two.GetText(), "\r\n    (x)\r\n    (y)");

  TextWriter three(2);
  for (const char* element : {"x", "y", "z"}) three.AddElement(element, 0);
  EXPECT_EQ(three.GetText(), "\r\n    (x)\r\n    (y)\r\n    (z)");
  EXPECT_EQ(three.GetCount(), 3u);
}

TEST(TextWriter, ForcedAndGroupedElements) {
  TextWriter forced(2);
  forced.AddElement("x", 1);
  EXPECT_EQ(forced.GetText(), "\r\n    (x)");

  // An element made of groups closes on a line of its own.
  TextWriter grouped(2);
  grouped.AddElement("\r\n      (a)\r\n      (b)", 2);
  EXPECT_EQ(grouped.GetText(), "\r\n    (\r\n      (a)\r\n      (b)\r\n    )");

  TextWriter empty(3);
  empty.AddElement("", 1);
  EXPECT_EQ(empty.GetText(), "\r\n      ()");
}

// An element handed over (moved in) makes the text a copied one makes:
// seeded sequences of bare, forced, grouped and empty elements at several
// depths, each fed to one writer by copy and to another by move.
TEST(TextWriter, AnElementHandedOverWritesAsACopiedOne) {
  const std::vector<std::string> pieces = {"x", "", "  padded", "\r\n      (a)\r\n      (b)", "(lone)", "a b c"};
  std::mt19937 random(54);
  for (int round = 0; round < 400; ++round) {
    const uint32_t depth = static_cast<uint32_t>(random() % 4);
    TextWriter copied(depth), moved(depth);
    const int count = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < count; ++i) {
      const std::string& piece = pieces[random() % pieces.size()];
      const uint32_t force = static_cast<uint32_t>(random() % 3);
      copied.AddElement(piece, force);
      std::string handed = piece;
      moved.AddElement(std::move(handed), force);
    }
    ASSERT_EQ(moved.GetText(), copied.GetText()) << "round " << round;
    ASSERT_EQ(moved.GetCount(), copied.GetCount());
  }
}

// A pair of fields put in place against the pair's own writer: any depth,
// after nothing, a bare element or wrapped ones, fields with blanks, brackets
// and line breaks of their own.
TEST(TextWriter, AFieldPairPutInPlaceWritesAsItsOwnWriterWould) {
  const std::vector<std::string> pieces = {"",           "x",    "  padded", "\r\n      (a)\r\n      (b)", "(lone)",
                                           " \t\r\n(x)", "a)b(", "<<:q::>",  std::string(70, 'k')};
  std::mt19937 random(5419);
  for (int round = 0; round < 2000; ++round) {
    const uint32_t depth = static_cast<uint32_t>(random() % 5);
    TextWriter byPair(depth), inPlace(depth);
    for (int before = static_cast<int>(random() % 4); before > 0; --before) {
      const std::string& piece = pieces[random() % pieces.size()];
      const uint32_t force = static_cast<uint32_t>(random() % 3);
      byPair.AddElement(piece, force);
      inPlace.AddElement(piece, force);
    }
    for (int pairs = 1 + static_cast<int>(random() % 3); pairs > 0; --pairs) {
      const std::string& first = pieces[random() % pieces.size()];
      const std::string& second = pieces[random() % pieces.size()];
      TextWriter pair(depth + 1);
      pair.AddElement(first, 1 + static_cast<uint32_t>(random() % 3));
      pair.AddElement(second, 1 + static_cast<uint32_t>(random() % 3));
      const uint32_t count = pair.GetCount();
      byPair.AddElement(pair.TakeText(), count);
      inPlace.AddFieldPair(first, second);
    }
    ASSERT_EQ(inPlace.GetText(), byPair.GetText()) << "round " << round;
    ASSERT_EQ(inPlace.GetCount(), byPair.GetCount()) << "round " << round;
  }
}

TEST(TextReader, ReadsBareAndWrappedElements) {
  TextReader bare("plain text");
  EXPECT_EQ(bare.ReadElement().GetText(), "plain text");
  EXPECT_TRUE(bare.AtEnd());

  TextReader wrapped("\r\n    (x)\r\n    (y)");
  std::vector<std::string> elements;
  while (!wrapped.AtEnd()) elements.push_back(wrapped.ReadElement().GetText());
  EXPECT_EQ(elements, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(wrapped.GetText(), "\r\n    (x)\r\n    (y)");

  TextReader empty("");
  EXPECT_TRUE(empty.AtEnd());
  EXPECT_EQ(empty.ReadElement().GetText(), "");
}

TEST(TextReader, AnEmptyGroupIsAnEmptyElement) {
  // The writer's form of an empty field among others: the fields after it
  // still read.
  TextReader reader("\r\n      ()\r\n      (B00)\r\n    ");
  EXPECT_EQ(reader.ReadElement().GetText(), "");
  EXPECT_EQ(reader.ReadElement().GetText(), "B00");
}

}  // namespace
