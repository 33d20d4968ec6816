/*
 * Tests the text XML reader at three levels: the lexer's tokens and positions, the tree built by
 * ParseTextDocument, and agreement with the xmllint program. The tables kWellFormed and IllFormed
 * are shared, so a document added there must suit this parser in whole and chunked reads and
 * xmllint as well. Parse reads from memory while TrickleFile hands out small pieces and logs the
 * request sizes; both go through ParseFrom. Trees are mostly compared by their text, which Collect
 * flattens in document order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/text_xml_reader.h"
#include "common/serialization/xml_tag.h"
#include "tests/support/process.h"

using xml_parser::tag;
using xml_parser::xml_lexer;

namespace {

// Hands out at most `step` bytes per read and records what was asked.
class TrickleFile : public i_file {
 public:
  TrickleFile(std::string data, uint32_t step) : data_(std::move(data)), step_(step) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    asked.push_back(size);
    // Cleared before the error check, so that a read after a failure reports no bytes.
    count = 0;
    if (HasError()) return;
    size_t left = data_.size() - at_;
    // The smallest of the request, the step and what remains. At the end of the data this gives 0,
    // which marks the end of input.
    count = static_cast<uint32_t>(std::min<size_t>({size, step_, left}));
    std::memcpy(buffer, data_.data() + at_, count);
    at_ += count;
    // The read that reaches the limit still delivers its bytes; the error shows afterwards and
    // later reads come back empty.
    if (failAt_ && at_ >= failAt_) SetError(Common::Error(COMMON_LINE_TAG, Common::kErrFileRead));
  }
  void FailAfter(size_t bytes) { failAt_ = bytes; }
  size_t Offset() const { return at_; }
  std::vector<uint32_t> asked;

 private:
  std::string data_;
  size_t step_;
  size_t at_ = 0;
  // Zero means that no failure is set.
  size_t failAt_ = 0;
};

// Line and column tell where the lexer stopped. The root may be set even when ok is false, since a
// failed parse keeps what it has built.
struct Parsed {
  bool ok = false;
  std::unique_ptr<tag> root;
  uint32_t line = 0;
  uint32_t column = 0;
};

Parsed ParseFrom(i_file& f) {
  Parsed p;
  xml_lexer lx(f);
  p.ok = xml_parser::ParseTextDocument(p.root, lx);
  p.line = lx.Line();
  p.column = lx.Column();
  return p;
}

Parsed Parse(const std::string& doc) {
  // The size is passed along, so NUL bytes inside a document reach the lexer. The file object ends
  // with this call, so the returned tree must not depend on it.
  buf_ifile<char> f(doc.data(), static_cast<uint32_t>(doc.size()));
  return ParseFrom(f);
}

// Encodes UTF-16 as UTF-8 for comparison with xmllint's output. The unit after a high surrogate is
// taken as its partner without a check, so pairs have to be complete.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
      // Joins a surrogate pair: D83D DE00 gives 10000 + F400 + 200 = 1F600 in hexadecimal, which
      // is then written as F0 9F 98 80.
      u = 0x10000 + ((u - 0xD800) << 10) + (s[++i] - 0xDC00);
      out += static_cast<char>(0xF0 | u >> 18);
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | u >> 12);
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Text content in document order, as XPath string() gives it.
void Collect(const tag& t, std::u16string& out) {
  // A finished element has one text more than it has children, and texts[i] stands before
  // children[i]. For <a>x <b/> y</a> this adds the text before b, then b's own, then the text
  // after it.
  for (size_t i = 0; i < t.texts.size(); ++i) {
    out += t.texts[i];
    if (i < t.children.size()) Collect(*t.children[i], out);
  }
}

void Count(const tag& t, size_t& elements, size_t& attributes) {
  ++elements;
  attributes += t.attributes.size();
  for (const auto& c : t.children) Count(*c, elements, attributes);
}

std::string NormalizeSpace(const std::string& s) {
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Leading whitespace is dropped because nothing has been output yet, and trailing whitespace
      // because a pending space is written just before another character.
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// Files for xmllint, removed with the fixture.
class XmlLint : public ::testing::Test {
 protected:
  std::string Write(const std::string& doc) {
    // The running number keeps apart the many documents that one test writes.
    std::string path = dir_ / ("doc" + std::to_string(n_++) + ".xml");
    // Binary mode keeps line ends as they are. The stream is a temporary, so the file is closed
    // and complete before xmllint opens it.
    std::ofstream(path, std::ios::binary) << doc;
    return path;
  }
  bool Accepts(const std::string& path) {
    return TestSupport::RunProgram({"xmllint", "--noout", path}).status == 0;
  }
  // Returns the printed result without the trailing newlines, which belong to the program's output
  // and would spoil string comparisons.
  std::string XPath(const std::string& path, const std::string& expr) {
    std::string out = TestSupport::RunProgram({"xmllint", "--xpath", expr, path}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TestSupport::TempDir dir_{"corvane-xml"};
  int n_ = 0;
};

const char kBom[] = "\xEF\xBB\xBF";

// Documents both readers accept.
const char* const kWellFormed[] = {
    "<a/>",
    "<a />",
    "<a></a>",
    "<a>  x  y  </a>",
    "<a>x <b/> y</a>",
    "<a><b/>\r\n<c/></a>",
    "<a>&#32;x&#32;</a>",
    "<a><![CDATA[1\r\n2]]></a>",
    "<a><![CDATA[a]b]]c]]]></a>",
    "<a>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x4a;</a>",
    "<a>&#65533;&#xFFFD;&#9;&#10;&#13;</a>",
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<a>t</a>\r\n",
    "<!-- c --><a><!--x-->t<?pi z?>u</a><!-- end --><?tail?>",
    "<a>h\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF</a>",
    "<a>a>b</a>",
    "<a>x <![CDATA[y]]></a>",
    "<a><b>t</b> <c/></a>",
    "<a v=' 1  2 ' w=\"x&amp;y&#32;\" e='' q='\"' s=\"'\"/>",
    "<a v = \"1\"\n  w\t=\t'2'></a >",
    "<_a:b-c.d e:f='1'><x.y/></_a:b-c.d>",
    "<a>\t<b>one\ttwo</b>\n\t<b>three</b>\n</a>",
    "<a>\x7F</a>",
    "<r><a><b><c><d>deep</d></c></b></a></r>",
};

// Holds a std::string, not a pointer, because one of the documents contains a NUL byte.
struct Refused {
  const char* what;
  std::string doc;
};

// Documents both readers refuse.
const std::vector<Refused>& IllFormed() {
  // Built on the first call and shared by later ones. The NUL case gives its length of 8, or the
  // document would end early; the reference 1114112 is hexadecimal 110000, one past the last code
  // point.
  static const std::vector<Refused> cases = {
      {"duplicate attribute", "<a x='1' x='2'/>"},
      {"end tag mismatch", "<a></b>"},
      {"end tag case", "<a></A>"},
      {"end tag shorter", "<ab></a>"},
      {"end tag longer", "<a><bc>x</bcd></a>"},
      {"surrogate reference", "<a>&#xD800;</a>"},
      {"reference to U+FFFE", "<a>&#65534;</a>"},
      {"reference above 16 bits", "<a>&#1114112;</a>"},
      {"empty hex reference", "<a>&#x;</a>"},
      {"upper-case hex mark", "<a>&#X4b;</a>"},
      {"unterminated reference", "<a>&#65</a>"},
      {"unknown entity", "<a>&nbsp;</a>"},
      {"bare ampersand", "<a>x & y</a>"},
      {"starts with text", "x<a/>"},
      {"empty document", ""},
      {"only whitespace", "  \r\n"},
      {"control byte", "<a>\x01</a>"},
      {"NUL byte", std::string("<a>\0</a>", 8)},
      {"surrogate in UTF-8", "<a>\xED\xA0\x80</a>"},
      {"U+FFFE in UTF-8", "<a>\xEF\xBF\xBE</a>"},
      {"U+FFFF in UTF-8", "<a>\xEF\xBF\xBF</a>"},
      {"overlong NUL", "<a>\xC0\x80</a>"},
      {"overlong three-byte", "<a>\xE0\x80\xAF</a>"},
      {"lone continuation", "<a>\x80</a>"},
      {"cut sequence", "<a>\xE2\x82</a>"},
      {"beyond U+10FFFF", "<a>\xF4\x90\x80\x80</a>"},
      {"five-byte lead", "<a>\xF8\x88\x80\x80\x80</a>"},
      {"unclosed root", "<a>"},
      {"unclosed child", "<a><b></b>"},
      {"trailing text", "<a>x</a>y"},
      {"two roots", "<a/><b/>"},
      {"attribute without value", "<a x/>"},
      {"unquoted value", "<a x=1/>"},
      {"less-than in value", "<a x='<'/>"},
      {"unterminated comment", "<a><!-- x</a>"},
      {"unterminated CDATA", "<a><![CDATA[x</a>"},
      {"lone less-than", "<a>a<</a>"},
      {"less-than space", "<a>< b/></a>"},
      {"control byte in CDATA", "<a><![CDATA[\x02]]></a>"},
      {"control byte in value", "<a x='\x02'/>"},
      {"end tag with attribute", "<a></a x='1'>"},
      {"name starting with digit", "<1a/>"},
  };
  return cases;
}

// Builds strings from NUL-terminated literals, so a piece that contains a NUL has to be built with
// an explicit length instead.
xml_parser::tag::text_list Pieces(std::initializer_list<const char16_t*> l) {
  xml_parser::tag::text_list v;
  for (const char16_t* s : l) v.emplace_back(s);
  return v;
}

}  // namespace

TEST(TextXmlReader, FoldsWhitespaceAndKeepsReferencedSpaces) {
  // Runs of whitespace shrink to one space and vanish at the start and end of an element's
  // content, but stay next to a child. Referenced spaces and CDATA blanks are kept, though CR LF
  // in CDATA still becomes LF. Cases such as &#0; or -- inside a comment are not well-formed XML
  // 1.0, so they cannot go into kWellFormed, which xmllint must accept too.
  struct Case {
    const char* doc;
    xml_parser::tag::text_list pieces;
  } cases[] = {
      {"<a>  x  y  </a>", Pieces({u"x y"})},
      {"<a>x <b/> y</a>", Pieces({u"x ", u" y"})},
      {"<a><b/>\r\n<c/></a>", Pieces({u"", u" ", u""})},
      {"<a>&#32;x&#32;</a>", Pieces({u" x "})},
      {"<a><![CDATA[1\r\n2]]></a>", Pieces({u"1\n2"})},
      {"<a><![CDATA[a]b]]c]]]></a>", Pieces({u"a]b]]c]"})},
      {"<a><![CDATA[ <x> & ]]></a>", Pieces({u" <x> & "})},
      {"<a>x <![CDATA[y]]></a>", Pieces({u"x y"})},
      {"<a><![CDATA[y]]> </a>", Pieces({u"y"})},
      {"<a><![CDATA[y]]> z</a>", Pieces({u"y z"})},
      {"<a><b>t</b> <c/></a>", Pieces({u"", u" ", u""})},
      {"<a>x </a>", Pieces({u"x"})},
      {"<a>x\t\r\n y</a>", Pieces({u"x y"})},
      {"<a>a>b</a>", Pieces({u"a>b"})},
      {"<a>x<!-- c -->y</a>", Pieces({u"xy"})},
      {"<!-- c -- d --><a>x<!-- -- - --->y<?p ? > <a>?></a>", Pieces({u"xy"})},
      {"<a>x <!-- c --> y</a>", Pieces({u"x y"})},
      {"<a>x<?pi?>  y</a>", Pieces({u"x y"})},
      {"<a>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x4a;</a>", Pieces({u"<>&\"'ABJ"})},
      {"<a>&#65533;&#x0fffd;&#1;&#0;x</a>", {std::u16string(u"\xFFFD\xFFFD\x01\0x", 5)}},
      {"<a>h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF</a>",
       Pieces({u"h\u00E9\u20AC\U0001F600\U0010FFFF"})},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.doc);
    ASSERT_TRUE(p.ok) << c.doc;
    EXPECT_EQ(p.root->texts, c.pieces) << c.doc;
  }
}

TEST(TextXmlReader, ReadsAttributes) {
  Parsed p = Parse("<a v=' 1  2 ' w=\"x&amp;y&#32;\" e='' q='\"' s=\"'\" n = \"3\"/>");
  ASSERT_TRUE(p.ok);
  const tag& a = *p.root;
  // Attribute values are folded like text, so outer blanks go and the inner two become one.
  EXPECT_EQ(a.GetAttributeW("v"), u"1 2");
  // The trailing space was written as a reference and is therefore kept.
  EXPECT_EQ(a.GetAttributeW("w"), u"x&y ");
  EXPECT_TRUE(a.HasAttribute("e"));
  // The fallback differs from the expected value, which shows that an empty attribute counts as
  // present.
  EXPECT_EQ(a.GetAttributeW("e", u"absent"), u"");
  EXPECT_EQ(a.GetAttributeW("q"), u"\"");
  EXPECT_EQ(a.GetAttributeW("s"), u"'");
  EXPECT_EQ(a.GetAttributeW("n"), u"3");
  EXPECT_EQ(a.attributes.size(), 6u);
  EXPECT_TRUE(a.children.empty());
}

TEST(TextXmlReader, BuildsTheTreeWithParents) {
  Parsed p = Parse(std::string(kBom) +
                   "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
                   "<XML_SERIALIZER><Item>a b</Item><List><item>1</item><item /></List></XML_SERIALIZER>\r\n");
  ASSERT_TRUE(p.ok);
  const tag& r = *p.root;
  EXPECT_EQ(r.name, "XML_SERIALIZER");
  EXPECT_EQ(r.parent, nullptr);
  ASSERT_EQ(r.children.size(), 2u);
  // Two children make three texts, even though all three are empty here.
  EXPECT_EQ(r.texts.size(), 3u);
  EXPECT_EQ(r.children[0]->name, "Item");
  EXPECT_EQ(r.children[0]->texts[0], u"a b");
  const tag* list = r.FindChild("List");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->parent, &r);
  ASSERT_EQ(list->children.size(), 2u);
  EXPECT_EQ(list->children[0]->texts[0], u"1");
  EXPECT_EQ(list->children[1]->parent, list);
  // An element without content still has one text, so texts[0] can be read on any finished tag.
  EXPECT_EQ(list->children[1]->texts.size(), 1u);
}

TEST(TextXmlReader, RefusesMalformedDocuments) {
  for (const Refused& c : IllFormed()) EXPECT_FALSE(Parse(c.doc).ok) << c.what;
}

TEST(TextXmlReader, ChunkBoundariesDoNotChangeTheTree) {
  for (const char* doc : kWellFormed) {
    Parsed whole = Parse(doc);
    ASSERT_TRUE(whole.ok) << doc;
    // Small and uneven steps split tags, references, multi-byte characters and the ends of CDATA
    // sections at different places.
    for (uint32_t step : {1u, 2u, 3u, 5u}) {
      TrickleFile f(doc, step);
      Parsed p = ParseFrom(f);
      ASSERT_TRUE(p.ok) << doc << " step " << step;
      std::u16string a, b;
      Collect(*whole.root, a);
      Collect(*p.root, b);
      EXPECT_EQ(a, b) << doc;
      // Attributes are compared at the root alone; below it the text comparison and the final
      // position have to do.
      EXPECT_EQ(whole.root->attributes, p.root->attributes) << doc;
      EXPECT_EQ(whole.line, p.line);
      EXPECT_EQ(whole.column, p.column);
    }
  }
  for (const Refused& c : IllFormed()) {
    // Refusals must not depend on having the whole document in the buffer either.
    TrickleFile f(c.doc, 1);
    EXPECT_FALSE(ParseFrom(f).ok) << c.what;
  }
}

// Text is read in chunks that double from 4 KiB to 64 KiB: a short
// document never asks for a whole 64 KiB (nor has its buffer cleared over
// one), and a long one reads and parses as a single read would give it.
TEST(TextXmlReader, TextReadsGrowFromFourKibibytesToSixtyFour) {
  // Over 600 KiB, well above the 252 KiB that the seven listed requests add up to, so none of
  // those is the last.
  std::string big = "<root>";
  for (int i = 0; big.size() < 600 * 1024; ++i) big += "<item n=\"" + std::to_string(i) + "\">text &amp; more</item>";
  big += "</root>";
  struct Case {
    std::string doc;
    // The short document still makes a second request, of 8192 bytes, which is the one that finds
    // the end of input.
    std::vector<uint32_t> firstTextReads;
  };
  const Case cases[] = {
      {"<a x=\"1\"><b/>short</a>", {4096, 8192}},
      {big, {4096, 8192, 16384, 32768, 65536, 65536, 65536}},
  };
  for (const Case& c : cases) {
    // The step is larger than any request allowed below, so reads come back full until the data
    // runs out.
    TrickleFile f(c.doc, 1u << 20);
    const Parsed p = ParseFrom(f);
    ASSERT_TRUE(p.ok) << c.doc.size();
    std::vector<uint32_t> text;
    // Leaves out the four-byte read that looks for the binary magic.
    for (const uint32_t asked : f.asked)
      if (asked > 4) text.push_back(asked);
    // Must hold before the next line, which steps that many places into the vector.
    ASSERT_GE(text.size(), c.firstTextReads.size()) << c.doc.size();
    EXPECT_EQ(std::vector<uint32_t>(text.begin(), text.begin() + c.firstTextReads.size()), c.firstTextReads);
    for (const uint32_t asked : text) EXPECT_LE(asked, 65536u);
    const Parsed whole = Parse(c.doc);
    std::u16string a, b;
    Collect(*whole.root, a);
    Collect(*p.root, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(whole.line, p.line);
    EXPECT_EQ(whole.column, p.column);
  }
}

TEST(TextXmlReader, SniffsTheBinaryMagicWithAFourByteRead) {
  TrickleFile bin(std::string("BXML\x01\x01rest", 10), 1024);
  xml_lexer lx(bin);
  EXPECT_EQ(lx.Kind(), xml_lexer::BinaryMagic);
  // Exactly the four magic bytes are used up, so whoever reads the binary form can go on from
  // there.
  EXPECT_EQ(bin.Offset(), 4u);
  ASSERT_FALSE(bin.asked.empty());
  EXPECT_EQ(bin.asked[0], 4u);
  // Advancing neither changes the token nor reads further input.
  lx.Next();
  EXPECT_EQ(lx.Kind(), xml_lexer::BinaryMagic);
  EXPECT_EQ(bin.Offset(), 4u);

  TrickleFile text("<a/>", 1024);
  xml_lexer tl(text);
  EXPECT_EQ(text.asked[0], 4u);
  EXPECT_EQ(tl.Kind(), xml_lexer::StartTag);
  EXPECT_EQ(tl.Name(), "a");

  // A partial match is text, not binary.
  EXPECT_FALSE(Parse("BXM").ok);
  // The first three bytes match and the fourth does not, so the bytes already read have to be
  // treated as document text.
  buf_ifile<char> partial("BXM<", 4);
  xml_lexer pl(partial);
  EXPECT_EQ(pl.Kind(), xml_lexer::Text);
}

TEST(TextXmlReader, ReportsTheTokenStream) {
  std::string doc = "<a k='v'>t<b/></a>";
  buf_ifile<char> f(doc.data(), static_cast<uint32_t>(doc.size()));
  xml_lexer lx(f);
  std::vector<xml_lexer::Token> kinds;
  // The cap ends the loop even if the lexer never reached End or Error.
  while (kinds.size() < 20) {
    kinds.push_back(lx.Kind());
    if (lx.Kind() == xml_lexer::End || lx.Kind() == xml_lexer::Error) break;
    lx.Next();
  }
  // An attribute's value comes as the same Text token as element content; what tells them apart is
  // the Equals before it.
  std::vector<xml_lexer::Token> want = {
      xml_lexer::StartTag, xml_lexer::AttributeName, xml_lexer::Equals,        xml_lexer::Text,
      xml_lexer::TagClose, xml_lexer::Text,          xml_lexer::StartTag,      xml_lexer::EmptyTagClose,
      xml_lexer::EndTag,   xml_lexer::TagClose,      xml_lexer::End,
  };
  EXPECT_EQ(kinds, want);
  // End is final: another Next stays there.
  lx.Next();
  EXPECT_EQ(lx.Kind(), xml_lexer::End);
}

TEST(TextXmlReader, ErrorPositionCountsTabsToTheNextMultipleOfEight) {
  // Lines count from 1 and columns from 0. In the first case <a> fills columns 0 to 2 and the tab
  // moves from 3 to 8; in the third the tab starts at 10 and moves to 16. A broken sequence is
  // reported at the byte that breaks it, so C3 28 after five characters gives 6.
  struct Case {
    std::string doc;
    uint32_t line;
    uint32_t column;
  } cases[] = {
      {"<a>\t\x01</a>", 1, 8},
      {"<a>xy\t\t\x01</a>", 1, 16},
      {"<a>1234567\t\x01</a>", 1, 16},
      {"<a>\n\n  \x01</a>", 3, 2},
      {"<a>ab\xC3\x28</a>", 1, 6},
      // Far past the buffered chunks: the bytes that left the buffer count too.
      {"<a>" + [] {
         std::string lines;
         // Ten bytes a line make 200000 bytes, more than three chunks of 64 KiB, and the tabs and
         // newlines in all of them must be counted.
         for (int i = 0; i < 20000; ++i) lines += "<b>x\t</b>\n";
         return lines;
       }() + "\t\x01</a>",
       20001, 8},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.doc);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.line, c.line) << c.doc;
    EXPECT_EQ(p.column, c.column) << c.doc;
  }
}

// Words, whitespace and references of one stretch of text come as one Text
// token (a long value in a packet is one token, not one per word), folded as
// the tree keeps them; markup, the closing quote and whatever the scan must
// decode or refuse end the token, and a refusal is still found where it is.
TEST(TextXmlReader, AStretchOfTextIsOneTokenAndRefusalsKeepTheirPlace) {
  struct Case {
    std::string doc;
    // These are cut differently from the tree's texts: <a>x <b/> y</a> gives the tokens "x", " "
    // and " y", while the tree holds "x " and " y".
    std::vector<std::u16string> texts;  // the Text tokens, in order
    bool ok;
    uint32_t line;
    uint32_t column;
  } cases[] = {
      {"<a>one two&#13;&#10; &#32;three  four\n five</a>", {u"one two\r\n  three four five"}, true, 2, 9},
      {"<a k=' x  &amp; y '>t</a>", {u"x & y", u"t"}, true, 1, 25},
      {"<a>x <b/> y</a>", {u"x", u" ", u" y"}, true, 1, 15},
      {"<a>x <!-- c --> y &lt;z</a>", {u"x", u" y <z"}, true, 1, 27},
      {"<a>x <![CDATA[y]]></a>", {u"x", u" ", u"y", u""}, true, 1, 22},
      {"<a>h\xC3\xA9 ok x</a>", {u"h\u00E9 ok x"}, true, 1, 15},
      {"<a>ab cd &bogus; ef</a>", {u"ab cd"}, false, 1, 9},
      {"<a>ab cd &#xD800; ef</a>", {u"ab cd"}, false, 1, 9},
      {"<a>ab\tcd \x01 ef</a>", {u"ab cd"}, false, 1, 11},
      {"<a k='ab cd < ef'/>", {u"ab cd"}, false, 1, 12},
      {"<a>ab cd \xC3\x28</a>", {u"ab cd"}, false, 1, 10},
  };
  for (const Case& c : cases) {
    buf_ifile<char> f(c.doc.data(), static_cast<uint32_t>(c.doc.size()));
    xml_lexer lx(f);
    std::vector<std::u16string> texts;
    // Besides End and Error, a fixed number of steps bounds the loop.
    for (int i = 0; i < 40 && lx.Kind() != xml_lexer::End && lx.Kind() != xml_lexer::Error; ++i) {
      if (lx.Kind() == xml_lexer::Text) texts.push_back(lx.TokenText());
      lx.Next();
    }
    EXPECT_EQ(texts, c.texts) << c.doc;
    EXPECT_EQ(lx.Kind() == xml_lexer::End, c.ok) << c.doc;
    EXPECT_EQ(lx.Line(), c.line) << c.doc;
    // For a refused reference the column is that of its ampersand: in <a>ab cd &bogus; nine
    // characters come before it, so 9.
    EXPECT_EQ(lx.Column(), c.column) << c.doc;
    // Whatever the tokens, the tree is the one a whole parse and a byte by
    // byte parse agree on.
    TrickleFile trickle(c.doc, 1);
    const Parsed slow = ParseFrom(trickle);
    const Parsed whole = Parse(c.doc);
    EXPECT_EQ(slow.ok, whole.ok) << c.doc;
    EXPECT_EQ(slow.column, whole.column) << c.doc;
    // Refused documents are compared too, since their partly built trees must not depend on the
    // chunk size.
    if (slow.root && whole.root) {
      std::u16string a, b;
      Collect(*slow.root, a);
      Collect(*whole.root, b);
      EXPECT_EQ(a, b) << c.doc;
    }
  }
}

TEST(TextXmlReader, KeepsThePartlyBuiltTreeOnFailure) {
  // The input ends with c and a still open, so b is complete and c has just been attached to its
  // parent.
  Parsed p = Parse("<a><b>t</b><c>");
  EXPECT_FALSE(p.ok);
  ASSERT_NE(p.root, nullptr);
  EXPECT_EQ(p.root->name, "a");
  ASSERT_EQ(p.root->children.size(), 2u);
  EXPECT_EQ(p.root->children[0]->texts[0], u"t");
  EXPECT_EQ(p.root->children[1]->name, "c");

  // No start tag was seen before the refusal, so there is nothing to keep.
  Parsed none = Parse("text");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.root, nullptr);
}

TEST(TextXmlReader, AnInputErrorRejectsTheDocument) {
  std::string doc = "<a>" + std::string(3000, 'x') + "</a>";
  TrickleFile f(doc, 1024);
  // The four-byte first read and two of 1024 reach 2052, past this limit and still inside the run
  // of x. The rest of the document never arrives.
  f.FailAfter(2048);
  EXPECT_FALSE(ParseFrom(f).ok);
  EXPECT_TRUE(f.HasError());
}

TEST(TextXmlReader, CapsTheNestingDepth) {
  auto nested = [](int levels) {
    std::string doc;
    for (int i = 0; i < levels; ++i) doc += "<d>";
    for (int i = 0; i < levels; ++i) doc += "</d>";
    return doc;
  };
  // The limit itself is allowed and one level more is refused.
  Parsed ok = Parse(nested(static_cast<int>(xml_parser::kMaxDepth)));
  EXPECT_TRUE(ok.ok);
  EXPECT_FALSE(Parse(nested(static_cast<int>(xml_parser::kMaxDepth) + 1)).ok);

  // Far deeper than any stack would take when recursed into.
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += "<d>";
  // These tags are never closed, so the document would be refused anyway; what counts is that the
  // parse returns instead of running out of stack.
  Parsed p = Parse(deep);
  EXPECT_FALSE(p.ok);
}

TEST(TextXmlReader, LongTokensAreReadWhole) {
  // Both this and the name below are longer than the largest 64 KiB read, so every long token
  // spans several reads.
  std::string big(1 << 20, 'z');
  std::string name(70000, 'n');
  std::string doc = "<" + name + " v='" + big + "'><!--" + big + "-->" + big + "<![CDATA[" + big + "]]></" + name + ">";
  Parsed p = Parse(doc);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.root->name, name);
  EXPECT_EQ(p.root->GetAttributeW("v").size(), big.size());
  // The comment adds nothing, and the plain text and the CDATA section join into one piece, hence
  // twice the size.
  EXPECT_EQ(p.root->texts[0].size(), 2 * big.size());
  std::string refs;
  // Leading zeros are allowed in a reference: each of these is 65, the letter A. At 13 bytes
  // apiece they also fill many chunks.
  for (int i = 0; i < 100000; ++i) refs += "&#0000000065;";
  Parsed r = Parse("<a>" + refs + "</a>");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.root->texts[0], std::u16string(100000, u'A'));
}

TEST_F(XmlLint, AgreesOnWellFormedDocuments) {
  for (const char* doc : kWellFormed) {
    std::string path = Write(doc);
    // Makes sure first that xmllint takes the document, as its answers below would otherwise mean
    // nothing.
    ASSERT_TRUE(Accepts(path)) << "xmllint refuses " << doc;
    Parsed p = Parse(doc);
    ASSERT_TRUE(p.ok) << doc;
    size_t elements = 0, attributes = 0;
    Count(*p.root, elements, attributes);
    // XPath results arrive as printed text, so the counts are compared as strings.
    EXPECT_EQ(XPath(path, "count(//*)"), std::to_string(elements)) << doc;
    EXPECT_EQ(XPath(path, "count(//@*)"), std::to_string(attributes)) << doc;
    std::u16string text;
    Collect(*p.root, text);
    // Both sides are normalized because xmllint keeps whitespace that this parser folds, and a
    // direct comparison would differ there.
    EXPECT_EQ(NormalizeSpace(Utf8(text)), XPath(path, "normalize-space(/*)")) << doc;
  }
}

TEST_F(XmlLint, AgreesOnIllFormedDocuments) {
  for (const Refused& c : IllFormed()) {
    // A document that xmllint accepts does not belong in the shared table, even if this parser
    // refuses it.
    EXPECT_FALSE(Accepts(Write(c.doc))) << "xmllint accepts " << c.what;
    EXPECT_FALSE(Parse(c.doc).ok) << c.what;
  }
}
