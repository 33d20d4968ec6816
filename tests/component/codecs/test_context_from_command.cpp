// A stored command becomes the context of the caller's version that stands
// for it, or nothing when that version has no context for it.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/error.h"
#include "component/codecs/context_codec.h"
#include "component/codecs/context_from_command.h"
#include "component/contexts/operation_contexts.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/component/codecs/create_delete_codec_testing.h"
#include "tests/support/error_testing.h"

namespace {

using namespace DiskManagementEx;
using TestSupport::CodeOf;

// A stored command reads back into the context of its operation, through
// its codec, at the versions that have one; below them it gives nothing.
TEST(ContextFromCommand, AStoredCommandReadsBackIntoTheContextOfItsVersion) {
  View record = CodecTesting::RecordWithComputer();
  const ViewPair pair{record, nullptr};

  auto deleted = boost::make_shared<DeleteVolumeContext>();
  deleted->VolumeID = CodecTesting::MakeId(4);
  auto cleared = boost::make_shared<ClearDiskContext>();
  cleared->DiskID = CodecTesting::MakeId(5);
  auto changed = boost::make_shared<ChangeDiskContext>();
  changed->DiskID = CodecTesting::MakeId(6);
  changed->OperatingSystemID = CodecTesting::MakeId(0x60);
  changed->DiskOnlineStatus = false;

  const struct {
    const char* name;
    boost::shared_ptr<Context> context;
    uint64_t version;
    bool readBack;
  } rows[] = {
      {"delete at 1", deleted, 1, true},
      {"delete at 5", deleted, 5, true},
      {"change disk at 1", changed, 1, true},
      {"change disk at 4", changed, 4, true},
      // Clearing a disk is known to hosts from version 5 on.
      {"clear at 4", cleared, 4, false},
      {"clear at 5", cleared, 5, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CommandList made = ContextCodec().Encode(pair, *row.context);
    ASSERT_EQ(made.size(), 1u);
    CodecTesting::CallerVersion caller(row.version);
    const boost::shared_ptr<Context> back = MakeContextFromCommand(pair, made.front());
    ASSERT_EQ(static_cast<bool>(back), row.readBack);
    if (back) CreateDeleteTesting::ExpectSamePacket(back, row.context);
  }
}

TEST(ContextFromCommand, AThreadWithoutAHostRequestIsInvalidParameters) {
  View record = CodecTesting::RecordWithComputer();
  const ViewPair pair{record, nullptr};
  DeleteVolumeContext deleted;
  const CommandList made = ContextCodec().Encode(pair, deleted);
  EXPECT_EQ(CodeOf([&] { MakeContextFromCommand(pair, made.front()); }), 0x950001u);
}

}  // namespace
