// Bringing a disk online or offline: the optional fields travel only when
// set, and what the command lacks comes back unset.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "component/codecs/change_disk_codec.h"
#include "tests/component/codecs/create_delete_codec_testing.h"

namespace {

using namespace DiskManagementEx;
using CodecTesting::MakeId;
using CreateDeleteTesting::CodeOf;
using Fdisk::NamedVars::VarContainer;

boost::shared_ptr<ChangeDiskContext> ChangeOf(uint8_t disk, Optional<Guid> os, Optional<bool> online) {
  auto context = boost::make_shared<ChangeDiskContext>();
  context->DiskID = MakeId(disk);
  context->OperatingSystemID = os;
  context->DiskOnlineStatus = online;
  return context;
}

TEST(ChangeDiskCodec, ContextToCommandToContext) {
  const struct {
    const char* name;
    boost::shared_ptr<ChangeDiskContext> context;
    std::vector<std::string> keys;
  } rows[] = {
      {"nothing optional", ChangeOf(1, {}, {}), {"VmTagDeviceSymbol"}},
      // Offline differs from unset in the command.
      {"offline", ChangeOf(2, {}, false), {"DiskOnlineStatus", "VmTagDeviceSymbol"}},
      {"online for a system", ChangeOf(3, MakeId(0x50), true),
       {"DiskOnlineStatus", "VmTagDeviceSymbol", "VmTagOperatingSystemSymbol"}},
      {"a system only", ChangeOf(4, MakeId(0x51), {}), {"VmTagDeviceSymbol", "VmTagOperatingSystemSymbol"}},
  };
  // The pair is not used: a record without a computer will do.
  View bare;
  ViewPair pair{bare, nullptr};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto sent = CreateDeleteTesting::ThroughPacket(row.context);
    const CommandList made = ChangeDiskCodec().Encode(pair, *sent);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_TRUE(made.front());
    EXPECT_STREQ(made.front()->GetName(), "ChangeDiskOnlineStatus");
    const VarContainer& bag = made.front()->GetParameters();
    EXPECT_EQ(CreateDeleteTesting::Keys(bag), row.keys);
    if (row.context->DiskOnlineStatus.IsInit) {
      EXPECT_EQ(bag.Get<bool>("DiskOnlineStatus"), row.context->DiskOnlineStatus.Value);
    }
    CreateDeleteTesting::ExpectSameThroughText(*made.front());

    // Decoded into a context that had every field set: the unsent ones clear.
    const auto decoded = ChangeOf(9, MakeId(0x99), true);
    ChangeDiskCodec().Decode(pair, {CodecTesting::ThroughText(*made.front())->Clone()}, *decoded);
    CreateDeleteTesting::ExpectSamePacket(decoded, row.context);
  }
}

TEST(ChangeDiskCodec, RefusalsAndWhatTheyLeaveBehind) {
  View bare;
  ViewPair pair{bare, nullptr};
  EXPECT_EQ(CodeOf([&] { ChangeDiskCodec().Encode(pair, DeleteVolumeContext()); }), 0x950033u);
  DeleteVolumeContext other;
  EXPECT_EQ(CodeOf([&] {
              ChangeDiskCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::Delete>(VarContainer())}, other);
            }),
            0x950033u);
  auto stale = ChangeOf(9, MakeId(0x99), true);

  // No disk: nothing is written.
  VarContainer noDisk;
  noDisk.Set<bool>("DiskOnlineStatus", false);
  EXPECT_EQ(CodeOf([&] {
              ChangeDiskCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::ChangeDiskOnlineStatus>(noDisk)},
                                       *stale);
            }),
            0x101C03u);
  CreateDeleteTesting::ExpectSamePacket(stale, ChangeOf(9, MakeId(0x99), true));

  // A system of the wrong type: the disk before it is already written.
  VarContainer badSystem;
  badSystem.Set<Zoapi::Symbol>("VmTagDeviceSymbol", Zoapi::Symbol(MakeId(5)));
  badSystem.Set<uint32_t>("VmTagOperatingSystemSymbol", 1);
  EXPECT_EQ(CodeOf([&] {
              ChangeDiskCodec().Decode(pair, {boost::make_shared<Zoapi::Commands::ChangeDiskOnlineStatus>(badSystem)},
                                       *stale);
            }),
            0x100802u);
  CreateDeleteTesting::ExpectSamePacket(stale, ChangeOf(5, MakeId(0x99), true));
}

}  // namespace
