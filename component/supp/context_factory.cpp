#include "component/supp/context_factory.h"

#include <boost/make_shared.hpp>
#include <cstring>
#include <functional>

#include "api/commands/commands.h"
#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/contexts/operation_contexts.h"
#include "component/facade/facade_errors.h"
#include "component/supp/volume_context_holders.h"

namespace DiskManagementEx {
namespace Supp {

namespace {

[[noreturn]] void ThrowNotSupported(uint64_t lineTag) {
  throw Common::Error(lineTag, Codes::kNotSupported, Common::Msg(Messages::kNotSupported));
}

template <class Command>
bool IsCommand(const Zoapi::CommandBase& command) {
  return std::strcmp(command.GetName(), Command::CommandName()) == 0;
}

// A volume context of a volume, prefilled through a holder of the version so
// that a field the version lacks is dropped as the holder drops it.
template <class Held, class Holder>
boost::shared_ptr<Context> ThroughHolder(const boost::shared_ptr<Holder>& holder, Guid objectId,
                                         const std::function<void(Holder&)>& fill) {
  holder->SetTargetSpaceId(Optional<Guid>(objectId));
  if (fill) fill(*holder);
  const VolumeContext& held = holder->GetContext();
  RequireOperationCode(held.Opcode, OperationCodeOf<Held>(), COMMON_LINE_TAG);
  const boost::shared_ptr<Held> made = boost::make_shared<Held>();
  static_cast<VolumeContext&>(*made) = held;
  return made;
}

boost::shared_ptr<Context> ChangeProbe(uint64_t version, Guid objectId,
                                       const std::function<void(ChangeVolumeContextHolder&)>& fill) {
  return ThroughHolder<ChangeVolumeContext>(MakeChangeVolumeContextHolder(version, ChangeVolumeContext()), objectId,
                                            fill);
}

template <class Made>
boost::shared_ptr<Context> TargetedVolume(Guid objectId) {
  const boost::shared_ptr<Made> made = boost::make_shared<Made>();
  made->TargetSpaceId = objectId;
  return made;
}

boost::shared_ptr<Context> ConvertProbe(Guid objectId, const char16_t* scheme) {
  const boost::shared_ptr<ConvertDiskContext> made = boost::make_shared<ConvertDiskContext>();
  made->DiskID = objectId;
  made->PsType = std::u16string(scheme);
  return made;
}

class ContextFactoryImpl1 : public ContextFactory {
 public:
  explicit ContextFactoryImpl1(uint64_t version) : version_(version) {}

  boost::shared_ptr<Context> CreateForObject(uint32_t code, Guid objectId) const override {
    switch (code) {
      case OPERATION_DELETE_VOLUME: {
        const auto made = boost::make_shared<DeleteVolumeContext>();
        made->VolumeID = objectId;
        return made;
      }
      case OPERATION_MIGRATE_DISKS: {
        const auto made = boost::make_shared<MigrateDisksContext>();
        made->SourceGroupID = objectId;
        return made;
      }
      case OPERATION_CONFIGURE_OPERATING_SYSTEM: {
        const auto made = boost::make_shared<ConfigureOperatingSystemContext>();
        made->OperatingSystemID = objectId;
        return made;
      }
      case OPERATION_CHANGE_DISK: {
        const auto made = boost::make_shared<ChangeDiskContext>();
        made->DiskID = objectId;
        return made;
      }
      case kProbeConvertToMbr:
        return ConvertProbe(objectId, u"PS_MBR");
      case kProbeConvertToGpt:
        return ConvertProbe(objectId, u"PS_GPT");
      case kProbeConvertToLdm:
        return ConvertProbe(objectId, u"PS_LDM");
      case kProbeSetActive:
        return ChangeProbe(version_, objectId, [](ChangeVolumeContextHolder& h) { h.SetActive(Optional<bool>(true)); });
      case kProbeSetLetter:
        return ChangeProbe(version_, objectId,
                           [](ChangeVolumeContextHolder& h) { h.SetLetter(Optional<uint8_t>(uint8_t(0))); });
      case kProbeSetLabel:
        return ChangeProbe(version_, objectId, [](ChangeVolumeContextHolder& h) {
          h.SetLabel(Optional<std::u16string>(std::u16string(u"Default")));
        });
      case kProbeFormat:
        return ChangeProbe(version_, objectId, [](ChangeVolumeContextHolder& h) {
          h.SetFileSystemType(Optional<std::u16string>(std::u16string(u"FS_NONE")));
        });
      default:
        ThrowNotSupported(COMMON_LINE_TAG);
    }
  }

  boost::shared_ptr<Context> CreateForCommand(const Zoapi::CommandBase& command) const override {
    namespace C = Zoapi::Commands;
    if (IsCommand<C::Create>(command)) return boost::make_shared<CreateVolumeContext>();
    if (IsCommand<C::Delete>(command)) return boost::make_shared<DeleteVolumeContext>();
    // Every change of a volume, a format included: hosts below version 3
    // ask for a format as a change of the file-system type.
    if (IsCommand<C::SetActive>(command) || IsCommand<C::SetVolumeLabel>(command) ||
        IsCommand<C::SetVolumeLetter>(command) || IsCommand<C::Hide>(command) || IsCommand<C::Show>(command) ||
        IsCommand<C::Format>(command) || IsCommand<C::Change>(command) || IsCommand<C::Resize>(command))
      return boost::make_shared<ChangeVolumeContext>();
    if (IsCommand<C::Convert>(command)) return boost::make_shared<ConvertDiskContext>();
    if (IsCommand<C::MigrateDisks>(command)) {
      if (command.GetParameters().Has(Zoapi::VmTagGroupSymbol)) return boost::make_shared<MigrateDisksContext>();
      return boost::make_shared<ConfigureOperatingSystemContext>();
    }
    if (IsCommand<C::CopyDisk>(command)) return boost::make_shared<CopyDiskContext>();
    if (IsCommand<C::ChangePrimaryDynamicGroup>(command)) return boost::make_shared<ConfigureOperatingSystemContext>();
    if (IsCommand<C::ChangeDiskOnlineStatus>(command)) return boost::make_shared<ChangeDiskContext>();
    return boost::shared_ptr<Context>();
  }

 protected:
  uint64_t version_;
};

class ContextFactoryImpl3 : public ContextFactoryImpl1 {
 public:
  ContextFactoryImpl3() : ContextFactoryImpl1(3) {}

  boost::shared_ptr<Context> CreateForObject(uint32_t code, Guid objectId) const override {
    if (code == OPERATION_FORMAT_VOLUME)
      return ThroughHolder<FormatVolumeContext>(MakeFormatVolumeContextHolder(version_, FormatVolumeContext()),
                                                objectId, std::function<void(FormatVolumeContextHolder&)>());
    return ContextFactoryImpl1::CreateForObject(code, objectId);
  }

  boost::shared_ptr<Context> CreateForCommand(const Zoapi::CommandBase& command) const override {
    if (IsCommand<Zoapi::Commands::Format>(command)) return boost::make_shared<FormatVolumeContext>();
    return ContextFactoryImpl1::CreateForCommand(command);
  }

 protected:
  explicit ContextFactoryImpl3(uint64_t version) : ContextFactoryImpl1(version) {}
};

class ContextFactoryImpl4 : public ContextFactoryImpl3 {
 public:
  ContextFactoryImpl4() : ContextFactoryImpl3(4) {}

  boost::shared_ptr<Context> CreateForObject(uint32_t code, Guid objectId) const override {
    switch (code) {
      case OPERATION_COPY_VOLUME:
        return TargetedVolume<CopyVolumeContext>(objectId);
      case OPERATION_ADD_MIRROR:
        return TargetedVolume<AddMirrorContext>(objectId);
      case OPERATION_BREAK_MIRROR:
        return TargetedVolume<BreakMirrorContext>(objectId);
      case OPERATION_REMOVE_MIRROR:
        return TargetedVolume<RemoveMirrorContext>(objectId);
      case OPERATION_SPLIT_VOLUME:
        return TargetedVolume<SplitVolumeContext>(objectId);
      case OPERATION_MERGE_VOLUMES:
        return TargetedVolume<MergeVolumesContext>(objectId);
      case OPERATION_OPEN_LOCAL_COMPUTER:
        return boost::make_shared<OpenLocalComputerContext>();
      case OPERATION_MOVE_VOLUME:
        return TargetedVolume<MoveVolumeContext>(objectId);
      default:
        return ContextFactoryImpl3::CreateForObject(code, objectId);
    }
  }

  boost::shared_ptr<Context> CreateForCommand(const Zoapi::CommandBase& command) const override {
    namespace C = Zoapi::Commands;
    if (IsCommand<C::AddMirror>(command)) return boost::make_shared<AddMirrorContext>();
    if (IsCommand<C::BreakMirror>(command)) return boost::make_shared<BreakMirrorContext>();
    if (IsCommand<C::RemoveMirror>(command)) return boost::make_shared<RemoveMirrorContext>();
    if (IsCommand<C::Split>(command)) return boost::make_shared<SplitVolumeContext>();
    if (IsCommand<C::Merge>(command)) return boost::make_shared<MergeVolumesContext>();
    if (IsCommand<C::LoadLocalComputer>(command)) return boost::make_shared<OpenLocalComputerContext>();
    if (IsCommand<C::Copy>(command)) return boost::make_shared<CopyVolumeContext>();
    if (IsCommand<C::Move>(command)) return boost::make_shared<MoveVolumeContext>();
    return ContextFactoryImpl3::CreateForCommand(command);
  }

 protected:
  explicit ContextFactoryImpl4(uint64_t version) : ContextFactoryImpl3(version) {}
};

class ContextFactoryImpl5 : public ContextFactoryImpl4 {
 public:
  explicit ContextFactoryImpl5(uint64_t version) : ContextFactoryImpl4(version) {}

  boost::shared_ptr<Context> CreateForObject(uint32_t code, Guid objectId) const override {
    if (code == OPERATION_CLEAR_DISK) {
      const auto made = boost::make_shared<ClearDiskContext>();
      made->DiskID = objectId;
      return made;
    }
    if (code == OPERATION_REPAIR_COLUMN) return TargetedVolume<RepairRaidColumnContext>(objectId);
    return ContextFactoryImpl4::CreateForObject(code, objectId);
  }

  boost::shared_ptr<Context> CreateForCommand(const Zoapi::CommandBase& command) const override {
    if (IsCommand<Zoapi::Commands::Clear>(command)) return boost::make_shared<ClearDiskContext>();
    if (IsCommand<Zoapi::Commands::ReplaceColumn>(command)) return boost::make_shared<RepairRaidColumnContext>();
    return ContextFactoryImpl4::CreateForCommand(command);
  }
};

}  // namespace

bool IsVersion3OrLater(uint64_t version) { return (version >> 32) != 0 || (version & 0xFFFFFFFFu) > 2; }

boost::shared_ptr<ContextFactory> ContextFactory::Create(uint64_t version) {
  if (version >= 5) return boost::make_shared<ContextFactoryImpl5>(version);
  if (version == 4) return boost::make_shared<ContextFactoryImpl4>();
  if (version == 3) return boost::make_shared<ContextFactoryImpl3>();
  return boost::make_shared<ContextFactoryImpl1>(version);
}

}  // namespace Supp
}  // namespace DiskManagementEx
