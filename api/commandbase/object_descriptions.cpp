#include "api/commandbase/object_descriptions.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "api/commands/command_data_holder.h"
#include "api/model/disk_group.h"
#include "api/model/disk_space.h"
#include "api/model/file_system.h"
#include "api/model/operating_system.h"
#include "common/line_tag.h"
#include "component/mount_point.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/mbr_type_names.h"

namespace Zoapi {
namespace {

namespace MessageIds {
constexpr uint32_t kNotAvailable = 1099;
constexpr uint32_t kLogical = 1137;
constexpr uint32_t kPrimary = 1138;
}  // namespace MessageIds

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string Decimal(int64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
  return Widen(buffer);
}

// The %d of a 32-bit number, as the disk numbers and plain numbers print.
std::u16string SignedDecimal(uint32_t number) { return Decimal(static_cast<int32_t>(number)); }

// fs_type to its name's message; 11 and everything past 17 have none.
const std::map<uint32_t, uint32_t>& FileSystemNames() {
  static const std::map<uint32_t, uint32_t> names = {
      {0, 1045},  {1, 1047},  {2, 1048},  {3, 1043},  {4, 1036},  {5, 1035},  {6, 1034},  {7, 1040}, {8, 1041},
      {9, 1049},  {10, 1046}, {12, 1042}, {13, 1037}, {14, 1038}, {15, 1033}, {16, 1044}, {17, 1039}};
  return names;
}

struct DiskKindRow {
  std::vector<const char*> schemes;
  uint32_t message;
};

const std::vector<DiskKindRow>& DiskKinds() {
  static const std::vector<DiskKindRow> rows = {
      {{SchemeNames::kRaw}, 1105},
      {{SchemeNames::kGpt, SchemeNames::kMbr, SchemeNames::kRaw}, 1101},
      {{SchemeNames::kMbr, SchemeNames::kRaw}, 1102},
      {{SchemeNames::kLdm, SchemeNames::kMbr, SchemeNames::kRaw}, 1104},
      {{SchemeNames::kLdm, SchemeNames::kGpt, SchemeNames::kMbr, SchemeNames::kRaw}, 1103}};
  return rows;
}

bool SameScheme(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

struct SchemeOrder {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

// Which schemes may lie directly below a scheme, the usual one first.
const std::map<const char*, std::vector<const char*>, SchemeOrder>& Layering() {
  static const std::map<const char*, std::vector<const char*>, SchemeOrder> table = {
      {SchemeNames::kLdm, {SchemeNames::kMbr, SchemeNames::kGpt}},
      {SchemeNames::kGpt, {SchemeNames::kMbr}},
      {SchemeNames::kMbr, {SchemeNames::kRaw}},
      {SchemeNames::kApm, {SchemeNames::kRaw}}};
  return table;
}

class DiskNumberOf : public Device::ConstLazyVisitor {
 public:
  using Device::ConstLazyVisitor::Visit;
  void Visit(const boost::shared_ptr<const FixedDisk>& disk) override {
    found = true;
    number = static_cast<uint32_t>(disk->GetDiskOrderNumber());
  }
  bool found = false;
  uint32_t number = 0;
};

Enumerator<boost::shared_ptr<const Device>> ConstDevices(const Enumerator<boost::shared_ptr<Device>>& devices) {
  return OrvCommon::MakeTransformEnumerator(
      devices, [](const boost::shared_ptr<Device>& device) { return boost::shared_ptr<const Device>(device); });
}

boost::shared_ptr<const Volume> AsVolume(const boost::shared_ptr<const DiskSpace>& space) {
  return CastToSpecificObject<boost::shared_ptr<const Volume>>(space);
}

}  // namespace

std::u16string NotAvailableText() { return Common::Msg(MessageIds::kNotAvailable); }

std::optional<std::u16string> GetDiskSpaceDisksText(const boost::shared_ptr<const DiskSpace>& space) {
  if (!space) return std::nullopt;
  return FormatDiskNumbers(ConstDevices(DevicesOf(space->GetDeviceSpaces())));
}

std::optional<std::u16string> GetPlexDisksText(const boost::shared_ptr<const DiskSpace>& space,
                                               std::optional<uint32_t> plex) {
  if (!plex) return std::nullopt;
  const boost::shared_ptr<const Volume> volume = AsVolume(space);
  if (!volume) return std::nullopt;
  return FormatDiskNumbers(ConstDevices(DevicesOf(FilterPlex(volume->GetDeviceSpaces(), *plex))));
}

std::optional<uint64_t> GetDiskSpaceByteSize(const boost::shared_ptr<const DiskSpace>& space) {
  if (!space) return std::nullopt;
  return space->GetSectorSize() * space->GetSize();
}

std::optional<uint64_t> GetDeviceByteSize(const boost::shared_ptr<const Device>& device) {
  if (!device) return std::nullopt;
  return device->GetSectorSize() * device->GetSize();
}

boost::shared_ptr<const FileSystem> GetDiskSpaceFileSystem(const boost::shared_ptr<const DiskSpace>& space) {
  const boost::shared_ptr<const Volume> volume = AsVolume(space);
  if (!volume) return boost::shared_ptr<const FileSystem>();
  return volume->GetFileSystem();
}

std::optional<std::u16string> GetDiskSpaceLabel(const boost::shared_ptr<const DiskSpace>& space) {
  const boost::shared_ptr<const FileSystem> fileSystem = GetDiskSpaceFileSystem(space);
  if (!fileSystem) return std::nullopt;
  return fileSystem->GetLabel();
}

std::optional<Fdisk::fs_type> GetDiskSpaceFileSystemType(const boost::shared_ptr<const DiskSpace>& space) {
  const boost::shared_ptr<const FileSystem> fileSystem = GetDiskSpaceFileSystem(space);
  if (!fileSystem) return std::nullopt;
  return static_cast<Fdisk::fs_type>(fileSystem->GetType());
}

std::optional<std::u16string> GetDiskSpaceLetter(const DiskSpaceContext& context) {
  const boost::shared_ptr<const Volume> volume = AsVolume(context.diskSpace);
  if (!volume || !context.operatingSystem) return std::nullopt;
  const OperatingSystem::MountInfo record = context.operatingSystem->GetMountInfo(*volume);
  if (!record.HasLetter()) return NotAvailableText();
  return std::u16string(1, static_cast<char16_t>(static_cast<unsigned char>(record.GetLetter())));
}

std::optional<SchemeNameList> GetDiskSchemeNames(const boost::shared_ptr<const Device>& device) {
  const boost::shared_ptr<const Disk> disk = CastToSpecificObject<boost::shared_ptr<const Disk>>(device);
  if (!disk) return std::nullopt;
  return disk->GetSchemeNames();
}

std::optional<uint32_t> GetFixedDiskNumber(const boost::shared_ptr<const Device>& device) {
  const boost::shared_ptr<const FixedDisk> disk = CastToSpecificObject<boost::shared_ptr<const FixedDisk>>(device);
  if (!disk) return std::nullopt;
  return static_cast<uint32_t>(disk->GetDiskOrderNumber());
}

std::optional<const char*> GetOptionalSchemeName(std::optional<Fdisk::PS::Type> type) {
  if (!type) return std::nullopt;
  return GetPartitionSchemeName(static_cast<uint32_t>(*type));
}

std::optional<uint32_t> GetOptionalNumberParameter(const Fdisk::NamedVars::VarContainer& parameters,
                                                   const Fdisk::NamedVars::VarKey<Fdisk::ULong32>& key) {
  if (!parameters.Has(key)) return std::nullopt;
  return static_cast<uint32_t>(parameters.Get(key));
}

void AppendDiskNumber(std::optional<uint32_t> number, std::u16string& text) {
  if (!number) return;
  if (!text.empty()) text += u", ";
  text += SignedDecimal(*number);
}

std::u16string FormatDiskNumbers(Enumerator<boost::shared_ptr<const Device>> devices) {
  std::u16string text;
  for (; devices.IsValid(); devices.Next()) {
    DiskNumberOf visitor;
    devices.Current()->Accept(visitor);
    AppendDiskNumber(visitor.found ? std::optional<uint32_t>(visitor.number) : std::nullopt, text);
  }
  return text;
}

void AddNumberArg(Fdisk::FormatMessage& message, uint32_t number) { message << SignedDecimal(number); }

void AddOptionalNumberArg(Fdisk::FormatMessage& message, std::optional<uint32_t> number) {
  if (number)
    AddNumberArg(message, *number);
  else
    message << NotAvailableText();
}

void AddOptionalTextArg(Fdisk::FormatMessage& message, const std::optional<std::u16string>& text) {
  message << (text ? *text : NotAvailableText());
}

void AddMessageTextArg(Fdisk::FormatMessage& message, const Fdisk::FormatMessage& filled) {
  message << std::u16string(filled.Text());
}

std::u16string FileSystemNameText(Fdisk::fs_type type) {
  const auto found = FileSystemNames().find(static_cast<uint32_t>(type));
  if (found == FileSystemNames().end()) return NotAvailableText();
  return Common::Msg(found->second);
}

void AddFileSystemNameArg(Fdisk::FormatMessage& message, Fdisk::fs_type type) { message << FileSystemNameText(type); }

void AddOptionalFileSystemNameArg(Fdisk::FormatMessage& message, std::optional<Fdisk::fs_type> type) {
  message << (type ? FileSystemNameText(*type) : NotAvailableText());
}

void AddOptionalMbrKindArg(Fdisk::FormatMessage& message, std::optional<MbrEntryKind> kind) {
  if (!kind)
    message << NotAvailableText();
  else
    message << std::u16string(Common::Msg(kind->IsPrimary() ? MessageIds::kPrimary : MessageIds::kLogical));
}

std::u16string DiskKindText(const SchemeNameList& schemes) {
  for (const DiskKindRow& row : DiskKinds()) {
    if (row.schemes.size() != schemes.size()) continue;
    if (std::equal(row.schemes.begin(), row.schemes.end(), schemes.begin(), SameScheme)) return Common::Msg(row.message);
  }
  return NotAvailableText();
}

void AddDiskKindArg(Fdisk::FormatMessage& message, const SchemeNameList& schemes) { message << DiskKindText(schemes); }

void AddOptionalDiskKindArg(Fdisk::FormatMessage& message, const std::optional<SchemeNameList>& schemes) {
  message << (schemes ? DiskKindText(*schemes) : NotAvailableText());
}

void AddMbrPartitionTypeArg(Fdisk::FormatMessage& message, uint32_t type) {
  char code[16];
  std::snprintf(code, sizeof code, "(0x%02X)", type);
  // Types past one byte have no row; the table is keyed by the byte.
  const char* name = type <= 0xFF ? Fdisk::Mbr::GetPartitionTypeName(static_cast<uint8_t>(type)) : nullptr;
  message << Widen(name != nullptr ? std::string(name) + " " + code : std::string(code));
}

void PushSchemeWithLowerLayers(SchemeNameList& stack, const char* top) {
  const auto below = Layering().find(top);
  // A scheme with nothing listed below it goes on top as it is.
  if (below != Layering().end() && !below->second.empty()) {
    const std::vector<const char*>& allowed = below->second;
    const bool fits =
        !stack.empty() && std::find_if(allowed.begin(), allowed.end(), [&](const char* scheme) {
          return SameScheme(scheme, stack.front());
        }) != allowed.end();
    if (!fits) PushSchemeWithLowerLayers(stack, allowed.front());
  }
  stack.push_front(top);
}

std::optional<std::u16string> GetDriveLetterText(const Fdisk::NamedVars::VarContainer& parameters) {
  if (parameters.Has(Fdisk::OperationKeys::SetMountPoints)) {
    const std::set<Fdisk::MountPoint> points = parameters.Get(Fdisk::OperationKeys::SetMountPoints);
    for (const Fdisk::MountPoint& point : points)
      if (point.IsLetter()) return point.GetText();
  }
  if (!parameters.Has(Fdisk::OperationKeys::SetLetter)) return std::nullopt;
  // The letter's root: empty for 0, 0x100404 outside A to Z.
  return Fdisk::MountPoint(parameters.Get(Fdisk::OperationKeys::SetLetter)).GetText();
}

std::optional<uint64_t> GetSizeInBytes(const Fdisk::NamedVars::VarContainer& parameters, uint64_t unit) {
  if (!parameters.Has(Fdisk::OperationKeys::Size)) return std::nullopt;
  return parameters.Get(Fdisk::OperationKeys::Size) * unit;
}

std::optional<std::u16string> GetVolumeLabelText(const Fdisk::NamedVars::VarContainer& parameters) {
  if (!parameters.Has(Fdisk::FsKeys::VolumeLabel)) return std::nullopt;
  return parameters.Get(Fdisk::FsKeys::VolumeLabel);
}

std::optional<std::u16string> GetDiskNumbersText(const boost::shared_ptr<const View>& view,
                                                 const Fdisk::NamedVars::VarContainer& parameters) {
  if (parameters.Has(VmTagLdmOpRequestList)) {
    const LdmOpRequestList requests = parameters.Get(VmTagLdmOpRequestList);
    std::u16string text;
    for (const LdmOpRequest& request : requests)
      AppendDiskNumber(GetFixedDiskNumber(FindDeviceBySymbol(view, request.device)), text);
    return text;
  }
  const boost::shared_ptr<const DiskGroup> group = FindCommandDiskGroup(view, parameters);
  if (!group) return std::nullopt;
  return FormatDiskNumbers(group->GetDevices());
}

}  // namespace Zoapi
