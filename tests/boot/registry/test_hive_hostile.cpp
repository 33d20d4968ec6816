// Damaged and hostile hives, written field by field: the open refuses a
// bad base block with "The registry is inconsistent.", damaged cells read
// as absent, walks end, and no byte of the file changes either way.
#include <gtest/gtest.h>

#include <functional>

#include "boot/registry/registry_errors.h"
#include "tests/boot/registry/hive_test_support.h"

namespace {

using HiveTest::Bytes;
using HiveTest::Get32;
using HiveTest::Put32;

size_t Data(uint32_t cell) { return 4096 + cell + 4; }

// Offsets of the structures of the hive below, found from the format.
struct Layout {
  uint32_t root = 0, rootList = 0, child = 0, childValues = 0, blobValue = 0, blobData = 0, dwordValue = 0;
};

Layout Find(const Bytes& b) {
  Layout l;
  l.root = Get32(b, 36);
  l.rootList = Get32(b, Data(l.root) + 28);
  l.child = Get32(b, Data(l.rootList) + 4);
  l.childValues = Get32(b, Data(l.child) + 40);
  for (uint32_t i = 0; i < Get32(b, Data(l.child) + 36); ++i) {
    const uint32_t vk = Get32(b, Data(l.childValues) + 4 * i);
    const std::string name(reinterpret_cast<const char*>(&b[Data(vk) + 20]), Common::GetLE16(&b[Data(vk) + 2]));
    if (name == "Blob") {
      l.blobValue = vk;
      l.blobData = Get32(b, Data(vk) + 8);
    }
    if (name == "Start") l.dwordValue = vk;
  }
  return l;
}

struct Case {
  const char* name;
  std::function<void(Bytes&, const Layout&)> damage;
  bool opens;
  // What our view must not show, or "" when only the walk's end matters.
  const char* gone;
};

// Sets the base block's spare word at 48 so that the XOR of the words before
// the checksum comes to `target`.
void ForceXor(Bytes& b, uint32_t target) {
  Put32(b, 48, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) sum ^= Get32(b, i);
  Put32(b, 48, sum ^ target);
}

const Case kCases[] = {
    {"bad signature", [](Bytes& b, const Layout&) { std::memcpy(&b[0], "regX", 4), HiveTest::SealBaseBlock(b); }, false, ""},
    {"checksum off by one", [](Bytes& b, const Layout&) { Put32(b, 508, Get32(b, 508) + 1); }, false, ""},
    {"major version 2", [](Bytes& b, const Layout&) { Put32(b, 20, 2), HiveTest::SealBaseBlock(b); }, false, ""},
    {"minor version 0", [](Bytes& b, const Layout&) { Put32(b, 24, 0), HiveTest::SealBaseBlock(b); }, false, ""},
    {"minor version 6", [](Bytes& b, const Layout&) { Put32(b, 24, 6), HiveTest::SealBaseBlock(b); }, false, ""},
    {"file format 0", [](Bytes& b, const Layout&) { Put32(b, 32, 0), HiveTest::SealBaseBlock(b); }, false, ""},
    {"data size 8191", [](Bytes& b, const Layout&) { Put32(b, 40, 8191), HiveTest::SealBaseBlock(b); }, false, ""},
    {"xor 0 stored as 0", [](Bytes& b, const Layout&) { ForceXor(b, 0), Put32(b, 508, 0); }, false, ""},
    {"xor 0 stored as 1", [](Bytes& b, const Layout&) { ForceXor(b, 0), Put32(b, 508, 1); }, true, ""},
    {"xor all ones stored as such", [](Bytes& b, const Layout&) { ForceXor(b, 0xFFFFFFFF), Put32(b, 508, 0xFFFFFFFF); }, false, ""},
    {"xor all ones stored as 0xFFFFFFFE", [](Bytes& b, const Layout&) { ForceXor(b, 0xFFFFFFFF), Put32(b, 508, 0xFFFFFFFE); }, true, ""},
    {"root past the end of the file", [](Bytes& b, const Layout&) { Put32(b, 36, 0x7FFFF000), HiveTest::SealBaseBlock(b); }, true, "K Services"},
    {"root above the offset limit", [](Bytes& b, const Layout&) { Put32(b, 36, 0x90000000), HiveTest::SealBaseBlock(b); }, true, "K Services"},
    {"subkey list outside every bin", [](Bytes& b, const Layout& l) { Put32(b, Data(l.root) + 28, 0x00FF0000); }, true, "K Services"},
    {"subkey entry outside every bin", [](Bytes& b, const Layout& l) { Put32(b, Data(l.rootList) + 4, 0x00FF0000); }, true, "K Services"},
    {"value list outside every bin", [](Bytes& b, const Layout& l) { Put32(b, Data(l.child) + 40, 0x00FF0000); }, true, "V Services|Start|int32|4"},
    {"value data outside every bin", [](Bytes& b, const Layout& l) { Put32(b, Data(l.blobValue) + 8, 0x00FF0000); }, true, "V Services|Blob|binary|AAECAwQFBgcICQ=="},
    {"value data larger than its cell", [](Bytes& b, const Layout& l) { Put32(b, Data(l.blobValue) + 4, 0x7FFFFF00); }, true, "V Services|Blob|binary|AAECAwQFBgcICQ=="},
    {"inline data longer than four bytes", [](Bytes& b, const Layout& l) { Put32(b, Data(l.dwordValue) + 4, 0x80001000); }, true, "V Services|Start|int32|4"},
    {"key name past its cell", [](Bytes& b, const Layout& l) { Common::PutLE16(&b[Data(l.child) + 72], 0xFFFF); }, true, "K Services"},
    {"value name past its cell", [](Bytes& b, const Layout& l) { Common::PutLE16(&b[Data(l.dwordValue) + 2], 0x4000); }, true, "V Services|Start|int32|4"},
    {"value count far beyond the list", [](Bytes& b, const Layout& l) { Put32(b, Data(l.child) + 36, 0xFFFFFFFF); }, true, ""},
    {"subkey list naming itself as an index", [](Bytes& b, const Layout& l) {
       Common::PutLE16(&b[Data(l.rootList)], 0x6972), Common::PutLE16(&b[Data(l.rootList) + 2], 1),
           Put32(b, Data(l.rootList) + 4, l.rootList);
     }, true, "K Services"},
    {"key listing its own parent", [](Bytes& b, const Layout& l) {
       const uint32_t list = Get32(b, Data(l.child) + 28);
       Put32(b, Data(list) + 4, l.root);
     }, true, ""},
    {"subkey list of unknown kind", [](Bytes& b, const Layout& l) { std::memcpy(&b[Data(l.rootList)], "zz", 2); }, true, "K Services"},
    {"cell with the wrong signature", [](Bytes& b, const Layout& l) { std::memcpy(&b[Data(l.child)], "vk", 2); }, true, "K Services"},
};

TEST(HiveHostile, DamagedHivesReadAsAbsentAndStayUnchanged) {
  TestSupport::TempDir dir("corvane-hive-hostile");
  const std::string good = dir / "good";
  HiveTest::WriteFile(good, HiveTest::SmallestHive(5));
  HiveTest::Merge(good,
                  "[\\Services]\n\"Start\"=dword:00000004\n\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09\n\n"
                  "[\\Services\\Inner]\n\n",
                  dir);
  const Bytes original = HiveTest::ReadFile(good);
  const Layout layout = Find(original);
  ASSERT_NE(layout.blobValue, 0u);
  ASSERT_NE(layout.dwordValue, 0u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = original;
    c.damage(damaged, layout);
    const std::string path = dir / "SYSTEM";
    HiveTest::WriteFile(path, damaged);
    const std::string before = TestSupport::FileSha256(path);
    for (bool readOnly : {true, false}) {
      Common::Error error;
      int writes = 0;
      auto root = HiveTest::OpenHive(dir.Path(), "SYSTEM", readOnly, &error, &writes);
      ASSERT_EQ(static_cast<bool>(root), c.opens);
      if (!root) {
        EXPECT_EQ(error.Code(), Common::HiveErrors::kInconsistent);
        EXPECT_EQ(Common::ToUtf8(error.Text()), "The registry is inconsistent.");
        continue;
      }
      // A walk of bounded depth ends, whatever loops the lists make.
      HiveTest::View view;
      HiveTest::OurView(*root, "", view, 6);
      if (*c.gone != '\0') EXPECT_EQ(view.count(c.gone), 0u) << HiveTest::Join(view);
      EXPECT_FALSE(root->OpenKey(u"Services\\Nothing"));
      root->GetStringValue(u"Start", u"");
      root.reset();
      EXPECT_EQ(writes, 0);
    }
    EXPECT_EQ(TestSupport::FileSha256(path), before);
  }
}

}  // namespace
