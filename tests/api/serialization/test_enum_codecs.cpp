// Enumerated engine values by name, and the fixed scheme stacks.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/serialization/enum_codecs.h"
#include "codec_testing.h"
#include "tests/support/error_testing.h"

namespace {

using CodecTesting::ReadBack;
using CodecTesting::Written;
using TestSupport::CodeOf;

// Checks that enumerated values and their names convert both ways, and that the disk scheme stacks
// hold fixed names in a fixed order. The value tables go through one template, which writes each
// value, reads its name back, and then expects an error for numbers that have no name. Writing and
// reading fail with different codes: this one for a value without a name, the next for a text that
// is no name. The stack tests need no codec and compare lists of names.
constexpr uint32_t kUnsupportedValue = 0x36006C;
constexpr uint32_t kScriptFormat = 0x36006D;

// The enumeration cannot be deduced from the arguments, so callers name it. Rows carry plain
// integers, which keeps the test tied to the numeric values and not to the enumerators.
template <class E>
void ExpectTable(const std::vector<std::pair<int32_t, std::string>>& rows, const std::vector<int32_t>& unnamed) {
  for (const auto& row : rows) {
    const E value = static_cast<E>(row.first);
    EXPECT_EQ(Written(value), row.second);
    EXPECT_EQ(ReadBack<E>(row.second), value) << row.second;
  }
  // Gaps and out-of-range numbers are cast to the enumeration too, so the writer itself has to
  // refuse them.
  for (int32_t value : unnamed)
    EXPECT_EQ(CodeOf([&] { Written(static_cast<E>(value)); }), kUnsupportedValue) << value;
}

// The numbering has a gap at 11, between NTFS and HPFS, and ends at 16. Names match exactly: a
// change of case or a blank at either end is refused, and so is the empty text.
TEST(EnumCodecs, FileSystemKindsInCommandText) {
  ExpectTable<Fdisk::fs_type>({{0, "NONE"},
                               {1, "REISER4"},
                               {2, "REISERFS"},
                               {3, "JFS"},
                               {4, "EXT4FS"},
                               {5, "EXT3FS"},
                               {6, "EXT2FS"},
                               {7, "HFSPLUS"},
                               {8, "HFSX"},
                               {9, "XFS"},
                               {10, "NTFS"},
                               {12, "HPFS"},
                               {13, "FAT16"},
                               {14, "FAT32"},
                               {15, "EXFAT"},
                               {16, "LINUXSWAP"}},
                              {11, 17, 20, -1});
  // The engine's log names ReFS; command text does not.
  for (const char* text : {"REFS", "ntfs", " NTFS", "NTFS ", "", "GFS2"})
    EXPECT_EQ(CodeOf([&] { ReadBack<Fdisk::fs_type>(text); }), kScriptFormat) << '"' << text << '"';
}

TEST(EnumCodecs, DynamicVolumeTypes) {
  ExpectTable<Fdisk::LdmVolType>({{1, "SimpleRestricted"},
                                  {2, "Simple"},
                                  {3, "Spanned"},
                                  {4, "Stripe"},
                                  {5, "Mirror"},
                                  {6, "Raid5"},
                                  {7, "Raid5NT4"},
                                  {8, "Raid01"}},
                                 {0, 9});
  EXPECT_EQ(CodeOf([] { ReadBack<Fdisk::LdmVolType>("simple"); }), kScriptFormat);
}

// The value 3 is the RAW and MBR bits together and 0 is no bit, so neither has a name. 0x8000 is a
// single bit, but one without a row.
TEST(EnumCodecs, SchemeKindsAreSingleBits) {
  ExpectTable<Fdisk::PS::Type>(
      {{1, "RAW"}, {2, "MBR"}, {4, "APM"}, {8, "GPT"}, {16, "LDM"}, {32, "MD"}, {64, "LVM"}}, {0, 3, 0x8000});
}

TEST(EnumCodecs, HiddenModesAndSignatureHandling) {
  ExpectTable<Fdisk::Mbr::HiddenMode>({{0, "NONE"}, {1, "NORMAL"}, {2, "NT"}}, {3});
  ExpectTable<Fdisk::FixHDDSignature::ID>({{0, "LEAVE"}, {1, "COPY"}}, {2, -1});
  // One name, two values, by the parameter's type.
  EXPECT_EQ(ReadBack<Fdisk::fs_type>("NONE", Fdisk::fs_type(10)), Fdisk::fs_type(0));
  // The starting value differs from the expected one, so a reader that left its target alone would
  // not pass.
  EXPECT_EQ(ReadBack<Fdisk::Mbr::HiddenMode>("NONE", Fdisk::Mbr::HiddenMode::kNT), Fdisk::Mbr::HiddenMode::kNone);
  EXPECT_EQ(CodeOf([] { ReadBack<Fdisk::Mbr::HiddenMode>(""); }), kScriptFormat);
}

TEST(EnumCodecs, FirstUsesOnSeveralThreadsAgree) {
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  // The vector has its full size before a thread starts, and each thread writes its own element,
  // so no lock is needed. The results are read after all joins.
  for (size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&texts, i] { texts[i] = Written(Fdisk::LdmVolType::kMirror); });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& text : texts) EXPECT_EQ(text, "Mirror");
}

TEST(SchemeStacks, NameTheLayoutsOutermostFirst) {
  using List = std::vector<std::string>;
  // Copies the elements into strings, so the checks below compare by text and order.
  auto names = [](const Zoapi::Detail::SchemeStack& stack) { return List(stack.begin(), stack.end()); };
  EXPECT_EQ(names(Zoapi::Detail::UninitializedDiskSchemes()), (List{"Raw"}));
  EXPECT_EQ(names(Zoapi::Detail::BasicMbrDiskSchemes()), (List{"Mbr", "Raw"}));
  EXPECT_EQ(names(Zoapi::Detail::BasicGptDiskSchemes()), (List{"Gpt", "Mbr", "Raw"}));
  EXPECT_EQ(names(Zoapi::Detail::DynamicMbrDiskSchemes()), (List{"Ldm", "Mbr", "Raw"}));
  EXPECT_EQ(names(Zoapi::Detail::DynamicGptDiskSchemes()), (List{"Ldm", "Gpt", "Mbr", "Raw"}));
  // Emptying a stack taken from the function must not change what the next call returns, which
  // still has its two names.
  Zoapi::Detail::SchemeStack changed = Zoapi::Detail::BasicMbrDiskSchemes();
  changed.clear();
  EXPECT_EQ(Zoapi::Detail::BasicMbrDiskSchemes().size(), 2u);
  // Equal names are one text object.
  EXPECT_EQ(Zoapi::Detail::BasicGptDiskSchemes().back(), Zoapi::Detail::UninitializedDiskSchemes().front());
}

}  // namespace
