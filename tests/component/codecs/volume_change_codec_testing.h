#pragma once
// What the change-volume and format-volume codec tests share: a view of one
// MBR volume on a disk of a chosen sector size with the host record loaded
// from it, one-line descriptions of commands and volume contexts, and the
// packet round trip of a context.
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "api/commandbase/command_base.h"
#include "component/codecs/context_codec.h"
#include "component/contexts/operation_contexts.h"
#include "engine/core/parameter_keys.h"
#include "tests/api/model/model_fixture.h"
#include "tests/component/codecs/codec_testing.h"
#include "tests/component/packets/packet_testing.h"
#include "tests/support/error_testing.h"

namespace VolumeCodecTesting {

using CodecTesting::MakeId;
using DiskManagementEx::Guid;

constexpr uint8_t kComputer = 0xC0;
constexpr uint8_t kDisk = 1;
constexpr uint8_t kGroup = 2;
constexpr uint8_t kVolume = 0x10;
constexpr uint8_t kFree = 0x11;
constexpr uint8_t kSystem = 0x30;

// A local computer with one disk of `sectorSize`-byte sectors holding an MBR
// volume and a free space, and the host record of that computer.
struct OneVolumeView {
  explicit OneVolumeView(uint32_t sectorSize) {
    using namespace ApiTest;
    const auto disk = MakeFixed(Zoapi::Symbol(MakeId(kDisk)), DiskBag(1u << 20, sectorSize));
    const auto volume = MakeSpace(Kind::MbrVolume, Zoapi::Symbol(MakeId(kVolume)),
                                  {Piece(Zoapi::Symbol(MakeId(kDisk)), 2048, 4096)});
    const auto free = MakeSpace(Kind::MbrFree, Zoapi::Symbol(MakeId(kFree)),
                                {Piece(Zoapi::Symbol(MakeId(kDisk)), 8192, 8192)});
    const auto group = MakeGroup(Zoapi::Symbol(MakeId(kGroup)), {volume, free}, {disk});
    computer = MakeLocal(Zoapi::Symbol(MakeId(kComputer)), {disk}, {group});
    view.reset(new Zoapi::View(0, Zoapi::StoredCommandList()));
    view->SetLocalComputer(computer);
    record.Target = HostRecord(sectorSize);
  }
  // The host's record of the same computer, as far as the codecs read it.
  static boost::shared_ptr<DiskManagementEx::Computer> HostRecord(uint32_t sectorSize) {
    namespace DM = DiskManagementEx;
    const auto host = boost::make_shared<DM::Computer>();
    host->ID = MakeId(kComputer);
    const auto group = boost::make_shared<DM::DiskGroup>();
    group->ID = MakeId(kGroup);
    const auto disk = boost::make_shared<DM::Disk>();
    disk->ID = MakeId(kDisk);
    disk->GroupID = group->ID;
    disk->SectorSize = sectorSize;
    group->Disks.push_back(disk);
    for (const uint8_t id : {kVolume, kFree}) {
      const auto space = boost::make_shared<DM::Space>();
      space->ID = MakeId(id);
      space->GroupID = group->ID;
      group->Spaces.push_back(space);
    }
    host->Groups.push_back(group);
    host->Disks.push_back(disk);
    return host;
  }
  DiskManagementEx::ViewPair Pair() { return DiskManagementEx::ViewPair{record, view}; }

  boost::shared_ptr<Zoapi::LocalComputer> computer;
  boost::shared_ptr<Zoapi::View> view;
  DiskManagementEx::View record;
};

template <class Context>
using ContextFill = std::function<void(Context&)>;

// A context of the volume, filled further by `fill`.
template <class Context>
Context Targeted(const ContextFill<Context>& fill) {
  Context context;
  context.TargetSpaceId = MakeId(kVolume);
  if (fill) fill(context);
  return context;
}

// One row of a codec table: a context at a caller version over a disk of a
// sector size, the commands it gives (see Expand) and what a fresh context
// decodes from them (see DescribeContext).
template <class Context>
struct CodecRow {
  const char* name;
  uint64_t version;
  uint32_t sectorSize;
  ContextFill<Context> fill;
  const char* commands;
  const char* decoded;
};

// "#n" for the identifiers MakeId makes, the text form otherwise.
inline std::string IdText(const Common::Guid& id) {
  for (uint32_t n = 0; n < 256; ++n)
    if (id == MakeId(static_cast<uint8_t>(n))) return "#" + std::to_string(n);
  return Common::Guid::ToString(id);
}

inline std::string Narrow(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

// The bag as "name=value" in name order; values of types the codecs do not
// write show as "?".
inline std::string DescribeBag(const Fdisk::NamedVars::VarContainer& bag) {
  std::ostringstream out;
  bool first = true;
  for (const auto& entry : bag) {
    const Fdisk::NamedVars::Var& var = entry.second;
    out << (first ? "" : " ") << entry.first << "=";
    first = false;
    if (var.Holds<Zoapi::Symbol>())
      out << IdText(var.Get<Zoapi::Symbol>().GetGuid());
    else if (var.Holds<uint32_t>())
      out << var.Get<uint32_t>();
    else if (var.Holds<uint64_t>())
      out << var.Get<uint64_t>();
    else if (var.Holds<Fdisk::ULong32>())
      out << var.Get<Fdisk::ULong32>().value;
    else if (var.Holds<bool>())
      out << (var.Get<bool>() ? "true" : "false");
    else if (var.Holds<std::u16string>())
      out << "'" << Narrow(var.Get<std::u16string>()) << "'";
    else if (var.Holds<char>())
      out << static_cast<int>(var.Get<char>());
    else if (var.Holds<Fdisk::fs_type>())
      out << "fs" << static_cast<uint32_t>(var.Get<Fdisk::fs_type>());
    else
      out << "?";
  }
  return out.str();
}

// "$T" stands for the volume's and the computer's tags, "$S" for the same
// with the operating system's tag, as DescribeBag shows them.
inline std::string Expand(std::string text) {
  static const char* const kTags = "VmTagComputerSymbol=#192 VmTagPortionSymbol=#16";
  static const char* const kSystemTags =
      "VmTagComputerSymbol=#192 VmTagOperatingSystemSymbol=#48 VmTagPortionSymbol=#16";
  for (const auto& [name, value] : {std::make_pair("$T", kTags), std::make_pair("$S", kSystemTags)})
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, 2, value);
  return text;
}

inline std::string DescribeCommand(const Zoapi::CommandBase& command) {
  return std::string(command.GetName()) + "{" + DescribeBag(command.GetParameters()) + "}";
}

inline std::string DescribeCommands(const DiskManagementEx::CommandList& commands) {
  std::string out;
  for (const auto& command : commands) out += (out.empty() ? "" : " ") + (command ? DescribeCommand(*command) : "null");
  return out;
}

// The set fields of a volume context, in declaration order.
inline std::string DescribeContext(const DiskManagementEx::VolumeContext& c) {
  std::ostringstream out;
  auto number = [&](const char* name, const auto& field) {
    if (field.IsInit) out << " " << name << "=" << static_cast<uint64_t>(field.Value);
  };
  auto text = [&](const char* name, const DiskManagementEx::Optional<std::u16string>& field) {
    if (field.IsInit) out << " " << name << "='" << Narrow(field.Value) << "'";
  };
  auto id = [&](const char* name, const DiskManagementEx::Optional<Guid>& field) {
    if (field.IsInit) out << " " << name << "=" << IdText(field.Value);
  };
  out << "op" << static_cast<int>(c.Opcode);
  number("Letter", c.Letter);
  number("Offset", c.Offset);
  number("Size", c.Size);
  text("FileSystemType", c.FileSystemType);
  number("BlockSize", c.BlockSize);
  number("SectorSize", c.SectorSize);
  text("Label", c.Label);
  number("Boot", c.Boot);
  number("System", c.System);
  text("LayoutType", c.LayoutType);
  text("HumanReadableName", c.HumanReadableName);
  number("Primary", c.Primary);
  number("Active", c.Active);
  text("PartitionType", c.PartitionType);
  number("MbrSpecificPartitionType", c.MbrSpecificPartitionType);
  text("HiddenType", c.HiddenType);
  number("SpacePerINode", c.SpacePerINode);
  id("TargetSpaceId", c.TargetSpaceId);
  id("SourceSpaceId", c.SourceSpaceId);
  id("ResultPartitionId", c.ResultPartitionId);
  if (c.Space.IsInit) out << " Space[" << c.Space.Value.size() << "]";
  number("Retained", c.Retained);
  id("OperatingSystemID", c.OperatingSystemID);
  if (c.PreferableSpace.IsInit) out << " PreferableSpace[" << c.PreferableSpace.Value.size() << "]";
  if (c.ExactSpace.IsInit) out << " ExactSpace[" << c.ExactSpace.Value.size() << "]";
  return out.str();
}

// Every command written as text and read back.
inline DiskManagementEx::CommandList ThroughText(const DiskManagementEx::CommandList& commands) {
  DiskManagementEx::CommandList out;
  for (const auto& command : commands)
    out.push_back(boost::shared_ptr<Zoapi::CommandBase>(CodecTesting::ThroughText(*command).release()));
  return out;
}

inline PacketTesting::Bytes SavedContext(const boost::shared_ptr<DiskManagementEx::Context>& context) {
  return PacketTesting::Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, context); });
}

// The context a packet holds, read at the given version.
inline boost::shared_ptr<DiskManagementEx::Context> LoadedContext(const PacketTesting::Bytes& packet,
                                                                  uint64_t version) {
  boost::shared_ptr<DiskManagementEx::Context> context;
  EXPECT_EQ(PacketTesting::Read(packet, version,
                                [&](Serialization::Deserializer& d) { Serialization::LoadContext(d, context); }),
            0u);
  return context;
}

using TestSupport::CodeOf;

}  // namespace VolumeCodecTesting
