// Migrating disks between dynamic groups and setting a system's primary
// dynamic group: which group travels under which "VmTagGroupSymbol", what an
// unset group becomes, and what decoding reads or clears.
#include <gtest/gtest.h>

#include "component/codecs/configure_operating_system_codec.h"
#include "component/codecs/migrate_disks_codec.h"
#include "engine/core/parameter_keys.h"
#include "tests/component/codecs/convert_copy_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using CodecTesting::MakeId;
using ConvertCopyTesting::CodeOf;
using ConvertCopyTesting::Sym;
using Fdisk::NamedVars::VarContainer;

// The source is always group 1 and the target, when set, group 2, so a mix-up of the two shows in
// every check below.
MigrateDisksContext Migrate(bool withTarget) {
  MigrateDisksContext context;
  context.SourceGroupID = MakeId(1);
  if (withTarget) context.TargetGroupID = MakeId(2);
  return context;
}

TEST(MigrateDiskCodec, TheSourceGroupTravelsInsideSourceAndTheTargetOutside) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  for (const bool withTarget : {true, false}) {
    SCOPED_TRACE(withTarget);
    const CommandList made = MigrateDiskCodec().Encode(pair, Migrate(withTarget));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_STREQ(made.front()->GetName(), "MigrateDisks");
    const VarContainer& bag = made.front()->GetParameters();
    // The computer, the target group and the nested Source bag, and nothing else.
    EXPECT_EQ(bag.Size(), 3u);
    EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), Sym(0xC0));
    // An unset target is the all-zero symbol, not a missing one.
    EXPECT_EQ(bag.Get(Zoapi::VmTagGroupSymbol), withTarget ? Sym(2) : Zoapi::Symbol::Null);
    // Source is a bag inside the bag. Both levels use the same group key, so the level alone tells
    // the source group from the target.
    const VarContainer source = bag.Get(Fdisk::OperationKeys::Source);
    EXPECT_EQ(source.Size(), 1u);
    EXPECT_EQ(source.Get(Zoapi::VmTagGroupSymbol), Sym(1));
    ConvertCopyTesting::ExpectSameThroughText(*made.front());

    MigrateDisksContext decoded;
    // These two are set before the decode to show that it neither overwrites nor clears them.
    decoded.SourceDisks = std::vector<Guid>{MakeId(7)};
    decoded.ResultGroupID = MakeId(8);
    MigrateDiskCodec().Decode(pair, made, decoded);
    EXPECT_EQ(decoded.SourceGroupID, MakeId(1));
    // The trip is not exact for an unset target: it leaves as the zero symbol and comes back as a
    // set field holding a zero identifier. Code that tests IsInit afterwards cannot tell that it
    // was never given.
    EXPECT_TRUE(decoded.TargetGroupID.IsInit);
    EXPECT_EQ(decoded.TargetGroupID.Value, withTarget ? MakeId(2) : Guid());
    // Neither travels.
    EXPECT_EQ(decoded.SourceDisks.Value, std::vector<Guid>{MakeId(7)});
    EXPECT_EQ(decoded.ResultGroupID, MakeId(8));
  }
}

TEST(MigrateDiskCodec, SwappedGroupsDecodeSwapped) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  // Built by hand with the numbers the other way round, 2 inside and 1 outside, so the decode must
  // go by where a group stands and not by its value. There is no computer in this bag, and
  // decoding does not ask for one.
  VarContainer source;
  (void)source.Set(Zoapi::VmTagGroupSymbol, Sym(2));
  VarContainer bag;
  (void)bag.Set(Zoapi::VmTagGroupSymbol, Sym(1));
  (void)bag.Set(Fdisk::OperationKeys::Source, source);
  MigrateDisksContext decoded;
  MigrateDiskCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::MigrateDisks>(bag)}, decoded);
  EXPECT_EQ(decoded.SourceGroupID, MakeId(2));
  EXPECT_EQ(decoded.TargetGroupID.Value, MakeId(1));
}

TEST(MigrateDiskCodec, DecodingStopsAtTheFirstMissingOrMistypedParameter) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  const CommandList made = MigrateDiskCodec().Encode(pair, Migrate(true));
  // Makes a new command from the good one with a single edit applied, so the cases do not affect
  // each other.
  auto edited = [&](const std::function<void(VarContainer&)>& edit) {
    return ConvertCopyTesting::Edited<Zoapi::Commands::MigrateDisks>(*made.front(), edit);
  };
  struct Case {
    const char* what;
    std::function<void(VarContainer&)> edit;
    uint32_t code;
    // Decoding writes the source group before it reads the target, so a failure at the target
    // leaves a half-filled context with the source already replaced.
    bool sourceWritten;
  };
  // A missing parameter gives 0x100803 and one of the wrong type 0x100802, at either level. An
  // empty Source counts as a missing group, not as a missing Source.
  const Case cases[] = {
      {"no Source", [](VarContainer& b) { b.Erase("Source"); }, 0x100803u, false},
      {"Source not a bag", [](VarContainer& b) { (void)b.Set(Fdisk::NamedVars::VarKey<bool>("Source"), true); },
       0x100802u, false},
      {"no source group", [](VarContainer& b) { (void)b.Set(Fdisk::OperationKeys::Source, VarContainer()); }, 0x100803u,
       false},
      {"no target group", [](VarContainer& b) { b.Erase("VmTagGroupSymbol"); }, 0x100803u, true},
      {"target not a symbol",
       [](VarContainer& b) { (void)b.Set(Fdisk::NamedVars::VarKey<uint32_t>("VmTagGroupSymbol"), 2u); }, 0x100802u,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MigrateDisksContext decoded;
    // 9 is neither group of the command, so it tells an untouched field from a written one.
    decoded.SourceGroupID = MakeId(9);
    EXPECT_EQ(CodeOf([&] { MigrateDiskCodec().Decode(pair, edited(c.edit), decoded); }), c.code);
    // After a failure at Source the field still holds 9; after a failure at the target it holds 1
    // from the command.
    EXPECT_EQ(decoded.SourceGroupID, c.sourceWritten ? MakeId(1) : MakeId(9));
    // The target is read last, so no failing case may leave it set.
    EXPECT_FALSE(decoded.TargetGroupID.IsInit);
  }
}

// The identifiers 3 and 4 differ from each other and from the 9 that the decode test sets
// beforehand.
ConfigureOperatingSystemContext Configure(bool withGroup) {
  ConfigureOperatingSystemContext context;
  context.OperatingSystemID = MakeId(3);
  if (withGroup) context.PrimaryDynamicGroupID = MakeId(4);
  return context;
}

TEST(ConfigureOperatingSystemCodec, TheGroupTravelsOnlyWhenSet) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  for (const bool withGroup : {true, false}) {
    SCOPED_TRACE(withGroup);
    const CommandList made = ConfigureOperatingSystemCodec().Encode(pair, Configure(withGroup));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_STREQ(made.front()->GetName(), "ChangePrimaryDynamicGroup");
    const VarContainer& bag = made.front()->GetParameters();
    // Computer and system make two parameters, and the group is the third when it is set.
    EXPECT_EQ(bag.Size(), withGroup ? 3u : 2u);
    EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), Sym(0xC0));
    EXPECT_EQ(bag.Get(Zoapi::VmTagOperatingSystemSymbol), Sym(3));
    // An unset group leaves the key out. The migrate codec instead sends a zero symbol for an
    // unset target, so the two must not share that step.
    EXPECT_EQ(bag.Has(Zoapi::VmTagGroupSymbol), withGroup);
    if (withGroup) { EXPECT_EQ(bag.Get(Zoapi::VmTagGroupSymbol), Sym(4)); }
    ConvertCopyTesting::ExpectSameThroughText(*made.front());

    // A group set before is cleared by a command without one.
    ConfigureOperatingSystemContext decoded;
    // Without an old value the clearing could not be seen.
    decoded.PrimaryDynamicGroupID = MakeId(9);
    ConfigureOperatingSystemCodec().Decode(pair, made, decoded);
    EXPECT_EQ(decoded.OperatingSystemID, MakeId(3));
    EXPECT_EQ(decoded.PrimaryDynamicGroupID.IsInit, withGroup);
    // Clearing resets the value as well as the flag, so no trace of 9 remains.
    EXPECT_EQ(decoded.PrimaryDynamicGroupID.Value, withGroup ? MakeId(4) : Guid());
  }
}

TEST(ConfigureOperatingSystemCodec, DecodingNeedsTheSystemAndSymbols) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  // Returns the error code, or 0 on success, and leaves in `into` whatever the decode wrote before
  // it failed.
  auto decode = [&](const VarContainer& bag, ConfigureOperatingSystemContext& into) {
    return CodeOf([&] {
      ConfigureOperatingSystemCodec().Decode(
          pair, {boost::make_shared<Zoapi::Commands::ChangePrimaryDynamicGroup>(bag)}, into);
    });
  };
  // Shared by the three decodes below, and so is the bag, which is repaired step by step so that
  // each decode gets further than the one before.
  ConfigureOperatingSystemContext decoded;
  EXPECT_EQ(decode(VarContainer(), decoded), 0x100803u);
  VarContainer bag;
  (void)bag.Set(Fdisk::NamedVars::VarKey<uint32_t>("VmTagOperatingSystemSymbol"), 3u);
  // The system's key is present but holds a number, so the code changes from missing to wrong
  // type.
  EXPECT_EQ(decode(bag, decoded), 0x100802u);
  (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Sym(3));
  (void)bag.Set(Fdisk::NamedVars::VarKey<bool>("VmTagGroupSymbol"), true);
  // The system is now a proper symbol, so the same code comes from the group this time.
  EXPECT_EQ(decode(bag, decoded), 0x100802u);
  // As with migrating, the first field is written before the second is read, and it keeps its new
  // value when the second fails.
  EXPECT_EQ(decoded.OperatingSystemID, MakeId(3));
}

TEST(DynamicGroupCodecs, WrongContextsAndRecordsWithoutComputerAreRefused) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  View bare;
  ViewPair noComputer{bare, nullptr};
  // Both commands are valid, so the refused decodes below can be blamed on the context alone.
  const CommandList migrate = MigrateDiskCodec().Encode(pair, Migrate(true));
  const CommandList configure = ConfigureOperatingSystemCodec().Encode(pair, Configure(true));
  MigrateDisksContext migrateContext;
  ConfigureOperatingSystemContext configureContext;
  // Each codec is given the other's context, in both directions. Encoding and decoding make the
  // same check and give the same code.
  EXPECT_EQ(CodeOf([&] { MigrateDiskCodec().Encode(pair, configureContext); }), 0x950033u);
  EXPECT_EQ(CodeOf([&] { MigrateDiskCodec().Decode(pair, migrate, configureContext); }), 0x950033u);
  EXPECT_EQ(CodeOf([&] { ConfigureOperatingSystemCodec().Encode(pair, migrateContext); }), 0x950033u);
  EXPECT_EQ(CodeOf([&] { ConfigureOperatingSystemCodec().Decode(pair, configure, migrateContext); }), 0x950033u);
  // The contexts match their codecs here, which leaves the missing computer as the cause.
  EXPECT_EQ(CodeOf([&] { MigrateDiskCodec().Encode(noComputer, Migrate(true)); }), 0x950001u);
  EXPECT_EQ(CodeOf([&] { ConfigureOperatingSystemCodec().Encode(noComputer, Configure(true)); }), 0x950001u);
}

TEST(DynamicGroupCodecs, RowsRunFromPacketToCommandAndBack) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set);
    auto sent = boost::make_shared<MigrateDisksContext>(Migrate(set));
    // Set so that the row can prove they are dropped: the expected context has neither, although
    // the packet carries both.
    sent->SourceDisks = std::vector<Guid>{MakeId(5), MakeId(6)};
    sent->ResultGroupID = MakeId(7);
    // The target comes back set, zero when it was unset; the disks and the
    // result group do not travel.
    auto migrated = boost::make_shared<MigrateDisksContext>(Migrate(true));
    // Assigning to Value leaves IsInit as Migrate(true) set it, which gives the set-but-zero
    // target a decode returns.
    if (!set) migrated->TargetGroupID.Value = Guid();
    ConvertCopyTesting::ExpectPacketRow(MigrateDiskCodec(), pair, sent, migrated);

    auto configure = boost::make_shared<ConfigureOperatingSystemContext>(Configure(set));
    // The same context is both sent and expected, since each field set here travels. An unset
    // group comes back unset.
    ConvertCopyTesting::ExpectPacketRow(ConfigureOperatingSystemCodec(), pair, configure, configure);
  }
}

}  // namespace
