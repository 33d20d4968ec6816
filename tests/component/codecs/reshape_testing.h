#pragma once
// What the split, merge, mirror, copy and move codec tests share: the host
// records of the reshape rig's machine, failure codes with their reasons,
// and a context carried through a packet, a command and its text and back.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <string>

#include "api/commandbase/command_base.h"
#include "api/serialization/command_serializer.h"
#include "common/error.h"
#include "component/contexts/operation_contexts.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/component/codecs/reshape_view_rig.h"
#include "tests/component/packets/packet_testing.h"

namespace CodecTesting {

constexpr uint32_t kFreeSpace = 12;
constexpr uint64_t kFreeStart = 64ull << 20;
constexpr uint64_t kFreeSize = 256ull << 20;

// The same 16 bytes as the rig's symbol of that number.
inline DiskManagementEx::Guid Id(uint32_t n) {
  DiskManagementEx::Guid id;
  id.data1 = n;
  return id;
}

// The rig's machine as the view record describes it: volume 10 labelled
// "a/b", volume 11 with an empty label, free space 12 of 256 MiB from
// 64 MiB on, disk 1 of the view's sector size in group 20, disk 2 of
// 512-byte sectors in a group of its own.
struct ReshapeRig {
  explicit ReshapeRig(uint32_t sectorSize = 512) : view(MakeReshapeView(sectorSize)) {
    using namespace DiskManagementEx;
    record.Target = boost::make_shared<Computer>();
    record.Target->ID = Id(kComputer);
    record.Target->OnlineOperatingSystemID = Id(kSystem);
    auto group = boost::make_shared<DiskGroup>();
    group->ID = Id(kGroup);
    group->Disks.push_back(MakeDisk(kDisk, sectorSize));
    group->Spaces.push_back(MakeVolume(kLabelledVolume, u"a/b"));
    group->Spaces.push_back(MakeVolume(kLetteredVolume, u""));
    group->Spaces.push_back(MakeFree(kFreeSpace, kFreeStart, kFreeSize));
    record.Target->Groups.push_back(group);
    auto other = boost::make_shared<DiskGroup>();
    other->Disks.push_back(MakeDisk(kSecondDisk, 512));
    record.Target->Groups.push_back(other);
  }

  DiskManagementEx::ViewPair Pair() { return DiskManagementEx::ViewPair{record, view}; }

  DiskManagementEx::View record;
  boost::shared_ptr<Zoapi::View> view;

 private:
  static boost::shared_ptr<DiskManagementEx::Disk> MakeDisk(uint32_t n, uint32_t sectorSize) {
    auto disk = boost::make_shared<DiskManagementEx::Disk>();
    disk->ID = Id(n);
    disk->GroupID = Id(kGroup);
    disk->SectorSize = sectorSize;
    return disk;
  }
  static boost::shared_ptr<DiskManagementEx::Space> MakeFree(uint32_t n, uint64_t start, uint64_t size) {
    auto space = boost::make_shared<DiskManagementEx::Space>();
    space->ID = Id(n);
    space->GroupID = Id(kGroup);
    space->Size = size;
    auto extent = boost::make_shared<DiskManagementEx::SubDisk>();
    extent->DiskID = Id(kDisk);
    extent->Start = start;
    extent->Size = size;
    space->SubDisks.push_back(extent);
    return space;
  }
  static boost::shared_ptr<DiskManagementEx::Space> MakeVolume(uint32_t n, const std::u16string& label) {
    auto space = boost::make_shared<DiskManagementEx::Space>();
    space->ID = Id(n);
    space->GroupID = Id(kGroup);
    space->SpaceVolume = boost::make_shared<DiskManagementEx::Volume>();
    space->SpaceVolume->VolumeFileSystem = boost::make_shared<DiskManagementEx::FileSystem>();
    space->SpaceVolume->VolumeFileSystem->Label = label;
    return space;
  }
};

// The code of the error `call` throws and the code of its reason; 0 for none.
struct Failure {
  uint32_t code = 0;
  uint32_t reason = 0;
  friend bool operator==(const Failure& a, const Failure& b) { return a.code == b.code && a.reason == b.reason; }
};
inline std::ostream& operator<<(std::ostream& out, const Failure& f) {
  return out << std::hex << "0x" << f.code << " (reason 0x" << f.reason << ")";
}
inline Failure FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return Failure{e.Code(), e.Reason().Code()};
  }
  return Failure{};
}

inline std::string TextOf(const Zoapi::CommandBase& command) {
  return Zoapi::Serialization::Detail::CommandSerializer::ToText(command);
}

// The command read back from its text must be the same command.
inline std::unique_ptr<Zoapi::CommandBase> ReadBack(const Zoapi::CommandBase& command) {
  std::unique_ptr<Zoapi::CommandBase> back = ThroughText(command);
  EXPECT_TRUE(back);
  if (back) {
    EXPECT_EQ(back->GetName(), command.GetName());
    EXPECT_EQ(TextOf(*back), TextOf(command));
  }
  return back;
}

inline PacketTesting::Bytes ContextPacket(const boost::shared_ptr<DiskManagementEx::Context>& context) {
  return PacketTesting::Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, context); });
}

inline boost::shared_ptr<DiskManagementEx::Context> LoadContextPacket(const PacketTesting::Bytes& packet) {
  boost::shared_ptr<DiskManagementEx::Context> context;
  EXPECT_EQ(PacketTesting::Read(packet, 5, [&](Serialization::Deserializer& d) {
              Serialization::LoadContext(d, context);
            }),
            0u);
  return context;
}

// The context from its packet, encoded, read back from the command's text
// and decoded into a fresh context of its code, whose packet must equal
// that of `expected` in its element paths and in every byte.
template <class Codec>
void ExpectPacketRoundTrip(DiskManagementEx::ViewPair pair, const boost::shared_ptr<DiskManagementEx::Context>& given,
                           const boost::shared_ptr<DiskManagementEx::Context>& expected) {
  const boost::shared_ptr<DiskManagementEx::Context> loaded = LoadContextPacket(ContextPacket(given));
  ASSERT_TRUE(loaded);
  const DiskManagementEx::CommandList made = Codec().Encode(pair, *loaded);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_TRUE(made.front());
  std::unique_ptr<Zoapi::CommandBase> back = ReadBack(*made.front());
  ASSERT_TRUE(back);
  const boost::shared_ptr<DiskManagementEx::Context> decoded = DiskManagementEx::MakeContext(given->Opcode);
  Codec().Decode(pair, {boost::shared_ptr<Zoapi::CommandBase>(std::move(back))}, *decoded);
  const PacketTesting::Bytes got = ContextPacket(decoded);
  const PacketTesting::Bytes want = ContextPacket(expected);
  EXPECT_EQ(PacketTesting::ElementPaths(got), PacketTesting::ElementPaths(want));
  EXPECT_EQ(PacketTesting::Text(got), PacketTesting::Text(want));
}

}  // namespace CodecTesting
