// The mount-point value: drive roots are upper-cased and checked, paths are
// kept as given, and sets order the texts code unit by code unit.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/mount_point.h"
#include "engine/core/base/error.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::MountPoint;
using TestSupport::CodeOf;

constexpr uint32_t kInvalidParameter = 0x100404;

TEST(MountPoint, BuildsFromALetterOrATextOrRefuses) {
  struct Case {
    const char* what;
    // A function and not a finished value, because the construction may throw. It has to run
    // inside CodeOf, and the refused cases run it a second time to check the error type.
    std::function<MountPoint()> make;
    uint32_t code;             // 0 when the value is built
    std::u16string text;       // the value's text when built
    bool letter;
    char gotLetter;
  };
  // A root is exactly a letter, a colon and a backslash. "d:\" is upper-cased, and "7:\" has the
  // same shape but no Latin letter, so it is refused. "d:" is too short and "d:\x" too long to be
  // roots, so both keep their lower case and report no letter.
  const std::vector<Case> cases{
      {"letter c", [] { return MountPoint('c'); }, 0, u"C:\\", true, 'C'},
      {"letter Z", [] { return MountPoint('Z'); }, 0, u"Z:\\", true, 'Z'},
      {"letter 0 is empty", [] { return MountPoint(char(0)); }, 0, u"", false, 0},
      {"letter 1", [] { return MountPoint('1'); }, kInvalidParameter, u"", false, 0},
      {"letter #", [] { return MountPoint('#'); }, kInvalidParameter, u"", false, 0},
      {"letter beyond ASCII", [] { return MountPoint(static_cast<char>(0xE9)); }, kInvalidParameter, u"", false, 0},
      {"root d:\\", [] { return MountPoint(std::u16string(u"d:\\")); }, 0, u"D:\\", true, 'D'},
      {"root 7:\\", [] { return MountPoint(std::u16string(u"7:\\")); }, kInvalidParameter, u"", false, 0},
      {"root with a non-Latin letter", [] { return MountPoint(std::u16string(u"\u00e9:\\")); }, kInvalidParameter,
       u"", false, 0},
      {"d: stays", [] { return MountPoint(std::u16string(u"d:")); }, 0, u"d:", false, 0},
      {"d:\\x stays", [] { return MountPoint(std::u16string(u"d:\\x")); }, 0, u"d:\\x", false, 0},
      {"a path is not checked", [] { return MountPoint(std::u16string(u"/mnt/data")); }, 0, u"/mnt/data", false, 0},
      {"the empty text", [] { return MountPoint(std::u16string()); }, 0, u"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned only when the construction succeeds; for a refused case it stays empty and is not
    // examined.
    MountPoint point;
    const uint32_t code = CodeOf([&] { point = c.make(); });
    EXPECT_EQ(code, c.code);
    if (c.code != 0) {
      // The refusal is the engine's own error kind.
      EXPECT_THROW(c.make(), Fdisk::Error);
      continue;
    }
    EXPECT_EQ(point.GetText(), c.text);
    EXPECT_EQ(point.IsLetter(), c.letter);
    EXPECT_EQ(point.GetLetter(), c.gotLetter);
    // Valid means no more than not empty: "d:" and "/mnt/data" are valid although neither is a
    // drive root.
    EXPECT_EQ(point.IsValid(), !c.text.empty());
    EXPECT_EQ(MountPoint(point), point);
  }
}

TEST(MountPoint, RootsMeetWhateverTheirCaseAndPathsStayApart) {
  EXPECT_EQ(MountPoint('e'), MountPoint(std::u16string(u"E:\\")));
  EXPECT_EQ(MountPoint(std::u16string(u"e:\\")), MountPoint(std::u16string(u"E:\\")));
  EXPECT_NE(MountPoint(std::u16string(u"C:\\data")), MountPoint(std::u16string(u"C:\\DATA")));

  // Five values go in and four come out, because 'c' and "c:\" both become "C:\". The two data
  // paths differ in case alone and stay separate, since a path that merely begins with a drive is
  // not changed.
  const std::set<MountPoint> points{MountPoint(std::u16string(u"C:\\DATA")), MountPoint(std::u16string(u"C:\\data")),
                                    MountPoint('d'), MountPoint('c'), MountPoint(std::u16string(u"c:\\"))};
  std::vector<std::u16string> order;
  for (const MountPoint& point : points) order.push_back(point.GetText());
  // Roots before longer texts they prefix; upper case before lower case.
  EXPECT_EQ(order, (std::vector<std::u16string>{u"C:\\", u"C:\\DATA", u"C:\\data", u"D:\\"}));
}

// 0xFF21 read as a signed 16-bit number is negative and would sort before 'a', which is 0x61. The
// unsigned comparison puts it after.
TEST(MountPoint, OrdersCodeUnitsAsUnsignedNumbers) {
  // A unit above 0x7FFF orders after every ASCII unit.
  EXPECT_LT(MountPoint(std::u16string(u"/a")), MountPoint(std::u16string(u"/\uFF21")));
  EXPECT_FALSE(MountPoint(std::u16string(u"/\uFF21")) < MountPoint(std::u16string(u"/a")));
  EXPECT_LT(MountPoint(), MountPoint(std::u16string(u"/")));
  // An equal pair must not be less in either direction. std::set relies on this to recognise
  // duplicates, and the empty value has to obey it too.
  EXPECT_FALSE(MountPoint() < MountPoint());
}

}  // namespace
