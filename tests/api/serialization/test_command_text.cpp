// The command text of a parameter bag: the exact lines written, the reading
// back, the types fixed per name, and the trace form that hides passwords.
#include <gtest/gtest.h>

#include <clocale>
#include <list>
#include <locale.h>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "api/commands/command_data_holder.h"
#include "api/serialization/bracket_text.h"
#include "api/serialization/scalar_codecs.h"
#include "api/serialization/var_map_serializer.h"
#include "codec_testing.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "tests/support/error_testing.h"
#include "tests/support/german_locale.h"

namespace {

using namespace Fdisk;
using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;
using TestSupport::CodeOf;
using Zoapi::Serialization::Detail::ParametersFromText;
using Zoapi::Serialization::Detail::ParametersToText;
using Zoapi::Serialization::Detail::ParametersToTraceText;
using Zoapi::Serialization::Detail::VarMapSerizalizer;

// Parameter bags are turned into command text and back here. Fixed texts pin the layout of each
// kind of value, and seeded random bags check that names, types and values survive the round trip.
// Further tests cover what reading does to a bag that already has entries, where it stops or
// fails, how deep bags may nest, and how the trace form differs from the stored one. The two
// identifiers below are shared by the fixed texts, so changing one changes input and expectation
// together.
const char* const G1 = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const char* const G2 = "11223344-5566-7788-99AA-BBCCDDEEFF00";

Zoapi::Symbol Sym(const char* text) { return Zoapi::Symbol(CodecTesting::GuidOf(text)); }

// The writer puts the line break in front of a line and not after it, so a text starts with one
// and ends without one.
std::string Line(const std::string& text) { return "\r\n" + text; }

TEST(CommandText, TheExampleBagInNameOrder) {
  VarContainer bag;
  // Set in another order than the text's.
  bag.Set(Zoapi::VmTagDeviceSymbol, Sym(G1));
  bag.Set(OperationKeys::Size, uint64_t(1048576));
  bag.Set(OperationKeys::HideVolume, true);
  // The order comes from the names, not from the calls to Set: H before S before V.
  EXPECT_EQ(ParametersToText(bag), Line("  HideVolume(true)") + Line("  Size(1048576)") +
                                       Line("  VmTagDeviceSymbol(0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0)"));
  EXPECT_EQ(ParametersToText(VarContainer()), "");
}

TEST(CommandText, GoldenTextsOfComposites) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; the identifiers and
    // Sym are at namespace scope.
    void (*fill)(VarContainer&);
    std::string text;
  };
  // The closing brackets tell how an element was built. A plain one closes on its own line of
  // text, so a list of symbols ends in "))". One made of fields closes on a new line at its own
  // indent, so a list of requests ends in a break, four blanks and "))".
  const Case cases[] = {
      {"symbol list",
       [](VarContainer& b) { b.Set(Zoapi::VmTagDeviceSymbolList, Zoapi::SymbolList{Sym(G1), Sym(G2)}); },
       Line("  VmTagDeviceSymbolList(") + Line("    (" + std::string(G1) + ")") +
           Line("    (" + std::string(G2) + "))")},
      {"one symbol is wrapped too",
       [](VarContainer& b) { b.Set(Zoapi::VmTagPortionSymbolList, Zoapi::SymbolList{Sym(G1)}); },
       Line("  VmTagPortionSymbolList(") + Line("    (" + std::string(G1) + "))")},
      {"request list",
       [](VarContainer& b) {
         // The four numbers differ from each other, so two swapped fields would change the text.
         Zoapi::LdmOpRequest request{Sym(G1), 2048, 7, 4096, 8192};
         b.Set(Zoapi::VmTagLdmOpRequestList, Zoapi::LdmOpRequestList{request});
       },
       Line("  VmTagLdmOpRequestList(") + Line("    (") + Line("      (" + std::string(G1) + ")") +
           Line("      (2048)") + Line("      (7)") + Line("      (4096)") + Line("      (8192)") + Line("    ))")},
      {"symbol map",
       [](VarContainer& b) { b.Set(Zoapi::VmTagCopiedSymbolsMap, Zoapi::SymbolMap{{Sym(G1), Sym(G2)}}); },
       Line("  VmTagCopiedSymbolsMap(") + Line("    (") + Line("      (" + std::string(G1) + ")") +
           Line("      (" + std::string(G2) + ")") + Line("    ))")},
      {"identifier map",
       [](VarContainer& b) {
         // Brackets inside a value would upset the counting of groups, so "disk(1)" is written as
         // "disk<:1:>".
         b.Set(Zoapi::VmTagPersistentIDToSymbolMap, Zoapi::PersistentIdSymbolMap{{"disk(1)", Sym(G2)}});
       },
       Line("  VmTagPersistentIDToSymbolMap(") + Line("    (") + Line("      (disk<:1:>)") +
           Line("      (" + std::string(G2) + ")") + Line("    ))")},
      {"nested bag",
       [](VarContainer& b) {
         VarContainer source;
         source.Set(OperationKeys::HideVolume, false);
         // Both bags have a Size, 5 outside and 7 inside, which shows that the inner one stays
         // within the brackets of Source. The inner lines are indented by two blanks like the
         // outer ones, so only the brackets show the nesting.
         source.Set(OperationKeys::Size, uint64_t(7));
         b.Set(OperationKeys::Size, uint64_t(5));
         b.Set(OperationKeys::Source, source);
       },
       Line("  Size(5)") + Line("  Source(") + Line("  HideVolume(false)") + Line("  Size(7))")},
      {"mount points in path order",
       [](VarContainer& b) {
         // D is given first, but the set sorts its members and C is written first. Wide text is
         // written byte by byte with the low byte first, so each of these characters is followed
         // by 00 for its high byte.
         b.Set(OperationKeys::SetMountPoints, std::set<MountPoint>{MountPoint(u"D:\\"), MountPoint(u"C:\\")});
       },
       Line("  SetMountPoints(") + Line("    (") + Line("      (C00:00\\00)") + Line("    )") + Line("    (") +
           Line("      (D00:00\\00)") + Line("    ))")},
      {"one mount point",
       [](VarContainer& b) { b.Set(OperationKeys::AddMountPoint, MountPoint(u"C:\\")); },
       Line("  AddMountPoint(") + Line("    (C00:00\\00))")},
      {"file-copy queries",
       [](VarContainer& b) {
         b.Set(OperationKeys::CopyFileQueryList, std::list<CopyFileQuery>{{u"A", u"B"}});
       },
       Line("  CopyFileQueryList(") + Line("    (") + Line("      (A00)") + Line("      (B00)") + Line("    ))")},
      {"empty list", [](VarContainer& b) { b.Set(Zoapi::VmTagGroupSymbolList, Zoapi::SymbolList{}); },
       Line("  VmTagGroupSymbolList()")},
      {"GPT attributes", [](VarContainer& b) { b.Set(GptKeys::Attributes, Gpt::Attributes(1)); },
       Line("  Attributes(") + Line("    (1))")},
      {"run-time objects are empty",
       [](VarContainer& b) {
         // Only the name and empty brackets are written, whatever the object holds.
         b.Set(OperationKeys::AnalyzeCache, WiseObject<AnalyzeCache, Nolockable>());
         b.Set(OperationKeys::ForeignComputerReader, std::shared_ptr<ForeignComputerReader>());
       },
       Line("  AnalyzeCache()") + Line("  ForeignComputerReader()")},
      {"scalars of every width",
       [](VarContainer& b) {
         b.Set(FsKeys::FATCount, static_cast<unsigned char>(2));
         b.Set(FsKeys::BlockSize, ULong32(4096));
         b.Set(OperationKeys::DiskSectorSize, 512u);
         b.Set(MbrKeys::SlotIndex, -1);
         b.Set(OperationKeys::SetLetter, 'E');
         b.Set(FsKeys::VolumeLabel, std::u16string(u"Data"));
         // Narrow text stays readable and only its brackets are replaced, while the wide label
         // above is written as bytes.
         b.Set(FsKeys::SerialNumber, std::string("12(34)"));
         b.Set(FsKeys::FSType, fs_type(FsTypes::kNtfs));
         b.Set(MbrKeys::HiddenFlag, Mbr::HiddenMode::kNT);
         b.Set(GptKeys::PartitionType, CodecTesting::GuidOf(G2));
         // One half becomes "5.e-01": the point is written even when no digit follows it.
         b.Set(OperationKeys::FreeSpaceDivisionRatio, 0.5);
       },
       Line("  BlockSize(4096)") + Line("  DiskSectorSize(512)") + Line("  FATCount(2)") + Line("  FSType(NTFS)") +
           Line("  FreeSpaceDivisionRatio(5.e-01)") + Line("  HiddenFlag(NT)") +
           Line("  PartitionType(" + std::string(G2) + ")") + Line("  SerialNumber(12<:34:>)") +
           Line("  SetLetter(E)") + Line("  SlotIndex(-1)") + Line("  VolumeLabel(D00a00t00a00)")},
  };
  for (const Case& c : cases) {
    // Each case needs a new bag, since Set only adds or replaces entries and earlier ones would
    // appear in the text.
    VarContainer bag;
    c.fill(bag);
    EXPECT_EQ(ParametersToText(bag), c.text) << c.what;
  }
}

// Maps to symbols against the rule that wrote each entry through a pair
// writer of two field writers: seeded keys of brackets, markers, colons,
// blanks and line breaks, empty and long ones, and symbol keys.
TEST(CommandText, SymbolMapsWriteAsEachEntryThroughItsOwnWriters) {
  using Zoapi::Serialization::Detail::TextWriter;
  const auto field = [](TextWriter& pair, TextWriter&& value) {
    // The count is read in a statement of its own because the order in which arguments are
    // evaluated is not fixed, and TakeText takes the text out of the writer.
    const uint32_t count = value.GetCount();
    pair.AddElement(value.TakeText(), count);
  };
  const auto byOldRule = [&field](const auto& map) {
    // The depths give the indents, two blanks for each level: entries of the list get four blanks
    // and the fields of an entry six.
    TextWriter list(2);
    for (const auto& [key, symbol] : map) {
      TextWriter pair(3), keyField(4), symbolField(4);
      // The branch is chosen at compile time for each key type, so the one that does not fit the
      // key is not compiled for it.
      if constexpr (std::is_same_v<std::decay_t<decltype(key)>, std::string>)
        Zoapi::Serialization::Detail::WriteScalarText(keyField, key);
      else
        Zoapi::Serialization::Detail::WriteValue(keyField, key);
      field(pair, std::move(keyField));
      Zoapi::Serialization::Detail::WriteValue(symbolField, symbol);
      field(pair, std::move(symbolField));
      // An entry has two fields, so the count is 2, and that makes its closing bracket go on a
      // line of its own.
      const uint32_t count = pair.GetCount();
      list.AddElement(pair.TakeText(), count);
    }
    return list.TakeText();
  };
  const std::string alphabet = "ab()<:> \t\r\n";
  std::mt19937 random(5420);
  const auto symbol = [&random] {
    uint8_t bytes[16];
    // The bytes come from the seeded generator, so a failing round can be repeated with the same
    // symbols.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return Zoapi::Symbol(Common::Guid::FromBytes(bytes));
  };
  for (int round = 0; round < 300; ++round) {
    Zoapi::PersistentIdSymbolMap ids;
    Zoapi::SymbolMap symbols;
    // Zero to eleven entries are drawn. With zero, both sides must give a name with empty
    // brackets.
    for (int n = static_cast<int>(random() % 12); n > 0; --n) {
      std::string key;
      // About one key in eight is 90 characters long; the others have zero to eight, so empty keys
      // occur too.
      const int length = random() % 8 == 0 ? 90 : static_cast<int>(random() % 9);
      for (int i = 0; i < length; ++i) key += alphabet[random() % alphabet.size()];
      // A key drawn twice replaces the earlier symbol, so the map can have fewer entries than were
      // drawn.
      ids[key] = symbol();
      symbols[symbol()] = symbol();
    }
    VarContainer bag;
    bag.Set(Zoapi::VmTagPersistentIDToSymbolMap, ids);
    ASSERT_EQ(ParametersToText(bag), Line("  VmTagPersistentIDToSymbolMap(") + byOldRule(ids) + ")") << "round " << round;
    VarContainer copied;
    copied.Set(Zoapi::VmTagCopiedSymbolsMap, symbols);
    ASSERT_EQ(ParametersToText(copied), Line("  VmTagCopiedSymbolsMap(") + byOldRule(symbols) + ")") << "round " << round;
  }
}

TEST(CommandText, ReadingAddsToTheBag) {
  VarContainer bag;
  bag.Set(OperationKeys::Size, uint64_t(7));
  bag.Set(OperationKeys::HideVolume, true);
  // Size is replaced and HideVolume, which the text does not name, stays as it was.
  VarMapSerizalizer::Read("\r\n  Size(5)", bag);
  EXPECT_EQ(bag.Get(OperationKeys::Size), 5u);
  EXPECT_TRUE(bag.Get(OperationKeys::HideVolume));

  VarMapSerizalizer::Read("Size(5)Size(6)", bag);
  // When a name occurs twice in a text, the later value wins.
  EXPECT_EQ(bag.Get(OperationKeys::Size), 6u);

  for (const std::string text : {"", "  \r\n\t "}) {
    VarMapSerizalizer::Read(text, bag);
    EXPECT_EQ(bag.Size(), 2u);
  }

  // A read-only variable keeps its value, silently.
  VarContainer fixed;
  // The key is built by hand to give the mode; the variable is still found through
  // OperationKeys::Size, as both use the same name.
  fixed.Set(VarKey<uint64_t>("Size", NamedVars::kReadOnly), uint64_t(7));
  VarMapSerizalizer::Read("Size(5)", fixed);
  EXPECT_EQ(fixed.Get(OperationKeys::Size), 7u);
}

TEST(CommandText, ReadingStopsAtTheFirstIncompleteGroup) {
  struct Case {
    const char* text;
    std::set<std::string> names;
  };
  // A group counts only if it has both a name and a closing bracket. In the first text "(true)"
  // has no name, so the complete HideVolume group after it is not read. The last text is complete,
  // but run-time objects put nothing into the bag.
  const Case cases[] = {
      {"Size(5)(true)HideVolume(true)", {"Size"}},
      {"Size(5)HideVolume(true", {"Size"}},
      {"Size   (5)", {"Size"}},
      {"\r\n  Size junk(5)", {"Size"}},
      {"Size(5) trailing words", {"Size"}},
      {"AnalyzeCache()ForeignComputerReader()", {}},
  };
  for (const Case& c : cases) {
    VarContainer bag;
    VarMapSerizalizer::Read(c.text, bag);
    std::set<std::string> names;
    for (const auto& entry : bag) names.insert(entry.first);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST(CommandText, NamesAndTypesAreFixedByTheRegistry) {
  // The number has to be updated with each name added to or removed from the registry.
  EXPECT_EQ(VarMapSerizalizer::BuildRegistry().size(), 123u);
  {
    // The restore's archive disk, named by its description's record.
    VarContainer restore;
    VarMapSerizalizer::Read("VmTagArchiveExternalID(1)VmTagArchiveDiskRecord(7)", restore);
    EXPECT_EQ(restore.Get(Zoapi::VmTagArchiveDiskRecord), 7u);
  }
  {
    // A partition's: its volume record, a free space by a sector of it, and
    // whether a new partition keeps the file system's size.
    VarContainer restore;
    // 4294967296 is one more than 32 bits can hold, so it comes back intact only through a 64-bit
    // value.
    VarMapSerizalizer::Read("VmTagArchiveVolumeRecord(9)VmTagFreeSpaceSector(4294967296)NoStretch(true)", restore);
    EXPECT_EQ(restore.Get(Zoapi::VmTagArchiveVolumeRecord), 9u);
    EXPECT_EQ(restore.Get(Zoapi::VmTagFreeSpaceSector), 4294967296u);
    EXPECT_TRUE(restore.Get(Fdisk::OperationKeys::NoStretch));
  }

  VarContainer bag;
  // Names are case-sensitive, so "size" is unknown. Reading fails there, with Size(5) already in
  // the bag and HideVolume not yet reached, and the caller is left with that one entry.
  EXPECT_EQ(CodeOf([&] { VarMapSerizalizer::Read("Size(5)size(6)HideVolume(true)", bag); }), 0x360064u);
  EXPECT_EQ(bag.Size(), 1u);
  // A head of two words is named by the first, so this asks for Foo and not for Size.
  EXPECT_EQ(CodeOf([&] { VarMapSerizalizer::Read("Foo Size(5)", bag); }), 0x360064u);

  VarContainer wrongType;
  wrongType.Set(OperationKeys::HideVolume, true);
  wrongType.Set(VarKey<int32_t>("Size"), 5);
  std::string output;
  EXPECT_EQ(CodeOf([&] { VarMapSerizalizer::Write(output, wrongType); }), 0x100802u);
  // Write appends entry by entry, so the line written before the failure stays in the output. A
  // caller that catches the error must not take the string for a full text.
  EXPECT_EQ(output, Line("  HideVolume(true)"));

  // A 32-bit number stored as unsigned int is not the unsigned long of
  // "BlockSize".
  VarContainer narrow;
  narrow.Set(VarKey<uint32_t>("BlockSize"), 4096u);
  EXPECT_EQ(CodeOf([&] { ParametersToText(narrow); }), 0x100802u);
  // Reading the variable through the registered key fails with the same code as writing it, so the
  // types are compared and not just the widths or values.
  EXPECT_EQ(CodeOf([&] { narrow.Get(FsKeys::BlockSize); }), 0x100802u);

  VarContainer unknown;
  unknown.Set(VarKey<uint64_t>("NoSuchName"), uint64_t(1));
  // A name outside the registry fails on writing with the same code as on reading.
  EXPECT_EQ(CodeOf([&] { ParametersToText(unknown); }), 0x360064u);
}

TEST(CommandText, BadValuesFailWithTheirCodecsError) {
  struct Case {
    const char* text;
    uint32_t code;
  };
  // The code tells which kind of value was refused: numbers, flags and letters share one, names of
  // enumerated values another, and the bytes of a path a third. FATCount is stored in an unsigned
  // char, so 256 is just above its largest value, 255.
  const Case cases[] = {
      {"Size(12x)", 0x100C04},       {"HideVolume(yes)", 0x100C04}, {"HideVolume()", 0x100C04},
      {"FATCount(256)", 0x100C04},   {"SetLetter( )", 0x100C04},    {"HiddenFlag()", 0x36006D},
      {"FSType(REFS)", 0x36006D},    {"VolumeType(Raid6)", 0x36006D},
      {"AddMountPoint(100:00\\00)", 0x100404},
  };
  for (const Case& c : cases) {
    VarContainer bag;
    EXPECT_EQ(CodeOf([&] { VarMapSerizalizer::Read(c.text, bag); }), c.code) << c.text;
  }
}

TEST(CommandText, CompositesReadBack) {
  VarContainer bag = ParametersFromText("VmTagDeviceSymbolList(" + std::string(G1) + ")");
  // The writer wraps even a single symbol, but a bare one is accepted as a list of one.
  EXPECT_EQ(bag.Get(Zoapi::VmTagDeviceSymbolList), Zoapi::SymbolList{Sym(G1)});

  const std::string g1 = "\r\n    (" + std::string(G1) + ")", g2 = "\r\n    (" + std::string(G2) + ")";
  bag = ParametersFromText("VmTagDeviceSymbolList(" + g1 + g1 + ")");
  // A list keeps repeated elements, unlike the sets and maps below.
  EXPECT_EQ(bag.Get(Zoapi::VmTagDeviceSymbolList), (Zoapi::SymbolList{Sym(G1), Sym(G1)}));

  // Sets and maps keep the first of equal keys and their own order.
  bag = ParametersFromText(
      "SetMountPoints(\r\n    (\r\n      (D00:00\\00)\r\n    )\r\n    (\r\n      (c00:00\\00)\r\n    )"
      "\r\n    (\r\n      (D00:00\\00)\r\n    ))");
  // Three paths become two: the second D is dropped. The lower-case c compares equal to C and
  // sorts before D.
  EXPECT_EQ(bag.Get(OperationKeys::SetMountPoints), (std::set<MountPoint>{MountPoint(u"C:\\"), MountPoint(u"D:\\")}));
  bag = ParametersFromText("VmTagCopiedSymbolsMap(\r\n    (" + g2 + g1 + "\r\n    )\r\n    (" + g2 + g2 +
                           "\r\n    )\r\n    (" + g1 + g2 + "\r\n    ))");
  // The entries read are G2 to G1, G2 to G2 and G1 to G2. The second one repeats the key G2 and is
  // dropped, so G2 keeps G1.
  EXPECT_EQ(bag.Get(Zoapi::VmTagCopiedSymbolsMap), (Zoapi::SymbolMap{{Sym(G1), Sym(G2)}, {Sym(G2), Sym(G1)}}));

  // Blanks after the last element of a hand-made text are no element.
  bag = ParametersFromText("VmTagDeviceSymbolList(" + g1 + "\r\n  )VmTagPortionSymbolList(  )");
  EXPECT_EQ(bag.Get(Zoapi::VmTagDeviceSymbolList), Zoapi::SymbolList{Sym(G1)});
  EXPECT_TRUE(bag.Get(Zoapi::VmTagPortionSymbolList).empty());

  bag = ParametersFromText("VmTagGroupSymbolList()Source()");
  // Empty brackets give an empty list or an empty bag that is present under its name, while a
  // run-time object with empty brackets adds no entry.
  EXPECT_TRUE(bag.Get(Zoapi::VmTagGroupSymbolList).empty());
  EXPECT_TRUE(bag.Get(OperationKeys::Source).Empty());
}

TEST(CommandText, NestingIsBounded) {
  // Built front, middle, back: wrapping the text level by level copies it
  // once per level, minutes at 100,000 levels under the sanitizers.
  auto nested = [](int levels) {
    std::string text;
    // Each level adds the seven characters of "Source(" and one closing bracket, and the core
    // "Size(1)" has seven more. For two levels that is 2 * 8 + 7 = 23.
    text.reserve(static_cast<size_t>(levels) * 8 + 7);
    for (int i = 0; i < levels; ++i) text += "Source(";
    text += "Size(1)";
    text.append(static_cast<size_t>(levels), ')');
    return text;
  };
  // 32 levels of Source are the most that can be read; the next check shows that one more is
  // refused.
  VarContainer bag = ParametersFromText(nested(32));
  // Each pass replaces the bag with the one inside it, so after 32 passes the innermost one with
  // Size is left.
  for (int i = 0; i < 32; ++i) bag = bag.Get(OperationKeys::Source);
  EXPECT_EQ(bag.Get(OperationKeys::Size), 1u);
  EXPECT_EQ(CodeOf([&] { ParametersFromText(nested(33)); }), 0x36006Du);
  // A text far beyond the limit must end with the same code as one that is a single level too
  // deep.
  EXPECT_EQ(CodeOf([&] { ParametersFromText(nested(100000)); }), 0x36006Du);
  // The limit is per text, not per process.
  EXPECT_EQ(CodeOf([&] { ParametersFromText(nested(32)); }), 0u);
}

// Values whose text reproduces them, drawn over the registered names.
class RandomBag {
 public:
  explicit RandomBag(uint32_t seed) : random_(seed) {}

  // Each name is set with a chance of two in three, so the bags differ in which names they have as
  // well as in the values. A value added here must come back from its text unchanged, or the round
  // trip fails.
  VarContainer Make(int depth = 0) {
    VarContainer bag;
    auto maybe = [this] { return Draw(3) != 0; };
    if (maybe()) bag.Set(OperationKeys::Size, Draw64());
    if (maybe()) bag.Set(MbrKeys::Start, Draw64());
    if (maybe()) bag.Set(OperationKeys::DiskSectorSize, Draw32());
    if (maybe()) bag.Set(MbrKeys::SlotIndex, static_cast<int32_t>(Draw32()));
    if (maybe()) bag.Set(OperationKeys::ProportionalCopy, Draw(2) == 1);
    if (maybe()) bag.Set(FsKeys::BlockSize, ULong32(Draw32()));
    if (maybe()) bag.Set(FsKeys::FATCount, static_cast<unsigned char>(Draw(256)));
    // One letter in four is the zero character, so the value for no visible letter is covered too.
    if (maybe()) bag.Set(OperationKeys::SetLetter, Draw(4) == 0 ? '\0' : static_cast<char>('A' + Draw(26)));
    if (maybe()) bag.Set(OperationKeys::AddMountPoint, MountPoint(std::u16string(1, u'C' + Draw(20)) + u":\\"));
    if (maybe()) bag.Set(Zoapi::VmTagForeignComputerExternalID, Guid());
    if (maybe()) bag.Set(ApplePT::Keys::kStart, Draw64());
    if (maybe()) bag.Set(FsKeys::VolumeLabel, Wide());
    if (maybe()) bag.Set(LdmKeys::DriveHint, Narrow());
    if (maybe()) bag.Set(BackupKeys::kBackupPassword, Narrow());
    if (maybe()) bag.Set(GptKeys::PartitionId, Guid());
    if (maybe()) bag.Set(GptKeys::Attributes, Gpt::Attributes(Draw64()));
    if (maybe()) bag.Set(ApplePT::Keys::kPartitionType, ApplePT::ApplePartitionType(Narrow().c_str()));
    // The two ranges are 0 to 10 and 12 to 16; 11 is left out.
    if (maybe()) bag.Set(FsKeys::FSType, fs_type(Draw(2) == 0 ? Draw(11) : 12 + Draw(5)));
    if (maybe()) bag.Set(LdmKeys::VolumeType, static_cast<LdmVolType>(1 + Draw(8)));
    // The shift gives a single bit, from 1 to 64.
    if (maybe()) bag.Set(FacadeKeys::PSType, static_cast<PS::Type>(1u << Draw(7)));
    if (maybe()) bag.Set(MbrKeys::HiddenFlag, static_cast<Mbr::HiddenMode>(Draw(3)));
    if (maybe()) bag.Set(OperationKeys::FixHDDSignature, static_cast<FixHDDSignature::ID>(Draw(2)));
    // Eighths are exact in binary and have at most three decimal places, so the text can hold the
    // value in full. The largest is 999 / 8 = 124.875.
    if (maybe()) bag.Set(OperationKeys::FreeSpaceDivisionRatio, Draw(1000) / 8.0);
    if (maybe()) bag.Set(Zoapi::VmTagPortionSymbol, Symbol());
    if (maybe()) bag.Set(Zoapi::VmTagNewOrderedSymbolList, Zoapi::SymbolList{Symbol(), Symbol(), Symbol()});
    if (maybe()) bag.Set(Zoapi::VmTagLdmOpRequestList, Zoapi::LdmOpRequestList{{Symbol(), Draw64(), Draw32(), Draw64(), Draw64()}});
    if (maybe()) bag.Set(Zoapi::VmTagCopiedSymbolsMap, Zoapi::SymbolMap{{Symbol(), Symbol()}, {Symbol(), Symbol()}});
    if (maybe()) bag.Set(Zoapi::VmTagPersistentIDToSymbolMap, Zoapi::PersistentIdSymbolMap{{"d" + Narrow(), Symbol()}});
    if (maybe()) bag.Set(OperationKeys::SetMountPoints, std::set<MountPoint>{MountPoint(u"/" + Wide()), MountPoint(u"E:\\")});
    if (maybe()) bag.Set(OperationKeys::CopyFileQueryList, std::list<CopyFileQuery>{{u"a" + Wide(), u"b" + Wide()}});
    // Only the outermost bag gets a Source, so the recursion ends after one level.
    if (depth == 0 && maybe()) bag.Set(OperationKeys::Source, Make(1));
    return bag;
  }

 private:
  // Both bounds are included, so the result runs from 0 to n - 1. n must be at least 1, because 0
  // - 1 would wrap to the largest 32-bit number.
  uint32_t Draw(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  uint32_t Draw32() { return static_cast<uint32_t>(random_()); }
  uint64_t Draw64() { return static_cast<uint64_t>(random_()) << 32 | random_(); }
  // Brackets and markers included, but not the three pairs whose escaped
  // form reads back as another text (":)", "<(" and "<)").
  std::string Narrow() {
    // The set mixes both kinds of brackets with the characters used to replace round ones, plus
    // blanks and line breaks, so the escaping is tested where it matters.
    static const char kChars[] = "ab (<:)>:\r\n\t{}Z9";
    std::string text;
    do {
      text.clear();
      // One is taken off the size for the zero that ends the array, so that zero is not drawn.
      for (uint32_t i = Draw(12); i > 0; --i) text += kChars[Draw(sizeof(kChars) - 1)];
    } while (text.find(":)") != std::string::npos || text.find("<(") != std::string::npos ||
             text.find("<)") != std::string::npos);
    return text;
  }
  std::u16string Wide() {
    std::u16string text;
    // Units run from 1 to 0xFFFF, which includes halves of surrogate pairs standing alone. The
    // codec therefore has to keep the units as they are and cannot rely on valid UTF-16.
    for (uint32_t i = Draw(6); i > 0; --i) text += static_cast<char16_t>(1 + Draw(0xFFFF));
    return text;
  }
  Common::Guid Guid() {
    Common::Guid guid;
    // Generate does not draw from random_, so a seed fixes the other values but not the
    // identifiers.
    Common::Guid::Generate(guid);
    return guid;
  }
  Zoapi::Symbol Symbol() { return Zoapi::Symbol(Guid()); }

  std::mt19937 random_;
};

void ExpectSameBags(const VarContainer& a, const VarContainer& b) {
  // Equal texts of equal names and types: every value here reproduces its text.
  ASSERT_EQ(a.Size(), b.Size());
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    EXPECT_EQ(ia->first, ib->first);
    // The addresses are compared, so both entries must refer to the very same type object.
    EXPECT_EQ(&ia->second.GetTypeInfo(), &ib->second.GetTypeInfo()) << ia->first;
    // The mode is not part of the text, so what is read back can be written to again.
    EXPECT_EQ(ib->second.GetMode(), NamedVars::kReadWrite);
  }
  EXPECT_EQ(ParametersToText(a), ParametersToText(b));
}

TEST(CommandText, RandomBagsRoundTrip) {
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    RandomBag random(seed);
    const VarContainer bag = random.Make();
    // Writing and reading meet directly here, with no fixed text between them; the layout is
    // pinned by the tests above.
    const VarContainer back = ParametersFromText(ParametersToText(bag));
    ExpectSameBags(bag, back);
    // Spot checks on values, not only texts.
    if (bag.Has(FsKeys::VolumeLabel)) { EXPECT_EQ(back.Get(FsKeys::VolumeLabel), bag.Get(FsKeys::VolumeLabel)); }
    if (bag.Has(LdmKeys::DriveHint)) { EXPECT_EQ(back.Get(LdmKeys::DriveHint), bag.Get(LdmKeys::DriveHint)); }
    if (bag.Has(Zoapi::VmTagLdmOpRequestList)) {
      EXPECT_EQ(back.Get(Zoapi::VmTagLdmOpRequestList), bag.Get(Zoapi::VmTagLdmOpRequestList));
    }
    if (bag.Has(OperationKeys::CopyFileQueryList)) {
      EXPECT_EQ(back.Get(OperationKeys::CopyFileQueryList), bag.Get(OperationKeys::CopyFileQueryList));
    }
    if (bag.Has(GptKeys::Attributes)) { EXPECT_EQ(back.Get(GptKeys::Attributes), bag.Get(GptKeys::Attributes)); }
    if (bag.Has(MbrKeys::SlotIndex)) { EXPECT_EQ(back.Get(MbrKeys::SlotIndex), bag.Get(MbrKeys::SlotIndex)); }
    if (bag.Has(OperationKeys::SetLetter)) {
      EXPECT_EQ(back.Get(OperationKeys::SetLetter), bag.Get(OperationKeys::SetLetter));
    }
    if (bag.Has(OperationKeys::AddMountPoint)) {
      EXPECT_EQ(back.Get(OperationKeys::AddMountPoint), bag.Get(OperationKeys::AddMountPoint));
    }
  }
}

TEST(CommandText, RunTimeObjectsDoNotComeBack) {
  VarContainer bag;
  bag.Set(OperationKeys::AnalyzeCache, WiseObject<AnalyzeCache, Nolockable>());
  bag.Set(OperationKeys::Size, uint64_t(3));
  const VarContainer back = ParametersFromText(ParametersToText(bag));
  // The text has "AnalyzeCache()" in it, but reading that adds no entry, and Size after it is
  // still read.
  EXPECT_FALSE(back.Has(OperationKeys::AnalyzeCache));
  EXPECT_EQ(back.Get(OperationKeys::Size), 3u);
}

TEST(CommandText, TheTraceFormHidesPasswords) {
  VarContainer source;
  // The nested bag has a password too, so hiding only those of the outer bag would not be enough.
  source.Set(BackupKeys::kBackupPassword, std::string("inner secret"));
  VarContainer bag;
  bag.Set(BackupKeys::kBackupPassword, std::string("s3cr(et)"));
  bag.Set(OperationKeys::Size, uint64_t(9));
  bag.Set(OperationKeys::Source, source);

  const std::string stored = ParametersToText(bag);
  EXPECT_EQ(stored, Line("  BackupPassword(s3cr<:et:>)") + Line("  Size(9)") + Line("  Source(") +
                        Line("  BackupPassword(inner secret))"));
  // The stored form keeps the password, and its replaced brackets turn back into the original
  // ones.
  EXPECT_EQ(ParametersFromText(stored).Get(BackupKeys::kBackupPassword), "s3cr(et)");

  const std::string trace = ParametersToTraceText(bag);
  // The replacement word has brackets of its own, so two pairs surround it, and three brackets
  // close the nested one.
  EXPECT_EQ(trace, Line("  BackupPassword((hidden))") + Line("  Size(9)") + Line("  Source(") +
                       Line("  BackupPassword((hidden)))"));
  // Only the start of the password is searched for, because the rest is written differently:
  // "(et)" would appear as "<:et:>" and a search for the whole password would miss it.
  EXPECT_EQ(trace.find("s3cr"), std::string::npos);
  EXPECT_EQ(trace.find("inner"), std::string::npos);
}

TEST(CommandText, DoublesIgnoreTheHostLocale) {
  VarContainer bag;
  bag.Set(OperationKeys::FreeSpaceDivisionRatio, 2.25);
  const std::string inC = ParametersToText(bag);
  const TestSupport::GermanNumbers german;
  // Where the locale cannot be used, the test is skipped with the reason rather than passed
  // without having tested anything.
  if (!german.Active()) GTEST_SKIP() << german.Why();
  std::string inGerman;
  double back = 0;
  {
    const TestSupport::GermanNumbers::Scope scope(german);
    // This proves that the decimal comma is in effect; without it, equal texts below would say
    // nothing about the locale.
    ASSERT_EQ(scope.Printed(1.5), "1,500000") << "the locale does not use a decimal comma";
    inGerman = ParametersToText(bag);
    // Reading is checked under the same locale, where a conversion that follows it would stop at
    // the point and give 2.
    back = ParametersFromText("FreeSpaceDivisionRatio(2.25e+00)").Get(OperationKeys::FreeSpaceDivisionRatio);
  }
  EXPECT_EQ(inC, Line("  FreeSpaceDivisionRatio(2.25e+00)"));
  EXPECT_EQ(inGerman, inC);
  EXPECT_EQ(back, 2.25);
}

TEST(CommandText, AFileSystemKindReachesTheMbrTypeRule) {
  const VarContainer bag = ParametersFromText("\r\n  FSType(NTFS)\r\n  Size(2048)");
  // The kind is read from its name but handed on as a number, which is what the type rule takes.
  const uint32_t fs = bag.Get(FsKeys::FSType);
  EXPECT_EQ(fs, FsTypes::kNtfs);
  EXPECT_EQ(PS::MbrDriver::TypeForFileSystem(bag, fs, 2048, 2048, false, nullptr), 0x07u);
  const VarContainer fat = ParametersFromText("FSType(FAT32)");
  // A second file system gives another type, so the rule does follow the kind that was read and
  // does not return one fixed value.
  EXPECT_EQ(PS::MbrDriver::TypeForFileSystem(fat, fat.Get(FsKeys::FSType), 63, 1u << 22, false, nullptr), 0x0Bu);
}

}  // namespace
