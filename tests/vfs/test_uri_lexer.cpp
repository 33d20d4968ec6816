// The URI scanner: the seven components of each text it takes, the texts it
// refuses, the local-path forms the URI value gives it, and agreement with
// an independent RFC 3986 splitter (python3's urlsplit) on generated texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "URIParser.hpp"
#include "common/error.h"
#include "common/text.h"
#include "vfs/uri.h"

namespace uri_lexer_cases {

using FileManagement::ParseUriText;
using FileManagement::ScanUriBytes;

// Feeds URI texts to the scanner through two entry points, ScanUriBytes for bytes and ParseUriText
// for UTF-16, and checks what comes out. An accepted text yields a URIParser, which is flattened
// into a plain value and compared component by component; a refused one yields an exception, which
// is turned into a value holding its code and texts. Most cases are tables walked row by row, with
// the text as trace. The last test takes its cases from a Python child instead, which sends each
// text and the expected split as hex fields through a pipe.
std::string Utf8(const std::u16string& t) { return Common::ToUtf8(t); }

struct Components {
  std::u16string scheme, user, host;
  int32_t port;
  std::u16string path, query, fragment;
};

// The result holds its own strings, so it stays valid after the parser is gone.
Components Of(const URIParser& p) { return {p.scheme, p.user, p.host, p.port, p.path, p.query, p.fragment}; }

// Uses EXPECT throughout, so one wrong component still lets the others be reported. Strings are
// compared as UTF-8 to make a mismatch print as text.
void ExpectComponents(const Components& got, const Components& want) {
  EXPECT_EQ(Utf8(got.scheme), Utf8(want.scheme));
  EXPECT_EQ(Utf8(got.user), Utf8(want.user));
  EXPECT_EQ(Utf8(got.host), Utf8(want.host));
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(Utf8(got.path), Utf8(want.path));
  EXPECT_EQ(Utf8(got.query), Utf8(want.query));
  EXPECT_EQ(Utf8(got.fragment), Utf8(want.fragment));
}

// A code of 0 stands for "nothing was thrown"; a parameter the error does not carry stays an empty
// string.
struct Failure {
  uint32_t code = 0;
  std::u16string string, symbol, text;
};

// Turns a throwing call into a value that can be compared. Exceptions of other types than
// Common::Error pass through and fail the test under gtest's own handling.
template <class Call>
Failure FailureOf(Call call) {
  Failure f;
  try {
    call();
  } catch (const Common::Error& e) {
    f.code = e.Code();
    // The pointer is tested first because a string cannot be assigned from null, and the text is
    // copied here because the exception ends with the handler.
    if (const char16_t* s = e.GetWideStringParam("string")) f.string = s;
    if (const char16_t* s = e.GetWideStringParam("symbol")) f.symbol = s;
    f.text = e.Text();
  }
  return f;
}

TEST(UriLexer, ComponentsOfEachText) {
  struct Row {
    std::string text;
    Components want;
  };
  // Scheme and host are lower-cased, the path keeps its case. Lower-casing comes before
  // unescaping: in "A%42c" the A becomes a, then %42 becomes B and stays upper case, giving "aBc".
  // A host that does not have the shape of four octets of up to three digits is taken as a name,
  // which is why 1234.1.1.1 and 1.2.3 pass here.
  const Row rows[] = {
      {"avfs:/local/dir", {u"avfs", u"", u"", -1, u"/local/dir", u"", u""}},
      {"SMB://SRV/Share", {u"smb", u"", u"srv", -1, u"/Share", u"", u""}},
      {"smb://SRV:445/share?x=1#top", {u"smb", u"", u"srv", 445, u"/share", u"x=1", u"top"}},
      {"smb://@srv/x", {u"smb", u"", u"srv", -1, u"/x", u"", u""}},
      {"file:///C:/dir", {u"file", u"", u"", -1, u"/C:/dir", u"", u""}},
      {"nfs://10.0.0.1:2049/export", {u"nfs", u"", u"10.0.0.1", 2049, u"/export", u"", u""}},
      {"nfs://010.001.000.255/e", {u"nfs", u"", u"010.001.000.255", -1, u"/e", u"", u""}},
      {"nfs://1234.1.1.1/e", {u"nfs", u"", u"1234.1.1.1", -1, u"/e", u"", u""}},
      {"nfs://1.2.3/e", {u"nfs", u"", u"1.2.3", -1, u"/e", u"", u""}},
      {"smb://srv:/x", {u"smb", u"", u"srv", 0, u"/x", u"", u""}},
      {"smb://[]/x", {u"smb", u"", u"[]", -1, u"/x", u"", u""}},
      {"smb://A%42c/", {u"smb", u"", u"aBc", -1, u"/", u"", u""}},
      {"ab:", {u"ab", u"", u"", -1, u"", u"", u""}},
      {"ab:%2fx", {u"ab", u"", u"", -1, u"/x", u"", u""}},
      {"ab:?q?r#f", {u"ab", u"", u"", -1, u"", u"q?r", u"f"}},
      // The user is kept and the password dropped.
      {"smb://Joe:pw:x@Srv/s", {u"smb", u"Joe", u"srv", -1, u"/s", u"", u""}},
      // Two backslashes start an authority as two slashes do.
      {"file:\\\\srv\\share", {u"file", u"", u"srv", -1, u"\\share", u"", u""}},
      {"ab:a |b", {u"ab", u"", u"", -1, u"a |b", u"", u""}},
      {"ab:/\xc3\xa9t\xc3\xa9", {u"ab", u"", u"", -1, u"/\u00e9t\u00e9", u"", u""}},
      {"my_s+c.1-x:y", {u"my_s+c.1-x", u"", u"", -1, u"y", u"", u""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::unique_ptr<URIParser> lexer;
    // ASSERT rather than EXPECT, because after a throw the pointer is still null and the next line
    // dereferences it.
    ASSERT_NO_THROW(lexer = ScanUriBytes(row.text));
    ExpectComponents(Of(*lexer), row.want);
  }
}

TEST(UriLexer, RefusedTexts) {
  // `string` is the first character left over, or (empty here) the
  // scanner's own message; `inText` a piece of the record's text.
  struct Row {
    std::string text;
    uint32_t code;
    std::u16string string, symbol, inText;
  };
  // The leftover character shows how far the scanner got. In "10.0.0.1234" the last octet takes
  // 123 and the 4 remains; in "ab:x#f#g" the first # opens the fragment and the second cannot
  // belong to it. An octet out of range is reported by the text of the failed check instead, whose
  // number tells the position: 300 in third place names octet3.
  const Row rows[] = {
      {"nfs://300.1.1.1/e", 0x260002, u" IsIPV4Octet(octet1->getText()) ", u"", u"URI is invalid: "},
      {"nfs://1.2.300.1/e", 0x260002, u" IsIPV4Octet(octet3->getText()) ", u"", u""},
      {"smb://[::1]/x", 0x260002, u"", u"", u"URI is invalid: "},
      {"a:b", 0x260002, u"", u"", u""},
      {"1ab:x", 0x260002, u"", u"", u""},
      {"ab:x%2", 0x260002, u"", u"", u""},
      {"ab:x%zz", 0x260002, u"", u"", u""},
      {"ab:x<y", 0x260002, u"<", u"", u"is incorrect"},
      {"nfs://10.0.0.1234/e", 0x260002, u"4", u"", u""},
      {"nfs://1.2.3.4abc/e", 0x260002, u"a", u"", u""},
      {"ab:x#f#g", 0x260002, u"#", u"", u""},
      {"ab:x\ty", 0x260002, u"\t", u"", u""},
      {"ab:x\x7fy", 0x260002, u"\x7f", u"", u""},
      {"ab:/etc/passwd%00.txt", 0x260005, u"", u"%00", u""},
      {"ab:\xc3(", 0x260003, u"", u"", u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The parser returned on success is dropped; a text wrongly accepted shows up as code 0 on the
    // next line.
    const Failure f = FailureOf([&] { ScanUriBytes(row.text); });
    EXPECT_EQ(f.code, row.code);
    // An empty expected string means the wording is not pinned down; the check below still demands
    // that some reason is there.
    if (row.code == 0x260002 && !row.string.empty()) EXPECT_EQ(Utf8(f.string), Utf8(row.string));
    if (row.code == 0x260002) EXPECT_FALSE(f.string.empty()) << "the reason travels as \"string\"";
    EXPECT_EQ(Utf8(f.symbol), Utf8(row.symbol));
    // An empty piece is found at position 0 of whatever text there is, so rows without one pass
    // this check.
    EXPECT_NE(f.text.find(row.inText), std::u16string::npos) << Utf8(f.text);
  }
  // Empty text has a code of its own, apart from the syntax error's 0x260002.
  EXPECT_EQ(FailureOf([] { ParseUriText(u""); }).code, 0x260001u);
}

// What the URI value hands the scanner: local paths become "file" URIs.
TEST(UriLexer, LocalFormsOfTheUriValue) {
  struct Row {
    std::u16string text;
    Components want;
  };
  // A local path is taken whole: the # in "/home/user/a b#c" stays in the path and opens no
  // fragment, while "avfs:/local?/home" is split at its question mark. One letter before a colon
  // is no scheme here, so "a:b" becomes a file path although ScanUriBytes refuses the same text.
  // Two leading backslashes still give a host, with the path starting at the next backslash.
  const Row rows[] = {
      {u"/home/user/a b#c", {u"file", u"", u"", -1, u"/home/user/a b#c", u"", u""}},
      {u"C:\\dir", {u"file", u"", u"", -1, u"C:\\dir", u"", u""}},
      {u"\\\\server\\share", {u"file", u"", u"server", -1, u"\\share", u"", u""}},
      {u"avfs:/local?/home", {u"avfs", u"", u"", -1, u"/local", u"/home", u""}},
      {u"x/y:z", {u"file", u"", u"", -1, u"x/y:z", u"", u""}},
      {u"ab", {u"file", u"", u"", -1, u"ab", u"", u""}},
      {u"a:b", {u"file", u"", u"", -1, u"a:b", u"", u""}},
      {u"<", {u"file", u"", u"", -1, u"<", u"", u""}},
      {u"/", {u"file", u"", u"", -1, u"/", u"", u""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.text));
    std::unique_ptr<URIParser> lexer;
    ASSERT_NO_THROW(lexer = ParseUriText(row.text));
    ExpectComponents(Of(*lexer), row.want);
  }
  // A NUL inside a component is refused wherever it comes from.
  struct Bad {
    std::u16string text;
    uint32_t code;
    std::u16string symbol;
  };
  // The escaped NUL has its own code and reports the escape as symbol. A malformed escape and a
  // raw control character are plain syntax errors with no symbol.
  const Bad bad[] = {
      {u"avfs:/localos?/etc/passwd%00.txt", 0x260005, u"%00"},
      {u"avfs:/localos?/etc/%zz", 0x260002, u""},
      {u"avfs:/localos?/a\x01", 0x260002, u""},
  };
  for (const Bad& b : bad) {
    // Goes through the constructor of the URI value, so the refusal is shown to reach whoever
    // builds one and not just direct callers of the scanner.
    const Failure f = FailureOf([&] { FileManagement::URI(b.text); });
    EXPECT_EQ(f.code, b.code) << Utf8(b.text);
    EXPECT_EQ(Utf8(f.symbol), Utf8(b.symbol)) << Utf8(b.text);
  }
}

// What the writer answers reads back to the same seven components; a user
// or a port keeps its authority even without a host.
TEST(UriLexer, WrittenTextsReadBackWhole) {
  struct Row {
    std::u16string text, written;
  };
  const Row rows[] = {
      {u"msb://joezpw@", u"msb://joezpw@"},
      {u"smb://joe@/x", u"smb://joe@/x"},
      {u"smb://:5/x", u"smb://:5/x"},
      {u"smb://joe:pw@srv:445/a b?q r#f", u"smb://joe@srv:445/a%20b?q%20r#f"},
      {u"ab:a:b", u"ab:a:b"},
      {u"file:\\\\srv\\s", u"file://srv\\s"},
      {u"ab://", u"ab:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.text));
    const std::u16string written = FileManagement::URI(row.text).ToString();
    EXPECT_EQ(Utf8(written), Utf8(row.written));
    // Both texts are parsed and their components compared, so a difference in spelling is allowed
    // and a difference in meaning is not. The dropped password does not count, as it is none of
    // the seven.
    ExpectComponents(Of(*ParseUriText(written)), Of(*ParseUriText(row.text)));
  }
}

// A failed run leaves the lock free: another thread parses at once.
TEST(UriLexer, LockIsFreeAfterAFailure) {
  // Has to come first and on this thread: it is the failed run whose lock the other thread then
  // needs.
  EXPECT_NE(FailureOf([] { ScanUriBytes("nfs://300.1.1.1/e"); }).code, 0u);
  bool parsed = false;
  // A lock still held would keep this thread waiting, and the join below with it. The flag is read
  // after the join, so it needs no synchronisation of its own.
  std::thread other([&] { parsed = ScanUriBytes("avfs:/local")->path == u"/local"; });
  other.join();
  EXPECT_TRUE(parsed);
}

// Reads two digits per byte and then decodes the bytes as UTF-8: "c3a9" becomes the single
// character U+00E9. An empty field gives an empty string.
std::u16string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::u16string out;
  // EXPECT because the ASSERT macros return without a value and cannot stand in a function that
  // returns one.
  EXPECT_TRUE(Common::Utf8ToUtf16(out, bytes));
  return out;
}

// Generated texts of the accepted RFC 3986 subset split as urlsplit does,
// with the scheme and host lower-cased before unquoting as Latin-1.
TEST(UriLexer, AgreesWithAnIndependentSplitterOnGeneratedTexts) {
  // The generator stays within what the scanner accepts. Schemes have two characters or more,
  // since one letter would be a local path; escapes start at %01, since %00 is refused; host names
  // do not begin with a digit, so they cannot pass for half an address. The seed is fixed. Fields
  // are printed as hex because unescaped text may hold spaces and newlines, which would break the
  // line format. The user is not printed and so not compared.
  static const char kScript[] = R"PY(
import random, urllib.parse
r = random.Random(3986)
unres = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~'
subd = "!$&'()*+,;="
def pct():
    while True:
        v = r.randrange(1, 256)
        d = '%02x' % v if r.random() < .5 else '%02X' % v
        return '%' + d
def chars(pool, n):
    out = ''
    for _ in range(n):
        k = r.random()
        if k < .1: out += pct()
        elif k < .15: out += r.choice('\u00e9\u4e2d\u0430')
        else: out += r.choice(pool)
    return out
pchar = unres + subd + ':@'
def seg(n): return chars(pchar, n)
def h(t): return t.encode('utf-8').hex()
for i in range(3000):
    scheme = r.choice('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ') + ''.join(r.choice('abcXYZ019+-.') for _ in range(r.randrange(1, 6)))
    text = scheme + ':'
    auth = r.random() < .6
    if auth:
        text += '//'
        if r.random() < .3:
            text += chars(unres + subd, r.randrange(0, 5))
            if r.random() < .5: text += ':' + chars(unres + subd + ':', r.randrange(0, 5))
            text += '@'
        if r.random() < .3:
            text += '.'.join(str(r.randrange(0, 256)) for _ in range(4))
        else:
            text += r.choice('abcXYZ-_~') + chars(unres + subd, r.randrange(0, 8))
        if r.random() < .4: text += ':' + str(r.randrange(0, 65536))
        for _ in range(r.randrange(0, 4)): text += '/' + seg(r.randrange(0, 6))
    else:
        k = r.random()
        if k < .4:
            text += '/'
            if r.random() < .7:
                text += seg(r.randrange(1, 6))
                for _ in range(r.randrange(0, 3)): text += '/' + seg(r.randrange(0, 5))
        elif k < .8:
            text += seg(r.randrange(1, 6))
            for _ in range(r.randrange(0, 3)): text += '/' + seg(r.randrange(0, 5))
    if r.random() < .4: text += '?' + chars(pchar + '/?', r.randrange(0, 8))
    if r.random() < .3: text += '#' + chars(pchar + '/?', r.randrange(0, 8))
    s = urllib.parse.urlsplit(text)
    netloc = s.netloc
    host = netloc.rpartition('@')[2]
    if ':' in host: host = host.rpartition(':')[0]
    u = lambda x: urllib.parse.unquote(x, encoding='latin-1')
    port = s.port if s.port is not None else -1
    print(h(text), h(s.scheme.lower()), h(u(host.lower())), port, h(u(s.path)), h(u(s.query)), h(u(s.fragment)))
)PY";
  // The script holds both kinds of quotes, so it travels in the environment: the shell expands the
  // quoted variable to one argument and does not interpret what is in it.
  const std::string command = "python3 -c \"$CORVANE_URI_SCRIPT\"";
  // Must precede popen, as the child gets its copy of the environment when it starts.
  setenv("CORVANE_URI_SCRIPT", kScript, 1);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[8192];
  size_t compared = 0;
  while (fgets(line, sizeof line, pipe)) {
    // Empty components are empty fields.
    std::vector<std::string> fields;
    std::string current;
    // Split by hand because reading words with a stream would swallow empty fields. For "ab:x" the
    // line is "61623a78 6162  -1 78  ": the double space is the empty host and the two at the end
    // are the empty query and fragment, which makes seven.
    for (const char* c = line; *c && *c != '\n'; ++c) {
      if (*c == ' ') fields.push_back(current), current.clear();
      else current += *c;
    }
    // No space follows the last field, so it is still waiting here, even when empty.
    fields.push_back(current);
    ASSERT_EQ(fields.size(), 7u) << line;
    const int port = std::stoi(fields[3]);
    const std::u16string given = FromHex(fields[0]);
    SCOPED_TRACE(Utf8(given));
    std::unique_ptr<URIParser> lexer;
    ASSERT_NO_THROW(lexer = ParseUriText(given));
    EXPECT_EQ(Utf8(lexer->scheme), Utf8(FromHex(fields[1])));
    EXPECT_EQ(Utf8(lexer->host), Utf8(FromHex(fields[2])));
    EXPECT_EQ(lexer->port, port);
    EXPECT_EQ(Utf8(lexer->path), Utf8(FromHex(fields[4])));
    EXPECT_EQ(Utf8(lexer->query), Utf8(FromHex(fields[5])));
    EXPECT_EQ(Utf8(lexer->fragment), Utf8(FromHex(fields[6])));
    ++compared;
  }
  EXPECT_EQ(pclose(pipe), 0);
  // Without the count, a generator that printed nothing would pass, since the loop would have
  // compared nothing.
  EXPECT_EQ(compared, 3000u) << "the generator ran whole";
}

}  // namespace uri_lexer_cases
