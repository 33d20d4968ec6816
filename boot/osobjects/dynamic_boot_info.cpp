/*
 * Reads, writes and clears the primary disk group a SYSTEM hive records, and sets the start type
 * of the dmboot driver. KeepsPackId chooses between the volmgrx value and the dmio key, so a
 * record has to be read and cleared with the same OS kind it was written with. Edits run inside
 * Wrapped, which gives their failures one common form, while the readers hand back error codes
 * that ReadDynamicBootInfo turns into an empty result. No state is kept between calls: the control
 * set is opened anew through the caller's provider.
 */
#include "boot/osobjects/dynamic_boot_info.h"

#include <cctype>
#include <functional>

#include "boot/osobjects/registry_functions.h"
#include "boot/osobjects/windows_identity.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"

namespace Fdisk {
namespace WinRegistry {
namespace {

// Paths are relative to the control set. The dmio group key is spelled twice, whole for reading
// and writing and as parent plus subkey for deletion, because DeleteKey takes the parent key and
// the child's name; the spellings must stay in step.
const char16_t kDmioGroupKey[] = u"Services\\dmio\\Boot Info\\Primary Disk Group";
const char16_t kDmioBootInfoKey[] = u"Services\\dmio\\Boot Info";
const char16_t kDmioGroupSubkey[] = u"Primary Disk Group";
const char16_t kVolmgrxKey[] = u"Services\\volmgrx";
const char16_t kPackIdValue[] = u"PrimaryPackId";
const char16_t kDmbootKey[] = u"Services\\dmboot";
// The read-back of the driver switch in offline_os_registry.cpp compares with the plain numbers 0
// and 4, so a change here has to be made there too.
constexpr uint32_t kDriverStartBoot = 0;
constexpr uint32_t kDriverDisabled = 4;

KeyPtr OpenControlSet(AccessProvider& provider) { return GetCurrentControlSet(provider.OpenHive(u"SYSTEM")); }

// An edit that fails half-way is reported as an internal failure of the
// writer, with what went wrong as its reason; nothing is undone.
void Wrapped(const std::function<void()>& edit) {
  try {
    // Only a Common::Error is translated; an exception of another type, such as boost::bad_get,
    // leaves as it is.
    edit();
  } catch (const Common::Error& e) {
    Error wrapped(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
    wrapped.SetReason(e);
    throw wrapped;
  }
}

bool IsZero(const Common::GuidTemplate<true>& guid) {
  uint8_t bytes[16];
  guid.ToBytes(bytes);
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

Common::GuidTemplate<true> ParseGuid(const std::string& text) {
  // Another tool's text may be in another form; what is read of it stays.
  Common::GuidTemplate<true> guid;
  (void)Common::GuidTemplate<true>::FromString(guid, text.c_str());
  return guid;
}

void WriteDmioPrimaryDiskGroup(const KeyPtr& controlSet, const DynamicBootInfo& info) {
  // Checked outside Wrapped, so that the caller gets the invalid-parameter code itself and not an
  // internal error with it as the reason.
  if (info.groupName.empty())
    Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  Wrapped([&] {
    const KeyPtr group = CreateKey(controlSet, kDmioGroupKey);
    // The id goes in without braces here, unlike the pack id of volmgrx. If writing the name fails
    // afterwards, the new id stays beside the old name.
    SetString(CreateValue(group, u"ID"), GuidToRegistryText(info.groupId, false));
    SetString(CreateValue(group, u"Name"), info.groupName);
  });
}

void WriteVolmgrxPrimaryPackId(const KeyPtr& controlSet, const DynamicBootInfo& info) {
  // The service key is opened and only the value below it is created, whereas the dmio branch
  // creates its key. The id is written in braces, which ReadVolmgrxPrimaryPackId takes off again.
  Wrapped([&] { SetString(CreateValue(OpenKey(controlSet, kVolmgrxKey), kPackIdValue), GuidToRegistryText(info.groupId, true)); });
}

void ClearDmioPrimaryDiskGroup(const KeyPtr& controlSet) {
  Wrapped([&] {
    // DeleteKey returns its failure; throwing it inside the edit lets Wrapped treat it like the
    // failures that OpenKey throws.
    const Common::Error deleted = DeleteKey(OpenKey(controlSet, kDmioBootInfoKey), kDmioGroupSubkey);
    if (deleted.Code() != 0) throw deleted;
  });
}

void ClearVolmgrxPrimaryPackId(const KeyPtr& controlSet) {
  // An id that is not there is already cleared.
  Wrapped([&] { (void)DeleteValue(OpenKey(controlSet, kVolmgrxKey), kPackIdValue); });
}

// Each step's failure is answered and nothing is filled in.
Common::Error ReadString(const KeyPtr& key, const std::u16string& name, std::u16string& text) {
  ValuePtr value;
  Common::Error error = TryOpenValue(key, name, value);
  if (error.Code() != 0) return error;
  Data data;
  error = TryGetData(value, data);
  if (error.Code() != 0) return error;
  // Assigned only after both steps succeeded, so a returned error leaves the caller's text
  // untouched.
  text = GetStringOf(data);
  return Common::NoError;
}

Common::Error ReadDmioPrimaryDiskGroup(const KeyPtr& controlSet, std::optional<DynamicBootInfo>& result) {
  KeyPtr group;
  Common::Error error = TryOpenKey(controlSet, kDmioGroupKey, group);
  if (error.Code() != 0) return error;
  std::u16string id;
  error = ReadString(group, u"ID", id);
  if (error.Code() != 0) return error;
  DynamicBootInfo info;
  info.groupId = ParseGuid(Narrow(id));
  error = ReadString(group, u"Name", info.groupName);
  if (error.Code() != 0) return error;
  // The result is set last: a key with an id but no name value counts as no record at all, not as
  // half a group.
  result = info;
  return Common::NoError;
}

Common::Error ReadVolmgrxPrimaryPackId(const KeyPtr& controlSet, std::optional<DynamicBootInfo>& result) {
  KeyPtr volmgrx;
  Common::Error error = TryOpenKey(controlSet, kVolmgrxKey, volmgrx);
  if (error.Code() != 0) return error;
  std::u16string id;
  error = ReadString(volmgrx, kPackIdValue, id);
  if (error.Code() != 0) return error;
  // The 38 characters the writer stores lose their two braces, and the 36 that remain go to the
  // parser. The group name stays empty on this branch, so callers must not compare it for these
  // systems.
  std::string bare;
  for (char c : Narrow(id))
    if (c != '{' && c != '}') bare.push_back(c);
  DynamicBootInfo info;
  info.groupId = ParseGuid(bare);
  result = info;
  return Common::NoError;
}

void SetDmbootStart(const KeyPtr& controlSet, uint32_t start) {
  Wrapped([&] { SetDword(OpenValue(OpenKey(controlSet, kDmbootKey), u"Start"), start); });
}

void SwitchBootDriver(AccessProvider& provider, uint32_t osKind, uint32_t start) {
  if (KeepsPackId(osKind)) return;
  SetDmbootStart(OpenControlSet(provider), start);
}

}  // namespace

std::u16string GuidToRegistryText(const Common::GuidTemplate<true>& guid, bool braces) {
  std::string text = guid.ToString();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (braces) text = "{" + text + "}";
  return Widen(text);
}

void WriteDynamicBootInfo(AccessProvider& provider, const DynamicBootInfo& info, uint32_t osKind) {
  if (IsZero(info.groupId))
    Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
  const KeyPtr controlSet = OpenControlSet(provider);
  if (KeepsPackId(osKind))
    WriteVolmgrxPrimaryPackId(controlSet, info);
  else
    WriteDmioPrimaryDiskGroup(controlSet, info);
}

void ClearDynamicBootInfo(AccessProvider& provider, uint32_t osKind) {
  const KeyPtr controlSet = OpenControlSet(provider);
  if (KeepsPackId(osKind))
    ClearVolmgrxPrimaryPackId(controlSet);
  else
    ClearDmioPrimaryDiskGroup(controlSet);
}

std::optional<DynamicBootInfo> ReadDynamicBootInfo(AccessProvider& provider, uint32_t osKind) {
  std::optional<DynamicBootInfo> result;
  // Two kinds of failure meet here. Codes returned by the readers are dropped silently, while a
  // thrown Common::Error, as from opening the control set, leaves a warning. Both give an empty
  // optional, so a caller cannot tell an absent record from an unreadable one without the trace.
  try {
    const KeyPtr controlSet = OpenControlSet(provider);
    // A key or value that is missing means no group is recorded.
    if (KeepsPackId(osKind))
      (void)ReadVolmgrxPrimaryPackId(controlSet, result);
    else
      (void)ReadDmioPrimaryDiskGroup(controlSet, result);
  } catch (const Common::Error& e) {
    Common::Error warning(COMMON_LINE_TAG, kUnknownErrorCode, Common::Msg(kUnknownErrorMessage));
    warning.SetReason(e);
    Common::TraceError(Log::kWarningLevel, warning);
  }
  return result;
}

void EnableDynamicBootDriver(AccessProvider& provider, uint32_t osKind) {
  SwitchBootDriver(provider, osKind, kDriverStartBoot);
}

void DisableDynamicBootDriver(AccessProvider& provider, uint32_t osKind) {
  SwitchBootDriver(provider, osKind, kDriverDisabled);
}

}  // namespace WinRegistry
}  // namespace Fdisk
