#include "api/commandbase/command_descriptions.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>

#include "api/commandbase/command_base.h"
#include "api/commands/commands.h"
#include "api/model/disk_group.h"
#include "api/model/disk_space.h"
#include "api/model/file_system.h"
#include "api/model/operating_system.h"
#include "common/message_table.h"
#include "engine/core/parameter_keys.h"

namespace Zoapi {
namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::FormatMessage;

namespace Msg {
constexpr uint32_t kChange = 1100;
constexpr uint32_t kSize = 1130;
constexpr uint32_t kVolume = 1136;
constexpr uint32_t kDisk = 1080;
}  // namespace Msg

std::u16string Widen(const char* text) { return std::u16string(text, text + std::strlen(text)); }

// Current against new: the new value alone without a current one, both
// when they differ, else the current one.
template <class T>
void AddChange(FormatMessage& message, const std::optional<T>& current, const std::optional<T>& next,
               const std::function<void(FormatMessage&, const T&)>& add) {
  if (!current) {
    if (next)
      add(message, *next);
    else
      message << NotAvailableText();
    return;
  }
  if (next && !(*next == *current)) {
    FormatMessage change(Common::Msg(Msg::kChange));
    add(change, *current);
    add(change, *next);
    AddMessageTextArg(message, change);
    return;
  }
  add(message, *current);
}

void AddText(FormatMessage& message, const std::u16string& text) { message << text; }

Bag SourceOf(const Bag& parameters) {
  if (!parameters.Has(Fdisk::OperationKeys::Source)) return Bag();
  return parameters.Get(Fdisk::OperationKeys::Source);
}

std::optional<Fdisk::fs_type> NewFileSystem(const Bag& parameters) {
  if (!parameters.Has(Fdisk::FsKeys::FSType)) return std::nullopt;
  return parameters.Get(Fdisk::FsKeys::FSType);
}

std::optional<SchemeNameList> SchemesAfter(const std::optional<SchemeNameList>& current, const Bag& parameters) {
  if (!current || !parameters.Has(Fdisk::FacadeKeys::PSType)) return std::nullopt;
  const std::optional<const char*> name = GetOptionalSchemeName(parameters.Get(Fdisk::FacadeKeys::PSType));
  SchemeNameList schemes = *current;
  auto found = schemes.begin();
  for (; found != schemes.end(); ++found)
    if (std::strcmp(*found, *name) == 0) break;
  if (found == schemes.end())
    PushSchemeWithLowerLayers(schemes, *name);
  else
    schemes.erase(schemes.begin(), found);
  return schemes;
}

struct Context {
  const boost::shared_ptr<const View>& view;
  const Bag& parameters;
  DiskSpaceContext Space() const { return GetDiskSpaceContext(view, parameters); }
  DiskSpaceContext SourceSpace() const { return GetDiskSpaceContext(view, SourceOf(parameters)); }
  Detail::ChangedVolume Changed(const DiskSpaceContext& space) const { return {space, parameters, view}; }
  boost::shared_ptr<const Device> TheDevice() const { return FindCommandDevice(view, parameters); }
};

std::u16string Filled(uint32_t templ, const std::function<void(FormatMessage&)>& fill) {
  FormatMessage message(Common::Msg(templ));
  fill(message);
  return message.Text();
}

// A template whose only argument is a volume description.
std::u16string VolumeText(uint32_t templ, const DiskSpaceContext& space) {
  return Filled(templ, [&](FormatMessage& m) { Detail::AddVolumeDescription(m, space); });
}

std::u16string ChangedVolumeText(uint32_t templ, const Detail::ChangedVolume& volume) {
  return Filled(templ, [&](FormatMessage& m) { Detail::AddChangedVolumeDescription(m, volume); });
}

std::u16string DiskText(uint32_t templ, const boost::shared_ptr<const Device>& device) {
  return Filled(templ, [&](FormatMessage& m) { Detail::AddDiskDescription(m, device); });
}

std::u16string GroupDisksText(const boost::shared_ptr<const DiskGroup>& group) {
  return group ? FormatDiskNumbers(group->GetDevices()) : NotAvailableText();
}

// The choice's number of the volume type; none for a type the choice has
// no branch for.
std::optional<uint32_t> VolumeTypeChoice(const Bag& parameters) {
  if (!parameters.Has(Fdisk::LdmKeys::VolumeType)) return 0;
  switch (parameters.Get(Fdisk::LdmKeys::VolumeType)) {
    case Fdisk::LdmVolType::kSimpleRestricted:
    case Fdisk::LdmVolType::kSimple:
    case Fdisk::LdmVolType::kSpanned:
      return 1;
    case Fdisk::LdmVolType::kStripe:
      return 2;
    case Fdisk::LdmVolType::kMirror:
      return 3;
    case Fdisk::LdmVolType::kRaid5:
    case Fdisk::LdmVolType::kRaid5NT4:
      return 4;
    default:
      return std::nullopt;
  }
}

// The choice reads any text without digits as 0, so "N/A" would name the
// first branch; without a number the placeholder is filled plainly.
std::u16string PlainFirstPlaceholder(std::u16string templ) {
  const size_t start = templ.find(u"{0,");
  const size_t end = start == std::u16string::npos ? start : templ.find(u'}', start);
  if (end != std::u16string::npos) templ.replace(start, end - start + 1, u"{0}");
  return templ;
}

std::u16string DescribeCreate(const Context& c) {
  const boost::shared_ptr<const DiskGroup> group = FindCommandDiskGroup(c.view, c.parameters);
  const uint64_t unit = group ? group->GetSectorSize() : 512;
  const std::optional<uint32_t> volumeType = VolumeTypeChoice(c.parameters);
  const std::u16string templ = Common::Msg(1075);
  FormatMessage m(volumeType ? templ : PlainFirstPlaceholder(templ));
  AddOptionalNumberArg(m, volumeType);
  AddOptionalTextArg(m, GetDiskNumbersText(c.view, c.parameters));
  Detail::AddOptionalSizeArg(m, GetSizeInBytes(c.parameters, unit));
  AddOptionalTextArg(m, GetDriveLetterText(c.parameters));
  const std::optional<Fdisk::fs_type> fileSystem = NewFileSystem(c.parameters);
  AddOptionalFileSystemNameArg(m, fileSystem);
  AddOptionalTextArg(m, GetVolumeLabelText(c.parameters));
  const std::optional<uint32_t> block = GetOptionalNumberParameter(c.parameters, Fdisk::FsKeys::BlockSize);
  if (fileSystem && static_cast<uint32_t>(*fileSystem) != 0 && block)
    Detail::AddSizeArg(m, *block * unit);
  else
    m << NotAvailableText();
  return m.Text();
}

// Mirror removal and breaking: the volume, then the disks of the plex.
std::u16string DescribePlex(uint32_t templ, const Context& c, bool newValues) {
  const DiskSpaceContext space = c.Space();
  return Filled(templ, [&](FormatMessage& m) {
    Detail::AddVolumeDescription(m, space);
    AddOptionalTextArg(m, GetPlexDisksText(space.diskSpace,
                                           GetOptionalNumberParameter(c.parameters, Fdisk::LdmKeys::PlexIndex)));
    if (!newValues) return;
    AddOptionalTextArg(m, GetDriveLetterText(c.parameters));
    AddOptionalTextArg(m, GetVolumeLabelText(c.parameters));
  });
}

std::u16string DescribeChange(const Context& c) {
  const DiskSpaceContext space = c.Space();
  const boost::shared_ptr<const MbrVolume> mbr = CastToSpecificObject<boost::shared_ptr<const MbrVolume>>(space.diskSpace);
  std::u16string text;
  if (c.parameters.Has(Fdisk::MbrKeys::PrimaryFlag)) {
    text += Filled(1070, [&](FormatMessage& m) {
      Detail::AddVolumeDescription(m, space);
      AddOptionalMbrKindArg(m, mbr ? std::optional<MbrEntryKind>(MbrEntryKind(static_cast<uint32_t>(mbr->GetPrimaryFlag())))
                                   : std::nullopt);
      AddOptionalMbrKindArg(m, MbrEntryKind(c.parameters.Get(Fdisk::MbrKeys::PrimaryFlag) ? 0u : 1u));
    });
  }
  if (c.parameters.Has(Fdisk::MbrKeys::Type)) {
    text += Filled(1057, [&](FormatMessage& m) {
      Detail::AddVolumeDescription(m, space);
      if (mbr)
        AddMbrPartitionTypeArg(m, mbr->GetPartitionType());
      else
        m << NotAvailableText();
      AddMbrPartitionTypeArg(m, static_cast<uint32_t>(c.parameters.Get(Fdisk::MbrKeys::Type)));
    });
  }
  return text;
}

std::u16string DescribeResize(const Context& c) {
  const DiskSpaceContext space = c.Space();
  const Detail::ChangedVolume changed = c.Changed(space);
  const boost::shared_ptr<const FileSystem> fileSystem = GetDiskSpaceFileSystem(space.diskSpace);
  std::u16string text;
  if (c.parameters.Has(Fdisk::OperationKeys::Size)) text += ChangedVolumeText(1114, changed);
  if (c.parameters.Has(Fdisk::FsKeys::FSType)) text += ChangedVolumeText(1068, changed);
  if (c.parameters.Has(Fdisk::FsKeys::BytesPerInode)) {
    text += Filled(1117, [&](FormatMessage& m) {
      Detail::AddChangedVolumeDescription(m, changed);
      if (fileSystem && fileSystem->GetInfo().BytesPerInode.present)
        Detail::AddSizeArg(m, fileSystem->GetInfo().BytesPerInode.value);
      else
        m << NotAvailableText();
      Detail::AddSizeArg(m, *GetOptionalNumberParameter(c.parameters, Fdisk::FsKeys::BytesPerInode));
    });
  }
  if (c.parameters.Has(Fdisk::FsKeys::BlockSize)) {
    text += Filled(1115, [&](FormatMessage& m) {
      Detail::AddChangedVolumeDescription(m, changed);
      if (fileSystem)
        Detail::AddSizeArg(m, uint64_t{fileSystem->GetInfo().BlockSize} * space.sectorSize);
      else
        m << NotAvailableText();
      Detail::AddSizeArg(m, uint64_t{c.parameters.Get(Fdisk::FsKeys::BlockSize)} * space.sectorSize);
    });
  }
  return text;
}

void AddFlagNumber(FormatMessage& m, std::optional<bool> flag) {
  if (flag)
    AddNumberArg(m, *flag ? 1 : 0);
  else
    m << NotAvailableText();
}

std::u16string DescribeCopyDisk(const Context& c) {
  return Filled(1064, [&](FormatMessage& m) {
    Detail::AddDiskDescription(m, FindCommandDevice(c.view, SourceOf(c.parameters)));
    Detail::AddDiskDescription(m, c.TheDevice());
    AddFlagNumber(m, c.parameters.Has(Fdisk::OperationKeys::ProportionalCopy)
                         ? std::optional<bool>(c.parameters.Get(Fdisk::OperationKeys::ProportionalCopy))
                         : std::nullopt);
    // Copying the signature goes with turning the machine off.
    const std::optional<bool> copy =
        c.parameters.Has(Fdisk::OperationKeys::FixHDDSignature)
            ? std::optional<bool>(c.parameters.Get(Fdisk::OperationKeys::FixHDDSignature) ==
                                  Fdisk::FixHDDSignature::kCopy)
            : std::nullopt;
    AddFlagNumber(m, copy);
    AddFlagNumber(m, copy);
  });
}

std::u16string DescribeConvert(const Context& c) {
  const boost::shared_ptr<const Device> device = c.TheDevice();
  if (CastToSpecificObject<boost::shared_ptr<const MissingDisk>>(device)) return Common::Msg(1108);
  const std::optional<SchemeNameList> schemes = GetDiskSchemeNames(device);
  const bool raw = schemes && schemes->size() == 1 && std::strcmp(schemes->front(), SchemeNames::kRaw) == 0;
  return Filled(raw ? 1087 : 1066,
                [&](FormatMessage& m) { Detail::AddChangedDiskDescription(m, {device, c.parameters}); });
}

struct Row {
  const char* (*name)();
  // The title's message, or a chooser reading the bag.
  uint32_t title;
  std::function<uint32_t(const Bag&)> chooseTitle;
  std::function<std::u16string(const Context&)> describe;
};

uint32_t ByFlag(const Bag& parameters, const Fdisk::NamedVars::VarKey<bool>& key, uint32_t yes, uint32_t no) {
  return parameters.Get(key) ? yes : no;
}

const std::vector<Row>& Rows() {
  namespace C = Commands;
  using Ctx = const Context&;
  static const std::vector<Row> rows = {
      {&C::Create::CommandName, 1076, nullptr, DescribeCreate},
      {&C::Delete::CommandName, 1078, nullptr, [](Ctx c) { return VolumeText(1077, c.Space()); }},
      {&C::AddMirror::CommandName, 1051, nullptr,
       [](Ctx c) {
         return Filled(1050, [&](FormatMessage& m) {
           Detail::AddVolumeDescription(m, c.Space());
           AddOptionalTextArg(m, GetDiskNumbersText(c.view, c.parameters));
         });
       }},
      {&C::BreakMirror::CommandName, 1055, nullptr, [](Ctx c) { return DescribePlex(1054, c, true); }},
      {&C::RemoveMirror::CommandName, 1107, nullptr, [](Ctx c) { return DescribePlex(1106, c, false); }},
      {&C::ReplaceColumn::CommandName, 1113, nullptr,
       [](Ctx c) {
         return Filled(1112, [&](FormatMessage& m) {
           Detail::AddVolumeDescription(m, c.Space());
           AddOptionalTextArg(m, GetDiskNumbersText(c.view, c.parameters));
         });
       }},
      {&C::SetActive::CommandName, 0,
       [](const Bag& p) { return ByFlag(p, Fdisk::MbrKeys::ActiveFlag, 1123, 1111); },
       [](Ctx c) { return VolumeText(ByFlag(c.parameters, Fdisk::MbrKeys::ActiveFlag, 1122, 1110), c.Space()); }},
      {&C::SetVolumeLabel::CommandName, 1125, nullptr,
       [](Ctx c) { return ChangedVolumeText(1124, c.Changed(c.Space())); }},
      {&C::SetVolumeLetter::CommandName, 1127, nullptr,
       [](Ctx c) { return ChangedVolumeText(1126, c.Changed(c.Space())); }},
      {&C::SetVolumePath::CommandName, 1128, nullptr, nullptr},
      {&C::Hide::CommandName, 1084, nullptr, [](Ctx c) { return VolumeText(1085, c.Space()); }},
      {&C::Show::CommandName, 1129, nullptr, [](Ctx c) { return VolumeText(1134, c.Space()); }},
      {&C::Format::CommandName, 1083, nullptr,
       [](Ctx c) {
         const DiskSpaceContext space = c.Space();
         return Filled(1082, [&](FormatMessage& m) {
           Detail::AddChangedVolumeDescription(m, c.Changed(space));
           const std::optional<uint32_t> block = GetOptionalNumberParameter(c.parameters, Fdisk::FsKeys::BlockSize);
           if (block)
             Detail::AddSizeArg(m, *block * space.sectorSize);
           else
             m << NotAvailableText();
         });
       }},
      {&C::Change::CommandName, 1060, nullptr, DescribeChange},
      {&C::CheckVolume::CommandName, 1061, nullptr, nullptr},
      {&C::Resize::CommandName, 1119, nullptr, DescribeResize},
      {&C::Copy::CommandName, 1074, nullptr, [](Ctx c) { return ChangedVolumeText(1073, c.Changed(c.SourceSpace())); }},
      {&C::Move::CommandName, 1098, nullptr, [](Ctx c) { return ChangedVolumeText(1097, c.Changed(c.SourceSpace())); }},
      {&C::InitDisk::CommandName, 1088, nullptr,
       [](Ctx c) {
         return Filled(1087, [&](FormatMessage& m) { Detail::AddChangedDiskDescription(m, {c.TheDevice(), c.parameters}); });
       }},
      {&C::Wipe::CommandName, 1139, nullptr, nullptr},
      {&C::Remove::CommandName, 1109, nullptr, nullptr},
      {&C::CopyDisk::CommandName, 1065, nullptr, DescribeCopyDisk},
      {&C::CopyMbr::CommandName, 1072, nullptr, nullptr},
      {&C::SystemRestore::CommandName, 1133, nullptr, nullptr},
      {&C::Deploy::CommandName, 1079, nullptr, nullptr},
      {&C::Clear::CommandName, 1063, nullptr, [](Ctx c) { return DiskText(1062, c.TheDevice()); }},
      {&C::Split::CommandName, 1132, nullptr,
       [](Ctx c) {
         const DiskSpaceContext source = c.SourceSpace();
         return Filled(1131, [&](FormatMessage& m) {
           Detail::AddVolumeDescription(m, source);
           Detail::AddChangedVolumeDescription(m, c.Changed(source));
         });
       }},
      {&C::Merge::CommandName, 1094, nullptr,
       [](Ctx c) {
         return Filled(1093, [&](FormatMessage& m) {
           Detail::AddVolumeDescription(m, c.SourceSpace());
           Detail::AddVolumeDescription(m, c.Space());
         });
       }},
      {&C::CheckArchive::CommandName, 1052, nullptr, nullptr},
      {&C::CreateArchive::CommandName, 1053, nullptr, nullptr},
      {&C::Restore::CommandName, 1120, nullptr, nullptr},
      {&C::Retain::CommandName, 1121, nullptr, nullptr},
      {&C::Convert::CommandName, 1067, nullptr, DescribeConvert},
      {&C::MigrateDisks::CommandName, 1096, nullptr,
       [](Ctx c) {
         return Filled(1095, [&](FormatMessage& m) {
           m << GroupDisksText(FindCommandDiskGroup(c.view, SourceOf(c.parameters)));
           m << GroupDisksText(FindCommandDiskGroup(c.view, c.parameters));
         });
       }},
      {&C::ChangePrimaryDynamicGroup::CommandName, 1059, nullptr,
       [](Ctx c) {
         return Filled(1058, [&](FormatMessage& m) {
           m << GroupDisksText(FindCommandDiskGroup(c.view, c.parameters));
           const boost::shared_ptr<const OperatingSystem> system = FindCommandOperatingSystem(c.view, c.parameters);
           m << (system ? system->GetDisplayName() : NotAvailableText());
         });
       }},
      {&C::ChangeDiskOnlineStatus::CommandName, 0,
       [](const Bag& p) { return ByFlag(p, Fdisk::FacadeKeys::DiskOnlineStatus, 1092, 1090); },
       [](Ctx c) {
         return DiskText(ByFlag(c.parameters, Fdisk::FacadeKeys::DiskOnlineStatus, 1091, 1089), c.TheDevice());
       }},
  };
  return rows;
}

const Row* RowOf(const char* name) {
  for (const Row& row : Rows())
    if (std::strcmp(row.name(), name) == 0) return &row;
  return nullptr;
}

}  // namespace

namespace Detail {

void AddSizeArg(FormatMessage& message, uint64_t bytes) {
  char printed[24];
  std::snprintf(printed, sizeof printed, "%" PRIu64, bytes);
  FormatMessage size(Common::Msg(Msg::kSize));
  size << Widen(printed);
  AddMessageTextArg(message, size);
}

void AddOptionalSizeArg(FormatMessage& message, std::optional<uint64_t> bytes) {
  if (bytes)
    AddSizeArg(message, *bytes);
  else
    message << NotAvailableText();
}

void AddChangeArg(FormatMessage& message, const std::optional<std::u16string>& current,
                  const std::optional<std::u16string>& next) {
  AddChange<std::u16string>(message, current, next, AddText);
}

void AddVolumeDescription(FormatMessage& message, const DiskSpaceContext& context) {
  FormatMessage volume(Common::Msg(Msg::kVolume));
  AddOptionalTextArg(volume, GetDiskSpaceDisksText(context.diskSpace));
  AddOptionalTextArg(volume, GetDiskSpaceLetter(context));
  AddOptionalTextArg(volume, GetDiskSpaceLabel(context.diskSpace));
  AddOptionalSizeArg(volume, GetDiskSpaceByteSize(context.diskSpace));
  AddOptionalFileSystemNameArg(volume, GetDiskSpaceFileSystemType(context.diskSpace));
  AddMessageTextArg(message, volume);
}

void AddChangedVolumeDescription(FormatMessage& message, const ChangedVolume& changed) {
  const DiskSpaceContext& context = changed.context;
  const Bag& parameters = changed.parameters;
  FormatMessage volume(Common::Msg(Msg::kVolume));
  AddChangeArg(volume, GetDiskSpaceDisksText(context.diskSpace), GetDiskNumbersText(changed.view, parameters));
  AddChangeArg(volume, GetDiskSpaceLetter(context), GetDriveLetterText(parameters));
  AddChangeArg(volume, GetDiskSpaceLabel(context.diskSpace), GetVolumeLabelText(parameters));
  AddChange<uint64_t>(volume, GetDiskSpaceByteSize(context.diskSpace), GetSizeInBytes(parameters, context.sectorSize),
                      AddSizeArg);
  AddChange<Fdisk::fs_type>(volume, GetDiskSpaceFileSystemType(context.diskSpace), NewFileSystem(parameters),
                            AddFileSystemNameArg);
  AddMessageTextArg(message, volume);
}

void AddDiskDescription(FormatMessage& message, const boost::shared_ptr<const Device>& device) {
  FormatMessage disk(Common::Msg(Msg::kDisk));
  AddOptionalNumberArg(disk, GetFixedDiskNumber(device));
  AddOptionalSizeArg(disk, GetDeviceByteSize(device));
  AddOptionalDiskKindArg(disk, GetDiskSchemeNames(device));
  AddMessageTextArg(message, disk);
}

void AddChangedDiskDescription(FormatMessage& message, const ChangedDisk& changed) {
  FormatMessage disk(Common::Msg(Msg::kDisk));
  AddOptionalNumberArg(disk, GetFixedDiskNumber(changed.device));
  AddOptionalSizeArg(disk, GetDeviceByteSize(changed.device));
  const std::optional<SchemeNameList> current = GetDiskSchemeNames(changed.device);
  const auto addKind = [](FormatMessage& m, const SchemeNameList& schemes) { AddDiskKindArg(m, schemes); };
  AddChange<SchemeNameList>(disk, current, SchemesAfter(current, changed.parameters), addKind);
  AddMessageTextArg(message, disk);
}

}  // namespace Detail

std::u16string DescribeCommand(const boost::shared_ptr<const View>& view, const CommandBase& command,
                               uint32_t title) {
  const Row* row = RowOf(command.GetName());
  if (row == nullptr) return std::u16string();
  // A copy: nothing here changes the command's own bag.
  const Bag parameters = command.GetParameters();
  if (row->name == &Commands::ChangeDiskOnlineStatus::CommandName &&
      !parameters.Has(Fdisk::FacadeKeys::DiskOnlineStatus))
    return std::u16string();
  if (title != 0) return Common::Msg(row->chooseTitle ? row->chooseTitle(parameters) : row->title);
  if (!row->describe) return std::u16string();
  return row->describe(Context{view, parameters});
}

}  // namespace Zoapi
