// Power cuts over the hive writer on a device that caches writes until a
// flush: at every cut, and for every subset of the writes between two
// flushes, hivexml and our handles read the old hive or the new one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/boot/registry/hive_power_cuts.h"

namespace {

TEST(HivePowerCuts, EveryPrefixAndSubsetReadsAsTheOldOrTheNewHive) {
  struct Case {
    const char* name;
    std::function<bool(Common::file_reg& root)> edit;
    // Keys hivexget reads value by value at every state too.
    std::vector<std::string> hivexgetKeys = {};
  };
  // Adds `count` values to the service key, dwords and binaries with a cell
  // of their own in turn, the key's Start value set again halfway: the first
  // add copies the list into a cell with room to spare, the next ones go
  // into that room, and past it the list moves to a larger cell again.
  const auto addValues = [](int count) {
    return [count](Common::file_reg& root) {
      auto key = boost::dynamic_pointer_cast<Common::file_reg>(root.OpenKey(u"ControlSet001\\Services\\dmboot"));
      if (!key) return false;
      for (int i = 0; i < count; ++i) {
        const std::u16string name = u"Added" + Common::ToUtf16(std::to_string(i));
        const std::vector<uint8_t> data(12, static_cast<uint8_t>(0x40 + i));
        const bool set = i % 2 == 0 ? key->SetDWordValue(name, 0x100u + static_cast<uint32_t>(i))
                                    : key->SetBinaryValue(name, data.data(), static_cast<uint32_t>(data.size()));
        if (!set || (i == count / 2 && !key->SetDWordValue(u"start", 2))) return false;
      }
      return true;
    };
  };
  // Adds `count` subkeys to the service key in falling and rising name
  // order in turn: the first add makes a list with room to spare, the next
  // ones go into that room in name order, and past it the list moves to a
  // larger cell.
  const auto addSubkeys = [](int count) {
    return [count](Common::file_reg& root) {
      auto key = boost::dynamic_pointer_cast<Common::file_reg>(root.OpenKey(u"ControlSet001\\Services\\dmboot"));
      if (!key) return false;
      for (int i = 0; i < count; ++i) {
        const int n = i % 2 == 0 ? 50 - i : 50 + i;
        if (!key->CreateKey(u"Enum" + Common::ToUtf16(std::to_string(n)))) return false;
      }
      return true;
    };
  };
  const std::vector<std::string> serviceKey = {"\\ControlSet001\\Services\\dmboot"};
  const std::vector<Case> cases = {
      {"switch a service's start value",
       [](Common::file_reg& root) {
         auto key = root.OpenKey(u"ControlSet001\\Services\\dmboot");
         return key && boost::dynamic_pointer_cast<Common::file_reg>(key)->SetDWordValue(u"Start", 0);
       }},
      {"rewrite a text value in place of a longer one",
       [](Common::file_reg& root) {
         auto key = boost::dynamic_pointer_cast<Common::file_reg>(root.OpenKey(u"ControlSet001\\Services\\dmboot"));
         return key && key->SetStringValue(u"ImagePath", u"x.sys", false);
       }},
      {"add the primary disk group",
       [](Common::file_reg& root) {
         auto group = boost::dynamic_pointer_cast<Common::file_reg>(
             root.OpenOrCreateKey(u"SYSTEM\\Dynamic Disks\\Primary"));
         const uint8_t id[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
         return group && group->SetBinaryValue(u"GroupId", id, sizeof id) && group->SetDWordValue(u"Flags", 1);
       }},
      {"remove a value and a key",
       [](Common::file_reg& root) {
         auto services = boost::dynamic_pointer_cast<Common::file_reg>(root.OpenKey(u"ControlSet001\\Services"));
         auto dmboot = boost::dynamic_pointer_cast<Common::file_reg>(root.OpenKey(u"ControlSet001\\Services\\dmboot"));
         return services && dmboot && dmboot->DeleteValue(u"Type") && services->DeleteKey(u"Old");
       }},
      {"a value large enough for a bin of its own",
       [](Common::file_reg& root) {
         std::vector<uint8_t> big(9000, 0x5A);
         return root.SetBinaryValue(u"Big", big.data(), static_cast<uint32_t>(big.size()));
       }},
      {"values that fill a list's spare room", addValues(6), serviceKey},
      {"values that fill a list's spare room and go past it into a new list", addValues(11), serviceKey},
      {"subkeys that fill a list's spare room", addSubkeys(4)},
      {"subkeys that fill a list's spare room and go past it into a new list", addSubkeys(9)},
  };
  TestSupport::TempDir dir("corvane-hive-cuts");
  const std::string base = dir / "base";
  HiveTest::WriteFile(base, HiveTest::SmallestHive(5));
  // Enough keys that the edited nodes lie in the first bin and new cells go
  // to later ones.
  std::string text = "[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n[\\ControlSet001\\Services\\Old]\n\n";
  for (int i = 0; i < 60; ++i) text += "[\\ControlSet001\\Services\\Filler" + std::to_string(i) + "]\n\"v\"=\"some text\"\n\n";
  text += "[\\ControlSet001\\Services\\dmboot]\n\"Start\"=dword:00000004\n\"Type\"=dword:00000001\n"
          "\"ImagePath\"=\"System32\\\\drivers\\\\dmboot.sys\"\n\n[\\SYSTEM]\n\n";
  HiveTest::Merge(base, text, dir);
  const HiveTest::Bytes hive = HiveTest::ReadFile(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HiveTest::ExpectCutsReadOldOrNew(c.name, hive, "SYSTEM", dir.Path(), "ls\n", [&](rio_dir& directory) -> std::string {
      HiveTest::SevereTraces traces;
      {
        Common::Error error;
        auto root = Common::file_reg::Open(&directory, u"SYSTEM", false, error);
        if (!root) return "the open failed";
        if (!c.edit(*root)) return "the edit failed";
      }
      if (!HiveTest::SevereTraces::Lines().empty()) return "the store could not write: " + HiveTest::SevereTraces::Lines()[0];
      return "";
    }, c.hivexgetKeys);
  }
}

// The kinds of the leaves key A's index names; empty without an index.
std::vector<std::string> LeafKindsOfA(const std::string& folder) {
  std::vector<std::string> kinds;
  auto root = HiveTest::OpenHive(folder, "SYSTEM", true);
  auto key = root ? boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A")) : nullptr;
  if (!key) return kinds;
  const HiveTest::Bytes bytes = HiveTest::ReadFile(folder + "/SYSTEM");
  const size_t list = 4096 + HiveTest::Get32(bytes, 4096 + key->GetCellOffset() + 4 + 28) + 4;
  if (std::string(reinterpret_cast<const char*>(&bytes[list]), 2) != "ri") return kinds;
  const uint32_t count = bytes[list + 2] | bytes[list + 3] << 8;
  for (uint32_t i = 0; i < count; ++i)
    kinds.emplace_back(reinterpret_cast<const char*>(&bytes[4096 + HiveTest::Get32(bytes, list + 4 + 4 * i) + 4]), 2);
  return kinds;
}

// Subkeys added to a key whose list grows past the longest one kept whole,
// so that it splits into leaves under an index; added to a key whose list
// is such an index already, spread over its leaves; deleted from one; and
// added to an lf index's last leaf until it splits under the index on
// disk, which keeps its other leaves. The lists on disk were written by our own writer (hivexregedit's hive of
// a thousand keys would not fit the image). At every cut and subset hivexml
// and our handles read the old hive or the new one.
TEST(HivePowerCuts, ListsSplitIntoAnIndexReadAsTheOldOrTheNewHive) {
  // Odd numbers between the keys on disk, scattered over the list.
  const auto addBetween = [](int count, int onDisk) {
    return [count, onDisk](Common::file_reg& key) {
      for (int i = 0; i < count; ++i) {
        const int at = static_cast<int>((i * 389ll) % onDisk);
        if (!key.CreateKey(Common::ToUtf16("k" + std::to_string(10001 + 2 * at)))) return false;
      }
      return true;
    };
  };
  // Keys after every key on disk, which the index's last leaf takes.
  const auto addAfter = [](int count, int onDisk) {
    return [count, onDisk](Common::file_reg& key) {
      for (int i = 0; i < count; ++i)
        if (!key.CreateKey(Common::ToUtf16("K" + std::to_string(10000 + 2 * (onDisk + i))))) return false;
      return true;
    };
  };
  struct Case {
    const char* name;
    uint32_t minor;
    int onDisk;  // keys under A before the edit
    std::function<bool(Common::file_reg& key)> edit;
    bool splitsALeaf = false;  // a leaf of the index on disk splits
  };
  const Case cases[] = {
      {"an lh list that grows past its length into leaves under an index", 5, 1020, addBetween(8, 1020)},
      {"adds over the leaves of an index on disk", 5, 1100, addBetween(12, 1100)},
      {"deletes from the leaves of an index on disk", 5, 1100,
       [](Common::file_reg& key) {
         for (int i : {0, 1099, 550})
           if (!key.DeleteKey(Common::ToUtf16("K" + std::to_string(10000 + 2 * i)))) return false;
         return true;
       }},
      // 506 keys split into three lf leaves of 168 and more; 336 more fill
      // the last one to the most an lf list holds, and the next add splits it.
      {"an lf leaf of an index on disk that splits", 3, 842, addAfter(3, 842), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("corvane-hive-split-cuts");
    const std::string base = dir / "SYSTEM";
    const auto keyName = [](int i) { return "K" + std::to_string(10000 + 2 * i); };
    // A key's own lf list stops at 505 entries: an lf index is laid from an
    // lh list in a hive whose version is then lowered.
    HiveTest::WriteFile(base, HiveTest::SmallestHive(c.minor == 3 ? 5 : c.minor));
    HiveTest::Merge(base, "[\\A]\n\n", dir);
    std::vector<std::string> seeds;
    if (c.minor == 3) ASSERT_TRUE(HiveTest::LayLfIndexUnder(dir.Path(), "SYSTEM", u"A", keyName, seeds));
    {
      auto root = HiveTest::OpenHive(dir.Path(), "SYSTEM", false);
      ASSERT_TRUE(root);
      auto key = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
      ASSERT_TRUE(key);
      for (int i = static_cast<int>(seeds.size()); i < c.onDisk; ++i)
        ASSERT_TRUE(key->CreateKey(Common::ToUtf16(keyName(i))));
    }
    const HiveTest::Bytes hive = HiveTest::ReadFile(base);
    if (c.splitsALeaf) {
      // The edit on a copy: the leaf that split is three in the index's place
      // of it, each of lf kind.
      TestSupport::TempDir copy("corvane-hive-split-copy");
      HiveTest::WriteFile(copy / "SYSTEM", hive);
      const std::vector<std::string> before = LeafKindsOfA(copy.Path());
      {
        auto root = HiveTest::OpenHive(copy.Path(), "SYSTEM", false);
        ASSERT_TRUE(root);
        auto key = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
        ASSERT_TRUE(key && c.edit(*key));
      }
      const std::vector<std::string> after = LeafKindsOfA(copy.Path());
      EXPECT_EQ(before, std::vector<std::string>(3, "lf"));
      EXPECT_EQ(after, std::vector<std::string>(before.size() + 2, "lf"));
    }
    HiveTest::ExpectCutsReadOldOrNew(c.name, hive, "SYSTEM", dir.Path(), "cd A\nls\n",
                                     [&](rio_dir& directory) -> std::string {
      HiveTest::SevereTraces traces;
      {
        Common::Error error;
        auto root = Common::file_reg::Open(&directory, u"SYSTEM", false, error);
        if (!root) return "the open failed";
        auto key = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"A"));
        if (!key) return "no key A";
        if (!c.edit(*key)) return "the edit failed";
      }
      if (!HiveTest::SevereTraces::Lines().empty()) return "the store could not write: " + HiveTest::SevereTraces::Lines()[0];
      return "";
    }, {}, 1024 * 1024);
  }
}

}  // namespace
