#pragma once
// The pieces that the human-readable command descriptions are made of:
// getters that read one property of a view object as an optional value
// (absent for a missing object or a kind without that property), and
// producers that add one argument to a message template being filled,
// writing "N/A" for an absent value.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "api/commandbase/object_lookups.h"
#include "api/commandbase/volume_value_types.h"
#include "api/model/scheme_names.h"
#include "common/format_message.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"

namespace Zoapi {

// The text of "N/A".
std::u16string NotAvailableText();

// Property getters; an empty pointer gives an absent value.
std::optional<std::u16string> GetDiskSpaceDisksText(const boost::shared_ptr<const DiskSpace>& space);
std::optional<std::u16string> GetPlexDisksText(const boost::shared_ptr<const DiskSpace>& space,
                                               std::optional<uint32_t> plex);
std::optional<uint64_t> GetDiskSpaceByteSize(const boost::shared_ptr<const DiskSpace>& space);
std::optional<uint64_t> GetDeviceByteSize(const boost::shared_ptr<const Device>& device);
// Empty for a free space or a volume without a file system.
boost::shared_ptr<const FileSystem> GetDiskSpaceFileSystem(const boost::shared_ptr<const DiskSpace>& space);
std::optional<std::u16string> GetDiskSpaceLabel(const boost::shared_ptr<const DiskSpace>& space);
std::optional<Fdisk::fs_type> GetDiskSpaceFileSystemType(const boost::shared_ptr<const DiskSpace>& space);
// "N/A" (present) for a volume the system gives no letter.
std::optional<std::u16string> GetDiskSpaceLetter(const DiskSpaceContext& context);
std::optional<SchemeNameList> GetDiskSchemeNames(const boost::shared_ptr<const Device>& device);
std::optional<uint32_t> GetFixedDiskNumber(const boost::shared_ptr<const Device>& device);
std::optional<const char*> GetOptionalSchemeName(std::optional<Fdisk::PS::Type> type);
// A present variable of another type throws 0x100802.
std::optional<uint32_t> GetOptionalNumberParameter(const Fdisk::NamedVars::VarContainer& parameters,
                                                   const Fdisk::NamedVars::VarKey<Fdisk::ULong32>& key);
// The numbers of the fixed disks from where the enumerator stands, ", "
// between them; other devices add nothing.
std::u16string FormatDiskNumbers(Enumerator<boost::shared_ptr<const Device>> devices);
void AppendDiskNumber(std::optional<uint32_t> number, std::u16string& text);

// Argument producers: each adds exactly one argument.
void AddNumberArg(Fdisk::FormatMessage& message, uint32_t number);
void AddOptionalNumberArg(Fdisk::FormatMessage& message, std::optional<uint32_t> number);
void AddOptionalTextArg(Fdisk::FormatMessage& message, const std::optional<std::u16string>& text);
void AddMessageTextArg(Fdisk::FormatMessage& message, const Fdisk::FormatMessage& filled);
void AddFileSystemNameArg(Fdisk::FormatMessage& message, Fdisk::fs_type type);
void AddOptionalFileSystemNameArg(Fdisk::FormatMessage& message, std::optional<Fdisk::fs_type> type);
void AddOptionalMbrKindArg(Fdisk::FormatMessage& message, std::optional<MbrEntryKind> kind);
void AddDiskKindArg(Fdisk::FormatMessage& message, const SchemeNameList& schemes);
void AddOptionalDiskKindArg(Fdisk::FormatMessage& message, const std::optional<SchemeNameList>& schemes);
// The type's name, a space and "(0x%02X)"; the code alone without a name.
void AddMbrPartitionTypeArg(Fdisk::FormatMessage& message, uint32_t type);

// The texts the producers write, for callers that compare before adding.
std::u16string FileSystemNameText(Fdisk::fs_type type);
std::u16string DiskKindText(const SchemeNameList& schemes);

// Puts `top` on the stack (outermost first) with the layers it needs
// directly below it, when those are not there already.
void PushSchemeWithLowerLayers(SchemeNameList& stack, const char* top);

// What a command's bag says it will set.
std::optional<std::u16string> GetDriveLetterText(const Fdisk::NamedVars::VarContainer& parameters);
std::optional<uint64_t> GetSizeInBytes(const Fdisk::NamedVars::VarContainer& parameters, uint64_t unit);
std::optional<std::u16string> GetVolumeLabelText(const Fdisk::NamedVars::VarContainer& parameters);
std::optional<std::u16string> GetDiskNumbersText(const boost::shared_ptr<const View>& view,
                                                 const Fdisk::NamedVars::VarContainer& parameters);

}  // namespace Zoapi
