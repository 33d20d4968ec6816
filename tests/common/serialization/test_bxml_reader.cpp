/*
 * Tests the reader of binary XML, versions 1 and 2, against documents built byte by byte and
 * against trees written out by the library. Small helpers spell out numbers, names and text items,
 * and Parse returns the tree together with a success flag and the input's error code. Trees are
 * compared with Difference, which gives an empty string when they match. Damaged, truncated, very
 * deep and falsely sized input must be refused with bounded work, and the packet deserializer is
 * then run over both refused and valid packets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/serialization/xml_tag.h"
#include "tree_testing.h"

using xml_parser::tag;
using TreeTesting::Parse;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Seven bits per byte, lowest first, with the top bit set on every byte but the last. 300 becomes
// 0xAC 0x02: its low seven bits are 0x2C, and 300 >> 7 is 2. Values below 128 take one byte, which
// is why the documents below write small counts and indexes as plain bytes.
Bytes Varint(uint32_t v) {
  Bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

// A name defined at its first use.
Bytes NewName(uint32_t index, const std::string& name) {
  // Index, length, then the letters: index 2 with \"id\" gives 2, 2, 'i', 'd'. Later uses of the
  // name write the index alone.
  return Cat({Varint(index), Varint(static_cast<uint32_t>(name.size())), Str(name)});
}

// Version 2 text item or attribute value of UTF-8 bytes.
Bytes Utf8Item(const std::string& text) { return Cat({Varint(static_cast<uint32_t>(text.size()) << 1), Str(text)}); }
// The length is shifted left by one and the low bit marks binary data, so two raw bytes start with
// 5, where two bytes of UTF-8 text start with 4.
Bytes RawItem(const std::string& raw) {
  return Cat({Varint((static_cast<uint32_t>(raw.size()) << 1) | 1), Str(raw)});
}

// The magic, the version and a reserved byte. In version 1 counts say how many attributes and
// pieces follow, so names can be numbered from 0. In version 2 a 0 ends the attributes and the
// content, so names there start at 1.
const Bytes kV1 = {'B', 'X', 'M', 'L', 1, 1};
const Bytes kV2 = {'B', 'X', 'M', 'L', 2, 1};

// Builds an expected tree. Children go in first because each one adds a text slot: a tag has one
// more text than it has children. Texts beyond the last slot are dropped without notice, so give
// at most that many.
std::unique_ptr<tag> Tag(const std::string& name, std::vector<std::u16string> texts,
                         std::vector<std::unique_ptr<tag>> children = {},
                         std::vector<std::pair<std::string, std::u16string>> attributes = {}) {
  auto t = std::make_unique<tag>(name);
  for (auto& c : children) t->AppendChild(std::move(c));
  for (size_t i = 0; i < texts.size() && i < t->texts.size(); ++i) t->texts[i] = texts[i];
  for (auto& a : attributes) t->SetAttributeW(a.first, a.second);
  return t;
}

// A unique_ptr cannot be copied out of an initializer list, so the children are moved into the
// vector one by one, in argument order.
template <class... T>
std::vector<std::unique_ptr<tag>> Kids(T... t) {
  std::vector<std::unique_ptr<tag>> v;
  (v.push_back(std::move(t)), ...);
  return v;
}

// Counts what a reader asks of its input.
class WatchedFile : public i_file {
 public:
  explicit WatchedFile(Bytes data) : data_(std::move(data)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    // Recorded before the error check, so requests made after a failure count too.
    largestAsk = std::max(largestAsk, size);
    ++reads;
    count = 0;
    // Like a real input, gives nothing once an error is recorded.
    if (HasError()) return;
    count = static_cast<uint32_t>(std::min<size_t>(size, data_.size() - at_));
    if (count) std::memcpy(buffer, data_.data() + at_, count);
    at_ += count;
  }
  uint32_t largestAsk = 0;
  uint64_t reads = 0;

 private:
  Bytes data_;
  size_t at_ = 0;
};

}  // namespace

TEST(BinaryXmlReader, Version1Basics) {
  // After the six header bytes: name 0 with length 1, 'r'; no attributes; one piece; length 1,
  // 'x'.
  auto r = Parse(Bytes{0x42, 0x58, 0x4D, 0x4C, 0x01, 0x01, 0x00, 0x01, 0x72, 0x00, 0x01, 0x01, 0x78});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(TreeTesting::Difference(*Tag("r", {u"x"}), *r.root), "");

  // A known name stands alone; duplicate attributes keep their first value;
  // a NUL byte ends a string early.
  const Bytes doc = Cat({kV1, NewName(0, "r"), {2}, NewName(1, "k"), {1, 'a'}, {1}, {1, 'b'},
                         {3}, {0},
                         {0}, {0}, {1}, {3, 'x', 0, 'y'},
                         {1, 'm'},
                         NewName(2, "q"), {0}, {1}, {0},
                         {0}});
  auto d = Parse(doc);
  ASSERT_TRUE(d.ok);
  auto expected = Tag("r", {u"", u"m", u""}, Kids(Tag("r", {u"x"}), Tag("q", {u""})), {{"k", u"a"}});
  EXPECT_EQ(TreeTesting::Difference(*expected, *d.root), "");
}

TEST(BinaryXmlReader, Version2HandMadeFixtures) {
  // root r id="7" with "x", child c, "y".
  const Bytes doc = Cat({kV2, NewName(1, "r"), NewName(2, "id"), Utf8Item("7"), {0},
                         Utf8Item("x"),
                         NewName(3, "c"), {0}, {0}, {0},
                         Utf8Item("y"), {0}});
  auto a = Parse(doc);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(TreeTesting::Difference(*Tag("r", {u"x", u"y"}, Kids(Tag("c", {u""})), {{"id", u"7"}}), *a.root), "");

  // Attribute list that ends at once; a known name alone; an odd length is
  // binary text and leaves the piece as it was; the low bit of an attribute
  // length is ignored; duplicate attributes keep the first value; UTF-8.
  const Bytes doc2 = Cat({kV2, NewName(5, "r"), {0},
                          RawItem("\x01\x02"),
                          {5}, NewName(6, "k"), {2 * 1 + 1, 'v'}, {6}, Utf8Item("w"), {0},
                          Utf8Item("\xC3\xA9\xF0\x9F\x98\x80"), {0},
                          Utf8Item("z"),
                          {5}, {0}, {0}, {0},
                          {0}, {0}});
  auto b = Parse(doc2);
  ASSERT_TRUE(b.ok);
  auto expected = Tag("r", {u"", u"z", u""},
                      Kids(Tag("r", {u"\u00E9\U0001F600"}, {}, {{"k", u"v"}}), Tag("r", {u""})));
  EXPECT_EQ(TreeTesting::Difference(*expected, *b.root), "");

  // No root at all: accepted, and the deserializer has nothing open.
  const Bytes empty = Cat({kV2, {0}});
  auto c = Parse(empty);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.root, nullptr);
  // Construction succeeds even though there is no root; the error comes with the first read.
  Serialization::XMLPacketDeserializer des(empty.data(), empty.size(), 0);
  uint32_t v = 0;
  try {
    des.Read("a", v);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Serialization::kErrNoData);
  }
}

TEST(BinaryXmlReader, TextAndBinaryVersion1ReadBackToTheSameTree) {
  // Line breaks and other control characters are switched on because the two formats must both
  // carry them through unchanged.
  TreeTesting::RandomTrees trees(77, TreeTesting::kLineBreaks | TreeTesting::kOtherControls, false);
  for (int i = 0; i < 300; ++i) {
    std::unique_ptr<tag> t = trees.Tree();
    auto text = Parse(TreeTesting::Write(*t, xml_parser::ByteOrderMark));
    auto binary = Parse(TreeTesting::Write(*t, xml_parser::Binary));
    ASSERT_TRUE(text.ok) << "tree " << i;
    ASSERT_TRUE(binary.ok) << "tree " << i;
    // Both results are compared with the source tree, not with each other, so an error shared by
    // both formats would still show.
    ASSERT_EQ(TreeTesting::Difference(*t, *text.root), "") << "text, tree " << i;
    ASSERT_EQ(TreeTesting::Difference(*t, *binary.root), "") << "binary, tree " << i;
  }
  // Lone surrogates come back as U+FFFD both ways.
  auto lone = Tag("a", {u"x\xD800y\xDC00"}, {}, {{"k", u"\xDBFF"}});
  auto text = Parse(TreeTesting::Write(*lone, 0));
  auto binary = Parse(TreeTesting::Write(*lone, xml_parser::Binary));
  ASSERT_TRUE(text.ok && binary.ok);
  auto replaced = Tag("a", {u"x\uFFFDy\uFFFD"}, {}, {{"k", u"\uFFFD"}});
  EXPECT_EQ(TreeTesting::Difference(*replaced, *text.root), "");
  EXPECT_EQ(TreeTesting::Difference(*replaced, *binary.root), "");
}

TEST(BinaryXmlReader, MalformedDocumentsAreRefused) {
  const struct {
    Bytes bytes;
    // Zero skips the check of the code, and the case then only has to be refused. Five varint
    // bytes carry 35 bits, so the fifth may hold at most 0x0F: a 0x10 there would be bit 32.
    uint32_t inputError;  // 0: any
    const char* what;
  } cases[] = {
      {Str("BXML\x03\x01"), 0, "version 3"},
      {Str("BXML\x00\x01"), 0, "version 0"},
      {Str("BXML"), Common::kErrFileEnd, "no version byte"},
      {Str("BXML\x01"), Common::kErrFileEnd, "no reserved byte"},
      {Cat({kV1, NewName(0, "r"), {0}, {0}, {0}}), Common::kErrFileCorrupted, "piece count 0"},
      {Cat({kV1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}}), Common::kErrFileCorrupted, "six-byte varint"},
      {Cat({kV1, {0x80, 0x80, 0x80, 0x80, 0x10}}), Common::kErrFileCorrupted, "varint above 32 bits"},
      {Str("XBML\x01\x01"), 0, "no magic"},
      {Str(""), 0, "nothing"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.bytes);
    EXPECT_FALSE(r.ok) << c.what;
    if (c.inputError) {
      EXPECT_EQ(r.inputError, c.inputError) << c.what;
    }
  }
  // The largest 32-bit varint is still a number.
  EXPECT_TRUE(Parse(Cat({kV1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {1, 'r'}, {0}, {1}, {0}})).ok);
}

TEST(BinaryXmlReader, EveryTruncationIsRefused) {
  TreeTesting::RandomTrees trees(5, TreeTesting::kLineBreaks, false);
  std::unique_ptr<tag> t = trees.Tree();
  const Bytes v1 = TreeTesting::Write(*t, xml_parser::Binary);
  const Bytes v2 = Cat({kV2, NewName(1, "r"), NewName(2, "id"), Utf8Item("7"), {0}, Utf8Item("x"),
                        NewName(3, "c"), {0}, {0}, {0}, Utf8Item("y"), {0}});
  for (const Bytes* whole : {&v1, &v2}) {
    ASSERT_TRUE(Parse(*whole).ok);
    // Cuts start right after the four magic bytes. At that first cut only the refusal is checked;
    // from the fifth byte on, the input error must be the end of the file.
    for (size_t n = 4; n < whole->size(); ++n) {
      auto r = Parse(Bytes(whole->begin(), whole->begin() + n));
      EXPECT_FALSE(r.ok) << "cut at " << n;
      if (n > 4) {
        EXPECT_EQ(r.inputError, Common::kErrFileEnd) << "cut at " << n;
      }
    }
  }
}

TEST(BinaryXmlReader, NestingIsCapped) {
  // Builds a chain of elements named e, each the first child of the one before. The first loop
  // opens them all and the second writes what follows each child on the way out, so documents of
  // great depth are made without recursion.
  auto nested = [](uint32_t depth, bool v2) {
    Bytes doc = v2 ? kV2 : kV1;
    for (uint32_t i = 0; i < depth; ++i) {
      // The outermost element defines the name and the deeper ones use its index alone.
      const Bytes name = i == 0 ? NewName(v2 ? 1 : 0, "e") : Varint(v2 ? 1 : 0);
      doc.insert(doc.end(), name.begin(), name.end());
      if (v2) {
        doc.push_back(0);  // no attributes
        doc.push_back(0);  // empty text item
      } else {
        doc.push_back(0);                 // no attributes
        // An element with a child has a text before and after it, so two pieces; the innermost has
        // one.
        doc.push_back(i + 1 < depth ? 2 : 1);  // pieces
        doc.push_back(0);                 // piece 0
      }
    }
    for (uint32_t i = 0; i < depth; ++i) {
      if (v2) {
        doc.push_back(0);  // end of the content
        // The outermost element is nobody's child, so no text follows it. For depth 2 the closing
        // bytes are 0, 0, 0: inner end, text after it, outer end.
        if (i + 1 < depth) doc.push_back(0);  // the text after the child
      } else if (i + 1 < depth) {
        doc.push_back(0);  // the piece after the child
      }
    }
    return doc;
  };
  for (bool v2 : {false, true}) {
    auto ok = Parse(nested(xml_parser::kMaxDepth, v2));
    EXPECT_TRUE(ok.ok) << (v2 ? "v2" : "v1");
    size_t depth = 0;
    // Follows first children down to the leaf, which proves that the limit itself is accepted and
    // that no level was lost.
    for (const tag* p = ok.root.get(); p; p = p->children.empty() ? nullptr : p->children[0].get()) ++depth;
    EXPECT_EQ(depth, xml_parser::kMaxDepth);
    auto deep = Parse(nested(xml_parser::kMaxDepth + 1, v2));
    EXPECT_FALSE(deep.ok) << (v2 ? "v2" : "v1");
    EXPECT_EQ(deep.inputError, Common::kErrFileCorrupted);
    // Far deeper input is refused the same way, without recursing into it.
    EXPECT_FALSE(Parse(nested(200000, v2)).ok);
  }
}

// Each document claims far more than it holds. The reader must find that out by running into the
// end, not by reserving memory for the claim. In version 2, 0xFFFFFFFE has its low bit clear and
// so announces 0x7FFFFFFF bytes of UTF-8 text where a single byte follows.
TEST(BinaryXmlReader, ClaimedLengthsDoNotAllocateAhead) {
  const Bytes cases[] = {
      Cat({kV1, NewName(0, "r"), {0}, {1}, Varint(0xFFFFFFFFu), Str("abc")}),            // text length
      Cat({kV1, Varint(0), Varint(0xFFFFFFF0u), Str("r")}),                               // name length
      Cat({kV1, NewName(0, "r"), {1}, NewName(1, "k"), Varint(0x7FFFFFFFu), Str("v")}),  // attribute value
      Cat({kV1, NewName(0, "r"), {0}, Varint(0xFFFFFFFFu), {0}, {0}, {0}, {1}, {0}}),     // piece count
      Cat({kV1, NewName(0, "r"), {255}, NewName(1, "k"), {0}}),                            // attribute count
      Cat({kV2, NewName(1, "r"), {0}, Varint(0xFFFFFFFEu), Str("x")}),                    // text item
      Cat({kV2, NewName(1, "r"), NewName(2, "k"), Varint(0xFFFFFFFEu), Str("v")}),        // attribute
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    WatchedFile in(cases[i]);
    std::unique_ptr<tag> root;
    uint32_t line = 0;
    uint32_t column = 0;
    // ParseDocument is called directly because the counters sit in the file object passed to it.
    EXPECT_FALSE(xml_parser::ParseDocument(root, in, line, column)) << "case " << i;
    EXPECT_EQ(in.LastError().Code(), Common::kErrFileEnd) << "case " << i;
    EXPECT_LE(in.largestAsk, 64u * 1024u) << "case " << i;
    // The claimed piece count is over four billion, so a loop that kept going after a failed read
    // would go far past this bound.
    EXPECT_LT(in.reads, 64u) << "case " << i;
  }
}

TEST(BinaryXmlReader, DeserializerOverHostilePackets) {
  // Opens 300 elements that each announce two pieces but supply only the first, and closes none,
  // so the document is also cut short.
  const Bytes deep = [] {
    Bytes d = kV1;
    for (int i = 0; i < 300; ++i) {
      const Bytes name = i == 0 ? NewName(0, "e") : Varint(0);
      d.insert(d.end(), name.begin(), name.end());
      d.push_back(0);
      d.push_back(2);
      d.push_back(0);
    }
    return d;
  }();
  const Bytes truncated = Cat({kV1, NewName(0, "r"), {0}, {2}, {0}, NewName(1, "a"), {0}});
  for (const Bytes* b : {&deep, &truncated}) {
    // A refused packet does not throw here; it leaves the root null and the calls below report it,
    // each with its own code.
    Serialization::XMLPacketDeserializer d(b->data(), b->size(), 1);
    EXPECT_EQ(d.Root(), nullptr);
    uint64_t v = 0;
    uint32_t code = 0;
    try {
      d.Read("a", v);
    } catch (const Common::Error& e) {
      code = e.Code();
    }
    EXPECT_EQ(code, Serialization::kErrNoData);
    // Reset so that a BeginElement that did not throw would fail the check instead of passing on
    // the code from Read.
    code = 0;
    try {
      d.BeginElement("a");
    } catch (const Common::Error& e) {
      code = e.Code();
    }
    EXPECT_EQ(code, Serialization::kErrNoMetaInfo);
    EXPECT_EQ(d.PeekElement().name, "");
  }
}

TEST(BinaryXmlReader, SerializerPacketsReadFromBinaryToo) {
  // The deserializer walks a binary packet exactly like a text one.
  tag root("XML_SERIALIZER");
  tag* rec = root.AppendChild(std::make_unique<tag>("Rec"));
  rec->SetAttribute("version", "4");
  tag* n = rec->AppendChild(std::make_unique<tag>("N"));
  n->texts[0] = u"-12";
  const Bytes packet = TreeTesting::Write(root, xml_parser::Binary);
  Serialization::XMLPacketDeserializer d(packet.data(), packet.size(), 2);
  // Until an element is opened, the version is the one given to the constructor. Opening Rec
  // switches it to 4, taken from the element's version attribute.
  EXPECT_EQ(d.GetVersion(), 2u);
  Serialization::DeserializerElementGuard g(d, "Rec");
  EXPECT_EQ(d.GetVersion(), 4u);
  int32_t value = 0;
  d.Read("N", value);
  EXPECT_EQ(value, -12);
}
