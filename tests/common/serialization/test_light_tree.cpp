// The light tree against the full reader: every document must be taken or
// refused alike (a refusal at the same line and column), read to the same
// names, attributes and text pieces, and the plain road must be the one the
// packets take.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/serialization/bxml_reader.h"
#include "common/serialization/light_tree.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/serialization/xml_tag.h"
#include "fuzz/support/tree_checks.h"

namespace {

using FuzzSupport::SameTree;
using xml_parser::light_element;
using xml_parser::light_tree;
using xml_parser::tag;

struct Full {
  bool ok = false;
  std::unique_ptr<tag> root;
  uint32_t line = 0;
  uint32_t column = 0;
};

Full ReadFull(const std::string& doc) {
  Full f;
  buf_ifile<char> in(doc.data(), static_cast<uint32_t>(doc.size()));
  f.ok = xml_parser::ParseDocument(f.root, in, f.line, f.column) && f.root;
  return f;
}

// Every element's first piece, as both elements give it.
void ExpectSameTexts(const tag& full, light_element light) {
  ASSERT_TRUE(light);
  EXPECT_EQ(std::string(light.Name()), full.name);
  EXPECT_EQ(light.WideText(), full.texts.front());
  EXPECT_EQ(light.Text(), xml_parser::ToUtf8Text(full.texts.front()));
  light_element child = light.FirstChild();
  for (const auto& c : full.children) {
    ExpectSameTexts(*c, child);
    child = child.NextSibling();
  }
  EXPECT_FALSE(child);
}

// Reads `doc` both ways and compares; answers whether the light tree took
// the plain road.
bool Compare(const std::string& doc) {
  const Full full = ReadFull(doc);
  light_tree light;
  uint32_t line = 0;
  uint32_t column = 0;
  const bool ok = light.Read(std::vector<uint8_t>(doc.begin(), doc.end()), line, column);
  EXPECT_EQ(ok, full.ok) << doc;
  if (!ok || !full.ok) {
    EXPECT_FALSE(light.Root()) << doc;
    if (!full.ok) {
      EXPECT_EQ(line, full.line) << doc;
      EXPECT_EQ(column, full.column) << doc;
    }
    return false;
  }
  const std::unique_ptr<tag> copy = light.Root().ToTag();
  EXPECT_TRUE(SameTree(*copy, *full.root)) << doc;
  ExpectSameTexts(*full.root, light.Root());
  // Written back, the copy is the same document.
  buf_ofile<unsigned char> a;
  buf_ofile<unsigned char> b;
  xml_parser::WriteElement(*copy, a, -1);
  xml_parser::WriteElement(*full.root, b, -1);
  EXPECT_TRUE(a.Data() == b.Data()) << doc;
  return light.Plain();
}

TEST(LightTree, ReadsAsTheFullReaderDoes) {
  struct Case {
    const char* doc;
    bool plain;  // whether the plain road takes it
  };
  const Case cases[] = {
      // The packets' own forms.
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<a><b>1</b><c /><d>x</d></a>\r\n", true},
      {"<a><ptr_value version=\"5\"><ID>G</ID></ptr_value></a>", true},
      {"<a>&#32;</a>", true},
      {"<a>L&#13;&#10;{&#13;&#10; &#32;V(</a>", true},
      {"<a>&lt;&gt;&amp;&quot;&apos;&#x41;&#X41;</a>", false},
      {"<a>&lt;&gt;&amp;&quot;&apos;&#x41;&#65;&#0;z</a>", true},
      // Whitespace: dropped after a start tag and before an end tag, one
      // space between words and before a child.
      {"<a>  x  y  </a>", true},
      {"<a> x <b/> y <c>z</c>\t\r\n</a>", true},
      {"<a>\n<b/>\n<c/>\n</a>", true},
      {"<a><b/> <c/></a>", true},
      {"<a b = ' 1  2 ' c=\"&amp; \"/>", true},
      {"<a b=\"1\"c=\"2\"/>", false},
      {"<a b=\"1\" b=\"2\"/>", false},
      {"<a b=\"<\"/>", false},
      {"<a b=\"\"></a >", true},
      // UTF-8 and what it may not hold.
      {"<a>\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</a>", true},
      {"<a>\xC3</a>", false},
      {"<a>\xED\xA0\x80</a>", false},
      {"<a>\xEF\xBF\xBE</a>", false},
      {"<a>\xC0\x80</a>", false},
      {"<a>&#xD800;</a>", false},
      {"<a>&#65534;</a>", false},
      {"<a>&#;</a>", false},
      {"<a>&nbsp;</a>", false},
      {"<a>&amp</a>", false},
      {"<a>\x01</a>", false},
      {"<a>x\x7Fy</a>", true},
      // Left to the full reader, which takes or refuses them.
      {"<a><!-- c --><b/></a>", false},
      {"<a>x<![CDATA[ y\n z ]]></a>", false},
      {"<a><?pi x?></a>", false},
      {"<a/><!-- after -->", false},
      {"<a/>x", false},
      {"<a></b>", false},
      {"<a><b></a>", false},
      {"<a></ab>", false},
      {"<ab></a>", false},
      {"<a>", false},
      {"<a><b/>", false},
      {"", false},
      {"   ", false},
      {"x<a/>", false},
      {"<?xml ?>", false},
      {"<?xml", false},
      {"<a / >", false},
      {"<a b>", false},
      {"<1/>", false},
      {"BXML", false},
      {"<a>\0</a>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(Compare(c.doc), c.plain);
  }
  // A NUL inside the text, which a C string cannot hold.
  Compare(std::string("<a>x\0y</a>", 10));
}

// End tags are compared with their start tags a word at a time, and a
// piece's references and UTF-8 where the scan meets them: names of every
// length up to past two words, each with one byte changed, cut short or
// run on, and references cut by markup, of every length, at the end.
TEST(LightTree, EndTagsAndReferencesAtEveryLengthReadAsTheFullReaderDoes) {
  for (size_t length = 1; length <= 26; ++length) {
    std::string name;
    for (size_t k = 0; k < length; ++k) name += static_cast<char>('a' + (k * 7) % 26);
    SCOPED_TRACE(name);
    EXPECT_TRUE(Compare("<r><" + name + ">x</" + name + "></r>"));
    EXPECT_TRUE(Compare("<" + name + "><" + name + "/></" + name + " >"));
    for (size_t k = 0; k < length; ++k) {
      std::string other = name;
      other[k] = other[k] == 'z' ? 'y' : static_cast<char>(other[k] + 1);
      EXPECT_FALSE(Compare("<r><" + name + ">x</" + other + "></r>"));
    }
    EXPECT_FALSE(Compare("<r><" + name + ">x</" + name.substr(0, length - 1) + "></r>"));
    EXPECT_FALSE(Compare("<r><" + name + ">x</" + name + "q></r>"));
    // The end tag cut off by the document's end, at every place.
    const std::string whole = "<" + name + ">x</" + name + ">";
    for (size_t cut = whole.size() - length - 1; cut < whole.size(); ++cut) EXPECT_FALSE(Compare(whole.substr(0, cut)));
  }
  const char* pieces[] = {"&#1;",  "&#13;", "&#123;", "&#1234;", "&#12345;", "&#65533;", "&#65534;", "&#99999;",
                          "&#13",  "&#",    "&#;",    "&#1a;",   "&#x1F;",   "&amp;",    "&am",      "&",
                          "Ã",  "Ã©", "â", "â¬", "ð", "ð"};
  for (const char* piece : pieces) {
    SCOPED_TRACE(piece);
    for (const std::string& doc : {std::string("<a>") + piece + "</a>", std::string("<a>x ") + piece + "<b/>y</a>",
                                   std::string("<a>") + piece, std::string("<a>") + piece + piece + " " + piece + "</a>"})
      Compare(doc);
  }
}

TEST(LightTree, RefusesWhatNestsTooDeepAtTheSamePlace) {
  for (uint32_t depth : {xml_parser::kMaxDepth, xml_parser::kMaxDepth + 1}) {
    std::string doc;
    for (uint32_t d = 0; d < depth; ++d) doc += "<e>";
    for (uint32_t d = 0; d < depth; ++d) doc += "</e>";
    SCOPED_TRACE(depth);
    EXPECT_EQ(Compare(doc), depth <= xml_parser::kMaxDepth);
  }
}

// An element's attributes are found from where the next element's begin,
// and the pieces after elements are kept apart from the elements: both
// read as the full reader reads them, on the plain road and (with a
// comment put in after the root's start tag) on the full reader's, with
// attributes on the first, last and scattered elements and pieces after
// elements at every depth, inner ones read before outer ones.
TEST(LightTree, AttributesAndPiecesAfterElementsReadAsTheFullReaderDoes) {
  std::string deep;
  for (int d = 0; d < 40; ++d) deep += "<n" + std::to_string(d) + (d % 3 == 0 ? " k='" + std::to_string(d) + "'>" : ">");
  for (int d = 39; d >= 0; --d) deep += "</n" + std::to_string(d) + ">t" + std::to_string(d);
  deep = "<r>" + deep + "</r>";
  std::string wide = "<r>";
  for (int i = 0; i < 60; ++i)
    wide += (i % 4 == 1 ? "<e a='" + std::to_string(i) + "' b=\"x\"/>" : "<e>" + std::to_string(i) + "</e>") +
            (i % 5 == 2 ? "p" + std::to_string(i) : "");
  wide += "</r>";
  const std::string docs[] = {
      "<a x='1'><b/><c y='2' z='3'/><d><e w='4'/></d></a>",
      "<a><b><c><d/>1</c>2</b>3<e/>4</a>",
      "<a><b><c/>x</b><d/></a>",
      "<a> <b> <c/> </b> <d/> </a>",
      "<a><b k='1'>x<c/>y</b>z<c k=\"&amp;\"/></a>",
      "<a k='v'><b/></a>",
      "<a><b/><c k='v'/></a>",
      "<a><b>x</b>&amp;y<c>z</c>\xC3\xA9<d/>&#32;</a>",
      deep,
      wide,
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_TRUE(Compare(doc));
    const size_t rootEnd = doc.find('>') + 1;
    const std::string commented = doc.substr(0, rootEnd) + "<!--c-->" + doc.substr(rootEnd);
    SCOPED_TRACE(commented);
    EXPECT_FALSE(Compare(commented));
  }
}

// Bytes of every class a scan tells apart: plain ASCII, spaces, references
// valid and broken, control bytes, UTF-8 valid and not, and markup the
// plain road leaves to the full reader.
const std::vector<std::string>& ByteClasses() {
  static const std::vector<std::string> classes = {
      // Taken by the plain road anywhere.
      "a", "Zq", "0", "-", ".", ":", "_", "/", ">", "=", "?", "@", "~", " ", "  ", "\t", "\n", "\r", "\r\n",
      "&#13;", "&#10;", "&#32;", "&#0;", "&#9999;", "&#65533;", "&#x41;", "&lt;", "&gt;", "&amp;", "&quot;",
      "&apos;", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF",
      // Taken in some places, or refused.
      "\"", "'", "]]>", "&#X41;", "&", "&#", "&#;", "&#12", "&#65534;", "&#xD800;", "&#123456;", "&lt", "&l;", "&am;", "&amp", "&nbsp;",
      "&#1a;", "&ltx", "&#x;",
      "\x01", "\x1F", "\x7F", "\x0B", std::string(1, '\0'), "\xC3", "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xED\xA0\x80", "\xEF\xBF\xBE", "\xF5\x80\x80\x80",
      "\xE2\x82", "\xF0\x9F\x98", "\xE0\x80\x80", "\xF0\x80\x80\x80", "\xFF",
      "<!--c-->", "<![CDATA[x]]>", "<?p?>", "<", "</", "<1",
  };
  return classes;
}

// Every class of bytes at every place in a piece, a value and a name, up
// to past two blocks of sixteen, after a fold or not, and with the whole
// document moved by up to a block: each reads as the full reader reads it.
TEST(LightTree, EveryClassOfBytesAtEveryPlaceReadsAsTheFullReaderDoes) {
  size_t plain = 0;
  size_t total = 0;
  for (const std::string& bytes : ByteClasses()) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    for (size_t at = 0; at <= 34; ++at) {
      const std::string before(at, 'x');
      const std::string name = "n" + std::string(at, 'm');
      const std::string docs[] = {
          "<r>" + before + bytes + "y</r>",
          "<r> " + before + bytes + "y<e/></r>",
          "<r>&#32;" + before + bytes + "</r>",
          "<r><e>" + before + bytes + "</e>" + before + bytes + "</r>",
          "<r v=\"" + before + bytes + "\"/>",
          "<r v=' " + before + bytes + "'></r>",
          "<" + name + bytes + "></" + name + bytes + ">",
          "<r><" + name + ">" + bytes + "</" + name + "></r>",
          "<r><" + name + " />" + before + "</r>",
      };
      for (const std::string& doc : docs)
        for (size_t shift : {0, 1, 7, 15}) {
          ++total;
          if (Compare(std::string(shift, ' ') + doc)) ++plain;
        }
    }
  }
  // Most of them keep to the plain road.
  EXPECT_GT(plain, total / 3);
}

// Seeded random documents whose names, values and pieces mix every class of
// bytes, most of them plain, each read at every offset within a block.
TEST(LightTree, RandomDocumentsOfEveryClassOfBytesAtEveryOffsetReadAsTheFullReaderDoes) {
  const std::vector<std::string>& classes = ByteClasses();
  // The classes the plain road takes anywhere, drawn most often.
  const size_t usual = 38;
  const char nameBytes[] = "abcXYZ_:019-.";
  std::mt19937 random(2654);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto text = [&] {
    std::string out;
    const size_t count = pick(6) == 0 ? 0 : pick(12);
    for (size_t k = 0; k < count; ++k) {
      const size_t roll = pick(1500);
      if (roll == 0)
        out += classes[pick(classes.size())];
      else if (roll < 500)
        out += classes[pick(usual)];
      else
        out += std::string(pick(20) + 1, "abcdef0123 "[pick(11)]);
    }
    return out;
  };
  auto randomName = [&] {
    std::string name(1, "abXY_:"[pick(6)]);
    const size_t length = pick(4) == 0 ? pick(40) : pick(12);
    for (size_t k = 0; k < length; ++k) name += nameBytes[pick(sizeof nameBytes - 1)];
    if (pick(800) == 0) name.insert(pick(name.size()) + 1, classes[pick(classes.size())]);
    return name;
  };
  size_t plain = 0;
  size_t total = 0;
  for (int round = 0; round < 150; ++round) {
    std::string doc;
    std::vector<std::string> open;
    auto start = [&] {
      const std::string name = randomName();
      doc += "<" + name;
      const size_t attributes = pick(6) == 0 ? pick(3) + 1 : 0;
      for (size_t k = 0; k < attributes; ++k) doc += " " + randomName() + (pick(2) ? "=\"" + text() + "\"" : "='" + text() + "'");
      if (pick(4) == 0) {
        doc += pick(2) ? "/>" : " />";
        return;
      }
      doc += ">";
      open.push_back(name);
    };
    if (pick(2)) doc += "\xEF\xBB\xBF<?xml version=\"1.0\" ?>\r\n";
    start();
    for (int step = 0; step < 60 && !open.empty(); ++step) {
      doc += text();
      if (pick(3) == 0 || open.size() > 8) {
        doc += "</" + open.back() + (pick(10) == 0 ? " >" : ">");
        open.pop_back();
      } else {
        start();
      }
    }
    while (!open.empty()) {
      doc += "</" + open.back() + ">";
      open.pop_back();
    }
    SCOPED_TRACE(testing::PrintToString(doc));
    for (size_t shift = 0; shift < 16; ++shift) {
      ++total;
      if (Compare(std::string(shift, '\n') + doc)) ++plain;
    }
  }
  EXPECT_GT(plain, total / 4);
}

TEST(LightTree, FindsChildrenByName) {
  light_tree light;
  uint32_t line = 0;
  uint32_t column = 0;
  const std::string doc = "<r><x>1</x><xy>2</xy><y>3</y><x>4</x></r>";
  ASSERT_TRUE(light.Read(std::vector<uint8_t>(doc.begin(), doc.end()), line, column));
  const light_element root = light.Root();
  EXPECT_EQ(root.Child("x").Text(), "1");
  EXPECT_EQ(root.Child("xy").Text(), "2");
  EXPECT_EQ(root.Child("y").Text(), "3");
  EXPECT_FALSE(root.Child("z"));
  EXPECT_FALSE(root.Child("x").Child("x"));
  EXPECT_EQ(root.Child("x").NextSibling().NextSibling().NextSibling().Text(), "4");
  std::string scratch;
  EXPECT_EQ(root.Child("y").TextView(scratch), "3");
  // No element: empty answers.
  const light_element none;
  EXPECT_FALSE(none.Child("x"));
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.ToTag(), nullptr);
}

TEST(LightTree, TakesBinaryPacketsThroughTheFullReader) {
  const std::string doc = "<r><x a=\"1\">t&amp;u</x><y/></r>";
  const Full full = ReadFull(doc);
  ASSERT_TRUE(full.ok);
  buf_ofile<unsigned char> out;
  xml_parser::WriteDocument(full.root.get(), out, xml_parser::Binary);
  light_tree light;
  uint32_t line = 0;
  uint32_t column = 0;
  ASSERT_TRUE(light.Read(out.Take(), line, column));
  EXPECT_FALSE(light.Plain());
  EXPECT_TRUE(SameTree(*light.Root().ToTag(), *full.root));
  EXPECT_EQ(light.Root().Child("x").Text(), "t&u");
}

// Documents put together from pieces that sit near the edges of the plain
// road, seeded so that a failure repeats.
TEST(LightTree, ReadsRandomDocumentsAsTheFullReaderDoes) {
  const char* const texts[] = {"x", "yz", " ", "  ", "\t", "\r\n", "&amp;", "&#32;", "&#10;", "&#0;", "&lt;",
                               "\xC3\xA9", "\xF0\x9F\x98\x80", "]]>", "'", "\"", ">", "&#xFFFD;", "\x7F"};
  const char* const odd[] = {"&", "&#xD800;", "\x01", "\xC3", "<!--c-->", "<![CDATA[q\nr]]>", "<?p?>", "</", "<"};
  std::mt19937 random(54);
  size_t plain = 0;
  for (int round = 0; round < 400; ++round) {
    std::string doc;
    std::vector<std::string> open;
    auto text = [&] {
      const int count = static_cast<int>(random() % 4);
      for (int k = 0; k < count; ++k) doc += texts[random() % (sizeof texts / sizeof *texts)];
      if (random() % 40 == 0) doc += odd[random() % (sizeof odd / sizeof *odd)];
    };
    auto start = [&] {
      const std::string name = std::string(1, static_cast<char>('a' + random() % 3));
      doc += "<" + name;
      const int attributes = static_cast<int>(random() % 3);
      for (int k = 0; k < attributes; ++k) {
        doc += std::string(" ") + static_cast<char>('p' + random() % 3) + "=\"";
        text();
        doc += "\"";
      }
      if (random() % 4 == 0) {
        doc += random() % 2 ? "/>" : " />";
        return;
      }
      doc += ">";
      open.push_back(name);
    };
    if (random() % 2) doc += "\xEF\xBB\xBF<?xml version=\"1.0\" ?>\r\n";
    start();
    for (int step = 0; step < 30 && !open.empty(); ++step) {
      text();
      if (random() % 3 == 0 || open.size() > 6) {
        doc += "</" + open.back() + (random() % 8 == 0 ? " >" : ">");
        open.pop_back();
      } else {
        start();
      }
    }
    while (!open.empty() && random() % 16 != 0) {
      doc += "</" + open.back() + ">";
      open.pop_back();
    }
    if (random() % 8 == 0) doc += "\r\n";
    SCOPED_TRACE(doc);
    if (Compare(doc)) ++plain;
  }
  // Most of them keep to the plain road.
  EXPECT_GT(plain, 100u);
}

// Trees shaped as the disk manager's replies (names of every length from
// the whole name alphabet, values with references, UTF-8 and runs of
// spaces, an attribute now and then, a long script-like text), written by
// the full writer: each reads on the plain road as the full reader reads
// it, and so does a seeded set of its cuts and one-byte changes.
TEST(LightTree, PacketShapedDocumentsTheirCutsAndChangesReadAsTheFullReaderDoes) {
  const char nameBytes[] = "abcXYZ_:019-.";
  const char16_t* const values[] = {u"1", u"0x1AEB8475", u"1AEB8475-7675-1445-A30A-C044B920276D", u"a  b",
                                    u"<: x :>", u"\r\n \u00e9\u20ac", u"&\"'", u"", u"\U0001F600z"};
  std::mt19937 random(5454);
  auto randomName = [&] {
    std::string name(1, "abXY_:"[random() % 6]);
    const size_t length = random() % 24;
    for (size_t k = 0; k < length; ++k) name += nameBytes[random() % (sizeof nameBytes - 1)];
    return name;
  };
  for (int round = 0; round < 8; ++round) {
    auto root = std::make_unique<tag>("XML_SERIALIZER");
    std::vector<tag*> open{root.get()};
    for (int step = 0; step < 120; ++step) {
      tag* parent = open.back();
      tag* child = parent->AppendChild(std::make_unique<tag>(randomName()));
      if (random() % 8 == 0) child->SetAttributeW(randomName(), values[random() % 9]);
      if (random() % 3 == 0) {
        child->texts.front() = values[random() % 9];
      } else if (random() % 40 == 0) {
        std::u16string script;
        for (int k = 0; k < 300; ++k) script += values[random() % 9];
        child->texts.front() = script;
      }
      if (random() % 3 == 0) open.push_back(child);
      if (open.size() > 1 && random() % 3 == 0) open.pop_back();
    }
    buf_ofile<unsigned char> out;
    xml_parser::WriteDocument(root.get(), out, round % 2 ? xml_parser::ByteOrderMark | xml_parser::Indent : xml_parser::ByteOrderMark);
    const std::vector<unsigned char> bytes = out.Take();
    const std::string doc(bytes.begin(), bytes.end());
    SCOPED_TRACE(round);
    ASSERT_TRUE(Compare(doc));
    for (int k = 0; k < 300; ++k) Compare(doc.substr(0, random() % doc.size()));
    const char changes[] = {'<', '>', '/', '&', ' ', '\0', '\x01', '\xC3', 'q', '"'};
    for (int k = 0; k < 200; ++k) {
      std::string changed = doc;
      changed[random() % changed.size()] = changes[random() % sizeof changes];
      Compare(changed);
    }
  }
}

}  // namespace
