#include "component/codecs/change_volume_codec.h"

#include <boost/make_shared.hpp>
#include <cstring>

#include "api/commands/commands.h"
#include "api/model/computer.h"
#include "api/model/disk_group.h"
#include "api/view/view.h"
#include "common/line_tag.h"
#include "component/codecs/volume_parameter_codec.h"
#include "component/contexts/operation_contexts.h"
#include "component/facade/facade_utils.h"
#include "component/supp/volume_context_holders.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Supp::ChangeVolumeContextHolder;
namespace Fs = Fdisk::FsKeys;
namespace Ldm = Fdisk::LdmKeys;
namespace Mbr = Fdisk::MbrKeys;
namespace Op = Fdisk::OperationKeys;

// The volume, the view's computer and, where asked, the operating system.
Bag TaggedBag(const ViewPair& pair, const ChangeVolumeContextHolder& holder, bool withSystem) {
  Bag bag;
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(holder.GetTargetSpaceId().Value));
  (void)bag.Set(Zoapi::VmTagComputerSymbol, ComputerSymbol(pair, COMMON_LINE_TAG));
  if (withSystem) WriteOperatingSystemSymbol(bag, holder.GetOperatingSystemID());
  return bag;
}

boost::shared_ptr<Zoapi::DiskSpace> FindTarget(const ViewPair& pair, const ChangeVolumeContextHolder& holder) {
  RequireNotNull(pair.view, COMMON_LINE_TAG);
  const boost::shared_ptr<Zoapi::DiskSpace> space =
      Zoapi::FindDiskSpace(*pair.view, Zoapi::Symbol(holder.GetTargetSpaceId().Value));
  RequireNotNull(space, COMMON_LINE_TAG);
  return space;
}

// Bytes to sectors; a context that needs this without a sector size is
// refused rather than divided by zero.
uint64_t ToSectors(uint64_t bytes, uint64_t sectorSize) {
  if (sectorSize == 0) ThrowInvalidParameters(COMMON_LINE_TAG);
  return bytes / sectorSize;
}

template <class Command>
boost::shared_ptr<Zoapi::CommandBase> Make(const Bag& bag) {
  return boost::make_shared<Command>(bag);
}

// The first command of that name; null when the list has none.
template <class Command>
const Zoapi::CommandBase* FindCommand(const CommandList& commands) {
  for (const auto& command : commands)
    if (command && std::strcmp(command->GetName(), Command::CommandName()) == 0) return command.get();
  return nullptr;
}

void ReadSystemTag(const Bag& bag, ChangeVolumeContextHolder& holder) {
  holder.SetOperatingSystemID(ReadOperatingSystemSymbol(bag));
}

}  // namespace

const ChangeVolumeCodec::Maker ChangeVolumeCodec::kMakers[] = {
    &ChangeVolumeCodec::MakeResize,         &ChangeVolumeCodec::MakeChange,
    &ChangeVolumeCodec::MakeFormat,         &ChangeVolumeCodec::MakeSetActive,
    &ChangeVolumeCodec::MakeSetVolumeLabel, &ChangeVolumeCodec::MakeSetVolumeLetter,
    &ChangeVolumeCodec::MakeHideOrShow,     nullptr,
};

const ChangeVolumeCodec::Decoder ChangeVolumeCodec::kDecoders[] = {
    &ChangeVolumeCodec::DecodeSetVolumeLetter, &ChangeVolumeCodec::DecodeFormat,
    &ChangeVolumeCodec::DecodeSetVolumeLabel,  &ChangeVolumeCodec::DecodeSetActive,
    &ChangeVolumeCodec::DecodeChange,          &ChangeVolumeCodec::DecodeResize,
    &ChangeVolumeCodec::DecodeHideOrShow,      nullptr,
};

CommandList ChangeVolumeCodec::Encode(const ViewPair& pair, const Context& context) const {
  const ChangeVolumeContext& change = ContextCast<ChangeVolumeContext>(context);
  const boost::shared_ptr<Holder> holder = Supp::MakeChangeVolumeContextHolder(GetCallerVersion(), change);
  RequirePresent(holder->GetTargetSpaceId(), COMMON_LINE_TAG);
  CommandList commands;
  for (const Maker* maker = kMakers; *maker != nullptr; ++maker)
    if (CommandPtr command = (*maker)(pair, *holder)) commands.push_back(command);
  return commands;
}

void ChangeVolumeCodec::Decode(const ViewPair& pair, const CommandList& commands, Context& context) const {
  ChangeVolumeContext& change = ContextCast<ChangeVolumeContext>(context);
  const boost::shared_ptr<Holder> holder = Supp::MakeChangeVolumeContextHolder(GetCallerVersion(), change);
  for (const auto& command : commands) {
    if (!command || !command->GetParameters().Has(Zoapi::VmTagPortionSymbol)) continue;
    holder->SetTargetSpaceId(Optional<Guid>(command->GetParameters().Get(Zoapi::VmTagPortionSymbol).GetGuid()));
  }
  for (const Decoder* decoder = kDecoders; *decoder != nullptr; ++decoder) (*decoder)(pair, commands, *holder);
  const VolumeContext& held = holder->GetContext();
  RequireOperationCode(held.Opcode, OPERATION_CHANGE_VOLUME, COMMON_LINE_TAG);
  static_cast<VolumeContext&>(change) = held;
}

ChangeVolumeCodec::CommandPtr ChangeVolumeCodec::MakeResize(const ViewPair& pair, const Holder& holder) {
  if (holder.GetOperationCode() != OPERATION_CHANGE_VOLUME) return CommandPtr();
  if (!holder.GetSize().IsInit && !holder.GetOffset().IsInit && !holder.GetBlockSize().IsInit &&
      !holder.GetFileSystemType().IsInit && !holder.GetSpacePerINode().IsInit && !holder.GetSectorSize().IsInit)
    return CommandPtr();
  // The stored value counts even when the field is not set.
  const uint64_t sectorSize = holder.GetSectorSize().Value;
  const boost::shared_ptr<Zoapi::DiskSpace> space = FindTarget(pair, holder);
  const boost::shared_ptr<Zoapi::Computer> computer = space->GetComputer();
  RequireNotNull(computer, COMMON_LINE_TAG);
  Bag bag;
  (void)bag.Set(Zoapi::VmTagPortionSymbol, space->GetSymbol());
  (void)bag.Set(Zoapi::VmTagComputerSymbol, computer->GetSymbol());
  (void)bag.Set(Op::DiskSectorSize, static_cast<uint32_t>(sectorSize));
  WriteOperatingSystemSymbol(bag, holder.GetOperatingSystemID());
  if (holder.GetOffset().IsInit) (void)bag.Set(Mbr::Start, ToSectors(holder.GetOffset().Value, sectorSize));
  if (holder.GetSize().IsInit) (void)bag.Set(Op::Size, ToSectors(holder.GetSize().Value, sectorSize));
  if (holder.GetBlockSize().IsInit)
    (void)bag.Set(Fs::BlockSize,
                  Fdisk::ULong32(static_cast<uint32_t>(ToSectors(holder.GetBlockSize().Value, sectorSize))));
  WriteFileSystemType(bag, holder.GetFileSystemType());
  const Optional<uint32_t> perInode = holder.GetSpacePerINode();
  if (perInode.IsInit) (void)bag.Set(Fs::BytesPerInode, Fdisk::ULong32(perInode.Value));
  return Make<Zoapi::Commands::Resize>(bag);
}

ChangeVolumeCodec::CommandPtr ChangeVolumeCodec::MakeChange(const ViewPair& pair, const Holder& holder) {
  const Optional<uint8_t> mbrType = holder.GetMbrSpecificPartitionType();
  if (!holder.GetPrimary().IsInit && !holder.GetBoot().IsInit && !holder.GetSystem().IsInit && !mbrType.IsInit &&
      !holder.GetSectorSize().IsInit)
    return CommandPtr();
  Bag bag = TaggedBag(pair, holder, true);
  if (holder.GetSectorSize().IsInit)
    (void)bag.Set(Op::DiskSectorSize, static_cast<uint32_t>(holder.GetSectorSize().Value));
  if (holder.GetPrimary().IsInit) (void)bag.Set(Mbr::PrimaryFlag, holder.GetPrimary().Value);
  if (holder.GetSystem().IsInit) (void)bag.Set(Ldm::SystemVolume, holder.GetSystem().Value);
  if (holder.GetBoot().IsInit) (void)bag.Set(Ldm::BootVolume, holder.GetBoot().Value);
  if (mbrType.IsInit) (void)bag.Set(Mbr::Type, Fdisk::ULong32(mbrType.Value));
  return Make<Zoapi::Commands::Change>(bag);
}

// Only hosts below version 3 ask for a format this way.
ChangeVolumeCodec::CommandPtr ChangeVolumeCodec::MakeFormat(const ViewPair& pair, const Holder& holder) {
  if (holder.GetOperationCode() != OPERATION_FORMAT_VOLUME) return CommandPtr();
  Bag bag = TaggedBag(pair, holder, true);
  (void)bag.Set(Fs::FormatEnable64KClusters, true);
  WriteFileSystemType(bag, holder.GetFileSystemType());
  if (holder.GetBlockSize().IsInit) {
    const boost::shared_ptr<Zoapi::DiskGroup> group = FindTarget(pair, holder)->GetGroup();
    RequireNotNull(group, COMMON_LINE_TAG);
    WriteBlockSize(bag, holder.GetBlockSize(), group->GetSectorSize());
  }
  return Make<Zoapi::Commands::Format>(bag);
}

ChangeVolumeCodec::CommandPtr ChangeVolumeCodec::MakeSetActive(const ViewPair& pair, const Holder& holder) {
  if (!holder.GetActive().IsInit) return CommandPtr();
  Bag bag = TaggedBag(pair, holder, false);
  (void)bag.Set(Mbr::ActiveFlag, holder.GetActive().Value);
  return Make<Zoapi::Commands::SetActive>(bag);
}

ChangeVolumeCodec::CommandPtr ChangeVolumeCodec::MakeSetVolumeLabel(const ViewPair& pair, const Holder& holder) {
  if (!holder.GetLabel().IsInit) return CommandPtr();
  Bag bag = TaggedBag(pair, holder, true);
  WriteLabel(bag, holder.GetLabel());
  return Make<Zoapi::Commands::SetVolumeLabel>(bag);
}

ChangeVolumeCodec::CommandPtr ChangeVolumeCodec::MakeSetVolumeLetter(const ViewPair& pair, const Holder& holder) {
  if (!holder.GetLetter().IsInit) return CommandPtr();
  Bag bag = TaggedBag(pair, holder, true);
  (void)bag.Set(Op::SetLetter, static_cast<char>(holder.GetLetter().Value));
  return Make<Zoapi::Commands::SetVolumeLetter>(bag);
}

ChangeVolumeCodec::CommandPtr ChangeVolumeCodec::MakeHideOrShow(const ViewPair& pair, const Holder& holder) {
  if (!holder.GetHiddenType().IsInit) return CommandPtr();
  const Bag bag = TaggedBag(pair, holder, true);
  if (holder.GetHiddenType().Value == u"HM_NONE") return Make<Zoapi::Commands::Show>(bag);
  return Make<Zoapi::Commands::Hide>(bag);
}

void ChangeVolumeCodec::DecodeSetVolumeLetter(const ViewPair&, const CommandList& commands, Holder& holder) {
  const Zoapi::CommandBase* command = FindCommand<Zoapi::Commands::SetVolumeLetter>(commands);
  if (command == nullptr) return;
  const Bag& bag = command->GetParameters();
  if (bag.Has(Op::SetLetter)) holder.SetLetter(Optional<uint8_t>(static_cast<uint8_t>(bag.Get(Op::SetLetter))));
  ReadSystemTag(bag, holder);
}

void ChangeVolumeCodec::DecodeFormat(const ViewPair& pair, const CommandList& commands, Holder& holder) {
  const Zoapi::CommandBase* command = FindCommand<Zoapi::Commands::Format>(commands);
  if (command == nullptr) return;
  const Bag& bag = command->GetParameters();
  RequirePresent(holder.GetTargetSpaceId(), COMMON_LINE_TAG);
  RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
  const uint32_t sectorSize = GetSpaceSectorSize(pair.record.Target, holder.GetTargetSpaceId().Value);
  holder.SetBlockSize(ReadBlockSize(bag, sectorSize));
  holder.SetFileSystemType(ReadFileSystemType(bag));
  holder.SetLabel(ReadLabel(bag));
  ReadSystemTag(bag, holder);
}

void ChangeVolumeCodec::DecodeSetVolumeLabel(const ViewPair&, const CommandList& commands, Holder& holder) {
  const Zoapi::CommandBase* command = FindCommand<Zoapi::Commands::SetVolumeLabel>(commands);
  if (command == nullptr) return;
  holder.SetLabel(ReadLabel(command->GetParameters()));
  ReadSystemTag(command->GetParameters(), holder);
}

void ChangeVolumeCodec::DecodeSetActive(const ViewPair&, const CommandList& commands, Holder& holder) {
  const Zoapi::CommandBase* command = FindCommand<Zoapi::Commands::SetActive>(commands);
  if (command == nullptr) return;
  const Bag& bag = command->GetParameters();
  if (bag.Has(Mbr::ActiveFlag)) holder.SetActive(Optional<bool>(bag.Get(Mbr::ActiveFlag)));
}

void ChangeVolumeCodec::DecodeChange(const ViewPair&, const CommandList& commands, Holder& holder) {
  const Zoapi::CommandBase* command = FindCommand<Zoapi::Commands::Change>(commands);
  if (command == nullptr) return;
  const Bag& bag = command->GetParameters();
  if (bag.Has(Mbr::PrimaryFlag)) holder.SetPrimary(Optional<bool>(bag.Get(Mbr::PrimaryFlag)));
  if (bag.Has(Ldm::SystemVolume)) holder.SetSystem(Optional<bool>(bag.Get(Ldm::SystemVolume)));
  if (bag.Has(Ldm::BootVolume)) holder.SetBoot(Optional<bool>(bag.Get(Ldm::BootVolume)));
  if (bag.Has(Mbr::Type))
    holder.SetMbrSpecificPartitionType(Optional<uint8_t>(static_cast<uint8_t>(bag.Get(Mbr::Type).value & 0xFF)));
  ReadSystemTag(bag, holder);
}

void ChangeVolumeCodec::DecodeResize(const ViewPair&, const CommandList& commands, Holder& holder) {
  const Zoapi::CommandBase* command = FindCommand<Zoapi::Commands::Resize>(commands);
  if (command == nullptr) return;
  const Bag& bag = command->GetParameters();
  ReadSystemTag(bag, holder);
  const bool hasSectorSize = bag.Has(Op::DiskSectorSize);
  const uint64_t sectorSize = hasSectorSize ? bag.Get(Op::DiskSectorSize) : 0;
  if (bag.Has(Mbr::Start) && hasSectorSize) holder.SetOffset(Optional<uint64_t>(bag.Get(Mbr::Start) * sectorSize));
  if (bag.Has(Op::Size) && hasSectorSize) holder.SetSize(Optional<uint64_t>(bag.Get(Op::Size) * sectorSize));
  if (bag.Has(Fs::BlockSize) && hasSectorSize) holder.SetBlockSize(ReadBlockSize(bag, sectorSize));
  if (bag.Has(Fs::FSType)) holder.SetFileSystemType(ReadFileSystemType(bag));
  if (bag.Has(Fs::BytesPerInode)) holder.SetSpacePerINode(Optional<uint32_t>(bag.Get(Fs::BytesPerInode).value));
}

void ChangeVolumeCodec::DecodeHideOrShow(const ViewPair&, const CommandList& commands, Holder& holder) {
  if (const Zoapi::CommandBase* hide = FindCommand<Zoapi::Commands::Hide>(commands)) {
    ReadSystemTag(hide->GetParameters(), holder);
    holder.SetHiddenType(Optional<std::u16string>(u"HM_NORMAL"));
  } else if (const Zoapi::CommandBase* show = FindCommand<Zoapi::Commands::Show>(commands)) {
    ReadSystemTag(show->GetParameters(), holder);
    holder.SetHiddenType(Optional<std::u16string>(u"HM_NONE"));
  }
}

}  // namespace DiskManagementEx
