// URI values, percent escapes and query text: what each reads a text as,
// what it writes back, and what it refuses with which error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "vfs/uri.h"

namespace {

using FileManagement::DecodePercentEscapes;
using FileManagement::EscapeUriBytes;
using FileManagement::EscapeUriText;
using FileManagement::ParseUriQuery;
using FileManagement::URI;
using FileManagement::UriQuery;
using FileManagement::WriteUriQuery;

std::string Utf8(const std::u16string& t) { return Common::ToUtf8(t); }

// The code and the 16-bit parameter of what `call` throws (0 when nothing).
template <class Call>
std::pair<uint32_t, std::u16string> Thrown(Call call, const char* param) {
  try {
    call();
  } catch (const Common::Error& e) {
    const char16_t* value = e.GetWideStringParam(param);
    return {e.Code(), value ? value : u""};
  }
  return {0, u""};
}

TEST(Uri, PercentEscapesDecodeToOneUnitEach) {
  struct Row {
    std::u16string text, decoded;
  };
  const Row rows[] = {
      {u"%41%4", u"A%4"}, {u"%C3%A9", u"\u00C3\u00A9"}, {u"a%2fb", u"a/b"}, {u"%", u"%"}, {u"x%2", u"x%2"},
      {u"%7e%7E", u"~~"},
  };
  for (const Row& row : rows) EXPECT_EQ(DecodePercentEscapes(row.text), row.decoded) << Utf8(row.text);
  struct Bad {
    std::u16string text, symbol;
  };
  const Bad bad[] = {{u"%zz1", u"z"}, {u"a%4g", u"g"}, {u"/etc/passwd%00.txt", u"%00"}};
  for (const Bad& b : bad) {
    const auto thrown = Thrown([&] { DecodePercentEscapes(b.text); }, "symbol");
    EXPECT_EQ(thrown.first, 0x260005u) << Utf8(b.text);
    EXPECT_EQ(thrown.second, b.symbol) << Utf8(b.text);
  }
}

TEST(Uri, EscapingKeepsWhatTheMaskNames) {
  struct Row {
    std::string bytes;
    uint8_t mask;
    std::string escaped;
  };
  const Row rows[] = {
      {"a/b?c", 0x01, "a/b%3fc"},   {"a/b?c", 0x00, "a%2fb%3fc"},     {"a b#c", 0xFF, "a%20b%23c"},
      {"k=v&x", 0x18, "k=v&x"},     {"k=v&x", 0x00, "k%3dv%26x"},     {"100%", 0x00, "100%25"},
      {"\xc3\xa9~|!$'()*,-.;_", 0x00, "\xc3\xa9~|!$'()*,-.;_"}, {"\"<>[]^`{}", 0xFF, "%22%3c%3e%5b%5d%5e%60%7b%7d"},
  };
  for (const Row& row : rows) EXPECT_EQ(EscapeUriBytes(row.bytes, row.mask), row.escaped) << row.bytes;
  EXPECT_EQ(EscapeUriText(u"\u65e5 /", 0x00), u"\u65e5%20%2f");
}

TEST(Uri, TextsReadAsTheirComponents) {
  struct Row {
    std::u16string text, scheme, host, path, query, fragment;
  };
  const Row rows[] = {
      {u"avfs:/local?/home", u"avfs", u"", u"/local", u"/home", u""},
      {u"AVFS:/dmx?viewID=A%26B", u"avfs", u"", u"/dmx", u"viewID=A&B", u""},
      {u"/home/user/a b#c", u"file", u"", u"/home/user/a b#c", u"", u""},
      {u"smb://User:secret@HOST:445/share/x?q#f", u"smb", u"host", u"/share/x", u"q", u"f"},
      {u"x/y:z", u"file", u"", u"x/y:z", u"", u""},
      {u"C:\\dir", u"file", u"", u"C:\\dir", u"", u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.text));
    URI uri(row.text);
    EXPECT_EQ(uri.GetScheme(), row.scheme);
    EXPECT_EQ(uri.GetHost(), row.host);
    EXPECT_EQ(uri.GetPath(), row.path);
    EXPECT_EQ(uri.GetQuery(), row.query);
    EXPECT_EQ(uri.GetFragment(), row.fragment);
  }
  // The password is not kept.
  EXPECT_EQ(URI(u"smb://User:secret@HOST:445/share").ToString(), u"smb://User@host:445/share");
  EXPECT_EQ(Thrown([] { URI(u""); }, "string").first, 0x260001u);
}

TEST(Uri, WrittenTextReadsBackAndAChangeIsChecked) {
  URI uri(u"avfs:/localos");
  uri.SetQuery(u"/a b/c&d=e%f#g");
  const std::u16string text = uri.ToString();
  EXPECT_EQ(text, u"avfs:/localos?/a%20b/c%26d%3de%25f%23g");
  EXPECT_EQ(URI(text).GetQuery(), u"/a b/c&d=e%f#g");
  uri.SetQuery(u"a\tb");
  EXPECT_EQ(Thrown([&] { uri.ToString(); }, "string").first, 0x260002u);
  EXPECT_EQ(uri.GetQuery(), u"a\tb") << "the value stays changed";
  URI host(u"smb://server/share");
  host.SetPath(u"//other");
  EXPECT_EQ(host.ToString(), u"smb://server//other");
  URI local(u"avfs:/x");
  local.SetPath(u"//other");
  const auto refused = Thrown([&] { local.ToString(); }, "string");
  EXPECT_EQ(refused.first, 0x260004u);
  EXPECT_EQ(refused.second, u"//other");
  // A one-character scheme from 0x80 is two bytes long, as the scanner counts
  // it: the written "\u00f1:" still reads back as that scheme.
  URI wide(u"\u00f1:#");
  EXPECT_EQ(wide.GetScheme(), u"\u00f1");
  EXPECT_EQ(URI(wide.ToString()).GetScheme(), u"\u00f1");
}

// The writer of many queries over one base answers exactly what SetQuery
// and ToString of a copy answer (text or error), for every single unit,
// for names mixing them, over bases with and without authority, port and
// fragment; a base it cannot check falls back the same way.
TEST(Uri, QueryWriterAnswersWhatAWrittenCopyAnswers) {
  const std::u16string bases[] = {u"avfs:/localos", u"avfs:/localos?/start", u"smb://user@server:445/share",
                                  u"avfs:/dmx?/x#frag", u"s3://h/p#a%23b", u"avfs:"};
  std::vector<std::u16string> queries = {u"", u"/", u"/tmp/a b/c", u"/d/f17", u"/x?y#z", u"/a&b=c+d@e:f",
                                         u"/%zz%00", u"/\u00e9\u00ff\uf880", u"/a\\b", u"/a\tb", u"~!$'()*,;"};
  for (char16_t c = 1; c < 0x100; ++c) queries.push_back(std::u16string(u"/n") + c + u"m");
  queries.push_back(std::u16string(u"/") + char16_t(0x4e2d) + char16_t(0xd83d) + char16_t(0xde00));
  for (const std::u16string& base : bases) {
    const FileManagement::UriQueryWriter writer{URI(base)};
    for (const std::u16string& query : queries) {
      URI copy(base);
      copy.SetQuery(query);
      std::u16string expected, got;
      const auto slow = Thrown([&] { expected = copy.ToString(); }, "string");
      const auto fast = Thrown([&] { got = writer.Write(query); }, "string");
      EXPECT_EQ(slow, fast) << Utf8(base) << " " << Utf8(query);
      EXPECT_EQ(expected, got) << Utf8(base) << " " << Utf8(query);
    }
  }
}

TEST(Uri, QueriesSplitIntoItemsAndWriteBackInKeyOrder) {
  struct Row {
    std::u16string text;
    UriQuery items;
  };
  const Row rows[] = {
      {u"", {}},
      {u"a=1&b=2", {{u"a", u"1"}, {u"b", u"2"}}},
      {u"a&b=c", {{u"a&b", u"c"}}},
      {u"k=1&k=2", {{u"k", u"1"}}},
      {u"=x&k=", {{u"k", u""}}},
      {u"k", {{u"k", u""}}},
      {u"v=%26%3d%25&w=a%20b", {{u"v", u"&=%"}, {u"w", u"a b"}}},
      {u"&&k=v&", {{u"&&k", u"v"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(ParseUriQuery(row.text), row.items) << Utf8(row.text);
  EXPECT_EQ(ParseUriQuery(u"ViewID=1", true), (UriQuery{{u"viewid", u"1"}}));
  const UriQuery items{{u"zpath", u"/a b&c"}, {u"display_name", u"x=y%"}, {u"viewID", u"G"}};
  const std::u16string written = WriteUriQuery(items);
  EXPECT_EQ(written, u"display_name=x%3dy%25&viewID=G&zpath=%2fa%20b%26c");
  EXPECT_EQ(ParseUriQuery(written), items);
}

}  // namespace
