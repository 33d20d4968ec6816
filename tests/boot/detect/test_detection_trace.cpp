// The detection's trace lines as a sink of the trace path receives them:
// indentation by scope depth, the begin and end lines, the cut at the line
// buffer's size, and the description texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/detect/detection_trace.h"
#include "common/text.h"
#include "common/trace.h"
#include "tests/boot/scripted_partition.h"

namespace {

// Collects the trace lines that reach the registered sinks and compares their level, component and
// text with what scopes and messages should produce. The sinks pass what they get to KeepLine,
// which appends to one global list in order of arrival. The fixture empties that list and
// registers the sinks before a test and unregisters them after it. Tests with several cases also
// clear the list between cases, because they address lines by position.
struct TracedLine {
  int32_t level;
  uint32_t component;
  std::string text;
};
// Global because the sinks are plain functions with no argument through which a test could hand
// them its own list.
std::vector<TracedLine> gDetectionLines;

void KeepLine(int32_t level, uint32_t component, const char16_t* text) {
  // The text is copied and converted at once, so a kept line doesn't depend on the caller's
  // buffer.
  gDetectionLines.push_back(TracedLine{level, component, Common::ToUtf8(std::u16string(text))});
}
void DetectionSink(int32_t level, uint32_t component, uint32_t, const char16_t* text) { KeepLine(level, component, text); }
void DetectionSinkEx(int32_t level, uint32_t component, uint32_t, const char16_t* text, uint32_t, uint32_t) {
  KeepLine(level, component, text);
}
// Traced errors are dropped, so they don't disturb the line counts.
void DetectionSinkError(int32_t, const Common::Error*) {}

// Entries above the threshold reach the sink, those below the tap: the
// test sees both.
class DetectionTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    gDetectionLines.clear();
    Common::AddTraceSink(DetectionSink, DetectionSinkEx, DetectionSinkError);
    // The tap is the same function as the sink, so lines from both sides of the threshold land in
    // one list and the tests don't depend on where the threshold stands.
    Common::SetBelowThresholdTap(DetectionSink);
  }
  void TearDown() override {
    Common::SetBelowThresholdTap(nullptr);
    Common::RemoveTraceSink(DetectionSink);
  }
};

// Needs a line with some text in it: for an empty or all-blank line the result is npos, not a
// count.
size_t LeadingSpaces(const std::string& text) { return text.find_first_not_of(' '); }

TEST_F(DetectionTrace, ScopesIndentUpTo256Levels) {
  // Two spaces per level, up to 512 at level 256. One level deeper the line has no indentation at
  // all.
  const struct {
    int depth;
    size_t spaces;
  } cases[] = {{0, 0}, {1, 2}, {2, 4}, {256, 512}, {257, 0}};
  for (const auto& c : cases) {
    gDetectionLines.clear();
    {
      // The scopes are popped from the back below, so the innermost ends first, as nested blocks
      // would. A vector's destructor doesn't promise that order.
      std::vector<std::unique_ptr<qir::LogScope>> scopes;
      for (int i = 0; i < c.depth; ++i) scopes.push_back(std::make_unique<qir::LogScope>("scope %d", i));
      qir::DebugTrace("line at %d", c.depth);
      while (!scopes.empty()) scopes.pop_back();
    }
    // A begin and an end line per scope plus the line between: depth 2 gives five lines, with the
    // message at index 2.
    ASSERT_EQ(gDetectionLines.size(), 2u * c.depth + 1);
    const TracedLine& line = gDetectionLines[c.depth];
    EXPECT_EQ(LeadingSpaces(line.text), c.spaces) << c.depth;
    EXPECT_EQ(line.text.substr(LeadingSpaces(line.text)), "line at " + std::to_string(c.depth));
    EXPECT_EQ(line.level, 1);
    EXPECT_EQ(line.component, 57u);
    if (c.depth > 0) {
      EXPECT_EQ(gDetectionLines.front().text, "scope 0 begin");
      EXPECT_EQ(gDetectionLines.back().text, "scope 0 end");
    }
    // Back at level 0 after the scopes went.
    gDetectionLines.clear();
    // Shows that the depth was counted down correctly even after 257 scopes, where the indentation
    // had been dropped.
    qir::DebugTrace("after");
    ASSERT_EQ(gDetectionLines.size(), 1u);
    EXPECT_EQ(gDetectionLines[0].text, "after");
  }
}

TEST_F(DetectionTrace, ScopeLinesAndTheirEnds) {
  {
    qir::LogScope outer("Detect partitions %s", "Disk BIOS num - 128 NtSignature - 12345");
    qir::DebugTrace("Bootsector read error!");
    // Formats to an empty text. Its begin line is two spaces of indentation followed by " begin",
    // hence three blanks in front of the word.
    qir::LogScope empty("%s", "");
  }
  const std::vector<std::string> expected = {"Detect partitions Disk BIOS num - 128 NtSignature - 12345 begin",
                                             "  Bootsector read error!", "   begin",
                                             "Detect partitions Disk BIOS num - 128 NtSignature - 12345 end"};
  std::vector<std::string> got;
  for (const TracedLine& l : gDetectionLines) got.push_back(l.text);
  // The empty scope's line holds its indentation, so it ends too.
  EXPECT_EQ(got, (std::vector<std::string>{expected[0], expected[1], "   begin", "   end", expected[3]}));
}

TEST_F(DetectionTrace, LongDetectionLinesAreCutToTheBuffer) {
  const std::string long1(2000, 'x');
  // A line holds at most 1023 characters. " begin" takes six, so 1017 characters just fit with it
  // (1023), while at 1018 the suffix is left out whole, not cut.
  const struct {
    size_t length;
    size_t traced;
    bool suffix;
  } cases[] = {{100, 100, true}, {1017, 1017, true}, {1018, 1018, false}, {1023, 1023, false}, {2000, 1023, false}};
  for (const auto& c : cases) {
    gDetectionLines.clear();
    qir::DebugTrace("%s", long1.substr(0, c.length).c_str());
    { qir::LogScope scope("%s", long1.substr(0, c.length).c_str()); }
    // The message, the begin line and the end line: a scope whose suffix didn't fit still writes
    // its end line.
    ASSERT_EQ(gDetectionLines.size(), 3u);
    EXPECT_EQ(gDetectionLines[0].text.size(), c.traced) << c.length;
    EXPECT_EQ(gDetectionLines[1].text, std::string(c.traced, 'x') + (c.suffix ? " begin" : "")) << c.length;
  }
  // Inside a scope the indentation counts against the buffer.
  gDetectionLines.clear();
  {
    qir::LogScope scope("s");
    qir::DebugTrace("%s", long1.c_str());
  }
  ASSERT_EQ(gDetectionLines.size(), 3u);
  // Two blanks and 1021 characters make 1023 again.
  EXPECT_EQ(gDetectionLines[1].text, "  " + std::string(1021, 'x'));
}

TEST_F(DetectionTrace, Descriptions) {
  EXPECT_EQ(qir::DescribeComputer({true, true}), "Computer - local");
  EXPECT_EQ(qir::DescribeComputer({false, true}), "Computer - emulated");
  EXPECT_EQ(qir::DescribeComputer({false, false}), "Computer - archive");

  uint8_t bytes[16];
  // Bytes 1 to 16 make the order visible: the first three GUID fields are stored little-endian, so
  // 01 02 03 04 prints as 04030201.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const Common::Guid guid = Common::Guid::FromBytes(bytes);
  const struct {
    // The BIOS number appears with the first flag set and the second clear. The signature prints
    // as a signed number, so 0x80000000 becomes -2147483648.
    qir::DiskFacts disk;
    std::string text;
  } disks[] = {
      {{false, false, 128, Common::Guid(), 0}, "Disk NtSignature - 0"},
      {{true, false, 128, Common::Guid(), 12345}, "Disk BIOS num - 128 NtSignature - 12345"},
      {{true, true, 128, Common::Guid(), 12345}, "Disk NtSignature - 12345"},
      {{false, false, 0, guid, 0x80000000u},
       "Disk GUID - 04030201-0605-0807-090A-0B0C0D0E0F10 NtSignature - -2147483648"},
  };
  for (const auto& d : disks) EXPECT_EQ(qir::DescribeDisk(d.disk), d.text);

  TestBoot::Scripted s;
  s.number = 3;
  EXPECT_EQ(qir::DescribePartition(TestBoot::ScriptedPartition(s)), "Partition num - 3");
  // Inside a scope, a description has no indentation of its own.
  {
    qir::LogScope scope("Detect partition %s", qir::DescribePartition(TestBoot::ScriptedPartition(s)).c_str());
    EXPECT_EQ(qir::DescribePartition(TestBoot::ScriptedPartition(s)), "Partition num - 3");
  }
  // If composing the description had traced something, that line would come before the scope's
  // begin line.
  EXPECT_TRUE(gDetectionLines.empty() || gDetectionLines[0].text == "Detect partition Partition num - 3 begin");
}

TEST_F(DetectionTrace, MessagesGoAtTheOrdinaryLevel) {
  qir::TraceMessage(u"The disk is full.");
  ASSERT_EQ(gDetectionLines.size(), 1u);
  // Level 2, where DebugTrace lines arrive at level 1.
  EXPECT_EQ(gDetectionLines[0].level, 2);
  EXPECT_EQ(gDetectionLines[0].component, 57u);
  EXPECT_EQ(gDetectionLines[0].text, "The disk is full.");
}

}  // namespace
