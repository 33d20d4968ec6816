#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format_message.h"
#include "common/message_table.h"
#include "common/text.h"

namespace {

std::u16string Format(const std::u16string& templ, const std::vector<std::u16string>& args) {
  Fdisk::FormatMessage m(templ);
  for (const std::u16string& a : args) m << a;
  return m.Text();
}

std::string Narrow(const std::u16string& s) { return Common::ToUtf8(s); }

struct Case {
  std::u16string templ;
  std::vector<std::u16string> args;
  std::u16string result;
};

void CheckAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(Format(c.templ, c.args)), Narrow(c.result))
        << "template " << Narrow(c.templ)
        << (c.args.empty() ? std::string() : ", first argument " + Narrow(c.args[0]));
  }
}

}  // namespace

TEST(FormatMessage, TemplatesOfTheSystem) {
  CheckAll({
      {u"{ 0 } [{ 1 }]", {u"Disk 1", u"C:"}, u"Disk 1 [C:]"},
      {u"{ 0 } : { 1, bytesize, 2 }", {u"Volume", u"1610612736"}, u"Volume : 1.50 GB"},
      {u"(hd{0},{1})", {u"0", u"1"}, u"(hd0,1)"},
      {u"({0}{1})", {u"hd", u"2"}, u"(hd2)"},
      {u"no placeholders", {u"x"}, u"no placeholders"},
      {u"{0} and {0} again", {u"it"}, u"it and it again"},
  });
}

TEST(FormatMessage, LaterPlaceholdersWaitForTheirArgument) {
  Fdisk::FormatMessage m(u"{ 0 } [{ 1 }] {1}{0}");
  m << u"Disk 1";
  EXPECT_EQ(m.Text(), u"Disk 1 [{ 1 }] {1}Disk 1");
  EXPECT_EQ(m.Index(), 1u);
  m << u"C:";
  EXPECT_EQ(m.Text(), u"Disk 1 [C:] C:Disk 1");

  // Arg alone leaves the index where it is.
  Fdisk::FormatMessage n(u"{0}{1}");
  n.Arg(u"a");
  n.Arg(u"b");
  EXPECT_EQ(n.Text(), u"a{1}");
  n.SetIndex(1);
  n.Arg(u"c");
  EXPECT_EQ(static_cast<const std::u16string&>(n), u"ac");
}

TEST(FormatMessage, ScanGoesOnBehindTheInsertedText) {
  CheckAll({
      // A long placeholder replaced by a short text must not hide the next one.
      {u"{0,choice,1#x|2#y}{0}", {u"1"}, u"x1"},
      {u"{0,   bytesize,   0}{0}", {u"0"}, u"0 Bytes0"},
      {u"{0}{0}{0}", {u"a"}, u"aaa"},
      {u"{0,currency,1}|{0}", {u"1.25"}, u"1.2|1.25"},
      // An inserted text is not scanned again for the same argument.
      {u"{0}-{0}", {u"{0}"}, u"{0}-{0}"},
      {u"{0}", {u"{0}{0}"}, u"{0}{0}"},
      // Placeholders of a later argument inside an inserted text are filled
      // by the later call.
      {u"{0,choice,0#none|0<{1} files}", {u"3", u"3"}, u"3 files"},
      {u"{0,choice,0#none|0<{1} files}", {u"0", u"3"}, u"none"},
      // A placeholder of this argument nested in another one's spec is found.
      {u"{1,choice,0#zero|0<{0} items}", {u"7", u"2"}, u"7 items"},
      {u"{1,choice,0#zero|0<{0} items}", {u"7", u"0"}, u"zero"},
  });
}

TEST(FormatMessage, BrokenPlaceholdersStayText) {
  CheckAll({
      {u"{abc} {0}", {u"v"}, u"{abc} v"},
      {u"{} {0}", {u"v"}, u"{} v"},
      {u"{0", {u"v"}, u"{0"},
      {u"{0} {1", {u"v", u"w"}, u"v {1"},
      {u"{0,choice,0#a", {u"0"}, u"{0,choice,0#a"},
      {u"{0,simple,x,y", {u"v"}, u"{0,simple,x,y"},
      {u"[{0}] [x]", {u"v"}, u"[v] [x]"},
      {u"{ 1 }", {u"v"}, u"{ 1 }"},
      // An unknown kind gives an empty text.
      {u"a{0,date_time,short}b", {u"v"}, u"ab"},
      {u"a{0, nosuch }b", {u"v"}, u"ab"},
      // An empty kind is "simple"; blanks around the kind are dropped.
      {u"{0,}", {u"v"}, u"v"},
      {u"{0, simple }", {u"v"}, u"v"},
      // What follows a ',' after the spec stays behind the value.
      {u"{0,simple,x,rest}", {u"v"}, u"vrest}"},
  });
}

TEST(FormatMessage, Bytesize) {
  struct Row {
    const char16_t* value;
    const char16_t* decimals;
    const char16_t* result;
  } rows[] = {
      {u"1023", u"2", u"1023.00 Bytes"},
      {u"1024", u"2", u"1.00 KB"},
      {u"1610612736", u"2", u"1.50 GB"},
      {u"1048575", u"1", u"1023.9 KB"},
      {u"0", u"2", u"0.00 Bytes"},
      {u"0", u"0", u"0 Bytes"},
      {u"1048576", u" 2", u"1.00 MB"},
      {u"1099511627776", u"0", u"1 TB"},
      {u"1610612736", u"9", u"1.500000000 GB"},
      // Every digit is exact, far beyond what a 64-bit product would hold.
      {u"1099511627777", u"13", u"1.0000000000009 TB"},
      // There is no unit beyond TB.
      {u"1125899906842624", u"2", u"1024.00 TB"},
      {u"18446744073709551615", u"2", u"16777215.99 TB"},
      // The decimals use only the low 32 bits of the spec.
      {u"1024", u"4294967297", u"1.0 KB"},
      // Values that are no number read as far as they go.
      {u"", u"1", u"0.0 Bytes"},
      {u"2048junk", u"", u"2 KB"},
  };
  for (const Row& r : rows) {
    const std::u16string templ = std::u16string(u"{0,bytesize,") + r.decimals + u"}";
    EXPECT_EQ(Narrow(Format(templ, {r.value})), Narrow(r.result))
        << Narrow(r.value) << " with " << Narrow(r.decimals) << " decimals";
  }
}

TEST(FormatMessage, BytesizeUnitsComeFromTheMessageTable) {
  const uint32_t units[] = {3346, 3348, 3349, 3347, 3350};
  uint64_t value = 1;
  for (uint32_t index : units) {
    ASSERT_NE(Common::Msg(index), nullptr);
    const std::u16string text = Format(u"{0,bytesize,0}", {Common::DecimalText(value)});
    EXPECT_EQ(text, u"1 " + std::u16string(Common::Msg(index)));
    value *= 1024;
  }
}

TEST(FormatMessage, NumberAndCurrency) {
  CheckAll({
      {u"{0, number, hex}", {u"255"}, u"FF"},
      {u"{0, number, hex}", {u"4294967297"}, u"100000001"},
      {u"{0,number,hex}", {u"0"}, u"0"},
      {u"{0,number,hex}", {u"18446744073709551615"}, u"FFFFFFFFFFFFFFFF"},
      {u"{0,number,hex}", {u"abc"}, u"0"},
      {u"{0,number,dec}", {u"255"}, u"255"},
      {u"{0,number}", {u"255"}, u"255"},
      {u"{0, currency, 2}", {u"12.3456"}, u"12.34"},
      {u"{0, currency, 2}", {u"12.3"}, u"12.3"},
      {u"{0, currency, 2}", {u"12"}, u"12"},
      {u"{0,currency,2}", {u"1.99"}, u"1.99"},
      {u"{0,currency,1}", {u"0.999"}, u"0.9"},
      {u"{0,currency,2}", {u"1.2.3.4"}, u"1.2."},
      {u"{0,currency,0}", {u"12.3456"}, u"12.3456"},
      {u"{0,currency,two}", {u"12.3456"}, u"12.3456"},
      {u"{0,currency}", {u"12.3456"}, u"12.3456"},
  });
}

TEST(FormatMessage, Choice) {
  const std::u16string quote(1, u'\xF800');
  CheckAll({
      {u"{0, choice, 0#No|1#Yes}", {u"1"}, u"Yes"},
      {u"{0, choice, 0#No|1#Yes}", {u"0"}, u"No"},
      {u"{0, choice, 0#No|1#Yes}", {u"2"}, u""},
      {u"{0,choice,0#file|0<folder}", {u"3"}, u"folder"},
      {u"{0,choice,0#file|0<folder}", {u"0"}, u"file"},
      {u"{0,choice,0#|0<more}", {u"0"}, u""},
      {u"{0,choice,0#|0<more}", {u"5"}, u"more"},
      {u"{0,choice,0<<bold>x}", {u"1"}, u"<bold>x"},
      {u"{0,choice,5>small|5#five|5<big}", {u"3"}, u"small"},
      {u"{0,choice,5>small|5#five|5<big}", {u"5"}, u"five"},
      {u"{0,choice,5>small|5#five|5<big}", {u"9"}, u"big"},
      {u"{0,choice,5\u2264five|0<other}", {u"5"}, u"five"},
      // A '>' right after the operators is one more operator, not text.
      {u"{0,choice,5#>|6#x}", {u"5"}, u""},
      {u"{0,choice,1# one item|1<many}", {u"1"}, u" one item"},
      {u"{0,choice,1 #spaced}", {u"1"}, u"spaced"},
      // The first option that holds wins.
      {u"{0,choice,0<first|0<second}", {u"1"}, u"first"},
      // An empty argument reads as the largest value, text as 0.
      {u"{0,choice,0#zero|0<big}", {u""}, u"big"},
      {u"{0,choice,0#zero|0<big}", {u"none"}, u"zero"},
      {u"{0,choice,0#zero|0<big}", {u"3 files"}, u"big"},
      // Nested braces belong to the option text.
      {u"{0,choice,0#{x,y}|1#z}", {u"0"}, u"{x,y}"},
      {u"{0,choice,}", {u"0"}, u""},
      // Quoted text keeps bars, hashes and blanks.
      {u"{0,choice,0#" + quote + u"a|b #c" + quote + u"|1#d}", {u"0"}, u"a|b #c"},
      {u"{0,choice,0#" + quote + u"a|b" + quote + u"|1#d}", {u"1"}, u"d"},
      {u"{0,choice,0#" + quote + u"x" + quote + u"y}", {u"0"}, u"xy"},
  });
}

namespace {

int g_destroyed = 0;

class Upper : public Fdisk::SubformatBase {
 public:
  ~Upper() override { ++g_destroyed; }
  int Format(const std::u16string& argument, std::u16string& out,
             const std::u16string& spec) override {
    out = argument;
    Common::ToUpper(out);
    out += spec;
    return 0;
  }
};

}  // namespace

TEST(FormatMessage, RegisteredSubformatsAreOwned) {
  g_destroyed = 0;
  {
    Fdisk::FormatMessage m(u"{0,upper,!} {0}");
    m.Register(u"upper", new Upper);
    m.Register(u"upper", new Upper);
    EXPECT_EQ(g_destroyed, 1);  // the one it replaced
    m << u"disk";
    EXPECT_EQ(m.Text(), u"DISK! disk");
  }
  EXPECT_EQ(g_destroyed, 2);

  Fdisk::FormatMessage m(u"[{0}]");
  m.Register(u"simple", new Upper);
  m << u"c:";
  EXPECT_EQ(m.Text(), u"[C:]");
}

TEST(FormatMessage, NumbersAndTextsAppendAlike) {
  Fdisk::FormatMessage m(u"{0}/{1}/{2}/{3}/{4}");
  m << 5 << -3 << uint64_t{18446744073709551615u} << u"text" << std::u16string(u"more");
  EXPECT_EQ(m.Text(), u"5/-3/18446744073709551615/text/more");
  EXPECT_EQ(m.Index(), 5u);

  Fdisk::FormatMessage n(u"{0}{1}");
  n << static_cast<int64_t>(INT64_MIN) << static_cast<const char16_t*>(nullptr);
  EXPECT_EQ(n.Text(), u"-9223372036854775808");
}
