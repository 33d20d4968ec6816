// The file-name codec. The converter is chosen once per process from its
// locale, so each locale's cases run in a child of this binary started
// with that locale; the parent checks what the child says.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "filecopy/file_name_codec.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/filecopy/posix/posix_test_support.h"
#include "tests/support/process.h"

using namespace PosixTest;

namespace {

constexpr const char* kChildFlag = "CORVANE_CODEC_CHILD";

std::string SelfPath() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

// Runs one test of this binary in a child under LC_ALL=`locale`.
RunResult RunChild(const std::string& test, const std::string& locale, const std::string& folder) {
  return RunProgram({"env", "LC_ALL=" + locale, std::string(kChildFlag) + "=" + folder, SelfPath(),
                     "--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
}

bool InChild() { return getenv(kChildFlag) != nullptr; }

// Names of every byte 0x01..0xFF but '/', one byte each, and a few longer
// ones: invalid UTF-8, a cut multi-byte sequence, a newline.
std::vector<std::string> HostileNames() {
  std::vector<std::string> names;
  for (int b = 1; b < 256; ++b)
    if (b != '/' && b != '.') names.push_back(std::string("n") + static_cast<char>(b));
  names.push_back("a\xff" "b");
  names.push_back("cut\xe2\x82");
  names.push_back("line\nbreak");
  names.push_back("\xc3\xa9t\xc3\xa9");
  return names;
}

}  // namespace

TEST(FileNameCodec, DirectPathAndEscapes) {
  if (InChild()) GTEST_SKIP() << "parent-only";
  const std::unique_ptr<char[]> empty = EncodeFileName(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(DecodeFileNameToString(""), u"");
}

// Child (run only by the test below, under a locale of its choosing): the
// codec's answers under the locale it was started with.
TEST(FileNameCodec, DISABLED_ChildDecodesAndEncodes) {
  if (!InChild()) GTEST_SKIP() << "child-only";
  const std::string locale = getenv("LC_ALL") ? getenv("LC_ALL") : "";
  // Before anything has opened the converter, escapes go back to their
  // bytes directly, whatever the character set.
  const std::u16string escaped = {u'a', char16_t(0xF8FF), u'b'};
  const std::unique_ptr<char[]> direct = EncodeFileName(escaped.c_str());
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(std::string(direct.get()), "a\xff" "b");
  const std::u16string decoded = DecodeFileNameToString("a\xff" "b");
  EXPECT_EQ(decoded, (std::u16string{u'a', char16_t(0xF8FF), u'b'}));
  const std::u16string cut = DecodeFileNameToString("x\xe2\x82");
  if (locale == "C") {
    EXPECT_EQ(cut, (std::u16string{u'x', char16_t(0xF8E2), char16_t(0xF882)}));
    // With the converter open the escape still turns back into its byte.
    EXPECT_EQ(EncodeFileNameToString(decoded.c_str()), "a\xff" "b");
    EXPECT_EQ(EncodeFileName(u"\u00e9"), nullptr) << "no replacement character";
  } else {
    EXPECT_EQ(cut, (std::u16string{u'x', char16_t(0xF8E2), char16_t(0xF882)}));
    EXPECT_EQ(DecodeFileNameToString("\xc3\xa9"), u"\u00e9");
    // Under UTF-8 an escape is an ordinary character to the converter.
    EXPECT_EQ(EncodeFileNameToString(decoded.c_str()), "a\xef\xa3\xbf" "b");
  }
  // An ASCII name may skip the converter where the character set writes
  // ASCII as itself: what it answers is still the converter's.
  for (const char* ascii : {"plain", "a+b-c", "+AGEA-", "\x01\x7f", "~!@#$%^&*() ", "x"}) {
    const std::unique_ptr<char16_t[]> converted = DecodeFileName(ascii);
    ASSERT_NE(converted, nullptr) << ascii;
    EXPECT_EQ(DecodeFileNameToString(ascii), std::u16string(converted.get())) << ascii;
  }
  // The listed bytes again, whatever the character set; nothing to offer
  // for a name without escapes.
  EXPECT_EQ(EncodeFileNameEscapesAsBytes(decoded.c_str()), "a\xff" "b");
  EXPECT_EQ(EncodeFileNameEscapesAsBytes(u"plain"), "");
}

// Child: every hostile name lists, reopens by identifier and, under C,
// renames and deletes.
TEST(FileNameCodec, DISABLED_ChildWalksHostileNames) {
  if (!InChild()) GTEST_SKIP() << "child-only";
  const std::string folder = getenv(kChildFlag);
  const bool plain = std::string(getenv("LC_ALL")) == "C";
  posix_dir dir(folder);
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  ASSERT_NE(it, nullptr);
  size_t seen = 0;
  std::vector<std::u16string> names;
  for (; !it->HasError(); it->Next()) {
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    ASSERT_NE(id, nullptr);
    const std::string native = dynamic_cast<posix_identifier*>(id.get())->NativeName();
    std::unique_ptr<ri_file> file(dir.OpenFileById(id.get(), true));
    ASSERT_NE(file, nullptr) << native;
    char buffer[512] = {};
    uint32_t count = 0;
    file->Read(buffer, sizeof buffer, count);
    EXPECT_EQ(std::string(buffer, count), native) << "each file holds its own name";
    names.push_back(it->GetName());
    ++seen;
  }
  EXPECT_EQ(seen, HostileNames().size());
  if (!plain) return;
  for (const std::u16string& name : names) {
    const std::u16string renamed = u"r" + name;
    dir.Rename(name.c_str(), renamed.c_str());
    ASSERT_FALSE(dir.HasError()) << Narrow(name.c_str());
  }
  const RunResult listed = RunProgram({"find", folder, "-mindepth", "1", "-printf", "%f\\0"});
  std::vector<std::string> expected;
  for (const std::string& n : HostileNames()) expected.push_back("r" + n);
  std::vector<std::string> got;
  for (size_t at = 0; at < listed.out.size();) {
    const size_t end = listed.out.find('\0', at);
    got.push_back(listed.out.substr(at, end - at));
    at = end + 1;
  }
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  for (const std::u16string& name : names) dir.DeleteFile((u"r" + name).c_str());
  EXPECT_FALSE(dir.HasError());
}

TEST(FileNameCodec, HostileNamesUnderEachLocale) {
  if (InChild()) GTEST_SKIP() << "parent-only";
  for (const std::string locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    TestSupport::TempDir tmp("posix-codec");
    for (const std::string& name : HostileNames()) WriteAll(tmp / name, name);
    const RunResult codec = RunChild("FileNameCodec.DISABLED_ChildDecodesAndEncodes", locale, tmp.Path());
    EXPECT_EQ(codec.status, 0) << codec.out;
    const RunResult walk = RunChild("FileNameCodec.DISABLED_ChildWalksHostileNames", locale, tmp.Path());
    EXPECT_EQ(walk.status, 0) << walk.out;
    const RunResult left = RunProgram({"find", tmp.Path(), "-mindepth", "1"});
    if (locale == "C") EXPECT_EQ(left.out, "") << "renamed and deleted";
  }
}
