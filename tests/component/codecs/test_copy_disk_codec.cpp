// Copying a disk: source and destination under one key inside and outside
// "Source", the proportional flag, and the lossy trip of the signature mode;
// a copied signature asks for the source as it is.
#include <gtest/gtest.h>

#include "component/codecs/copy_disk_codec.h"
#include "engine/core/parameter_keys.h"
#include "tests/component/codecs/convert_copy_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using CodecTesting::MakeId;
using ConvertCopyTesting::CodeOf;
using ConvertCopyTesting::Sym;
using Fdisk::NamedVars::VarContainer;

CopyDiskContext Copy(bool proportional, const Optional<NtSignatureMode>& mode) {
  CopyDiskContext context;
  context.SourceDiskID = MakeId(1);
  context.DestinationDiskID = MakeId(2);
  context.ProportionalCopy = proportional;
  context.NTSignatureMode = mode;
  return context;
}

struct Row {
  Optional<NtSignatureMode> mode;
  Fdisk::FixHDDSignature::ID sent;
  NtSignatureMode decoded;
  bool asIs;  // "ForceExactlyCopy" set
};

const Row kRows[] = {
    {Optional<NtSignatureMode>(), Fdisk::FixHDDSignature::kLeave, NT_SIGNATURE_LITE, false},
    {NT_SIGNATURE_NEW, Fdisk::FixHDDSignature::kLeave, NT_SIGNATURE_LITE, false},
    {NT_SIGNATURE_LITE, Fdisk::FixHDDSignature::kLeave, NT_SIGNATURE_LITE, false},
    {NT_SIGNATURE_COPY, Fdisk::FixHDDSignature::kCopy, NT_SIGNATURE_COPY, true},
};

TEST(CopyDiskCodec, OnlyACopiedSignatureSurvivesTheTrip) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  for (const Row& row : kRows) {
    for (const bool proportional : {true, false}) {
      SCOPED_TRACE(std::to_string(row.mode.IsInit) + " " + std::to_string(row.mode.Value) + " " +
                   std::to_string(proportional));
      const CommandList made = CopyDiskCodec().Encode(pair, Copy(proportional, row.mode));
      ASSERT_EQ(made.size(), 1u);
      EXPECT_STREQ(made.front()->GetName(), "CopyDisk");
      const VarContainer& bag = made.front()->GetParameters();
      EXPECT_EQ(bag.Size(), row.asIs ? 6u : 5u);
      EXPECT_EQ(bag.Has(Fdisk::OperationKeys::ForceExactlyCopy), row.asIs);
      if (row.asIs) EXPECT_TRUE(bag.Get(Fdisk::OperationKeys::ForceExactlyCopy));
      EXPECT_EQ(bag.Get(Zoapi::VmTagDeviceSymbol), Sym(2));
      EXPECT_EQ(bag.Get(Zoapi::VmTagComputerSymbol), Sym(0xC0));
      EXPECT_EQ(bag.Get(Fdisk::OperationKeys::FixHDDSignature), row.sent);
      EXPECT_EQ(bag.Get(Fdisk::OperationKeys::ProportionalCopy), proportional);
      const VarContainer source = bag.Get(Fdisk::OperationKeys::Source);
      EXPECT_EQ(source.Size(), 2u);
      EXPECT_EQ(source.Get(Zoapi::VmTagDeviceSymbol), Sym(1));
      EXPECT_EQ(source.Get(Zoapi::VmTagComputerSymbol), Sym(0xC0));
      ConvertCopyTesting::ExpectSameThroughText(*made.front());

      CopyDiskContext decoded;
      decoded.ProportionalCopy = !proportional;
      CopyDiskCodec().Decode(pair, made, decoded);
      EXPECT_EQ(decoded.SourceDiskID, MakeId(1));
      EXPECT_EQ(decoded.DestinationDiskID, MakeId(2));
      EXPECT_EQ(decoded.ProportionalCopy, proportional);
      EXPECT_TRUE(decoded.NTSignatureMode.IsInit);
      EXPECT_EQ(decoded.NTSignatureMode.Value, row.decoded);
    }
  }
}

TEST(CopyDiskCodec, DecodingReadsWhatIsThereUpToTheFirstFault) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  const CommandList made = CopyDiskCodec().Encode(pair, Copy(true, NT_SIGNATURE_COPY));
  auto edited = [&](const std::function<void(VarContainer&)>& edit) {
    return ConvertCopyTesting::Edited<Zoapi::Commands::CopyDisk>(*made.front(), edit);
  };

  // No flag reads as false; any signature value but "copy" reads as light.
  CopyDiskContext decoded;
  decoded.ProportionalCopy = true;
  CopyDiskCodec().Decode(pair, edited([](VarContainer& b) {
                           b.Erase("ProportionalCopy");
                           (void)b.Set(Fdisk::OperationKeys::FixHDDSignature,
                                       static_cast<Fdisk::FixHDDSignature::ID>(7));
                         }),
                         decoded);
  EXPECT_FALSE(decoded.ProportionalCopy);
  EXPECT_EQ(decoded.NTSignatureMode.Value, NT_SIGNATURE_LITE);

  struct Case {
    const char* what;
    std::function<void(VarContainer&)> edit;
    uint32_t code;
    // How far decoding got: source, destination, flag.
    int written;
  };
  const Case cases[] = {
      {"no Source", [](VarContainer& b) { b.Erase("Source"); }, 0x100803u, 0},
      {"Source not a bag", [](VarContainer& b) { (void)b.Set(Fdisk::NamedVars::VarKey<bool>("Source"), true); },
       0x100802u, 0},
      {"no source disk", [](VarContainer& b) { (void)b.Set(Fdisk::OperationKeys::Source, VarContainer()); }, 0x101C03u,
       0},
      {"no destination disk", [](VarContainer& b) { b.Erase("VmTagDeviceSymbol"); }, 0x101C03u, 1},
      {"destination not a symbol",
       [](VarContainer& b) { (void)b.Set(Fdisk::NamedVars::VarKey<uint32_t>("VmTagDeviceSymbol"), 2u); }, 0x100802u, 1},
      {"flag an integer",
       [](VarContainer& b) { (void)b.Set(Fdisk::NamedVars::VarKey<uint32_t>("ProportionalCopy"), 1u); }, 0x100802u, 2},
      {"no signature", [](VarContainer& b) { b.Erase("FixHDDSignature"); }, 0x100803u, 3},
      {"signature an integer",
       [](VarContainer& b) { (void)b.Set(Fdisk::NamedVars::VarKey<int32_t>("FixHDDSignature"), 1); }, 0x100802u, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CopyDiskContext partial;
    EXPECT_EQ(CodeOf([&] { CopyDiskCodec().Decode(pair, edited(c.edit), partial); }), c.code);
    EXPECT_EQ(partial.SourceDiskID, c.written >= 1 ? MakeId(1) : Guid());
    EXPECT_EQ(partial.DestinationDiskID, c.written >= 2 ? MakeId(2) : Guid());
    EXPECT_EQ(partial.ProportionalCopy, c.written >= 3);
    EXPECT_FALSE(partial.NTSignatureMode.IsInit);
  }
}

TEST(CopyDiskCodec, WrongContextsAndRecordsWithoutComputerAreRefused) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  View bare;
  ViewPair noComputer{bare, nullptr};
  const CommandList made = CopyDiskCodec().Encode(pair, Copy(false, NT_SIGNATURE_LITE));
  MigrateDisksContext other;
  EXPECT_EQ(CodeOf([&] { CopyDiskCodec().Encode(pair, other); }), 0x950033u);
  EXPECT_EQ(CodeOf([&] { CopyDiskCodec().Decode(pair, made, other); }), 0x950033u);
  EXPECT_EQ(CodeOf([&] { CopyDiskCodec().Encode(noComputer, Copy(false, NT_SIGNATURE_LITE)); }), 0x950001u);
}

TEST(CopyDiskCodec, RowsRunFromPacketToCommandAndBack) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  for (const Row& row : kRows) {
    auto sent = boost::make_shared<CopyDiskContext>(Copy(true, row.mode));
    auto expected = boost::make_shared<CopyDiskContext>(Copy(true, row.decoded));
    ConvertCopyTesting::ExpectPacketRow(CopyDiskCodec(), pair, sent, expected);
  }
}

}  // namespace
