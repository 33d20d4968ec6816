// Converting a disk: the scheme text through the scheme table both ways, the
// optional group and system, and the group the conversion produced found
// among the local computer's groups by symbol and scheme.
#include <gtest/gtest.h>

#include "api/model/scheme_names.h"
#include "component/codecs/convert_disk_codec.h"
#include "engine/core/parameter_keys.h"
#include "tests/component/codecs/convert_copy_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using CodecTesting::MakeId;
using ConvertCopyTesting::CodeOf;
using ConvertCopyTesting::Sym;
using Fdisk::NamedVars::VarContainer;
namespace N = Zoapi::SchemeNames;

ConvertDiskContext Context(const char16_t* scheme, bool withGroup, bool withSystem) {
  ConvertDiskContext context;
  context.DiskID = MakeId(1);
  if (scheme != nullptr) context.PsType = std::u16string(scheme);
  if (withGroup) context.TargetGroupID = MakeId(2);
  if (withSystem) context.OperatingSystemID = MakeId(3);
  return context;
}

struct Row {
  const char16_t* scheme;
  bool group;
  bool system;
  Fdisk::PS::Type type;
  // The command text has no name for the unsupported kind.
  bool hasText = true;
};

const Row kRows[] = {
    {u"PS_GPT", false, false, Fdisk::PS::kGpt},    {u"PS_LDM", true, true, Fdisk::PS::kLdm},
    {u"PS_APPLE", true, false, Fdisk::PS::kApple}, {u"PS_MBR", false, true, Fdisk::PS::kMbr},
    {u"PS_MD", false, false, Fdisk::PS::kMD},      {u"PS_UNSUPPORTED", false, false, Fdisk::PS::kFree, false},
};

TEST(ConvertDiskCodec, EncodesTheSchemeKindAndDecodesItsText) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, ConvertCopyTesting::ViewWithGroups({})};
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.scheme, row.scheme + std::char_traits<char16_t>::length(row.scheme)));
    const ConvertDiskContext sent = Context(row.scheme, row.group, row.system);
    const CommandList made = ConvertDiskCodec().Encode(pair, sent);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_TRUE(made.front());
    const auto& bag = made.front()->GetParameters();
    EXPECT_STREQ(made.front()->GetName(), "Convert");
    EXPECT_EQ(bag.Get(Fdisk::EngineKeys::PSType), row.type);
    EXPECT_EQ(bag.Get(Zoapi::VmTagDeviceSymbol), Sym(1));
    EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), Sym(0xC0));
    EXPECT_TRUE(bag.Get(Fdisk::GptKeys::CreateMsReserved));
    EXPECT_EQ(bag.Has(Zoapi::VmTagGroupSymbol), row.group);
    if (row.group) { EXPECT_EQ(bag.Get(Zoapi::VmTagGroupSymbol), Sym(2)); }
    EXPECT_EQ(bag.Has(Zoapi::VmTagOperatingSystemSymbol), row.system);
    if (row.system) { EXPECT_EQ(bag.Get(Zoapi::VmTagOperatingSystemSymbol), Sym(3)); }
    EXPECT_EQ(bag.Size(), 4u + row.group + row.system);
    if (row.hasText)
      ConvertCopyTesting::ExpectSameThroughText(*made.front());
    else
      EXPECT_EQ(CodeOf([&] { CodecTesting::ThroughText(*made.front()); }), 0x36006Cu);

    // A context that held other values gets every field back, set or not.
    ConvertDiskContext decoded = Context(u"PS_RAW", !row.group, !row.system);
    decoded.DiskID = MakeId(9);
    decoded.ResultGroupID = MakeId(8);
    ConvertDiskCodec().Decode(pair, made, decoded);
    EXPECT_EQ(decoded.DiskID, sent.DiskID);
    EXPECT_TRUE(decoded.PsType.IsInit);
    EXPECT_EQ(decoded.PsType.Value, sent.PsType.Value);
    EXPECT_EQ(decoded.TargetGroupID.IsInit, row.group);
    EXPECT_EQ(decoded.TargetGroupID.Value, sent.TargetGroupID.Value);
    EXPECT_EQ(decoded.OperatingSystemID.IsInit, row.system);
    EXPECT_EQ(decoded.OperatingSystemID.Value, sent.OperatingSystemID.Value);
    // No run, no result: the group stays what it was.
    EXPECT_EQ(decoded.ResultGroupID, MakeId(8));
  }
}

TEST(ConvertDiskCodec, RefusesWhatItCannotEncodeBeforeMakingAnything) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  // Unset, unknown, without the prefix, in another case.
  for (const char16_t* scheme : {static_cast<const char16_t*>(nullptr), u"", u"GPT", u"ps_gpt", u"PS_GPT "}) {
    CommandList made;
    EXPECT_EQ(CodeOf([&] { made = ConvertDiskCodec().Encode(pair, Context(scheme, true, true)); }), 0x950035u);
    EXPECT_TRUE(made.empty());
  }
  // A set flag does not matter either: the text alone is looked up.
  ConvertDiskContext flagOnly = Context(nullptr, false, false);
  flagOnly.PsType.IsInit = true;
  EXPECT_EQ(CodeOf([&] { ConvertDiskCodec().Encode(pair, flagOnly); }), 0x950035u);

  View bare;
  ViewPair noComputer{bare, nullptr};
  EXPECT_EQ(CodeOf([&] { ConvertDiskCodec().Encode(noComputer, Context(u"PS_GPT", false, false)); }), 0x950001u);
  EXPECT_EQ(CodeOf([&] { ConvertDiskCodec().Encode(pair, ClearDiskContext()); }), 0x950033u);
  EXPECT_EQ(CodeOf([&] { ConvertDiskCodec().MakeCommand(pair, ChangeDiskContext()); }), 0x950033u);
}

TEST(ConvertDiskCodec, TheResultGroupIsTheFirstNamedGroupOfTheTargetScheme) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, ConvertCopyTesting::ViewWithGroups(
                            {{Sym(0x10), N::kMbr}, {Sym(0x11), N::kLdm}, {Sym(0x12), N::kLdm}, {Sym(0x13), N::kGpt}})};
  struct Case {
    const char16_t* scheme;
    std::list<Zoapi::Symbol> results;
    Guid expected;
  };
  const Guid kept = MakeId(0x77);
  const Case cases[] = {
      {u"PS_LDM", {Sym(0x12)}, MakeId(0x12)},
      // Several accepted: the computer's order wins, not the results' order.
      {u"PS_LDM", {Sym(0x12), Sym(0x99), Sym(0x11)}, MakeId(0x11)},
      // A named group of another scheme is passed over.
      {u"PS_LDM", {Sym(0x10), Sym(0x12)}, MakeId(0x12)},
      {u"PS_LDM", {Sym(0x10), Sym(0x13)}, kept},
      {u"PS_GPT", {Sym(0x13)}, MakeId(0x13)},
      {u"PS_LDM", {Sym(0x99)}, kept},
      {u"PS_LDM", {}, kept},
  };
  for (const Case& c : cases) {
    const CommandList made = ConvertDiskCodec().Encode(pair, Context(c.scheme, false, false));
    ConvertDiskContext decoded;
    decoded.ResultGroupID = kept;
    ConvertDiskCodec().Decode(pair, {ConvertCopyTesting::RunConvert(*made.front(), c.results)}, decoded);
    EXPECT_EQ(decoded.ResultGroupID, c.expected) << Common::Guid::ToString(c.expected);
  }
  // The parameters of a convert in a command of another class name no result.
  const CommandList made = ConvertDiskCodec().Encode(pair, Context(u"PS_LDM", false, false));
  ConvertDiskContext decoded;
  decoded.ResultGroupID = kept;
  ConvertDiskCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::Delete>(made.front()->GetParameters())},
                            decoded);
  EXPECT_EQ(decoded.PsType.Value, u"PS_LDM");
  EXPECT_EQ(decoded.ResultGroupID, kept);
}

TEST(ConvertDiskCodec, DecodingFailuresKeepWhatWasWrittenBefore) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, ConvertCopyTesting::ViewWithGroups({})};
  const CommandList made = ConvertDiskCodec().Encode(pair, Context(u"PS_GPT", true, true));
  auto without = [&](const std::function<void(Fdisk::NamedVars::VarContainer&)>& edit) {
    return ConvertCopyTesting::Edited<Zoapi::Commands::Convert>(*made.front(), edit);
  };

  ConvertDiskContext decoded;
  EXPECT_EQ(
      CodeOf([&] { ConvertDiskCodec().Decode(pair, without([](VarContainer& b) { b.Erase("PSType"); }), decoded); }),
      0x101C03u);
  EXPECT_EQ(CodeOf([&] {
              ConvertDiskCodec().Decode(pair, without([](VarContainer& b) { b.Erase("VmTagDeviceSymbol"); }), decoded);
            }),
            0x101C03u);
  EXPECT_FALSE(decoded.PsType.IsInit);
  EXPECT_EQ(CodeOf([&] {
              ConvertDiskCodec().Decode(
                  pair, without([](VarContainer& b) { (void)b.Set(Fdisk::NamedVars::VarKey<uint32_t>("PSType"), 8u); }),
                  decoded);
            }),
            0x100802u);

  // A kind outside the table: the disk is written, the scheme is not.
  EXPECT_EQ(CodeOf([&] {
              ConvertDiskCodec().Decode(pair, without([](VarContainer& b) {
                                          (void)b.Set(Fdisk::EngineKeys::PSType, static_cast<Fdisk::PS::Type>(66));
                                        }),
                                        decoded);
            }),
            0x950035u);
  EXPECT_EQ(decoded.DiskID, MakeId(1));
  EXPECT_FALSE(decoded.PsType.IsInit);

  // A view without a local computer: every field but the result is written.
  ConvertDiskContext partial;
  ViewPair noComputer{record, boost::make_shared<Fakes::ComputerListView>()};
  EXPECT_EQ(CodeOf([&] { ConvertDiskCodec().Decode(noComputer, made, partial); }), 0x3600CBu);
  EXPECT_EQ(partial.PsType.Value, u"PS_GPT");
  EXPECT_EQ(partial.TargetGroupID.Value, MakeId(2));
  EXPECT_EQ(partial.OperatingSystemID.Value, MakeId(3));
  // No view at all is refused instead of followed.
  ViewPair noView{record, nullptr};
  EXPECT_EQ(CodeOf([&] { ConvertDiskCodec().Decode(noView, made, partial); }), 0x950001u);
  ClearDiskContext other;
  EXPECT_EQ(CodeOf([&] { ConvertDiskCodec().Decode(pair, made, other); }), 0x950033u);
}

TEST(ConvertDiskCodec, RowsRunFromPacketToCommandAndBack) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, ConvertCopyTesting::ViewWithGroups({{Sym(0x10), N::kMbr}, {Sym(0x11), N::kLdm}})};
  struct PacketRow {
    ConvertDiskContext sent;
    std::list<Zoapi::Symbol> results;
    Guid resultGroup;
  };
  const PacketRow rows[] = {
      {Context(u"PS_LDM", true, true), {Sym(0x11)}, MakeId(0x11)},
      {Context(u"PS_GPT", false, true), {Sym(0x11)}, Guid()},
      {Context(u"PS_APPLE", false, false), {}, Guid()},
  };
  for (const PacketRow& row : rows) {
    auto expected = boost::make_shared<ConvertDiskContext>(row.sent);
    expected->PsType.IsInit = true;
    expected->ResultGroupID = row.resultGroup;
    // What the host set beside the operation never returns.
    auto sent = boost::make_shared<ConvertDiskContext>(row.sent);
    sent->ResultGroupID = MakeId(0x55);
    ConvertCopyTesting::ExpectPacketRow(ConvertDiskCodec(), pair, sent, expected, [&](const Zoapi::CommandBase& c) {
      return boost::shared_ptr<Zoapi::CommandBase>(ConvertCopyTesting::RunConvert(c, row.results));
    });
  }
}

}  // namespace
