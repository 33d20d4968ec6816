#pragma once
// What the delete, clear, open-local-computer, change-disk and create codec
// tests share: contexts through the host packets, a command compared with
// its text read back, and a Common::Error's code from a call.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "api/serialization/command_serializer.h"
#include "component/packets/contexts.h"
#include "component/packets/disk_layout.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/component/packets/packet_testing.h"
#include "tests/support/error_testing.h"

namespace CreateDeleteTesting {

using ContextPtr = boost::shared_ptr<DiskManagementEx::Context>;

inline PacketTesting::Bytes ContextPacket(const ContextPtr& context) {
  return PacketTesting::Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, context); });
}

// The context as the host sends it: written by the packet saver and read
// back by the loader.
inline ContextPtr ThroughPacket(const ContextPtr& context) {
  ContextPtr loaded;
  EXPECT_EQ(PacketTesting::Read(ContextPacket(context), 0,
                                [&](Serialization::Deserializer& d) { Serialization::LoadContext(d, loaded); }),
            0u);
  EXPECT_TRUE(loaded);
  return loaded;
}

// The decoded context's packet has the expected one's elements and text.
inline void ExpectSamePacket(const ContextPtr& decoded, const ContextPtr& expected) {
  const PacketTesting::Bytes got = ContextPacket(decoded);
  const PacketTesting::Bytes want = ContextPacket(expected);
  EXPECT_EQ(PacketTesting::ElementPaths(got), PacketTesting::ElementPaths(want));
  EXPECT_EQ(PacketTesting::Text(got), PacketTesting::Text(want));
}

// The command read back from its text has the same name and text.
inline void ExpectSameThroughText(const Zoapi::CommandBase& command) {
  namespace Text = Zoapi::Serialization::Detail::CommandSerializer;
  const std::unique_ptr<Zoapi::CommandBase> back = CodecTesting::ThroughText(command);
  ASSERT_TRUE(back);
  EXPECT_STREQ(back->GetName(), command.GetName());
  EXPECT_EQ(Text::ToText(*back), Text::ToText(command));
}

// The names of a bag's variables, in bag order.
inline std::vector<std::string> Keys(const Fdisk::NamedVars::VarContainer& bag) {
  std::vector<std::string> names;
  for (const auto& entry : bag) names.push_back(entry.first);
  return names;
}

constexpr uint64_t kMiB = 1 << 20;

inline boost::shared_ptr<DiskManagementEx::Disk> DiskOf(uint8_t id, uint8_t group, uint64_t sectorSize) {
  auto disk = boost::make_shared<DiskManagementEx::Disk>();
  disk->ID = CodecTesting::MakeId(id);
  disk->GroupID = CodecTesting::MakeId(group);
  disk->SectorSize = sectorSize;
  return disk;
}

// A space whose one extent lies on `disk`; a volume when `used`.
inline boost::shared_ptr<DiskManagementEx::Space> SpaceOf(uint8_t id, uint8_t group, uint8_t disk, uint64_t start,
                                                          uint64_t size, bool used = false) {
  auto space = boost::make_shared<DiskManagementEx::Space>();
  space->ID = CodecTesting::MakeId(id);
  space->GroupID = CodecTesting::MakeId(group);
  space->Size = size;
  auto extent = boost::make_shared<DiskManagementEx::SubDisk>();
  extent->DiskID = CodecTesting::MakeId(disk);
  extent->Start = start;
  extent->Size = size;
  space->SubDisks.push_back(extent);
  if (used) space->SpaceVolume = boost::make_shared<DiskManagementEx::Volume>();
  return space;
}

// Group 0x10: disks 0x11-0x13 of 512-byte sectors; free space 0x21 at
// 1 MiB (4 MiB), volume 0x22 at 5 MiB, free space 0x23 at 6 MiB (2 MiB).
// Group 0x30: disk 0x31 of 4096-byte sectors; free space 0x41 at 1 MiB
// (8 MiB) and an empty free space 0x42 at 16 MiB.
inline DiskManagementEx::View LayoutRecord() {
  DiskManagementEx::View record = CodecTesting::RecordWithComputer(0xC0);
  auto basic = boost::make_shared<DiskManagementEx::DiskGroup>();
  basic->ID = CodecTesting::MakeId(0x10);
  for (uint8_t disk : {0x11, 0x12, 0x13}) basic->Disks.push_back(DiskOf(disk, 0x10, 512));
  basic->Spaces = {SpaceOf(0x21, 0x10, 0x11, kMiB, 4 * kMiB), SpaceOf(0x22, 0x10, 0x11, 5 * kMiB, kMiB, true),
                   SpaceOf(0x23, 0x10, 0x11, 6 * kMiB, 2 * kMiB)};
  auto large = boost::make_shared<DiskManagementEx::DiskGroup>();
  large->ID = CodecTesting::MakeId(0x30);
  large->Disks.push_back(DiskOf(0x31, 0x30, 4096));
  large->Spaces = {SpaceOf(0x41, 0x30, 0x31, kMiB, 8 * kMiB), SpaceOf(0x42, 0x30, 0x31, 16 * kMiB, 0)};
  record.Target->Groups = {basic, large};
  return record;
}

// The code of the Common::Error the call throws, 0 when it throws none.
using TestSupport::CodeOf;

}  // namespace CreateDeleteTesting
