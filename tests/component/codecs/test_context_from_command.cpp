// A stored command becomes the context of the caller's version that stands
// for it, or nothing when that version has no context for it.
#include <gtest/gtest.h>

#include "api/commands/commands.h"
#include "common/error.h"
#include "component/codecs/context_codec.h"
#include "component/codecs/context_from_command.h"
#include "component/contexts/operation_contexts.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/support/error_testing.h"

namespace {

using namespace DiskManagementEx;
using TestSupport::CodeOf;

TEST(ContextFromCommand, AStoredCommandReadsBackIntoTheContextOfItsOperation) {
  View record = CodecTesting::RecordWithComputer();
  const ViewPair pair{record, nullptr};
  DeleteVolumeContext deleted;
  deleted.VolumeID = CodecTesting::MakeId(4);
  const CommandList made = ContextCodec().Encode(pair, deleted);
  ASSERT_EQ(made.size(), 1u);

  CodecTesting::CallerVersion caller(1);
  boost::shared_ptr<Context> back = MakeContextFromCommand(pair, made.front());
  ASSERT_TRUE(back);
  EXPECT_EQ(ContextCast<DeleteVolumeContext>(*back).VolumeID, deleted.VolumeID);
}

TEST(ContextFromCommand, ACommandTheVersionHasNoContextForGivesNothing) {
  View record = CodecTesting::RecordWithComputer();
  const ViewPair pair{record, nullptr};
  ClearDiskContext cleared;
  cleared.DiskID = CodecTesting::MakeId(5);
  const CommandList made = ContextCodec().Encode(pair, cleared);
  ASSERT_EQ(made.size(), 1u);
  {
    CodecTesting::CallerVersion caller(4);
    EXPECT_FALSE(MakeContextFromCommand(pair, made.front()));
  }
  CodecTesting::CallerVersion caller(5);
  boost::shared_ptr<Context> back = MakeContextFromCommand(pair, made.front());
  ASSERT_TRUE(back);
  EXPECT_EQ(ContextCast<ClearDiskContext>(*back).DiskID, cleared.DiskID);
}

TEST(ContextFromCommand, AThreadWithoutAHostRequestIsInvalidParameters) {
  View record = CodecTesting::RecordWithComputer();
  const ViewPair pair{record, nullptr};
  DeleteVolumeContext deleted;
  const CommandList made = ContextCodec().Encode(pair, deleted);
  EXPECT_EQ(CodeOf([&] { MakeContextFromCommand(pair, made.front()); }), 0x950001u);
}

}  // namespace
