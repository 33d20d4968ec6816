// Value lookups by name over many values and several handles of one key:
// adds, updates and deletes in any interleaving must find exactly what a
// full read of the list finds, so that no update lands on the wrong value
// and no add makes a second value of one name. Read back by hivexml,
// hivexsh and hivexget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/boot/registry/hive_test_support.h"

namespace {

using HiveTest::View;

struct IndexStep {
  int handle;  // 0 and 1 are handles of key A, 2 one of key B
  char op;     // 'S' sets a dword, 'D' deletes, 'R' closes every handle and opens them again
  std::u16string name;
  uint32_t value;
};

// Names fold as the hive's lookups do for the names used here: ASCII
// letters, Greek capitals and the Kelvin sign, which folds to "k".
std::u16string FoldForModel(const std::u16string& name) {
  std::u16string folded = name;
  for (char16_t& c : folded)
    if (c == u'\u212A') c = u'k';
  Common::ToUpper(folded);
  return folded;
}

// The values of one key in list order, as the format keeps them.
struct IndexModelKey {
  std::vector<std::pair<std::u16string, uint32_t>> values;
  size_t Find(const std::u16string& name) const {
    for (size_t i = 0; i < values.size(); ++i)
      if (FoldForModel(values[i].first) == FoldForModel(name)) return i;
    return values.size();
  }
};

struct IndexCase {
  const char* title;
  std::function<std::vector<IndexStep>()> steps;
};

std::u16string IndexedName(const char16_t* stem, int n) { return stem + Common::ToUtf16(std::to_string(n)); }

const IndexCase kValueIndexCases[] = {
    {"many adds through two handles, then updates in reverse with other case",
     [] {
       std::vector<IndexStep> steps;
       for (int i = 0; i < 300; ++i) steps.push_back({i % 2, 'S', IndexedName(u"Record", i), static_cast<uint32_t>(i)});
       for (int i = 299; i >= 0; --i)
         steps.push_back({(i + 1) % 2, 'S', IndexedName(u"rECORD", i), static_cast<uint32_t>(1000 + i)});
       return steps;
     }},
    {"deletes in the middle move later values; names come back at the end",
     [] {
       std::vector<IndexStep> steps;
       for (int i = 0; i < 40; ++i) steps.push_back({0, 'S', IndexedName(u"v", i), static_cast<uint32_t>(i)});
       for (int i = 5; i < 40; i += 7) {
         steps.push_back({1, 'D', IndexedName(u"V", i), 0});
         steps.push_back({0, 'S', IndexedName(u"v", i + 1), static_cast<uint32_t>(500 + i)});
         steps.push_back({0, 'S', IndexedName(u"v", i), static_cast<uint32_t>(700 + i)});
         steps.push_back({1, 'S', IndexedName(u"v", 39), static_cast<uint32_t>(900 + i)});
       }
       steps.push_back({0, 'D', u"missing", 0});
       return steps;
     }},
    {"two keys with the same names kept apart",
     [] {
       std::vector<IndexStep> steps;
       for (int i = 0; i < 60; ++i) {
         steps.push_back({0, 'S', IndexedName(u"Name", i), static_cast<uint32_t>(i)});
         steps.push_back({2, 'S', IndexedName(u"name", i), static_cast<uint32_t>(100 + i)});
       }
       for (int i = 0; i < 60; i += 3) {
         steps.push_back({1, 'D', IndexedName(u"NAME", i), 0});
         steps.push_back({2, 'S', IndexedName(u"Name", i), static_cast<uint32_t>(200 + i)});
       }
       return steps;
     }},
    {"names beyond ASCII, the default value, and an ASCII name that folds onto a stored one",
     [] {
       return std::vector<IndexStep>{{0, 'S', u"ΩMEGA", 1},   {1, 'S', u"ωmega", 2}, {0, 'S', u"", 3},
                                {1, 'S', u"\u212A", 4}, {0, 'S', u"k", 5},     {1, 'S', u"K", 6},
                                {0, 'S', u"plain", 7},  {1, 'D', u"ωMEGA", 0}, {0, 'S', u"ΩMEGA", 8},
                                {1, 'S', u"", 9}};
     }},
    {"sessions written back in between take the lists from the file",
     [] {
       std::vector<IndexStep> steps;
       for (int session = 0; session < 4; ++session) {
         for (int i = 0; i < 50; ++i) {
           const int n = session * 37 + i;  // overlaps the session before
           steps.push_back({(i + session) % 2, 'S', IndexedName(u"Dev", n), static_cast<uint32_t>(n * 3 + session)});
         }
         steps.push_back({1, 'D', IndexedName(u"dev", session * 37 + 10), 0});
         steps.push_back({0, 'R', u"", 0});
       }
       return steps;
     }},
};

class HiveValueIndex : public ::testing::TestWithParam<IndexCase> {
 protected:
  TestSupport::TempDir dir_{"corvane-hive-value-index"};
};

TEST_P(HiveValueIndex, LookupsFindWhatTheHiveToolsRead) {
  const std::string hive = dir_ / "SYSTEM";
  HiveTest::WriteFile(hive, HiveTest::SmallestHive(5));
  HiveTest::Merge(hive, "[\\A]\n\n[\\B]\n\n", dir_);
  IndexModelKey model[2];
  boost::shared_ptr<Common::file_reg> root;
  boost::shared_ptr<Common::file_reg> handles[3];
  auto open = [&] {
    root = HiveTest::OpenHive(dir_.Path(), "SYSTEM", false);
    ASSERT_TRUE(root);
    for (int i = 0; i < 3; ++i) {
      handles[i] = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(i < 2 ? u"A" : u"B"));
      ASSERT_TRUE(handles[i]);
    }
  };
  open();
  for (const IndexStep& step : GetParam().steps()) {
    const std::string what = step.op + std::string(" ") + Common::ToUtf8(step.name);
    if (step.op == 'R') {
      root.reset();
      for (auto& handle : handles) handle.reset();
      open();
      continue;
    }
    IndexModelKey& key = model[step.handle < 2 ? 0 : 1];
    const size_t at = key.Find(step.name);
    if (step.op == 'S') {
      ASSERT_TRUE(handles[step.handle]->SetDWordValue(step.name, step.value)) << what;
      if (at == key.values.size())
        key.values.emplace_back(step.name, step.value);
      else
        key.values[at].second = step.value;
    } else {
      ASSERT_EQ(handles[step.handle]->DeleteValue(step.name), at != key.values.size()) << what;
      if (at != key.values.size()) key.values.erase(key.values.begin() + static_cast<long>(at));
    }
    // Every handle of the key sees the change at once.
    for (int other = 0; other < 3; ++other) {
      if ((other < 2) != (step.handle < 2)) continue;
      ASSERT_EQ(handles[other]->GetValueCount(), key.values.size()) << what;
      const size_t now = key.Find(step.name);
      ASSERT_EQ(handles[other]->GetDWordValue(step.name, 0xFFFFFFFFu),
                now == key.values.size() ? 0xFFFFFFFFu : key.values[now].second)
          << what;
    }
  }
  root.reset();
  for (auto& handle : handles) handle.reset();

  View expected = {"K ", "K A", "K B"};
  std::string listing[2];
  for (int k = 0; k < 2; ++k) {
    for (const auto& value : model[k].values) {
      const std::string name = Common::ToUtf8(value.first);
      expected.insert(std::string("V ") + (k == 0 ? "A" : "B") + "|" + (name.empty() ? "@" : name) + "|int32|" +
                      std::to_string(static_cast<int32_t>(value.second)));
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", value.second);
      listing[k] += "\"" + (name.empty() ? std::string("@") : name) + "\"" + "=dword:" + hex + "\n";
    }
  }
  EXPECT_EQ(HiveTest::Join(HiveTest::HivexmlView(hive)), HiveTest::Join(expected));
  // Values in list order: updates stayed in place, adds went to the end.
  EXPECT_EQ(TestSupport::ToolOutput({"hivexsh", hive}, std::string("cd A\nlsval\n")), listing[0]);
  EXPECT_EQ(TestSupport::ToolOutput({"hivexsh", hive}, std::string("cd B\nlsval\n")), listing[1]);
  if (!model[0].values.empty()) {
    const auto& last = model[0].values.back();
    if (!last.first.empty() && last.first[0] < 0x80) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%u", last.second);
      EXPECT_EQ(TestSupport::ToolOutput({"hivexget", hive, "\\A", Common::ToUtf8(last.first)}), std::string(hex) + "\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HiveValueIndex, ::testing::ValuesIn(kValueIndexCases),
                         [](const ::testing::TestParamInfo<IndexCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// Subkeys by name through two handles of one parent: creates of a name in
// any case open the one key, deletes move the later ones, and a write-back
// in between takes the lists from the file; more than 505 keys make an
// index list.
TEST(HiveSubkeyIndex, CreatesAndDeletesThroughTwoHandlesMatchHivexml) {
  TestSupport::TempDir dir("corvane-hive-subkey-index");
  const std::string hive = dir / "SYSTEM";
  for (uint32_t minor : {3u, 5u}) {
    SCOPED_TRACE(minor);
    HiveTest::WriteFile(hive, HiveTest::SmallestHive(minor));
    HiveTest::Merge(hive, "[\\A]\n\n", dir);
    std::map<std::u16string, std::u16string> model;  // folded name -> name as first created
    for (int session = 0; session < 2; ++session) {
      auto root = HiveTest::OpenHive(dir.Path(), "SYSTEM", false);
      ASSERT_TRUE(root);
      boost::shared_ptr<Common::file_reg> handles[2] = {
          boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A")),
          boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"a"))};
      ASSERT_TRUE(handles[0] && handles[1]);
      for (int i = 0; i < 600; ++i) {
        const std::u16string name = IndexedName(i % 3 == 0 ? u"key" : u"KEY", i % 400);
        const uint64_t made = boost::dynamic_pointer_cast<Common::file_reg>(handles[i % 2]->CreateKey(name))
                                  ->GetCellOffset();
        model.emplace(FoldForModel(name), name);
        auto again = boost::dynamic_pointer_cast<Common::file_reg>(handles[(i + 1) % 2]->OpenKey(FoldForModel(name)));
        ASSERT_TRUE(again) << Common::ToUtf8(name);
        ASSERT_EQ(again->GetCellOffset(), made) << Common::ToUtf8(name);
        if (i % 7 == 3) {
          const std::u16string victim = IndexedName(u"Key", (i * 13 + session) % 400);
          const bool there = model.count(FoldForModel(victim)) != 0;
          ASSERT_EQ(handles[(i + 1) % 2]->DeleteKey(victim), there) << Common::ToUtf8(victim);
          model.erase(FoldForModel(victim));
          ASSERT_FALSE(handles[i % 2]->OpenKey(victim)) << Common::ToUtf8(victim);
        }
      }
      for (const char16_t* name : {u"\u212A", u"k", u"ΩMEGA", u"ωmega"}) {
        ASSERT_TRUE(handles[0]->CreateKey(name));
        model.emplace(FoldForModel(name), name);
      }
      ASSERT_EQ(handles[1]->GetSubKeyCount(), model.size());
    }
    View expected = {"K ", "K A"};
    for (const auto& key : model) expected.insert("K A\\" + Common::ToUtf8(key.second));
    EXPECT_EQ(HiveTest::Join(HiveTest::HivexmlView(hive)), HiveTest::Join(expected));
  }
}

// Key A of the hive lists `expected` in that order through our reader, and
// hivexsh lists each of them.
void ExpectSubkeysOfA(const std::string& folder, const std::string& hive, const std::vector<std::string>& expected) {
  auto root = HiveTest::OpenHive(folder, "SYSTEM", true);
  ASSERT_TRUE(root);
  auto a = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
  ASSERT_TRUE(a);
  std::vector<std::string> inList;
  for (uint32_t i = 0; i < a->GetSubKeyCount(); ++i) inList.push_back(Common::ToUtf8(a->GetSubKeyName(i)));
  EXPECT_EQ(inList, expected);
  std::istringstream listed(TestSupport::ToolOutput({"hivexsh", hive}, std::string("cd A\nls\n")));
  std::set<std::string> tool;
  for (std::string line; std::getline(listed, line);) tool.insert(line);
  EXPECT_EQ(tool, std::set<std::string>(expected.begin(), expected.end()));
}

// The hive holds key A and under it exactly `names`: our reader lists them
// in upper-cased name order, hivexsh lists each and hivexml sees each.
void ExpectOnlySubkeysOfAEverywhere(const std::string& folder, const std::string& hive, std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::u16string x = Common::ToUtf16(a), y = Common::ToUtf16(b);
    Common::ToUpper(x);
    Common::ToUpper(y);
    return x < y;
  });
  ExpectSubkeysOfA(folder, hive, names);
  View view = {"K ", "K A"};
  for (const std::string& name : names) view.insert("K A\\" + name);
  EXPECT_EQ(HiveTest::Join(HiveTest::HivexmlView(hive)), HiveTest::Join(view));
}

// Keys added in a scattered order, in two sessions (the second starts from
// the list on disk), stand in the list in the order of their upper-cased
// names' code units (names with braces and underscores after the letters),
// and hivexsh lists each of them.
TEST(HiveSubkeyIndex, KeysAddedInAnyOrderListInNameOrder) {
  TestSupport::TempDir dir("corvane-hive-subkey-order");
  const std::string hive = dir / "SYSTEM";
  HiveTest::WriteFile(hive, HiveTest::SmallestHive(5));
  HiveTest::Merge(hive, "[\\A]\n\n[\\A\\M]\n\n", dir);
  std::map<std::u16string, std::string> sorted;  // upper-cased name -> name
  sorted.emplace(u"M", "M");
  for (int session = 0; session < 2; ++session) {
    auto root = HiveTest::OpenHive(dir.Path(), "SYSTEM", false);
    ASSERT_TRUE(root);
    auto key = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
    ASSERT_TRUE(key);
    for (int i = 0; i < 400; ++i) {
      const int n = (i * 163 + session * 7) % 997;
      std::string name = n % 5 == 0 ? "{" + std::to_string(n) + "}" : (n % 2 ? "key" : "KEY") + std::to_string(n);
      if (n % 11 == 0) name = "_" + name;
      std::u16string upper = Common::ToUtf16(name);
      Common::ToUpper(upper);
      if (sorted.count(upper) != 0) continue;
      ASSERT_TRUE(key->CreateKey(Common::ToUtf16(name))) << name;
      sorted.emplace(upper, name);
    }
  }
  std::vector<std::string> expected;
  for (const auto& entry : sorted) expected.push_back(entry.second);
  ExpectSubkeysOfA(dir.Path(), hive, expected);
}

// Many subkeys added to one key in one session: the list takes them in its
// spare room and moves to a larger cell past it. Rising, falling and
// scattered names, lf and lh lists: every key is listed in name order by
// our reader and hivexsh, hivexml sees each, and the hive grows with the
// keys, not with their square.
TEST(HiveSubkeyIndex, ManySubkeysOfOneKeyGoIntoTheListsSpareRoom) {
  struct Case {
    const char* name;
    int count;
    std::function<int(int i, int count)> order;
  };
  const auto rising = [](int i, int) { return i; };
  const auto falling = [](int i, int count) { return count - 1 - i; };
  const auto scattered = [](int i, int count) { return static_cast<int>((i * 7919ll) % count); };
  const std::vector<Case> cases = {
      {"one key", 1, rising},           {"into the room", 6, rising},
      {"past the room", 40, rising},    {"many rising", 3000, rising},
      {"many falling", 1200, falling},  {"many scattered", 1201, scattered},
  };
  TestSupport::TempDir dir("corvane-hive-subkey-room");
  const std::string hive = dir / "SYSTEM";
  for (uint32_t minor : {3u, 5u}) {
    for (const Case& c : cases) {
      // A key's own lf list holds at most 505 keys, one of them on disk.
      const int count = minor == 3 ? std::min(c.count, 504) : c.count;
      SCOPED_TRACE(std::string(c.name) + " minor " + std::to_string(minor));
      HiveTest::WriteFile(hive, HiveTest::SmallestHive(minor));
      HiveTest::Merge(hive, "[\\A]\n\n[\\A\\Inst10000]\n\n", dir);
      std::vector<std::string> expected = {"Inst10000"};
      {
        auto root = HiveTest::OpenHive(dir.Path(), "SYSTEM", false);
        ASSERT_TRUE(root);
        auto key = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
        ASSERT_TRUE(key);
        for (int i = 0; i < count; ++i) {
          const std::string name = (i % 2 ? "inst" : "INST") + std::to_string(20000 + c.order(i, count));
          ASSERT_TRUE(key->CreateKey(Common::ToUtf16(name))) << name;
          expected.push_back(name);
        }
      }
      ExpectOnlySubkeysOfAEverywhere(dir.Path(), hive, expected);
      // A key node is under 100 bytes and its list entry 8; a list copied on
      // every add would take count * count * 4 bytes.
      EXPECT_LT(HiveTest::ReadFile(hive).size(), 64u * 1024 + 200u * static_cast<size_t>(count));
    }
  }
}

}  // namespace

namespace {

// The kinds of key A's subkey list: "lh", or an index and its first
// leaf's kind, as "ri lf".
std::string ListKindsOfA(const std::string& folder, const std::string& hive) {
  auto root = HiveTest::OpenHive(folder, "SYSTEM", true);
  auto key = root ? boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A")) : nullptr;
  if (!key) return "no key A";
  const HiveTest::Bytes bytes = HiveTest::ReadFile(hive);
  auto kindAt = [&](uint32_t cell) { return std::string(reinterpret_cast<const char*>(&bytes[4096 + cell + 4]), 2); };
  const uint32_t list = HiveTest::Get32(bytes, 4096 + key->GetCellOffset() + 4 + 28);
  const std::string kind = kindAt(list);
  return kind == "ri" ? kind + " " + kindAt(HiveTest::Get32(bytes, 4096 + list + 8)) : kind;
}

// Key A's lh or lf list rewritten as an li list in its own cell, as hives
// of other writers hold them.
void MakeListOfAnLi(const std::string& folder, const std::string& hive) {
  uint32_t cell = 0;
  {
    auto root = HiveTest::OpenHive(folder, "SYSTEM", true);
    auto key = root ? boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A")) : nullptr;
    ASSERT_TRUE(key);
    cell = static_cast<uint32_t>(key->GetCellOffset());
  }
  HiveTest::Bytes bytes = HiveTest::ReadFile(hive);
  const size_t list = 4096 + HiveTest::Get32(bytes, 4096 + cell + 4 + 28) + 4;
  const std::string kind(reinterpret_cast<const char*>(&bytes[list]), 2);
  ASSERT_TRUE(kind == "lh" || kind == "lf") << kind;
  const uint32_t count = bytes[list + 2] | bytes[list + 3] << 8;
  std::memcpy(&bytes[list], "li", 2);
  for (uint32_t i = 0; i < count; ++i) HiveTest::Put32(bytes, list + 4 + 4 * i, HiveTest::Get32(bytes, list + 4 + 8 * i));
  HiveTest::WriteFile(hive, bytes);
}

// What adding `count` subkeys to key A costs the store, with `old` keys
// already on disk under it (hivexregedit's list, in a hive of version
// 1.`minor`, made an li list if `li`); the names each add makes.
struct SubkeyTraffic {
  Common::hive_provider::CellTraffic cost;
  std::vector<std::string> names;
  size_t laid = 0;  // of the names, keys laid before the adds to make an lf index
};

SubkeyTraffic AddSubkeysAndCount(const TestSupport::TempDir& dir, const std::string& hive, uint32_t minor, bool li,
                                 int old, int count, const std::function<std::string(int i, int count)>& nameOf) {
  SubkeyTraffic result;
  // An lf list is laid as an lh one, then made an index over lf leaves: a
  // key's own lf list takes no more than 505 keys.
  const uint32_t laidMinor = minor == 3 ? 5 : minor;
  for (int i = 0; i < old; ++i) result.names.push_back("Old" + std::to_string(100000 + 2 * i));
  // hivexregedit takes minutes for thousands of keys: what it makes of the
  // same text is made once and copied.
  static std::map<std::pair<uint32_t, int>, HiveTest::Bytes> merged;
  auto& seed = merged[{laidMinor, old}];
  if (seed.empty()) {
    HiveTest::WriteFile(hive, HiveTest::SmallestHive(laidMinor));
    std::string reg = "[\\A]\n\n";
    for (int i = 0; i < old; ++i) reg += "[\\A\\Old" + std::to_string(100000 + 2 * i) + "]\n\n";
    HiveTest::Merge(hive, reg, dir);
    if (!::testing::Test::HasFatalFailure()) seed = HiveTest::ReadFile(hive);
  } else {
    HiveTest::WriteFile(hive, seed);
  }
  if (li) MakeListOfAnLi(dir.Path(), hive);
  if (minor == 3) {
    const size_t before = result.names.size();
    EXPECT_TRUE(HiveTest::LayLfIndexUnder(dir.Path(), "SYSTEM", u"A",
                                          [](int i) { return "Laid" + std::to_string(100000 + i); }, result.names));
    result.laid = result.names.size() - before;
    EXPECT_EQ(ListKindsOfA(dir.Path(), hive), "ri lf");
  }
  auto root = HiveTest::OpenHive(dir.Path(), "SYSTEM", false);
  EXPECT_TRUE(root);
  if (!root) return result;
  auto key = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
  EXPECT_TRUE(key);
  if (!key) return result;
  const Common::hive_provider::CellTraffic before = key->GetStore()->Traffic();
  for (int i = 0; i < count; ++i) {
    const std::string name = nameOf(i, count);
    if (!key->CreateKey(Common::ToUtf16(name))) {
      ADD_FAILURE() << "adding " << name << " failed";
      return result;
    }
    result.names.push_back(name);
  }
  const Common::hive_provider::CellTraffic& after = key->GetStore()->Traffic();
  result.cost.read = after.read - before.read;
  result.cost.written = after.written - before.written;
  result.cost.allocated = after.allocated - before.allocated;
  return result;
}

// Twice the subkeys under one key cost the store about twice the bytes read,
// written and allocated, whatever the order of their names, both for a list
// made in the session and one hivexregedit left on disk: no add reads or
// copies the whole list. Our reader lists the keys in upper-cased name
// order, hivexsh lists each and hivexml sees each.
TEST(HiveSubkeyIndex, TwiceTheSubkeysCostTwiceTheBytes) {
  struct Case {
    const char* name;
    bool oldKeys;  // as many keys on disk first as are added
    std::function<std::string(int i, int count)> nameOf;
  };
  const std::vector<Case> cases = {
      {"rising", false, [](int i, int) { return "Inst" + std::to_string(100000 + i); }},
      {"falling", false, [](int i, int count) { return "inst" + std::to_string(100000 + count - i); }},
      {"scattered, mixed case", false,
       [](int i, int count) { return (i % 2 ? "inst" : "INST") + std::to_string(100000 + (i * 7919ll) % count); }},
      {"each after a key on disk", true, [](int i, int) { return "Old" + std::to_string(100001 + 2 * i); }},
  };
  // The hive's own lh and lf lists, and an li list another writer left,
  // which keeps its kind in the leaves of the index it grows into.
  const struct {
    const char* name;
    uint32_t minor;
    bool li;
    const char* kinds;  // of the list after the most adds
  } lists[] = {{"lh", 5, false, "ri lh"}, {"lf", 3, false, "ri lf"}, {"li", 5, true, "ri li"}};
  constexpr int kCount = 3000;
  TestSupport::TempDir dir("corvane-hive-subkey-traffic");
  const std::string hive = dir / "SYSTEM";
  for (const auto& list : lists) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(list.name) + ", " + c.name);
      // An li list is there from the start: one key on disk at least.
      const int old = c.oldKeys ? kCount : list.li ? 1 : 0;
      const SubkeyTraffic once = AddSubkeysAndCount(dir, hive, list.minor, list.li, old, kCount, c.nameOf);
      const SubkeyTraffic twice = AddSubkeysAndCount(dir, hive, list.minor, list.li, 2 * old, 2 * kCount, c.nameOf);
      ASSERT_EQ(once.names.size() - once.laid, static_cast<size_t>(old + kCount));
      ASSERT_EQ(twice.names.size() - twice.laid, static_cast<size_t>(2 * (old + kCount)));
      const struct {
        const char* what;
        uint64_t once, twice;
      } costs[] = {{"read", once.cost.read, twice.cost.read},
                   {"written", once.cost.written, twice.cost.written},
                   {"allocated", once.cost.allocated, twice.cost.allocated}};
      for (const auto& cost : costs) {
        SCOPED_TRACE(cost.what);
        EXPECT_GT(cost.once, 0u);
        // Twice, and a tenth for the index's few more leaves.
        EXPECT_LE(cost.twice * 10, cost.once * 22) << cost.once << " then " << cost.twice;
      }
      EXPECT_EQ(ListKindsOfA(dir.Path(), hive), list.kinds);
      ExpectOnlySubkeysOfAEverywhere(dir.Path(), hive, twice.names);
    }
  }
}

}  // namespace

namespace {

// Keys deleted from a list long enough to be split into leaves under an
// index: the first, the last and one in the middle; every key of the first
// leaf, so that the leaf leaves the index; and every key, so that the list
// goes. In any case, reopened, our reader lists exactly the rest in name
// order, hivexsh lists each and hivexml sees each; a key with a subkey and
// a missing one are not deleted.
TEST(HiveSubkeyIndex, KeysUnderAnIndexAreDeleted) {
  constexpr int kKeys = 1100;
  const auto nameOf = [](int i) { return "Key" + std::to_string(10000 + i); };
  struct Case {
    const char* name;
    std::function<bool(int i)> deleted;
  };
  const std::vector<Case> cases = {
      {"first, middle and last", [](int i) { return i == 0 || i == kKeys / 2 || i == kKeys - 1; }},
      {"the whole first leaf", [](int i) { return i < 400; }},
      {"every key", [](int) { return true; }},
  };
  TestSupport::TempDir dir("corvane-hive-index-delete");
  const std::string hive = dir / "SYSTEM";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HiveTest::WriteFile(hive, HiveTest::SmallestHive(5));
    HiveTest::Merge(hive, "[\\A]\n\n", dir);
    {
      auto root = HiveTest::OpenHive(dir.Path(), "SYSTEM", false);
      ASSERT_TRUE(root);
      auto key = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
      ASSERT_TRUE(key);
      for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(key->CreateKey(Common::ToUtf16(nameOf(i))));
      ASSERT_TRUE(root->CreateKey(u"A\\Key10001\\Below"));
    }
    std::vector<std::string> kept;
    {
      auto root = HiveTest::OpenHive(dir.Path(), "SYSTEM", false);
      ASSERT_TRUE(root);
      auto key = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
      ASSERT_TRUE(key);
      auto parent = boost::dynamic_pointer_cast<Common::file_reg>(key->OpenKey(u"key10001"));
      ASSERT_TRUE(parent);
      EXPECT_FALSE(key->DeleteKey(u"Key10001"));  // has a subkey
      ASSERT_TRUE(parent->DeleteKey(u"below"));
      EXPECT_FALSE(key->DeleteKey(u"Missing"));
      for (int i = 0; i < kKeys; ++i) {
        // Upper-cased, as the lookups fold case.
        std::u16string name = Common::ToUtf16(nameOf(i));
        Common::ToUpper(name);
        if (c.deleted(i))
          EXPECT_TRUE(key->DeleteKey(name)) << nameOf(i);
        else
          kept.push_back(nameOf(i));
      }
      EXPECT_EQ(key->GetSubKeyCount(), kept.size());
    }
    ExpectOnlySubkeysOfAEverywhere(dir.Path(), hive, kept);
  }
}

}  // namespace
