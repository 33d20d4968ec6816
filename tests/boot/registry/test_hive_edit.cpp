// Keys and values written through our handles, read back by hivexget,
// hivexsh and hivexml; the subkey lists checked byte by byte from the file
// format; a seeded random sequence of edits checked against a model.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/boot/registry/hive_test_support.h"

namespace {

using HiveTest::Bytes;
using HiveTest::Get32;
using HiveTest::View;

// Field access in a hive's bytes, straight from the format.
struct HiveBytes {
  Bytes b;
  size_t Data(uint32_t cell) const { return 4096 + cell + 4; }
  int32_t CellSize(uint32_t cell) const { return static_cast<int32_t>(Get32(b, 4096 + cell)); }
  uint32_t Root() const { return Get32(b, 36); }
  uint32_t KeyField(uint32_t key, uint32_t at) const { return Get32(b, Data(key) + at); }
  uint16_t List16(uint32_t list, uint32_t at) const { return Common::GetLE16(&b[Data(list) + at]); }
};

class HiveEdit : public ::testing::Test {
 protected:
  void Make(uint32_t minor) {
    hive_ = dir_ / "SYSTEM";
    HiveTest::WriteFile(hive_, HiveTest::SmallestHive(minor));
  }
  boost::shared_ptr<Common::file_reg> Open(bool readOnly = false) {
    return HiveTest::OpenHive(dir_.Path(), "SYSTEM", readOnly);
  }
  HiveBytes Read() const { return HiveBytes{HiveTest::ReadFile(hive_)}; }
  std::string Get(const std::string& key, const std::string& value) {
    return TestSupport::ToolOutput({"hivexget", hive_, key, value});
  }

  TestSupport::TempDir dir_{"corvane-hive-edit"};
  std::string hive_;
};

TEST_F(HiveEdit, ServiceStartSwitchReadsRightWithTheHiveTools) {
  Make(3);
  HiveTest::Merge(hive_,
                  "[\\ControlSet001]\n\n[\\ControlSet001\\Services]\n\n[\\ControlSet001\\Services\\dmboot]\n"
                  "\"Start\"=dword:00000004\n\"ImagePath\"=\"System32\\\\drivers\\\\dmboot.sys\"\n\n",
                  dir_);
  {
    auto root = Open();
    ASSERT_TRUE(root);
    auto service = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"ControlSet001\\Services\\dmboot"));
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->SetDWordValue(u"Start", 0));
    EXPECT_TRUE(service->SetStringValue(u"Group", u"System Bus Extender", false));
    EXPECT_TRUE(service->SetStringValue(u"ImagePath", u"System32\\DRIVERS\\dmboot.sys", false));
    auto group = root->OpenOrCreateKey(u"SYSTEM\\Dynamic Disks\\Primary");
    ASSERT_TRUE(group);
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_TRUE(group->SetBinaryValue(u"GroupId", id, sizeof id));
  }
  EXPECT_EQ(Get("\\ControlSet001\\Services\\dmboot", "Start"), "0\n");
  EXPECT_EQ(Get("\\ControlSet001\\Services\\dmboot", "Group"), "System Bus Extender\n");
  EXPECT_EQ(Get("\\ControlSet001\\Services\\dmboot", "ImagePath"), "System32\\DRIVERS\\dmboot.sys\n");
  const std::string listing = TestSupport::ToolOutput(
      {"hivexsh", hive_}, std::string("cd \\ControlSet001\\Services\\dmboot\nlsval\ncd \\SYSTEM\\Dynamic Disks\nls\n"));
  EXPECT_NE(listing.find("\"Start\"=dword:00000000"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"Group\"=\"System Bus Extender\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("Primary"), std::string::npos) << listing;
  const View tool = HiveTest::HivexmlView(hive_);
  EXPECT_EQ(tool.count("V SYSTEM\\Dynamic Disks\\Primary|GroupId|binary|AQIDBAUGBwgJCgsMDQ4PEA=="), 1u)
      << HiveTest::Join(tool);
  // Removing the group again: values first, then the keys leaf first.
  {
    auto root = Open();
    auto group = root->OpenKey(u"SYSTEM\\Dynamic Disks\\Primary");
    ASSERT_TRUE(group);
    EXPECT_TRUE(boost::dynamic_pointer_cast<Common::file_reg>(group)->DeleteValue(u"groupid"));
    auto disks = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"SYSTEM\\Dynamic Disks"));
    EXPECT_FALSE(root->OpenKey(u"SYSTEM") && boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"SYSTEM"))
                                                 ->DeleteKey(u"Dynamic Disks"));  // still has a subkey
    EXPECT_TRUE(disks->DeleteKey(u"PRIMARY"));
    EXPECT_FALSE(disks->DeleteKey(u"Primary"));  // gone
    EXPECT_TRUE(boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"SYSTEM"))->DeleteKey(u"Dynamic Disks"));
  }
  const View after = HiveTest::HivexmlView(hive_);
  EXPECT_EQ(after.count("K SYSTEM"), 1u);
  EXPECT_EQ(after.count("K SYSTEM\\Dynamic Disks"), 0u) << HiveTest::Join(after);
}

// The subkey list's kind, order, hints and hashes, read from the file.
TEST_F(HiveEdit, NewListsAreOrderedWithHintsOrHashesByMinorVersion) {
  struct Case {
    uint32_t minor;
    uint16_t kind;
  } cases[] = {{3, 0x666C /* lf */}, {5, 0x686C /* lh */}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minor);
    Make(c.minor);
    {
      auto root = Open();
      ASSERT_TRUE(root);
      for (const char16_t* name : {u"b", u"A", u"C", u"ab"}) ASSERT_TRUE(root->CreateKey(name)) << c.minor;
    }
    const HiveBytes h = Read();
    const uint32_t list = h.KeyField(h.Root(), 28);
    EXPECT_EQ(h.KeyField(h.Root(), 20), 4u);
    EXPECT_EQ(h.List16(list, 0), c.kind);
    ASSERT_EQ(h.List16(list, 2), 4u);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t key = Get32(h.b, h.Data(list) + 4 + 8 * i);
      const size_t name = h.Data(key) + 76;
      names.emplace_back(reinterpret_cast<const char*>(&h.b[name]), Common::GetLE16(&h.b[h.Data(key) + 72]));
      const uint32_t tag = Get32(h.b, h.Data(list) + 8 + 8 * i);
      if (names.back() == "ab") {
        if (c.kind == 0x666C)
          EXPECT_EQ(tag, 0x6261u);  // 'a', 'b', 0, 0 in file order
        else
          EXPECT_EQ(tag, 65u * 37u + 66u);
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "ab", "b", "C"}));
    const std::string listing = TestSupport::ToolOutput({"hivexsh", hive_}, std::string("ls\n"));
    EXPECT_EQ(listing, "A\nab\nb\nC\n");
  }
}

// A key's own lf list holds at most 505 entries: the next add fails and
// leaves the list and the key node byte for byte, where an lh list takes it.
TEST_F(HiveEdit, AnLfListStopsAt505EntriesAndAnLhListDoesNot) {
  for (uint32_t minor : {3u, 5u}) {
    SCOPED_TRACE(minor);
    Make(minor);
    uint64_t node = 0;
    {
      auto root = Open();
      ASSERT_TRUE(root);
      auto parent = boost::dynamic_pointer_cast<Common::file_reg>(root->CreateKey(u"Many"));
      ASSERT_TRUE(parent);
      for (int i = 0; i < 505; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "k%03d", i);
        ASSERT_TRUE(parent->CreateKey(Common::ToUtf16(name))) << i;
      }
      node = parent->GetCellOffset();
    }
    // The key node's cell and its list's cell, as on disk.
    const auto cellsOfMany = [&](const Bytes& hive) {
      const auto cellAt = [&](uint32_t cell) {
        const int32_t size = static_cast<int32_t>(HiveTest::Get32(hive, 4096 + cell));
        return Bytes(hive.begin() + 4096 + cell, hive.begin() + 4096 + cell + (size < 0 ? -size : size));
      };
      return std::make_pair(cellAt(static_cast<uint32_t>(node)),
                            cellAt(HiveTest::Get32(hive, 4096 + node + 4 + 28)));
    };
    const auto before = cellsOfMany(HiveTest::ReadFile(hive_));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&before.second[4]), 2), minor == 5 ? "lh" : "lf");
    {
      auto root = Open();
      ASSERT_TRUE(root);
      auto parent = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(u"Many"));
      ASSERT_TRUE(parent);
      EXPECT_EQ(static_cast<bool>(parent->CreateKey(u"one more")), minor == 5);
      EXPECT_EQ(parent->GetSubKeyCount(), minor == 5 ? 506u : 505u);
    }
    if (minor == 3) {
      const auto after = cellsOfMany(HiveTest::ReadFile(hive_));
      EXPECT_EQ(after.first, before.first);
      EXPECT_EQ(after.second, before.second);
    }
    const std::string listing = TestSupport::ToolOutput({"hivexsh", hive_}, std::string("cd Many\nls\n"));
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), minor == 5 ? 506 : 505);
    EXPECT_EQ(listing.rfind("k000\nk001\n", 0), 0u);
    EXPECT_EQ(listing.find("one more") != std::string::npos, minor == 5);
  }
}

TEST_F(HiveEdit, ANewKeyTakesItsParentsSecurityCellAndOneReference) {
  Make(5);
  Bytes hive = HiveTest::SmallestHive(5);
  HiveTest::Put32(hive, 4096 + HiveTest::kSecurityCell + 4 + 12, 7);
  HiveTest::WriteFile(hive_, hive);
  {
    auto root = Open();
    ASSERT_TRUE(root->CreateKey(u"Child"));
  }
  const HiveBytes h = Read();
  const uint32_t list = h.KeyField(h.Root(), 28);
  const uint32_t child = Get32(h.b, h.Data(list) + 4);
  EXPECT_EQ(h.KeyField(child, 44), HiveTest::kSecurityCell);
  EXPECT_EQ(h.KeyField(child, 16), h.Root());
  EXPECT_EQ(Get32(h.b, h.Data(HiveTest::kSecurityCell) + 12), 8u);
}

TEST_F(HiveEdit, DeletingKeysKeepsTheOthersInOrder) {
  Make(5);
  auto root = Open();
  auto parent = boost::dynamic_pointer_cast<Common::file_reg>(root->CreateKey(u"P"));
  for (const char16_t* name : {u"one", u"two", u"three"}) ASSERT_TRUE(parent->CreateKey(name));
  ASSERT_TRUE(parent->CreateKey(u"two\\below"));
  EXPECT_FALSE(parent->DeleteKey(u"two"));      // has a subkey
  EXPECT_FALSE(parent->DeleteKey(u"missing"));
  EXPECT_FALSE(parent->DeleteKey(u"two\\below"));  // one component only
  EXPECT_TRUE(boost::dynamic_pointer_cast<Common::file_reg>(parent->OpenKey(u"two"))->DeleteKey(u"below"));
  EXPECT_TRUE(parent->DeleteKey(u"THREE"));
  EXPECT_EQ(parent->GetSubKeyCount(), 2u);
  EXPECT_EQ(parent->GetSubKeyName(0), u"one");
  EXPECT_EQ(parent->GetSubKeyName(1), u"two");
  root.reset();
  parent.reset();
  EXPECT_EQ(TestSupport::ToolOutput({"hivexsh", hive_}, std::string("cd P\nls\n")), "one\ntwo\n");
}

TEST_F(HiveEdit, ValueUpdatesAndDeletesKeepLayoutAndOrder) {
  Make(5);
  uint32_t blobCell = 0;
  {
    auto root = Open();
    uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(root->SetDWordValue(u"D", 1));
    ASSERT_TRUE(root->SetBinaryValue(u"Blob", ten, sizeof ten));
    ASSERT_TRUE(root->SetBinaryValue(u"Three", ten, 3));
    ASSERT_TRUE(root->SetBinaryValue(u"Zero", ten, 0));
    ASSERT_TRUE(root->SetStringValue(u"S", u"text", false));
  }
  auto valueNode = [&](const HiveBytes& h, uint32_t index) {
    return Get32(h.b, h.Data(h.KeyField(h.Root(), 40)) + 4 * index);
  };
  {
    const HiveBytes h = Read();
    EXPECT_EQ(Get32(h.b, h.Data(valueNode(h, 2)) + 4), 0x80000003u);
    EXPECT_EQ(Get32(h.b, h.Data(valueNode(h, 2)) + 8), 0x00030201u);
    EXPECT_EQ(Get32(h.b, h.Data(valueNode(h, 3)) + 4), 0x80000000u);
    blobCell = Get32(h.b, h.Data(valueNode(h, 1)) + 8);
    EXPECT_LT(h.CellSize(blobCell), 0);
  }
  {
    auto root = Open();
    uint8_t hundred[100];
    for (int i = 0; i < 100; ++i) hundred[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(root->SetDWordValue(u"d", 0xDEADBEEF));
    ASSERT_TRUE(root->SetBinaryValue(u"BLOB", hundred, sizeof hundred));
    ASSERT_TRUE(root->SetDWordValue(u"S", 5));  // another type: the value takes it
    ASSERT_TRUE(root->DeleteValue(u"Three"));
    EXPECT_FALSE(root->DeleteValue(u"Three"));
    EXPECT_EQ(root->GetValueCount(), 4u);
  }
  const HiveBytes h = Read();
  EXPECT_EQ(Get32(h.b, h.Data(valueNode(h, 0)) + 4), 0x80000004u);
  EXPECT_EQ(Get32(h.b, h.Data(valueNode(h, 0)) + 8), 0xDEADBEEFu);
  EXPECT_EQ(Get32(h.b, h.Data(valueNode(h, 1)) + 4), 100u);
  EXPECT_NE(Get32(h.b, h.Data(valueNode(h, 1)) + 8), blobCell);
  EXPECT_GT(h.CellSize(blobCell), 0);  // the old data cell is free
  const std::string values = TestSupport::ToolOutput({"hivexsh", hive_}, std::string("lsval\n"));
  EXPECT_EQ(values.find("\"D\"=dword:deadbeef"), 0u) << values;
  EXPECT_LT(values.find("\"Blob\"="), values.find("\"Zero\"=")) << values;
  EXPECT_LT(values.find("\"Zero\"="), values.find("\"S\"=dword:00000005")) << values;
  EXPECT_EQ(values.find("Three"), std::string::npos) << values;
}

TEST_F(HiveEdit, TheDefaultValueIsSetOnceAndFoundAgain) {
  Make(3);
  {
    auto root = Open();
    ASSERT_TRUE(root->SetStringValue(u"", u"first", false));
    ASSERT_TRUE(root->SetStringValue(u"", u"second", false));
    EXPECT_EQ(root->GetValueCount(), 1u);
    EXPECT_EQ(root->GetStringValue(u"", u"?"), u"second");
  }
  const View tool = HiveTest::HivexmlView(hive_);
  EXPECT_EQ(tool.count("V |@|string|second"), 1u) << HiveTest::Join(tool);
  // Deleting the last value and adding one again is no damaged list.
  HiveTest::SevereTraces traces;
  {
    auto root = Open();
    ASSERT_TRUE(root->DeleteValue(u""));
    EXPECT_EQ(root->GetValueCount(), 0u);
    ASSERT_TRUE(root->SetDWordValue(u"again", 2));
  }
  EXPECT_TRUE(HiveTest::SevereTraces::Lines().empty()) << HiveTest::SevereTraces::Lines()[0];
  EXPECT_EQ(TestSupport::ToolOutput({"hivexsh", hive_}, std::string("lsval\n")), "\"again\"=dword:00000002\n");
}

TEST_F(HiveEdit, AReadOnlyStoreNeverWritesTheFile) {
  Make(5);
  HiveTest::Merge(hive_, "[\\A]\n\"v\"=dword:00000001\n\n", dir_);
  const std::string before = TestSupport::FileSha256(hive_);
  int writes = 0;
  {
    auto root = HiveTest::OpenHive(dir_.Path(), "SYSTEM", true, nullptr, &writes);
    ASSERT_TRUE(root);
    auto created = boost::dynamic_pointer_cast<Common::file_reg>(root->CreateKey(u"New"));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->SetDWordValue(u"x", 3));
    EXPECT_EQ(created->GetDWordValue(u"x", 0), 3u);  // in memory only
    EXPECT_TRUE(root->SetDWordValue(u"v", 9));
  }
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(TestSupport::FileSha256(hive_), before);
}

// A seeded random run of creates, deletes and sets against a model; after
// every session hivexml and our handles must both show the model.
class Model {
 public:
  struct Value {
    std::u16string name;
    std::string words;
  };
  struct Key {
    std::u16string name;
    std::map<std::u16string, Key> children;  // by folded name
    std::map<std::u16string, Value> values;
  };

  // Names of 8-bit characters fold ASCII letters only, other names fold
  // as Unicode does; the pool never mixes the two for one name.
  static std::u16string Fold(const std::u16string& name) {
    bool narrow = true;
    for (char16_t c : name) narrow = narrow && c < 256;
    std::u16string folded = name;
    if (narrow) {
      for (char16_t& c : folded)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    } else {
      Common::ToUpper(folded);
    }
    return folded;
  }

  Key root;

  View Lines() const {
    View view;
    Walk(root, "", view);
    return view;
  }

 private:
  static void Walk(const Key& key, const std::string& path, View& view) {
    view.insert("K " + path);
    for (const auto& v : key.values)
      view.insert("V " + path + "|" + (v.second.name.empty() ? "@" : Common::ToUtf8(v.second.name)) + "|" +
                  v.second.words);
    for (const auto& c : key.children)
      Walk(c.second, path.empty() ? Common::ToUtf8(c.second.name) : path + "\\" + Common::ToUtf8(c.second.name), view);
  }
};

TEST_F(HiveEdit, SeededRandomEditsMatchAModelAndHivexml) {
  const std::vector<std::u16string> pool = {u"Alpha", u"alpha", u"BETA", u"x",     u"Services", u"a b",
                                            u"ΩMEGA", u"ωmega", u"Ünï",  u"Zeta9", u"LongNameWithManyCharacters_0123456789",
                                            u"q"};
  for (uint32_t minor : {3u, 5u}) {
    SCOPED_TRACE(minor);
    Make(minor);
    std::mt19937 random(77 + minor);
    Model model;
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (int session = 0; session < 6; ++session) {
      {
        auto root = Open();
        ASSERT_TRUE(root);
        for (int step = 0; step < 30; ++step) {
          // A random existing key: walk down from the root.
          std::vector<Model::Key*> chain{&model.root};
          std::u16string path;
          while (!chain.back()->children.empty() && pick(3) != 0) {
            auto it = chain.back()->children.begin();
            std::advance(it, static_cast<long>(pick(chain.back()->children.size())));
            path += (path.empty() ? u"" : u"\\") + it->second.name;
            chain.push_back(&it->second);
          }
          Model::Key& key = *chain.back();
          boost::shared_ptr<Common::file_reg> handle =
              path.empty() ? root : boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(path));
          ASSERT_TRUE(handle) << Common::ToUtf8(path);
          const std::u16string name = pool[pick(pool.size())];
          const std::u16string folded = Model::Fold(name);
          switch (pick(6)) {
            case 0:
            case 1: {
              ASSERT_TRUE(handle->CreateKey(name));
              key.children.emplace(folded, Model::Key{name, {}, {}});
              break;
            }
            case 2: {
              auto found = key.children.find(folded);
              const bool deletable = found != key.children.end() && found->second.children.empty();
              EXPECT_EQ(handle->DeleteKey(name), deletable) << Common::ToUtf8(path + u"\\" + name);
              if (deletable) key.children.erase(found);
              break;
            }
            case 3: {
              auto found = key.values.find(folded);
              EXPECT_EQ(handle->DeleteValue(name), found != key.values.end());
              if (found != key.values.end()) key.values.erase(found);
              break;
            }
            default: {
              std::string words;
              const size_t kind = pick(7);
              if (kind == 0) {
                const uint32_t number = static_cast<uint32_t>(random());
                ASSERT_TRUE(handle->SetDWordValue(name, number));
                words = "int32|" + std::to_string(static_cast<int32_t>(number));
              } else if (kind == 1) {
                std::u16string text(pick(40), u'a');
                for (char16_t& c : text) c = static_cast<char16_t>(u'a' + pick(26));
                ASSERT_TRUE(handle->SetStringValue(name, text, false));
                words = "string|" + Common::ToUtf8(text);
              } else if (kind == 4) {
                const std::u16string text = u"%SystemRoot%\\x" + Common::ToUtf16(std::to_string(pick(1000)));
                ASSERT_TRUE(handle->SetStringValue(name, text, true));
                words = "expand|" + Common::ToUtf8(text);
              } else if (kind == 5 || kind == 6) {
                std::vector<uint8_t> data;
                if (kind == 5) {
                  data.resize(8);
                  Common::PutLE64(data.data(), (static_cast<uint64_t>(random()) << 32) | random());
                } else {
                  for (size_t item = pick(3) + 1; item > 0; --item) {
                    for (size_t n = pick(6); n > 0; --n) data.insert(data.end(), {static_cast<uint8_t>('a' + pick(26)), 0});
                    data.insert(data.end(), {0, 0});
                  }
                  data.insert(data.end(), {0, 0});
                }
                const uint32_t type = kind == 5 ? Common::kRegQword : Common::kRegMultiSz;
                ASSERT_TRUE(handle->SetValue(name, data.data(), static_cast<uint32_t>(data.size()), type));
                words = HiveTest::ValueWords(type, data.data(), static_cast<uint32_t>(data.size()));
              } else {
                std::vector<uint8_t> data(pick(kind == 2 ? 5 : 600));
                for (uint8_t& d : data) d = static_cast<uint8_t>(random());
                ASSERT_TRUE(handle->SetBinaryValue(name, data.data(), static_cast<uint32_t>(data.size())));
                words = "binary|" + HiveTest::Base64(data.data(), data.size());
              }
              auto found = key.values.find(folded);
              if (found == key.values.end())
                key.values.emplace(folded, Model::Value{name, words});
              else
                found->second.words = words;
            }
          }
        }
      }
      const View expected = model.Lines();
      ASSERT_EQ(HiveTest::Join(HiveTest::HivexmlView(hive_)), HiveTest::Join(expected)) << "session " << session;
      auto root = Open(true);
      ASSERT_TRUE(root);
      ASSERT_EQ(HiveTest::Join(HiveTest::OurView(*root)), HiveTest::Join(expected)) << "session " << session;
    }
  }
}

}  // namespace
