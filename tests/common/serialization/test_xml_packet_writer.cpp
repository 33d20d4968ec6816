/*
 * Checks the bytes that the XML packet serializer and the tag-tree writer produce. Short cases
 * compare against literal strings or byte lists. Longer ones replay the same list of Steps on a
 * serializer and on MirrorTree, which builds a tag tree and writes it whole, and then compare the
 * two documents. Escaping has a second yardstick in UnitByUnitEscape, a slow version that seeded
 * random texts are run against. A document can be handed over once, so tests that need both
 * TakeDocument and FinishDocument build one serializer for each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/file.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/serialization/xml_tag.h"
#include "tests/support/process.h"
#include "tree_testing.h"

using xml_parser::tag;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
// The space before the closing mark and the CR LF are part of the expected bytes, 41 in all, so
// changing either shifts each expectation that is built from this string.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

// Copies by range and not as a C string, so zero bytes inside binary documents survive the
// comparison.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A root holding the given pieces and, between them, empty children "c".
std::unique_ptr<tag> Mixed(const std::string& name, const std::vector<std::u16string>& pieces) {
  // With n pieces the tag gets n-1 children, since a tag has one text piece before its first child
  // and one after each child. The children go in first because that is what gives texts its
  // further slots: for {"", " y"} one child is appended, then texts[1] can be set.
  auto t = std::make_unique<tag>(name);
  for (size_t i = 1; i < pieces.size(); ++i) t->AppendChild(std::make_unique<tag>("c"));
  for (size_t i = 0; i < pieces.size(); ++i) t->texts[i] = pieces[i];
  return t;
}

// Neither Indent nor a declaration is in play, so what comes back is the element alone plus the
// closing CR LF, which callers must include in what they expect.
std::string Compact(const tag& t) { return Text(TreeTesting::Write(t, xml_parser::NoDeclaration)); }

}  // namespace

TEST(XmlPacketWriter, SerializerPacketBytes) {
  std::unique_ptr<Serialization::Serializer> s;
  Serialization::CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
  s->Write("Item", std::u16string(u"a b"));
  const std::vector<uint8_t> doc = s->TakeDocument();
  EXPECT_EQ(Text(doc), kBom + kDeclaration + "<XML_SERIALIZER><Item>a b</Item></XML_SERIALIZER>\r\n");
  EXPECT_EQ(kDeclaration.size(), 41u);
  // Taking the document empties the serializer, so a second call gives an empty vector and does
  // not throw.
  EXPECT_TRUE(s->TakeDocument().empty()) << "the document is given once";

  std::unique_ptr<Serialization::Serializer> v;
  Serialization::CreateXMLPacketSerializer(v, xml_parser::ByteOrderMark);
  {
    // The guard ends Rec in its destructor, so the inner block has to close before TakeDocument is
    // called; otherwise the document would be taken with Rec still open.
    Serialization::SerializerElementGuard g(*v, Serialization::ElementInfo("Rec", 3));
    v->BeginElement("Empty");
    v->EndElement("Empty");
    // An empty byte vector has no text, so it comes out in the same short form as an element that
    // was opened and closed with nothing inside.
    v->Write("Blank", std::vector<uint8_t>());
  }
  EXPECT_EQ(Text(v->TakeDocument()),
            kBom + kDeclaration +
                "<XML_SERIALIZER><Rec version=\"3\"><Empty /><Blank /></Rec></XML_SERIALIZER>\r\n");
}

TEST(XmlPacketWriter, TextLayoutTable) {
  // A space that a reader would fold or drop is written as a reference. In "a  b" the first space
  // stays literal and the second becomes &#32;. Next to a child element the space at the piece's
  // edge turns into CR LF instead, so "x " before a child gives "x", CR LF, then the child. A lone
  // space before the first child is the exception and keeps its reference.
  const struct {
    std::vector<std::u16string> pieces;  // around empty children "c"
    // Given without the final CR LF, which the loop below adds to every row.
    const char* expected;
    const char* what;
  } cases[] = {
      {{u""}, "<a />", "empty element"},
      {{u"a b"}, "<a>a b</a>", "inner space"},
      {{u" a"}, "<a>&#32;a</a>", "leading space"},
      {{u"a "}, "<a>a&#32;</a>", "trailing space"},
      {{u"a  b"}, "<a>a &#32;b</a>", "second of two spaces"},
      {{u" "}, "<a>&#32;</a>", "lone space"},
      {{u"<&\">"}, "<a>&lt;&amp;\"></a>", "markup in text"},
      {{u"line1\nline2"}, "<a><![CDATA[line1\r\nline2]]></a>", "multi-line text as CDATA"},
      {{u"a\nb]]>"}, "<a>a&#10;b]]&gt;</a>", "no CDATA around its end mark"},
      {{u"x]]>y"}, "<a>x]]&gt;y</a>", "no literal ]]>"},
      {{u"x]>y"}, "<a>x]>y</a>", "a single ] leaves >"},
      {{u"t\tu"}, "<a>t&#9;u</a>", "TAB without LF"},
      {{u"r\r\nn"}, "<a>r&#13;&#10;n</a>", "CR rules out CDATA"},
      {{u"\tx\ny"}, "<a><![CDATA[\tx\r\ny]]></a>", "TAB inside CDATA"},
      {{u"x ", u""}, "<a>x\r\n<c /></a>", "trailing space before a child"},
      {{u"", u" y"}, "<a><c />\r\ny</a>", "leading space after a child"},
      {{u"", u" "}, "<a><c />&#32;</a>", "lone space at the end"},
      {{u"", u" ", u""}, "<a><c />\r\n<c /></a>", "lone space between children"},
      {{u" ", u""}, "<a>&#32;<c /></a>", "lone space before the first child stays"},
      {{u"  ", u""}, "<a>&#32;\r\n<c /></a>", "two spaces before the first child"},
      {{u"", u" z ", u""}, "<a><c />\r\nz\r\n<c /></a>", "spaces around a piece between children"},
      {{u"\U0001F600"}, "<a>\xF0\x9F\x98\x80</a>", "a surrogate pair is one character"},
      {{u"x\xD800y"}, "<a>x\xEF\xBF\xBDy</a>", "lone high surrogate"},
      {{u"\xDC00"}, "<a>\xEF\xBF\xBD</a>", "lone low surrogate"},
      {{u"\U0001F600\n"}, "<a><![CDATA[\xF0\x9F\x98\x80\r\n]]></a>", "pair inside CDATA"},
      {{u"\u00E9\u20AC"}, "<a>\xC3\xA9\xE2\x82\xAC</a>", "two- and three-byte forms"},
      {{u"n\x01"}, "<a>n&#1;</a>", "control character"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(*Mixed("a", c.pieces)), std::string(c.expected) + "\r\n") << c.what;
}

TEST(XmlPacketWriter, AttributesInByteOrderAndEscaped) {
  // Set in the order b, a, B, ab but expected as B, a, ab, b: names sort by byte value, so the
  // capital (0x42) precedes the small letters (0x61 and up), and "a" precedes the longer "ab".
  tag t("e");
  t.SetAttributeW("b", u"<&\"");
  t.SetAttributeW("a", u" x ");
  // A line feed in an attribute becomes a reference, since CDATA cannot stand inside an attribute
  // value.
  t.SetAttributeW("B", u"l\nm");
  // Joins three rules in one value: "]]>" loses its literal >, the surrogate pair becomes one
  // four-byte character, and the unpaired low surrogate becomes U+FFFD.
  t.SetAttributeW("ab", u"]]>\U0001F600\xDC00");
  EXPECT_EQ(Compact(t),
            "<e B=\"l&#10;m\" a=\"&#32;x&#32;\" ab=\"]]&gt;\xF0\x9F\x98\x80\xEF\xBF\xBD\" "
            "b=\"&lt;&amp;&quot;\" />\r\n");
}

TEST(XmlPacketWriter, IndentedLayoutAndComments) {
  tag a("a");
  a.AppendChild(std::make_unique<tag>("b"));
  // texts[0] is the piece before the first child, so it lands on its own indented line above <b
  // />, whichever of the two was set first.
  a.texts[0] = u"t";
  EXPECT_EQ(Text(TreeTesting::Write(a, xml_parser::Indent | xml_parser::NoDeclaration)),
            "<a>\r\n\tt\r\n\t<b />\r\n</a>\r\n");

  tag r("r");
  tag* child = r.AppendChild(std::make_unique<tag>("!--"));
  // XML forbids "--" inside a comment, so a zero-width space (E2 80 8B) goes between neighbouring
  // hyphens: "---" has two such gaps and gets two of them. The body is also padded with a space on
  // either side, which keeps a final hyphen from touching the closing mark, and its line feed
  // becomes CR LF.
  child->texts[0] = u"a--b\nc---";
  EXPECT_EQ(Compact(r), "<r><!-- a-\xE2\x80\x8B-b\r\nc-\xE2\x80\x8B-\xE2\x80\x8B- --></r>\r\n");
}

TEST(XmlPacketWriter, DocumentFlags) {
  tag r("r");
  r.texts[0] = u"x";
  EXPECT_EQ(Text(TreeTesting::Write(r, 0)), kDeclaration + "<r>x</r>\r\n");
  EXPECT_EQ(Text(TreeTesting::Write(r, xml_parser::ByteOrderMark)), kBom + kDeclaration + "<r>x</r>\r\n");
  EXPECT_EQ(Text(TreeTesting::Write(r, xml_parser::ByteOrderMark | xml_parser::NoDeclaration)),
            kBom + "<r>x</r>\r\n");
  // Binary ignores the other bits.
  EXPECT_EQ(TreeTesting::Write(r, xml_parser::Binary | xml_parser::ByteOrderMark | xml_parser::Indent),
            (std::vector<uint8_t>{0x42, 0x58, 0x4D, 0x4C, 0x01, 0x01, 0x00, 0x01, 0x72, 0x00, 0x01, 0x01, 0x78}));
  buf_ofile<unsigned char> none;
  // A null root yields no bytes at all, not even the declaration that flags 0 would otherwise ask
  // for.
  xml_parser::WriteDocument(nullptr, none, 0);
  EXPECT_TRUE(none.Data().empty());
}

// A name is written as an index into the names met so far. An index equal to their count brings in
// a new one, followed by its length and spelling; a lower index stands alone. Elements and
// attributes share the one table, which is why the child called "id" can reuse the name first seen
// on an attribute.
TEST(XmlPacketWriter, BinaryNamesAreSpelledOnlyAtFirstUse) {
  tag r("r");
  r.SetAttributeW("id", u"\u00E9");
  tag* c1 = r.AppendChild(std::make_unique<tag>("r"));
  c1->SetAttributeW("id", u"2");
  r.AppendChild(std::make_unique<tag>("id"));
  // Two children need three pieces, and this assignment replaces the whole list, so it must come
  // after the children are appended and must keep their count plus one.
  r.texts = {u"a", u"", u"\U0001F600"};
  // Lengths count UTF-8 bytes and not UTF-16 units: the one-unit value U+00E9 has length 2, and
  // the surrogate pair in the last piece has length 4. Each child is written whole between the two
  // pieces that surround it.
  const std::vector<uint8_t> expected = {
      'B', 'X', 'M', 'L', 1, 1,
      0x00, 0x01, 'r',              // name 0 = "r"
      0x01,                         // one attribute
      0x01, 0x02, 'i', 'd',         // name 1 = "id"
      0x02, 0xC3, 0xA9,             // its value
      0x03,                         // three text pieces
      0x01, 'a',                    // piece 0
      0x00, 0x01, 0x01, 0x01, '2', 0x01, 0x00,  // child r: known names alone
      0x00,                         // piece 1
      0x01, 0x00, 0x01, 0x00,       // child id
      0x04, 0xF0, 0x9F, 0x98, 0x80, // piece 2
  };
  EXPECT_EQ(TreeTesting::Write(r, xml_parser::Binary), expected);
}

TEST(XmlPacketWriter, LongVarintsInBinary) {
  tag r("r");
  // 200 is the first interesting size here because it no longer fits seven bits. Its low seven
  // bits are 0x48, which with the continuation bit gives 0xC8; the remaining bit gives 0x01.
  r.texts[0] = std::u16string(200, u'q');
  const std::vector<uint8_t> bytes = TreeTesting::Write(r, xml_parser::Binary);
  // Stops the test before the indexing below could run past the end of a document that came out
  // too short.
  ASSERT_GE(bytes.size(), 14u);
  // Eleven bytes come first: six of header, three for the name (index, length, 'r'), one for the
  // attribute count and one for the piece count. The length therefore sits at offsets 11 and 12,
  // and the text starts at 13.
  EXPECT_EQ(bytes[11], 0xC8);
  EXPECT_EQ(bytes[12], 0x01);
  EXPECT_EQ(bytes.size(), 13u + 200u);
}

namespace {

// Takes at most `room` bytes in all, then writes short.
class ShortFile : public o_file {
 public:
  explicit ShortFile(size_t room) : room_(room) {}
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    // Counted before the error check, so calls that arrive after the failure are seen too;
    // ShortWritesBecomeDiskFull relies on that.
    ++calls;
    count = 0;
    // This class sets no error itself. It reports a short count, and the error seen afterwards
    // comes from the code that called it. From then on nothing more is taken.
    if (HasError()) return;
    // The minimum is worked out as size_t and cannot exceed size, so the narrowing back to 32 bits
    // loses nothing. Once the room is used up the count is 0.
    count = static_cast<uint32_t>(std::min<size_t>(size, room_));
    data.append(static_cast<const char*>(buffer), count);
    room_ -= count;
  }
  void Flush() override { ++flushes; }
  std::string data;
  int calls = 0;
  int flushes = 0;

 private:
  // Bytes still to be accepted; it shrinks with each write and cannot go below zero, since count
  // is capped by it.
  size_t room_;
};

}  // namespace

TEST(XmlPacketWriter, ShortWritesBecomeDiskFull) {
  tag r("r");
  r.AppendChild(std::make_unique<tag>("a"));
  r.AppendChild(std::make_unique<tag>("b"));
  // Ten bytes hold the three-byte mark and the first seven of the declaration, so the failure
  // falls in the middle of the second piece written.
  ShortFile out(10);
  xml_parser::WriteDocument(&r, out, xml_parser::ByteOrderMark);
  EXPECT_EQ(out.LastError().Code(), Common::kErrDiskFull);
  EXPECT_EQ(out.data.size(), 10u);
  EXPECT_GT(out.calls, 3) << "writing goes on after the failure";
  // One flush takes place even though the writing failed.
  EXPECT_EQ(out.flushes, 1);

  ShortFile roomy(1000);
  xml_parser::WriteDocument(&r, roomy, xml_parser::ByteOrderMark);
  EXPECT_FALSE(roomy.HasError());
  // One call each: BOM, declaration, "<r>", "<a />", "<b />", "</r>", CR LF.
  EXPECT_EQ(roomy.calls, 7);
  EXPECT_EQ(roomy.data, kBom + kDeclaration + "<r><a /><b /></r>\r\n");
}

TEST(XmlPacketWriter, TooManyAttributesForTheBinaryFormFail) {
  tag r("r");
  // The names a0 to a255 differ, so no attribute replaces another and the tag really holds 256 of
  // them, one more than a single byte can count.
  for (int i = 0; i < 256; ++i) r.SetAttributeInt("a" + std::to_string(i), i);
  buf_ofile<unsigned char> out;
  xml_parser::WriteDocument(&r, out, xml_parser::Binary);
  // The failure is left on the output file as an error code; nothing is thrown.
  EXPECT_EQ(out.LastError().Code(), Serialization::kErrMetaInfoInconsistentDuringSerialize);
}

TEST(XmlPacketWriter, XmllintAcceptsOurPackets) {
  // RunProgram reports 127 when the program cannot be found. The test then fails and is not
  // skipped, so a machine without the tool cannot pass it unnoticed.
  if (TestSupport::RunProgram({"xmllint", "--version"}).status == 127)
    FAIL() << "xmllint is missing (Debian package libxml2-utils)";
  // Holds the packets for as long as xmllint needs them, so it has to stay in scope until the run
  // at the end.
  const TestSupport::TempDir dir("corvane-xml");
  // The fixed seed gives the same trees on every run. Lone surrogates may be among the texts
  // because the text forms replace them with U+FFFD, which a strict parser takes.
  TreeTesting::RandomTrees trees(20240611, TreeTesting::kLineBreaks | TreeTesting::kLoneSurrogates, true);
  std::vector<std::string> lint = {"xmllint", "--noout"};
  for (int i = 0; i < 150; ++i) {
    std::unique_ptr<tag> t = trees.Tree();
    // The layouts take turns by remainder: 0 writes a byte order mark, 1 writes the plain form, 2
    // indents. Of the 150 trees each layout gets 50.
    const std::vector<uint8_t> bytes =
        TreeTesting::Write(*t, i % 3 == 0 ? xml_parser::ByteOrderMark : (i % 3 == 1 ? 0u : xml_parser::Indent));
    const std::string path = dir / ("p" + std::to_string(i) + ".xml");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before xmllint opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    lint.push_back(path);
  }
  // Packets from the serializer as well.
  std::unique_ptr<Serialization::Serializer> s;
  Serialization::CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
  // Puts the hard cases into one value: spaces at both ends, the CDATA end mark, markup, and a
  // line feed with a TAB. The end mark rules out CDATA here, so the whole value goes through
  // references.
  s->Write("Text", std::u16string(u" ]]> <x> & \"q\" \n\t end "));
  s->Write("Bytes", std::vector<uint8_t>(100, 0xAB));
  s->Write("Error", Common::Error::ErrorA(COMMON_LINE_TAG, 0x9C0004, "e"));
  s->Write("Double", 3.25);
  const std::vector<uint8_t> packet = s->TakeDocument();
  const std::string path = dir / "packet.xml";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(packet.data()), packet.size());
  lint.push_back(path);

  // All paths go to a single xmllint process, so its status is 0 when it accepts every file, and
  // its error output tells which one it refused.
  const TestSupport::RunResult r = TestSupport::RunProgram(lint);
  EXPECT_EQ(r.status, 0) << r.err;
}

namespace {

// One call on the serializer; Text writes a value under an empty name, into
// the open element itself.
struct Step {
  enum Kind { Begin, End, Value, Text, Take } kind;
  std::string name;
  std::u16string text;
  // Read for Begin steps; 0 means that the element gets no version attribute.
  uint64_t version = 0;
};

// What the same calls make of a tag tree, written by the tree writer: the
// layout every packet has always had.
class MirrorTree {
 public:
  // current_ is initialised from root_, so root_ must remain declared before it.
  MirrorTree() : root_(new tag("XML_SERIALIZER")), current_(root_.get()) {}

  // False where the serializer is to refuse the call.
  bool Apply(const Step& step) {
    switch (step.kind) {
      case Step::Begin: return Begin(step.name, step.version);
      case Step::End: return End(step.name);
      case Step::Value:
        // With an empty name both Begin and End do nothing and report success, so the text falls
        // on the element that is already open. That makes such a Value step the same as a Text
        // step.
        if (!Begin(step.name, 0)) return false;
        if (!SetText(step.text)) return false;
        return End(step.name);
      case Step::Text: return SetText(step.text);
      // Taking needs the flags, so nothing happens to the tree here; the caller goes to Take
      // itself.
      case Step::Take: return true;
    }
    return false;
  }
  // Writes whatever was built, elements still open included, since a tree has no notion of an
  // unclosed tag. Dropping the tree and the current element afterwards makes later named or text
  // calls fail, as they must on a serializer whose document is gone.
  std::vector<uint8_t> Take(uint32_t flags) {
    buf_ofile<unsigned char> out;
    xml_parser::WriteDocument(root_.get(), out, flags);
    root_.reset();
    current_ = nullptr;
    return out.Take();
  }

 private:
  bool Begin(const std::string& name, uint64_t version) {
    if (name.empty()) return true;
    if (current_ == nullptr) return false;
    auto child = std::make_unique<tag>(name);
    // The attribute appears only for a version other than 0, in decimal: 3 gives version="3".
    if (version != 0) child->SetAttribute("version", std::to_string(version));
    current_ = current_->AppendChild(std::move(child));
    return true;
  }
  bool End(const std::string& name) {
    if (name.empty()) return true;
    // The name is not compared with the open element; any name but the empty one closes it.
    // Closing the root leaves current_ null, so that call reports a refusal and so does each later
    // one with a name or a text.
    current_ = current_ ? current_->parent : nullptr;
    return current_ != nullptr;
  }
  bool SetText(const std::u16string& text) {
    if (current_ == nullptr) return false;
    // Replaces the piece before the first child, even when children are already there. A text set
    // late therefore moves ahead of its siblings, and a second text wipes out the first.
    current_->texts.front() = text;
    return true;
  }

  std::unique_ptr<tag> root_;
  // Points into the tree owned by root_, and is null once the root was ended or the document
  // taken.
  tag* current_;
};

// Turns a refusal, which the serializer reports by throwing Common::Error, into false so that it
// can be compared with MirrorTree::Apply. Other exceptions pass through and fail the test. `taken`
// changes for a Take step and is left alone otherwise.
bool RunStep(Serialization::Serializer& s, const Step& step, std::vector<uint8_t>& taken) {
  try {
    switch (step.kind) {
      case Step::Begin: s.BeginElement(Serialization::ElementInfo(step.name, step.version)); break;
      case Step::End: s.EndElement(Serialization::ElementInfo(step.name)); break;
      case Step::Value: s.Write(Serialization::ElementInfo(step.name), step.text); break;
      case Step::Text: s.Write(Serialization::ElementInfo(""), step.text); break;
      case Step::Take: taken = s.TakeDocument(); break;
    }
    return true;
  } catch (const Common::Error&) {
    return false;
  }
}

}  // namespace

// The compact text form is written while the elements come, without a tree:
// every sequence of calls must give the bytes the tree writer gives.
TEST(XmlPacketWriter, CompactPacketsAreTheTreeWritersBytes) {
  using S = Step;
  // Chosen so that the layout depends on more than the units themselves: spaces whose form hangs
  // on what follows, multi-line texts that may or may not become CDATA, and a surrogate pair
  // beside a lone one.
  const std::u16string kTexts[] = {u"a b", u" lead", u"trail ", u" ", u"  ", u"", u"x\ny", u"x\ny ", u"]]>",
                                   u"a]]>\nb", u"<&\">'", u"\x01\t\r", u"\xD83D\xDE00 \xD800", u"  two  spaces  "};
  // The hard part for a writer without a tree is text whose form is settled by what comes later.
  // "head " ends in CR LF when a child follows and in &#32; when the element ends there, so it
  // cannot be finished when it arrives. A text set after children has to go in front of bytes
  // already produced.
  std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"nothing", {}},
      {"empty element and versions",
       {{S::Begin, "Rec", u"", 3}, {S::Begin, "E"}, {S::End, "E"}, {S::Begin, "Big", u"", UINT64_MAX},
        {S::End, "Big"}, {S::End, "Rec"}}},
      {"text before children", {{S::Begin, "R"}, {S::Text, "", u"head "}, {S::Value, "c", u"1"}, {S::End, "R"}}},
      {"lone space before children", {{S::Begin, "R"}, {S::Text, "", u" "}, {S::Value, "c", u"1"}, {S::End, "R"}}},
      {"text set after children",
       {{S::Begin, "R"}, {S::Value, "c", u"1"}, {S::Text, "", u"late  "}, {S::Value, "d", u"2"},
        {S::Text, "", u"later"}, {S::Begin, "e"}, {S::Text, "", u"x"}, {S::End, "e"}, {S::End, "R"}}},
      {"text replaced", {{S::Begin, "R"}, {S::Text, "", u"one"}, {S::Text, "", u""}, {S::End, "R"}}},
      {"comment with hidden children",
       {{S::Begin, "!--", u"", 2}, {S::Text, "", u"a--b\nc"}, {S::Value, "x", u"y"}, {S::Begin, "!--"},
        {S::Text, "", u"inner"}, {S::End, "!--"}, {S::Text, "", u"last--"}, {S::End, "!--"}, {S::Value, "z", u"w"}}},
      {"comment in text", {{S::Begin, "R"}, {S::Begin, "!--"}, {S::End, "!--"}, {S::Text, "", u"t "}, {S::End, "R"}}},
      {"root ended", {{S::Value, "a", u"1"}, {S::End, "R"}, {S::Begin, "b"}, {S::Value, "c", u"2"}, {S::Text, "", u"3"}}},
      {"open at the end", {{S::Begin, "A"}, {S::Begin, "B"}, {S::Text, "", u"b"}, {S::Begin, "C"}}},
      {"taken twice", {{S::Value, "a", u"1"}, {S::Take}, {S::Begin, "b"}, {S::Take}}},
      {"empty names", {{S::Begin, ""}, {S::End, ""}, {S::Value, "", u"root text"}, {S::Value, "a", u""}}},
      {"values beside children",
       {{S::Begin, "R"}, {S::Text, "", u"lead "}, {S::Value, "a", u"1"}, {S::Begin, "B"}, {S::Value, "c", u""},
        {S::End, "B"}, {S::Value, "!--", u"note"}, {S::Value, "d", u"x y"}, {S::End, "R"}}},
  };
  // Puts every text in three places: as the whole content of an element, as the piece before a
  // first child, and as a piece set when a child already exists.
  for (const std::u16string& text : kTexts) {
    cases.push_back({"leaf", {{S::Value, "v", text}}});
    cases.push_back({"first piece", {{S::Begin, "p"}, {S::Text, "", text}, {S::Value, "c", text}, {S::End, "p"}}});
    cases.push_back({"late piece", {{S::Begin, "p"}, {S::Value, "c", u"1"}, {S::Text, "", text}, {S::End, "p"}}});
  }
  // Indent and Binary are left out because those forms are built as a tree anyway and would not
  // exercise the streaming path.
  for (const uint32_t flags : {0u, uint32_t(xml_parser::ByteOrderMark), uint32_t(xml_parser::NoDeclaration)}) {
    for (const auto& c : cases) {
      std::unique_ptr<Serialization::Serializer> s;
      Serialization::CreateXMLPacketSerializer(s, flags);
      MirrorTree mirror;
      std::vector<uint8_t> streamed;
      std::vector<uint8_t> expected;
      bool taken = false;
      for (size_t i = 0; i < c.second.size(); ++i) {
        const Step& step = c.second[i];
        std::vector<uint8_t> got;
        const bool accepted = RunStep(*s, step, got);
        if (step.kind == S::Take) {
          // The first Take hands over both documents; a later one must give nothing.
          if (!taken) {
            streamed = got;
            expected = mirror.Take(flags);
          } else {
            EXPECT_TRUE(got.empty()) << c.first;
          }
          taken = true;
          continue;
        }
        // After a take the serializer has to refuse every further call in these cases. The test on
        // `taken` comes first, so the mirror, which has no tree left, is not asked.
        EXPECT_EQ(accepted, !taken && mirror.Apply(step)) << c.first << " step " << i << " flags " << flags;
      }
      if (!taken) {
        streamed = s->TakeDocument();
        expected = mirror.Take(flags);
        // The same calls finished in place give the same bytes, from the
        // writer's own text, once.
        std::unique_ptr<Serialization::Serializer> f;
        Serialization::CreateXMLPacketSerializer(f, flags);
        std::vector<uint8_t> unused;
        // Results are dropped because the loop above has already checked, for the same steps,
        // which calls are accepted.
        for (const Step& step : c.second) (void)RunStep(*f, step, unused);
        size_t size = 0;
        std::vector<uint8_t> kept;
        // The compact form returns a pointer to the writer's own bytes and leaves the caller's
        // vector empty; the tree-built forms use that vector instead.
        const uint8_t* bytes = f->FinishDocument(size, kept);
        ASSERT_NE(bytes, nullptr) << c.first;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), Text(expected)) << c.first;
        EXPECT_TRUE(kept.empty()) << c.first;
        // A second finish gives null and resets size to 0, which is why the last comparison below
        // takes its length from the expected text.
        EXPECT_EQ(f->FinishDocument(size, kept), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(f->TakeDocument().empty());
        // Reads through the pointer from the first finish again, after two further calls on the
        // writer. Callers may hold on to it until the writer is destroyed, not beyond.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), Text(expected).size()), Text(expected))
            << "the bytes stay while the writer lives";
      }
      EXPECT_EQ(Text(streamed), Text(expected)) << c.first << " flags " << flags;
    }
  }
}

namespace {

// A pointer as its codec writes it: present or not, the value's version,
// the calls inside the value, pointers inside it, calls after those.
struct Pointer {
  bool present = true;
  uint64_t version = 0;
  std::vector<Step> before;
  // A vector of the struct's own type; vector accepts an element type that is still incomplete
  // here. Nesting can be as deep as a test wants.
  std::vector<Pointer> inner;
  std::vector<Step> after;
};

// Each element opened and closed on its own, as the element guards do.
void PointerTheLongWay(Serialization::Serializer& s, const Pointer& p, bool shortWay, int& taken) {
  std::vector<uint8_t> unused;
  // True means that the wrapping is already written up to the inside of the value. On false the
  // code goes on to the element calls below, so a refused BeginPointer must have written nothing.
  // Inner pointers ask again for themselves.
  if (shortWay && s.BeginPointer(p.present, p.version)) {
    ++taken;
    // An absent pointer has no value to stay open, so BeginPointer has written it completely, and
    // EndPointer must not follow.
    if (!p.present) return;
    for (const Step& step : p.before) RunStep(s, step, unused);
    for (const Pointer& inner : p.inner) PointerTheLongWay(s, inner, shortWay, taken);
    for (const Step& step : p.after) RunStep(s, step, unused);
    // Closes in one call what three EndElement calls close on the long way.
    s.EndPointer();
    return;
  }
  s.BeginElement(Serialization::ElementInfo("shared_ptr"));
  s.BeginElement(Serialization::ElementInfo("raw_ptr"));
  // The mark is written for absent pointers too; only the ptr_value element depends on it. Unlike
  // the steps run through RunStep, these direct calls let an error out to the test.
  s.Write(Serialization::ElementInfo("ptr_mark"), static_cast<uint8_t>(p.present ? 1 : 0));
  if (p.present) {
    s.BeginElement(Serialization::ElementInfo("ptr_value", p.version));
    for (const Step& step : p.before) RunStep(s, step, unused);
    for (const Pointer& inner : p.inner) PointerTheLongWay(s, inner, shortWay, taken);
    for (const Step& step : p.after) RunStep(s, step, unused);
    s.EndElement(Serialization::ElementInfo("ptr_value"));
  }
  s.EndElement(Serialization::ElementInfo("raw_ptr"));
  s.EndElement(Serialization::ElementInfo("shared_ptr"));
}

}  // namespace

// A pointer's wrapping written in one step gives the bytes of its elements
// written one by one, in every layout; only the compact text form takes the
// short way, and not inside a comment or once the root was ended.
TEST(XmlPacketWriter, PointersInOneStepAreTheElementsBytes) {
  using S = Step;
  const Pointer leaf{true, 0, {{S::Value, "A", u"1"}}, {}, {}};
  const Pointer empty{true, 0, {}, {}, {}};
  const Pointer absent{false, 0, {}, {}, {}};
  const Pointer versioned{true, 7, {{S::Value, "ID", u"x y"}}, {leaf, absent, empty}, {{S::Value, "Z", u""}}};
  // Its late text lands in ptr_value after an inner pointer was written, so it must replace "head
  // " in front of bytes that are already there.
  const Pointer texted{true, 0, {{S::Text, "", u"head "}, {S::Value, "B", u"2"}}, {leaf}, {{S::Text, "", u"late"}}};
  // Three pointers around `versioned`, with versions 3, 2 and none, which itself holds three more:
  // five levels in all on the way to the innermost ones.
  const Pointer deep{true, 3, {}, {{true, 2, {}, {{true, 0, {}, {versioned}, {}}}, {}}}, {}};
  struct Case {
    const char* name;
    std::vector<Step> before;
    std::vector<Pointer> pointers;
    std::vector<Step> after;
    // Whether at least one BeginPointer is expected to succeed; it says nothing of how many.
    bool shortWay;  // in the compact text form
  };
  const std::vector<Case> cases = {
      {"first child", {{S::Begin, "R"}}, {leaf}, {{S::End, "R"}}, true},
      {"after a sibling and a piece", {{S::Begin, "R"}, {S::Text, "", u"lead "}, {S::Value, "v", u"1"}},
       {absent, leaf}, {{S::Value, "w", u"2"}, {S::End, "R"}}, true},
      {"a held piece before it", {{S::Begin, "R", u"", 4}, {S::Text, "", u"  two "}}, {versioned},
       {{S::End, "R"}}, true},
      {"empty and absent", {{S::Begin, "R"}}, {empty, absent, empty}, {{S::End, "R"}}, true},
      {"at the root", {}, {texted, deep}, {}, true},
      {"nested deep", {{S::Begin, "R"}, {S::Begin, "Q"}}, {deep}, {{S::End, "Q"}, {S::End, "R"}}, true},
      {"inside a comment", {{S::Begin, "!--"}, {S::Text, "", u"note"}}, {leaf, versioned},
       {{S::End, "!--"}, {S::Value, "after", u"1"}}, false},
      {"root ended", {{S::End, "R"}}, {leaf}, {}, false},
  };
  for (const uint32_t flags : {0u, uint32_t(xml_parser::ByteOrderMark), uint32_t(xml_parser::Indent),
                               uint32_t(xml_parser::Binary)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
      std::vector<uint8_t> documents[2];
      bool failed[2] = {false, false};
      int taken = 0;
      // Way 0 spells out every element, way 1 tries BeginPointer first. `taken` can rise only on
      // way 1.
      for (int way = 0; way < 2; ++way) {
        std::unique_ptr<Serialization::Serializer> s;
        Serialization::CreateXMLPacketSerializer(s, flags);
        std::vector<uint8_t> unused;
        for (const Step& step : c.before) RunStep(*s, step, unused);
        // With the root already ended the element calls throw. The remaining pointers are then
        // skipped, and both ways have to fail alike.
        try {
          for (const Pointer& p : c.pointers) PointerTheLongWay(*s, p, way == 1, taken);
        } catch (const Common::Error&) {
          failed[way] = true;
        }
        for (const Step& step : c.after) RunStep(*s, step, unused);
        documents[way] = s->TakeDocument();
      }
      EXPECT_EQ(failed[1], failed[0]);
      EXPECT_EQ(Text(documents[1]), Text(documents[0]));
      const bool compact = (flags & (xml_parser::Indent | xml_parser::Binary)) == 0;
      // Keeps the comparison from becoming empty: if BeginPointer refused everything, both
      // documents would be equal simply because both took the long way.
      EXPECT_EQ(taken > 0, compact && c.shortWay);
    }
  }
}

// The forms built as a tree (indented, binary) finish through the caller's
// vector, with the bytes TakeDocument gives, once.
TEST(XmlPacketWriter, FinishedTreeFormsAreTakeDocumentsBytes) {
  for (const uint32_t flags : {uint32_t(xml_parser::Indent), uint32_t(xml_parser::Binary)}) {
    std::vector<uint8_t> documents[2];
    for (int finish = 0; finish < 2; ++finish) {
      std::unique_ptr<Serialization::Serializer> s;
      Serialization::CreateXMLPacketSerializer(s, flags);
      {
        Serialization::SerializerElementGuard g(*s, Serialization::ElementInfo("Rec", 3));
        s->Write("Name", std::u16string(u"a <b>"));
        s->Write("Size", uint64_t{1048576});
      }
      if (finish == 0) {
        documents[0] = s->TakeDocument();
        continue;
      }
      size_t size = 0;
      std::vector<uint8_t> kept;
      const uint8_t* bytes = s->FinishDocument(size, kept);
      // The bytes live in the caller's vector, so here the pointer lasts as long as `kept` stays
      // unchanged, not as long as the writer.
      EXPECT_EQ(bytes, kept.data());
      EXPECT_EQ(size, kept.size());
      // Copied out before `kept` is passed to the second call below.
      documents[1] = kept;
      EXPECT_EQ(s->FinishDocument(size, kept), nullptr);
      EXPECT_EQ(size, 0u);
    }
    // Two empty documents would compare equal, so this makes sure there is something to compare.
    EXPECT_FALSE(documents[0].empty());
    EXPECT_EQ(documents[0], documents[1]) << flags;
  }
}

TEST(XmlPacketWriter, Utf8TextStopsAtTheFirstNulAndReplacesLoneSurrogates) {
  const struct {
    // Texts with a zero unit inside are built with an explicit length, since the plain literal
    // would end there. In the row D83D, 0, DE00 the conversion stops at the zero: the high
    // surrogate has no partner and gives one U+FFFD, and the low one is not reached.
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"plain \x7F", "plain \x7F"},
      {std::u16string(u"a\0b", 3), "a"},
      {u"\x80\xE9\x7FF\x800\xFFFD", "\xC2\x80\xC3\xA9\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"x\xD83D", "x\xEF\xBF\xBD"},
      {std::u16string(u"\xD83D\0\xDE00", 3), "\xEF\xBF\xBD"},
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_parser::ToUtf8Text(c.text), c.utf8) << TreeTesting::Escaped(c.text);
}

namespace {

// Errors as records carry them: success, a code alone, a text, a chain too
// long for a field's room.
std::vector<std::pair<Common::Error, const char*>> ErrorSamples() {
  // 200 characters make the spelled error longer than kDirectTextRoom, so this sample goes the
  // long way where the short ones go in one step.
  const std::string longText(200, 'x');
  return {
      {Common::Error(), "success"},
      {Common::Error(COMMON_LINE_TAG, 0x40004), "code"},
      {Common::Error(COMMON_LINE_TAG, 0x9C0001, u"a <text> & more\n"), "text"},
      {Common::Error(COMMON_LINE_TAG, 0x9C0002, longText.c_str()), "long"},
  };
}

// Writes one typed value the way a record codec does: at the root, after a
// parent's first text piece, and under a versioned parent, beside the same
// steps given as text to the tree writer.
// `direct`: the value goes in as a record's field does, in one step where
// the writer takes it that way.
template <class T>
void ExpectTypedValueAsTree(const T& value, const char* label, bool direct = false) {
  using S = Step;
  // The mirror gets this text, while the serializer gets the typed value, so the two documents
  // agree only if the typed path spells and escapes the value exactly as its text would be.
  const std::u16string text = Serialization::ValueToText(value);
  const std::vector<std::vector<Step>> shapes = {
      {{S::Value, "v", text}},
      {{S::Begin, "p"}, {S::Text, "", u"head "}, {S::Value, "LongFieldNameOfARecord", text}, {S::Value, "w", text},
       {S::End, "p"}},
      {{S::Begin, "p", u"", 7}, {S::Value, "v", text}, {S::End, "p"}},
  };
  for (size_t n = 0; n < shapes.size(); ++n) {
    std::unique_ptr<Serialization::Serializer> s;
    Serialization::CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
    MirrorTree mirror;
    for (const Step& step : shapes[n]) {
      ASSERT_TRUE(mirror.Apply(step));
      if (step.kind == S::Value && direct) {
        // The values WriteDirectField must take: integers (bool counts as one), GUIDs, wide text,
        // and errors whose text is neither empty nor longer than the room. Doubles and narrow
        // strings are expected to be refused.
        const bool plain = std::is_integral<T>::value || std::is_same<T, Common::Guid>::value ||
                           std::is_same<T, std::u16string>::value ||
                           (std::is_same<T, Common::Error>::value && !text.empty() &&
                            text.size() <= Serialization::kDirectTextRoom);
        const bool took = Serialization::WriteDirectField(*s, step.name.c_str(), value);
        EXPECT_EQ(took, plain) << label;
        // After a refusal the ordinary write follows, so the byte comparison also proves that the
        // refused call left nothing behind.
        if (!took) s->Write(Serialization::ElementInfo(step.name), value);
      } else if (step.kind == S::Value) {
        s->Write(Serialization::ElementInfo(step.name), value);
      } else
        {
        std::vector<uint8_t> unused;
        ASSERT_TRUE(RunStep(*s, step, unused));
      }
    }
    EXPECT_EQ(Text(s->TakeDocument()), Text(mirror.Take(xml_parser::ByteOrderMark))) << label << " shape " << n;
  }
}

}  // namespace

// Numbers, flags and GUIDs go into the packet without their wide text: the
// bytes must stay those of the text the tree writer escapes.
TEST(XmlPacketWriter, TypedValuesAreTheTreeWritersBytes) {
  Common::Guid guid;
  ASSERT_TRUE(Common::Guid::FromString(guid, "0eb9d691-1fd3-ea4e-968d-850950ac7987"));
  // Each integer width is tried at its limits, where a wrong digit count or a sign lost in
  // negating the minimum would show.
  ExpectTypedValueAsTree(false, "false");
  ExpectTypedValueAsTree(true, "true");
  ExpectTypedValueAsTree(uint8_t(0), "u8 0");
  ExpectTypedValueAsTree(uint8_t(255), "u8 max");
  ExpectTypedValueAsTree(uint16_t(65535), "u16 max");
  ExpectTypedValueAsTree(int16_t(INT16_MIN), "i16 min");
  ExpectTypedValueAsTree(uint32_t(UINT32_MAX), "u32 max");
  ExpectTypedValueAsTree(int32_t(INT32_MIN), "i32 min");
  ExpectTypedValueAsTree(int32_t(-1), "i32 -1");
  ExpectTypedValueAsTree(uint64_t(0), "u64 0");
  ExpectTypedValueAsTree(uint64_t(UINT64_MAX), "u64 max");
  ExpectTypedValueAsTree(int64_t(INT64_MIN), "i64 min");
  ExpectTypedValueAsTree(int64_t(INT64_MAX), "i64 max");
  ExpectTypedValueAsTree(Common::Guid(), "null guid");
  ExpectTypedValueAsTree(guid, "guid");
  ExpectTypedValueAsTree(0.5, "double");
  ExpectTypedValueAsTree(std::string("a<b> c"), "narrow text");
  for (const auto& [error, label] : ErrorSamples()) ExpectTypedValueAsTree(error, label);
}

// A record's fields written in one step: the same bytes as the element calls.
TEST(XmlPacketWriter, DirectFieldsAreTheTreeWritersBytes) {
  Common::Guid guid;
  ASSERT_TRUE(Common::Guid::FromString(guid, "0eb9d691-1fd3-ea4e-968d-850950ac7987"));
  ExpectTypedValueAsTree(false, "false", true);
  ExpectTypedValueAsTree(true, "true", true);
  ExpectTypedValueAsTree(uint8_t(255), "u8 max", true);
  ExpectTypedValueAsTree(int16_t(INT16_MIN), "i16 min", true);
  ExpectTypedValueAsTree(uint32_t(0), "u32 0", true);
  ExpectTypedValueAsTree(int32_t(-1), "i32 -1", true);
  ExpectTypedValueAsTree(uint64_t(UINT64_MAX), "u64 max", true);
  ExpectTypedValueAsTree(int64_t(INT64_MIN), "i64 min", true);
  ExpectTypedValueAsTree(Common::Guid(), "null guid", true);
  ExpectTypedValueAsTree(guid, "guid", true);
  // These texts need references, CDATA or U+FFFD, so a direct write cannot get by with copying the
  // units.
  for (const std::u16string text : {u"", u" ", u"a b ", u"<&\">", u"x\ny", u"\xD83D\xDE00 \xD800", u"]]>"})
    ExpectTypedValueAsTree(text, "wide text", true);
  ExpectTypedValueAsTree(0.5, "double", true);
  ExpectTypedValueAsTree(std::string("a<b> c"), "narrow text", true);
  for (const auto& [error, label] : ErrorSamples()) ExpectTypedValueAsTree(error, label, true);
}

namespace {

// The places a record puts an optional field: at the root, after a first
// piece, under a versioned record, and with a piece set late.
struct OptionalPlace {
  const char* label;
  std::vector<Step> before;
  std::vector<Step> after;
};

const std::vector<OptionalPlace>& OptionalPlaces() {
  using S = Step;
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<OptionalPlace> places = {
      {"at the root", {}, {}},
      {"after a first piece", {{S::Begin, "p"}, {S::Text, "", u"head "}}, {{S::Value, "w", u"1"}, {S::End, "p"}}},
      {"under a versioned record", {{S::Begin, "p", u"", 5}, {S::Value, "w", u"x y"}}, {{S::End, "p"}}},
      {"with a piece set late", {{S::Begin, "p"}, {S::Value, "w", u"1"}}, {{S::Text, "", u"late "}, {S::End, "p"}}},
  };
  return places;
}

// In every place, `write` gives the bytes the tree writer gives for
// `elements`.
void ExpectOneStepAsTree(const std::vector<Step>& elements,
                         const std::function<bool(Serialization::Serializer&)>& write, const std::string& label) {
  for (const OptionalPlace& place : OptionalPlaces()) {
    std::unique_ptr<Serialization::Serializer> s;
    Serialization::CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
    MirrorTree mirror;
    std::vector<uint8_t> unused;
    // The steps around the field go to both sides. Between them the mirror gets the separate
    // elements, while the serializer gets the single call under test.
    for (const Step& step : place.before) ASSERT_TRUE(mirror.Apply(step) && RunStep(*s, step, unused));
    for (const Step& step : elements) ASSERT_TRUE(mirror.Apply(step));
    // Does not stop on failure, so the comparison at the end still shows what the refused call did
    // to the document.
    EXPECT_TRUE(write(*s)) << place.label << " " << label;
    for (const Step& step : place.after) ASSERT_TRUE(mirror.Apply(step) && RunStep(*s, step, unused));
    EXPECT_EQ(Text(s->TakeDocument()), Text(mirror.Take(xml_parser::ByteOrderMark))) << place.label << " " << label;
  }
}

}  // namespace

// A set optional field in one step, beside its four elements given to the
// tree writer, in the places a record puts one.
TEST(XmlPacketWriter, SetOptionalFieldsAreTheTreeWritersBytes) {
  using S = Step;
  std::vector<std::string> texts = {"0", "1", "18446744073709551615", "-9223372036854775808",
                                    "0EB9D691-1FD3-EA4E-968D-850950AC7987"};
  for (const auto& [error, label] : ErrorSamples()) {
    // Filled without a terminator, so the returned length has to be used.
    char spelled[Serialization::kDirectTextRoom];
    const size_t length = Serialization::SpellDirect(spelled, error);
    const std::string full = xml_parser::ToUtf8Text(Serialization::ValueToText(error));
    // Zero stands for a text that did not fit. It is accepted here only when the full text really
    // exceeds the room; such samples are not tried as optional fields.
    if (length == 0) {
      EXPECT_GT(full.size(), Serialization::kDirectTextRoom) << label;
      continue;
    }
    EXPECT_EQ(std::string(spelled, length), full) << label;
    texts.push_back(full);
  }
  for (const std::string& text : texts) {
    // Widens byte by byte, which is right only for ASCII; all texts in this list are.
    const std::u16string wide(text.begin(), text.end());
    const std::vector<Step> optional = {{S::Begin, "LongFieldNameOfARecord"}, {S::Begin, "optional"},
                                        {S::Value, "is_init", u"1"},          {S::Value, "value", wide},
                                        {S::End, "optional"},                 {S::End, "LongFieldNameOfARecord"}};
    ExpectOneStepAsTree(
        optional,
        [&](Serialization::Serializer& s) {
          // The length goes along with the name, 22 being that of "LongFieldNameOfARecord". A
          // wrong count would cut the name or read past it.
          return s.WriteSetOptional("LongFieldNameOfARecord", 22, text.data(), text.size());
        },
        text);
  }
}

// An unset optional field in one step, beside its three elements given to
// the tree writer; where the writer cannot take it so, it says so and
// writes nothing.
TEST(XmlPacketWriter, UnsetOptionalFieldsAreTheTreeWritersBytes) {
  using S = Step;
  // An unset field has is_init 0 and no value element at all, which makes it three elements where
  // the set one has four.
  const std::vector<Step> optional = {{S::Begin, "Field"}, {S::Begin, "optional"}, {S::Value, "is_init", u"0"},
                                      {S::End, "optional"}, {S::End, "Field"}};
  ExpectOneStepAsTree(
      optional, [](Serialization::Serializer& s) { return s.WriteUnsetOptional("Field", 5); }, "unset");

  // Refused: inside a comment, a comment's name, an empty name, after the
  // document was taken, and by the tree-building forms.
  const struct {
    const char* label;
    uint32_t flags;
    std::vector<Step> before;
    const char* name;
  } refused[] = {
      {"in a comment", xml_parser::ByteOrderMark, {{S::Begin, "!--"}}, "Field"},
      {"comment name", xml_parser::ByteOrderMark, {}, "!--"},
      {"empty name", xml_parser::ByteOrderMark, {}, ""},
      {"taken", xml_parser::ByteOrderMark, {{S::Take}}, "Field"},
      {"indented", xml_parser::Indent, {}, "Field"},
      {"binary", xml_parser::Binary, {}, "Field"},
  };
  for (const auto& c : refused) {
    std::unique_ptr<Serialization::Serializer> s;
    Serialization::CreateXMLPacketSerializer(s, c.flags);
    std::vector<uint8_t> unused;
    for (const Step& step : c.before) ASSERT_TRUE(RunStep(*s, step, unused));
    // All three one-step calls run on the same serializer, so a refusal must also leave it in a
    // state where the next call is refused.
    EXPECT_FALSE(s->WriteUnsetOptional(c.name, std::strlen(c.name))) << c.label;
    EXPECT_FALSE(s->WriteFieldText(c.name, std::strlen(c.name), "1", 1, nullptr)) << c.label;
    EXPECT_FALSE(s->WriteSetOptional(c.name, std::strlen(c.name), "1", 1)) << c.label;
  }
  // A set optional without a text takes the long way.
  std::unique_ptr<Serialization::Serializer> s;
  Serialization::CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
  EXPECT_FALSE(s->WriteSetOptional("Field", 5, "", 0));
}

namespace {

// The escape as XML asks for it, one unit at a time: what the writer's
// block-wise loop must give.
std::string UnitByUnitEscape(const std::u16string& text, bool attribute) {
  // For example U+00E9 goes into two bytes: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9. U+1F600 takes
  // the last branch and gives F0 9F 98 80.
  auto utf8 = [](std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  // One character: a surrogate pair is one code point, a lone surrogate U+FFFD.
  auto character = [&](std::string& out, size_t& i) {
    // The index moves on before the pair test, so text[i] there is already the unit after `u`, and
    // the length check is needed for a high surrogate at the end.
    const char16_t u = text[i++];
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    if (high && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
      // For D83D DE00: 0x3D << 10 is 0xF400, the low half adds 0x200, and with 0x10000 that makes
      // 0x1F600.
      utf8(out, 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(text[i]) - 0xDC00));
      ++i;
    } else {
      utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
  };
  std::string out;
  // Multi-line text without other control units and without "]]>" goes in
  // as CDATA, its line ends as CR LF.
  bool lines = false, controls = false;
  for (char16_t u : text) {
    lines |= u == u'\n';
    // TAB and LF do not count, but CR does: inside CDATA it cannot be a reference, and XML readers
    // turn a literal one into LF.
    controls |= u < 0x20 && u != u'\t' && u != u'\n';
  }
  if (!attribute && lines && !controls && text.find(u"]]>") == std::u16string::npos) {
    out = "<![CDATA[";
    for (size_t i = 0; i < text.size();) {
      // The added CR does no harm to the value, since XML readers turn CR LF back into a single
      // LF.
      if (text[i] == u'\n') {
        out += "\r\n";
        ++i;
      } else {
        character(out, i);
      }
    }
    return out + "]]>";
  }
  // A space the reader would fold or drop (first, last, after a literal
  // space) is a reference.
  bool afterSpace = true;
  // Starts as if a space came before, so a leading one becomes a reference. A reference then
  // resets the flag: in "a   b" the first space is literal, the second &#32;, and the third
  // literal again, giving "a &#32; b".
  for (size_t i = 0; i < text.size();) {
    const char16_t u = text[i];
    const bool space = u == u' ' && !afterSpace && i + 1 < text.size();
    afterSpace = space;
    if (space) {
      out += ' ';
    } else if (u < 0x21) {
      out += "&#" + std::to_string(u) + ";";
    } else if (u == u'<') {
      out += "&lt;";
    } else if (u == u'&') {
      out += "&amp;";
    } else if (u == u'"' && attribute) {
      out += "&quot;";
    } else if (u == u'>' && i >= 2 && text[i - 1] == u']' && text[i - 2] == u']') {
      out += "&gt;";
    } else {
      // character() has already moved the index, by two for a pair, so the increment at the loop's
      // end is skipped.
      character(out, i);
      continue;
    }
    ++i;
  }
  return out;
}

// Seeded texts of the units escaping treats apart, in runs long and short;
// `readable` keeps out what does not read back as itself (NUL, lone
// surrogates).
std::u16string RandomText(std::mt19937& rng, bool readable) {
  static const std::u16string kUnits = u"aZ09.-_ \t\n\r\x01\x1F<>&\"']\x7F\x80\xE9\x7FF\x800\xFFFD\x4E2D";
  std::u16string text;
  // About one text in eight may run to 2999 units, the others to 39. The length is a lower bound,
  // as the last run appended can go past it.
  const size_t length = rng() % 8 == 0 ? rng() % 3000 : rng() % 40;
  while (text.size() < length) {
    const uint32_t pick = rng() % 20;
    if (pick < 8) {
      text.append(1 + rng() % 12, static_cast<char16_t>(u'a' + rng() % 26));  // a plain run
    } else if (pick < 16) {
      text += kUnits[rng() % kUnits.size()];
    } else if (pick < 18) {
      text += u"\xD83D\xDE00";
    } else if (!readable) {
      // The unreadable units go in only when asked for. Two draws may still put a high and a low
      // surrogate side by side and so form a valid pair.
      const char16_t odd[] = {u'\0', u'\xD800', u'\xDC00'};
      text += odd[rng() % 3];
    } else {
      text += u"]]>";
    }
  }
  return text;
}

}  // namespace

TEST(XmlPacketWriter, EscapedTextIsTheUnitByUnitEscape) {
  std::mt19937 rng(20261230);
  for (int n = 0; n < 4000; ++n) {
    const std::u16string text = RandomText(rng, n % 2 == 0);
    for (const bool attribute : {false, true}) {
      std::string escaped;
      xml_parser::EscapeText(escaped, text, attribute);
      ASSERT_EQ(escaped, UnitByUnitEscape(text, attribute))
          << TreeTesting::Escaped(text) << (attribute ? " as an attribute" : "");
    }
  }
}

// A packet of several MiB leaves the heap for pages of its own and grows by
// remapping them: its bytes stay the tree writer's, and every value, wide or
// narrow, reads back as it was written.
TEST(XmlPacketWriter, ALargePacketIsTheTreeWritersBytesAndReadsBack) {
  using S = Step;
  std::mt19937 rng(541230);
  std::unique_ptr<Serialization::Serializer> s;
  Serialization::CreateXMLPacketSerializer(s, xml_parser::ByteOrderMark);
  MirrorTree mirror;
  std::vector<std::u16string> written;
  size_t bytes = 0;
  // `bytes` is a rough tally of units plus a guess for the tags; the real size is checked after
  // the document is taken.
  while (bytes < (5u << 20)) {
    std::u16string text = RandomText(rng, true);
    if (rng() % 4 == 0) {
      // A narrow value: its bytes are its units.
      std::string narrow;
      // Changes the text itself, because `written` must hold what the narrow value reads back as:
      // 0x4E2D becomes 0x2D. A low byte of 0, as in 0x800, becomes '0', since a narrow value ends
      // at its first NUL.
      for (char16_t& u : text) {
        u = static_cast<char16_t>(u & 0xFF);
        if (u == 0) u = u'0';
        narrow += static_cast<char>(u);
      }
      s->Write(Serialization::ElementInfo("n"), narrow);
      ASSERT_TRUE(mirror.Apply({S::Value, "n", Serialization::ValueToText(narrow)}));
    } else {
      s->Write(Serialization::ElementInfo("w"), text);
      ASSERT_TRUE(mirror.Apply({S::Value, "w", text}));
    }
    bytes += text.size() + 8;
    written.push_back(text);
  }
  const std::vector<uint8_t> document = s->TakeDocument();
  ASSERT_GT(document.size(), 5u << 20);
  // Compares inside EXPECT_TRUE, so a mismatch does not print two documents of several MiB.
  EXPECT_TRUE(Text(document) == Text(mirror.Take(xml_parser::ByteOrderMark)));

  std::unique_ptr<tag> root;
  uint32_t line = 0, column = 0;
  buf_ifile<unsigned char> in(document.data(), static_cast<uint32_t>(document.size()));
  ASSERT_TRUE(xml_parser::ParseDocument(root, in, line, column)) << line << ":" << column;
  ASSERT_EQ(root->children.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i)
    ASSERT_EQ(root->children[i]->texts.front(), written[i]) << i << ": " << TreeTesting::Escaped(written[i]);
}

namespace {

// Texts made to meet the escape's sixteen-unit blocks at their edges: plain
// runs and spaces (one, two or three together) around one unit of another
// kind, which stands at a block's first, second, last or next-to-last
// place, or at the text's own end.
std::u16string BlockEdgeText(std::mt19937& rng, bool readable, bool narrow) {
  // Wide units whose low byte is plain or a space among them.
  static const std::u16string kWide =
      u"\t\n\r\x01\x1F\x7F<>&\"]\x80\xFF\x100\x120\x141\x7FF\x800\x2020\x7FFF\x8000\xFF41\xFFFD\xFFFF";
  static const std::u16string kNarrow = u"\t\n\r\x01\x1F\x7F<>&\"]\x80\xA0\xFF";
  const std::u16string& odd = narrow ? kNarrow : kWide;
  // Sizes on and around multiples of sixteen, so texts end just before, at and just after a
  // block's edge. None is 0, which the later remainders by the length depend on.
  static const size_t kLengths[] = {1, 2, 15, 16, 17, 18, 31, 32, 33, 34, 47, 48, 49, 64, 65};
  const size_t length = rng() % 4 == 0 ? 1 + rng() % 200 : kLengths[rng() % (sizeof kLengths / sizeof kLengths[0])];
  std::u16string text;
  while (text.size() < length) {
    const uint32_t pick = rng() % 8;
    if (pick < 5)
      text += static_cast<char16_t>(u'!' + rng() % 94);  // printable ASCII, markup among it
    else
      text.append(1 + rng() % (pick == 7 ? 3 : 1), u' ');
  }
  // A run of spaces can overshoot by up to two units; cutting it back gives the exact length that
  // was chosen.
  text.resize(length);
  // Most texts get plain units only and spaces, so whole blocks go the fast
  // way; the others one unit apart at an edge.
  const uint32_t kind = rng() % 3;
  if (kind != 0) {
    static const size_t kPlaces[] = {0, 1, 14, 15, 16, 17, 30, 31, 32, 33};
    // One time in three the place is the last or next-to-last unit, where min() keeps a text of
    // length 1 from going below index 0. Otherwise a block-edge place is folded into the text by
    // the remainder.
    size_t at = rng() % 3 == 0 ? length - 1 - rng() % std::min<size_t>(length, 2)
                               : kPlaces[rng() % (sizeof kPlaces / sizeof kPlaces[0])] % length;
    if (kind == 2 && !narrow) {
      const uint32_t which = rng() % (readable ? 2 : 4);
      const std::u16string pieces[] = {u"\xD83D\xDE00", u"]]>", u"\xD800", u"\xDC00"};
      // The piece goes in whole even where fewer units are left to replace, so a surrogate pair is
      // not split. At index 15 of 16 units, "]]>" replaces one unit and the text grows to 18.
      text.replace(at, std::min(pieces[which].size(), length - at), pieces[which]);
    } else {
      text[at] = odd[rng() % odd.size()];
    }
  }
  if (!readable && rng() % 6 == 0) text[rng() % text.size()] = u'\0';
  return text;
}

std::string ValuePacket(const std::string& name, const std::string& escaped) {
  // An element without text takes the short form, so the empty case needs its own spelling. There
  // is no byte order mark here because the caller writes with flags 0.
  const std::string element = escaped.empty() ? "<" + name + " />" : "<" + name + ">" + escaped + "</" + name + ">";
  return kDeclaration + "<XML_SERIALIZER>" + element + "</XML_SERIALIZER>\r\n";
}

}  // namespace

// The escape takes plain units and lone spaces sixteen at a time: whatever
// stands at a block's edges, it gives what the rules give unit by unit.
TEST(XmlPacketWriter, EscapeAtBlockEdgesIsTheUnitByUnitEscape) {
  std::mt19937 rng(20261231);
  for (int n = 0; n < 20000; ++n) {
    const std::u16string text = BlockEdgeText(rng, n % 2 == 0, false);
    for (const bool attribute : {false, true}) {
      std::string escaped = "x";  // escaping appends
      xml_parser::EscapeText(escaped, text, attribute);
      ASSERT_EQ(escaped, "x" + UnitByUnitEscape(text, attribute))
          << TreeTesting::Escaped(text) << (attribute ? " as an attribute" : "");
    }
  }
}

// The same through the packet writer, which escapes into the packet itself:
// wide values, and narrow ones escaped from their bytes up to the first NUL.
TEST(XmlPacketWriter, PacketValuesAtBlockEdgesAreTheUnitByUnitEscape) {
  std::mt19937 rng(31122026);
  for (int n = 0; n < 10000; ++n) {
    const bool narrow = n % 2 == 1;
    // Halving n first lets the two choices vary independently: over four rounds wide and narrow
    // each come with and without the unreadable units.
    std::u16string text = BlockEdgeText(rng, (n / 2) % 2 == 0, narrow);
    std::unique_ptr<Serialization::Serializer> s;
    Serialization::CreateXMLPacketSerializer(s, 0);
    if (narrow) {
      std::string bytes;
      for (const char16_t u : text) bytes += static_cast<char>(u);
      s->Write(Serialization::ElementInfo("n"), bytes);
      // The narrow value ends at its first NUL, so the expectation is cut there too. Without a NUL
      // find() gives npos and the whole text stays; with one in front the text is empty and the
      // short form is expected. Wide values are not cut, and their zero unit becomes &#0;.
      text = text.substr(0, text.find(u'\0'));
    } else {
      s->Write(Serialization::ElementInfo("n"), text);
    }
    ASSERT_EQ(Text(s->TakeDocument()), ValuePacket("n", UnitByUnitEscape(text, false)))
        << TreeTesting::Escaped(text) << (narrow ? " narrow" : " wide");
  }
}
