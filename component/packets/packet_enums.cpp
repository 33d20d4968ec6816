#include "component/packets/packet_enums.h"

#include <cctype>
#include <climits>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace Serialization {

namespace {

const char* const kOperationCodes[] = {
    "OPERATION_DELETE_VOLUME",       "OPERATION_CREATE_VOLUME",
    "OPERATION_CHANGE_VOLUME",       "OPERATION_COPY_VOLUME",
    "OPERATION_CONVERT_DISK",        "OPERATION_COPY_DISK",
    "OPERATION_MIGRATE_DISKS",       "OPERATION_CONFIGURE_OPERATING_SYSTEM",
    "OPERATION_CHANGE_DISK",         "OPERATION_FORMAT_VOLUME",
    "OPERATION_ADD_MIRROR",          "OPERATION_BREAK_MIRROR",
    "OPERATION_REMOVE_MIRROR",       "OPERATION_SPLIT_VOLUME",
    "OPERATION_MERGE_VOLUMES",       "OPERATION_OPEN_LOCAL_COMPUTER",
    "OPERATION_CLOSE_COMPUTER",      "OPERATION_MOVE_VOLUME",
    "OPERATION_CHECK_FILE_SYSTEM",   "OPERATION_DEFRAG_FILE_SYSTEM",
    "OPERATION_CLEAR_DISK",          "OPERATION_REPAIR_COLUMN",
};
const char* const kMountPointTypes[] = {"MOUNT_POINT_ROOT", "MOUNT_POINT_LETTER", "MOUNT_POINT_FOLDER"};
const char* const kOperatingSystemTypes[] = {"OS_TYPE_UNKNOWN", "OS_TYPE_WINDOWS", "OS_TYPE_LINUX",
                                             "OS_TYPE_MACOS"};
const char* const kPlatformTypes[] = {"OS_PLATFORM_X86", "OS_PLATFORM_X86_64"};
const char* const kProductTypes[] = {"OS_PRODUCT_TYPE_WORKSTATION", "OS_PRODUCT_TYPE_SERVER",
                                     "OS_PRODUCT_TYPE_DOMAIN_CONTROLLER"};
const char* const kAnalyseSetValues[] = {"NO_MEANING", "CAN_BE_FALSE", "CAN_BE_TRUE"};
const char* const kNtSignatureModes[] = {"NT_SIGNATURE_NEW", "NT_SIGNATURE_LITE", "NT_SIGNATURE_COPY"};
const char* const kRebootModes[] = {"NOT_NEEDED", "NEEDED_BEFORE", "NEEDED_AFTER", "NEEDED_AFTER_MANDATORY",
                                    "NEEDED_SHUTDOWN"};

template <size_t N>
constexpr int32_t Count(const char* const (&)[N]) {
  return static_cast<int32_t>(N);
}

}  // namespace

const EnumNames& OperationCodeNames() {
  static const EnumNames names{"OperationCode", 1, kOperationCodes, Count(kOperationCodes)};
  return names;
}
const EnumNames& MountPointTypeNames() {
  static const EnumNames names{"MountPointType", 0, kMountPointTypes, Count(kMountPointTypes)};
  return names;
}
const EnumNames& OperatingSystemTypeNames() {
  static const EnumNames names{"OperatingSystemType", 0, kOperatingSystemTypes, Count(kOperatingSystemTypes)};
  return names;
}
const EnumNames& OperatingSystemPlatformTypeNames() {
  static const EnumNames names{"OperatingSystemPlatformType", 0, kPlatformTypes, Count(kPlatformTypes)};
  return names;
}
const EnumNames& OperatingSystemProductTypeNames() {
  static const EnumNames names{"OperatingSystemProductType", 0, kProductTypes, Count(kProductTypes)};
  return names;
}
const EnumNames& AnalyseSetValueNames() {
  static const EnumNames names{"AnalyseSetValue", 0, kAnalyseSetValues, Count(kAnalyseSetValues)};
  return names;
}
const EnumNames& NtSignatureModeNames() {
  static const EnumNames names{"NtSignatureMode", 0, kNtSignatureModes, Count(kNtSignatureModes)};
  return names;
}
const EnumNames& RebootModeNames() {
  static const EnumNames names{"RebootMode", 0, kRebootModes, Count(kRebootModes)};
  return names;
}

int32_t ReadLeadingInt32(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > limit) {
      magnitude = limit;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

void SaveEnum(Serializer& serializer, const EnumNames& names, int32_t value) {
  const int64_t index = static_cast<int64_t>(value) - names.first;
  std::string text;
  if (index >= 0 && index < names.count) {
    text = names.names[index];
  } else {
    text = std::to_string(value);
    const std::u16string warning = u"Invalid enum value: " + std::u16string(text.begin(), text.end());
    Common::TraceError(3, Common::Error::ErrorW(COMMON_LINE_TAG, kErrInvalidEnumValue, warning.c_str()));
  }
  serializer.Write(ElementInfo(names.element), text);
}

void LoadEnum(Deserializer& deserializer, const EnumNames& names, int32_t& value) {
  std::string text;
  deserializer.Read(ElementInfo(names.element), text);
  for (int32_t i = 0; i < names.count; ++i) {
    if (text == names.names[i]) {
      value = names.first + i;
      return;
    }
  }
  Common::TraceError(3, SerializerError(COMMON_LINE_TAG, kErrInvalidEnumValue));
  value = ReadLeadingInt32(text);
}

}  // namespace Serialization

namespace DiskManagementEx {

void ThrowContextCastError(uint64_t lineTag) {
  throw Common::Error(lineTag, kContextCastError, Common::Msg(kContextCastErrorMessage));
}

}  // namespace DiskManagementEx
