#pragma once
// The enumerations of the host packets. Each travels by name in an element
// named after the enumeration; a value without a name is written as its
// decimal number and a text that is no name is read as one, each with a
// warning in the trace, so neither direction fails.
#include <cstdint>

#include "component/packets/packet_vocabulary.h"

namespace DiskManagementEx {

enum OperationCode : int32_t {
  OPERATION_DELETE_VOLUME = 1,
  OPERATION_CREATE_VOLUME = 2,
  OPERATION_CHANGE_VOLUME = 3,
  OPERATION_COPY_VOLUME = 4,
  OPERATION_CONVERT_DISK = 5,
  OPERATION_COPY_DISK = 6,
  OPERATION_MIGRATE_DISKS = 7,
  OPERATION_CONFIGURE_OPERATING_SYSTEM = 8,
  OPERATION_CHANGE_DISK = 9,
  OPERATION_FORMAT_VOLUME = 10,
  OPERATION_ADD_MIRROR = 11,
  OPERATION_BREAK_MIRROR = 12,
  OPERATION_REMOVE_MIRROR = 13,
  OPERATION_SPLIT_VOLUME = 14,
  OPERATION_MERGE_VOLUMES = 15,
  OPERATION_OPEN_LOCAL_COMPUTER = 16,
  OPERATION_CLOSE_COMPUTER = 17,
  OPERATION_MOVE_VOLUME = 18,
  OPERATION_CHECK_FILE_SYSTEM = 19,
  OPERATION_DEFRAG_FILE_SYSTEM = 20,
  OPERATION_CLEAR_DISK = 21,
  OPERATION_REPAIR_COLUMN = 22,
};

// A record narrowed to a class its code does not name, or a packet record
// whose own code names another operation than the one it was read as.
constexpr uint32_t kContextCastError = 0x950033;
constexpr uint32_t kContextCastErrorMessage = 1334;
[[noreturn]] void ThrowContextCastError(uint64_t lineTag);

enum MountPointType : int32_t { MOUNT_POINT_ROOT = 0, MOUNT_POINT_LETTER = 1, MOUNT_POINT_FOLDER = 2 };

enum OperatingSystemType : int32_t { OS_TYPE_UNKNOWN = 0, OS_TYPE_WINDOWS = 1, OS_TYPE_LINUX = 2, OS_TYPE_MACOS = 3 };

enum OperatingSystemPlatformType : int32_t { OS_PLATFORM_X86 = 0, OS_PLATFORM_X86_64 = 1 };

enum OperatingSystemProductType : int32_t {
  OS_PRODUCT_TYPE_WORKSTATION = 0,
  OS_PRODUCT_TYPE_SERVER = 1,
  OS_PRODUCT_TYPE_DOMAIN_CONTROLLER = 2,
};

enum AnalyseSetValue : int32_t { NO_MEANING = 0, CAN_BE_FALSE = 1, CAN_BE_TRUE = 2 };

enum NtSignatureMode : int32_t { NT_SIGNATURE_NEW = 0, NT_SIGNATURE_LITE = 1, NT_SIGNATURE_COPY = 2 };

// The same numbers as the API's reboot states.
enum RebootMode : int32_t {
  NOT_NEEDED = 0,
  NEEDED_BEFORE = 1,
  NEEDED_AFTER = 2,
  NEEDED_AFTER_MANDATORY = 3,
  NEEDED_SHUTDOWN = 4,
};

}  // namespace DiskManagementEx

namespace Serialization {

// One enumeration's wire vocabulary: its element name and its names by
// number from `first` on.
struct EnumNames {
  const char* element;
  int32_t first;
  const char* const* names;
  int32_t count;
};

// Writes the element `names.element` holding the name of `value`.
void SaveEnum(Serializer& serializer, const EnumNames& names, int32_t value);
// Reads that element back into `value`.
void LoadEnum(Deserializer& deserializer, const EnumNames& names, int32_t& value);
// A standard stream's reading of a signed 32-bit decimal: leading blanks,
// one sign, digits up to the first other character, saturated; 0 when the
// text starts with no number.
int32_t ReadLeadingInt32(const std::string& text);

const EnumNames& OperationCodeNames();
const EnumNames& MountPointTypeNames();
const EnumNames& OperatingSystemTypeNames();
const EnumNames& OperatingSystemPlatformTypeNames();
const EnumNames& OperatingSystemProductTypeNames();
const EnumNames& AnalyseSetValueNames();
const EnumNames& NtSignatureModeNames();
const EnumNames& RebootModeNames();

template <class E, const EnumNames& (*Names)()>
struct EnumCodec {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const E& value) { SaveEnum(serializer, Names(), value); }
  static void Load(Deserializer& deserializer, E& value) {
    int32_t number = value;
    LoadEnum(deserializer, Names(), number);
    value = static_cast<E>(number);
  }
};

template <>
struct Codec<DiskManagementEx::OperationCode> : EnumCodec<DiskManagementEx::OperationCode, OperationCodeNames> {};
template <>
struct Codec<DiskManagementEx::MountPointType> : EnumCodec<DiskManagementEx::MountPointType, MountPointTypeNames> {};
template <>
struct Codec<DiskManagementEx::OperatingSystemType>
    : EnumCodec<DiskManagementEx::OperatingSystemType, OperatingSystemTypeNames> {};
template <>
struct Codec<DiskManagementEx::OperatingSystemPlatformType>
    : EnumCodec<DiskManagementEx::OperatingSystemPlatformType, OperatingSystemPlatformTypeNames> {};
template <>
struct Codec<DiskManagementEx::OperatingSystemProductType>
    : EnumCodec<DiskManagementEx::OperatingSystemProductType, OperatingSystemProductTypeNames> {};
template <>
struct Codec<DiskManagementEx::AnalyseSetValue> : EnumCodec<DiskManagementEx::AnalyseSetValue, AnalyseSetValueNames> {
};
template <>
struct Codec<DiskManagementEx::NtSignatureMode> : EnumCodec<DiskManagementEx::NtSignatureMode, NtSignatureModeNames> {
};
template <>
struct Codec<DiskManagementEx::RebootMode> : EnumCodec<DiskManagementEx::RebootMode, RebootModeNames> {};

}  // namespace Serialization
