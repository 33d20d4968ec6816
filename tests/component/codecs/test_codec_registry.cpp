// The registry: each operation code reaches its own codec, for the contexts
// every host version level makes, and a code without a codec is refused
// before anything is made.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>
#include <string>

#include "api/commandbase/command_base.h"
#include "common/error.h"
#include "component/codecs/context_codec.h"
#include "component/contexts/operation_contexts.h"
#include "component/supp/context_factory.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/component/codecs/create_delete_codec_testing.h"
#include "tests/support/error_testing.h"

namespace {

using namespace DiskManagementEx;
using TestSupport::CodeOf;

// What encoding the context a version level makes for a code gives: the
// number of commands, or the code of the error.
std::string Outcome(const ContextCodec& registry, const ViewPair& pair, const Context& context) {
  CommandList made;
  const uint32_t error = CodeOf([&] { made = registry.Encode(pair, context); });
  if (error != 0) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", error);
    return text;
  }
  return std::to_string(made.size()) + (made.size() == 1 && !made.front() ? " empty" : "");
}

// The packets' empty context of the code; a bare one for the codes whose
// contexts only the check and defragment routines read.
boost::shared_ptr<Context> EmptyContext(uint32_t code) {
  boost::shared_ptr<Context> made = MakeContext(static_cast<int32_t>(code));
  if (made) return made;
  made = boost::make_shared<DeleteVolumeContext>();
  made->Opcode = static_cast<OperationCode>(code);
  return made;
}

boost::shared_ptr<Context> ContextFor(const Supp::ContextFactory& factory, uint32_t code, Guid object) {
  boost::shared_ptr<Context> made;
  if (CodeOf([&] { made = factory.CreateForObject(code, object); }) == 0) return made;
  // Codes the version does not offer: the empty context of the code.
  return EmptyContext(code);
}

TEST(CodecRegistry, CodesWithoutACodecAreRefusedForEncodeAndDecode) {
  const ContextCodec registry;
  View record = CodecTesting::RecordWithComputer();
  const ViewPair pair{record, nullptr};
  for (int32_t code : {17, 19, 20}) {
    SCOPED_TRACE(code);
    boost::shared_ptr<Context> context = EmptyContext(code);
    EXPECT_EQ(CodeOf([&] { registry.Encode(pair, *context); }), 0x950034u);
    EXPECT_EQ(CodeOf([&] { registry.Decode(pair, CommandList{}, *context); }), 0x950034u);
    EXPECT_EQ(CodeOf([&] { registry.GetCodec(static_cast<OperationCode>(code)); }), 0x950034u);
  }
  for (int32_t code : {0, 23, -1}) EXPECT_EQ(CodeOf([&] { registry.GetCodec(static_cast<OperationCode>(code)); }), 0x950034u);
}

// The outcome of each code at levels 1, 3, 4 and 5. Without an API view
// the volume codecs fail with their own wrapper code, which shows the code
// reached its own codec; where a level prefills the object (mirror breaks
// and removals from 4, column repair from 5), the command is made.
struct RegistryRow {
  uint32_t code;
  const char* outcome[4];
};

const RegistryRow kRows[] = {
    {1, {"1", "1", "1", "1"}},
    {2, {"0x950003", "0x950003", "0x950003", "0x950003"}},
    {3, {"0x950001", "0x950001", "0x950001", "0x950001"}},
    {4, {"0x950005", "0x950005", "0x950005", "0x950005"}},
    {5, {"0x950035", "0x950035", "0x950035", "0x950035"}},
    {6, {"1", "1", "1", "1"}},
    {7, {"1", "1", "1", "1"}},
    {8, {"1", "1", "1", "1"}},
    {9, {"1", "1", "1", "1"}},
    {10, {"0x950001", "0x950001", "0x950001", "0x950001"}},
    {11, {"0x95003B", "0x95003B", "0x95003B", "0x95003B"}},
    {12, {"0x95003C", "0x95003C", "1", "1"}},
    {13, {"0x95003D", "0x95003D", "1", "1"}},
    {14, {"0x950041", "0x950041", "0x950041", "0x950041"}},
    {15, {"0x950042", "0x950042", "0x950042", "0x950042"}},
    {16, {"1 empty", "1 empty", "1 empty", "1 empty"}},
    {17, {"0x950034", "0x950034", "0x950034", "0x950034"}},
    {18, {"0x950043", "0x950043", "0x950043", "0x950043"}},
    {19, {"0x950034", "0x950034", "0x950034", "0x950034"}},
    {20, {"0x950034", "0x950034", "0x950034", "0x950034"}},
    {21, {"1", "1", "1", "1"}},
    {22, {"0x950001", "0x950001", "0x950001", "1"}},
};

// A made command reads back, through the factory's context for it and the
// registry, into a context of the code that made it.
TEST(CodecRegistry, EveryCodeEncodesThroughItsOwnCodecAtEveryLevel) {
  const ContextCodec registry;
  View record = CodecTesting::RecordWithComputer();
  const ViewPair pair{record, nullptr};
  const uint64_t versions[] = {1, 3, 4, 5};
  for (size_t level = 0; level < 4; ++level) {
    CodecTesting::CallerVersion caller(versions[level]);
    const boost::shared_ptr<Supp::ContextFactory> factory = Supp::ContextFactory::Create(versions[level]);
    for (const RegistryRow& row : kRows) {
      SCOPED_TRACE("version " + std::to_string(versions[level]) + " code " + std::to_string(row.code));
      boost::shared_ptr<Context> context = ContextFor(*factory, row.code, CodecTesting::MakeId(7));
      ASSERT_TRUE(context);
      EXPECT_EQ(Outcome(registry, pair, *context), row.outcome[level]);
      if (std::string(row.outcome[level]) != "1") continue;
      const CommandList made = registry.Encode(pair, *context);
      boost::shared_ptr<Context> back = factory->CreateForCommand(*made.front());
      // Clear commands are read back from level 5 on only.
      if (row.code == 21 && versions[level] < 5) {
        EXPECT_FALSE(back);
        continue;
      }
      ASSERT_TRUE(back);
      EXPECT_EQ(back->Opcode, context->Opcode);
      EXPECT_EQ(CodeOf([&] { registry.Decode(pair, made, *back); }), 0u);
    }
  }
}

// The codec is chosen by the context, not by the commands it is given:
// commands other codecs made, decoded into a context whose fields were all
// set, read the way only the context's own codec reads them.
TEST(CodecRegistry, DecodeChoosesTheCodecByTheContext) {
  const ContextCodec registry;
  View record = CodecTesting::RecordWithComputer();
  const ViewPair pair{record, nullptr};

  DeleteVolumeContext deleted;
  deleted.VolumeID = CodecTesting::MakeId(3);
  ClearDiskContext cleared;
  cleared.DiskID = CodecTesting::MakeId(5);
  ConvertDiskContext converted;
  converted.DiskID = CodecTesting::MakeId(6);
  converted.PsType = std::u16string(u"PS_GPT");
  converted.OperatingSystemID = CodecTesting::MakeId(0x61);
  ChangeDiskContext changed;
  changed.DiskID = CodecTesting::MakeId(8);
  changed.DiskOnlineStatus = false;

  const auto stale = [] {
    auto context = boost::make_shared<ChangeDiskContext>();
    context->DiskID = CodecTesting::MakeId(9);
    context->OperatingSystemID = CodecTesting::MakeId(0x99);
    context->DiskOnlineStatus = true;
    return context;
  };
  const auto changeOf = [](uint8_t disk, Optional<Guid> system, Optional<bool> online) {
    auto context = boost::make_shared<ChangeDiskContext>();
    context->DiskID = CodecTesting::MakeId(disk);
    context->OperatingSystemID = system;
    context->DiskOnlineStatus = online;
    return context;
  };
  const auto clearOf = [](uint8_t disk) {
    auto context = boost::make_shared<ClearDiskContext>();
    context->DiskID = CodecTesting::MakeId(disk);
    return context;
  };

  const struct {
    const char* name;
    const Context& made;
    boost::shared_ptr<Context> into;
    uint32_t code;
    boost::shared_ptr<Context> expected;
  } rows[] = {
      // The change-disk codec takes the disk and clears what the command
      // lacks.
      {"clear-disk command", cleared, stale(), 0, changeOf(5, {}, {})},
      {"convert command naming a system", converted, stale(), 0, changeOf(6, CodecTesting::MakeId(0x61), {})},
      // Its refusal of a command without a disk, which leaves the context
      // as it was.
      {"delete command", deleted, stale(), 0x101C03, stale()},
      // And the other way round: the clear-disk codec reads the disk alone.
      {"change-disk command into a clear context", changed, clearOf(1), 0, clearOf(8)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandList made = registry.Encode(pair, row.made);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_TRUE(made.front());
    EXPECT_EQ(CodeOf([&] { registry.Decode(pair, made, *row.into); }), row.code);
    CreateDeleteTesting::ExpectSamePacket(row.into, row.expected);
  }
}

}  // namespace
