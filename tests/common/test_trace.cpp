#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "common/trace.h"
#include "tests/support/process.h"

namespace {

std::vector<std::string> gCalls;

std::string Narrow(const char16_t* text) {
  std::string out;
  if (text != nullptr) Common::Utf16ToUtf8(out, text);
  return out;
}

std::string Line(const char* who, int32_t level, uint32_t component, uint32_t subId,
                 const char16_t* text) {
  std::ostringstream s;
  s << who << ' ' << level << ' ' << component << ' ' << subId << ' ' << Narrow(text);
  return s.str();
}

void TraceA1(int32_t l, uint32_t c, uint32_t s, const char16_t* t) { gCalls.push_back(Line("A", l, c, s, t)); }
void TraceB1(int32_t l, uint32_t c, uint32_t s, const char16_t* t) { gCalls.push_back(Line("B", l, c, s, t)); }
void TraceExA1(int32_t l, uint32_t c, uint32_t s, const char16_t* t, uint32_t x1, uint32_t x2) {
  gCalls.push_back(Line("A-ex", l, c, s, t) + " " + std::to_string(x1) + " " + std::to_string(x2));
}
void TraceExA2(int32_t l, uint32_t c, uint32_t s, const char16_t* t, uint32_t x1, uint32_t x2) {
  gCalls.push_back(Line("A-ex2", l, c, s, t) + " " + std::to_string(x1) + " " + std::to_string(x2));
}
void ErrorA1(int32_t l, const Common::Error* e) {
  gCalls.push_back("A-err " + std::to_string(l) + " " + std::to_string(e->Code()));
}
void ErrorA2(int32_t l, const Common::Error* e) {
  gCalls.push_back("A-err2 " + std::to_string(l) + " " + std::to_string(e->Code()));
}

// Every test starts and ends with none of its own sinks registered.
class TracePath : public ::testing::Test {
 protected:
  void SetUp() override { gCalls.clear(); }
  void TearDown() override {
    Common::RemoveTraceSink(&TraceA1);
    Common::RemoveTraceSink(&TraceB1);
    gCalls.clear();
  }
};

const Common::Error& SampleError() {
  static const Common::Error e = [] {
    Common::Error outer(COMMON_LINE_TAG, 0x40011, u"The file is not found.");
    outer.SetSystemReason(ENOENT);
    return outer;
  }();
  return e;
}

}  // namespace

void IgnoreEntry(int32_t, uint32_t, uint32_t, const char16_t*) {}

TEST_F(TracePath, LevelsBelowTheThresholdNeverReachASink) {
  EXPECT_EQ(Common::GetTraceThreshold(), 2);
  // Only a tap takes what the threshold drops.
  EXPECT_FALSE(Common::TraceReaches(1));
  EXPECT_TRUE(Common::TraceReaches(2));
  Common::SetBelowThresholdTap(&IgnoreEntry);
  EXPECT_TRUE(Common::TraceReaches(1));
  Common::SetBelowThresholdTap(nullptr);
  EXPECT_FALSE(Common::TraceReaches(1));
  Common::AddTraceSink(&TraceA1, &TraceExA1, &ErrorA1);
  Common::Trace(1, 16, 0, u"dropped");
  Common::TraceEx(1, 16, 0, u"dropped", 0, 0);
  Common::TraceError(1, SampleError());
  Common::TraceA(1, 16, 0, "dropped");
  Common::TraceExA(1, 16, 0, "dropped", 0, 0);
  EXPECT_TRUE(gCalls.empty());

  Common::Trace(2, 16, 0, u"kept");
  Common::TraceEx(3, 16, 0, u"kept", 5, 6);
  Common::TraceError(4, SampleError());
  Common::TraceA(2, 7, 1, "narrow");
  Common::TraceExA(2, 7, 1, "narrow", 8, 9);
  const std::vector<std::string> expected = {
      "A 2 16 0 kept", "A-ex 3 16 0 kept 5 6", "A-err 4 262161",
      "A 2 7 1 narrow", "A-ex 2 7 1 narrow 8 9"};
  EXPECT_EQ(gCalls, expected);
}

TEST_F(TracePath, WithoutSinksNothingIsDeliveredAndANewSinkStartsAfresh) {
  Common::RemoveTraceSink(&TraceA1);  // nothing installed: nothing happens
  Common::Trace(3, 1, 0, u"nobody listens");
  Common::TraceEx(3, 1, 0, u"nobody listens", 1, 2);
  Common::TraceError(3, SampleError());
  Common::TraceA(3, 1, 0, "nobody");

  Common::AddTraceSink(&TraceA1, nullptr, nullptr);
  Common::Trace(3, 1, 0, u"first");
  Common::RemoveTraceSink(&TraceA1);
  Common::Trace(3, 1, 0, u"after removal");
  Common::AddTraceSink(&TraceA1, nullptr, nullptr);
  Common::Trace(3, 1, 0, u"second");
  const std::vector<std::string> expected = {"A 3 1 0 first", "A 3 1 0 second"};
  EXPECT_EQ(gCalls, expected);
}

TEST_F(TracePath, NullTraceFunctionIsIgnored) {
  Common::AddTraceSink(nullptr, &TraceExA1, &ErrorA1);
  Common::TraceEx(3, 1, 0, u"x", 1, 2);
  Common::TraceError(3, SampleError());
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(TracePath, RegisteringAgainKeepsOneSinkWithTheLastFunctions) {
  Common::AddTraceSink(&TraceA1, &TraceExA1, &ErrorA1);
  Common::AddTraceSink(&TraceA1, &TraceExA2, &ErrorA2);
  Common::TraceEx(3, 2, 0, u"ex", 1, 2);
  Common::TraceError(3, SampleError());
  Common::Trace(3, 2, 0, u"plain");
  const std::vector<std::string> expected = {"A-ex2 3 2 0 ex 1 2", "A-err2 3 262161",
                                             "A 3 2 0 plain"};
  EXPECT_EQ(gCalls, expected);

  gCalls.clear();
  Common::AddTraceSink(&TraceA1, nullptr, nullptr);
  Common::TraceEx(3, 2, 0, u"ex", 1, 2);
  Common::TraceError(3, SampleError());
  const std::vector<std::string> fallback = {"A 3 2 0 ex", "A 3 4 17 The file is not found."};
  EXPECT_EQ(gCalls, fallback) << "extended and error functions were replaced by none";

  gCalls.clear();
  Common::RemoveTraceSink(&TraceA1);
  Common::Trace(3, 2, 0, u"gone");
  EXPECT_TRUE(gCalls.empty()) << "one removal removes the single sink";
}

TEST_F(TracePath, ErrorFallbackGivesFacilityCodeAndOuterTextOnly) {
  Common::AddTraceSink(&TraceA1, nullptr, nullptr);
  Common::TraceError(4, SampleError());
  Common::TraceError(4, Common::NoError);
  Common::TraceError(4, Common::Error(COMMON_LINE_TAG, 0xB70008));
  const std::vector<std::string> expected = {"A 4 4 17 The file is not found.", "A 4 0 0 ",
                                             "A 4 183 8 "};
  EXPECT_EQ(gCalls, expected) << "the inner system record is not traced";
}

TEST_F(TracePath, SinksRunInAscendingOrderOfTheirTraceFunctions) {
  const bool aFirst = reinterpret_cast<uintptr_t>(&TraceA1) < reinterpret_cast<uintptr_t>(&TraceB1);
  const std::vector<std::string> expected =
      aFirst ? std::vector<std::string>{"A 3 1 0 t", "B 3 1 0 t"}
             : std::vector<std::string>{"B 3 1 0 t", "A 3 1 0 t"};
  for (bool registerAFirst : {true, false}) {
    SCOPED_TRACE(registerAFirst ? "A registered first" : "B registered first");
    gCalls.clear();
    if (registerAFirst) {
      Common::AddTraceSink(&TraceA1, nullptr, nullptr);
      Common::AddTraceSink(&TraceB1, nullptr, nullptr);
    } else {
      Common::AddTraceSink(&TraceB1, nullptr, nullptr);
      Common::AddTraceSink(&TraceA1, nullptr, nullptr);
    }
    Common::Trace(3, 1, 0, u"t");
    EXPECT_EQ(gCalls, expected);
    Common::RemoveTraceSink(&TraceA1);
    Common::RemoveTraceSink(&TraceB1);
  }
}

TEST_F(TracePath, NarrowTextIsWidenedByteByByte) {
  std::u16string seen;
  static std::u16string* sink = nullptr;
  sink = &seen;
  auto capture = [](int32_t, uint32_t, uint32_t, const char16_t* t) { *sink = t; };
  Common::AddTraceSink(capture, nullptr, nullptr);
  Common::TraceA(3, 1, 0, "caf\xE9 \x80");
  Common::RemoveTraceSink(capture);
  EXPECT_EQ(seen, std::u16string(u"caf\u00E9 \u0080"));
}

// ---------------------------------------------------------------------------
// The event-trace library stand-in

namespace {

std::string TempPath(const char* name) {
  return TestSupport::TempBase() + "/" + name + "." + std::to_string(getpid());
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void TraceAfterDetach() { Common::Trace(3, 16, 0, u"after detach"); }

// Runs in a child process: the attachment happens once per process and its
// exit handler runs when the child exits.
void AttachAndTrace(const std::string& traceFile) {
  setenv("CORVANE_TRACE_FILE", traceFile.c_str(), 1);
  // Make the library findable by its bare name for this process.
  const std::string library = TestSupport::LibraryDir() + "/libquibbet.so";
  if (dlopen(library.c_str(), RTLD_NOW) == nullptr) std::_Exit(3);
  std::atexit(TraceAfterDetach);  // runs after the detach handler registered below
  if (!Common::AttachHostTraceSinks()) std::_Exit(4);
  if (!Common::AttachHostTraceSinks()) std::_Exit(5);
  Common::Trace(1, 16, 0, u"level one is dropped");
  Common::Trace(3, 16, 0, u"Gr\u00F6\u00DFe \u20AC \U0001F600");
  Common::TraceEx(2, 9, 0, u"two\nlines", 5, 6);
  Common::TraceA(4, 16, 0, "narrow");
  Common::TraceError(4, SampleError());
  std::exit(0);
}

}  // namespace

TEST(HostTraceSinks, StandInWritesOneUtf8LinePerEntryUntilExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The freshly started child runs this body again: it must use the
  // parent's file, which it finds in the environment it inherits.
  if (std::getenv("CORVANE_TEST_TRACE_TARGET") == nullptr)
    setenv("CORVANE_TEST_TRACE_TARGET", TempPath("corvane_trace").c_str(), 1);
  const std::string traceFile = std::getenv("CORVANE_TEST_TRACE_TARGET");
  unlink(traceFile.c_str());
  EXPECT_EXIT(AttachAndTrace(traceFile), ::testing::ExitedWithCode(0), "");

  const std::vector<std::string> lines = ReadLines(traceFile);
  unlink(traceFile.c_str());
  unsetenv("CORVANE_TEST_TRACE_TARGET");
  const std::vector<std::string> expected = {
      "3 16 0 Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80",
      "2 9 0 two\\nlines [5 6]",
      "4 16 0 narrow",
      "4 4 17 The file is not found. <- 0x0000FFF1 " + std::string(strerror(ENOENT)),
  };
  EXPECT_EQ(lines, expected) << "nothing after the exit handler detached the sinks";
}

TEST(HostTraceSinks, AnswerTellsWhetherTheLibraryWasFoundByName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Without a preload the bare name is found only through the search
        // path; the answer must match what the loader finds.
        void* probe = dlopen("libquibbet.so", RTLD_LAZY);
        const bool findable = probe != nullptr;
        if (probe != nullptr) dlclose(probe);
        const bool attached = Common::AttachHostTraceSinks();
        std::exit(attached == findable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
