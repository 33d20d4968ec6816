// Deleting a volume, clearing a disk and opening the local computer: one
// command each (none for the open), the object's symbol and the view's
// computer, and only the object's identifier read back.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "component/codecs/clear_disk_codec.h"
#include "component/codecs/delete_volume_codec.h"
#include "component/codecs/open_local_computer_codec.h"
#include "tests/component/codecs/create_delete_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using CodecTesting::MakeId;
using CreateDeleteTesting::CodeOf;
using CreateDeleteTesting::ContextPtr;

// The answer to a wipe of one or more passes.
constexpr uint32_t kNotSupported = 0x950031;
// Covers a record without a computer when encoding, and a command of the wrong class when the open
// is decoded.
constexpr uint32_t kInvalidParameters = 0x950001;
// The context's operation code is not the one the codec works on.
constexpr uint32_t kContextCast = 0x950033;

// An unset wipe and a wipe of 0 passes are different contexts but must make the same command.
// Callers here use both.
boost::shared_ptr<DeleteVolumeContext> DeleteOf(uint8_t volume, Optional<uint32_t> wipe = {}) {
  auto context = boost::make_shared<DeleteVolumeContext>();
  context->VolumeID = MakeId(volume);
  context->WipePassCount = wipe;
  return context;
}

boost::shared_ptr<ClearDiskContext> ClearOf(uint8_t disk, Optional<uint32_t> wipe = {}) {
  auto context = boost::make_shared<ClearDiskContext>();
  context->DiskID = MakeId(disk);
  context->WipePassCount = wipe;
  return context;
}

// A load command as it stands after it ran and loaded `computer`.
class RanLoad : public Zoapi::Commands::LoadLocalComputer {
 public:
  // The load takes no parameters, so the bag is empty and the result is the one thing a decode can
  // read from it.
  explicit RanLoad(Zoapi::Symbol computer) : LoadLocalComputer(Fdisk::NamedVars::VarContainer()) { result_ = computer; }
};

// The delete and clear codecs behave alike, so one table drives both. `codec` is borrowed and must
// outlive the row.
struct TwinRow {
  const char* name;
  const OneToOneCodec* codec;
  ContextPtr context;   // what the host sends
  const char* command;  // the class made
  const char* objectKey;
  ContextPtr decoded;  // what comes back into an empty context
};

std::vector<TwinRow> TwinRows() {
  // Static because the returned rows keep pointers to the codecs after this function has ended.
  static const DeleteVolumeCodec deleteCodec;
  static const ClearDiskCodec clearCodec;
  // Zero passes are accepted but not recorded: DeleteOf(2, 0u) is expected back as DeleteOf(2),
  // with the pass count unset.
  return {
      {"delete", &deleteCodec, DeleteOf(1), "Delete", "VmTagPortionSymbol", DeleteOf(1)},
      {"delete, no passes", &deleteCodec, DeleteOf(2, 0u), "Delete", "VmTagPortionSymbol", DeleteOf(2)},
      {"clear", &clearCodec, ClearOf(3), "Clear", "VmTagDeviceSymbol", ClearOf(3)},
      {"clear, no passes", &clearCodec, ClearOf(4, 0u), "Clear", "VmTagDeviceSymbol", ClearOf(4)},
  };
}

TEST(DeleteAndClearCodecs, ContextToCommandToContext) {
  // The computer has an identifier of its own, 0xC7, so the check on the bag proves that the
  // symbol was taken from the view's record.
  View record = CodecTesting::RecordWithComputer(0xC7);
  ViewPair pair{record, nullptr};
  for (const TwinRow& row : TwinRows()) {
    SCOPED_TRACE(row.name);
    // Runs each row twice, with the context as built and with the one read back from its packet
    // form. Both must make the same command.
    for (const ContextPtr& sent : {row.context, CreateDeleteTesting::ThroughPacket(row.context)}) {
      const CommandList made = row.codec->Encode(pair, *sent);
      ASSERT_EQ(made.size(), 1u);
      ASSERT_TRUE(made.front());
      EXPECT_STREQ(made.front()->GetName(), row.command);
      const auto& bag = made.front()->GetParameters();
      // The exact list of keys matters: it also proves that a wipe of 0 passes leaves no parameter
      // behind.
      EXPECT_EQ(CreateDeleteTesting::Keys(bag), (std::vector<std::string>{"VmTagComputerSymbol", row.objectKey}));
      EXPECT_EQ(bag.Get<Zoapi::Symbol>("VmTagComputerSymbol").GetGuid(), MakeId(0xC7));
      CreateDeleteTesting::ExpectSameThroughText(*made.front());

      const std::unique_ptr<Zoapi::CommandBase> stored = CodecTesting::ThroughText(*made.front());
      // An empty context of the same operation, so whatever is set afterwards was read from the
      // command.
      const ContextPtr decoded = MakeContext(sent->Opcode);
      row.codec->Decode(pair, {stored->Clone()}, *decoded);
      CreateDeleteTesting::ExpectSamePacket(decoded, row.decoded);
    }
  }
}

TEST(DeleteAndClearCodecs, AWipeIsRefusedBeforeAnythingIsMade) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  // A record without a computer shows that the wipe check comes first.
  View bare;
  ViewPair barePair{bare, nullptr};
  // One pass, a middle value and the largest 32-bit number: any count but zero is refused, however
  // large.
  for (uint32_t passes : {1u, 7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(passes);
    EXPECT_EQ(CodeOf([&] { DeleteVolumeCodec().Encode(pair, *DeleteOf(1, passes)); }), kNotSupported);
    EXPECT_EQ(CodeOf([&] { ClearDiskCodec().Encode(pair, *ClearOf(1, passes)); }), kNotSupported);
    // This record alone would give kInvalidParameters, as the next test shows. Getting
    // kNotSupported means the wipe was looked at before the computer.
    EXPECT_EQ(CodeOf([&] { DeleteVolumeCodec().Encode(barePair, *DeleteOf(1, passes)); }), kNotSupported);
  }
}

TEST(DeleteAndClearCodecs, RefusalsOfEncoding) {
  View bare;
  ViewPair barePair{bare, nullptr};
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  EXPECT_EQ(CodeOf([&] { DeleteVolumeCodec().Encode(barePair, *DeleteOf(1)); }), kInvalidParameters);
  EXPECT_EQ(CodeOf([&] { ClearDiskCodec().Encode(barePair, *ClearOf(1)); }), kInvalidParameters);
  // Record and context are each valid here, but the context belongs to the other codec.
  EXPECT_EQ(CodeOf([&] { DeleteVolumeCodec().Encode(pair, *ClearOf(1)); }), kContextCast);
  EXPECT_EQ(CodeOf([&] { ClearDiskCodec().Encode(pair, *DeleteOf(1)); }), kContextCast);
  // The code decides, not the class the record was made as.
  DeleteVolumeContext relabelled;
  // The object is still a DeleteVolumeContext, yet with this code the delete codec must refuse it.
  relabelled.Opcode = OPERATION_CLEAR_DISK;
  EXPECT_EQ(CodeOf([&] { DeleteVolumeCodec().Encode(pair, relabelled); }), kContextCast);
}

TEST(DeleteAndClearCodecs, DecodingLeavesTheContextAloneOnABadParameter) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  Fdisk::NamedVars::VarContainer missing;
  Fdisk::NamedVars::VarContainer wrongType;
  // One bag holds both object keys with the wrong type, so it serves the delete and the clear
  // codec alike.
  wrongType.Set<uint32_t>("VmTagPortionSymbol", 1);
  wrongType.Set<uint32_t>("VmTagDeviceSymbol", 1);
  const struct {
    const Fdisk::NamedVars::VarContainer* bag;
    uint32_t code;
  } cases[] = {{&missing, 0x101C03}, {&wrongType, 0x100802}};
  for (const auto& c : cases) {
    DeleteVolumeContext deleted;
    // A known identifier, set before the decode, that must survive the failure. An empty context
    // could not show whether it had been overwritten.
    deleted.VolumeID = MakeId(9);
    EXPECT_EQ(CodeOf([&] {
                DeleteVolumeCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::Delete>(*c.bag)}, deleted);
              }),
              c.code);
    EXPECT_EQ(deleted.VolumeID, MakeId(9));
    ClearDiskContext cleared;
    cleared.DiskID = MakeId(9);
    EXPECT_EQ(CodeOf([&] {
                ClearDiskCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::Clear>(*c.bag)}, cleared);
              }),
              c.code);
    EXPECT_EQ(cleared.DiskID, MakeId(9));
  }
  // The bag is empty too, which would give 0x101C03. Getting the cast error means the context is
  // checked before the parameters.
  EXPECT_EQ(CodeOf([&] {
              DeleteVolumeContext deleted;
              ClearDiskCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::Clear>(missing)}, deleted);
            }),
            kContextCast);
}

TEST(DeleteAndClearCodecs, OnlyTheFirstCommandIsRead) {
  View record = CodecTesting::RecordWithComputer();
  ViewPair pair{record, nullptr};
  // Volume 1 comes first and volume 2 second. A decode that went through the whole list would end
  // with 2.
  const CommandList commands = {DeleteVolumeCodec().Encode(pair, *DeleteOf(1)).front(),
                                DeleteVolumeCodec().Encode(pair, *DeleteOf(2)).front()};
  DeleteVolumeContext decoded;
  DeleteVolumeCodec().Decode(pair, commands, decoded);
  EXPECT_EQ(decoded.VolumeID, MakeId(1));
}

TEST(OpenLocalComputerCodec, EncodesOneEmptyEntryWhateverTheContext) {
  View bare;
  ViewPair pair{bare, nullptr};
  // Neither the record nor the context matters: the view has no computer, and even a delete
  // context is accepted.
  for (const ContextPtr& context : {MakeContext(OPERATION_OPEN_LOCAL_COMPUTER), ContextPtr(DeleteOf(1))}) {
    CommandList made;
    EXPECT_EQ(CodeOf([&] { made = OpenLocalComputerCodec().Encode(pair, *context); }), 0u);
    // The list holds one null entry and is not empty, so code that walks over the commands must
    // test an entry before using it.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(made.front());
  }
}

TEST(OpenLocalComputerCodec, DecodesTheLoadedComputer) {
  View bare;
  ViewPair pair{bare, nullptr};
  auto opened = boost::make_shared<OpenLocalComputerContext>();
  auto expected = boost::make_shared<OpenLocalComputerContext>();
  expected->ResultComputerID = MakeId(0x42);
  // Decoding writes into the context that came through the packet form, so the result lands in the
  // object a host's request would have produced.
  const ContextPtr sent = CreateDeleteTesting::ThroughPacket(opened);
  OpenLocalComputerCodec().Decode(pair, {boost::make_shared<RanLoad>(Zoapi::Symbol(MakeId(0x42)))}, *sent);
  CreateDeleteTesting::ExpectSamePacket(sent, expected);

  // A load that never ran has nothing to give.
  OpenLocalComputerContext notRun;
  // Set beforehand to show that it is overwritten: an unfinished load gives a zero identifier. The
  // create codec differs here and keeps the old one.
  notRun.ResultComputerID = MakeId(1);
  OpenLocalComputerCodec().Decode(
      pair, {boost::make_shared<Zoapi::Commands::LoadLocalComputer>(Fdisk::NamedVars::VarContainer())}, notRun);
  EXPECT_EQ(notRun.ResultComputerID, Guid());
}

TEST(OpenLocalComputerCodec, RefusalsOfDecoding) {
  View bare;
  ViewPair pair{bare, nullptr};
  DeleteVolumeContext wrongCode;
  // The command is of the right class, so the context's code is what causes the refusal.
  EXPECT_EQ(CodeOf([&] { OpenLocalComputerCodec().Decode(pair, {boost::make_shared<RanLoad>(Zoapi::Symbol())}, wrongCode); }),
            kContextCast);
  // Another command class is refused rather than read as a load.
  OpenLocalComputerContext opened;
  // The context fits this time and the command does not.
  EXPECT_EQ(CodeOf([&] {
              OpenLocalComputerCodec().Decode(
                  pair, {boost::make_shared<Zoapi::Commands::Delete>(Fdisk::NamedVars::VarContainer())}, opened);
            }),
            kInvalidParameters);
}

}  // namespace
