// The one-command pattern: Encode gives exactly one entry, Decode reads the
// first command only, and a view record needs its computer for a symbol.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/error.h"
#include "component/codecs/context_codec.h"
#include "tests/component/codecs/codec_testing.h"

namespace {

using namespace DiskManagementEx;

// Writes the command's "DiskSectorSize" bag entry into the context's volume id bytes
// so a test can tell which command was read.
class LabelProbeCodec : public OneToOneCodec {
 public:
  // When set, MakeCommand returns a null pointer in place of a command.
  bool makeNothing = false;
  // The cast is unchecked, so the context passed in has to be a DeleteVolumeContext. Only data1 of
  // the volume id is written.
  void DecodeCommand(const ViewPair&, const Zoapi::CommandBase& command, Context& context) const override {
    auto& deleted = static_cast<DeleteVolumeContext&>(context);
    deleted.VolumeID.data1 = command.GetParameters().Get<uint32_t>("DiskSectorSize");
  }
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair&, const Context&) const override {
    if (makeNothing) return {};
    Fdisk::NamedVars::VarContainer bag;
    bag.Set<uint32_t>("DiskSectorSize", 7);
    return boost::make_shared<Zoapi::Commands::Delete>(bag);
  }
};

boost::shared_ptr<Zoapi::CommandBase> LabelledCommand(uint32_t label) {
  Fdisk::NamedVars::VarContainer bag;
  bag.Set<uint32_t>("DiskSectorSize", label);
  return boost::make_shared<Zoapi::Commands::Delete>(bag);
}

TEST(OneToOneCodec, EncodeGivesOneEntryEvenWhenNothingIsMade) {
  View record;
  ViewPair pair{record, nullptr};
  DeleteVolumeContext context;
  LabelProbeCodec codec;
  EXPECT_EQ(codec.Encode(pair, context).size(), 1u);
  codec.makeNothing = true;
  CommandList made = codec.Encode(pair, context);
  // The list holds one null pointer and is not empty, so its size alone does not prove that a
  // command was made; front() below needs that entry.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(made.front());
}

TEST(OneToOneCodec, DecodeReadsTheFirstCommandOnly) {
  View record;
  ViewPair pair{record, nullptr};
  DeleteVolumeContext context;
  // Two different values, 3 and 9, show which command was read; a decode that went through the
  // list would end with 9.
  LabelProbeCodec().Decode(pair, {LabelledCommand(3), LabelledCommand(9)}, context);
  EXPECT_EQ(context.VolumeID.data1, 3u);
}

TEST(OneToOneCodec, NothingToDecodeIsInvalidParameters) {
  View record;
  ViewPair pair{record, nullptr};
  DeleteVolumeContext context;
  // An empty list and a list whose first entry is null get the same error. Decode has to check
  // both before it calls DecodeCommand, which uses the command by reference.
  for (const CommandList& commands : {CommandList{}, CommandList{nullptr}}) {
    try {
      LabelProbeCodec().Decode(pair, commands, context);
      ADD_FAILURE() << "decoded nothing";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x950001u);
    }
  }
}

TEST(OneToOneCodec, ComputerSymbolIsTheTargetComputersIdentifier) {
  View record;
  ViewPair pair{record, nullptr};
  try {
    ComputerSymbol(pair, 0);
    ADD_FAILURE() << "a record without a computer gave a symbol";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x950001u);
  }
  // The pair was built before the computer existed and still sees it, as it refers to the record
  // and does not copy it.
  record.Target = boost::make_shared<Computer>();
  record.Target->ID.data1 = 0x11223344;
  // Values in the first field and the last byte let a cut or shifted id show up in the comparison.
  record.Target->ID.data4[7] = 0x55;
  Zoapi::Symbol symbol = ComputerSymbol(pair, 0);
  EXPECT_EQ(static_cast<const Common::Guid&>(symbol), record.Target->ID);
}

TEST(OneToOneCodec, AnEncodedCommandReadsBackFromItsText) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  boost::shared_ptr<Zoapi::CommandBase> made = LabelProbeCodec().Encode(pair, DeleteVolumeContext()).front();
  std::unique_ptr<Zoapi::CommandBase> back = CodecTesting::ThroughText(*made);
  ASSERT_TRUE(back);
  EXPECT_STREQ(back->GetName(), made->GetName());
  // The value is read as uint32_t, so the number and its type both have to survive the text.
  EXPECT_EQ(back->GetParameters().Get<uint32_t>("DiskSectorSize"), 7u);
}

}  // namespace
