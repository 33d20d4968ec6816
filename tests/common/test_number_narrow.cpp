// The 8-bit number writers and parser, the Adler-32 wrapper (python3's zlib
// as the oracle), the scapegoat tree, and the formatted trace seen through
// the tap for entries below the threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/adler32.h"
#include "common/number.h"
#include "common/scapegoat_tree.h"
#include "common/trace.h"
#include "tests/support/process.h"

namespace {

struct FormatCase {
  const char* name;
  // One signature for all writers, so a single table can drive them; the wrappers below narrow the
  // value to each writer's own width.
  uint32_t (*format)(char*, uint64_t, uint32_t);
  uint64_t value;
  uint32_t flags;
  std::string expected;  // including any NUL
};

uint32_t Dec32(char* b, uint64_t v, uint32_t f) { return Common::FormatDecimal32(b, static_cast<uint32_t>(v), f); }
uint32_t Dec64(char* b, uint64_t v, uint32_t f) { return Common::FormatDecimal64(b, v, f); }
uint32_t HexB(char* b, uint64_t v, uint32_t f) { return Common::FormatHexByte(b, static_cast<uint8_t>(v), f); }
uint32_t HexW(char* b, uint64_t v, uint32_t f) { return Common::FormatHexWord(b, static_cast<uint16_t>(v), f); }
uint32_t HexD(char* b, uint64_t v, uint32_t f) { return Common::FormatHexDword(b, static_cast<uint32_t>(v), f); }

// The rows pin down the flag bits: 0x01 blanks leading zeros, 0x02 blanks the field, 0x04 adds a
// NUL, 0x10 makes the marks uppercase, 0x20 adds the 0x prefix and 0x40 the h suffix. A suffix
// without a prefix also puts a 0 in front, so 0xAB becomes "0ABH".
TEST(NarrowNumberWriters, WriteTheFixedLayoutsTheFlagsAskFor) {
  using namespace std::string_literals;
  const FormatCase cases[] = {
      {"zero terminated", Dec32, 0, 0x04, "0\0"s},
      {"largest u32", Dec32, 4294967295u, 0x04, "4294967295\0"s},
      {"blanked field, blanked zeros", Dec32, 7, 0x03, "         7"},
      {"blanked field only", Dec32, 42, 0x02, "42        "},
      {"inner zeros kept", Dec32, 1000000007u, 0, "1000000007"},
      {"largest u64", Dec64, UINT64_MAX, 0x04, "18446744073709551615\0"s},
      {"u64 right-aligned", Dec64, 12, 0x01, "                  12"},
      {"byte, 0x prefix, h suffix", HexB, 0xAB, 0x60 | 0x04, "0xABh\0"s},
      {"byte, upper marks", HexB, 0xAB, 0x40 | 0x10, "0ABH"},
      {"byte, bare", HexB, 0x0F, 0, "0F"},
      {"word, upper prefix", HexW, 0x0A1B, 0x20 | 0x10, "0X0A1B"},
      {"dword, leading zeros kept", HexD, 0x00C0FFEE, 0x40 | 0x04, "000C0FFEEh\0"s},
  };
  for (const FormatCase& c : cases) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    const uint32_t written = c.format(buffer, c.value, c.flags);
    // Takes the expected length rather than the returned one, because a blanked field is longer
    // than the count: 42 is followed by blanks that are not counted.
    const std::string text(buffer, c.expected.size());
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(buffer[c.expected.size()], '#') << c.name << ": nothing beyond the field";
    // The NUL is part of the expected text but not of the count: "0xABh" with its NUL is six
    // characters and returns 5.
    const size_t nul = (c.flags & 0x04) ? 1 : 0;
    // A blanked field counts only the characters the digits wrote.
    if ((c.flags & 0x02) == 0) {
      EXPECT_EQ(written, c.expected.size() - nul) << c.name;
    }
  }
}

TEST(NarrowNumberParser, ReadsTheTextsOfTheDigitRules) {
  struct Case {
    const char* text;
    uint8_t base;
    bool ok;
    uint64_t value;
  };
  // On failure the value is what was read before the text went wrong. "2Ahx" does not end in h, so
  // it is read as decimal and stops after 2, while "0x2ah" has consumed 42 before the extra h
  // spoils it.
  const Case cases[] = {
      {"  42  ", 10, true, 42},
      {"2Ah", 10, true, 42},
      {"0x2a", 10, true, 42},
      {"0X1F", 10, true, 31},
      {"ff", 16, true, 255},
      {"0xff", 16, false, 0},
      {"0x", 10, false, 0},
      {"4 2", 10, false, 4},
      {"2Ahx", 10, false, 2},
      {"0x2ah", 10, false, 42},
      {"12x", 10, false, 12},
      {"18446744073709551615", 10, true, UINT64_MAX},
      {"18446744073709551616", 10, false, 1844674407370955161u},
      {"777", 8, true, 511},
      {"8", 8, false, 0},
      {"-1", 10, false, 0},
      {"z", 36, true, 35},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a call that writes nothing fails the comparison.
    uint64_t out = 99;
    EXPECT_EQ(Common::ParseUInt64(out, c.text, c.base), c.ok) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
  uint64_t untouched = 99;
  EXPECT_FALSE(Common::ParseUInt64(untouched, "", 10));
  EXPECT_EQ(untouched, 99u) << "an empty decimal text leaves the output alone";
  // The UTF-16 parser reads by the same rules.
  for (const Case& c : cases) {
    // The texts are plain ASCII, so widening character by character gives the same text in UTF-16.
    std::u16string wide;
    for (const char* p = c.text; *p; ++p) wide.push_back(static_cast<char16_t>(*p));
    uint64_t out = 0;
    EXPECT_EQ(Common::ParseUInt64(out, wide, c.base), c.ok) << c.text;
  }
}

TEST(Adler32, EqualsZlibAsPythonComputesIt) {
  // Adler-32 starts from 1, so empty input yields 1, and a null pointer is accepted with length
  // zero.
  EXPECT_EQ(Common::Adler32(nullptr, 0), 1u);
  // The fixed seed gives the same bytes on every run, which makes a failure repeatable.
  std::mt19937 random(22);
  // 5552 is the number of bytes zlib sums before it must reduce modulo 65521; 70000 goes through
  // more than twelve such blocks.
  for (const size_t size : {size_t{1}, size_t{511}, size_t{5552}, size_t{70000}}) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    TestSupport::TempDir dir("corvane-adler");
    const std::string path = dir.Path() + "/data";
    { std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }
    // The temporary stream above is already destroyed, so the file is flushed and closed before
    // python opens it.
    const std::string expected = TestSupport::ToolOutput(
        {"python3", "-c", "import sys,zlib; print(zlib.adler32(open(sys.argv[1],'rb').read()))", path});
    // The added newline matches the one python's print writes.
    EXPECT_EQ(std::to_string(Common::Adler32(bytes.data(), bytes.size())) + "\n", expected) << size;
  }
}

// ---- Scapegoat tree ----

struct KeyNode {
  // Must remain the first member: Key casts a link pointer straight to the KeyNode that contains
  // it.
  Common::ScapegoatNode link;
  int key;
};

// The fixture owns the nodes in nodes_, while tree_ only links them together. Build sets the shape
// by insertion order without any balancing, so tests can start from a chosen bad shape.
class ScapegoatTreeTest : public ::testing::Test {
 protected:
  void Insert(int key) {
    nodes_.push_back(KeyNode{{nullptr, nullptr}, key});
  }
  // Inserts every node as a plain search tree, in the order given.
  void Build(const std::vector<int>& keys) {
    nodes_.clear();
    nodes_.reserve(keys.size());
    // All nodes are stored before any is linked. A push_back after linking could move the vector's
    // elements and leave tree_ pointing at freed memory.
    for (int k : keys) Insert(k);
    tree_ = Common::ScapegoatTree{nullptr, 0, 0};
    for (KeyNode& node : nodes_) {
      // Walks down to the empty link where the key belongs and hangs the node there. Ascending
      // keys always go right, so n of them form a chain of height n.
      Common::ScapegoatNode** link = &tree_.root;
      while (*link != nullptr) link = Key(*link) > node.key ? &(*link)->left : &(*link)->right;
      *link = &node.link;
      ++tree_.size;
    }
    // The state after insertions alone, when the tree has not yet been larger than it is now.
    // Tests overwrite it to control when a removal rebalances.
    tree_.largest = tree_.size;
  }
  static int Key(const Common::ScapegoatNode* node) { return reinterpret_cast<const KeyNode*>(node)->key; }
  // Returns the address of the pointer leading to the key, which is what removal needs in order to
  // relink the parent. For an absent key it is the address of the empty link where that key would
  // go.
  Common::ScapegoatNode** LinkOf(int key) {
    Common::ScapegoatNode** link = &tree_.root;
    while (*link != nullptr && Key(*link) != key) link = Key(*link) > key ? &(*link)->left : &(*link)->right;
    return link;
  }
  static uint32_t Height(const Common::ScapegoatNode* node) {
    return node == nullptr ? 0 : 1 + std::max(Height(node->left), Height(node->right));
  }
  std::vector<int> InOrder() {
    // The iterator keeps its path in storage supplied by the caller. One slot per level plus one
    // is enough for a root-to-leaf path and is not empty even for an empty tree.
    std::vector<Common::ScapegoatNode*> room(Height(tree_.root) + 1);
    Common::ScapegoatIterator it{0, room.data()};
    std::vector<int> keys;
    for (Common::ScapegoatTreeBegin(it, tree_.root); Common::ScapegoatTreeCurrent(it) != nullptr;
         Common::ScapegoatTreeNext(it))
      keys.push_back(Key(Common::ScapegoatTreeCurrent(it)));
    return keys;
  }

  std::vector<KeyNode> nodes_;
  Common::ScapegoatTree tree_{nullptr, 0, 0};
};

TEST_F(ScapegoatTreeTest, RemovalKeepsTheOrderAndRebalancesAtHalfTheLargestSize) {
  // A degenerate chain of 9 whose largest size was 16.
  Build({1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Removing one of nine nodes leaves 8, exactly half of 16, which is the point where the
  // rebalance sets in.
  tree_.largest = 16;
  Common::ScapegoatTreeRemove(tree_, LinkOf(5));
  EXPECT_EQ(tree_.size, 8u);
  // The rebalance also resets the largest size to the current one.
  EXPECT_EQ(tree_.largest, 8u);
  // Three levels hold at most 7 nodes, so 8 nodes need a height of 4.
  EXPECT_EQ(Height(tree_.root), 4u);
  EXPECT_EQ(InOrder(), (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9}));
  EXPECT_EQ(Common::ScapegoatTreeCount(tree_.root), 8u);

  // Ten nodes, largest ten: one removal leaves the chain as it was.
  Build({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Common::ScapegoatTreeRemove(tree_, LinkOf(10));
  EXPECT_EQ(tree_.size, 9u);
  // Nine is well above half of ten, so the chain stays at its full height.
  EXPECT_EQ(Height(tree_.root), 9u) << "no rebalance above half the largest size";
}

TEST_F(ScapegoatTreeTest, RemovingEachKindOfNodeKeepsTheSearchOrder) {
  // Leaf, node without right child, right child without left child, and a
  // node whose successor lies deeper.
  const std::vector<int> keys{50, 30, 70, 20, 40, 60, 80, 65, 62, 10};
  for (const int gone : {10, 20, 70, 50, 30}) {
    // The tree is built afresh for each key, so every removal meets the shape described above.
    Build(keys);
    tree_.largest = 1000;  // keep removals from rebalancing
    Common::ScapegoatTreeRemove(tree_, LinkOf(gone));
    std::vector<int> expected(keys);
    expected.erase(std::find(expected.begin(), expected.end(), gone));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(InOrder(), expected) << gone;
  }
}

TEST_F(ScapegoatTreeTest, RebalanceGivesTheMinimalHeightForEverySize) {
  for (uint32_t size = 1; size <= 40; ++size) {
    std::vector<int> keys;
    // Ascending keys build a chain, the tallest shape a tree of this size can have.
    for (uint32_t i = 0; i < size; ++i) keys.push_back(static_cast<int>(i));
    Build(keys);
    Common::ScapegoatTreeRebalance(tree_, size);
    // Finds the smallest height h with 2^h - 1 >= size. For size 8, 2^3 - 1 = 7 is too small, so
    // the result is 4.
    uint32_t minimal = 0;
    while ((1u << minimal) - 1 < size) ++minimal;
    EXPECT_EQ(Height(tree_.root), minimal) << size;
    EXPECT_EQ(InOrder(), keys) << size;
  }
}

TEST_F(ScapegoatTreeTest, LeftmostLinkAndCountOfSmallTrees) {
  Common::ScapegoatNode* empty = nullptr;
  // An empty tree has no leftmost node, and the answer is null rather than the address of the
  // empty root link.
  EXPECT_EQ(Common::ScapegoatTreeLeftmostLink(&empty), nullptr);
  EXPECT_EQ(Common::ScapegoatTreeCount(nullptr), 0u);
  Build({5});
  EXPECT_EQ(Common::ScapegoatTreeLeftmostLink(&tree_.root), &tree_.root);
  Build({5, 3, 1, 4});
  Common::ScapegoatNode** leftmost = Common::ScapegoatTreeLeftmostLink(&tree_.root);
  ASSERT_NE(leftmost, nullptr);
  EXPECT_EQ(Key(*leftmost), 1);
  // The result is the link stored in the parent, here the left pointer of node 3, not merely a
  // pointer to node 1.
  EXPECT_EQ(leftmost, &tree_.root->left->left);
  EXPECT_EQ(Common::ScapegoatTreeCount(tree_.root), 4u);
}

// ---- Formatted trace and the tap ----

std::vector<std::u16string> gTapped;
// Filled together with gTapped, so equal indexes describe the same entry. These are globals
// because the tap is a plain function pointer that carries no context.
std::vector<uint32_t> gTappedComponents;

void Tap(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
  if (level != 1) return;
  // Stores a copy, so the test does not depend on how long the caller keeps the text.
  gTapped.emplace_back(text);
  gTappedComponents.push_back(component);
}

TEST(BelowThresholdTap, SeesLevelOneEntriesBoundedTo1023Characters) {
  // The globals outlive a single run, so entries from an earlier repetition must be cleared first.
  gTapped.clear();
  gTappedComponents.clear();
  Common::SetBelowThresholdTap(&Tap);
  Common::TraceFormatted(1, 31, "Enter (id = %d) %s", 7, "x");
  const std::string longText(2000, 'a');
  Common::TraceFormatted(1, 31, "%s", longText.c_str());
  Common::Trace(1, 30, 0, u"wide");
  // Takes the tap out before the last trace, which must therefore not be recorded; the count of
  // three below relies on it.
  Common::SetBelowThresholdTap(nullptr);
  Common::TraceFormatted(1, 31, "not seen");
  EXPECT_EQ(Common::GetTraceThreshold(), 2) << "the threshold stays fixed";
  ASSERT_EQ(gTapped.size(), 3u);
  EXPECT_EQ(gTapped[0], u"Enter (id = 7) x");
  // The 2000-character text arrives cut to 1023 characters instead of being dropped.
  EXPECT_EQ(gTapped[1].size(), 1023u);
  EXPECT_EQ(gTapped[2], u"wide");
  EXPECT_EQ(gTappedComponents, (std::vector<uint32_t>{31, 31, 30}));
}

}  // namespace
